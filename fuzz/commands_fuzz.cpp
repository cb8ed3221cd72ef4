/*
 * fuzz/commands_fuzz.cpp - drives the control commands of the user-space
 * edition's nodes with arbitrary input and checks the store after every
 * command against what the commands promise.
 *
 * An input is a script (see "Input format" below): the channel count, then
 * up to max_steps commands, each issued by one of four clients of the
 * loaded store (any channel; a client may close and open again between
 * commands). Record fields are filled from the input through small tables
 * of names and of boundary values (0, 1, 2^31, 2^32-1, ring geometries at
 * and just over the size limit, negative counts), so that the interesting
 * cases are one byte away. Address fields, and now and then the record's
 * own address, get one of a few kinds of address that are either memory
 * this harness owns or guaranteed bad (see "Addresses").
 *
 * After every command the harness takes a snapshot of the store through
 * the store's own interfaces (the DUMP text, INFO of every index, and each
 * ring's contents read with a bare Handle of the exported API) and checks:
 *   - the result is one the command may give, and equals what a model of
 *     the clients and caches predicts where that is exact (indices,
 *     subscriber counts, -14 for a record out of reach, -22 for a name that
 *     does not exist, ...);
 *   - a command that failed, and every command that only reads, left the
 *     snapshot unchanged;
 *   - names come back whole and zero-padded, geometry stays inside the
 *     limits and never changes once allocated, counts stay consistent
 *     (INFO, the ring's contents and the model agree);
 *   - a successful write stored exactly the bytes and time it was given;
 *     reads return entries that are in the ring, in order;
 *   - LOST tells, in all since the subscription, exactly the writes after
 *     it that are gone without reaching the subscriber: neither returned
 *     by a read nor skipped by choice (held entries a MODE_LATEST or
 *     MODE_CLOSEST read moved past), whatever failed in between (a read
 *     or LOST whose copy back failed moved nothing); checked while every
 *     read said which writes it returned;
 *   - poll reports readable exactly after writes to a notifying
 *     subscription, and writable exactly while a notifying cache the client
 *     created has subscribers;
 * and after every input the store must unload and give back every block.
 * Memory shortage is injected into some commands (an error then, but the
 * store unchanged). Any failed check aborts, which libFuzzer reports as a
 * crash with the input that caused it.
 *
 * `make test-fuzz` replays fuzz/corpus and fuzzes briefly; `make fuzz`
 * fuzzes for FUZZ_SECONDS. Inputs longer than max_input are ignored.
 */
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/nodes.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"
#ifndef KELVANE_REAL_NODES
#include "store/handle.h"
#endif

namespace {

constexpr size_t max_input = 4096;
constexpr int max_steps = 64;
constexpr int nbr_clients = 4;
constexpr uint32_t max_channels = 3;
constexpr uint32_t limit_slots = 1u << 24; /* the store's ring limits */
constexpr uint64_t limit_bytes = 64ull << 20;
constexpr size_t content_limit = 1u << 20; /* ring bytes a snapshot keeps */

#define CHECK(cond, ...)                                                                           \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, "check failed at step %d: %s: ", step_nr, #cond);          \
			fprintf(stderr, __VA_ARGS__);                                              \
			fputc('\n', stderr);                                                       \
			abort();                                                                   \
		}                                                                                  \
	} while (0)

int step_nr; /* for the messages */
long commands_run; /* commands issued, over all inputs (the node driver reports it) */

/* ---- Addresses -------------------------------------------------------------
 * In the user-space edition "user memory" is this process's memory, and a
 * wild address that happens to be mapped would let a READ overwrite the
 * fuzzer itself, as a wild pointer passed to the real node overwrites the
 * calling program. So every address the harness hands out is one of:
 *   - inside an arena it owns: a few read-write pages at the start of a
 *     large PROT_NONE reservation, so a copy that runs off the pages stops
 *     at the reservation (the copy primitive copies in address order and
 *     stops at the first bad page), and offsets the store adds to a base in
 *     the arena stay inside the reservation;
 *   - guaranteed bad: null, below mmap_min_addr, an inaccessible page,
 *     addresses near the top that wrap, and non-canonical or kernel-half
 *     addresses (>= 2^47).
 * READ_CHUNK writes at base + slot * size for slots the store picks; the
 * harness only passes bases for which every slot the store may pick is
 * still inside the same reservation or guaranteed bad (chunk_safe).
 */
struct arena {
	unsigned char *base; /* read-write part */
	size_t size;
	size_t reserved; /* whole reservation from base */
};

arena payloads, stamps, records;
uintptr_t low_limit = 4096; /* below mmap_min_addr nothing can be mapped */
/* Where user space ends: 2^47 for a 64-bit program; for a 32-bit one (on
 * a 64-bit kernel, the only place its driver runs) the top 8 KiB of its
 * 4 GiB, which the x86_64 kernel never maps for it. */
constexpr uint64_t user_top = sizeof(void *) == 8 ? 1ull << 47 : 0xffffe000ull;
/* An address plus an offset, computed without wrapping, and the size of the
 * address space in it. */
#if UINTPTR_MAX > 0xffffffffu
typedef unsigned __int128 wide;
#else
typedef uint64_t wide;
#endif
constexpr wide address_space = (wide)1 << (8 * sizeof(uintptr_t));

/* A reservation of `want` bytes, or as much of the address space as a
 * 32-bit program can spare for it. */
constexpr size_t reservation(uint64_t want)
{
	return want < (uint64_t)SIZE_MAX / 8 ? (size_t)want : SIZE_MAX / 8;
}

arena make_arena(size_t size, size_t want_reserved)
{
	for (size_t r = want_reserved; r >= size * 2; r /= 4) {
		void *p = mmap(nullptr, r, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		               -1, 0);
		if (p == MAP_FAILED)
			continue;
		if (mprotect(p, size, PROT_READ | PROT_WRITE))
			abort();
		return {(unsigned char *)p, size, r};
	}
	abort();
}

void setup_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	payloads = make_arena(256 << 10, reservation(1ull << 42));
	stamps = make_arena(64 << 10, reservation(1ull << 40));
	records = make_arena(4096, 1ull << 20);
	if (FILE *f = fopen("/proc/sys/vm/mmap_min_addr", "r")) {
		unsigned long v;
		if (fscanf(f, "%lu", &v) == 1 && v > low_limit)
			low_limit = v;
		fclose(f);
	}
}

bool in_arena(const arena &a, uint64_t p, uint64_t len)
{
	uint64_t b = (uintptr_t)a.base;
	return p >= b && p - b <= a.size && len <= a.size - (p - b);
}

/* Whether every address from lo to hi (hi - lo < 2^64, computed without
 * wrapping in 128 bits) is harmless to write to: inside one arena's
 * reservation or guaranteed bad. */
bool region_safe(wide lo, wide hi)
{
	const wide top = address_space;
	if (hi >= top) {
		if (lo >= top) {
			lo -= top;
			hi -= top;
		} else {
			/* Wraps: the top part must be bad, the bottom part too. */
			return lo >= user_top && hi - top < low_limit;
		}
	}
	if (hi < low_limit || lo >= user_top)
		return true;
	for (const arena *a : {&payloads, &stamps, &records}) {
		uint64_t b = (uintptr_t)a->base;
		if (lo >= b && hi < (wide)b + a->reserved)
			return true;
	}
	return false;
}

/* ---- Input -------------------------------------------------------------- */
struct reader {
	const uint8_t *p;
	size_t left;
	uint8_t byte()
	{
		if (!left)
			return 0;
		left--;
		return *p++;
	}
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v |= (uint32_t)byte() << (8 * i);
		return v;
	}
};

/* A 32-bit value: mostly small (below `small`), else an edge. */
uint32_t value(reader &in, uint32_t small)
{
	static const uint32_t edges[] = {
	        0,           1,
	        2,           3,
	        7,           8,
	        31,          32,
	        63,          64,
	        65,          255,
	        256,         4095,
	        4096,        4097,
	        0x7fffffff,  0x80000000u,
	        0xfffffffeu, 0xffffffffu,
	        1u << 24,    (1u << 24) + 1,
	        1u << 26,    (1u << 26) + 1,
	        1000000,     999999,
	};
	uint8_t s = in.byte();
	if (s < 200)
		return small ? s % small : s;
	if (s < 230)
		return edges[s % (sizeof edges / sizeof edges[0])];
	return in.u32();
}

const char *const name_pool[] = {
        "temp",
        "a",
        "b",
        "",
        "abcdefghijklmnopqrs",  /* 19 characters */
        "abcdefghijklmnopqrst", /* 20: no NUL in the field */
        "abcdefghijklmnopqrsu", /* differs from the last in the 20th only */
};

void fill_name(reader &in, char (&field)[KELVANE_NAME_LEN])
{
	memset(field, 0, sizeof field);
	uint8_t s = in.byte();
	size_t n = sizeof name_pool / sizeof name_pool[0];
	if (s % 8 < n) {
		const char *name = name_pool[s % 8];
		memcpy(field, name, strnlen(name, KELVANE_NAME_LEN));
		return;
	}
	for (char &c : field)
		c = (char)in.byte(); /* raw, NUL or not */
}

std::string name_of(const char (&field)[KELVANE_NAME_LEN])
{
	return std::string(field, strnlen(field, KELVANE_NAME_LEN));
}

/* Whether a cache may have that name: no control character. */
bool name_acceptable(const std::string &nm)
{
	for (unsigned char c : nm)
		if (c < 0x20 || c == 0x7f)
			return false;
	return true;
}

enum addr_kind {
	arena_start,
	exact_fit, /* the last `need` bytes of the arena */
	one_over,  /* one byte short of room: the copy runs into the guard */
	null_addr,
	low_addr,
	no_access,
	wrapping,
	top_fit, /* the last `need` bytes of the address space */
	kernel_half,
	nbr_addr_kinds
};

void *inaccessible()
{
	/* The reservation just past the payload arena's pages. */
	return payloads.base + payloads.size;
}

/* An address of the kind the next byte names, for `need` bytes. */
void *address(reader &in, const arena &a, uint64_t need)
{
	uint8_t s = in.byte();
	int kind = s < 128 ? s % 3 : s % nbr_addr_kinds;
	switch (kind) {
	case arena_start:
		return a.base;
	case exact_fit:
		return need <= a.size ? a.base + (a.size - need) : a.base;
	case one_over:
		return need && need <= a.size ? a.base + (a.size - need + 1) : a.base + a.size;
	case null_addr:
		return nullptr;
	case low_addr:
		return (void *)(uintptr_t)(16 + (s & 0xf0));
	case no_access:
		return inaccessible();
	case wrapping:
		return (void *)(uintptr_t)-8;
	case top_fit:
		return (void *)(UINTPTR_MAX - (need && need < 4096 ? need - 1 : 0));
	default:
		return (void *)(uintptr_t)(sizeof(void *) == 8 ? 0xffff900000000000ull : user_top);
	}
}

/* ---- Snapshot of the store ------------------------------------------------ */
struct entry_copy {
	kelvane_timestamp ts;
	std::string payload;
	bool operator==(const entry_copy &o) const
	{
		return ts.sec == o.ts.sec && ts.usec == o.ts.usec && payload == o.payload;
	}
};

struct cache_state {
	kelvane_info_record info;
	bool complete;                    /* contents holds every entry of the ring */
	std::vector<entry_copy> contents; /* oldest first */
};

struct snapshot {
	std::string dump;
	uint32_t max_idx[max_channels];
	std::vector<cache_state> caches[max_channels];
};

std::vector<char> log_buffer(2 << 20);

std::string take_log()
{
	std::string text;
	long n;
	while ((n = nodes::take_log(log_buffer.data(), log_buffer.size())) > 0)
		text.append(log_buffer.data(), (size_t)n);
	return text;
}

/* What the harness knows: caches by name, and each client's subscriptions
 * and registrations. */
struct model_cache {
	std::string name;
	bool allocated;
	uint32_t entry_size, max_entries;
	uint64_t writes = 0; /* successful writes: the newest entry's write number */
};

/* What one subscription was given, for the loss count's check: the writes
 * before it, the ones it is accounted for (returned, or skipped by choice:
 * held entries up to where a MODE_LATEST or MODE_CLOSEST read moved), and
 * what LOST told. exact: every read so far said which writes it returned
 * (an entry equal to another, a window whose point is not known, or a
 * ring the snapshot does not hold whole end the check for it). */
struct loss_model {
	bool exact = true;
	uint64_t sub = 0;
	uint64_t told = 0;
	std::set<uint64_t> accounted;
};

struct model_client {
	int fd = -1;
	uint32_t channel = 0;
	uint32_t table = 0;          /* nbr_handles: one past the highest index subscribed */
	std::vector<int> subscribed; /* by index: -1 none, else the notify flag */
	std::vector<int> registered; /* by index: -1 none, else the Registration's notify */
	std::vector<loss_model> loss; /* by index, for each subscription */
	bool written = false;        /* a write reached one of its notifying subscriptions */
	int sub(uint32_t idx) const
	{
		return idx < subscribed.size() ? subscribed[idx] : -1;
	}
};

struct harness {
	uint32_t nbr_channels;
	int observers[max_channels];
	model_client clients[nbr_clients];
	std::vector<model_cache> model[max_channels];

	int subscribers(uint32_t ch, uint32_t idx) const
	{
		int n = 0;
		for (const model_client &c : clients)
			if (c.fd >= 0 && c.channel == ch && c.sub(idx) >= 0)
				n++;
		return n;
	}
	int find(uint32_t ch, const std::string &name) const
	{
		for (size_t i = 0; i < model[ch].size(); i++)
			if (model[ch][i].name == name)
				return (int)i;
		return -1;
	}
	snapshot take() const;
	void check(const snapshot &s) const;

	/* A read of cache idx returned n consecutive entries starting at
	 * ring position `at` of a ring holding `held` entries (at = -1: which
	 * ones is not known; -2: none were returned). by_choice: the read
	 * skipped the held entries before its last one on purpose. */
	void returned(model_client &cl, uint32_t ch, uint32_t idx, size_t held, long at, uint64_t n,
	              bool by_choice)
	{
		loss_model &m = cl.loss[idx];
		if (at == -2)
			return;
		if (at < 0) {
			m.exact = false;
			return;
		}
		uint64_t first_held = model[ch][idx].writes - held + 1;
		uint64_t from = by_choice ? first_held : first_held + (uint64_t)at;
		for (uint64_t w = from; w < first_held + (uint64_t)at + n; w++)
			m.accounted.insert(w);
	}
};

const uint32_t sentinel = 0xa5a5a5a5u;

snapshot harness::take() const
{
	snapshot s;
	take_log();
	CHECK(nodes::ioctl_node(observers[0], KELVANE_DUMP, 0) == 0, "DUMP");
	s.dump = take_log();
	for (uint32_t ch = 0; ch < nbr_channels; ch++) {
		long m = nodes::ioctl_node(observers[ch], KELVANE_GET_MAX_IDX, 0);
		CHECK(m >= 0 && m < (long)limit_slots, "GET_MAX_IDX gave %ld", m);
		s.max_idx[ch] = (uint32_t)m;
		/* Indices 0 .. max_idx, and one past to see it is empty. */
		for (uint32_t idx = 0; idx <= s.max_idx[ch] + 1; idx++) {
			cache_state cs;
			kelvane_info_record &r = cs.info;
			memset(&r, 0xa5, sizeof r);
			r.idx = idx;
			CHECK(nodes::ioctl_node(observers[ch], KELVANE_INFO, (unsigned long)&r) ==
			              0,
			      "INFO %u", idx);
			if (!r.exists)
				break;
			/* Real nodes: no reader the store does not count. */
			cs.complete = !nodes::real;
			if (!nodes::real && r.allocated && r.nbr_entries) {
				/* Every entry, oldest first, through a Handle record of
				 * the harness's own (in no list, not counted, allocating
				 * nothing: invisible to the store). */
#ifndef KELVANE_REAL_NODES
				kelvane::handle_state hs = {};
				hs.pub = {idx, -1, ch, {0, 0}, nullptr, nullptr};
				kelvane_handle &h = hs.pub;
				uint32_t n = r.nbr_entries;
				if (r.entry_size && n > content_limit / r.entry_size) {
					n = (uint32_t)(content_limit / r.entry_size);
					cs.complete = false;
				}
				if (!n) {
					s.caches[ch].push_back(cs);
					continue;
				}
				std::vector<kelvane_timestamp> ts(n + 1);
				std::vector<unsigned char> buf((size_t)n * r.entry_size + 1);
				int32_t before = 0, after = (int32_t)n;
				int32_t got = kelvane_read_chunk(&h, MODE_OLDEST, ts.data(),
				                                 buf.data(), &before, &after);
				CHECK(got == (n < r.nbr_entries ? 1 : 0) && before == 0 &&
				              after == (int32_t)n,
				      "chunk of cache %u.%u: %d, %d+%d of %u", ch, idx, got, before,
				      after, n);
				for (uint32_t k = 0; k < n; k++)
					cs.contents.push_back(
					        {ts[k],
					         std::string((const char *)buf.data() +
					                             (size_t)k * r.entry_size,
					                     r.entry_size)});
#endif
			}
			s.caches[ch].push_back(cs);
		}
	}
	return s;
}

/* What holds of every snapshot, whatever happened. */
void harness::check(const snapshot &s) const
{
	for (uint32_t ch = 0; ch < nbr_channels; ch++) {
		const std::vector<cache_state> &cs = s.caches[ch];
		/* Caches are never removed: dense from 0, max_idx the last. */
		CHECK(cs.size() == model[ch].size(), "channel %u: %zu caches, model %zu", ch,
		      cs.size(), model[ch].size());
		CHECK(s.max_idx[ch] == (cs.empty() ? 0 : cs.size() - 1), "max_idx %u",
		      s.max_idx[ch]);
		for (size_t idx = 0; idx < cs.size(); idx++) {
			const kelvane_info_record &r = cs[idx].info;
			const model_cache &m = model[ch][idx];
			CHECK(r.idx == idx && r.exists == 1, "INFO %zu", idx);
			/* The whole name: no NUL when it has 20 characters. */
			size_t len = strnlen(r.name, KELVANE_NAME_LEN);
			for (size_t k = len; k < KELVANE_NAME_LEN; k++)
				CHECK(r.name[k] == 0, "name not zero-padded");
			CHECK(std::string(r.name, len) == m.name.substr(0, KELVANE_NAME_LEN),
			      "name of %u.%zu", ch, idx);
			CHECK(r.allocated == (m.allocated ? 1u : 0u), "allocated %u", r.allocated);
			CHECK(r.nbr_subscribers == subscribers(ch, (uint32_t)idx),
			      "cache %u.%zu: %d subscribers, model %d", ch, idx, r.nbr_subscribers,
			      subscribers(ch, (uint32_t)idx));
			if (!r.allocated) {
				/* Fields a placeholder does not fill keep what was sent. */
				CHECK(r.entry_size == sentinel && r.max_entries == sentinel &&
				              r.nbr_entries == sentinel,
				      "placeholder fields written");
				continue;
			}
			CHECK(r.entry_size == m.entry_size && r.max_entries == m.max_entries,
			      "geometry of %u.%zu changed: %u x %u", ch, idx, r.entry_size,
			      r.max_entries);
			CHECK(r.max_entries >= 2 && r.max_entries <= limit_slots &&
			              (uint64_t)r.entry_size * r.max_entries <= limit_bytes,
			      "geometry %u x %u", r.entry_size, r.max_entries);
			CHECK(r.nbr_entries < r.max_entries, "%u entries in %u slots",
			      r.nbr_entries, r.max_entries);
			if (cs[idx].complete)
				CHECK(cs[idx].contents.size() == r.nbr_entries, "contents");
		}
		/* The position after the last cache is empty and INFO left the
		 * rest of its record alone (checked by take: exists 0 ends). */
	}
}

bool same_store(const snapshot &a, const snapshot &b, uint32_t nch)
{
	if (a.dump != b.dump)
		return false;
	for (uint32_t ch = 0; ch < nch; ch++) {
		if (a.max_idx[ch] != b.max_idx[ch] || a.caches[ch].size() != b.caches[ch].size())
			return false;
		for (size_t i = 0; i < a.caches[ch].size(); i++) {
			const cache_state &x = a.caches[ch][i], &y = b.caches[ch][i];
			if (memcmp(&x.info, &y.info, sizeof x.info) || x.contents != y.contents)
				return false;
		}
	}
	return true;
}

/* Whether `window` (consecutive entries) is a run of consecutive entries of
 * the ring, and where it starts. */
long run_in(const std::vector<entry_copy> &ring, const std::vector<entry_copy> &window)
{
	if (window.empty())
		return 0;
	for (size_t k = 0; k + window.size() <= ring.size(); k++) {
		bool all = true;
		for (size_t j = 0; j < window.size() && all; j++)
			all = ring[k + j] == window[j];
		if (all)
			return (long)k;
	}
	return -1;
}

/* Whether READ_CHUNK may be given this base: the store copies the window
 * to base + (before - b) * slot_size, b being the before entries it found
 * (at most max_b), and a copy that starts on a bad page writes nothing, one
 * that starts in a reservation stays inside it; so every such start must be
 * harmless (see Addresses). */
bool chunk_safe(uintptr_t base, uint64_t slot_size, uint32_t before, uint32_t max_b)
{
	if (!base)
		return true; /* refused before any slot is computed */
	uint32_t b = before < max_b ? before : max_b;
	wide lo = base + (wide)(before - b) * slot_size;
	wide hi = base + (wide)before * slot_size;
	return region_safe(lo, hi);
}

const unsigned int commands[] = {
        KELVANE_SUBSCRIBE,
        KELVANE_UNSUBSCRIBE,
        KELVANE_WRITE,
        KELVANE_READ,
        KELVANE_CREATE,
        KELVANE_DUMP,
        KELVANE_READ_CHUNK,
        KELVANE_GET_MAX_IDX,
        KELVANE_INFO,
        KELVANE_SET_NOTIFY,
        KELVANE_LOST,
        /* Numbers the node does not know: a stranger, a known number with
         * another size, another direction, no direction. */
        0x402b0063u,
        _IOC(_IOC_READ, '+', 3, 8),
        _IOC(_IOC_WRITE, '+', 0, 28),
        _IO('+', 10),
        _IO('+', 4),
};

/* The first entries of commands are the node's own. */
constexpr int nbr_known = 11;

int open_node(uint32_t ch)
{
	char path[32];
	snprintf(path, sizeof path, "/dev/kelvane%u", ch);
	return nodes::open_node(path);
}

bool is_error_code(long r)
{
	return r == -11 || r == -12 || r == -14 || r == -17 || r == -22;
}

} // namespace

/*
 * Input format: byte 0 picks the channel count (1 to 3). Each step then
 * reads: the command byte (index into `commands`, or one past its end for a
 * raw 32-bit command number that follows), the client byte (low two
 * bits; bit 7: close and open again first, on channel (bits 4-5) mod count),
 * a flags byte (bits 0-1 == 3: the record's own address is drawn too;
 * bit 4: the (n+1)-th user copy of the command stops halfway and fails;
 * bit 5: the (n+1)-th allocation of the command fails; n from bits 6-7),
 * then the record's fields in order, each through value(), fill_name() or
 * address(), and last, with flags bits 0-1 both set, one address() byte
 * for the record itself. fuzz/make-corpus.sh writes inputs in this format.
 */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > max_input)
		return 0;
	setup_once();
	memset(payloads.base, 0, payloads.size);
	memset(stamps.base, 0, stamps.size);
	reader in = {data, size};
	long live = nodes::live_blocks();

	harness H;
	H.nbr_channels = 1 + in.byte() % max_channels;
	step_nr = -1;
	CHECK(nodes::load((int)H.nbr_channels) == 0, "load");
	for (uint32_t ch = 0; ch < max_channels; ch++) {
		int fd = open_node(ch);
		CHECK(ch < H.nbr_channels ? fd >= 0 : fd == -2, "open channel %u: %d", ch, fd);
		H.observers[ch] = fd;
	}
	for (int i = 0; i < nbr_clients; i++) {
		H.clients[i].channel = (uint32_t)i % H.nbr_channels;
		H.clients[i].fd = open_node(H.clients[i].channel);
		CHECK(H.clients[i].fd >= 0, "open client %d", i);
	}
	snapshot before = H.take();
	H.check(before);

	for (step_nr = 0; step_nr < max_steps && in.left; step_nr++) {
		constexpr size_t nbr_commands = sizeof commands / sizeof commands[0];
		uint8_t c = in.byte() % (nbr_commands + 1);
		unsigned int cmd = c < nbr_commands ? commands[c] : in.u32(); /* any number */
		uint8_t who = in.byte();
		model_client &cl = H.clients[who % nbr_clients];
		if (who & 0x80) { /* now and then a client closes and opens again */
			if (cl.fd >= 0)
				CHECK(nodes::close_node(cl.fd) == 0, "close");
			cl = model_client();
			cl.channel = ((who >> 4) & 3) % H.nbr_channels;
			cl.fd = open_node(cl.channel);
			CHECK(cl.fd >= 0, "reopen on channel %u", cl.channel);
			/* The close dropped the client's subscriptions. */
			before = H.take();
			H.check(before);
		}
		const uint32_t ch = cl.channel;
		uint8_t flags = in.byte();

		union {
			kelvane_subscribe_record sub;
			kelvane_index_record index;
			kelvane_write_record write;
			kelvane_read_record read;
			kelvane_create_record create;
			kelvane_chunk_record chunk;
			kelvane_info_record info;
			kelvane_notify_record notify;
			kelvane_lost_record lost;
			unsigned char raw[64];
		} rec;
		memset(&rec, 0, sizeof rec);
		/* A raw number may claim any size; only known records matter. */
		size_t rec_size = _IOC_SIZE(cmd) < sizeof rec ? _IOC_SIZE(cmd) : sizeof rec;
		/* The cache a record names, as the last snapshot saw it. */
		auto seen = [&](uint32_t idx) -> const cache_state * {
			return idx < before.caches[ch].size() ? &before.caches[ch][idx] : nullptr;
		};
		auto entry_size_of = [&](uint32_t idx) -> uint64_t {
			const cache_state *c = seen(idx);
			return c && c->info.allocated ? c->info.entry_size : 0;
		};
		bool skip = false; /* the addresses drawn are not safe to hand out */
		uint32_t chunk_b = 0, chunk_a = 0;
		switch (cmd) {
		case KELVANE_SUBSCRIBE:
			fill_name(in, rec.sub.name);
			rec.sub.notify = (int32_t)value(in, 3);
			rec.sub.create = (int32_t)value(in, 2);
			break;
		case KELVANE_UNSUBSCRIBE:
			rec.index.idx = value(in, 12);
			break;
		case KELVANE_WRITE:
			rec.write.idx = value(in, 12);
			rec.write.data = address(in, payloads, entry_size_of(rec.write.idx));
			rec.write.sec = value(in, 4);
			rec.write.usec = value(in, 4);
			if (in_arena(payloads, (uintptr_t)rec.write.data, 8))
				memcpy((void *)rec.write.data, &step_nr,
				       sizeof step_nr); /* tell writes apart */
			break;
		case KELVANE_READ:
			rec.read.idx = value(in, 12);
			rec.read.mode = (int32_t)value(in, 5);
			rec.read.buf = address(in, payloads, entry_size_of(rec.read.idx));
			rec.read.sec = value(in, 4);
			rec.read.usec = value(in, 4);
			break;
		case KELVANE_CREATE: {
			fill_name(in, rec.create.name);
			uint8_t g = in.byte();
			if (g < 160) { /* small rings: where the rules are */
				rec.create.entry_size = value(in, 20);
				rec.create.nbr_entries = value(in, 8);
			} else if (g < 224) {
				/* At the size limit (a ring of 64 MiB: costly, so
				 * one time in four) or just over it. */
				static const uint32_t slots[] = {2,
				                                 3,
				                                 16,
				                                 1000,
				                                 limit_slots - 1,
				                                 limit_slots,
				                                 limit_slots + 1};
				uint32_t n = slots[in.byte() % 7];
				uint8_t over = in.byte();
				rec.create.nbr_entries = n;
				rec.create.entry_size =
				        (uint32_t)(limit_bytes / n) + (over % 4 ? 1 + over % 2 : 0);
			} else {
				rec.create.entry_size = value(in, 0);
				rec.create.nbr_entries = value(in, 0);
			}
			break;
		}
		case KELVANE_READ_CHUNK: {
			rec.chunk.idx = value(in, 12);
			rec.chunk.mode = (int32_t)value(in, 5);
			rec.chunk.nbr_before = (int32_t)value(in, 6);
			rec.chunk.nbr_after = (int32_t)value(in, 6);
			chunk_b = rec.chunk.nbr_before > 0 ? (uint32_t)rec.chunk.nbr_before : 0;
			chunk_a = rec.chunk.nbr_after > 0 ? (uint32_t)rec.chunk.nbr_after : 0;
			uint64_t es = entry_size_of(rec.chunk.idx);
			uint64_t slots = (uint64_t)chunk_b + chunk_a;
			rec.chunk.buf = address(in, payloads, es * slots);
			rec.chunk.timestamps =
			        (kelvane_timestamp *)address(in, stamps, 8 * (slots ? slots : 1));
			kelvane_timestamp req = {value(in, 4), value(in, 4)};
			if (in_arena(stamps, (uintptr_t)rec.chunk.timestamps, sizeof req))
				memcpy(rec.chunk.timestamps, &req, sizeof req);
			/* The slot size is the cache's (0 for a placeholder, which
			 * copies nothing), so any size the store could use is the
			 * one seen. */
			const cache_state *c = seen(rec.chunk.idx);
			uint32_t max_b = c && c->info.allocated ? c->info.max_entries - 1 : 0;
			skip = !chunk_safe((uintptr_t)rec.chunk.buf, es, chunk_b, max_b) ||
			       !chunk_safe((uintptr_t)rec.chunk.timestamps, 8, chunk_b, max_b);
			break;
		}
		case KELVANE_INFO:
			memset(&rec.info, 0xa5, sizeof rec.info);
			rec.info.idx = value(in, 12);
			break;
		case KELVANE_SET_NOTIFY:
			rec.notify.idx = value(in, 12);
			rec.notify.notify = (int32_t)value(in, 3);
			break;
		case KELVANE_LOST:
			rec.lost.idx = value(in, 12);
			rec.lost.nbr_lost = sentinel;
			break;
		default:
			break;
		}
		if (skip)
			continue;

		/* Where the record itself lies. */
		unsigned long arg = (unsigned long)&rec;
		bool rec_bad = false;
		if ((flags & 3) == 3) {
			arg = (unsigned long)address(in, records, rec_size);
			rec_bad = !in_arena(records, arg, rec_size);
			if (in_arena(records, arg, 0)) {
				/* What fits before the guard. */
				size_t room = (size_t)(records.base + records.size -
				                       (unsigned char *)arg);
				memcpy((void *)arg, &rec, rec_size < room ? rec_size : room);
			}
		}
		/* Real nodes: nothing is injected, but memory may run short. */
		bool inject = !nodes::real && (flags & 0x20);
		bool inject_copy = !nodes::real && (flags & 0x10);
		bool short_ok = inject || nodes::real;
		if (nodes::taken_by_vfs(cmd))
			continue;

		if (inject)
			nodes::fail_allocation_after(flags >> 6);
		if (inject_copy) /* a copy stops halfway, as at a bad page */
			nodes::fail_copy(1 + (flags >> 6));
		long r = nodes::ioctl_node(cl.fd, cmd, arg);
		commands_run++;
		if (inject)
			nodes::fail_allocation_after(-1);
		if (inject_copy)
			nodes::stop_copy_failures();
		const bool copy_failed = inject_copy && r == -14;
		/* The record as the node left it (READ, READ_CHUNK and INFO copy
		 * theirs back). */
		if (arg != (unsigned long)&rec && !rec_bad)
			memcpy(&rec, (void *)arg, rec_size);

		snapshot after = H.take();
		bool changed = !same_store(before, after, H.nbr_channels);

		/* Record commands whose record is out of reach fail with -14 and
		 * change nothing; the others ignore their argument. */
		bool known = false;
		for (int k = 0; k < nbr_known; k++)
			known |= cmd == commands[k];
		if (!known) {
			CHECK(r == -25 && !changed, "unknown command %#x: %ld", cmd, r);
		} else if (rec_size && rec_bad) {
			CHECK(r == -14 && !changed, "record out of reach: %ld", r);
		}
		if (r < 0)
			CHECK(!changed, "command %#x failed with %ld and changed the store", cmd,
			      r);
		if (r < 0 && known && rec_size)
			CHECK(is_error_code(r), "command %#x: unexpected result %ld", cmd, r);

		/* Per command: the exact result where the model knows it, and the
		 * model's update. */
		/* A copy made to fail gives -14 wherever it stopped the command. */
		bool ok_rec = known && !rec_bad && !copy_failed;
		switch (ok_rec ? cmd : 0u) {
		case KELVANE_SUBSCRIBE: {
			std::string nm = name_of(rec.sub.name);
			int found = H.find(ch, nm);
			long expect;
			if (!name_acceptable(nm) || (found < 0 && !rec.sub.create))
				expect = -22;
			else if (found >= 0 && cl.sub((uint32_t)found) >= 0)
				expect = rec.sub.notify ? -17 : found;
			else
				expect = found >= 0 ? found : (long)H.model[ch].size();
			CHECK(r == expect || (short_ok && r == -12) || copy_failed,
			      "SUBSCRIBE %s: %ld, expected %ld", nm.c_str(), r, expect);
			if (r >= 0 && cl.sub((uint32_t)r) < 0) {
				if (r == (long)H.model[ch].size())
					H.model[ch].push_back({nm, false, 0, 0});
				if (cl.subscribed.size() <= (size_t)r)
					cl.subscribed.resize((size_t)r + 1, -1);
				cl.subscribed[(size_t)r] = rec.sub.notify != 0;
				if ((uint32_t)r >= cl.table)
					cl.table = (uint32_t)r + 1;
				if (cl.loss.size() <= (size_t)r)
					cl.loss.resize((size_t)r + 1);
				cl.loss[(size_t)r] = loss_model();
				cl.loss[(size_t)r].sub = H.model[ch][(size_t)r].writes;
			}
			break;
		}
		case KELVANE_UNSUBSCRIBE: {
			uint32_t idx = rec.index.idx;
			long expect = idx >= cl.table ? -14 : cl.sub(idx) >= 0 ? 0 : -22;
			CHECK(r == expect || copy_failed, "UNSUBSCRIBE %u: %ld, expected %ld", idx,
			      r, expect);
			if (r == 0)
				cl.subscribed[idx] = -1;
			break;
		}
		case KELVANE_WRITE: {
			uint32_t idx = rec.write.idx;
			const cache_state *c = seen(idx);
			if (!c)
				CHECK(r == -22, "WRITE to no cache: %ld", r);
			else if (!c->info.allocated)
				CHECK(r == -11, "WRITE to a placeholder: %ld", r);
			else
				CHECK(r >= 0 || r == -14 || (short_ok && r == -12), "WRITE: %ld", r);
			if (r < 0)
				break;
			CHECK(r == H.subscribers(ch, idx), "WRITE returned %ld, %d subscribers", r,
			      H.subscribers(ch, idx));
			H.model[ch][idx].writes++;
			const cache_state &now = after.caches[ch][idx];
			uint32_t was = c->info.nbr_entries, max = c->info.max_entries;
			CHECK(now.info.nbr_entries == (was + 1 < max ? was + 1 : was),
			      "WRITE: %u entries after %u", now.info.nbr_entries, was);
			if (now.complete && !now.contents.empty()) {
				const entry_copy &e = now.contents.back();
				if (rec.write.sec || rec.write.usec)
					CHECK(e.ts.sec == rec.write.sec &&
					              e.ts.usec == rec.write.usec,
					      "WRITE stored %u.%u for %u.%u", e.ts.sec, e.ts.usec,
					      rec.write.sec, rec.write.usec);
				if (in_arena(payloads, (uintptr_t)rec.write.data, e.payload.size()))
					CHECK(!memcmp(e.payload.data(), rec.write.data,
					              e.payload.size()),
					      "WRITE stored other bytes");
				/* The older entries are the ones that were there. */
				std::vector<entry_copy> older(now.contents.begin(),
				                              now.contents.end() - 1);
				if (c->complete)
					CHECK(run_in(c->contents, older) >= 0 &&
					              (older.empty() ||
					               older.back() == c->contents.back()),
					      "WRITE changed older entries");
			}
			for (model_client &o : H.clients)
				if (o.fd >= 0 && o.channel == ch && o.sub(idx) == 1)
					o.written = true;
			break;
		}
		case KELVANE_READ: {
			uint32_t idx = rec.read.idx;
			const cache_state *c = seen(idx);
			if (cl.sub(idx) < 0) {
				CHECK(r == -22, "READ without subscription: %ld", r);
				break;
			}
			if (!rec.read.buf)
				CHECK(r == -22, "READ to null: %ld", r);
			else if (!c->info.allocated)
				CHECK(r == -11, "READ of a placeholder: %ld", r);
			else if (rec.read.mode < 0 || rec.read.mode > 3)
				CHECK(r == -22, "READ mode %d: %ld", rec.read.mode, r);
			else
				CHECK(r == 0 || r == 1 || r == -11 || r == -14 ||
				              (short_ok && r == -12),
				      "READ: %ld", r);
			if (r >= 0 && !c->complete)
				cl.loss[idx].exact = false;
			if (r < 0 || !c->complete)
				break;
			entry_copy got = {{rec.read.sec, rec.read.usec}, {}};
			bool have = in_arena(payloads, (uintptr_t)rec.read.buf, c->info.entry_size);
			if (have)
				got.payload.assign((const char *)rec.read.buf, c->info.entry_size);
			const std::vector<entry_copy> &ring = c->contents;
			/* A ring never written has no entry for any mode. */
			CHECK(!ring.empty(), "READ of a ring never written gave %ld", r);
			if (ring.empty())
				break;
			if (!have) {
				cl.loss[idx].exact = false;
				break;
			}
			/* 1 when newer entries follow (equal entries may repeat). */
			bool found = false;
			for (size_t k = 0; k < ring.size(); k++)
				found |= ring[k] == got && r == (k + 1 < ring.size() ? 1 : 0);
			CHECK(found, "READ returned %ld and an entry that is not in the ring", r);
			if (rec.read.mode == MODE_OLDEST)
				CHECK(got == ring.front(), "MODE_OLDEST");
			if (rec.read.mode == MODE_LATEST)
				CHECK(got == ring.back(), "MODE_LATEST");
			/* Which write it was: the one ring entry equal to it. */
			size_t k = ring.size(), matches = 0;
			for (size_t j = 0; j < ring.size(); j++)
				if (ring[j] == got) {
					k = j;
					matches++;
				}
			bool by_choice = rec.read.mode == MODE_LATEST || rec.read.mode == MODE_CLOSEST;
			H.returned(cl, ch, idx, ring.size(), matches == 1 ? (long)k : -1, 1, by_choice);
			break;
		}
		case KELVANE_CREATE: {
			std::string nm = name_of(rec.create.name);
			uint32_t n = rec.create.nbr_entries == 1 ? 2 : rec.create.nbr_entries;
			uint32_t es = rec.create.entry_size;
			int found = H.find(ch, nm);
			bool fits = n <= limit_slots && (uint64_t)es * n <= limit_bytes;
			long expect = found >= 0 ? found : (long)H.model[ch].size();
			if (!name_acceptable(nm) || (n && !fits))
				expect = -22;
			else if (n && found >= 0 && H.model[ch][(size_t)found].allocated) {
				/* Only the cache's own geometry finds it. */
				const model_cache &had = H.model[ch][(size_t)found];
				if (had.entry_size != es || had.max_entries != n)
					expect = -17;
			}
			CHECK(r == expect || (inject && (r == -12 || r == -22)) ||
			              (short_ok && r == -12) || copy_failed,
			      "CREATE %s %u x %u: %ld, expected %ld", nm.c_str(), es, n, r, expect);
			if (r < 0)
				break;
			if (r == (long)H.model[ch].size())
				H.model[ch].push_back({nm, false, 0, 0});
			model_cache &m = H.model[ch][(size_t)r];
			if (n && !m.allocated)
				m = {nm, true, es, n};
			if (cl.registered.size() <= (size_t)r)
				cl.registered.resize((size_t)r + 1, -1);
			if (cl.registered[(size_t)r] < 0)
				cl.registered[(size_t)r] = 1;
			break;
		}
		case KELVANE_DUMP:
			CHECK(r == 0, "DUMP: %ld", r);
			break;
		case KELVANE_READ_CHUNK: {
			uint32_t idx = rec.chunk.idx;
			const cache_state *c = seen(idx);
			if (cl.sub(idx) < 0) {
				CHECK(r == -22, "READ_CHUNK without subscription: %ld", r);
				break;
			}
			if (r < 0)
				break; /* the order of the argument checks is the store's */
			CHECK(c->info.allocated && rec.chunk.mode >= 0 && rec.chunk.mode <= 3 &&
			              rec.chunk.buf && (r == 0 || r == 1),
			      "READ_CHUNK succeeded: %ld", r);
			int32_t b = rec.chunk.nbr_before, a = rec.chunk.nbr_after;
			CHECK(b >= 0 && (uint32_t)b <= chunk_b && a >= 0 && (uint32_t)a <= chunk_a,
			      "READ_CHUNK counts %d, %d for %u, %u", b, a, chunk_b, chunk_a);
			const std::vector<entry_copy> &ring = c->contents;
			/* A ring never written has nothing to anchor a window on. */
			CHECK(!c->complete || !ring.empty(), "READ_CHUNK of a ring never written gave %ld",
			      r);
			CHECK((size_t)b + (size_t)a <= ring.size() || !c->complete,
			      "READ_CHUNK: %d + %d entries of %zu", b, a, ring.size());
			uint32_t es = c->info.entry_size;
			uint64_t first = chunk_b - (uint32_t)b;
			/* A window is copied only where it fits the address space. */
			const wide top = address_space;
			CHECK((uint64_t)b + (uint32_t)a == 0 ||
			              ((uintptr_t)rec.chunk.buf + (wide)(chunk_b + a) * es <= top &&
			               (uintptr_t)rec.chunk.timestamps + (wide)(chunk_b + a) * 8 <= top),
			      "READ_CHUNK copied a window that wraps the address space");
			unsigned char *buf = (unsigned char *)rec.chunk.buf;
			kelvane_timestamp *ts = rec.chunk.timestamps;
			uint64_t n = (uint64_t)b + (uint32_t)a;
			/* Bases in the arenas keep every slot inside the
			 * reservations (chunk_safe): no wrap below. */
			if (!c->complete || !in_arena(payloads, (uintptr_t)buf, 0) ||
			    !in_arena(stamps, (uintptr_t)ts, 0) ||
			    !in_arena(payloads, (uintptr_t)buf + first * es, n * es) ||
			    !in_arena(stamps, (uintptr_t)ts + first * 8, n * 8)) {
				cl.loss[idx].exact = false;
				break;
			}
			std::vector<entry_copy> window;
			for (uint64_t k = 0; k < n; k++)
				window.push_back(
				        {ts[first + k],
				         std::string((const char *)buf + (first + k) * es, es)});
			long at = run_in(ring, window);
			CHECK(at >= 0, "READ_CHUNK window is not a run of the ring");
			if (rec.chunk.mode == MODE_OLDEST)
				CHECK(b == 0 && (n == 0 || window.front() == ring.front()),
				      "MODE_OLDEST window");
			if (rec.chunk.mode == MODE_LATEST)
				CHECK(a == 0 && (n == 0 || window.back() == ring.back()),
				      "MODE_LATEST window");
			/* Which writes it returned: the one run of the ring equal
			 * to the window. */
			size_t runs = 0;
			for (size_t k = 0; n && k + n <= ring.size(); k++) {
				bool all = true;
				for (size_t j = 0; j < n && all; j++)
					all = ring[k + j] == window[j];
				runs += all;
			}
			int32_t mode = rec.chunk.mode;
			if (mode == MODE_NEXT || mode == MODE_OLDEST) {
				/* Nothing returned: the Handle did not move. */
				H.returned(cl, ch, idx, ring.size(), n ? (runs == 1 ? at : -1) : -2,
				           n, false);
			} else if (mode == MODE_LATEST) {
				H.returned(cl, ch, idx, ring.size(), (long)ring.size() - 1, 1, true);
			} else if (n && (a > 0 || (size_t)at + n == ring.size())) {
				/* MODE_CLOSEST moved to its last entry: the last after
				 * entry, or the last before entry when that is the
				 * newest (without after entries a point later than the
				 * requested time is not known here). */
				H.returned(cl, ch, idx, ring.size(), runs == 1 ? at : -1, n, true);
			} else {
				cl.loss[idx].exact = false;
			}
			break;
		}
		case KELVANE_GET_MAX_IDX:
			CHECK(r == (long)after.max_idx[ch], "GET_MAX_IDX %ld", r);
			break;
		case KELVANE_LOST: {
			uint32_t idx = rec.lost.idx;
			const cache_state *c = seen(idx);
			long expect = cl.sub(idx) < 0 ? -22 : !c->info.allocated ? -11 : 0;
			CHECK(r == expect, "LOST %u: %ld, expected %ld", idx, r, expect);
			if (r < 0)
				break;
			loss_model &m = cl.loss[idx];
			m.told += rec.lost.nbr_lost;
			/* Told exactly the writes after the subscription that
			 * are gone without reaching it. */
			uint64_t first_held = H.model[ch][idx].writes - c->info.nbr_entries + 1;
			uint64_t gone = 0;
			for (uint64_t w = m.sub + 1; w < first_held; w++)
				gone += !m.accounted.count(w);
			CHECK(!m.exact || m.told == gone, "LOST %u: told %llu in all, %llu lost", idx,
			      (unsigned long long)m.told, (unsigned long long)gone);
			break;
		}
		case KELVANE_INFO: {
			CHECK(r == 0 || copy_failed, "INFO: %ld", r);
			if (r)
				break;
			const cache_state *c = seen(rec.info.idx);
			if (!c) {
				kelvane_info_record blank;
				memset(&blank, 0xa5, sizeof blank);
				blank.idx = rec.info.idx;
				blank.exists = 0;
				CHECK(!memcmp(&blank, &rec.info, sizeof blank),
				      "INFO of no cache wrote fields");
			} else {
				CHECK(!memcmp(&c->info, &rec.info, sizeof rec.info),
				      "INFO differs");
			}
			break;
		}
		case KELVANE_SET_NOTIFY: {
			CHECK(r == 0 || copy_failed, "SET_NOTIFY: %ld", r);
			if (r)
				break;
			uint32_t idx = rec.notify.idx;
			if (idx < cl.registered.size() && cl.registered[idx] >= 0)
				cl.registered[idx] = rec.notify.notify != 0;
			break;
		}
		default:
			break;
		}
		/* Only these change the store. */
		if (cmd != KELVANE_SUBSCRIBE && cmd != KELVANE_UNSUBSCRIBE &&
		    cmd != KELVANE_WRITE && cmd != KELVANE_CREATE)
			CHECK(!changed, "command %#x changed the store", cmd);
		H.check(after);

		/* Poll: readable exactly after a write to a notifying
		 * subscription, writable exactly while a notifying cache the
		 * client created has subscribers. */
		for (model_client &o : H.clients) {
			if (o.fd < 0)
				continue;
			bool out = false;
			for (size_t idx = 0; idx < o.registered.size(); idx++)
				if (o.registered[idx] > 0 &&
				    H.subscribers(o.channel, (uint32_t)idx) > 0)
					out = true;
			int mask = nodes::poll_node(o.fd, POLLIN | POLLOUT, 0);
			int expect = (o.written ? POLLIN : 0) | (out ? POLLOUT : 0);
			CHECK(mask == expect, "poll gave %#x, expected %#x", mask, expect);
			o.written = false;
		}
		before = after;
	}

	step_nr = max_steps;
	for (model_client &c : H.clients)
		if (c.fd >= 0)
			CHECK(nodes::close_node(c.fd) == 0, "close");
	for (uint32_t ch = 0; ch < H.nbr_channels; ch++)
		CHECK(nodes::close_node(H.observers[ch]) == 0, "close observer");
	take_log();
	CHECK(nodes::unload() == 0, "unload"); /* every node is closed */
	take_log();
	CHECK(nodes::live_blocks() == live, "the store kept %ld blocks after unload",
	      nodes::live_blocks() - live);
	return 0;
}

/* Commands issued so far, over every input (the node driver reports it). */
extern "C" long kelvane_fuzz_commands_run(void)
{
	return commands_run;
}
