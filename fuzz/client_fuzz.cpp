/*
 * fuzz/client_fuzz.cpp - libkelvane-client (client/client.c), the node
 * classes of kelvane.hpp and kelvanectl's field lists fed with arbitrary
 * input: cache names of any length and bytes, a node that answers
 * anything, and field-list text.
 *
 * The node is this file's own transport (the four kvc_* calls of
 * client/transport.h): every answer - results, counts, names, stamps,
 * whether a placeholder just got a ring and of which entry size - comes
 * from the input. It keeps only what the library may rely on of a real
 * node: an allocated cache's geometry never changes, a READ copies the
 * ring's entry size into the caller's buffer, a READ_CHUNK writes only the
 * slots of the counts it answers, within what was asked (and now and then
 * answers counts it should not, which the library must refuse). So
 * AddressSanitizer sees any buffer the library sizes wrongly, whatever the
 * node did between two commands.
 *
 * Checks, each an abort that libFuzzer reports with the input:
 *   - names the library hands back are NUL-terminated and, from find,
 *     the whole name asked for; names over 20 characters are refused;
 *   - a chunk's counts on success lie within what was asked;
 *   - closest's result is the first failed cache's;
 *   - a window holds only slots the node filled, its counts within the
 *     request.
 *
 * Input: a series of steps, each an operation byte and its arguments;
 * then the node's answers are drawn from the bytes that follow, step and
 * answers interleaved as the calls consume them. Inputs longer than
 * max_input are ignored; the seed corpus is fuzz/client-corpus
 * (fuzz/make-client-corpus.sh).
 */
#include "kelvane/client.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.hpp"

#include "fields.h"

extern "C" {
#include "transport.h"
}

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t max_input = 4096;
constexpr int node_fd = 3;
constexpr uint32_t nbr_caches = 8;
constexpr size_t max_entry = 8192; /* the node's largest entry; the harness's buffers */
constexpr int32_t max_count = 8;   /* chunk counts the harness asks for */

#define CHECK(cond)                                                                        \
	do {                                                                                   \
		if (!(cond)) {                                                                     \
			std::fprintf(stderr, "client-fuzz: %s:%d: check failed: %s\n", __FILE__,     \
			             __LINE__, #cond);                                                 \
			std::abort();                                                                  \
		}                                                                                  \
	} while (0)

/* The input, read front to back; zeros once it runs out. */
struct input {
	const uint8_t *p = nullptr;
	size_t n = 0;
	uint8_t byte()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
	uint32_t u32()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++)
			v = v << 8 | byte();
		return v;
	}
	bool empty() const { return n == 0; }
};

struct model_cache {
	bool exists = false, allocated = false;
	uint32_t entry_size = 0, max_entries = 0;
	char name[KELVANE_NAME_LEN] = {};
};

input in;
model_cache caches[nbr_caches];
/* The last READ_CHUNK got the model's answer (not just a result), so its
 * counts say which slots were filled. */
bool chunk_filled;

/* Entry sizes the node picks from: the harness's T, edges, and any. */
uint32_t pick_entry_size()
{
	static const uint32_t sizes[] = {4, 1, 16, 4096, max_entry};
	uint8_t b = in.byte();
	return b < 5 * 40 ? sizes[b % 5] : 1 + in.u32() % max_entry;
}

/* A producer may have given a placeholder its ring just now. */
void maybe_allocate(model_cache &c)
{
	if (c.exists && !c.allocated && (in.byte() & 1)) {
		c.allocated = true;
		c.entry_size = pick_entry_size();
		c.max_entries = 2 + in.byte();
	}
}

model_cache *cache_at(uint32_t idx)
{
	return idx < nbr_caches && caches[idx].exists ? &caches[idx] : nullptr;
}

long by_name(const char name[KELVANE_NAME_LEN], bool make)
{
	for (uint32_t i = 0; i < nbr_caches; i++)
		if (caches[i].exists && !std::memcmp(caches[i].name, name, KELVANE_NAME_LEN))
			return i;
	if (!make)
		return -EINVAL;
	for (uint32_t i = 0; i < nbr_caches; i++)
		if (!caches[i].exists) {
			caches[i] = model_cache();
			caches[i].exists = true;
			std::memcpy(caches[i].name, name, KELVANE_NAME_LEN);
			return i;
		}
	return -ENOMEM;
}

long answer(unsigned long cmd, void *record)
{
	if (cmd == KELVANE_GET_MAX_IDX)
		return in.byte() % (nbr_caches + 4);
	if (cmd == KELVANE_INFO) {
		auto *rec = static_cast<kelvane_info_record *>(record);
		model_cache *c = cache_at(rec->idx);
		rec->exists = c != nullptr;
		if (!c)
			return 0;
		if (in.byte() < 16) /* a name of the node's choosing, NUL or not */
			for (char &ch : c->name)
				ch = static_cast<char>(in.byte());
		std::memcpy(rec->name, c->name, KELVANE_NAME_LEN);
		maybe_allocate(*c);
		rec->allocated = c->allocated;
		if (c->allocated) {
			rec->entry_size = c->entry_size;
			rec->max_entries = c->max_entries;
			rec->nbr_entries = in.u32();
		}
		rec->nbr_subscribers = static_cast<int32_t>(in.u32());
		return 0;
	}
	if (cmd == KELVANE_READ) {
		auto *rec = static_cast<kelvane_read_record *>(record);
		model_cache *c = cache_at(rec->idx);
		if (!c || rec->mode > MODE_CLOSEST || !rec->buf)
			return -EINVAL;
		maybe_allocate(*c);
		if (!c->allocated)
			return -EAGAIN;
		std::memset(rec->buf, 0xa5, c->entry_size);
		rec->sec = in.u32();
		rec->usec = in.u32();
		return in.byte() & 1;
	}
	if (cmd == KELVANE_READ_CHUNK) {
		auto *rec = static_cast<kelvane_chunk_record *>(record);
		model_cache *c = cache_at(rec->idx);
		if (!c || rec->mode > MODE_CLOSEST || !rec->buf || rec->nbr_before < 0 || rec->nbr_after < 0)
			return -EINVAL;
		maybe_allocate(*c);
		if (!c->allocated)
			return -EAGAIN;
		int32_t B = rec->nbr_before, A = rec->nbr_after;
		int32_t b = in.byte() % (B + 1), a = in.byte() % (A + 1);
		chunk_filled = true;
		auto *buf = static_cast<uint8_t *>(rec->buf);
		for (int32_t k = B - b; k < B + a; k++) {
			std::memset(buf + size_t(k) * c->entry_size, 0x5a, c->entry_size);
			rec->timestamps[k] = kelvane_timestamp{in.u32() % 4000000000u, 1}; /* usec 1: filled */
		}
		rec->nbr_before = b;
		rec->nbr_after = a;
		uint8_t wrong = in.byte();
		if (wrong == 0xff) /* counts no store answers */
			rec->nbr_before = B + 1 + in.byte();
		else if (wrong == 0xfe)
			rec->nbr_after = -1 - in.byte();
		return in.byte() & 1;
	}
	if (cmd == KELVANE_LOST) {
		static_cast<kelvane_lost_record *>(record)->nbr_lost = in.u32();
		return 0;
	}
	if (cmd == KELVANE_CREATE) {
		auto *rec = static_cast<kelvane_create_record *>(record);
		long idx = by_name(rec->name, true);
		if (idx < 0)
			return idx;
		model_cache &c = caches[idx];
		if (rec->nbr_entries && !c.allocated) {
			if (rec->entry_size > max_entry)
				return -EINVAL;
			c.allocated = true;
			c.entry_size = rec->entry_size;
			c.max_entries = rec->nbr_entries;
		}
		return idx;
	}
	if (cmd == KELVANE_SUBSCRIBE) {
		auto *rec = static_cast<kelvane_subscribe_record *>(record);
		return by_name(rec->name, rec->create != 0);
	}
	return 0;
}

} // namespace

/* ---- the transport ----------------------------------------------------------- */

extern "C" int kvc_open(const char *)
{
	return in.byte() < 8 ? -ENOENT : node_fd;
}

extern "C" int kvc_close(int node)
{
	return node == node_fd ? 0 : -EBADF;
}

extern "C" long kvc_ioctl(int node, unsigned long cmd, void *record)
{
	if (node != node_fd)
		return -EBADF;
	uint8_t how = in.byte();
	if (how >= 248) /* any error, or any non-negative answer */
		return how == 255 ? long(in.u32() % 1000) : -long(1 + in.byte() % 133);
	return answer(cmd, record);
}

extern "C" int kvc_poll(int node, short events, int)
{
	if (node != node_fd)
		return -EBADF;
	static const int answers[] = {0, POLLIN, POLLERR, -EINTR, POLLHUP};
	int r = answers[in.byte() % 5];
	return r < 0 ? r : (r & (events | POLLERR | POLLHUP));
}

/* ---- the harness ------------------------------------------------------------- */

namespace {

/* A name of 0..31 bytes, any of them (a NUL ends it early for C). */
std::string name_arg()
{
	size_t len = in.byte() % 32;
	std::string s;
	for (size_t i = 0; i < len; i++) {
		uint8_t b = in.byte();
		s.push_back(b < 26 ? char('a' + b) : char(b));
	}
	return s;
}

void check_name(const char name[KELVANE_CLIENT_NAME_MAX + 1])
{
	CHECK(std::memchr(name, 0, KELVANE_CLIENT_NAME_MAX + 1) != nullptr);
}

/* A name the library was given: too long refused, whatever else. */
void check_name_result(const std::string &name, int32_t r)
{
	if (std::strlen(name.c_str()) > KELVANE_CLIENT_NAME_MAX)
		CHECK(r == -ENAMETOOLONG);
}

void step_fields()
{
	size_t len = in.byte();
	std::string text;
	for (size_t i = 0; i < len && !in.empty(); i++)
		text.push_back(char(in.byte()));
	kelvanectl::layout l;
	std::string error;
	if (!kelvanectl::parse_fields(text, &l, &error))
		return;
	size_t end = 0;
	for (const kelvanectl::field &f : l.fields)
		end = f.offset > end ? f.offset : end;
	CHECK(l.size >= end);
	if (l.size > 65536)
		return;
	std::vector<uint8_t> payload(l.size, 0);
	for (uint8_t &b : payload)
		b = in.byte();
	std::vector<kelvanectl::decoded> values = kelvanectl::decode(l, payload.data(), payload.size());
	(void)kelvanectl::decoded_line(values);
	(void)kelvanectl::decoded_json(values);
	(void)kelvanectl::csv_row(values);
	(void)kelvanectl::csv_header(l);
}

std::vector<uint8_t> bufs[4];

void step(int node)
{
	uint8_t op = in.byte();
	switch (op % 12) {
	case 0: {
		std::string name = name_arg();
		check_name_result(name, kelvane_client_create(node, name.c_str(), in.byte() % 20, in.byte() % 8));
		break;
	}
	case 1: {
		std::string name = name_arg();
		check_name_result(name, kelvane_client_subscribe(node, name.c_str(), in.byte() % 4));
		break;
	}
	case 2: {
		std::string name = name_arg();
		kelvane_cache_info info;
		int32_t r = kelvane_client_find(node, name.c_str(), &info);
		check_name_result(name, r);
		if (r == 0) {
			check_name(info.name);
			CHECK(std::strcmp(info.name, name.c_str()) == 0);
		}
		break;
	}
	case 3: {
		kelvane_cache_info info;
		if (kelvane_client_info(node, in.byte() % 10, &info) == 0)
			check_name(info.name);
		break;
	}
	case 4: {
		kelvane_timestamp ts = {in.u32(), in.u32()};
		kelvane_client_read(node, in.byte() % 10, in.byte() % 5, &ts, bufs[0].data());
		break;
	}
	case 5: {
		int32_t B = int32_t(in.byte() % (max_count + 2)) - 1, A = int32_t(in.byte() % (max_count + 2)) - 1;
		int32_t nb = B, na = A;
		std::vector<uint8_t> buf(size_t(max_count) * 2 * max_entry);
		std::vector<kelvane_timestamp> stamps(size_t(max_count) * 2);
		int32_t r = kelvane_client_read_chunk(node, in.byte() % 10, in.byte() % 5, stamps.data(), buf.data(),
		                                      &nb, &na);
		if (B < 0 || A < 0)
			CHECK(r == -EINVAL);
		if (r >= 0)
			CHECK(nb >= 0 && nb <= B && na >= 0 && na <= A);
		break;
	}
	case 6:
		kelvane_client_lost(node, in.byte() % 10);
		break;
	case 7: {
		size_t n = in.byte() % 5;
		uint32_t idx[4];
		void *b[4];
		kelvane_aligned out[4];
		for (size_t i = 0; i < n; i++) {
			idx[i] = in.byte() % 10;
			b[i] = bufs[i].data();
		}
		int32_t r = kelvane_client_closest(node, idx, n, kelvane_timestamp{in.u32(), 0}, b, out);
		int32_t first = 0;
		for (size_t i = 0; i < n && !first; i++)
			first = out[i].result;
		CHECK(r == first);
		break;
	}
	case 8: {
		size_t n = in.byte() % 5;
		uint32_t idx[4];
		for (size_t i = 0; i < n; i++)
			idx[i] = in.byte() % 10;
		kelvane_client_wait_until(node, idx, n, kelvane_timestamp{in.u32(), 0}, in.byte() % 2);
		break;
	}
	case 9:
		kelvane_client_wait(node, in.byte() % 2);
		kelvane_client_max_idx(node);
		kelvane_client_dump(node);
		break;
	case 10: {
		/* kelvane.hpp over the same node: names and windows. */
		kelvane::node n;
		std::error_code ec;
		n = kelvane::node::open("/dev/kelvane0", ec);
		if (!n)
			break;
		std::string name = name_arg();
		auto sub = kelvane::node_subscription<uint32_t>::subscribe(n, name, in.byte() % 4, ec);
		if (name.size() > KELVANE_CLIENT_NAME_MAX)
			CHECK(ec == std::errc::filename_too_long);
		if (!sub)
			break;
		size_t before = in.byte() % max_count, after = in.byte() % max_count;
		std::vector<kelvane::sample<uint32_t>> out(before + after);
		chunk_filled = false;
		kelvane::window_result w = sub.window(kelvane::timestamp(int64_t(in.u32()) * 1000000), before, after, out);
		if (!w.error && chunk_filled) {
			CHECK(w.before <= before && w.after <= after);
			for (size_t i = 0; i < w.before + w.after; i++)
				CHECK(out[i].time.count() % 1000000 == 1); /* a slot the node filled */
		}
		break;
	}
	case 11:
		step_fields();
		break;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > max_input)
		return 0;
	in.p = data;
	in.n = size;
	for (model_cache &c : caches)
		c = model_cache();
	for (std::vector<uint8_t> &b : bufs)
		b.assign(max_entry, 0);
	int node = kelvane_client_open("/dev/kelvane0");
	if (node < 0)
		node = node_fd; /* the node's first answer refused the open: use it all the same */
	while (!in.empty())
		step(in.byte() < 4 ? -1 : node);
	return 0;
}
