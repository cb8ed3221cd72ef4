/*
 * tests/torture/torture.cpp - the torture harness of the user-space edition.
 *
 * Drives one store through the exported kernel-caller functions from many
 * threads at once and checks, while it runs, everything the store promises
 * under load. Threads:
 *   writers    write every kind of cache: the shared "multi" caches (one per
 *              channel, all writers), their own "solo" cache (one writer,
 *              so positions and sequence numbers line up exactly), a "big"
 *              cache of large entries (torn copies are likely there), and
 *              the two "ledger" caches of the phase check below;
 *   readers    read every cache in every mode (OLDEST, LATEST, NEXT,
 *              CLOSEST) and in chunks with random before/after counts;
 *   churners   subscribe and unsubscribe data callbacks on the multi caches;
 *   creators   create caches (new, placeholders first, existing, raced by
 *              name) and feed bad arguments, while the others run;
 *   counter    owns the "count" cache and checks subscriber counts, the
 *              subscribers callback and callback counts against its own
 *              bookkeeping.
 * Every payload is tests/torture/payload.h's: writer, sequence number,
 * timestamp, checksum. What reads, chunks, callbacks, write counts and
 * ledger phases must give is judged by tests/torture/checks.h, which the
 * kernel's torture module shares; this file keeps the threads, the
 * requests and the checks only user space has (the laggard, stalls,
 * starvation, leaks).
 *
 * Faults, each kind counted (any one makes the exit status 1):
 *   torn       a payload that fails its check, or whose timestamp is not
 *              the one its writer gave;
 *   lost, duplicated
 *              loss counts: on a solo cache, what kelvane_lost before a
 *              MODE_NEXT read told, beyond the entries earlier reads and
 *              chunks already moved past, must lie between the losses the
 *              entries its writer had finished imply and the entries that
 *              read then skipped;
 *              ledger phases: writers write exactly P entries each into a
 *              ledger whose ring holds all of a phase; when the last writer
 *              finishes a phase, it reads the whole ring in one chunk and
 *              every (writer, seq) of the phase must be there exactly once,
 *              each writer's in its own order; a Handle that reads every
 *              other phase of a ledger must be told it lost exactly one
 *              phase's entries, and MODE_NEXT must restart it at the
 *              phase's first. Also a solo cache's MODE_NEXT
 *              reader skipping entries the ring still held, gaps
 *              inside a solo chunk, and a callback seen twice;
 *   backwards  a reader seeing a writer's sequence go back (LATEST, OLDEST)
 *              or repeat (NEXT, NEXT chunks), or a window out of order;
 *   starved    reads that report no entry on a ring that has some more
 *              often than a reader lapped by writers could (a read gives up
 *              with -11 only when writers overtook every one of its passes;
 *              each such read is counted as "lapped");
 *   stalled    a thread that made no progress for --stall seconds (the run
 *              ends at once);
 *   released_callback
 *              a data callback whose record was marked released after its
 *              unsubscribe returned;
 *   wrong_count
 *              a write's subscriber count outside what the harness's own
 *              subscriptions allow (exact where one thread owns them all),
 *              subscribers callbacks not matching the 0 -> 1 transitions,
 *              callbacks of a standing subscriber not matching the writes;
 *   wrong_result
 *              a spin lock (write_lock or any other) taken inside a read,
 *              counted by the user platform in the torture builds;
 *              any other result that differs from the documented one (bad
 *              arguments, creation, chunk counts, slots written outside the
 *              window, MODE_CLOSEST picking another entry);
 *   leak       blocks of the store still live after unload.
 *
 * Usage: kelvane_torture [--seconds S] [--writes N] [--reads N]
 *        [--writers N] [--readers N] [--churners N] [--creators N]
 *        [--channels N] [--big-kib N] [--phase N] [--stall S]
 *        [--callback-ns N] [--seed N]
 *        [--stop-on-fault] [--quiet]
 * The run ends after S seconds (0: no limit) or, when --writes/--reads are
 * given, once both counts are reached, whichever comes first. It ends with
 * one line: "torture: ... faults=N".
 */
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "fault_injection.h"
#include "kelvane/host.h"
#include "kelvane/kelvane.h"
#include "checks.h"
#include "payload.h"

#ifdef KELVANE_COUNT_READER_LOCKS
/* The user platform counts the spin locks a thread takes while
 * kvp_user_reading is set (torture builds only). */
extern __thread unsigned kvp_user_reading;
extern unsigned long kvp_user_reader_locks;
#endif

namespace {

/* ---- options --------------------------------------------------------------- */

struct options {
	double seconds = 10;
	uint64_t writes = 0, reads = 0; /* targets; 0 = none */
	unsigned writers = 2, readers = 4, churners = 2, creators = 2, channels = 2;
	unsigned big_kib = 64;
	unsigned phase = 1024; /* ledger entries per writer per phase */
	double stall = 20;
	unsigned callback_ns = 200; /* time each churner's callback takes */
	uint64_t seed = 1;
	bool stop_on_fault = false, quiet = false;
};
options opt;

/* ---- faults and counters ------------------------------------------------------ */

enum fault_kind {
	F_TORN,
	F_LOST,
	F_DUPLICATED,
	F_BACKWARDS,
	F_STARVED,
	F_STALLED,
	F_RELEASED_CALLBACK,
	F_WRONG_COUNT,
	F_WRONG_RESULT,
	F_LEAK,
	F_KINDS
};
const char *const fault_names[F_KINDS] = {"torn",    "lost",    "duplicated",        "backwards",
                                          "starved", "stalled", "released_callback", "wrong_count",
                                          "wrong_result", "leak"};

std::atomic<uint64_t> faults[F_KINDS];
std::atomic<bool> stop{false};
std::chrono::steady_clock::time_point start_time;
std::atomic<int64_t> first_fault_us{-1};

double elapsed()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
}

/* Counts a fault; the first few of each kind are described. */
void vfault(fault_kind k, const char *fmt, va_list ap)
{
	uint64_t n = faults[k].fetch_add(1, std::memory_order_relaxed);
	int64_t none = -1;
	first_fault_us.compare_exchange_strong(none, (int64_t)(elapsed() * 1e6));
	if (opt.stop_on_fault)
		stop.store(true, std::memory_order_relaxed);
	if (n >= 5)
		return;
	char line[512];
	vsnprintf(line, sizeof line, fmt, ap);
	fprintf(stderr, "torture: FAULT %s: %s\n", fault_names[k], line);
}

__attribute__((format(printf, 2, 3))) void fault(fault_kind k, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfault(k, fmt, ap);
	va_end(ap);
}

} // namespace

/* The shared checks' faults (checks.h), counted as this harness's own. */
extern "C" void ktc_fault(enum ktc_fault k, const char *fmt, ...)
{
	static const fault_kind kinds[KTC_KINDS] = {F_TORN, F_LOST, F_DUPLICATED, F_BACKWARDS,
	                                            F_WRONG_COUNT, F_WRONG_RESULT};
	va_list ap;
	va_start(ap, fmt);
	vfault(kinds[k], fmt, ap);
	va_end(ap);
}

namespace {

enum counter {
	C_WRITES,
	C_READS,
	C_CHUNKS,
	C_CALLBACKS,
	C_SUBSCRIBES,
	C_UNSUBSCRIBES,
	C_CREATES,
	C_PHASES,
	C_LAPPED,
	C_KINDS
};
const char *const counter_names[C_KINDS] = {"writes",      "reads",         "chunks",
                                            "callbacks",   "subscribes",    "unsubscribes",
                                            "creates",     "phases",        "lapped"};

/* One per thread, on lines of its own; the watchdog sums them. */
struct alignas(64) thread_stats {
	std::atomic<uint64_t> c[C_KINDS];
	std::atomic<uint64_t> beat; /* any progress at all */
	const char *role;
	unsigned id;
};
std::vector<thread_stats> stats;
thread_local thread_stats *my_stats;

void count(counter c, uint64_t n = 1)
{
	my_stats->c[c].fetch_add(n, std::memory_order_relaxed);
	my_stats->beat.fetch_add(1, std::memory_order_relaxed);
}

uint64_t total(counter c)
{
	uint64_t t = 0;
	for (auto &s : stats)
		t += s.c[c].load(std::memory_order_relaxed);
	return t;
}

struct rng {
	uint64_t s;
	explicit rng(uint64_t seed) : s(seed * 0x9e3779b97f4a7c15ull + 1) {}
	uint32_t next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return (uint32_t)(s >> 11);
	}
	uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

/* The user platform's spin locks are taken by threads that can be
 * preempted, unlike kernel code with interrupts off: on a machine with
 * fewer cores than threads, a lock holder (or the next in its ticket queue)
 * that lost its processor makes every waiter yield until it runs again,
 * while threads that never wait keep their whole time slice. The threads
 * that do not write therefore give their processor away now and then, so
 * that writers are not starved by the scheduler rather than by the store. */
void pace(uint64_t ops)
{
	if (ops % 64 == 0)
		sched_yield();
}

/* ---- the caches ----------------------------------------------------------------- */

enum cache_kind { K_MULTI, K_SOLO, K_BIG, K_LEDGER, K_COUNT };

/* A data callback's private record. The subscriber marks it released
 * (release order) once kelvane_unsubscribe has returned; from then on no
 * writer may call it. */
enum { REC_FREE = 0, REC_ACTIVE = 1, REC_RELEASED = 2 };
struct cb_record {
	std::atomic<int> state{REC_FREE};
	uint32_t channel = 0, size = 0;
	bool exact = false; /* standing subscriber: every write of a writer, in order */
	/* Per writer, written only from that writer's own callbacks. */
	std::vector<int64_t> last;
	std::vector<uint64_t> calls;
	void reset(unsigned nwriters)
	{
		last.assign(nwriters + 1, -1);
		calls.assign(nwriters + 1, 0);
	}
};

struct cache_info {
	std::string name;
	cache_kind kind;
	uint32_t channel, idx, size, slots;
	unsigned owner; /* solo: its writer */
	cb_record standing; /* subscribed before the run, released after */
	kelvane_handle *standing_handle = nullptr;
	/* Solo: entries written and returned (seq 0 .. progress-1). */
	std::atomic<uint32_t> progress{0};
};

std::vector<cache_info *> multi, solo, ledger;
cache_info *big, *count_cache;
std::vector<cache_info *> all_read; /* what readers read */
std::atomic<uint32_t> ticket{1};     /* timestamps of shared caches */

uint32_t ring_entries(const cache_info *c)
{
	return c->slots - 1;
}

/* The seed writer: every ring starts with one entry of it, so no ring is
 * ever empty once the run starts. */
unsigned seed_writer()
{
	return opt.writers;
}

void data_cb(void *priv, uint32_t channel, kelvane_timestamp ts, const void *data)
{
	cb_record *r = (cb_record *)priv;
	count(C_CALLBACKS);
	if (r->state.load(std::memory_order_acquire) != REC_ACTIVE) {
		fault(F_RELEASED_CALLBACK, "callback on record %p in state %d (channel %u)", priv,
		      r->state.load(), channel);
		return;
	}
	ktc_record rec = {r->channel, r->size, seed_writer() + 1, r->exact, r->last.data(),
	                  r->calls.data()};
	ktc_check_callback(&rec, channel, ts, data);
	if (!r->exact && opt.callback_ns) {
		/* A callback that takes a while keeps the walk of the list long,
		 * so that writers overlap in it and subscriptions change around
		 * it. Its record must stay live until it returns: an unsubscribe
		 * cannot complete while its entry is being called. */
		auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(opt.callback_ns);
		while (std::chrono::steady_clock::now() < until)
			;
		if (r->state.load(std::memory_order_acquire) != REC_ACTIVE)
			fault(F_RELEASED_CALLBACK, "record %p released while its callback ran", priv);
	}
}

/* ---- writers --------------------------------------------------------------------------- */

std::atomic<unsigned> phase_done[2];
std::atomic<uint32_t> phases_verified{0};
/* Per ledger, a Handle that reads only every other phase of its ledger:
 * at those phases it has missed exactly one phase's entries (the ring
 * holds one phase). Used only by the verification of its ledger's phases,
 * one after the other. */
kelvane_handle *ledger_laggard[2];

struct writer_state {
	unsigned id;
	rng r;
	std::vector<unsigned char> buf;
	std::vector<uint32_t> multi_seq;
	std::vector<uint64_t> multi_ok;
	uint32_t big_seq = 0;
	uint64_t big_ok = 0, solo_ok = 0;
	uint32_t ledger_seq = 0;
	/* Ledger verification (done by whoever finishes a phase last). */
	kelvane_handle *ledger_handle[2] = {nullptr, nullptr};
	std::vector<kelvane_timestamp> vts;
	std::vector<unsigned char> vbuf;
	std::vector<int64_t> vlast;
	std::vector<unsigned char> vseen;
	writer_state(unsigned i) : id(i), r(opt.seed * 1000 + i) {}
};
std::vector<writer_state *> writer_states;

int32_t write_one(writer_state &w, cache_info *c, uint32_t seq, kelvane_timestamp ts,
                  bool self_stamped)
{
	ktp_header hd = {w.id, seq, self_stamped ? ts.sec : 0u, self_stamped ? ts.usec : 0u};
	ktp_fill(w.buf.data(), c->size, &hd);
	int32_t r = kelvane_write(c->idx, c->channel, w.buf.data(), self_stamped ? ts : kelvane_timestamp{0, 0});
	count(C_WRITES);
	return r;
}

/* Subscriber counts a write may return on a cache: the standing
 * subscriber, every reader's counted Handle, and what churners hold. */
void check_write_count(const cache_info *c, int32_t r)
{
	int32_t lo, hi;
	switch (c->kind) {
	case K_MULTI:
		lo = 1 + (int32_t)opt.readers;
		hi = lo + (int32_t)opt.churners * 8;
		break;
	case K_LEDGER:
		lo = hi = 0;
		break;
	default:
		lo = hi = 1;
		break;
	}
	ktc_check_count(c->name.c_str(), r, lo, hi);
}

/* The laggard of phase's ledger, with the ledger quiet (its phase done,
 * the next phase of it waiting for this verification). Use u of a ledger
 * is its phase u * 2 + (ledger): the laggard read last at use u - 2 (or
 * subscribed before use 0), so 2 phases of n entries were written since,
 * of which the ring holds n: exactly n are lost, however the writers'
 * entries interleaved; at the odd uses it reads nothing and has lost
 * none. A MODE_NEXT read then restarts at the oldest entry, the phase's
 * first (first_ts). */
void check_laggard(uint32_t phase, kelvane_timestamp first_ts)
{
	kelvane_handle *h = ledger_laggard[phase % 2];
	const uint32_t n = opt.writers * opt.phase, use = phase / 2;
	int32_t want = use % 2 == 0 && use >= 2 ? (int32_t)n : 0;
	int32_t lost = kelvane_lost(h);
	if (lost != want)
		fault(F_LOST, "ledger phase %u: kelvane_lost of the laggard said %d, want %d", phase,
		      lost, want);
	if (use % 2)
		return;
	kelvane_timestamp ts = {0, 0};
	unsigned char buf[32];
	int32_t r = kelvane_read(h, MODE_NEXT, &ts, buf);
	if (r != (n > 1 ? 1 : 0) || ts.sec != first_ts.sec || ts.usec != first_ts.usec)
		fault(F_LOST, "ledger phase %u: the laggard's MODE_NEXT gave %d at %u.%06u, "
		              "want the phase's first entry %u.%06u",
		      phase, r, ts.sec, ts.usec, first_ts.sec, first_ts.usec);
	ts = {0, 0};
	if (kelvane_read(h, MODE_LATEST, &ts, buf) != 0 || kelvane_lost(h) != 0)
		fault(F_WRONG_RESULT, "ledger phase %u: the laggard's MODE_LATEST read", phase);
}

void verify_phase(writer_state &w, uint32_t phase)
{
	cache_info *c = ledger[phase % 2];
	const uint32_t n = opt.writers * opt.phase;
	int32_t before = 0, after = (int32_t)n;
	w.vts[0] = {0, 0};
	int32_t r = kelvane_read_chunk(w.ledger_handle[phase % 2], MODE_OLDEST, w.vts.data(),
	                               w.vbuf.data(), &before, &after);
	count(C_CHUNKS);
	ktc_ledger l = {opt.writers, opt.phase, c->size, w.vseen.data(), w.vlast.data()};
	ktc_verify_phase(&l, phase, r, before, after, w.vts.data(), w.vbuf.data());
	if (r < 0)
		return;
	check_laggard(phase, after > 0 ? w.vts[0] : kelvane_timestamp{0, 0});
	count(C_PHASES);
}

void ledger_write(writer_state &w)
{
	uint32_t phase = w.ledger_seq / opt.phase;
	/* The ledger of phase k is reused by phase k+2: wait until phase k
	 * has been checked. */
	while (phases_verified.load(std::memory_order_acquire) + 1 < phase) {
		if (stop.load(std::memory_order_relaxed))
			return;
		my_stats->beat.fetch_add(1, std::memory_order_relaxed);
		sched_yield();
	}
	cache_info *c = ledger[phase % 2];
	kelvane_timestamp ts = ktp_time_of(ticket.fetch_add(1, std::memory_order_relaxed));
	check_write_count(c, write_one(w, c, w.ledger_seq, ts, true));
	w.ledger_seq++;
	if (w.ledger_seq % opt.phase == 0 &&
	    phase_done[phase % 2].fetch_add(1, std::memory_order_acq_rel) + 1 == opt.writers) {
		verify_phase(w, phase);
		phase_done[phase % 2].store(0, std::memory_order_relaxed);
		phases_verified.store(phase + 1, std::memory_order_release);
	}
}

void writer_main(writer_state &w)
{
	cache_info *mine = solo[w.id];
	uint32_t solo_seq = 1; /* seq 0 is the seed */
	while (!stop.load(std::memory_order_relaxed)) {
		uint32_t pick = w.r.below(512);
		if (pick < 200) {
			ledger_write(w);
		} else if (pick < 400) {
			unsigned ch = w.r.below(opt.channels);
			cache_info *c = multi[ch];
			kelvane_timestamp ts = ktp_time_of(ticket.fetch_add(1, std::memory_order_relaxed));
			int32_t r = write_one(w, c, w.multi_seq[ch]++, ts, true);
			check_write_count(c, r);
			if (r >= 0)
				w.multi_ok[ch]++;
		} else if (pick < 510) {
			int32_t r = write_one(w, mine, solo_seq, ktp_time_of(2 * solo_seq), true);
			check_write_count(mine, r);
			if (r >= 0) {
				w.solo_ok++;
				solo_seq++;
				mine->progress.store(solo_seq, std::memory_order_release);
			}
		} else {
			/* Stamped by the store (timestamp 0.0). */
			int32_t r = write_one(w, big, w.big_seq++, {0, 0}, false);
			check_write_count(big, r);
			if (r >= 0)
				w.big_ok++;
		}
	}
}

/* ---- readers ---------------------------------------------------------------------------- */

struct reader_view {
	cache_info *c;
	kelvane_handle *next_h;  /* MODE_NEXT and NEXT chunks only */
	kelvane_handle *other_h; /* every other read */
	std::vector<int64_t> latest, oldest, next; /* per writer, last seq seen */
	int64_t told = 0, passed = 0;             /* solo: see ktc_view */
};

struct reader_state {
	unsigned id;
	uint64_t ops = 0;
	rng r;
	std::vector<reader_view> views;
	std::vector<unsigned char> buf;
	std::vector<kelvane_timestamp> ts;
	int plain_tag[64];
	reader_state(unsigned i) : id(i), r(opt.seed * 2000 + i) {}
};
std::vector<reader_state *> reader_states;

/* What the shared checks know of c. */
ktc_cache checks_of(const cache_info *c)
{
	return {c->name.c_str(), c->size, c->slots, seed_writer() + 1, c->kind == K_SOLO, c->owner};
}

ktc_view view_of(reader_view &v)
{
	return {v.latest.data(), v.oldest.data(), v.next.data(), &v.told, &v.passed};
}

void single_read(reader_state &rs, reader_view &v, int32_t mode)
{
	cache_info *c = v.c;
	kelvane_handle *h = mode == MODE_NEXT ? v.next_h : v.other_h;
	kelvane_timestamp ts = {0, 0};
	uint32_t want = 0, progress0 = 0;
	bool exact = false;
	if (mode == MODE_CLOSEST) {
		if (c->kind == K_SOLO) {
			/* A solo entry written before the read: unless the ring
			 * dropped it meanwhile, it (or for a time between two
			 * entries, the later one) is what the read must give. */
			progress0 = c->progress.load(std::memory_order_acquire);
			uint32_t back = 1 + rs.r.below(ring_entries(c) / 2);
			want = progress0 > back ? progress0 - back : 0;
			bool between = want + 1 < progress0 && rs.r.below(2);
			ts = ktp_time_of(2 * want + (between ? 1 : 0));
			if (between)
				want++;
			exact = true;
		} else {
			uint32_t now = ticket.load(std::memory_order_relaxed);
			ts = rs.r.below(8) ? ktp_time_of(now - rs.r.below(2000)) : kelvane_timestamp{0, 0};
		}
	}
	/* Loss count of a solo cache's NEXT Handle, with the entries its
	 * writer had finished before it was taken. */
	int32_t lost_before = -1;
	uint32_t done_before = 0;
	if (mode == MODE_NEXT && c->kind == K_SOLO) {
		done_before = c->progress.load(std::memory_order_acquire);
		lost_before = kelvane_lost(h);
		if (lost_before < 0)
			fault(F_WRONG_RESULT, "kelvane_lost of %s returned %d", c->name.c_str(),
			      lost_before);
	}
	int32_t r = kelvane_read(h, mode, &ts, rs.buf.data());
	count(C_READS);
	if (r == -11) {
		if (mode != MODE_NEXT)
			count(C_LAPPED);
		return;
	}
	ktc_read rd = {mode, r, ts, rs.buf.data(), lost_before, done_before, exact, want,
	               want + 1 < progress0 ? 1 : -1,
	               c->kind == K_SOLO ? c->progress.load(std::memory_order_acquire) : 0};
	ktc_cache cc = checks_of(c);
	ktc_view kv = view_of(v);
	ktc_check_read(&cc, &kv, &rd);
}

void chunk_read(reader_state &rs, reader_view &v)
{
	cache_info *c = v.c;
	int32_t mode = (int32_t)rs.r.below(4);
	kelvane_handle *h = mode == MODE_NEXT ? v.next_h : v.other_h;
	uint32_t room = (uint32_t)(rs.ts.size() - 1);
	if (c->kind == K_BIG)
		room = 3;
	int32_t want_b = (int32_t)rs.r.below(room / 2 + 1);
	int32_t want_a = (int32_t)rs.r.below(room / 2 + 1);
	if (mode == MODE_NEXT && want_a == 0)
		want_a = 1; /* with no after entries the Handle skips one unread */
	kelvane_timestamp req = {0, 0};
	if (mode == MODE_CLOSEST) {
		if (c->kind == K_SOLO) {
			uint32_t p = c->progress.load(std::memory_order_acquire);
			req = ktp_time_of(2 * (p > 10 ? p - 10 : 0) + 1);
		} else {
			req = ktp_time_of(ticket.load(std::memory_order_relaxed) - rs.r.below(500));
		}
		rs.ts[0] = req;
	}
	ktc_guard guard;
	ktc_guard_set(&guard, rs.ts.data(), rs.buf.data(), c->size, (uint32_t)(want_b + want_a));
	int32_t b = want_b, a = want_a;
	int32_t r = kelvane_read_chunk(h, mode, rs.ts.data(), rs.buf.data(), &b, &a);
	count(C_CHUNKS);
	if (r == -11) {
		if (mode != MODE_NEXT)
			count(C_LAPPED);
		return;
	}
	ktc_chunk ch = {mode, want_b, want_a, r, b, a, rs.ts.data(), rs.buf.data(), &guard};
	ktc_cache cc = checks_of(c);
	ktc_view kv = view_of(v);
	ktc_check_chunk(&cc, &kv, &ch);
}

void reader_main(reader_state &rs)
{
#ifdef KELVANE_COUNT_READER_LOCKS
	/* A reader thread only reads: it must take no lock at all. */
	kvp_user_reading = 1;
#endif
	while (!stop.load(std::memory_order_relaxed)) {
		reader_view *v;
		uint32_t pick = rs.r.below(256);
		if (pick == 0)
			v = &rs.views[0]; /* the big cache */
		else
			v = &rs.views[1 + rs.r.below((uint32_t)rs.views.size() - 1)];
		uint32_t op = rs.r.below(16);
		if (op < 14)
			single_read(rs, *v, (int32_t)(op & 3));
		else
			chunk_read(rs, *v);
		pace(++rs.ops);
	}
}

/* ---- churners ---------------------------------------------------------------------------- */

void churner_main(unsigned id)
{
	rng r(opt.seed * 3000 + id);
	constexpr unsigned pool_size = 256, hold = 4;
	std::vector<cb_record> pool(pool_size);
	struct held {
		kelvane_handle *h;
		cb_record *rec; /* null: a plain or bare Handle */
	};
	std::vector<held> active;
	uint64_t ops = 0;
	int plain_tags[hold + 1];
	unsigned next_rec = 0;
	auto release = [&](size_t i) {
		held x = active[i];
		int32_t ret = kelvane_unsubscribe(x.h, x.rec ? data_cb : nullptr, x.rec);
		count(C_UNSUBSCRIBES);
		if (ret != 0)
			fault(F_WRONG_RESULT, "unsubscribe returned %d", ret);
		if (x.rec)
			x.rec->state.store(REC_RELEASED, std::memory_order_release);
		active[i] = active.back();
		active.pop_back();
	};
	while (!stop.load(std::memory_order_relaxed)) {
		if (active.size() < hold && (active.empty() || r.below(2))) {
			cache_info *c = multi[r.below(opt.channels)];
			uint32_t kind = r.below(8);
			if (kind == 0) {
				/* A bare reader or a plain counted one. */
				int *tag = kind == 0 && r.below(2) ? &plain_tags[active.size()] : nullptr;
				kelvane_handle *h = kelvane_subscribe(c->name.c_str(), c->channel, nullptr, tag);
				count(C_SUBSCRIBES);
				if (!h) {
					/* A plain tag may still be held on this cache. */
					continue;
				}
				active.push_back({h, nullptr});
				continue;
			}
			cb_record *rec = &pool[next_rec++ % pool_size];
			if (rec->state.load(std::memory_order_relaxed) == REC_ACTIVE)
				continue;
			rec->reset(opt.writers);
			rec->channel = c->channel;
			rec->size = c->size;
			rec->state.store(REC_ACTIVE, std::memory_order_release);
			kelvane_handle *h = kelvane_subscribe(c->name.c_str(), c->channel, data_cb, rec);
			count(C_SUBSCRIBES);
			if (!h) {
				fault(F_WRONG_RESULT, "subscribe to %s with a fresh record failed",
				      c->name.c_str());
				rec->state.store(REC_RELEASED, std::memory_order_release);
				continue;
			}
			active.push_back({h, rec});
			if (r.below(16) == 0) {
				/* The same (callback, priv) again must be refused. */
				kelvane_handle *dup = kelvane_subscribe(c->name.c_str(), c->channel, data_cb, rec);
				count(C_SUBSCRIBES);
				if (dup) {
					fault(F_WRONG_RESULT, "a duplicate subscription to %s was accepted",
					      c->name.c_str());
					kelvane_unsubscribe(dup, data_cb, rec);
				}
			}
		} else {
			release(r.below((uint32_t)active.size()));
		}
		pace(++ops);
	}
	while (!active.empty())
		release(active.size() - 1);
	/* Nothing may call a released record after the run either. */
}

/* ---- the counter: subscriber counts with one owner ---------------------------------------- */

std::atomic<uint64_t> subscribers_calls;
uint32_t subscribers_channel_seen;

void subscribers_cb(void *priv, uint32_t channel)
{
	(void)priv;
	subscribers_channel_seen = channel;
	subscribers_calls.fetch_add(1, std::memory_order_relaxed);
}

void counter_main()
{
	rng r(opt.seed * 4000);
	cache_info *c = count_cache;
	constexpr unsigned max_held = 6;
	struct held {
		kelvane_handle *h;
		cb_record *rec;
	};
	std::vector<held> active;
	std::vector<cb_record> recs(max_held);
	int tags[max_held];
	bool installed = true;
	std::vector<unsigned char> buf(c->size);
	uint32_t seq = 0;
	uint64_t ops = 0;
	while (!stop.load(std::memory_order_relaxed)) {
		uint64_t before = subscribers_calls.load(std::memory_order_relaxed);
		uint64_t expect = before;
		uint32_t op = r.below(8);
		if (op < 3 && active.size() < max_held) {
			unsigned slot = 0;
			std::vector<bool> used(max_held, false);
			for (auto &x : active)
				used[x.rec ? (size_t)(x.rec - recs.data()) : (size_t)((int *)x.h->priv - tags)] = true;
			while (used[slot])
				slot++;
			bool with_cb = r.below(2);
			cb_record *rec = with_cb ? &recs[slot] : nullptr;
			if (rec) {
				rec->reset(opt.writers);
				rec->channel = c->channel;
				rec->size = c->size;
				rec->exact = true;
				rec->state.store(REC_ACTIVE, std::memory_order_release);
			}
			kelvane_handle *h = kelvane_subscribe(c->name.c_str(), c->channel,
			                                      rec ? data_cb : nullptr,
			                                      rec ? (void *)rec : (void *)&tags[slot]);
			count(C_SUBSCRIBES);
			if (!h) {
				fault(F_WRONG_RESULT, "subscribe to count failed");
				continue;
			}
			if (active.empty() && installed)
				expect++;
			active.push_back({h, rec});
		} else if (op < 6 && !active.empty()) {
			size_t i = r.below((uint32_t)active.size());
			held x = active[i];
			int32_t ret = kelvane_unsubscribe(x.h, x.rec ? data_cb : nullptr, x.rec);
			count(C_UNSUBSCRIBES);
			if (ret)
				fault(F_WRONG_RESULT, "unsubscribe of count returned %d", ret);
			if (x.rec)
				x.rec->state.store(REC_RELEASED, std::memory_order_release);
			active[i] = active.back();
			active.pop_back();
		} else if (op == 6) {
			/* Reinstall (or clear) the subscribers callback: installing
			 * on a cache with subscribers calls it at once. */
			installed = r.below(4) != 0;
			int32_t ret = kelvane_register_subscribers_callback(
			        c->idx, c->channel, installed ? subscribers_cb : nullptr, nullptr);
			if (ret)
				fault(F_WRONG_RESULT, "register_subscribers_callback returned %d", ret);
			if (installed && !active.empty())
				expect++;
		} else {
			std::vector<uint64_t> calls_before;
			for (auto &x : active)
				if (x.rec)
					calls_before.push_back(x.rec->calls[0]);
			ktp_header hd = {0, seq++, 0, 0};
			ktp_fill(buf.data(), c->size, &hd);
			int32_t ret = kelvane_write(c->idx, c->channel, buf.data(), {0, 0});
			count(C_WRITES);
			if (ret != (int32_t)active.size())
				fault(F_WRONG_COUNT, "write to count returned %d with %zu subscriptions", ret,
				      active.size());
			size_t k = 0;
			for (auto &x : active)
				if (x.rec && x.rec->calls[0] != calls_before[k++] + 1)
					fault(F_WRONG_COUNT, "a count subscriber was called %llu times by one write",
					      (unsigned long long)(x.rec->calls[0] - calls_before[k - 1]));
		}
		pace(++ops);
		uint64_t after = subscribers_calls.load(std::memory_order_relaxed);
		if (after != expect)
			fault(F_WRONG_COUNT, "subscribers callback called %llu times, want %llu (op %u, %zu held)",
			      (unsigned long long)(after - before), (unsigned long long)(expect - before),
			      op, active.size());
		else if (after != before && subscribers_channel_seen != c->channel)
			fault(F_WRONG_RESULT, "subscribers callback for channel %u", subscribers_channel_seen);
	}
	for (auto &x : active) {
		kelvane_unsubscribe(x.h, x.rec ? data_cb : nullptr, x.rec);
		if (x.rec)
			x.rec->state.store(REC_RELEASED, std::memory_order_release);
	}
}

/* ---- creators ----------------------------------------------------------------------------- */

constexpr unsigned shared_names = 64;
std::atomic<int32_t> shared_idx[16][shared_names]; /* per channel */

void creator_main(unsigned id)
{
	rng r(opt.seed * 5000 + id);
	struct made {
		std::string name;
		uint32_t channel, idx, size;
	};
	std::vector<made> mine;
	const unsigned max_new = 96;
	unsigned n_new = 0;
	std::vector<unsigned char> buf(4096), back(4096);
	std::vector<kelvane_timestamp> tsv(8);
	while (!stop.load(std::memory_order_relaxed)) {
		uint32_t op = r.below(8);
		uint32_t ch = r.below(opt.channels);
		if (op < 2 && n_new < max_new) {
			/* A new cache, subscribed to before it exists. */
			char name[24];
			snprintf(name, sizeof name, "cr%u-%u", id, n_new++);
			uint32_t size = KTP_MIN_SIZE + 4 * r.below(64);
			uint32_t entries = r.below(3) == 0 ? 1 : 2 + r.below(30);
			int tag;
			bool plain = r.below(2);
			kelvane_handle *h = kelvane_subscribe(name, ch, nullptr, plain ? &tag : nullptr);
			count(C_SUBSCRIBES);
			if (!h) {
				fault(F_WRONG_RESULT, "subscribe to new name %s failed", name);
				continue;
			}
			kelvane_timestamp ts = {0, 0};
			int32_t rr = kelvane_read(h, MODE_LATEST, &ts, back.data());
			int32_t wr = kelvane_write(h->idx, ch, buf.data(), {1, 0});
			if (rr != -11 || wr != -11)
				fault(F_WRONG_RESULT, "placeholder %s: read %d, write %d, want -11", name, rr, wr);
			int32_t idx = kelvane_create(name, ch, size, entries);
			count(C_CREATES);
			if (idx != (int32_t)h->idx) {
				fault(F_WRONG_RESULT, "create of placeholder %s gave %d, its Handle %u", name,
				      idx, h->idx);
			} else {
				ktp_header hd = {id, 7, 3, 5};
				ktp_fill(buf.data(), size, &hd);
				wr = kelvane_write((uint32_t)idx, ch, buf.data(), {3, 5});
				count(C_WRITES);
				ts = {0, 0};
				rr = kelvane_read(h, MODE_LATEST, &ts, back.data());
				count(C_READS);
				ktp_header got;
				if (wr != (plain ? 1 : 0) || rr != 0 || ts.sec != 3 || ts.usec != 5 ||
				    ktp_check(back.data(), size, &got) != KTP_OK || got.seq != 7)
					fault(F_WRONG_RESULT, "new cache %s: write %d, read %d at %u.%06u", name,
					      wr, rr, ts.sec, ts.usec);
				mine.push_back({name, ch, (uint32_t)idx, size});
			}
			kelvane_unsubscribe(h, nullptr, plain ? &tag : nullptr);
			count(C_UNSUBSCRIBES);
		} else if (op < 4 && !mine.empty()) {
			/* Creating an existing cache again with another geometry is
			 * refused and changes nothing. */
			made &m = mine[r.below((uint32_t)mine.size())];
			int32_t idx = kelvane_create(m.name.c_str(), m.channel, m.size + 4, 64);
			count(C_CREATES);
			kelvane_handle *h = kelvane_subscribe(m.name.c_str(), m.channel, nullptr, nullptr);
			ktp_header hd = {id, 9, 4, 6}, got;
			ktp_fill(buf.data(), m.size, &hd);
			int32_t wr = kelvane_write(m.idx, m.channel, buf.data(), {4, 6});
			count(C_WRITES);
			int32_t before = 1, after = 0;
			tsv[0] = {0, 0};
			int32_t cr = h ? kelvane_read_chunk(h, MODE_LATEST, tsv.data(), back.data(), &before, &after) : -1;
			count(C_CHUNKS);
			if (idx != -17 || !h || wr != 0 || cr != 0 || before != 1 ||
			    tsv[0].sec != 4 || ktp_check(back.data(), m.size, &got) != KTP_OK)
				fault(F_WRONG_RESULT, "re-create of %s: idx %d (was %u), write %d, chunk %d",
				      m.name.c_str(), idx, m.idx, wr, cr);
			if (h)
				kelvane_unsubscribe(h, nullptr, nullptr);
		} else if (op < 6) {
			/* Creators race on shared names: one index per name. */
			unsigned k = r.below(shared_names);
			char name[24];
			snprintf(name, sizeof name, "shared-%u", k);
			int32_t idx = kelvane_create(name, ch, 32, 4);
			count(C_CREATES);
			int32_t none = -1;
			if (idx < 0)
				fault(F_WRONG_RESULT, "create of %s gave %d", name, idx);
			else if (!shared_idx[ch][k].compare_exchange_strong(none, idx) && none != idx)
				fault(F_WRONG_RESULT, "%s on channel %u got index %d and %d", name, ch, none, idx);
		} else {
			/* Bad arguments: refused, nothing changes. */
			kelvane_handle bad = {999999u, -1, ch, {0, 0}, nullptr, nullptr};
			kelvane_timestamp ts = {0, 0};
			cache_info *c = multi[ch];
			kelvane_handle *h = kelvane_subscribe(c->name.c_str(), ch, nullptr, nullptr);
			struct {
				const char *what;
				int32_t got, want;
			} cases[] = {
			        {"create with no name", kelvane_create(nullptr, ch, 32, 4), -22},
			        {"create on a channel out of range", kelvane_create("x", opt.channels, 32, 4), -22},
			        {"write to no such cache", kelvane_write(999999u, ch, buf.data(), {1, 1}), -22},
			        {"write to a channel out of range", kelvane_write(0, opt.channels + 3, buf.data(), {1, 1}), -22},
			        {"read of no such cache", kelvane_read(&bad, MODE_LATEST, &ts, back.data()), -22},
			        {"read with mode 7", h ? kelvane_read(h, 7, &ts, back.data()) : -22, -22},
			        {"read without a buffer", h ? kelvane_read(h, MODE_LATEST, &ts, nullptr) : -22, -22},
			        {"read without a Handle", kelvane_read(nullptr, MODE_LATEST, &ts, back.data()), -22},
			        {"unsubscribe of nothing", kelvane_unsubscribe(nullptr, nullptr, nullptr), -22},
			        {"unsubscribe of no such cache", kelvane_unsubscribe(&bad, nullptr, nullptr), -22},
			        {"subscribers callback of no such cache",
			         kelvane_register_subscribers_callback(999999u, ch, subscribers_cb, nullptr), -22},
			        {"subscribe on a channel out of range",
			         kelvane_subscribe("x", opt.channels, nullptr, nullptr) ? 0 : -22, -22},
			        {"subscribe with no name", kelvane_subscribe(nullptr, ch, nullptr, nullptr) ? 0 : -22, -22},
			};
			for (auto &k : cases)
				if (k.got != k.want)
					fault(F_WRONG_RESULT, "%s gave %d, want %d", k.what, k.got, k.want);
			if (h)
				kelvane_unsubscribe(h, nullptr, nullptr);
			my_stats->beat.fetch_add(1, std::memory_order_relaxed);
		}
		sched_yield(); /* creation is the slow path: let the others run */
	}
}

/* ---- setup, run, teardown ------------------------------------------------------------------- */

cache_info *make_cache(const std::string &name, cache_kind kind, uint32_t ch, uint32_t size,
                       uint32_t slots)
{
	cache_info *c = new cache_info;
	c->name = name;
	c->kind = kind;
	c->channel = ch;
	c->size = size;
	c->slots = slots;
	c->owner = 0;
	int32_t idx = kelvane_create(name.c_str(), ch, size, slots);
	if (idx < 0) {
		fprintf(stderr, "torture: cannot create %s (%d)\n", name.c_str(), idx);
		exit(2);
	}
	c->idx = (uint32_t)idx;
	c->standing.reset(opt.writers);
	c->standing.channel = ch;
	c->standing.size = size;
	c->standing.exact = true;
	c->standing.state.store(REC_ACTIVE);
	if (kind != K_LEDGER && kind != K_COUNT) {
		c->standing_handle = kelvane_subscribe(name.c_str(), ch, data_cb, &c->standing);
		if (!c->standing_handle) {
			fprintf(stderr, "torture: cannot subscribe to %s\n", name.c_str());
			exit(2);
		}
	}
	return c;
}

void seed(cache_info *c, unsigned writer, uint32_t seq, kelvane_timestamp ts)
{
	std::vector<unsigned char> buf(c->size);
	ktp_header hd = {writer, seq, ts.sec, ts.usec};
	ktp_fill(buf.data(), c->size, &hd);
	if (kelvane_write(c->idx, c->channel, buf.data(), ts) < 0)
		exit(2);
}

bool parse(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto val = [&]() -> const char * {
			if (i + 1 >= argc) {
				fprintf(stderr, "torture: %s needs a value\n", a.c_str());
				exit(2);
			}
			return argv[++i];
		};
		if (a == "--seconds")
			opt.seconds = atof(val());
		else if (a == "--writes")
			opt.writes = strtoull(val(), nullptr, 10);
		else if (a == "--reads")
			opt.reads = strtoull(val(), nullptr, 10);
		else if (a == "--writers")
			opt.writers = (unsigned)atoi(val());
		else if (a == "--readers")
			opt.readers = (unsigned)atoi(val());
		else if (a == "--churners")
			opt.churners = (unsigned)atoi(val());
		else if (a == "--creators")
			opt.creators = (unsigned)atoi(val());
		else if (a == "--channels")
			opt.channels = (unsigned)atoi(val());
		else if (a == "--big-kib")
			opt.big_kib = (unsigned)atoi(val());
		else if (a == "--phase")
			opt.phase = (unsigned)atoi(val());
		else if (a == "--stall")
			opt.stall = atof(val());
		else if (a == "--callback-ns")
			opt.callback_ns = (unsigned)atoi(val());
		else if (a == "--seed")
			opt.seed = strtoull(val(), nullptr, 10);
		else if (a == "--stop-on-fault")
			opt.stop_on_fault = true;
		else if (a == "--quiet")
			opt.quiet = true;
		else {
			fprintf(stderr, "usage: %s [--seconds S] [--writes N] [--reads N] [--writers N] "
			                "[--readers N] [--churners N] [--creators N] [--channels N] "
			                "[--big-kib N] [--phase N] [--stall S] [--callback-ns N] [--seed N] "
			                "[--stop-on-fault] [--quiet]\n",
			        argv[0]);
			return false;
		}
	}
	if (opt.writers < 2 || opt.writers > 32 || opt.readers < 1 || opt.readers > 64 ||
	    opt.channels < 1 || opt.channels > 16 || opt.big_kib < 1 || opt.big_kib > 1024 ||
	    opt.phase < 1 || (uint64_t)opt.writers * opt.phase > (1u << 20) || opt.churners > 64 ||
	    opt.creators > 64) {
		fprintf(stderr, "torture: writers 2..32, readers 1..64, channels 1..16, big-kib "
		                "1..1024, phase 1.. (writers x phase <= 2^20), churners and creators <= 64\n");
		return false;
	}
	return true;
}

void print_summary(double secs)
{
	uint64_t nf = 0;
	std::string kinds;
	for (int k = 0; k < F_KINDS; k++) {
		uint64_t n = faults[k].load();
		nf += n;
		if (n)
			kinds += std::string(kinds.empty() ? "" : " ") + fault_names[k] + "=" + std::to_string(n);
	}
	printf("torture: seconds=%.2f", secs);
	for (int k = 0; k < C_KINDS; k++)
		printf(" %s=%llu", counter_names[k], (unsigned long long)total((counter)k));
	if (nf)
		printf(" first_fault_s=%.3f faults=%llu (%s)\n", first_fault_us.load() / 1e6,
		       (unsigned long long)nf, kinds.c_str());
	else
		printf(" faults=0\n");
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	if (!parse(argc, argv))
		return 2;
	setvbuf(stdout, nullptr, _IOLBF, 0);
	const long live0 = kvp_user_live_allocations();
	if (kelvane_host_load((int)opt.channels) != 0) {
		fprintf(stderr, "torture: kelvane_host_load failed\n");
		return 2;
	}
	const unsigned nthreads = opt.writers + opt.readers + opt.churners + opt.creators + 1;
	stats = std::vector<thread_stats>(nthreads + 1);
	stats[nthreads].role = "main";
	my_stats = &stats[nthreads];
	for (auto &row : shared_idx)
		for (auto &x : row)
			x.store(-1);

	/* Fillers first on the last channel, so that the ledgers sit beyond
	 * the positions index searches reach without the RCU table, while the
	 * creators grow that table under everybody's feet. */
	const uint32_t last_ch = opt.channels - 1;
	for (unsigned k = 0; k < 70; k++)
		kelvane_create(("filler-" + std::to_string(k)).c_str(), last_ch, 0, 0);
	const uint32_t multi_sizes[] = {64, 256, 24, 1500};
	for (unsigned ch = 0; ch < opt.channels; ch++)
		multi.push_back(make_cache("multi-" + std::to_string(ch), K_MULTI, ch,
		                           multi_sizes[ch % 4], 512));
	const uint32_t solo_sizes[] = {32, 200, 1024, 4000, 28};
	for (unsigned w = 0; w < opt.writers; w++) {
		cache_info *c = make_cache("solo-" + std::to_string(w), K_SOLO, w % opt.channels,
		                           solo_sizes[w % 5], 128 + 64 * (w % 3));
		c->owner = w;
		solo.push_back(c);
	}
	big = make_cache("big", K_BIG, 0, opt.big_kib * 1024, 8);
	for (unsigned k = 0; k < 2; k++)
		ledger.push_back(make_cache("ledger-" + std::to_string(k), K_LEDGER, last_ch, 32,
		                            opt.writers * opt.phase + 1));
	count_cache = make_cache("count", K_COUNT, 0, 24, 4);
	if (kelvane_register_subscribers_callback(count_cache->idx, 0, subscribers_cb, nullptr)) {
		fprintf(stderr, "torture: cannot install the subscribers callback\n");
		return 2;
	}

	/* Seeds: no ring the readers use is ever empty. Solo entry seq 0 is
	 * its writer's; the others belong to the seed writer. */
	for (cache_info *c : multi)
		seed(c, seed_writer(), 0, ktp_time_of(0));
	for (cache_info *c : solo) {
		seed(c, c->owner, 0, ktp_time_of(0));
		c->progress.store(1);
	}
	seed(big, seed_writer(), 0, ktp_time_of(0));
	for (cache_info *c : multi)
		c->standing.reset(opt.writers);
	for (cache_info *c : solo)
		c->standing.reset(opt.writers);
	big->standing.reset(opt.writers);
	all_read.push_back(big);
	for (cache_info *c : multi)
		all_read.push_back(c);
	for (cache_info *c : solo)
		all_read.push_back(c);


	for (unsigned k = 0; k < 2; k++)
		ledger_laggard[k] = kelvane_subscribe(ledger[k]->name.c_str(), last_ch, nullptr, nullptr);
	for (unsigned w = 0; w < opt.writers; w++) {
		writer_state *ws = new writer_state(w);
		size_t maxsize = std::max<size_t>(opt.big_kib * 1024, 4096);
		ws->buf.resize(maxsize);
		ws->multi_seq.assign(opt.channels, 1); /* seq 0 of writer w: none; keep 1.. */
		ws->multi_ok.assign(opt.channels, 0);
		for (unsigned k = 0; k < 2; k++)
			ws->ledger_handle[k] = kelvane_subscribe(ledger[k]->name.c_str(), last_ch, nullptr, nullptr);
		ws->vts.resize((size_t)opt.writers * opt.phase + 1);
		ws->vbuf.resize((size_t)opt.writers * opt.phase * 32);
		ws->vlast.resize(opt.writers);
		ws->vseen.resize((size_t)opt.writers * opt.phase);
		writer_states.push_back(ws);
	}
	for (unsigned i = 0; i < opt.readers; i++) {
		reader_state *rs = new reader_state(i);
		for (cache_info *c : all_read) {
			reader_view v;
			v.c = c;
			/* On the multi caches the NEXT Handle is a counted plain
			 * subscription; elsewhere Handles are bare. */
			void *tag = c->kind == K_MULTI ? (void *)&rs->plain_tag[c->channel] : nullptr;
			v.next_h = kelvane_subscribe(c->name.c_str(), c->channel, nullptr, tag);
			v.other_h = kelvane_subscribe(c->name.c_str(), c->channel, nullptr, nullptr);
			if (!v.next_h || !v.other_h) {
				fprintf(stderr, "torture: reader cannot subscribe to %s\n", c->name.c_str());
				return 2;
			}
			v.latest.assign(opt.writers + 1, -1);
			v.oldest.assign(opt.writers + 1, -1);
			v.next.assign(opt.writers + 1, -1);
			rs->views.push_back(std::move(v));
		}
		rs->ts.resize(65);
		rs->buf.resize(std::max<size_t>((size_t)opt.big_kib * 1024 * 4, 4000 * 65));
		reader_states.push_back(rs);
	}

	start_time = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	unsigned slot = 0;
	auto spawn = [&](const char *role, unsigned id, auto fn) {
		thread_stats *st = &stats[slot++];
		st->role = role;
		st->id = id;
		threads.emplace_back([st, fn]() {
			my_stats = st;
			fn();
		});
	};
	for (unsigned w = 0; w < opt.writers; w++)
		spawn("writer", w, [w]() { writer_main(*writer_states[w]); });
	for (unsigned i = 0; i < opt.readers; i++)
		spawn("reader", i, [i]() { reader_main(*reader_states[i]); });
	for (unsigned i = 0; i < opt.churners; i++)
		spawn("churner", i, [i]() { churner_main(i); });
	for (unsigned i = 0; i < opt.creators; i++)
		spawn("creator", i, [i]() { creator_main(i); });
	spawn("counter", 0, []() { counter_main(); });

	/* Watchdog: the run's end, and threads that stop making progress. */
	std::vector<uint64_t> last_beat(nthreads, 0);
	std::vector<double> last_change(nthreads, 0);
	double next_report = 10;
	for (;;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		double t = elapsed();
		if (stop.load())
			break;
		if (opt.seconds > 0 && t >= opt.seconds)
			break;
		if ((opt.writes || opt.reads) && total(C_WRITES) >= opt.writes &&
		    total(C_READS) + total(C_CHUNKS) >= opt.reads)
			break;
		for (unsigned k = 0; k < nthreads; k++) {
			uint64_t b = stats[k].beat.load(std::memory_order_relaxed);
			if (b != last_beat[k]) {
				last_beat[k] = b;
				last_change[k] = t;
			} else if (t - last_change[k] > opt.stall) {
				fault(F_STALLED, "%s %u made no progress for %.1f s", stats[k].role,
				      stats[k].id, t - last_change[k]);
				print_summary(t);
				fflush(stderr);
				_Exit(1);
			}
		}
		if (!opt.quiet && t >= next_report) {
			fprintf(stderr, "torture: %.0f s: writes=%llu reads=%llu\n", t,
			        (unsigned long long)total(C_WRITES),
			        (unsigned long long)(total(C_READS) + total(C_CHUNKS)));
			next_report += 10;
		}
	}
	stop.store(true);
	double ran = elapsed();
	/* The end is watched too: a thread stuck in the store never joins. */
	std::atomic<bool> joined{false};
	std::thread guard([&]() {
		for (int i = 0; i < (int)(opt.stall * 50) && !joined.load(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		if (!joined.load()) {
			fault(F_STALLED, "threads did not finish within %.0f s of the end", opt.stall);
			print_summary(ran);
			fflush(stderr);
			_Exit(1);
		}
	});
	for (auto &t : threads)
		t.join();
	joined.store(true);
	guard.join();

	if (!opt.quiet)
		for (auto &st : stats)
			if (st.role)
				fprintf(stderr, "torture: %s %u: writes=%llu reads=%llu callbacks=%llu subscribes=%llu\n",
				        st.role, st.id, (unsigned long long)st.c[C_WRITES].load(),
				        (unsigned long long)(st.c[C_READS].load() + st.c[C_CHUNKS].load()),
				        (unsigned long long)st.c[C_CALLBACKS].load(),
				        (unsigned long long)st.c[C_SUBSCRIBES].load());
	/* Standing subscribers were called once per successful write, in
	 * each writer's order. */
	for (unsigned w = 0; w < opt.writers; w++) {
		writer_state &ws = *writer_states[w];
		for (unsigned ch = 0; ch < opt.channels; ch++)
			if (multi[ch]->standing.calls[w] != ws.multi_ok[ch])
				fault(F_WRONG_COUNT, "multi-%u: writer %u wrote %llu, standing callbacks %llu",
				      ch, w, (unsigned long long)ws.multi_ok[ch],
				      (unsigned long long)multi[ch]->standing.calls[w]);
		if (solo[w]->standing.calls[w] != ws.solo_ok)
			fault(F_WRONG_COUNT, "solo-%u: %llu writes, standing callbacks %llu", w,
			      (unsigned long long)ws.solo_ok, (unsigned long long)solo[w]->standing.calls[w]);
		if (big->standing.calls[w] != ws.big_ok)
			fault(F_WRONG_COUNT, "big: writer %u wrote %llu, standing callbacks %llu", w,
			      (unsigned long long)ws.big_ok, (unsigned long long)big->standing.calls[w]);
	}

	/* Teardown: every Handle back, then unload, then nothing left. */
	for (reader_state *rs : reader_states)
		for (reader_view &v : rs->views) {
			kelvane_unsubscribe(v.next_h, nullptr, nullptr);
			kelvane_unsubscribe(v.other_h, nullptr, nullptr);
		}
	for (writer_state *ws : writer_states)
		for (auto *h : ws->ledger_handle)
			kelvane_unsubscribe(h, nullptr, nullptr);
	for (auto *h : ledger_laggard)
		kelvane_unsubscribe(h, nullptr, nullptr);
	std::vector<cache_info *> everything = multi;
	everything.insert(everything.end(), solo.begin(), solo.end());
	everything.push_back(big);
	for (cache_info *c : everything) {
		if (kelvane_unsubscribe(c->standing_handle, data_cb, &c->standing) != 0)
			fault(F_WRONG_RESULT, "unsubscribe of the standing subscriber of %s failed",
			      c->name.c_str());
		c->standing.state.store(REC_RELEASED);
	}
	int unload = kelvane_host_unload();
	if (unload != 0)
		fault(F_WRONG_RESULT, "kelvane_host_unload returned %d", unload);
	long live = kvp_user_live_allocations();
	if (live != live0)
		fault(F_LEAK, "%ld blocks of the store still live after unload", live - live0);

	for (writer_state *ws : writer_states)
		delete ws;
	for (reader_state *rs : reader_states)
		delete rs;
	for (cache_info *c : everything)
		delete c;
	for (cache_info *c : ledger)
		delete c;
	delete count_cache;

#ifdef KELVANE_COUNT_READER_LOCKS
	unsigned long reader_locks = __atomic_load_n(&kvp_user_reader_locks, __ATOMIC_RELAXED);
	if (reader_locks)
		fault(F_WRONG_RESULT, "reads took a spin lock %lu times (a writer waited for them)",
		      reader_locks);
#endif
	/* Every ring holds entries from the start, and a read gives up only
	 * when writers overtook all of its passes: rare, unless reads fail
	 * for another reason. */
	uint64_t lapped = total(C_LAPPED), tried = total(C_READS) + total(C_CHUNKS);
	if (lapped * 100 > tried)
		fault(F_STARVED, "%llu of %llu reads found no entry on rings that had some",
		      (unsigned long long)lapped, (unsigned long long)tried);

	print_summary(ran);
	for (int k = 0; k < F_KINDS; k++)
		if (faults[k].load())
			return 1;
	return 0;
}
