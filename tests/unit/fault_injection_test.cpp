/*
 * tests/unit/fault_injection_test.cpp - every operation of the store, of its
 * device and of its load, with allocations and user copies made to fail one
 * after the other (platform/user/fault_injection.h).
 *
 * One table lists the operations, each with the scene it starts from and
 * the action itself. For each operation, each kind of fault (allocation,
 * user copy) and each way of failing (the n-th operation only, or the n-th
 * and every later one), the loop runs n = 1, 2, ... on a freshly built
 * scene until nothing is injected any more, and checks every time:
 *   - a failure gives the documented code (-12 out of memory, -14 bad copy,
 *     or the code the operation documents instead) and leaves the store and
 *     the clients exactly as they were: the INFO records of every cache,
 *     the entries each ring holds (timestamps and payloads), the DUMP
 *     text, the marker files, the nodes and sysfs files, every
 *     client's Handles and Registrations, every Handle of kernel callers,
 *     and the callbacks that ran;
 *   - no block is kept: the live allocation count is where it was, and
 *     back to where it was before the load once everything is released;
 *   - the operation then succeeds with injection off, giving what it gives
 *     on a scene that never saw a fault (the store is not wedged).
 * The clean run also fixes how many allocations and copies the operation
 * makes; failures are injected for exactly those numbers.
 *
 * Clients are opened through the node's own file operations
 * (device/client.h), the ones the host's descriptors call, so that their
 * Handle tables and Registrations can be looked at; the open operation
 * itself goes through the host (kelvane_host_open).
 */
#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "device/client.h"
#include "device_model.h"
#include "fault_injection.h"
#include "kelvane/host.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"
#include "store/handle.h"

namespace {

constexpr long none = -1000; /* an operation that returns a pointer gave none */
constexpr long err_nomem = -12, err_fault = -14, err_nodev = -19, err_inval = -22;
constexpr uint32_t big_size = 300; /* above what the store bounces on its stack */
constexpr int scene_channels = 2;
const char major_line[] = "Kelvane: Couldn't get a major number.\n";

/* What the callbacks of kernel callers were told. */
int data_calls, subscribers_calls;
int tag; /* the kernel callers' priv */

void data_cb(void *, uint32_t, kelvane_timestamp, const void *)
{
	data_calls++;
}

void subscribers_cb(void *, uint32_t)
{
	subscribers_calls++;
}

std::string take_log()
{
	std::string text;
	char buf[8192];
	long n;
	while ((n = kelvane_host_log(buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	return text;
}

/* Everything one run works with; torn down whole after each run. */
struct world {
	bool loaded = false;
	std::vector<void *> clients;           /* opened through the node's file operations */
	std::vector<int> fds;                  /* opened through the host */
	std::vector<kelvane_handle *> handles; /* kernel callers' */
	unsigned char payload[big_size] = {};  /* user memory written from */
	unsigned char buf[8 * big_size] = {};  /* user memory read into */
	kelvane_timestamp stamps[8] = {};
	std::string out; /* what the action handed back to its caller */
	bool torn = false;

	world() = default;
	world(const world &) = delete;
	world &operator=(const world &) = delete;
	~world();
};

/* Client roles of the scene. */
enum { P, C, Q, R };

long cmd(void *cl, unsigned int nr, void *rec)
{
	return kelvane::kelvane_ioctl(cl, nr, (unsigned long)rec);
}

long create_cmd(void *cl, const char *name, uint32_t size, uint32_t n)
{
	kelvane_create_record r;
	memset(&r, 0, sizeof r);
	strncpy(r.name, name, sizeof r.name);
	r.entry_size = size;
	r.nbr_entries = n;
	return cmd(cl, KELVANE_CREATE, &r);
}

long subscribe_cmd(void *cl, const char *name, int notify, int create)
{
	kelvane_subscribe_record r;
	memset(&r, 0, sizeof r);
	strncpy(r.name, name, sizeof r.name);
	r.notify = notify;
	r.create = create;
	return cmd(cl, KELVANE_SUBSCRIBE, &r);
}

void append(std::string &s, const void *p, size_t n)
{
	s.append((const char *)p, n);
}

long read_cmd(world &w, void *cl, uint32_t idx, int32_t mode, kelvane_timestamp at)
{
	kelvane_read_record r = {idx, mode, w.buf, at.sec, at.usec};
	long res = cmd(cl, KELVANE_READ, &r);
	if (res >= 0) {
		append(w.out, w.buf, idx == 1 ? big_size : 16);
		append(w.out, &r.sec, sizeof r.sec);
		append(w.out, &r.usec, sizeof r.usec);
	}
	return res;
}

long chunk_cmd(world &w, void *cl, uint32_t idx, int32_t mode, int32_t before, int32_t after)
{
	w.stamps[0] = {12, 0}; /* the requested time of MODE_CLOSEST */
	kelvane_chunk_record r = {idx, mode, w.buf, w.stamps, before, after};
	long res = cmd(cl, KELVANE_READ_CHUNK, &r);
	if (res >= 0) {
		size_t slots = (size_t)(before + after);
		append(w.out, w.buf, slots * (idx == 1 ? big_size : 16));
		append(w.out, w.stamps, slots * sizeof w.stamps[0]);
		append(w.out, &r.nbr_before, sizeof r.nbr_before);
		append(w.out, &r.nbr_after, sizeof r.nbr_after);
	}
	return res;
}

/* INFO of idx into a record pre-filled with fill (fields the command leaves
 * alone keep it); the whole record goes to the output. */
long info_cmd(world &w, void *cl, uint32_t idx, unsigned char fill)
{
	kelvane_info_record r;
	memset(&r, fill, sizeof r);
	r.idx = idx;
	long res = cmd(cl, KELVANE_INFO, &r);
	append(w.out, &r, sizeof r);
	return res;
}

long write_cmd(world &w, void *cl, uint32_t idx, uint32_t sec)
{
	kelvane_write_record r = {idx, w.payload, sec, 7};
	return cmd(cl, KELVANE_WRITE, &r);
}

void load(world &w, int channels)
{
	ASSERT_EQ(kelvane_host_load(channels), 0);
	w.loaded = true;
}

void open_clients(world &w, std::initializer_list<uint32_t> minors)
{
	for (uint32_t m : minors) {
		void *cl = nullptr;
		ASSERT_EQ(kelvane::kelvane_open(m, &cl), 0);
		w.clients.push_back(cl);
	}
}

/*
 * The common scene, in channel 0 (channel 1 stays empty):
 *   0 temp   16-byte entries, 4 slots, created by P, holding 3 entries;
 *            C subscribed with notify, a kernel caller with a data callback
 *   1 big    300-byte entries, 4 slots, created by a kernel caller, 2
 *            entries; C subscribed without notify
 *   2 later  a placeholder made by C's notifying subscription
 *   3 quiet  8-byte entries, a kernel caller's subscribers callback, no
 *            subscriber yet
 * C has read temp's oldest entry; Q (channel 0) and R (channel 1) are
 * clients with nothing yet.
 */
void scene(world &w)
{
	load(w, scene_channels);
	open_clients(w, {0, 0, 0, 1});
	for (unsigned i = 0; i < big_size; i++)
		w.payload[i] = (unsigned char)(i * 7 + 1);
	void *p = w.clients[P], *c = w.clients[C];
	ASSERT_EQ(create_cmd(p, "temp", 16, 4), 0);
	ASSERT_EQ(kelvane_create("big", 0, big_size, 4), 1);
	ASSERT_EQ(subscribe_cmd(c, "later", 1, 1), 2);
	ASSERT_EQ(kelvane_create("quiet", 0, 8, 4), 3);
	ASSERT_EQ(kelvane_register_subscribers_callback(3, 0, subscribers_cb, &tag), 0);
	ASSERT_EQ(subscribe_cmd(c, "temp", 1, 0), 0);
	ASSERT_EQ(subscribe_cmd(c, "big", 0, 0), 1);
	kelvane_handle *h = kelvane_subscribe("temp", 0, data_cb, &tag);
	ASSERT_NE(h, nullptr);
	w.handles.push_back(h);
	for (uint32_t i = 0; i < 5; i++) {
		unsigned char v[16];
		memset(v, (int)(0x10 + i), sizeof v);
		ASSERT_GE(kelvane_write(0, 0, v, {10 + i, 0}), 0);
	}
	for (uint32_t i = 0; i < 2; i++)
		ASSERT_GE(kelvane_write(1, 0, w.payload + i, {20 + i, 500}), 0);
	ASSERT_EQ(read_cmd(w, c, 0, MODE_OLDEST, {0, 0}), 1);
	w.out.clear();
	data_calls = subscribers_calls = 0;
	take_log();
}

/* The scene with temp's table full: four more placeholders fill positions
 * 4..7 of channel 0, so the next cache grows the table. */
void full_table(world &w)
{
	scene(w);
	for (const char *name : {"c4", "c5", "c6", "c7"})
		ASSERT_GE(kelvane_create(name, 0, 0, 0), 4);
}

void nothing_loaded(world &)
{
}

/* Releases everything the run made, the load included. */
void teardown(world &w)
{
	if (w.torn)
		return;
	w.torn = true;
	for (int fd : w.fds)
		EXPECT_EQ(kelvane_host_close(fd), 0);
	for (void *cl : w.clients)
		kelvane::kelvane_release(cl);
	for (kelvane_handle *h : w.handles)
		EXPECT_EQ(kelvane_unsubscribe(h, h->callback, h->priv), 0);
	if (w.loaded)
		EXPECT_EQ(kelvane_host_unload(), 0) << "a node is still held";
	take_log();
}

/* A run that stopped half-way (a fatal failure) still leaves nothing. */
world::~world()
{
	teardown(*this);
}

/* ---- the state that must not change ---- */

struct snapshot {
	long live;           /* blocks allocated and not released */
	std::string markers; /* the caches that show their marker file */
	std::string state;   /* everything else, line by line */
};

/* Pointers are printed by name, so that two scenes built alike print
 * alike whatever addresses their clients got. */
struct namer {
	std::map<uintptr_t, std::string> names;

	explicit namer(const world &w)
	{
		names[0] = "none";
		names[(uintptr_t)&tag] = "tag";
		names[(uintptr_t)&data_cb] = "data_cb";
		names[(uintptr_t)&kelvane::user_cb] = "user_cb";
		for (size_t i = 0; i < w.clients.size(); i++)
			names[(uintptr_t)w.clients[i]] = "client" + std::to_string(i);
	}
	std::string operator()(const void *p) const
	{
		auto it = names.find((uintptr_t)p);
		return it != names.end() ? it->second : "unknown";
	}
	/* The DUMP's subscriber lines: "callback: <hex>, priv: <hex>", each
	 * value as 2 * sizeof(void *) zero-padded hex digits. */
	std::string dump(std::string text) const
	{
		for (const auto &n : names) {
			char hex[32];
			snprintf(hex, sizeof hex, "%0*lx", (int)(2 * sizeof(void *)), (unsigned long)n.first);
			replace_all(text, std::string("callback: ") + hex + ",",
			            "callback: " + n.second + ",");
			replace_all(text, std::string("priv: ") + hex + "\n", "priv: " + n.second + "\n");
		}
		return text;
	}
	static void replace_all(std::string &s, const std::string &from, const std::string &to)
	{
		for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
			s.replace(at, from.size(), to);
	}
};

std::string handle_text(const kelvane_handle *h, const namer &name)
{
	char line[240];
	const kelvane::handle_state *hs = kelvane::state_of(h);
	snprintf(line, sizeof line,
	         "idx %u last %d ch %u at %u.%06u cb %s priv %s count %" PRIu64 " counted %" PRIu64
	         " unreported %" PRIu64,
	         h->idx, h->last_idx, h->channel, h->last_timestamp.sec, h->last_timestamp.usec,
	         name((const void *)(uintptr_t)h->callback).c_str(), name(h->priv).c_str(),
	         hs->last_count, hs->counted_to, hs->unreported);
	return line;
}

std::string host_text()
{
	std::string s;
	for (const char *path :
	     {"/sys/class/kelvane/nbr_channels", "/sys/module/kelvane/parameters/nbr_channels"}) {
		char buf[32];
		long n = kelvane_host_read_file(path, buf, sizeof buf);
		s += std::string(path) + ": " + (n >= 0 ? std::string(buf, (size_t)n) : "absent\n");
	}
	for (int i = 0; i < 4; i++) {
		int major;
		uint32_t minor;
		const struct kvp_file_ops *ops;
		std::string node = "kelvane" + std::to_string(i);
		s += node + (kvp_user_node_find(node.c_str(), &major, &minor, &ops) == 0
		                     ? " present\n"
		                     : " absent\n");
	}
	return s;
}

/* Every entry a cache holds, timestamps and payload bytes, read through a
 * Handle record of the test's own, so that reading allocates nothing. */
std::string ring_text(uint32_t ch, uint32_t idx, uint32_t size, uint32_t slots)
{
	kelvane::handle_state hs = {};
	hs.pub = {idx, -1, ch, {0, 0}, nullptr, nullptr};
	kelvane_handle &h = hs.pub;
	std::vector<kelvane_timestamp> ts(slots);
	std::vector<unsigned char> data((size_t)size * slots);
	int32_t before = 0, after = (int32_t)slots;
	int32_t r = kelvane_read_chunk(&h, MODE_OLDEST, ts.data(), data.data(), &before, &after);
	std::string s = "    ring read " + std::to_string(r) + "\n";
	for (int32_t k = 0; r >= 0 && k < after; k++) {
		char head[48];
		snprintf(head, sizeof head, "    %u.%06u ", ts[k].sec, ts[k].usec);
		s += head;
		for (uint32_t b = 0; b < size; b++) {
			char hex[3];
			snprintf(hex, sizeof hex, "%02x", data[(size_t)k * size + b]);
			s += hex;
		}
		s += "\n";
	}
	return s;
}

snapshot take(const world &w)
{
	snapshot snap;
	snap.live = kvp_user_live_allocations();
	namer name(w);
	std::string &s = snap.state;
	s = host_text();

	/* The store as user space sees it, through observers opened for the
	 * look and released after it (injection is off here). */
	char text[32];
	long n = kelvane_host_read_file("/sys/class/kelvane/nbr_channels", text, sizeof text);
	int channels = n > 0 ? atoi(std::string(text, (size_t)n).c_str()) : 0;
	for (int ch = 0; ch < channels; ch++) {
		void *obs = nullptr;
		EXPECT_EQ(kelvane::kelvane_open((uint32_t)ch, &obs), 0);
		if (!obs)
			break;
		long max = cmd(obs, KELVANE_GET_MAX_IDX, nullptr);
		s += "channel " + std::to_string(ch) + " max_idx " + std::to_string(max) + "\n";
		for (uint32_t idx = 0; idx <= (uint32_t)max + 1; idx++) {
			kelvane_info_record r;
			memset(&r, 0xa5, sizeof r); /* fields left alone keep this */
			r.idx = idx;
			EXPECT_EQ(cmd(obs, KELVANE_INFO, &r), 0);
			char line[200];
			snprintf(line, sizeof line,
			         "  info %u exists %u name '%.20s' size %u max %u allocated %u "
			         "entries %u subscribers %d\n",
			         r.idx, r.exists, r.exists ? r.name : "", r.entry_size,
			         r.max_entries, r.allocated, r.nbr_entries, r.nbr_subscribers);
			s += line;
			if (r.exists && r.allocated)
				s += ring_text((uint32_t)ch, idx, r.entry_size, r.max_entries);
			if (r.exists) {
				std::string path = "/sys/class/kelvane/kelvane" +
				                   std::to_string(ch) + "/" +
				                   std::string(r.name, strnlen(r.name, 20));
				char c;
				if (kelvane_host_read_file(path.c_str(), &c, 1) == 0)
					snap.markers += path + "\n";
			}
		}
		if (ch == 0) {
			take_log();
			EXPECT_EQ(cmd(obs, KELVANE_DUMP, nullptr), 0);
			s += name.dump(take_log());
		}
		kelvane::kelvane_release(obs);
	}

	for (size_t i = 0; i < w.clients.size(); i++) {
		const kelvane::client *cl = (const kelvane::client *)w.clients[i];
		s += "client" + std::to_string(i) + " channel " + std::to_string(cl->channel) +
		     " ready " + std::to_string(kvp_load_relaxed(&cl->data_ready)) + " handles " +
		     std::to_string(cl->nbr_handles) + "\n";
		for (uint32_t j = 0; j < cl->nbr_handles; j++)
			if (cl->handles[j])
				s += "  [" + std::to_string(j) + "] " +
				     handle_text(cl->handles[j], name) + "\n";
		for (const kelvane::registration *r = cl->registrations; r; r = r->next)
			s += "  registration " + std::to_string(r->c->idx) + " notify " +
			     std::to_string(r->notify) + "\n";
	}
	for (const kelvane_handle *h : w.handles)
		s += "kernel handle " + handle_text(h, name) + "\n";
	s += "fds " + std::to_string(w.fds.size()) + "\n";
	s += "data calls " + std::to_string(data_calls) + ", subscribers calls " +
	     std::to_string(subscribers_calls) + "\n";
	return snap;
}

/* ---- the operations ---- */

enum tolerance {
	exact = 0,
	/* A cache's marker only shows its name; failing to make it never
	 * fails the creation, so the creation succeeds without it. */
	marker_may_fail = 1,
};

struct operation {
	const char *name;
	void (*setup)(world &);
	long (*act)(world &);
	std::vector<long> nomem; /* what an allocation failure may give */
	int tolerates;
};

long ptr_result(world &w, kelvane_handle *h)
{
	if (!h)
		return none;
	w.handles.push_back(h);
	return h->idx;
}

long host_open(world &w, const char *path)
{
	int fd = kelvane_host_open(path);
	if (fd < 0)
		return fd;
	w.fds.push_back(fd);
	return 0;
}

/* kelvane_create gives -22 whenever the cache "cannot be found or
 * created", running out of memory included; CREATE gives -12 for every
 * shortage, its Registration's or the store's (a program whose memory
 * group is at its limit is told so, not "no such cache"). */
const std::vector<long> nomem = {err_nomem};
const std::vector<long> create_nomem = {err_inval};
const std::vector<long> create_cmd_nomem = {err_nomem};
const std::vector<long> pointer_nomem = {none};
/* The first step of a load registers the character device; its failure is
 * reported as -19 with the major-number line. */
const std::vector<long> load_nomem = {err_nomem, err_nodev};

const operation operations[] = {
        /* Exported functions. */
        {"create_in_a_table_with_room", scene,
         [](world &) -> long { return kelvane_create("fresh", 0, 16, 8); }, create_nomem,
         marker_may_fail},
        {"create_first_cache_of_a_channel", scene,
         [](world &) -> long { return kelvane_create("fresh", 1, 16, 8); }, create_nomem,
         marker_may_fail},
        {"create_growing_the_table", full_table,
         [](world &) -> long { return kelvane_create("fresh", 0, big_size, 8); }, create_nomem,
         marker_may_fail},
        {"create_ring_of_a_placeholder", scene,
         [](world &) -> long { return kelvane_create("later", 0, 16, 8); }, create_nomem,
         marker_may_fail},
        {"create_placeholder_only", scene,
         [](world &) -> long { return kelvane_create("fresh", 0, 16, 0); }, create_nomem, exact},
        {"subscribe_new_name_with_callback", scene,
         [](world &w) { return ptr_result(w, kelvane_subscribe("fresh", 0, data_cb, &tag)); },
         pointer_nomem, exact},
        {"subscribe_first_counted_subscriber", scene,
         [](world &w) { return ptr_result(w, kelvane_subscribe("quiet", 0, nullptr, &tag)); },
         pointer_nomem, exact},
        {"subscribe_bare_reader", scene,
         [](world &w) { return ptr_result(w, kelvane_subscribe("temp", 0, nullptr, nullptr)); },
         pointer_nomem, exact},
        {"subscribe_in_an_empty_channel", scene,
         [](world &w) { return ptr_result(w, kelvane_subscribe("fresh", 1, data_cb, &tag)); },
         pointer_nomem, exact},
        {"register_subscribers_callback_called_at_once", scene,
         [](world &) -> long {
	         return kelvane_register_subscribers_callback(0, 0, subscribers_cb, &tag);
         },
         nomem, exact},

        /* The nodes. */
        {"open_node", scene, [](world &w) { return host_open(w, "/dev/kelvane0"); }, nomem, exact},
        {"open_node_of_another_channel", scene,
         [](world &w) { return host_open(w, "/dev/kelvane1"); }, nomem, exact},

        /* Every command. */
        {"SUBSCRIBE_first_of_a_client", scene,
         [](world &w) { return subscribe_cmd(w.clients[Q], "temp", 1, 0); }, nomem, exact},
        {"SUBSCRIBE_first_counted_subscriber", scene,
         [](world &w) { return subscribe_cmd(w.clients[Q], "quiet", 0, 0); }, nomem, exact},
        {"SUBSCRIBE_creating_a_placeholder", scene,
         [](world &w) { return subscribe_cmd(w.clients[C], "fresh", 0, 1); }, nomem, exact},
        {"SUBSCRIBE_in_an_empty_channel", scene,
         [](world &w) { return subscribe_cmd(w.clients[R], "fresh", 1, 1); }, nomem, exact},
        {"SUBSCRIBE_growing_the_table", full_table,
         [](world &w) { return subscribe_cmd(w.clients[C], "fresh", 1, 1); }, nomem, exact},
        {"UNSUBSCRIBE", scene,
         [](world &w) {
	         kelvane_index_record r = {1};
	         return cmd(w.clients[C], KELVANE_UNSUBSCRIBE, &r);
         },
         nomem, exact},
        {"WRITE_with_callbacks", scene, [](world &w) { return write_cmd(w, w.clients[Q], 0, 30); },
         nomem, exact},
        {"WRITE_large_entry", scene, [](world &w) { return write_cmd(w, w.clients[Q], 1, 30); },
         nomem, exact},
        {"READ_next", scene,
         [](world &w) {
	         return read_cmd(w, w.clients[C], 0, MODE_NEXT, {0, 0});
         },
         nomem, exact},
        {"READ_closest_large_entry", scene,
         [](world &w) {
	         return read_cmd(w, w.clients[C], 1, MODE_CLOSEST, {21, 0});
         },
         nomem, exact},
        {"READ_CHUNK_latest", scene,
         [](world &w) { return chunk_cmd(w, w.clients[C], 0, MODE_LATEST, 2, 1); }, nomem,
         exact},
        {"READ_CHUNK_next", scene,
         [](world &w) { return chunk_cmd(w, w.clients[C], 0, MODE_NEXT, 1, 4); }, nomem,
         exact},
        {"READ_CHUNK_closest_large_entries", scene,
         [](world &w) { return chunk_cmd(w, w.clients[C], 1, MODE_CLOSEST, 3, 3); }, nomem,
         exact},
        {"LOST", scene,
         [](world &w) {
	         kelvane_lost_record r = {0, 0};
	         long res = cmd(w.clients[C], KELVANE_LOST, &r);
	         if (res >= 0)
		         append(w.out, &r.nbr_lost, sizeof r.nbr_lost);
	         return res;
         },
         nomem, exact},
        {"CREATE_new_cache", scene,
         [](world &w) { return create_cmd(w.clients[Q], "fresh", 16, 8); }, create_cmd_nomem,
         marker_may_fail},
        {"CREATE_in_an_empty_channel", scene,
         [](world &w) { return create_cmd(w.clients[R], "fresh", 16, 8); }, create_cmd_nomem,
         marker_may_fail},
        {"CREATE_ring_of_a_placeholder", scene,
         [](world &w) { return create_cmd(w.clients[P], "later", big_size, 2); }, create_cmd_nomem,
         marker_may_fail},
        {"CREATE_taking_a_cache_over", scene,
         [](world &w) { return create_cmd(w.clients[Q], "temp", 16, 4); }, create_cmd_nomem, exact},
        {"CREATE_again_by_its_producer", scene,
         [](world &w) { return create_cmd(w.clients[P], "temp", 16, 4); }, create_cmd_nomem, exact},
        {"CREATE_placeholder_only", scene,
         [](world &w) { return create_cmd(w.clients[Q], "fresh", 16, 0); }, create_cmd_nomem,
         exact},
        {"DUMP", scene,
         [](world &w) {
	         long r = cmd(w.clients[Q], KELVANE_DUMP, nullptr);
	         w.out = namer(w).dump(take_log());
	         return r;
         },
         nomem, exact},
        {"GET_MAX_IDX", scene,
         [](world &w) { return cmd(w.clients[R], KELVANE_GET_MAX_IDX, nullptr); }, nomem, exact},
        {"INFO_allocated", scene, [](world &w) { return info_cmd(w, w.clients[Q], 0, 0); }, nomem,
         exact},
        {"INFO_absent", scene, [](world &w) { return info_cmd(w, w.clients[Q], 9, 0x5a); }, nomem,
         exact},
        {"SET_NOTIFY", scene,
         [](world &w) {
	         kelvane_notify_record r = {0, 0};
	         return cmd(w.clients[P], KELVANE_SET_NOTIFY, &r);
         },
         nomem, exact},

        /* The load. */
        {"load", nothing_loaded,
         [](world &w) -> long {
	         int r = kelvane_host_load(3);
	         if (r == 0)
		         w.loaded = true;
	         return r;
         },
         load_nomem, exact},
};

struct fault_mode {
	kvp_user_fault_kind kind;
	bool every_later;
	const char *what;
};

const fault_mode modes[] = {
        {KVP_USER_FAULT_ALLOCATION, false, "allocation n fails"},
        {KVP_USER_FAULT_ALLOCATION, true, "allocations from n on fail"},
        {KVP_USER_FAULT_COPY, false, "user copy n fails"},
        {KVP_USER_FAULT_COPY, true, "user copies from n on fail"},
};

class FaultInjection : public ::testing::TestWithParam<operation> {
protected:
	void TearDown() override
	{
		kvp_user_fault_disarm(KVP_USER_FAULT_ALLOCATION);
		kvp_user_fault_disarm(KVP_USER_FAULT_COPY);
	}
};

/* Runs setup and act with no fault: what the operation gives, and how many
 * operations of each kind it makes. */
struct clean_run {
	long result;
	std::string out;
	snapshot before, after;
	long seen[2];
};

clean_run run_clean(const operation &op)
{
	clean_run c;
	world w;
	op.setup(w);
	c.before = take(w);
	kvp_user_fault_arm(KVP_USER_FAULT_ALLOCATION, 0, 0);
	kvp_user_fault_arm(KVP_USER_FAULT_COPY, 0, 0);
	c.result = op.act(w);
	c.seen[KVP_USER_FAULT_ALLOCATION] = kvp_user_fault_seen(KVP_USER_FAULT_ALLOCATION);
	c.seen[KVP_USER_FAULT_COPY] = kvp_user_fault_seen(KVP_USER_FAULT_COPY);
	c.out = w.out;
	take_log();
	c.after = take(w);
	teardown(w);
	return c;
}

bool one_of(long r, const std::vector<long> &codes)
{
	for (long c : codes)
		if (r == c)
			return true;
	return false;
}

} // namespace

TEST_P(FaultInjection, FailsCleanlyAtEveryFaultThenSucceeds)
{
	const operation &op = GetParam();
	const long base = kvp_user_live_allocations();
	take_log();
	const clean_run clean = run_clean(op);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_GE(clean.result, 0) << "the operation fails without any fault";
	ASSERT_EQ(kvp_user_live_allocations(), base);

	for (const fault_mode &m : modes) {
		const long made = clean.seen[m.kind];
		for (long n = 1;; n++) {
			SCOPED_TRACE(std::string(m.what) + ", n = " + std::to_string(n));
			world w;
			op.setup(w);
			ASSERT_FALSE(HasFatalFailure());
			const snapshot before = take(w);
			ASSERT_EQ(before.state, clean.before.state)
			        << "the scene is not built alike";

			kvp_user_fault_arm(m.kind, n, m.every_later);
			long r = op.act(w);
			long injected = kvp_user_fault_injected(m.kind);
			kvp_user_fault_disarm(m.kind);
			std::string log = take_log();
			const snapshot after = take(w);

			if (!injected) {
				/* Past the operation's last allocation or copy: a
				 * clean run again. */
				EXPECT_EQ(n, made + 1) << "the clean run made " << made;
				EXPECT_EQ(r, clean.result);
				EXPECT_EQ(w.out, clean.out);
				EXPECT_EQ(after.state, clean.after.state);
				EXPECT_EQ(after.markers, clean.after.markers);
				teardown(w);
				EXPECT_EQ(kvp_user_live_allocations(), base);
				break;
			}
			EXPECT_LE(n, made);

			if (r >= 0) {
				/* Only a missing marker is absorbed: the store is
				 * as after a clean run, without the new marker. */
				EXPECT_TRUE(m.kind == KVP_USER_FAULT_ALLOCATION &&
				            (op.tolerates & marker_may_fail))
				        << "succeeded despite the fault: " << r;
				EXPECT_EQ(r, clean.result);
				EXPECT_EQ(w.out, clean.out);
				EXPECT_EQ(after.state, clean.after.state);
				EXPECT_EQ(after.markers, before.markers) << "half a marker";
			} else {
				if (m.kind == KVP_USER_FAULT_ALLOCATION)
					EXPECT_TRUE(one_of(r, op.nomem))
					        << "out of memory gave " << r;
				else
					EXPECT_EQ(r, err_fault);
				/* The one line a failure may log: a load without a
				 * major number. */
				EXPECT_EQ(log, r == err_nodev ? major_line : "");
				/* Every copy counts, the record's copy back
				 * included: a read or LOST whose record did not
				 * reach the program leaves the Handle as it was. */
				EXPECT_EQ(after.state, before.state);
				EXPECT_EQ(after.markers, before.markers);
				EXPECT_EQ(after.live, before.live) << "blocks kept by the failure";
			}

			/* Injection off: the operation works. */
			w.out.clear();
			long again = op.act(w);
			take_log();
			const snapshot retried = take(w);
			EXPECT_EQ(again, clean.result);
			EXPECT_EQ(w.out, clean.out);
			EXPECT_EQ(retried.state, clean.after.state);
			EXPECT_EQ(retried.markers, r >= 0 ? before.markers : clean.after.markers);
			teardown(w);
			EXPECT_EQ(kvp_user_live_allocations(), base) << "blocks left after unload";
			if (HasFailure())
				return; /* one failing n tells the story */
		}
	}
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FaultInjection, ::testing::ValuesIn(operations),
                         [](const ::testing::TestParamInfo<operation> &info) {
	                         return std::string(info.param.name);
                         });
