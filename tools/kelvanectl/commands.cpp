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
#include "fields.h"
#include "format.h"
#include "mcap.h"
#include "serve.h"
#include "transport.h"

#include "kelvane/client.h"
#include "kelvane/ioctl.h"
#include "kelvane/limits.h"
#include "kelvane/version.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <map>
#include <ostream>

#include <poll.h>
#include <sys/stat.h>

namespace kelvanectl {

namespace {

// Declared ahead because ctx::usage_error below needs it, while its body stands near the end of
// the namespace next to run, which uses it too.
std::string named(std::string text, const char *program);


// Set by request_stop and looked at between the sleeps of the commands that can take long: create
// --wait-subscriber style waiting, follow, replay and wait. The commands that make a few calls and
// return do not look at it.
std::atomic<bool> stop_flag{false};
// A signal handler may interrupt the very thread that is using the flag. An atomic built on a lock
// could then wait for a lock its own thread holds, so a platform without a lock-free bool must
// fail to build.
static_assert(std::atomic<bool>::is_always_lock_free, "request_stop runs in a signal handler");

// Success has to stay 0: the helpers return these codes and their callers pass a failure on with
// "if (s) return s", so a non-zero exit_ok would end each command at its first successful step.
constexpr int exit_ok = 0;
constexpr int exit_fail = 1;
constexpr int exit_usage = 2;

/* How long a wait sleeps before it looks at the stop flag again (a signal
 * also ends the sleep at once on the real node). */
constexpr int poll_slice_ms = 200;

using clock_type = std::chrono::steady_clock;

// What one run shares between its helpers: the parsed command line, the streams and the open node.
// The first two are references, so they must outlive it. It is handed around by reference, because
// a copy's destructor would close the same descriptor a second time.
struct ctx {
	const invocation &inv;
	const kelvanectl::io &io;
	// -1 until open_node has succeeded, which is how the destructor knows whether there is a node
	// to close.
	int fd = -1;

	ctx(const invocation &i, const kelvanectl::io &s) : inv(i), io(s) {}
	~ctx()
	{
		if (fd >= 0)
			kelvane_client_close(fd);
	}
	std::ostream &out() const { return *io.out; }

	// Prints the message and returns the failure code in one go, so a command can end with "return
	// c.fail(...)". The message has normally not been printed by anyone before: a caller that gets
	// a non-zero code back only passes it on.
	int fail(const std::string &msg) const
	{
		*io.err << io.program << ": " << msg << "\n";
		return exit_fail;
	}
	// For a command line that parsed but cannot be carried out as given. It adds the subcommand's
	// usage and returns exit_usage, so a script can tell it from a failure of the device.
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
	// A negative result is a negated errno, which is why callers hand -r to errno_words. What a
	// result of 0 or more means depends on the command: an index for CREATE and SUBSCRIBE, the
	// highest index for GET_MAX_IDX, 1 for "newer entries exist" after a read.
	long call(unsigned long cmd, void *arg) const { return kelvane_client_ioctl(fd, cmd, arg); }
};

/* A cache as this program knows it: what INFO said about it. */
struct cache_view {
	uint32_t idx = 0;
	// After a lookup by name this is the name as the user gave it, after a lookup by index what
	// INFO shows. The two can differ when the given name is longer than the part INFO returns, so
	// comparisons elsewhere cut both to KELVANE_NAME_LEN.
	std::string name;
	// A snapshot from the moment of the INFO call. A placeholder can get its ring later, so code
	// that waits asks again before it relies on allocated or entry_size.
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

// Both parts must be zero: 0 s 5 us is a real stamp. The same test is used on the time the user
// asks for, where 0.0 means no particular time and therefore no distance to report.
bool is_empty_slot(kelvane_timestamp ts)
{
	return ts.sec == 0 && ts.usec == 0;
}

/* Who may open a node: root and its group, "kelvane" as the udev rule
 * sets it (platform/linux/60-kelvane.rules), or whatever group the node
 * has here. */
std::string access_hint(const std::string &device)
{
	std::string group = "kelvane";
	struct stat st;
	if (stat(device.c_str(), &st) == 0 && st.st_gid != 0) {
		/* /etc/group read directly: a static build has no name service. */
		std::ifstream groups("/etc/group");
		const std::string gid = std::to_string(st.st_gid) + ":"; /* name:password:gid:members */
		for (std::string line; std::getline(groups, line);) {
			size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
			if (b != std::string::npos && line.compare(b + 1, gid.size(), gid) == 0) {
				group = line.substr(0, a);
				break;
			}
		}
	}
	return "only root and members of group '" + printable(group) + "' may open it (join it with usermod -aG " +
	       printable(group) + " USER and log in again)";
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
		msg += "; " + access_hint(c.inv.device);
	}
	return c.fail(msg);
}

int device_failure(const ctx &c, const char *what, long r)
{
	return c.fail(std::string(what) + " on " + c.inv.device + ": " + errno_words(static_cast<int>(-r)));
}

// The answer arrives as the result of the call, not through an argument. It is inclusive: 4 means
// that indexes 0 to 4 are to be visited, hence the <= in the loops that use it.
int get_max_idx(const ctx &c, uint32_t *max_idx)
{
	long r = c.call(KELVANE_GET_MAX_IDX, nullptr);
	if (r < 0)
		return device_failure(c, "GET_MAX_IDX", r);
	*max_idx = static_cast<uint32_t>(r);
	return exit_ok;
}

// The record is both question and answer: idx goes in, the rest comes back, and zeroing it first
// leaves no stale bytes. Success does not mean there is a cache at that index; callers have to
// look at rec->exists.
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
	// A name that fills the whole field has no terminator, so the length is bounded by the field's
	// size instead of being searched for beyond it.
	return std::string(rec.name, strnlen(rec.name, sizeof rec.name));
}

/* "its caches are a, b" or "it has no cache", for a missing name's message. */
std::string cache_names(const ctx &c, uint32_t max_idx)
{
	std::string names;
	// The counter is 64 bits wide on purpose. With a 32-bit one and a max_idx of UINT32_MAX, i <=
	// max_idx would hold for every value and the loop would never end.
	for (uint64_t i = 0; i <= max_idx; i++) {
		kelvane_info_record rec;
		// An index without a cache, or whose INFO fails, is left out: this list only helps along
		// an error message that is already on its way.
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
	// An index needs a single INFO call and no walk. The name is then taken from the record, so it
	// can be shorter than the cache's full name; subscribe_to_read and watch_subscribe check for
	// that.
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
		// Only the operand is cut, because the record holds no more than that many characters
		// anyway. The first cache that matches wins.
		bool match = name == ref.name.substr(0, KELVANE_NAME_LEN);
		if (rec.exists && match) {
			view->idx = static_cast<uint32_t>(i);
			// The name is kept as given rather than as INFO shows it, so that a later SUBSCRIBE
			// gets every character the user typed.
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
	// The zeroed record supplies the terminator for a short name, and a name longer than the field
	// is cut to fit instead of running into the fields after it.
	memcpy(rec.name, name.data(), name.size() < sizeof rec.name ? name.size() : sizeof rec.name);
	rec.notify = notify;
	rec.create = create;
	long r = c.call(KELVANE_SUBSCRIBE, &rec);
	// Without create, -EINVAL is reported as an unknown name. With create a missing name is no
	// error, so the same code then has another cause and falls through to the general message.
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
	// SUBSCRIBE goes by name while the reads that follow go by view.idx. If INFO showed a
	// shortened name, the subscription may have landed on another cache, and reads of view.idx
	// would then be refused or misleading; so the mismatch ends the command here.
	if (idx != view.idx)
		return c.fail("cache " + std::to_string(view.idx) + "'s name is longer than INFO shows ('" +
		              printable(view.name) + "' is cache " + std::to_string(idx) + "): name it in full");
	return exit_ok;
}

int read_failure(const ctx &c, const cache_view &view, const char *what, long r)
{
	// -EAGAIN covers two situations, a ring without entries and a cache without a ring. The
	// snapshot in view decides which of them the user is told about.
	if (r == -EAGAIN)
		return view.info.allocated ? c.fail(label(view) + " holds no entry yet") : c.fail(no_ring(view));
	if (r == -EINVAL)
		return c.fail(std::string(what) + " of " + label(view) + " " + c.where() +
		              " refused: not subscribed, or no such cache (EINVAL)");
	return c.fail(std::string(what) + " of " + label(view) + ": " + errno_words(static_cast<int>(-r)));
}

/* The field list of a cache: its own --format NAME=FIELDS, else the one
 * without a name; null shows payloads as hex. *text gets the list. */
const layout *fields_of(const ctx &c, const std::string &cache, std::string *text = nullptr)
{
	// The named lists are searched before the general one, so a cache's own list wins wherever it
	// stood on the command line. Names are compared on the characters the store keeps. The pointer
	// returned leads into the invocation and stays valid as long as that does.
	for (const invocation::cache_format &f : c.inv.cache_formats) {
		if (f.cache.substr(0, KELVANE_NAME_LEN) == cache.substr(0, KELVANE_NAME_LEN)) {
			if (text)
				*text = f.text;
			return &f.fields;
		}
	}
	if (!c.inv.have_format)
		return nullptr;
	if (text)
		*text = c.inv.format_text;
	return &c.inv.fields;
}

/* --format: the cache's entry size must be what its fields cover. */
int check_format(const ctx &c, const cache_view &view)
{
	const layout *l = fields_of(c, view.name);
	// A cache without a ring passes, because its entry size is not known yet. Commands that wait
	// for a producer must therefore check again once the ring exists, as watch_drain does.
	if (!l || !view.info.allocated || view.info.entry_size == l->size)
		return exit_ok;
	return c.fail("--format describes " + std::to_string(l->size) + " bytes but " + label(view) + " takes " +
	              std::to_string(view.info.entry_size) + "-byte entries");
}

/* --format NAME=FIELDS must name caches the command works on. */
int check_format_names(const ctx &c, const std::vector<std::string> &caches)
{
	// A list for a cache the command does not touch would simply have no effect, and a misspelt
	// name would go unnoticed; so each named list must match at least one cache.
	for (const invocation::cache_format &f : c.inv.cache_formats) {
		bool found = false;
		for (const std::string &name : caches)
			found = found || f.cache.substr(0, KELVANE_NAME_LEN) == name.substr(0, KELVANE_NAME_LEN);
		if (!found)
			return c.usage_error("--format " + f.cache + "=...: cache '" + printable(f.cache) +
			                     "' is not one this command reads");
	}
	return exit_ok;
}

/* A timestamp, with --age also its age on the monotonic clock, which is
 * the store's own ("10.500000 (-1.2 s)"). */
std::string time_text(const ctx &c, kelvane_timestamp ts)
{
	std::string s = format_timestamp(ts);
	if (c.inv.age)
		s += " (" + age_text(ts, monotonic_now()) + ")";
	return s;
}

std::string json_entry_fields(const ctx &c, const std::string &cache, kelvane_timestamp ts, const uint8_t *data,
                              size_t len)
{
	std::string s = "\"timestamp\":\"" + format_timestamp(ts) + "\",\"sec\":" + std::to_string(ts.sec) +
	                ",\"usec\":" + std::to_string(ts.usec);
	if (c.inv.age)
		s += ",\"age_us\":" + std::to_string(kelvane_distance_us(ts, monotonic_now()));
	if (const layout *l = fields_of(c, cache))
		return s + "," + decoded_json(decode(*l, data, len));
	return s + ",\"data\":\"" + hex_string(data, len) + "\"";
}

/* "TIME  hex |ascii|" on one line for short payloads, a dump below
 * otherwise; with --format "TIME  x=1 y=2". */
std::string entry_text(const ctx &c, const std::string &cache, const std::string &lead, kelvane_timestamp ts,
                       const uint8_t *data, size_t len, const std::string &after_time = "")
{
	// lead and after_time surround the time on the first line, for instance a cache name before it
	// and a distance after it. The payload follows on that line when it has fields or at most 16
	// bytes; 17 bytes already go into a dump below.
	std::string head = lead + time_text(c, ts) + after_time;
	if (const layout *l = fields_of(c, cache))
		return head + "  " + decoded_line(decode(*l, data, len)) + "\n";
	if (len == 0)
		return head + "\n";
	if (len <= 16)
		return head + "  " + hex_line(data, len) + "\n";
	return head + "\n" + hex_dump(data, len, "  ");
}

/* --csv: the time column(s), with --age also the age in microseconds. */
std::string csv_time_header(const ctx &c)
{
	return c.inv.age ? "timestamp,age_us" : "timestamp";
}
std::string csv_time(const ctx &c, kelvane_timestamp ts)
{
	std::string s = format_timestamp(ts);
	if (c.inv.age)
		s += "," + std::to_string(kelvane_distance_us(ts, monotonic_now()));
	return s;
}

/* --csv: the columns after the leading ones, and one row's. */
std::string csv_payload_header(const ctx &c, const std::string &cache)
{
	const layout *l = fields_of(c, cache);
	return l ? csv_header(*l) : "data";
}
// The counterpart of csv_payload_header: both choose by the same field list, so header and rows
// agree. Without a list the payload is a single cell of hex digits.
std::string csv_payload(const ctx &c, const std::string &cache, const uint8_t *data, size_t len)
{
	const layout *l = fields_of(c, cache);
	return l ? csv_row(decode(*l, data, len)) : hex_string(data, len);
}

/* --csv over several caches prints one header: their columns must agree. */
int check_csv_columns(const ctx &c, const std::vector<std::string> &caches)
{
	if (!c.inv.csv)
		return exit_ok;
	// Comparing each cache with the first is enough, since equal headers are equal to one another
	// as well. With an empty list the body never runs and caches[0] is not touched.
	for (const std::string &name : caches)
		if (csv_payload_header(c, name) != csv_payload_header(c, caches[0]))
			return c.usage_error("--csv prints one header line, but caches '" + printable(caches[0]) + "' and '" +
			                     printable(name) + "' have other columns: give them one field list");
	return exit_ok;
}

bool time_is_up(clock_type::time_point deadline, bool has_deadline)
{
	// The flag comes first because callers without a timeout still fill in a deadline, namely the
	// current time, which would otherwise count as passed at once.
	return has_deadline && clock_type::now() >= deadline;
}

int slice_ms(clock_type::time_point deadline, bool has_deadline)
{
	if (!has_deadline)
		return poll_slice_ms;
	// The cast drops fractions of a millisecond, so 1 is added below: with 0.4 ms left the result
	// is 1, not 0, and the last stretch is slept through instead of spun through. 150.7 ms left
	// gives 151, 500 ms gives the full slice of 200.
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
	if (left < 0)
		return 0;
	return left < poll_slice_ms ? static_cast<int>(left) + 1 : poll_slice_ms;
}

std::string seconds_text(int64_t us)
{
	// Expects a value of 0 or more; callers use it for a timeout that was given and has run out.
	kelvane_timestamp t = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
	std::string s = format_timestamp(t);
	// 1500000 us starts as "1.500000" and ends as "1.5 s". The loop halts at the point, so 10 s
	// goes from "10.000000" to "10." and then to "10", keeping the zero that belongs to the
	// number.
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
	// All records are collected before anything is printed, so a failing INFO ends the command
	// without leaving half a table or an unfinished JSON object on stdout.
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
			// A placeholder has no ring, so its sizes are null in JSON and "-" in the table below,
			// rather than a 0 that could be taken for a measured value. The number of subscribers
			// is known either way.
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
std::string create_refusal(const std::string &name, uint32_t entry_size, uint32_t slots)
{
	for (unsigned char ch : name.substr(0, KELVANE_NAME_LEN))
		if (ch < 0x20 || ch == 0x7f)
			return "a cache name may not hold control characters";
	uint64_t n = slots < 2 ? 2 : slots; /* 1 counts as 2 */
	if (n > KELVANE_MAX_RING_SLOTS)
		return "more than the " + std::to_string(KELVANE_MAX_RING_SLOTS) + " slots a ring may have";
	uint64_t bytes = n * entry_size;
	if (bytes > KELVANE_MAX_RING_BYTES)
		return "a ring of " + std::to_string(bytes) + " bytes is more than the " +
		       std::to_string(KELVANE_MAX_RING_BYTES >> 20) + " MiB a ring may hold";
	return "the module refused it (" + errno_words(EINVAL) + ")";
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
		              create_refusal(inv.name, inv.entry_size, inv.slots));
	if (r == -EEXIST)
		return c.fail("cannot create " + what + " " + c.where() + " with " + std::to_string(inv.entry_size) +
		              "-byte entries and " + std::to_string(inv.slots) +
		              " slots: it is already there with a ring of another size, which it keeps"
		              " (EEXIST; ls shows its size)");
	if (r < 0)
		return c.fail("cannot create " + what + " " + c.where() + ": " + errno_words(static_cast<int>(-r)));
	uint32_t idx = static_cast<uint32_t>(r);
	c.out() << idx << "\n" << std::flush;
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
			kelvane_info_record info;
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
	// Leaves exactly one entry's worth of bytes in *payload or fails, because WRITE gets a bare
	// pointer without a length. How strictly the size is taken depends on the source: hex, a file
	// and stdin must match it, text may be shorter.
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
		// Short text is filled up with zero bytes: "hi" for a 4-byte entry becomes 68 69 00 00.
		// Text of exactly the entry's size therefore has no terminator.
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
		// Reading from a terminal would look like a hang to somebody who just forgot the payload,
		// so it is turned down with the usage.
		return c.usage_error("no payload: give --hex, --text or a FILE (stdin is a terminal)");
	}
	// One byte more than an entry is requested, which exposes a source that is too long without
	// reading all of it. For 8-byte entries, 8 bytes read is right, 9 means more than 8, and 5 is
	// too short.
	payload->assign(size + 1, 0);
	in->read(reinterpret_cast<char *>(payload->data()), static_cast<std::streamsize>(size + 1));
	// The count decides, not the stream's state: a source of the right size ends before the extra
	// byte and so leaves the stream in a failed state although all is well.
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
	// Has to come before the payload is loaded, since without a ring there is no entry size to
	// hold it against, and stdin would be consumed for nothing.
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
	// Without --at these are both zero, which the store takes as a request to stamp the entry with
	// its clock.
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
	// Common start of read and chunk. The subscription comes last, after the name, the ring and
	// the field list have been checked, so a command line that cannot work does not change the
	// node's state. On success *view describes a cache that may be read.
	int s = resolve(c, c.inv.target, view);
	if (s)
		return s;
	if ((s = check_format_names(c, {view->name})))
		return s;
	if (!view->info.allocated)
		return c.fail(no_ring(*view));
	if ((s = check_format(c, *view)))
		return s;
	return subscribe_to_read(c, *view);
}

/* read --at T CACHE...: the entry of each cache nearest T, from one call
 * (kelvane_client_closest), one line (or row, or JSON element) each. */
int cmd_read_aligned(ctx &c)
{
	const invocation &inv = c.inv;
	size_t n = inv.watched.size();
	std::vector<cache_view> views(n);
	std::vector<uint32_t> idx(n);
	std::vector<std::vector<uint8_t>> bufs(n);
	std::vector<void *> buf_ptrs(n);
	std::vector<std::string> names;
	// Every operand is resolved and every name checked in this first pass; subscribing starts in
	// the second loop. A typo in the last name is thus found before the first subscription.
	for (size_t i = 0; i < n; i++) {
		if (int s = resolve(c, inv.watched[i], &views[i]))
			return s;
		names.push_back(views[i].name);
	}
	if (int s = check_format_names(c, names))
		return s;
	if (int s = check_csv_columns(c, names))
		return s;
	for (size_t i = 0; i < n; i++) {
		int s;
		if (!views[i].info.allocated)
			return c.fail(no_ring(views[i]));
		if ((s = check_format(c, views[i])))
			return s;
		if ((s = subscribe_to_read(c, views[i])))
			return s;
		idx[i] = views[i].idx;
		// The extra byte gives even an entry size of 0 a real buffer. Each buffer gets its size
		// once, right before its address is taken; resizing one later would leave a dangling
		// pointer in buf_ptrs.
		bufs[i].resize(views[i].info.entry_size + 1);
		buf_ptrs[i] = bufs[i].data();
	}
	std::vector<kelvane_aligned> out(n);
	int32_t r = kelvane_client_closest(c.fd, idx.data(), n, inv.at, buf_ptrs.data(), out.data());
	// The loop runs only when the call as a whole failed, and then names the first cache with an
	// error of its own.
	for (size_t i = 0; r < 0 && i < n; i++)
		if (out[i].result < 0)
			return read_failure(c, views[i], "READ", out[i].result);
	// Looked at for all caches before any output, so the user gets either an entry for each cache
	// or just the message.
	for (size_t i = 0; i < n; i++)
		if (is_empty_slot(out[i].timestamp))
			return c.fail(label(views[i]) + " holds no entry yet");
	// A requested time of 0.0 asks for the latest entries, and a distance from it would be
	// meaningless. JSON then omits the member, while CSV keeps an empty cell so that the columns
	// stay in place.
	bool has_distance = !is_empty_slot(inv.at);
	std::ostream &o = c.out();
	if (inv.json) {
		o << "{\"requested\":\"" << format_timestamp(inv.at) << "\",\"caches\":[";
		for (size_t i = 0; i < n; i++) {
			o << (i ? "," : "") << "{\"cache\":" << json_string(views[i].name) << ",\"index\":" << views[i].idx
			  << "," << json_entry_fields(c, views[i].name, out[i].timestamp, bufs[i].data(), views[i].info.entry_size);
			if (has_distance)
				o << ",\"distance_us\":" << out[i].distance_usec;
			o << "}";
		}
		o << "]}\n";
		return exit_ok;
	}
	if (inv.csv) {
		o << "cache," << csv_time_header(c) << ",distance_us," << csv_payload_header(c, views[0].name) << "\n";
		for (size_t i = 0; i < n; i++)
			o << csv_cell(views[i].name) << "," << csv_time(c, out[i].timestamp) << ","
			  << (has_distance ? std::to_string(out[i].distance_usec) : "") << ","
			  << csv_payload(c, views[i].name, bufs[i].data(), views[i].info.entry_size) << "\n";
		return exit_ok;
	}
	o << "nearest " << format_timestamp(inv.at) << (has_distance ? "" : " (0.0: the latest entries)") << ":\n";
	for (size_t i = 0; i < n; i++) {
		std::string distance;
		// A plus sign marks an entry later than the time asked for; an earlier one brings its own
		// minus, and an exact hit shows a plain 0.
		if (has_distance)
			distance = std::string("  ") + (out[i].distance_usec > 0 ? "+" : "") +
			           std::to_string(out[i].distance_usec) + " us";
		o << entry_text(c, views[i].name, views[i].name + " ", out[i].timestamp, bufs[i].data(), views[i].info.entry_size,
		                distance);
	}
	return exit_ok;
}

int cmd_read(ctx &c)
{
	const invocation &inv = c.inv;
	if (inv.watched.size() > 1)
		return cmd_read_aligned(c);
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
	if (inv.csv) {
		c.out() << "cache," << csv_time_header(c) << "," << csv_payload_header(c, view.name) << "\n"
		        << csv_cell(view.name) << "," << csv_time(c, ts) << "," << csv_payload(c, view.name, buf.data(), len)
		        << "\n";
		return exit_ok;
	}
	int64_t distance = has_distance ? kelvane_distance_us(ts, inv.at) : 0;

	std::ostream &o = c.out();
	if (inv.raw) {
		o.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(len));
		return exit_ok;
	}
	if (inv.json) {
		o << "{\"cache\":" << json_string(view.name) << ",\"index\":" << view.idx << ",\"mode\":\""
		  << mode_name(inv.mode) << "\"," << json_entry_fields(c, view.name, ts, buf.data(), len);
		if (has_distance)
			o << ",\"requested\":\"" << format_timestamp(inv.at) << "\",\"distance_us\":" << distance;
		o << ",\"newer\":" << (r == 1 ? "true" : "false") << "}\n";
		return exit_ok;
	}
	o << "timestamp " << time_text(c, ts) << "\n";
	if (has_distance)
		o << "distance  " << (distance > 0 ? "+" : "") << distance << " us from " << format_timestamp(inv.at)
		  << "\n";
	else if (inv.mode == MODE_CLOSEST)
		o << "distance  none (0.0 asks for the latest entry)\n";
	o << "newer     " << (r == 1 ? "yes" : "no") << "\n";
	if (const layout *l = fields_of(c, view.name)) {
		for (const decoded &d : decode(*l, buf.data(), len))
			o << d.name << std::string(d.name.size() < 10 ? 10 - d.name.size() : 1, ' ') << d.text << "\n";
	} else {
		o << hex_dump(buf.data(), len, "");
	}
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
	// With a ring of 16 slots, a request for 1000 entries is cut to 16, which keeps the buffers
	// below in proportion to what the store can deliver.
	int32_t before = inv.before < ring ? inv.before : ring;
	int32_t after = inv.after < ring ? inv.after : ring;
	// Each operand is widened before the sum, because two large 32-bit counts could overflow when
	// added as they are.
	size_t slots = static_cast<size_t>(before) + static_cast<size_t>(after);
	size_t len = view.info.entry_size;
	std::vector<uint8_t> buf(slots * len + 1);
	// There is at least one stamp even when no entries are asked for, because the first one also
	// carries the requested time into the call.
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
	// The slots are laid out for the counts asked for, while the call sets rec's counts to what it
	// filled, next to the dividing line. Asked for 4 before and 3 after and given 2 and 3, k runs
	// from 2 to 6: slots 2 and 3 are before, 4 to 6 after.
	for (int32_t k = before - rec.nbr_before; k < before + rec.nbr_after; k++)
		if (!is_empty_slot(stamps[static_cast<size_t>(k)]))
			items.push_back({k < before, static_cast<size_t>(k)});
	if (items.empty())
		return c.fail(label(view) + " holds no entry yet");
	// Counted from the items kept, not from rec, so the summary agrees with the lines printed when
	// empty slots were dropped.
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
		// Two passes over the same list, one per array. The text that opens the second array also
		// closes the first, and first starts afresh in each pass so that neither begins with a
		// comma.
		for (int part = 0; part < 2; part++) {
			o << (part == 0 ? ",\"before\":[" : "],\"after\":[");
			bool first = true;
			for (const item &it : items) {
				if (it.is_before != (part == 0))
					continue;
				o << (first ? "" : ",") << "{"
				  << json_entry_fields(c, view.name, stamps[it.slot], buf.data() + it.slot * len, len) << "}";
				first = false;
			}
		}
		o << "],\"newer\":" << (r == 1 ? "true" : "false") << "}\n";
		return exit_ok;
	}
	if (inv.csv) {
		o << "cache,part," << csv_time_header(c) << "," << csv_payload_header(c, view.name) << "\n";
		for (const item &it : items)
			o << csv_cell(view.name) << "," << (it.is_before ? "before" : "after") << ","
			  << csv_time(c, stamps[it.slot]) << "," << csv_payload(c, view.name, buf.data() + it.slot * len, len)
			  << "\n";
		return exit_ok;
	}
	o << label(view) << " (index " << view.idx << "), mode " << mode_name(inv.mode);
	if (inv.mode == MODE_CLOSEST)
		o << " at " << format_timestamp(inv.at);
	o << ": " << nb << " before, " << na << " after; newer entries: " << (r == 1 ? "yes" : "no") << "\n";
	for (const item &it : items)
		o << entry_text(c, view.name, it.is_before ? "before " : "after  ", stamps[it.slot],
		                buf.data() + it.slot * len, len);
	return exit_ok;
}

/* ---- watch, record ------------------------------------------------------- */

/*
 * Following a cache with MODE_NEXT, and telling when entries were lost.
 *
 * The store numbers every write and remembers, per subscription, the
 * number of the entry read last: MODE_NEXT continues after it while the
 * ring still holds its successor, and restarts at the oldest entry held
 * exactly when entries were overwritten unread. kelvane_client_lost (the
 * LOST command) says how many, each lost entry once. So the follower asks
 * for the loss count after each READ_CHUNK in MODE_NEXT that found
 * entries, and reports a non-zero count before them. Asked after the
 * read, the count holds the entries the read skipped and any overwritten
 * since, and the next answer the rest: nothing is dropped whatever the
 * writer did between the two calls. (Asked before, a count that grew
 * between LOST and the read arrived with the next round, whose read may
 * find nothing: the count went with it.)
 *
 * watch prints what it follows and record writes it into an MCAP file:
 * both are follow() with a different sink.
 */
struct watched_cache {
	cache_view view;
	// Separate from view.info.allocated: it turns true in watch_drain, once the ring has been seen
	// and its entry size fits the field list. From then on INFO is no longer asked, and the sink
	// hears about the ring a single time.
	bool allocated = false;
	bool have_read = false;        /* an entry was read through this subscription */
	// The stamp of the last entry handled. It tells where a gap began in a loss report and is what
	// the lag in --stats is measured from.
	kelvane_timestamp last = {0, 0};
	/* --stats */
	uint64_t shown = 0, lost = 0;
	// The value of shown at the previous statistics line; the difference between the two is what
	// the rate is computed from.
	uint64_t shown_at_last_stats = 0;
	/* record: its MCAP channel, once it has a ring */
	uint16_t channel_id = 0;
};

struct watch_state {
	std::vector<watched_cache> caches;
	// Counts over all caches together, since -n limits the total and not each cache.
	int64_t printed = 0;
	/* --stats: a second node whose subscriptions peek at the newest
	 * entries without moving the follower's read positions. */
	int peek_fd = -1;
	// One flag per cache, in the order of caches. It gets its size when print_stats first opens
	// the second node.
	std::vector<bool> peek_subscribed;
	clock_type::time_point last_stats;
	~watch_state()
	{
		if (peek_fd >= 0)
			kelvane_client_close(peek_fd);
	}
};

/* What the follower does with each entry and each loss. */
struct entry_sink {
	virtual ~entry_sink() = default;
	/* exit_ok, or a failure already reported */
	virtual int entry(ctx &c, watched_cache *w, kelvane_timestamp ts, const uint8_t *data, size_t len) = 0;
	// Called before the entries of the chunk that follows the gap, so w->last is still the last
	// entry before it, and resumed is the first one after it.
	virtual void lost(ctx &c, watched_cache *w, uint32_t n, kelvane_timestamp resumed) = 0;
	/* The cache got its ring (at once, or when a producer created it). */
	virtual int allocated(ctx &, watched_cache *) { return exit_ok; }
};

int watch_subscribe(ctx &c, const cache_ref &ref, watched_cache *w)
{
	std::string name = ref.name;
	/* Without --create a missing name is an error: a typo while looking
	 * at a live system must not leave a placeholder behind. */
	if (ref.by_index || !c.inv.create) {
		// An index is resolved even with --create, because only a name can be created. The name
		// found here is what SUBSCRIBE needs.
		int s = resolve(c, ref, &w->view);
		if (s)
			return s;
		name = w->view.name;
	}
	uint32_t idx;
	// Notification is on, so that a write to the cache wakes the poll in follow.
	int s = subscribe(c, name, true, c.inv.create, &idx);
	if (s)
		return s;
	if (ref.by_index && idx != ref.idx)
		return c.fail("cache " + std::to_string(ref.idx) + "'s name is longer than INFO shows: name it in full");
	w->view.idx = idx;
	w->view.name = name;
	// Asked again after the subscription, because with --create the view may not have been filled
	// at all, and a producer may have made the ring in the meantime.
	s = get_info(c, idx, &w->view.info);
	if (s)
		return s;
	if (!w->view.info.allocated)
		c.note(label(w->view) + " has no ring yet; watching for a producer to create it");
	return exit_ok;
}

/* --new: positions the subscription on the newest entry held, so that
 * only later entries are printed. Entries written between SUBSCRIBE and
 * this read are skipped too, although the producer already counted this
 * subscriber; that is why it is not the default. */
int watch_skip_held(ctx &c, watched_cache *w)
{
	if (!w->view.info.allocated || w->view.info.nbr_entries == 0)
		return exit_ok;
	std::vector<uint8_t> buf(w->view.info.entry_size + 1);
	kelvane_timestamp ts = {0, 0};
	// The payload is thrown away. What counts is the side effect: the store remembers the newest
	// entry as read, so the first MODE_NEXT continues behind it.
	int32_t r = kelvane_client_read(c.fd, w->view.idx, MODE_LATEST, &ts, buf.data());
	if (r == -EAGAIN)
		return exit_ok;
	if (r < 0)
		return read_failure(c, w->view, "READ", r);
	if (!is_empty_slot(ts)) {
		w->have_read = true;
		w->last = ts;
	}
	return exit_ok;
}

/* Hands what is new in one cache to the sink, until the store has nothing
 * newer. *limit_hit when -n COUNT has been reached. */
int watch_drain(ctx &c, watch_state *st, watched_cache *w, entry_sink *sink, bool *limit_hit)
{
	const invocation &inv = c.inv;
	if (!w->allocated) {
		int s = get_info(c, w->view.idx, &w->view.info);
		if (s)
			return s;
		if (!w->view.info.allocated)
			return exit_ok;
		if ((s = check_format(c, w->view)))
			return s;
		w->allocated = true;
		if ((s = sink->allocated(c, w)))
			return s;
	}
	size_t len = w->view.info.entry_size;
	int32_t batch = w->view.info.max_entries < 64 ? static_cast<int32_t>(w->view.info.max_entries) : 64;
	if (batch < 1)
		batch = 1;
	std::vector<uint8_t> buf((static_cast<size_t>(batch) + 1) * len + 1);
	std::vector<kelvane_timestamp> stamps(static_cast<size_t>(batch) + 1);
	for (;;) {
		stamps[0] = {0, 0};
		int32_t nb = 1, na = batch;
		int32_t r = kelvane_client_read_chunk(c.fd, w->view.idx, MODE_NEXT, stamps.data(), buf.data(), &nb, &na);
		if (r == -EAGAIN)
			return exit_ok; /* caught up */
		if (r < 0)
			return read_failure(c, w->view, "READ_CHUNK", r);
		int32_t lost = kelvane_client_lost(c.fd, w->view.idx);
		if (lost < 0 && lost != -EAGAIN)
			return read_failure(c, w->view, "LOST", lost);
		if (lost > 0) {
			w->lost += static_cast<uint64_t>(lost);
			sink->lost(c, w, static_cast<uint32_t>(lost), na > 0 ? stamps[1] : w->last);
		}
		for (int32_t k = 0; k < na; k++) {
			size_t slot = 1 + static_cast<size_t>(k);
			int s = sink->entry(c, w, stamps[slot], buf.data() + slot * len, len);
			if (s)
				return s;
			w->have_read = true;
			w->last = stamps[slot];
			w->shown++;
			st->printed++;
			if (inv.count >= 0 && st->printed >= inv.count) {
				c.out() << std::flush;
				*limit_hit = true;
				return exit_ok;
			}
		}
		c.out() << std::flush;
		if (r == 0)
			return exit_ok;
	}
}

/* --stats: one line per cache on stderr (a JSON object with --json):
 * entries handled, their rate since the last line, how far the last one
 * handled is behind the newest entry the cache holds, entries lost. */
void print_stats(ctx &c, watch_state *st)
{
	clock_type::time_point now = clock_type::now();
	double seconds = std::chrono::duration<double>(now - st->last_stats).count();
	st->last_stats = now;
	if (st->peek_fd < 0) {
		st->peek_fd = kelvane_client_open(c.inv.device.c_str());
		st->peek_subscribed.assign(st->caches.size(), false);
	}
	for (size_t i = 0; i < st->caches.size(); i++) {
		watched_cache &w = st->caches[i];
		double rate = seconds > 0 ? static_cast<double>(w.shown - w.shown_at_last_stats) / seconds : 0;
		w.shown_at_last_stats = w.shown;
		std::string lag = "-";
		std::string lag_json = "null";
		if (st->peek_fd >= 0 && w.allocated) {
			if (!st->peek_subscribed[i])
				st->peek_subscribed[i] = kelvane_client_subscribe(st->peek_fd, w.view.name.c_str(), 0) >= 0;
			std::vector<uint8_t> buf(w.view.info.entry_size + 1);
			kelvane_timestamp newest = {0, 0};
			if (st->peek_subscribed[i] &&
			    kelvane_client_read(st->peek_fd, w.view.idx, MODE_LATEST, &newest, buf.data()) >= 0 &&
			    !is_empty_slot(newest)) {
				int64_t behind = w.have_read ? kelvane_distance_us(newest, w.last) : -1;
				if (behind < 0 && w.have_read)
					behind = 0; /* the newest was written after our last look */
				if (behind >= 0) {
					char text[48];
					snprintf(text, sizeof text, "%.6f s", static_cast<double>(behind) / 1e6);
					lag = text;
					lag_json = std::to_string(behind);
				}
			}
		}
		char rate_text[32];
		snprintf(rate_text, sizeof rate_text, "%.1f", rate);
		if (c.inv.json)
			*c.io.err << "{\"event\":\"stats\",\"cache\":" << json_string(w.view.name) << ",\"entries\":" << w.shown
			          << ",\"rate\":" << rate_text << ",\"lag_us\":" << lag_json << ",\"lost\":" << w.lost << "}\n";
		else
			*c.io.err << "stats " << w.view.name << ": " << w.shown << " entries, " << rate_text << "/s, lag "
			          << lag << ", lost " << w.lost << "\n";
	}
	c.io.err->flush();
}

/* Subscribes to every cache named, for follow(). */
int follow_subscribe(ctx &c, watch_state &st)
{
	const invocation &inv = c.inv;
	/* The names first, checked against --format and --csv, before any
	 * subscription (which --create may turn into a placeholder). */
	std::vector<std::string> names;
	for (const cache_ref &ref : inv.watched) {
		cache_view view;
		if (ref.by_index) {
			// Only an index has to be looked up to learn its name. A name is taken as given, as it
			// may legitimately not exist yet when --create is set.
			if (int s = resolve(c, ref, &view))
				return s;
		}
		names.push_back(ref.by_index ? view.name : ref.name);
	}
	if (int s = check_format_names(c, names))
		return s;
	// record takes the same path but prints no rows, so differing columns do not matter to it.
	if (inv.cmd == command::watch)
		if (int s = check_csv_columns(c, names))
			return s;
	st.caches.resize(inv.watched.size());
	for (size_t i = 0; i < inv.watched.size(); i++) {
		int s = watch_subscribe(c, inv.watched[i], &st.caches[i]);
		if (s)
			return s;
		// Caches that already have a ring are checked now, so a wrong field list ends the command
		// before anything is followed. The others are checked when their ring appears.
		if (st.caches[i].view.info.allocated && (s = check_format(c, st.caches[i].view)))
			return s;
		if (inv.skip_held && (s = watch_skip_held(c, &st.caches[i])))
			return s;
	}
	return exit_ok;
}

/* Follows the subscribed caches until -n COUNT, the timeout, or a stop
 * request. */
int follow(ctx &c, watch_state &st, entry_sink *sink)
{
	const invocation &inv = c.inv;
	bool has_deadline = inv.timeout_us >= 0;
	clock_type::time_point start = clock_type::now();
	clock_type::time_point deadline = start + std::chrono::microseconds(has_deadline ? inv.timeout_us : 0);
	st.last_stats = start;
	// Every way out goes through here, failures included, so the last statistics line covers the
	// entries handled since the previous one.
	auto finish = [&](int status) {
		if (inv.stats)
			print_stats(c, &st);
		return status;
	};
	bool ready = true; /* look once before the first wait */
	for (;;) {
		if (ready) {
			for (watched_cache &w : st.caches) {
				bool limit_hit = false;
				int s = watch_drain(c, &st, &w, sink, &limit_hit);
				if (s)
					return finish(s);
				if (limit_hit)
					return finish(exit_ok);
			}
		}
		// Being interrupted is a normal end for something that otherwise runs for ever, so it
		// counts as success.
		if (stop_flag.load())
			return finish(exit_ok);
		if (time_is_up(deadline, has_deadline)) {
			// With -n the timeout means the promised number was not reached, which is a failure.
			// Without it, the timeout just says how long to follow. It is tested after the drain,
			// so entries already waiting are handled first.
			if (inv.count >= 0)
				return finish(c.fail(std::string(command_name(inv.cmd)) + " timed out after " +
				                     seconds_text(inv.timeout_us) + " with " + std::to_string(st.printed) + " of " +
				                     std::to_string(inv.count) + " entries"));
			return finish(exit_ok);
		}
		if (inv.stats && clock_type::now() - st.last_stats >= std::chrono::seconds(1))
			print_stats(c, &st);
		int mask = kelvane_client_poll(c.fd, POLLIN, slice_ms(deadline, has_deadline));
		if (mask < 0 && mask != -EINTR)
			return finish(device_failure(c, "poll", mask));
		// A slice that merely ran out leaves ready false, and the caches are not read again until
		// the node reports something.
		ready = mask > 0 && (mask & POLLIN);
	}
}

struct print_sink : entry_sink {
	int entry(ctx &c, watched_cache *w, kelvane_timestamp ts, const uint8_t *data, size_t len) override
	{
		std::ostream &o = c.out();
		if (c.inv.json)
			o << "{\"cache\":" << json_string(w->view.name) << ",\"index\":" << w->view.idx << ","
			  << json_entry_fields(c, w->view.name, ts, data, len) << "}\n";
		else if (c.inv.csv)
			o << csv_cell(w->view.name) << "," << csv_time(c, ts) << "," << csv_payload(c, w->view.name, data, len)
			  << "\n";
		else
			o << entry_text(c, w->view.name, w->view.name + " ", ts, data, len);
		return exit_ok;
	}
	void lost(ctx &c, watched_cache *w, uint32_t n, kelvane_timestamp resumed) override
	{
		std::ostream &o = c.out();
		if (c.inv.json)
			o << "{\"cache\":" << json_string(w->view.name) << ",\"index\":" << w->view.idx
			  << ",\"event\":\"behind\",\"lost\":" << n << ",\"last_read\":\"" << format_timestamp(w->last)
			  << "\",\"resumed_at\":\"" << format_timestamp(resumed) << "\"}\n";
		else
			o << w->view.name << ": fell behind; lost " << n << " entries"
			  << (w->have_read ? " after " + format_timestamp(w->last) : std::string())
			  << "; resumed at the oldest entry held, " << format_timestamp(resumed) << "\n";
	}
};

int cmd_watch(ctx &c)
{
	watch_state st;
	print_sink sink;
	if (int s = follow_subscribe(c, st))
		return s;
	// One header for all caches, taken from the first: follow_subscribe has made sure that the
	// others have the same columns.
	if (c.inv.csv)
		c.out() << "cache," << csv_time_header(c) << "," << csv_payload_header(c, st.caches[0].view.name) << "\n";
	return follow(c, st, &sink);
}

/* The field list as a ROS 1 message definition, which MCAP viewers decode
 * (packed little-endian fields, fixed arrays without a length): "" when a
 * field is big-endian, which that encoding cannot say. */
std::string ros1_definition(const layout &l)
{
	// Indexed by the numeric value of field_type, so the order has to follow that enumeration; a
	// type added there needs a name at the same place here.
	static const char *const names[] = {"uint8", "int8", "uint16", "int16", "uint32", "int32",
	                                    "uint64", "int64", "float32", "float64", "char", "uint8"};
	std::string text;
	// Padding has no name of its own, but members of a message need distinct ones, hence _pad0,
	// _pad1 and so on.
	int pads = 0;
	for (const field &f : l.fields) {
		// Fields of one byte have no byte order, so they and padding may be marked big-endian
		// without harm.
		if (f.big_endian && f.type != field_type::u8 && f.type != field_type::i8 && f.type != field_type::chr &&
		    f.type != field_type::pad)
			return "";
		text += names[static_cast<int>(f.type)];
		// Three 16-bit unsigned values called v become "uint16[3] v". Padding is written as an
		// array even for a single byte.
		if (f.is_array || f.type == field_type::pad)
			text += "[" + std::to_string(f.count) + "]";
		text += " " + (f.type == field_type::pad ? "_pad" + std::to_string(pads++) : f.name) + "\n";
	}
	return text;
}

/* Nanoseconds of a store timestamp, as MCAP keeps times. */
uint64_t stamp_ns(kelvane_timestamp ts)
{
	// Widened before multiplying, as the product needs more than 32 bits: 10 s 5 us becomes
	// 10000005000. The largest 32-bit second still fits in 64 bits.
	return static_cast<uint64_t>(ts.sec) * 1000000000u + static_cast<uint64_t>(ts.usec) * 1000u;
}

struct record_sink : entry_sink {
	// Borrowed from cmd_record, which also finishes it; the sink only adds channels and messages.
	mcap::writer *out;
	std::string file;
	// Remembers that a write error has been reported, so that neither a later check nor cmd_record
	// prints it a second time.
	bool failed = false;

	int allocated(ctx &c, watched_cache *w) override
	{
		const kelvane_info_record &info = w->view.info;
		// More than a description: cmd_replay reads the entry size and the slot count back from
		// these keys to create the cache again, so the keys must stay the same on both sides.
		mcap::metadata meta = {{"kelvane.cache", w->view.name},
		                       {"kelvane.entry_size", std::to_string(info.entry_size)},
		                       {"kelvane.slots", std::to_string(info.max_entries)}};
		if (c.inv.channel_known)
			meta.push_back({"kelvane.channel", std::to_string(c.inv.channel)});
		// 0 is MCAP's way of saying that a channel has no schema. It stays so without a field
		// list, or when the list cannot be put as a message definition; the list itself is then
		// still kept in the metadata.
		uint16_t schema = 0;
		std::string encoding = "kelvane.raw"; /* the entry's payload bytes as they are */
		std::string format_text;
		if (const layout *l = fields_of(c, w->view.name, &format_text)) {
			meta.push_back({"kelvane.format", format_text});
			std::string def = ros1_definition(*l);
			if (!def.empty()) {
				schema = out->add_schema("kelvane/" + w->view.name, "ros1msg", def);
				encoding = "ros1";
			}
		}
		w->channel_id = out->add_channel(schema, w->view.name, encoding, meta);
		return check(c);
	}
	int entry(ctx &c, watched_cache *w, kelvane_timestamp ts, const uint8_t *data, size_t len) override
	{
		out->add_message(w->channel_id, stamp_ns(ts), data, len);
		return check(c);
	}
	void lost(ctx &c, watched_cache *w, uint32_t n, kelvane_timestamp resumed) override
	{
		c.note(w->view.name + ": fell behind; " + std::to_string(n) + " entries after " + format_timestamp(w->last) +
		       " were overwritten before they were recorded; resumed at " + format_timestamp(resumed));
	}
	int check(ctx &c)
	{
		if (out->ok() || failed)
			return failed ? exit_fail : exit_ok;
		failed = true;
		return c.fail("cannot write " + file + ": " + strerror(errno));
	}
};

int cmd_record(ctx &c)
{
	const invocation &inv = c.inv;
	watch_state st;
	if (int s = follow_subscribe(c, st))
		return s; /* before the file exists: a typo leaves nothing behind */
	std::ofstream file(inv.file, std::ios::binary | std::ios::trunc);
	if (!file)
		return c.fail("cannot create " + inv.file + ": " + strerror(errno));
	// Declared after the stream it writes to, so it is destroyed first and never outlives it.
	mcap::writer w(file, std::string(c.io.program) + " " + KELVANE_VERSION_STRING);
	record_sink sink;
	sink.out = &w;
	sink.file = inv.file;
	int s = follow(c, st, &sink);
	/* Whatever stopped the recording, what was recorded is a whole file. */
	w.finish();
	// Looked at after finish, because the closing part of the file can fail as well. An error the
	// sink has already reported is not repeated; s carries it to the end.
	if (!w.ok() && !sink.failed)
		return c.fail("cannot write " + inv.file + ": " + strerror(errno));
	uint64_t lost = 0;
	for (const watched_cache &wc : st.caches)
		lost += wc.lost;
	c.out() << "recorded " << w.messages() << (w.messages() == 1 ? " entry of " : " entries of ") << st.caches.size()
	        << (st.caches.size() == 1 ? " cache" : " caches") << " into " << inv.file;
	if (lost)
		c.out() << "; " << lost << " entries were overwritten before they could be recorded";
	c.out() << "\n";
	// The summary is printed even when following failed, for example on a timeout with too few
	// entries, but the exit code still tells.
	return s;
}

/* ---- replay -------------------------------------------------------------- */

/* A replayed cache: the recording's channel and the store's cache. */
struct replay_target {
	const mcap::channel *ch = nullptr;
	uint32_t idx = 0;
	uint32_t entry_size = 0;
	uint32_t slots = 64; /* the recording's, else the ring's there, else 64 */
};

/* The allocated cache of exactly that name (all 20 characters), if any. */
bool find_ring(const ctx &c, const std::string &name, kelvane_cache_info *info)
{
	int32_t max = kelvane_client_max_idx(c.fd);
	for (int32_t i = 0; i <= max; i++)
		if (kelvane_client_info(c.fd, static_cast<uint32_t>(i), info) == 0 && info->allocated &&
		    name == info->name)
			return true;
	return false;
}

bool parse_meta_number(const mcap::channel &ch, const char *key, uint32_t *v)
{
	// An absent key and one that is not a number are treated alike: the result is false and *v
	// keeps its value, so a caller can put its default there first.
	std::string text = ch.get(key);
	uint64_t n;
	std::string why;
	if (text.empty() || !parse_number(text, UINT32_MAX, key, &n, &why))
		return false;
	*v = static_cast<uint32_t>(n);
	return true;
}

int cmd_replay(ctx &c)
{
	const invocation &inv = c.inv;
	struct stat st;
	if (stat(inv.file.c_str(), &st) != 0)
		return c.fail("cannot open " + inv.file + ": " + strerror(errno));
	if (!S_ISREG(st.st_mode))
		return c.fail(inv.file + " is not a file (a recording is read whole)");
	std::ifstream in(inv.file, std::ios::binary);
	if (!in)
		return c.fail("cannot open " + inv.file + ": " + strerror(errno));
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	mcap::file f;
	std::string why;
	if (!mcap::read(bytes, &f, &why))
		return c.fail(inv.file + ": " + why);

	/* Every check before the first write: a bad recording changes nothing. */
	std::map<uint16_t, replay_target> targets;
	for (const mcap::message &m : f.messages) {
		replay_target &t = targets[m.channel_id];
		if (t.ch)
			continue;
		t.ch = f.find(m.channel_id);
		const std::string &name = t.ch->topic;
		if (name.empty() || name.size() > KELVANE_NAME_LEN)
			return c.fail(inv.file + ": channel " + std::to_string(t.ch->id) + "'s topic '" + printable(name) +
			              "' is not a cache name (1 to " + std::to_string(KELVANE_NAME_LEN) + " characters)");
		if (!parse_meta_number(*t.ch, "kelvane.entry_size", &t.entry_size))
			t.entry_size = static_cast<uint32_t>(m.data.size());
	}
	for (const mcap::message &m : f.messages) {
		const replay_target &t = targets[m.channel_id];
		if (m.data.size() != t.entry_size)
			return c.fail(inv.file + ": a message of " + std::to_string(m.data.size()) + " bytes on '" +
			              printable(t.ch->topic) + "', whose entries have " + std::to_string(t.entry_size));
		if (m.log_time / 1000000000u > UINT32_MAX)
			return c.fail(inv.file + ": a message on '" + printable(t.ch->topic) + "' is stamped " +
			              std::to_string(m.log_time) + " ns, beyond the store's 32-bit seconds");
	}
	/* Caches that exist must take the recorded entries into a ring of
	 * the recorded size (a smaller one would keep fewer of them): asked
	 * before any cache is created. A recording that does not say its ring
	 * size replays into the ring there is. */
	for (auto &kv : targets) {
		replay_target &t = kv.second;
		bool recorded = parse_meta_number(*t.ch, "kelvane.slots", &t.slots);
		kelvane_cache_info info;
		if (!find_ring(c, t.ch->topic, &info))
			continue;
		if (info.entry_size != t.entry_size)
			return c.fail("cache '" + printable(t.ch->topic) + "' " + c.where() + " has " +
			              std::to_string(info.entry_size) + "-byte entries but the recording's have " +
			              std::to_string(t.entry_size));
		if (!recorded)
			t.slots = info.max_entries;
		else if (info.max_entries != (t.slots == 1 ? 2u : t.slots))
			return c.fail("cache '" + printable(t.ch->topic) + "' " + c.where() + " has a ring of " +
			              std::to_string(info.max_entries) + " slots but the recording's had " +
			              std::to_string(t.slots) + " (replay into another channel or a fresh store)");
	}
	for (auto &kv : targets) {
		replay_target &t = kv.second;
		uint32_t slots = t.slots;
		int32_t r = kelvane_client_create(c.fd, t.ch->topic.c_str(), t.entry_size, slots);
		if (r == -EINVAL)
			return c.fail("cannot create cache '" + printable(t.ch->topic) + "' " + c.where() + " with " +
			              std::to_string(t.entry_size) + "-byte entries and " + std::to_string(slots) +
			              " slots: " + create_refusal(t.ch->topic, t.entry_size, slots));
		if (r < 0)
			return c.fail("cannot create cache '" + printable(t.ch->topic) + "' " + c.where() + ": " +
			              errno_words(-r));
		t.idx = static_cast<uint32_t>(r);
		kelvane_info_record info;
		int s = get_info(c, t.idx, &info);
		if (s)
			return s;
		if (info.entry_size != t.entry_size)
			return c.fail("cache '" + printable(t.ch->topic) + "' " + c.where() + " has " +
			              std::to_string(info.entry_size) + "-byte entries but the recording's have " +
			              std::to_string(t.entry_size));
	}

	/* In time order; equal times keep the file's order. */
	std::vector<const mcap::message *> order;
	for (const mcap::message &m : f.messages)
		order.push_back(&m);
	std::stable_sort(order.begin(), order.end(),
	                 [](const mcap::message *a, const mcap::message *b) { return a->log_time < b->log_time; });
	clock_type::time_point start = clock_type::now();
	uint64_t written = 0;
	for (const mcap::message *m : order) {
		if (!inv.fast && !order.empty()) {
			double offset_s = static_cast<double>(m->log_time - order.front()->log_time) / 1e9 / inv.rate;
			clock_type::time_point due =
			        start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(offset_s));
			while (!stop_flag.load() && clock_type::now() < due) {
				auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock_type::now()).count();
				poll(nullptr, 0, static_cast<int>(left < poll_slice_ms ? left + 1 : poll_slice_ms));
			}
		}
		if (stop_flag.load())
			return c.fail("interrupted after " + std::to_string(written) + " of " + std::to_string(order.size()) +
			              " entries");
		const replay_target &t = targets[m->channel_id];
		kelvane_timestamp ts = {static_cast<uint32_t>(m->log_time / 1000000000u),
		                        static_cast<uint32_t>(m->log_time % 1000000000u / 1000u)};
		int32_t r = kelvane_client_write(c.fd, t.idx, m->data.data(), ts);
		if (r < 0)
			return c.fail("cannot write to cache '" + printable(t.ch->topic) + "': " + errno_words(-r));
		written++;
	}
	c.out() << "replayed " << written << (written == 1 ? " entry into " : " entries into ") << targets.size()
	        << (targets.size() == 1 ? " cache" : " caches") << "\n";
	return exit_ok;
}

/* ---- wait ---------------------------------------------------------------- */

/* The newest stamp of a subscribed cache, or 0.0 when it holds none. */
kelvane_timestamp newest_stamp(const ctx &c, const cache_view &view)
{
	std::vector<uint8_t> buf(view.info.entry_size + 4096);
	kelvane_timestamp ts = {0, 0};
	// A failed read is folded into "no entry": callers use the stamp for their messages and have
	// no separate wording for an error.
	if (kelvane_client_read(c.fd, view.idx, MODE_LATEST, &ts, buf.data()) < 0)
		return {0, 0};
	return ts;
}

int cmd_wait(ctx &c)
{
	const invocation &inv = c.inv;
	size_t n = inv.watched.size();
	std::vector<cache_view> views(n);
	std::vector<uint32_t> idx(n);
	for (size_t i = 0; i < n; i++) {
		int s = resolve(c, inv.watched[i], &views[i]);
		if (s)
			return s;
		uint32_t got;
		/* With notification, a write to any of them ends the poll. */
		if ((s = subscribe(c, views[i].name, true, false, &got)))
			return s;
		idx[i] = got;
	}
	bool has_deadline = inv.timeout_us >= 0;
	clock_type::time_point deadline = clock_type::now() + std::chrono::microseconds(has_deadline ? inv.timeout_us : 0);
	for (;;) {
		int r = kelvane_client_wait_until(c.fd, idx.data(), n, inv.until, slice_ms(deadline, has_deadline));
		if (r == 0)
			break;
		if (r != -ETIME && r != -EINTR)
			return device_failure(c, "waiting", r);
		if (stop_flag.load() || time_is_up(deadline, has_deadline)) {
			std::string behind;
			for (size_t i = 0; i < n; i++) {
				if (get_info(c, idx[i], &views[i].info) == exit_ok && !views[i].info.allocated) {
					behind += (behind.empty() ? "" : "; ") + no_ring(views[i]);
					continue;
				}
				kelvane_timestamp ts = newest_stamp(c, views[i]);
				if (kelvane_distance_us(ts, inv.until) >= 0 && !is_empty_slot(ts))
					continue;
				behind += (behind.empty() ? "" : "; ") + label(views[i]) +
				          (is_empty_slot(ts) ? " holds no entry" : " is at " + format_timestamp(ts));
			}
			return c.fail(std::string(stop_flag.load() ? "interrupted" : "timed out after " + seconds_text(inv.timeout_us)) +
			              " before every cache reached " + format_timestamp(inv.until) + ": " + behind);
		}
	}
	for (size_t i = 0; i < n; i++) {
		get_info(c, idx[i], &views[i].info);
		c.out() << views[i].name << " " << format_timestamp(newest_stamp(c, views[i])) << "\n";
	}
	return exit_ok;
}

/* ---- notify, dump -------------------------------------------------------- */

int cmd_notify(ctx &c)
{
	// The cache is still looked up, so a wrong name or index gets its own message before the
	// general explanation. Both ways end in failure.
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
	// Other parts of the kernel write to the same log, so only lines that begin like the module's
	// dump are passed on. The leading blanks are part of the match; a change of the module's
	// wording has to be followed here.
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
	// The position in the log is taken before DUMP, so that only what is written afterwards is
	// collected. An unreadable log does not prevent the dump: it is still made, and the user is
	// told where to find it.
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
		// A last line without a newline ends where the text does; pos then lies past the end and
		// the loop stops.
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
	// The blank at the end is part of the pattern, so the name is replaced where arguments follow
	// it and not where it is the start of a longer word.
	static const std::string own = "kelvanectl ";
	const std::string other = std::string(program) + " ";
	if (other == own)
		return text;
	// The search goes on behind the text just inserted. A program called "my-kelvanectl" contains
	// the pattern itself and would otherwise be replaced again without end.
	for (size_t at = text.find(own); at != std::string::npos; at = text.find(own, at + other.size()))
		text.replace(at, own.size(), other);
	return text;
}

} // namespace

// Does nothing but store to a lock-free atomic, so a signal handler may call it. The running
// command notices at its next look, at the latest after about one poll slice while it is sleeping.
void request_stop()
{
	stop_flag.store(true);
}

bool stop_requested()
{
	return stop_flag.load();
}

// run does not reset the flag. A process that calls run more than once needs this in between, or
// the next long command would end at its first look.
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
	case command::wait: return cmd_wait(c);
	case command::record: return cmd_record(c);
	case command::replay: return cmd_replay(c);
	case command::notify: return cmd_notify(c);
	case command::dump: return cmd_dump(c);
	case command::serve: return serve(c.inv, c.io, c.fd);
	case command::none: break;
	}
	return c.usage_error("missing command");
}

} // namespace kelvanectl
