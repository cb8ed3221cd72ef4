/*
 * tools/kelvanectl/commands.cpp - the subcommands: each opens the node the
 * invocation names, drives the store through the control commands and
 * prints for people (or JSON for scripts).
 *
 * Caches are named by index in every command after SUBSCRIBE or CREATE;
 * a name given on the command line is found by walking INFO from index 0
 * to GET_MAX_IDX. Reads go through this node's own subscription (READ and
 * READ_CHUNK answer -EINVAL on a cache the node is not subscribed to), so
 * read and chunk subscribe first, without notification, for as long as
 * they run.
 *
 * Timestamp 0.0 never marks a written entry (a write given 0.0 is stamped
 * with the clock), so an entry read back with 0.0 is a slot nothing was
 * written to yet: a ring that was never written answers MODE_LATEST with
 * its last, empty slot. Such slots are reported as "no entry yet".
 */
#include "kelvanectl.h"

#include "args.h"
#include "format.h"
#include "transport.h"

#include "kelvane/client.h"
#include "kelvane/ioctl.h"
#include "kelvane/limits.h"
#include "kelvane/version.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

#include <poll.h>

namespace kelvanectl {

namespace {

std::string named(std::string text, const char *program);


std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "request_stop runs in a signal handler");

constexpr int exit_ok = 0;
constexpr int exit_fail = 1;
constexpr int exit_usage = 2;

/* How long a wait sleeps before it looks at the stop flag again (a signal
 * also ends the sleep at once on the real node). */
constexpr int poll_slice_ms = 200;

using clock_type = std::chrono::steady_clock;

struct ctx {
	const invocation &inv;
	const kelvanectl::io &io;
	int fd = -1;

	ctx(const invocation &i, const kelvanectl::io &s) : inv(i), io(s) {}
	~ctx()
	{
		if (fd >= 0)
			kelvane_client_close(fd);
	}
	std::ostream &out() const { return *io.out; }

	int fail(const std::string &msg) const
	{
		*io.err << io.program << ": " << msg << "\n";
		return exit_fail;
	}
	int usage_error(const std::string &msg) const
	{
		*io.err << io.program << ": " << msg << "\n" << named(usage(inv.cmd), io.program);
		return exit_usage;
	}
	void note(const std::string &msg) const { *io.err << io.program << ": note: " << msg << "\n"; }

	/* "in channel 0", or "on PATH" for a node whose channel we do not know. */
	std::string where() const
	{
		return inv.channel_known ? "in channel " + std::to_string(inv.channel) : "on " + inv.device;
	}
	long call(unsigned long cmd, void *arg) const { return kelvane_client_ioctl(fd, cmd, arg); }
};

/* A cache as this program knows it: what INFO said about it. */
struct cache_view {
	uint32_t idx = 0;
	std::string name;
	kelvane_info_record info = {};
};

std::string label(const cache_view &c)
{
	return "cache '" + printable(c.name) + "'";
}

std::string no_ring(const cache_view &c)
{
	return label(c) + " has no ring yet (no producer created it)";
}

bool is_empty_slot(kelvane_timestamp ts)
{
	return ts.sec == 0 && ts.usec == 0;
}

int open_node(ctx &c)
{
	int fd = kelvane_client_open(c.inv.device.c_str());
	if (fd >= 0) {
		c.fd = fd;
		return exit_ok;
	}
	int err = -fd;
	std::string msg = "cannot open " + c.inv.device + ": " + errno_words(err);
	if (err == ENOENT || err == ENXIO || err == ENODEV) {
		char buf[32];
		long n = read_sys_file("/sys/class/kelvane/nbr_channels", buf, sizeof buf - 1);
		if (n > 0) {
			buf[n] = 0;
			std::string count(buf);
			while (!count.empty() && (count.back() == '\n' || count.back() == ' '))
				count.pop_back();
			msg += "; the module is loaded with nbr_channels = " + count;
		} else if (c.inv.channel_known && c.inv.channel > 0) {
			msg += "; is the module loaded with nbr_channels > " + std::to_string(c.inv.channel) + "?";
		} else {
			msg += "; is the kelvane module loaded?";
		}
	} else if (err == EACCES || err == EPERM) {
		msg += "; the node's permissions keep you out (try as root)";
	}
	return c.fail(msg);
}

int device_failure(const ctx &c, const char *what, long r)
{
	return c.fail(std::string(what) + " on " + c.inv.device + ": " + errno_words(static_cast<int>(-r)));
}

int get_max_idx(const ctx &c, uint32_t *max_idx)
{
	long r = c.call(KELVANE_GET_MAX_IDX, nullptr);
	if (r < 0)
		return device_failure(c, "GET_MAX_IDX", r);
	*max_idx = static_cast<uint32_t>(r);
	return exit_ok;
}

int get_info(const ctx &c, uint32_t idx, kelvane_info_record *rec)
{
	memset(rec, 0, sizeof *rec);
	rec->idx = idx;
	long r = c.call(KELVANE_INFO, rec);
	if (r < 0)
		return device_failure(c, "INFO", r);
	return exit_ok;
}

std::string info_name(const kelvane_info_record &rec)
{
	return std::string(rec.name, strnlen(rec.name, sizeof rec.name));
}

/* "its caches are a, b" or "it has no cache", for a missing name's message. */
std::string cache_names(const ctx &c, uint32_t max_idx)
{
	std::string names;
	for (uint64_t i = 0; i <= max_idx; i++) {
		kelvane_info_record rec;
		if (get_info(c, static_cast<uint32_t>(i), &rec) || !rec.exists)
			continue;
		names += (names.empty() ? "" : ", ") + std::string("'") + printable(info_name(rec)) + "'";
	}
	return names.empty() ? "it has no cache" : "its caches are " + names;
}

/* Finds the cache a NAME|IDX operand names. The store keeps 20 characters
 * of a name and INFO shows them all: a longer name matches on those. */
int resolve(const ctx &c, const cache_ref &ref, cache_view *view)
{
	if (ref.by_index) {
		int s = get_info(c, ref.idx, &view->info);
		if (s)
			return s;
		if (!view->info.exists)
			return c.fail("no cache with index " + std::to_string(ref.idx) + " " + c.where());
		view->idx = ref.idx;
		view->name = info_name(view->info);
		return exit_ok;
	}
	uint32_t max_idx = 0;
	int s = get_max_idx(c, &max_idx);
	if (s)
		return s;
	for (uint64_t i = 0; i <= max_idx; i++) {
		kelvane_info_record rec;
		s = get_info(c, static_cast<uint32_t>(i), &rec);
		if (s)
			return s;
		std::string name = info_name(rec);
		bool match = name == ref.name.substr(0, KELVANE_NAME_LEN);
		if (rec.exists && match) {
			view->idx = static_cast<uint32_t>(i);
			view->name = ref.name;
			view->info = rec;
			return exit_ok;
		}
	}
	return c.fail("no cache named '" + printable(ref.name) + "' " + c.where() + "; " +
	              cache_names(c, max_idx));
}

/* SUBSCRIBE by name; *idx gets the index the store answers. */
int subscribe(const ctx &c, const std::string &name, bool notify, bool create, uint32_t *idx)
{
	kelvane_subscribe_record rec;
	memset(&rec, 0, sizeof rec);
	memcpy(rec.name, name.data(), name.size() < sizeof rec.name ? name.size() : sizeof rec.name);
	rec.notify = notify;
	rec.create = create;
	long r = c.call(KELVANE_SUBSCRIBE, &rec);
	if (r == -EINVAL && !create)
		return c.fail("no cache named '" + printable(name) + "' " + c.where());
	if (r == -EEXIST)
		return c.fail("cannot subscribe to cache '" + printable(name) + "' " + c.where() +
		              ": this node already has that subscription, or the channel does not exist (EEXIST)");
	if (r < 0)
		return c.fail("cannot subscribe to cache '" + printable(name) + "' " + c.where() + ": " +
		              errno_words(static_cast<int>(-r)));
	*idx = static_cast<uint32_t>(r);
	return exit_ok;
}

/* Subscribes this node to an existing cache so that it may read it. */
int subscribe_to_read(const ctx &c, const cache_view &view)
{
	uint32_t idx;
	int s = subscribe(c, view.name, false, false, &idx);
	if (s)
		return s;
	if (idx != view.idx)
		return c.fail("cache " + std::to_string(view.idx) + "'s name is longer than INFO shows ('" +
		              printable(view.name) + "' is cache " + std::to_string(idx) + "): name it in full");
	return exit_ok;
}

int read_failure(const ctx &c, const cache_view &view, const char *what, long r)
{
	if (r == -EAGAIN)
		return view.info.allocated ? c.fail(label(view) + " holds no entry yet") : c.fail(no_ring(view));
	if (r == -EINVAL)
		return c.fail(std::string(what) + " of " + label(view) + " " + c.where() +
		              " refused: not subscribed, or no such cache (EINVAL)");
	return c.fail(std::string(what) + " of " + label(view) + ": " + errno_words(static_cast<int>(-r)));
}

std::string json_entry_fields(kelvane_timestamp ts, const uint8_t *data, size_t len)
{
	return "\"timestamp\":\"" + format_timestamp(ts) + "\",\"sec\":" + std::to_string(ts.sec) +
	       ",\"usec\":" + std::to_string(ts.usec) + ",\"data\":\"" + hex_string(data, len) + "\"";
}

/* "TIME  hex |ascii|" on one line for short payloads, a dump below otherwise. */
std::string entry_text(const std::string &lead, kelvane_timestamp ts, const uint8_t *data, size_t len)
{
	std::string head = lead + format_timestamp(ts);
	if (len == 0)
		return head + "\n";
	if (len <= 16)
		return head + "  " + hex_line(data, len) + "\n";
	return head + "\n" + hex_dump(data, len, "  ");
}

bool time_is_up(clock_type::time_point deadline, bool has_deadline)
{
	return has_deadline && clock_type::now() >= deadline;
}

int slice_ms(clock_type::time_point deadline, bool has_deadline)
{
	if (!has_deadline)
		return poll_slice_ms;
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
	if (left < 0)
		return 0;
	return left < poll_slice_ms ? static_cast<int>(left) + 1 : poll_slice_ms;
}

std::string seconds_text(int64_t us)
{
	kelvane_timestamp t = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
	std::string s = format_timestamp(t);
	while (s.back() == '0')
		s.pop_back();
	if (s.back() == '.')
		s.pop_back();
	return s + " s";
}

/* ---- ls ------------------------------------------------------------------ */

int cmd_ls(ctx &c)
{
	uint32_t max_idx = 0;
	int s = get_max_idx(c, &max_idx);
	if (s)
		return s;
	std::vector<kelvane_info_record> rows;
	for (uint64_t i = 0; i <= max_idx; i++) {
		kelvane_info_record rec;
		s = get_info(c, static_cast<uint32_t>(i), &rec);
		if (s)
			return s;
		if (rec.exists)
			rows.push_back(rec);
	}
	std::ostream &o = c.out();
	if (c.inv.json) {
		o << "{\"device\":" << json_string(c.inv.device) << ",\"channel\":"
		  << (c.inv.channel_known ? std::to_string(c.inv.channel) : "null") << ",\"caches\":[";
		for (size_t i = 0; i < rows.size(); i++) {
			const kelvane_info_record &r = rows[i];
			auto field = [&](uint32_t v) { return r.allocated ? std::to_string(v) : std::string("null"); };
			o << (i ? "," : "") << "{\"index\":" << r.idx << ",\"name\":" << json_string(info_name(r))
			  << ",\"allocated\":" << (r.allocated ? "true" : "false")
			  << ",\"entry_size\":" << field(r.entry_size) << ",\"slots\":" << field(r.max_entries)
			  << ",\"entries\":" << field(r.nbr_entries) << ",\"subscribers\":" << r.nbr_subscribers << "}";
		}
		o << "]}\n";
		return exit_ok;
	}
	if (rows.empty()) {
		o << "no caches " << c.where() << "\n";
		return exit_ok;
	}
	char line[160];
	snprintf(line, sizeof line, "%-5s %-20s %-11s %6s %8s %8s %11s\n", "IDX", "NAME", "STATE", "SIZE",
	         "SLOTS", "ENTRIES", "SUBSCRIBERS");
	o << line;
	for (const kelvane_info_record &r : rows) {
		std::string size = "-", slots = "-", entries = "-";
		if (r.allocated) {
			size = std::to_string(r.entry_size);
			slots = std::to_string(r.max_entries);
			entries = std::to_string(r.nbr_entries);
		}
		snprintf(line, sizeof line, "%-5u %-20s %-11s %6s %8s %8s %11d\n", r.idx,
		         printable(info_name(r)).c_str(), r.allocated ? "allocated" : "placeholder", size.c_str(),
		         slots.c_str(), entries.c_str(), r.nbr_subscribers);
		o << line;
	}
	return exit_ok;
}

/* ---- create -------------------------------------------------------------- */

/* Why CREATE said -EINVAL: a limit of the store, or else memory. */
std::string create_refusal(uint32_t entry_size, uint32_t slots)
{
	uint64_t n = slots < 2 ? 2 : slots; /* 1 counts as 2 */
	if (n > KELVANE_MAX_RING_SLOTS)
		return "more than the " + std::to_string(KELVANE_MAX_RING_SLOTS) + " slots a ring may have";
	uint64_t bytes = n * entry_size;
	if (bytes > KELVANE_MAX_RING_BYTES)
		return "a ring of " + std::to_string(bytes) + " bytes is more than the " +
		       std::to_string(KELVANE_MAX_RING_BYTES >> 20) + " MiB a ring may hold";
	return "the module could not get the memory for the ring";
}

int cmd_create(ctx &c)
{
	const invocation &inv = c.inv;
	kelvane_create_record rec;
	memset(&rec, 0, sizeof rec);
	memcpy(rec.name, inv.name.data(), inv.name.size());
	rec.entry_size = inv.entry_size;
	rec.nbr_entries = inv.slots;
	long r = c.call(KELVANE_CREATE, &rec);
	std::string what = "cache '" + printable(inv.name) + "'";
	if (r == -EINVAL)
		return c.fail("cannot create " + what + " " + c.where() + " with " + std::to_string(inv.entry_size) +
		              "-byte entries and " + std::to_string(inv.slots) + " slots: " +
		              create_refusal(inv.entry_size, inv.slots));
	if (r < 0)
		return c.fail("cannot create " + what + " " + c.where() + ": " + errno_words(static_cast<int>(-r)));
	uint32_t idx = static_cast<uint32_t>(r);
	c.out() << idx << "\n" << std::flush;

	kelvane_info_record info;
	if (get_info(c, idx, &info) == exit_ok && info.exists && info.allocated &&
	    (info.entry_size != inv.entry_size || info.max_entries != inv.slots))
		c.note(what + " has a ring of " + std::to_string(info.max_entries) + " slots of " +
		       std::to_string(info.entry_size) + " bytes and keeps it");
	if (!inv.wait_subscriber)
		return exit_ok;

	bool has_deadline = inv.timeout_us >= 0;
	clock_type::time_point deadline = clock_type::now() + std::chrono::microseconds(has_deadline ? inv.timeout_us : 0);
	for (;;) {
		int mask = kelvane_client_poll(c.fd, POLLOUT, slice_ms(deadline, has_deadline));
		if (mask < 0 && mask != -EINTR)
			return device_failure(c, "poll", mask);
		if (mask > 0 && (mask & POLLOUT)) {
			int32_t n = 1;
			if (get_info(c, idx, &info) == exit_ok && info.exists)
				n = info.nbr_subscribers;
			c.out() << what << " has " << n << (n == 1 ? " subscriber" : " subscribers") << "\n" << std::flush;
			return exit_ok;
		}
		if (stop_flag.load())
			return c.fail("interrupted before anybody subscribed to " + what);
		if (time_is_up(deadline, has_deadline))
			return c.fail("nobody subscribed to " + what + " within " + seconds_text(inv.timeout_us));
	}
}

/* ---- write --------------------------------------------------------------- */

int load_payload(const ctx &c, const cache_view &view, std::vector<uint8_t> *payload)
{
	const invocation &inv = c.inv;
	size_t size = view.info.entry_size;
	std::string takes = label(view) + " takes " + std::to_string(size) + "-byte entries";
	if (inv.payload == payload_kind::hex) {
		if (inv.payload_bytes.size() != size)
			return c.fail("--hex gives " + std::to_string(inv.payload_bytes.size()) + " bytes but " + takes);
		*payload = inv.payload_bytes;
		return exit_ok;
	}
	if (inv.payload == payload_kind::text) {
		if (inv.payload_bytes.size() > size)
			return c.fail("--text gives " + std::to_string(inv.payload_bytes.size()) + " bytes but " + takes);
		*payload = inv.payload_bytes;
		payload->resize(size, 0);
		return exit_ok;
	}
	std::ifstream file;
	std::istream *in = c.io.in;
	std::string source = "stdin";
	if (inv.payload_file != "-") {
		source = "'" + inv.payload_file + "'";
		file.open(inv.payload_file, std::ios::binary);
		if (!file)
			return c.fail("cannot read payload file " + source + ": " + strerror(errno));
		in = &file;
	} else if (c.io.in_is_terminal) {
		return c.usage_error("no payload: give --hex, --text or a FILE (stdin is a terminal)");
	}
	payload->assign(size + 1, 0);
	in->read(reinterpret_cast<char *>(payload->data()), static_cast<std::streamsize>(size + 1));
	size_t got = static_cast<size_t>(in->gcount());
	if (got != size)
		return c.fail(source + " holds " + (got > size ? "more than " + std::to_string(size)
		                                                : std::to_string(got)) +
		              " bytes but " + takes);
	payload->resize(size);
	return exit_ok;
}

int cmd_write(ctx &c)
{
	cache_view view;
	int s = resolve(c, c.inv.target, &view);
	if (s)
		return s;
	if (!view.info.allocated)
		return c.fail(no_ring(view));
	std::vector<uint8_t> payload;
	s = load_payload(c, view, &payload);
	if (s)
		return s;
	kelvane_write_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = view.idx;
	rec.data = payload.data();
	rec.sec = c.inv.at.sec;
	rec.usec = c.inv.at.usec;
	long r = c.call(KELVANE_WRITE, &rec);
	if (r == -EAGAIN)
		return c.fail(no_ring(view));
	if (r == -EINVAL)
		return c.fail("no cache with index " + std::to_string(view.idx) + " " + c.where());
	if (r < 0)
		return c.fail("cannot write to " + label(view) + ": " + errno_words(static_cast<int>(-r)));
	c.out() << r << "\n";
	return exit_ok;
}

/* ---- read ---------------------------------------------------------------- */

int prepare_read(ctx &c, cache_view *view)
{
	int s = resolve(c, c.inv.target, view);
	if (s)
		return s;
	if (!view->info.allocated)
		return c.fail(no_ring(*view));
	return subscribe_to_read(c, *view);
}

int cmd_read(ctx &c)
{
	const invocation &inv = c.inv;
	cache_view view;
	int s = prepare_read(c, &view);
	if (s)
		return s;
	std::vector<uint8_t> buf(view.info.entry_size ? view.info.entry_size : 1);
	kelvane_read_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = view.idx;
	rec.mode = inv.mode;
	rec.buf = buf.data();
	rec.sec = inv.at.sec;
	rec.usec = inv.at.usec;
	long r = c.call(KELVANE_READ, &rec);
	if (r < 0)
		return read_failure(c, view, "READ", r);
	kelvane_timestamp ts = {rec.sec, rec.usec};
	if (is_empty_slot(ts))
		return c.fail(label(view) + " holds no entry yet");
	size_t len = view.info.entry_size;
	bool has_distance = inv.mode == MODE_CLOSEST && !is_empty_slot(inv.at);
	int64_t distance = has_distance ? closest_distance(ts, inv.at) : 0;

	std::ostream &o = c.out();
	if (inv.raw) {
		o.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(len));
		return exit_ok;
	}
	if (inv.json) {
		o << "{\"cache\":" << json_string(view.name) << ",\"index\":" << view.idx << ",\"mode\":\""
		  << mode_name(inv.mode) << "\"," << json_entry_fields(ts, buf.data(), len);
		if (has_distance)
			o << ",\"requested\":\"" << format_timestamp(inv.at) << "\",\"distance_us\":" << distance;
		o << ",\"newer\":" << (r == 1 ? "true" : "false") << "}\n";
		return exit_ok;
	}
	o << "timestamp " << format_timestamp(ts) << "\n";
	if (has_distance)
		o << "distance  " << (distance > 0 ? "+" : "") << distance << " us from " << format_timestamp(inv.at)
		  << "\n";
	else if (inv.mode == MODE_CLOSEST)
		o << "distance  none (0.0 asks for the latest entry)\n";
	o << "newer     " << (r == 1 ? "yes" : "no") << "\n" << hex_dump(buf.data(), len, "");
	return exit_ok;
}

/* ---- chunk --------------------------------------------------------------- */

int cmd_chunk(ctx &c)
{
	const invocation &inv = c.inv;
	cache_view view;
	int s = prepare_read(c, &view);
	if (s)
		return s;
	/* A ring holds fewer than max_entries entries: larger requests could
	 * not be filled, and need not be paid for. */
	int32_t ring = static_cast<int32_t>(view.info.max_entries > INT32_MAX ? INT32_MAX : view.info.max_entries);
	int32_t before = inv.before < ring ? inv.before : ring;
	int32_t after = inv.after < ring ? inv.after : ring;
	size_t slots = static_cast<size_t>(before) + static_cast<size_t>(after);
	size_t len = view.info.entry_size;
	std::vector<uint8_t> buf(slots * len + 1);
	std::vector<kelvane_timestamp> stamps(slots ? slots : 1);
	stamps[0] = inv.at;
	kelvane_chunk_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = view.idx;
	rec.mode = inv.mode;
	rec.buf = buf.data();
	rec.timestamps = stamps.data();
	rec.nbr_before = before;
	rec.nbr_after = after;
	long r = c.call(KELVANE_READ_CHUNK, &rec);
	if (r < 0)
		return read_failure(c, view, "READ_CHUNK", r);

	/* Filled slots: before - b ... before + a - 1, in time order. */
	struct item {
		bool is_before;
		size_t slot;
	};
	std::vector<item> items;
	for (int32_t k = before - rec.nbr_before; k < before + rec.nbr_after; k++)
		if (!is_empty_slot(stamps[static_cast<size_t>(k)]))
			items.push_back({k < before, static_cast<size_t>(k)});
	if (items.empty())
		return c.fail(label(view) + " holds no entry yet");
	size_t nb = 0, na = 0;
	for (const item &it : items)
		(it.is_before ? nb : na)++;

	std::ostream &o = c.out();
	if (inv.raw) {
		for (const item &it : items)
			o.write(reinterpret_cast<const char *>(buf.data() + it.slot * len), static_cast<std::streamsize>(len));
		return exit_ok;
	}
	if (inv.json) {
		o << "{\"cache\":" << json_string(view.name) << ",\"index\":" << view.idx << ",\"mode\":\""
		  << mode_name(inv.mode) << "\"";
		for (int part = 0; part < 2; part++) {
			o << (part == 0 ? ",\"before\":[" : "],\"after\":[");
			bool first = true;
			for (const item &it : items) {
				if (it.is_before != (part == 0))
					continue;
				o << (first ? "" : ",") << "{" << json_entry_fields(stamps[it.slot], buf.data() + it.slot * len, len) << "}";
				first = false;
			}
		}
		o << "],\"newer\":" << (r == 1 ? "true" : "false") << "}\n";
		return exit_ok;
	}
	o << label(view) << " (index " << view.idx << "), mode " << mode_name(inv.mode);
	if (inv.mode == MODE_CLOSEST)
		o << " at " << format_timestamp(inv.at);
	o << ": " << nb << " before, " << na << " after; newer entries: " << (r == 1 ? "yes" : "no") << "\n";
	for (const item &it : items)
		o << entry_text(it.is_before ? "before " : "after  ", stamps[it.slot], buf.data() + it.slot * len, len);
	return exit_ok;
}

/* ---- watch --------------------------------------------------------------- */

/*
 * Following a cache with MODE_NEXT, and telling when entries were lost.
 *
 * The store numbers every write and remembers, per subscription, the
 * number of the entry read last: MODE_NEXT continues after it while the
 * ring still holds its successor, and restarts at the oldest entry held
 * exactly when entries were overwritten unread. LOST says how many. So
 * watch asks LOST before each READ_CHUNK in MODE_NEXT and reports a
 * non-zero count; the chunk then starts at the oldest entry held.
 */
struct watched_cache {
	cache_view view;
	bool allocated = false;
	bool have_read = false;        /* an entry was read through this subscription */
	kelvane_timestamp last = {0, 0};
};

struct watch_state {
	std::vector<watched_cache> caches;
	int64_t printed = 0;
};

int watch_subscribe(ctx &c, const cache_ref &ref, watched_cache *w)
{
	std::string name = ref.name;
	/* Without --create a missing name is an error: a typo while looking
	 * at a live system must not leave a placeholder behind. */
	if (ref.by_index || !c.inv.create) {
		int s = resolve(c, ref, &w->view);
		if (s)
			return s;
		name = w->view.name;
	}
	uint32_t idx;
	int s = subscribe(c, name, true, c.inv.create, &idx);
	if (s)
		return s;
	if (ref.by_index && idx != ref.idx)
		return c.fail("cache " + std::to_string(ref.idx) + "'s name is longer than INFO shows: name it in full");
	w->view.idx = idx;
	w->view.name = name;
	s = get_info(c, idx, &w->view.info);
	if (s)
		return s;
	w->allocated = w->view.info.allocated;
	if (!w->allocated)
		c.note(label(w->view) + " has no ring yet; watching for a producer to create it");
	return exit_ok;
}

/* --new: positions the subscription on the newest entry held, so that
 * only later entries are printed. Entries written between SUBSCRIBE and
 * this read are skipped too, although the producer already counted this
 * subscriber; that is why it is not the default. */
int watch_skip_held(ctx &c, watched_cache *w)
{
	if (!w->allocated || w->view.info.nbr_entries == 0)
		return exit_ok;
	std::vector<uint8_t> buf(w->view.info.entry_size + 1);
	kelvane_read_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = w->view.idx;
	rec.mode = MODE_LATEST;
	rec.buf = buf.data();
	long r = c.call(KELVANE_READ, &rec);
	if (r == -EAGAIN)
		return exit_ok;
	if (r < 0)
		return read_failure(c, w->view, "READ", r);
	kelvane_timestamp ts = {rec.sec, rec.usec};
	if (!is_empty_slot(ts)) {
		w->have_read = true;
		w->last = ts;
	}
	return exit_ok;
}

/* Prints what is new in one cache, until the store has nothing newer.
 * *limit_hit when -n COUNT has been reached. */
int watch_drain(ctx &c, watch_state *st, watched_cache *w, bool *limit_hit)
{
	const invocation &inv = c.inv;
	std::ostream &o = c.out();
	if (!w->allocated) {
		int s = get_info(c, w->view.idx, &w->view.info);
		if (s)
			return s;
		if (!w->view.info.allocated)
			return exit_ok;
		w->allocated = true;
	}
	size_t len = w->view.info.entry_size;
	int32_t batch = w->view.info.max_entries < 64 ? static_cast<int32_t>(w->view.info.max_entries) : 64;
	if (batch < 1)
		batch = 1;
	std::vector<uint8_t> buf((static_cast<size_t>(batch) + 1) * len + 1);
	std::vector<kelvane_timestamp> stamps(static_cast<size_t>(batch) + 1);
	for (;;) {
		kelvane_lost_record lost;
		memset(&lost, 0, sizeof lost);
		lost.idx = w->view.idx;
		long l = c.call(KELVANE_LOST, &lost);
		if (l < 0 && l != -EAGAIN)
			return read_failure(c, w->view, "LOST", l);
		kelvane_chunk_record rec;
		memset(&rec, 0, sizeof rec);
		rec.idx = w->view.idx;
		rec.mode = MODE_NEXT;
		rec.buf = buf.data();
		rec.timestamps = stamps.data();
		stamps[0] = {0, 0};
		rec.nbr_before = 1;
		rec.nbr_after = batch;
		long r = c.call(KELVANE_READ_CHUNK, &rec);
		if (r == -EAGAIN)
			return exit_ok; /* caught up */
		if (r < 0)
			return read_failure(c, w->view, "READ_CHUNK", r);
		if (l == 0 && lost.nbr_lost > 0 && rec.nbr_after > 0) {
			kelvane_timestamp resumed = stamps[1];
			if (inv.json)
				o << "{\"cache\":" << json_string(w->view.name) << ",\"index\":" << w->view.idx
				  << ",\"event\":\"behind\",\"lost\":" << lost.nbr_lost << ",\"last_read\":\""
				  << format_timestamp(w->last) << "\",\"resumed_at\":\"" << format_timestamp(resumed)
				  << "\"}\n";
			else
				o << w->view.name << ": fell behind; lost " << lost.nbr_lost << " entries after "
				  << format_timestamp(w->last) << "; resumed at the oldest entry held, "
				  << format_timestamp(resumed) << "\n";
		}
		for (int32_t k = 0; k < rec.nbr_after; k++) {
			size_t slot = 1 + static_cast<size_t>(k);
			const uint8_t *data = buf.data() + slot * len;
			if (inv.json)
				o << "{\"cache\":" << json_string(w->view.name) << ",\"index\":" << w->view.idx << ","
				  << json_entry_fields(stamps[slot], data, len) << "}\n";
			else
				o << entry_text(w->view.name + " ", stamps[slot], data, len);
			w->have_read = true;
			w->last = stamps[slot];
			st->printed++;
			if (inv.count >= 0 && st->printed >= inv.count) {
				o << std::flush;
				*limit_hit = true;
				return exit_ok;
			}
		}
		o << std::flush;
		if (r == 0)
			return exit_ok;
	}
}

int cmd_watch(ctx &c)
{
	const invocation &inv = c.inv;
	watch_state st;
	st.caches.resize(inv.watched.size());
	for (size_t i = 0; i < inv.watched.size(); i++) {
		int s = watch_subscribe(c, inv.watched[i], &st.caches[i]);
		if (s)
			return s;
		if (inv.skip_held) {
			s = watch_skip_held(c, &st.caches[i]);
			if (s)
				return s;
		}
	}
	bool has_deadline = inv.timeout_us >= 0;
	clock_type::time_point deadline = clock_type::now() + std::chrono::microseconds(has_deadline ? inv.timeout_us : 0);
	bool ready = true; /* look once before the first wait */
	for (;;) {
		if (ready) {
			for (watched_cache &w : st.caches) {
				bool limit_hit = false;
				int s = watch_drain(c, &st, &w, &limit_hit);
				if (s)
					return s;
				if (limit_hit)
					return exit_ok;
			}
		}
		if (stop_flag.load())
			return exit_ok;
		if (time_is_up(deadline, has_deadline)) {
			if (inv.count >= 0)
				return c.fail("watch timed out after " + seconds_text(inv.timeout_us) + " with " +
				              std::to_string(st.printed) + " of " + std::to_string(inv.count) + " entries");
			return exit_ok;
		}
		int mask = kelvane_client_poll(c.fd, POLLIN, slice_ms(deadline, has_deadline));
		if (mask < 0 && mask != -EINTR)
			return device_failure(c, "poll", mask);
		ready = mask > 0 && (mask & POLLIN);
	}
}

/* ---- notify, dump -------------------------------------------------------- */

int cmd_notify(ctx &c)
{
	cache_view view;
	int s = resolve(c, c.inv.target, &view);
	if (s)
		return s;
	return c.fail("cannot change notification of " + label(view) + " from here: SET_NOTIFY acts only "
	              "on caches created through the same open node, and this kelvanectl run has a node of "
	              "its own; the producer must call kelvane_client_set_notify itself");
}

bool is_dump_line(const std::string &line)
{
	static const char *const prefixes[] = {"Channel: ", "Cache: ", "  Entry size: ", "  Max entries: ",
	                                       "  Subscribers:", "    callback: ", "  Nbr entries: ", "    Entry "};
	for (const char *p : prefixes)
		if (line.compare(0, strlen(p), p) == 0)
			return true;
	return false;
}

int cmd_dump(ctx &c)
{
	log_cursor cursor;
	std::string why;
	bool readable = log_begin(&cursor, &why) == 0;
	long r = c.call(KELVANE_DUMP, nullptr);
	if (r < 0) {
		log_end(&cursor);
		return device_failure(c, "DUMP", r);
	}
	if (!readable)
		return c.fail("the module wrote its state to the kernel log, but the log is not readable here (" +
		              why + "); read it with dmesg as root");
	std::string text;
	int s = log_collect(&cursor, &text);
	log_end(&cursor);
	if (s < 0)
		return c.fail("the module wrote its state to the kernel log, but reading it failed: " + errno_words(-s));
	size_t lines = 0, pos = 0;
	while (pos < text.size()) {
		size_t nl = text.find('\n', pos);
		if (nl == std::string::npos)
			nl = text.size();
		std::string line = text.substr(pos, nl - pos);
		pos = nl + 1;
		if (is_dump_line(line)) {
			c.out() << line << "\n";
			lines++;
		}
	}
	if (lines == 0)
		c.note("the dump added no line to the kernel log (a module without channels prints nothing)");
	return exit_ok;
}

/* The usage and help texts with the program's own name. */
std::string named(std::string text, const char *program)
{
	static const std::string own = "kelvanectl ";
	const std::string other = std::string(program) + " ";
	if (other == own)
		return text;
	for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at + other.size()))
		text.replace(at, own.size(), other);
	return text;
}

} // namespace

void request_stop()
{
	stop_flag.store(true);
}

void clear_stop()
{
	stop_flag.store(false);
}

int run(const std::vector<std::string> &args, const io &io)
{
	parse_result p = parse_args(args);
	if (!p.ok) {
		*io.err << io.program << ": " << p.error << "\n" << named(usage(p.inv.cmd), io.program);
		return exit_usage;
	}
	if (p.inv.help) {
		*io.out << named(help_text(p.inv.cmd), io.program);
		if (p.inv.cmd == command::none && io.about)
			*io.out << "\n" << io.about;
		return exit_ok;
	}
	if (p.inv.version) {
		*io.out << io.program << " " << KELVANE_VERSION_STRING << "\n";
		return exit_ok;
	}
	ctx c(p.inv, io);
	int s = open_node(c);
	if (s)
		return s;
	switch (p.inv.cmd) {
	case command::ls: return cmd_ls(c);
	case command::create: return cmd_create(c);
	case command::write: return cmd_write(c);
	case command::read: return cmd_read(c);
	case command::chunk: return cmd_chunk(c);
	case command::watch: return cmd_watch(c);
	case command::notify: return cmd_notify(c);
	case command::dump: return cmd_dump(c);
	case command::none: break;
	}
	return c.usage_error("missing command");
}

} // namespace kelvanectl
