/*
 * tools/kelvanectl/args.cpp - the command line: which options each
 * subcommand takes, the value parsers, and the usage and help texts.
 *
 * Options may come before or after the subcommand and its operands, as
 * "--opt value" or "--opt=value" ("-n 5" or "-n5" for the short ones);
 * "--" ends the options. An option a subcommand does not take, a missing
 * or repeated one, and a malformed value are all errors.
 */
#include "args.h"

#include "kelvane/ioctl.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include <arpa/inet.h>

namespace kelvanectl {

namespace {

// Gives each command one bit, so that a set of commands fits in an option's mask. The shift is
// only defined while the enumerator's value stays below the width of unsigned, which limits how
// many commands the scheme can hold.
constexpr unsigned bit(command c) { return 1u << static_cast<unsigned>(c); }
// Every bit is set, so a command added later accepts these options without a change to their rows.
constexpr unsigned all_commands = ~0u;

// One row per option. The parser identifies an option by the address of its row, not by its
// spelling, so "-n" and "--count" are the same option when repeats are looked for.
struct option_spec {
	const char *long_name;  /* without the dashes */
	char short_name;        /* 0: none */
	bool takes_value;
	// A set of bit() values. parse_args tests it only after the whole command line is read,
	// because an option may stand before the command.
	unsigned commands;      /* where it is accepted */
};

// A new row needs a matching branch in finish(), which picks options apart by long_name; without
// one the option would be accepted and have no effect. "help" has no branch there because
// parse_args answers it before finish() runs.
const option_spec options[] = {
	{"help", 'h', false, all_commands},
	{"version", 0, false, all_commands},
	{"device", 0, true, all_commands},
	{"channel", 0, true, all_commands},
	{"json", 0, false, bit(command::ls) | bit(command::read) | bit(command::chunk) | bit(command::watch)},
	{"raw", 0, false, bit(command::read) | bit(command::chunk)},
	{"wait-subscriber", 0, false, bit(command::create)},
	{"timeout", 0, true, bit(command::create) | bit(command::watch) | bit(command::wait) | bit(command::record)},
	{"hex", 0, true, bit(command::write)},
	{"text", 0, true, bit(command::write)},
	{"at", 0, true, bit(command::write) | bit(command::read) | bit(command::chunk)},
	{"until", 0, true, bit(command::wait)},
	{"output", 'o', true, bit(command::record)},
	{"rate", 0, true, bit(command::replay)},
	{"as-fast-as-possible", 0, false, bit(command::replay)},
	{"stats", 0, false, bit(command::watch) | bit(command::record)},
	{"mode", 0, true, bit(command::read) | bit(command::chunk)},
	{"before", 0, true, bit(command::chunk)},
	{"after", 0, true, bit(command::chunk)},
	{"count", 'n', true, bit(command::watch) | bit(command::record)},
	{"new", 0, false, bit(command::watch) | bit(command::record)},
	{"create", 0, false, bit(command::watch) | bit(command::record)},
	{"format", 0, true,
	 bit(command::read) | bit(command::chunk) | bit(command::watch) | bit(command::record) | bit(command::serve)},
	{"listen", 0, true, bit(command::serve)},
	{"csv", 0, false, bit(command::read) | bit(command::chunk) | bit(command::watch)},
	{"age", 0, false, bit(command::read) | bit(command::chunk) | bit(command::watch)},
	{"name", 0, true, bit(command::write) | bit(command::read) | bit(command::chunk) | bit(command::notify)},
};

/* The decoding options of read, chunk and watch. */
#define FORMAT_HELP                                                                        \
	"  --format FIELDS  show payloads as fields, e.g. 'f32 x, f32 y, u16 status,\n"      \
	"                 u8[4] raw': [le|be] TYPE[N] NAME, back to back; TYPE is u8 i8\n"   \
	"                 u16 i16 u32 i32 u64 i64 f32 f64 char (or uint8_t ... double;\n"   \
	"                 u16be, f32le: byte order), pad[N] skips bytes\n"                   \
	"  --format NAME=FIELDS  cache NAME's own list (once per cache; a list\n"           \
	"                 without NAME= serves the others)\n"                                \
	"  --age          times also as their age on the monotonic clock (-1.2 s;\n"   \
	"                 JSON age_us, a CSV column age_us)\n"

// What is known about one command besides its options. usage holds no "usage: " prefix and no
// final newline, since usage() and help_text() add their own; help is a block of whole lines, each
// ending in a newline.
struct command_spec {
	command cmd;
	const char *name;
	const char *usage;
	const char *help;
};

// The order here is the order in which the general usage and help texts list the commands.
// command::none has no row, and the lookups below depend on that.
const command_spec commands[] = {
	{command::ls, "ls", "kelvanectl ls [--json]",
	 "List every cache of the channel: index, name, whether it has a ring\n"
	 "(allocated) or is only a name subscribers wait on (placeholder), entry\n"
	 "size, slots, entries held and counted subscribers.\n"
	 "  --json   one JSON object instead of the table\n"},
	{command::create, "create", "kelvanectl create NAME SIZE SLOTS [--wait-subscriber [--timeout S]]",
	 "Create cache NAME with SIZE-byte entries in a ring of SLOTS slots (or give\n"
	 "a placeholder of that name its ring) and print its index. A cache that\n"
	 "already has a ring keeps it, whatever SIZE and SLOTS say.\n"
	 "  --wait-subscriber  then wait until the cache has a subscriber\n"
	 "  --timeout S        give up after S seconds (exit status 1)\n"},
	{command::write, "write", "kelvanectl write NAME|IDX|--name NAME [--hex HEX | --text TEXT | FILE] [--at SEC.USEC]",
	 "Write one entry and print how many subscribers the cache has. The\n"
	 "payload is exactly the cache's entry size: from --hex, from --text\n"
	 "(escapes \\n \\t \\r \\0 \\\\ \\xHH; zero-padded to the entry size), or\n"
	 "from FILE or stdin ('-' or nothing).\n"
	 "  --at SEC.USEC   the entry's timestamp (default, or 0.0: now)\n"},
	{command::read, "read", "kelvanectl read NAME|IDX|--name NAME --mode oldest|latest|next|closest [--at SEC.USEC] [--raw | --json | --csv] [--format FIELDS] [--age]\n"
	 "       kelvanectl read --at SEC.USEC NAME|IDX... [--json | --csv] [--format FIELDS] [--age]",
	 "Read one entry: its timestamp and payload as hex and ASCII. Each run is a\n"
	 "new reader, so --mode next reads the oldest entry (use watch to follow a\n"
	 "cache). The read subscribes for its duration, so the cache counts one\n"
	 "more subscriber meanwhile.\n"
	 "  --mode closest --at SEC.USEC  the entry nearest that time, with its\n"
	 "                 signed distance in microseconds (entry minus request);\n"
	 "                 --at alone means --mode closest. With several caches: the\n"
	 "                 entry of each nearest that time, one line each, in one call\n"
	 "  --raw          only the payload bytes\n"
	 "  --json         one JSON object\n"
	 "  --csv          a header line and one comma-separated row\n"
	 FORMAT_HELP},
	{command::chunk, "chunk", "kelvanectl chunk NAME|IDX|--name NAME --mode MODE [--at SEC.USEC] --before B --after A [--raw | --json | --csv] [--format FIELDS] [--age]",
	 "Read a window of entries in one consistent snapshot, in time order: up to\n"
	 "B entries at or before the point MODE selects and up to A after it. For\n"
	 "closest, the before entries are those at or before the requested time.\n"
	 "  --raw   the payloads back to back, in time order\n"
	 "  --json  one JSON object\n"
	 "  --csv   a header line and one comma-separated row per entry\n"
	 FORMAT_HELP},
	{command::watch, "watch", "kelvanectl watch NAME|IDX... [--create] [-n COUNT] [--timeout S] [--new] [--json | --csv] [--format FIELDS] [--age] [--stats]",
	 "Subscribe to the caches with notification and print their entries, the\n"
	 "ones held first, then each new one as it arrives, one line each, until\n"
	 "Ctrl-C. A name no cache has is an error, unless --create is given. When\n"
	 "entries were overwritten before the watcher read them, it says how many\n"
	 "were lost and resumes at the oldest held.\n"
	 "  --create     watch a name nobody created yet: make it a placeholder\n"
	 "               cache (which stays) and wait for a producer to create it\n"
	 "  -n COUNT     stop after COUNT entries (all caches together)\n"
	 "  --timeout S  stop after S seconds (exit status 1 if COUNT was not reached)\n"
	 "  --new        skip the entries held when watch starts (and any written\n"
	 "               while it subscribes)\n"
	 "  --json       one JSON object per line\n"
	 "  --csv        a header line, then one comma-separated row per entry\n"
	 "  --stats      every second and at the end, one line per cache on stderr:\n"
	 "               entries shown, rate, lag behind the newest entry, entries lost\n"
	 FORMAT_HELP},
	{command::wait, "wait", "kelvanectl wait --until SEC.USEC NAME|IDX... [--timeout S]",
	 "Wait until every cache holds an entry stamped at or after SEC.USEC, then\n"
	 "print each cache's newest stamp. Subscribes with notification, so it\n"
	 "wakes on writes (and looks again every 50 ms besides).\n"
	 "  --until SEC.USEC  the time every cache must reach\n"
	 "  --timeout S       give up after S seconds (exit status 1, naming the\n"
	 "                    caches that had not reached it)\n"},
	{command::record, "record", "kelvanectl record NAME|IDX... -o FILE [--create] [-n COUNT] [--timeout S] [--new] [--format FIELDS] [--stats]",
	 "Record the caches' entries into FILE in MCAP, the open log format robotics\n"
	 "viewers read: the entries held first, then each new one, until Ctrl-C,\n"
	 "COUNT entries or S seconds. One MCAP channel per cache (topic: the cache\n"
	 "name; its geometry in the channel's metadata), one message per entry with\n"
	 "the entry's time as log time and its payload as the message. With\n"
	 "--format the field list is kept, as a schema viewers decode where all\n"
	 "fields are little-endian. Entries overwritten before they were recorded\n"
	 "are counted and reported.\n"
	 "  -o FILE      the recording (replaced if it exists)\n"
	 "  --create     record a name nobody created yet (a placeholder stays)\n"
	 "  -n COUNT     stop after COUNT entries (all caches together)\n"
	 "  --timeout S  stop after S seconds\n"
	 "  --new        skip the entries held when recording starts\n"
	 "  --format FIELDS  the caches' field list, as for watch\n"
	 "  --stats      rate, lag and losses on stderr, as for watch\n"},
	{command::replay, "replay", "kelvanectl replay FILE [--rate R | --as-fast-as-possible]",
	 "Write the entries of an MCAP recording back into caches, in time order,\n"
	 "with their recorded timestamps and the recorded spacing between them.\n"
	 "A cache that does not exist is created with its recorded entry size and\n"
	 "slots; one that exists must have the recorded entry size. All of it is\n"
	 "checked before any cache is created or written.\n"
	 "  --rate R                R times as fast as recorded (0.5: half speed)\n"
	 "  --as-fast-as-possible   no waiting between entries\n"},
	{command::notify, "notify", "kelvanectl notify NAME|IDX|--name NAME on|off",
	 "SET_NOTIFY (a producer's writable-on-subscriber notification) acts only\n"
	 "on caches created through the same open node. Every kelvanectl run opens\n"
	 "a node of its own, so it cannot change a producer's setting: this\n"
	 "command checks the cache, says so and exits with status 1. A producer\n"
	 "calls kelvane_client_set_notify (include/kelvane/client.h) itself.\n"},
	{command::serve, "serve", "kelvanectl serve [--listen ADDR:PORT] [--format FIELDS] NAME|IDX[:FIELDS]...",
	 "Serve the caches live over WebSocket, in the protocol robotics viewers\n"
	 "connect to as a live source (subprotocol foxglove.websocket.v1): one\n"
	 "channel per cache (topic: the cache name), each entry one JSON message\n"
	 "stamped with the entry's time, its payload decoded through the cache's\n"
	 "field list (NAME:FIELDS, or --format) with \"_lost\", the entries the\n"
	 "server lost so far. http://ADDR:PORT/ is a page that plots the numeric\n"
	 "fields live. Follows the caches from the oldest entry held until Ctrl-C.\n"
	 "A client that reads too slowly loses its oldest messages and is told how\n"
	 "many.\n"
	 "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8765, this machine\n"
	 "                 only; 0.0.0.0:PORT lets other machines in; PORT 0: any)\n"
	 "  NAME:FIELDS    that cache's field list: [le|be] TYPE[N] NAME, back to\n"
	 "                 back, e.g. 'imu:f32 x, f32 y, u16 status'; TYPE as for watch\n"
	 "  --format FIELDS  the field list of every cache without one of its own\n"
	 "  --format NAME=FIELDS  cache NAME's own list\n"},
	{command::dump, "dump", "kelvanectl dump",
	 "Have the module write its state to the kernel log and print those lines\n"
	 "(needs a readable kernel log: /dev/kmsg or syslog, usually root).\n"},
};

// Returns null for command::none, which usage() and help_text() take as the request for their
// general text.
const command_spec *find_command(command c)
{
	for (const command_spec &s : commands)
		if (s.cmd == c)
			return &s;
	return nullptr;
}

// Expects the name without dashes and matches it in full: "--form" is not accepted for "--format".
// The result points into the static table and stays valid for the whole run.
const option_spec *find_long(const std::string &name)
{
	for (const option_spec &o : options)
		if (name == o.long_name)
			return &o;
	return nullptr;
}

const option_spec *find_short(char c)
{
	// The test for a nonzero short_name keeps rows without a short form, which hold 0, from ever
	// matching a character.
	for (const option_spec &o : options)
		if (o.short_name && o.short_name == c)
			return &o;
	return nullptr;
}

// Accepts ASCII digits only, so a sign, a space or a "0x" prefix makes the text something other
// than a number. The empty string is refused too, which is how "5." and ".5" fail in
// parse_timestamp.
bool all_digits(const std::string &s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit. parse_hex relies on -1 being the
// only negative result, as it uses -2 itself for "no character left".
int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// One option as found on the command line. finish() keeps pointers to value, so the vector holding
// these must neither change nor go away until finish() returns.
struct given_option {
	const option_spec *def; /* what the option is */
	std::string spelling; /* as typed, for messages */
	std::string value;
};

// Passing INT32_MAX as the limit makes the cast lossless. Zero is accepted, and *out keeps its old
// value when the text is refused.
bool parse_int32_count(const std::string &text, const char *what, int32_t *out, std::string *error)
{
	uint64_t v;
	if (!parse_number(text, INT32_MAX, what, &v, error))
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

/* The values of the options given, by name; null where not given. */
struct option_texts {
	// These point at the value strings inside the given options instead of copying them. A pointer
	// also tells an option left out (null) from one given an empty value, as in "--at=", which
	// still has to be refused.
	const std::string *mode = nullptr, *at = nullptr, *before = nullptr, *after = nullptr, *hex = nullptr,
	                  *text = nullptr, *timeout = nullptr, *count = nullptr, *until = nullptr,
	                  *output = nullptr, *rate = nullptr;
};

// Declared ahead because finish() ends by handing over to it.
bool finish_command(invocation *inv, const std::vector<std::string> &operands, const option_texts &t,
                    std::string *error);

/* The checks that need the whole command line. */
bool finish(invocation *inv, const std::vector<std::string> &operands,
            const std::vector<given_option> &given, std::string *error)
{
	// Flags go straight into inv, while most values are only collected as text here: how they are
	// checked, and with what else they may be combined, depends on the command, and that is
	// finish_command's part.
	option_texts t;
	const std::string *device_text = nullptr, *channel_text = nullptr, *name_text = nullptr;
	// The options come in the order typed. As parse_args has already refused repeats of all
	// others, --format is the only one that can come by here more than once.
	for (const given_option &g : given) {
		std::string n = g.def->long_name;
		if (n == "json")
			inv->json = true;
		else if (n == "raw")
			inv->raw = true;
		else if (n == "wait-subscriber")
			inv->wait_subscriber = true;
		else if (n == "new")
			inv->skip_held = true;
		else if (n == "create")
			inv->create = true;
		else if (n == "version")
			inv->version = true;
		else if (n == "name")
			name_text = &g.value;
		else if (n == "csv")
			inv->csv = true;
		else if (n == "age")
			inv->age = true;
		else if (n == "format") {
			/* NAME=FIELDS: a cache's own list (field lists have no '='). */
			size_t eq = g.value.find('=');
			// Empty both when there is no '=' and when nothing stands before it; the next test
			// tells the two apart. "imu=f32 x" gives the cache "imu" and the fields "f32 x", while
			// "=f32 x" is an error.
			std::string cache = eq == std::string::npos ? "" : g.value.substr(0, eq);
			// A blank or comma before the '=' means that part is a piece of a field list and not a
			// cache name: "f32 x=1" would otherwise be taken as the list of a cache called "f32
			// x".
			if (eq != std::string::npos && (cache.empty() || cache.find_first_of(" \t,") != std::string::npos)) {
				*error = "--format " + g.value + ": expected FIELDS or NAME=FIELDS";
				return false;
			}
			std::string text = eq == std::string::npos ? g.value : g.value.substr(eq + 1);
			layout l;
			if (!parse_fields(text, &l, error))
				return false;
			if (cache.empty()) {
				// parse_args lets --format through any number of times, so the second general list
				// has to be caught here.
				if (inv->have_format) {
					*error = "--format without a cache name given twice";
					return false;
				}
				inv->fields = l;
				inv->have_format = true;
				inv->format_text = text;
				// The general list is stored; what follows in this branch is for lists that name a
				// cache.
				continue;
			}
			// Dropping the prefix first makes "name:imu=..." and "imu=..." the same key, so that
			// the length limit and the search for repeats below see the bare name.
			if (cache.compare(0, 5, "name:") == 0)
				cache = cache.substr(5);
			if (cache.size() > KELVANE_NAME_LEN) {
				*error = "--format: cache name '" + cache + "' is longer than " +
				         std::to_string(KELVANE_NAME_LEN) + " characters";
				return false;
			}
			for (const invocation::cache_format &f : inv->cache_formats)
				if (f.cache == cache) {
					*error = "--format for cache '" + cache + "' given twice";
					return false;
				}
			// Keeps the list both parsed and as typed, like fields and format_text for the general
			// list.
			inv->cache_formats.push_back({cache, l, text});
		}
		else if (n == "stats")
			inv->stats = true;
		else if (n == "as-fast-as-possible")
			inv->fast = true;
		else if (n == "mode")
			t.mode = &g.value;
		else if (n == "at")
			t.at = &g.value;
		else if (n == "before")
			t.before = &g.value;
		else if (n == "after")
			t.after = &g.value;
		else if (n == "hex")
			t.hex = &g.value;
		else if (n == "text")
			t.text = &g.value;
		else if (n == "timeout")
			t.timeout = &g.value;
		else if (n == "count")
			t.count = &g.value;
		else if (n == "until")
			t.until = &g.value;
		else if (n == "output")
			t.output = &g.value;
		else if (n == "listen") {
			// Kept as typed; the address is checked under command::serve, the one command that
			// takes it.
			inv->listen = g.value;
			inv->listen_given = true;
		}
		else if (n == "rate")
			t.rate = &g.value;
		else if (n == "device")
			device_text = &g.value;
		else if (n == "channel")
			channel_text = &g.value;
	}

	if (device_text && channel_text) {
		*error = "give --device or --channel, not both";
		return false;
	}
	// The node's path is built from the parsed number, not from the text, so "--channel 007" gives
	// /dev/kelvane7.
	if (channel_text) {
		uint64_t ch;
		if (!parse_number(*channel_text, 255, "--channel", &ch, error))
			return false;
		inv->channel = static_cast<uint32_t>(ch);
		inv->device = "/dev/kelvane" + std::to_string(ch);
	} else if (device_text) {
		if (device_text->empty()) {
			*error = "--device needs a path, e.g. /dev/kelvane0";
			return false;
		}
		inv->device = *device_text;
		// A path need not end in a channel number. If it does not, channel_known becomes false and
		// channel keeps its previous value, so channel must not be relied on without looking at
		// channel_known.
		inv->channel_known = channel_of_device(inv->device, &inv->channel);
	} else {
		inv->device = "/dev/kelvane0";
	}
	// Counts the output forms asked for. One or none passes; which commands take which form was
	// already settled by the option table.
	if ((inv->json ? 1 : 0) + (inv->raw ? 1 : 0) + (inv->csv ? 1 : 0) > 1) {
		*error = "--raw, --json and --csv exclude each other";
		return false;
	}
	if (inv->raw && (inv->have_format || !inv->cache_formats.empty())) {
		*error = "--raw prints the payload bytes: it takes no --format";
		return false;
	}

	/* --name NAME stands for the first operand, read as a name. */
	std::vector<std::string> named;
	// The "name:" prefix makes parse_cache_ref read the text as a name even if it is all digits:
	// "--name 42" means the cache called 42, not index 42. It goes in front, so "notify --name 42
	// on" is checked as the operands "name:42" and "on".
	if (name_text) {
		named.push_back("name:" + *name_text);
		named.insert(named.end(), operands.begin(), operands.end());
	}
	// A reference to one of the two lists, with no copy made; named is declared outside the if
	// above so that it lives until the call returns.
	const std::vector<std::string> &ops = name_text ? named : operands;
	return finish_command(inv, ops, t, error);
}

/* Several NAME|IDX operands, each once, into inv->watched. */
bool cache_list(invocation *inv, const std::vector<std::string> &operands, std::string *error)
{
	if (operands.empty()) {
		*error = "missing operand: NAME|IDX...";
		return false;
	}
	// Holds one key per cache accepted so far, to find repeats however they were spelled.
	std::set<std::string> seen;
	for (const std::string &op : operands) {
		cache_ref ref;
		if (!parse_cache_ref(op, &ref, error))
			return false;
		// Built from the parsed reference: "3" and "03" both become "#3", and "imu" and "name:imu"
		// both become "imu". An index and a name that belong to the same cache are not recognised
		// as equal, since nothing here asks the store.
		std::string key = ref.by_index ? "#" + std::to_string(ref.idx) : ref.name;
		if (!seen.insert(key).second) {
			*error = "cache '" + op + "' given twice";
			return false;
		}
		// Appended in operand order, which command::serve depends on. The list is not cleared
		// first, so this is meant to run once per invocation.
		inv->watched.push_back(ref);
	}
	return true;
}

// Checks operands and option values for the one command given and stores the results in inv. It
// stops at the first error with a message in *error; by then inv may be partly filled, so its
// contents count only when this returns true.
bool finish_command(invocation *inv, const std::vector<std::string> &operands, const option_texts &t,
                    std::string *error)
{
	const std::string *mode_text = t.mode, *at_text = t.at, *before_text = t.before, *after_text = t.after,
	                  *hex_text = t.hex, *text_text = t.text, *timeout_text = t.timeout, *count_text = t.count;
	// Demands exactly n operands. Too few gives a message with what is missing; too many names the
	// first surplus one, operands[n].
	auto want_operands = [&](size_t n, const char *what) {
		if (operands.size() == n)
			return true;
		*error = operands.size() < n ? std::string("missing ") + what
		                             : "unexpected operand '" + operands[n] + "'";
		return false;
	};

	switch (inv->cmd) {
	case command::ls:
	case command::dump:
		// The empty text is never shown: there cannot be fewer than zero operands, so only the
		// "unexpected operand" message can come up.
		return want_operands(0, "");
	case command::create: {
		// NAME is taken literally, without parse_cache_ref, as an index makes no sense for a cache
		// to be created. "create 42 16 64" therefore names the cache "42", with no prefix needed.
		if (!want_operands(3, "operands: NAME SIZE SLOTS"))
			return false;
		const std::string &name = operands[0];
		if (name.empty() || name.size() > KELVANE_NAME_LEN) {
			*error = "cache name '" + name + "' must have 1 to " +
			         std::to_string(KELVANE_NAME_LEN) + " characters";
			return false;
		}
		inv->name = name;
		uint64_t v;
		if (!parse_number(operands[1], UINT32_MAX, "SIZE", &v, error))
			return false;
		inv->entry_size = static_cast<uint32_t>(v);
		if (!parse_number(operands[2], UINT32_MAX, "SLOTS", &v, error))
			return false;
		// Only SLOTS is refused at zero; SIZE has no lower limit here.
		if (v == 0) {
			*error = "SLOTS must be at least 1 (a ring needs slots)";
			return false;
		}
		inv->slots = static_cast<uint32_t>(v);
		// The timeout bounds the wait for a subscriber, so without that wait it would silently do
		// nothing.
		if (timeout_text && !inv->wait_subscriber) {
			*error = "--timeout needs --wait-subscriber";
			return false;
		}
		if (timeout_text && !parse_duration(*timeout_text, &inv->timeout_us, error))
			return false;
		return true;
	}
	case command::write: {
		if (operands.empty()) {
			*error = "missing operand: NAME|IDX";
			return false;
		}
		// One operand for the cache and at most one for the FILE. With --name the cache operand
		// was put in front by finish(), so the same limit holds.
		if (operands.size() > 2) {
			*error = "unexpected operand '" + operands[2] + "'";
			return false;
		}
		if (!parse_cache_ref(operands[0], &inv->target, error))
			return false;
		// Counts the places a payload could come from. None is fine and means stdin, but "write
		// imu --hex 01ff data.bin" counts 2 and is refused instead of one source winning quietly.
		int sources = (hex_text ? 1 : 0) + (text_text ? 1 : 0) + (operands.size() == 2 ? 1 : 0);
		if (sources > 1) {
			*error = "give one payload: --hex, --text or a FILE";
			return false;
		}
		if (hex_text) {
			inv->payload = payload_kind::hex;
			// Decoded already at this point, so that a malformed payload is reported as a bad
			// argument. Its length is not compared with the cache's entry size, which is not known
			// here.
			if (!parse_hex(*hex_text, &inv->payload_bytes, error))
				return false;
		} else if (text_text) {
			inv->payload = payload_kind::text;
			if (!parse_text(*text_text, &inv->payload_bytes, error))
				return false;
		} else {
			inv->payload = payload_kind::file;
			// "-" stands for stdin, whether typed or filled in here because no FILE was given.
			inv->payload_file = operands.size() == 2 ? operands[1] : "-";
		}
		if (at_text) {
			if (!parse_timestamp(*at_text, &inv->at, error))
				return false;
			inv->have_at = true;
		}
		return true;
	}
	case command::read:
	case command::chunk: {
		/* read --at T CACHE...: the entry of each cache nearest T. */
		if (inv->cmd == command::read && operands.size() > 1) {
			// With more than one operand, read takes this separate path, which ends in its own
			// return. Operands go into watched as they do for watch, and repeats are refused.
			if (!cache_list(inv, operands, error))
				return false;
			if (!at_text) {
				*error = "several caches are read at one time: give --at SEC.USEC";
				return false;
			}
			// --mode may be left out here, but if given it must agree with the one mode that works
			// for several caches.
			if (mode_text) {
				if (!parse_mode(*mode_text, &inv->mode, error))
					return false;
				if (inv->mode != MODE_CLOSEST) {
					*error = "several caches are read with --mode closest only";
					return false;
				}
			}
			if (inv->raw) {
				*error = "--raw reads one cache";
				return false;
			}
			// Fills in what the user may have left out, so that mode, target and at are set just
			// as for a read of one cache; target is the first cache named.
			inv->mode = MODE_CLOSEST;
			inv->target = inv->watched[0];
			inv->have_at = true;
			return parse_timestamp(*at_text, &inv->at, error);
		}
		if (!want_operands(1, "operand: NAME|IDX"))
			return false;
		if (!parse_cache_ref(operands[0], &inv->target, error))
			return false;
		// The shorthand is for read alone; chunk still has to say --mode closest itself.
		if (!mode_text && at_text && inv->cmd == command::read) {
			// Static because mode_text keeps pointing at the string after this block ends; a plain
			// local would be gone by the time parse_mode reads it.
			static const std::string closest = "closest";
			mode_text = &closest; /* read --at T: the entry nearest T */
		}
		if (!mode_text) {
			*error = "missing --mode oldest|latest|next|closest";
			return false;
		}
		if (!parse_mode(*mode_text, &inv->mode, error))
			return false;
		// This test and the next tie the two options together: closest needs a time to be close
		// to, and the other modes have no use for one. Past them, at_text is set exactly when the
		// mode is closest.
		if (inv->mode == MODE_CLOSEST && !at_text) {
			*error = "--mode closest needs --at SEC.USEC";
			return false;
		}
		if (inv->mode != MODE_CLOSEST && at_text) {
			*error = "--at applies only to --mode closest";
			return false;
		}
		if (at_text) {
			if (!parse_timestamp(*at_text, &inv->at, error))
				return false;
			inv->have_at = true;
		}
		if (inv->cmd == command::chunk) {
			if (before_text && !parse_int32_count(*before_text, "--before", &inv->before, error))
				return false;
			if (after_text && !parse_int32_count(*after_text, "--after", &inv->after, error))
				return false;
			// Either side may be 0, for a window that lies wholly before or wholly after the
			// point, but not both, as the window would then be empty.
			if (inv->before == 0 && inv->after == 0) {
				*error = "nothing to read: give --before B and/or --after A";
				return false;
			}
		}
		return true;
	}
	case command::record:
	case command::watch: {
		if (!cache_list(inv, operands, error))
			return false;
		// record takes everything watch does and needs a file besides. The remaining checks are
		// shared.
		if (inv->cmd == command::record) {
			if (!t.output) {
				*error = "missing -o FILE (where to record)";
				return false;
			}
			if (t.output->empty()) {
				*error = "-o needs a file name";
				return false;
			}
			inv->file = *t.output;
			// A recording has one MCAP channel per cache, and MCAP identifies channels with 16-bit
			// numbers.
			if (inv->watched.size() > 65535) {
				*error = "a recording holds at most 65535 caches";
				return false;
			}
		}
		if (count_text) {
			uint64_t n;
			// INT64_MAX as the limit keeps the cast to a signed count from turning negative. Zero
			// is refused separately below, since stopping after no entries would be pointless.
			if (!parse_number(*count_text, INT64_MAX, "-n", &n, error))
				return false;
			if (n == 0) {
				*error = "-n must be at least 1";
				return false;
			}
			inv->count = static_cast<int64_t>(n);
		}
		if (timeout_text && !parse_duration(*timeout_text, &inv->timeout_us, error))
			return false;
		return true;
	}
	case command::serve: {
		/* NAME|IDX[:FIELDS]: field lists hold no ':'; "name:NAME" is a name. */
		std::vector<std::string> caches;
		// Splits each operand into the cache, which goes to caches, and its field list, which goes
		// to served. Both get one item per operand, even when there is no list, and cache_list
		// refuses repeats instead of skipping them, so served[i] belongs to watched[i].
		for (const std::string &op : operands) {
			// Starts the search behind a "name:" prefix so that the prefix's own colon is not
			// taken for the separator. "name:7:f32 x" splits at position 6 into "name:7" and "f32
			// x".
			size_t from = op.compare(0, 5, "name:") == 0 ? 5 : 0;
			size_t colon = op.find(':', from);
			invocation::cache_format f;
			if (colon != std::string::npos) {
				f.text = op.substr(colon + 1);
				if (!parse_fields(f.text, &f.fields, error)) {
					*error = "'" + op + "': " + *error;
					return false;
				}
			}
			// Without a colon the position is npos, and substr then returns the whole operand.
			caches.push_back(op.substr(0, colon));
			inv->served.push_back(f);
		}
		if (!cache_list(inv, caches, error))
			return false;
		// Checks the address early so that a bad one is reported with the usage. The parsed host
		// and port are dropped; inv->listen stays as typed.
		if (inv->listen_given) {
			std::string host;
			uint16_t port;
			if (!parse_listen(inv->listen, &host, &port, error))
				return false;
		}
		return true;
	}
	case command::wait: {
		if (!cache_list(inv, operands, error))
			return false;
		// There is no sensible default for the time to reach, unlike the timeout, which may be
		// left out.
		if (!t.until) {
			*error = "missing --until SEC.USEC";
			return false;
		}
		if (!parse_timestamp(*t.until, &inv->until, error))
			return false;
		if (timeout_text && !parse_duration(*timeout_text, &inv->timeout_us, error))
			return false;
		return true;
	}
	case command::replay: {
		if (!want_operands(1, "operand: FILE"))
			return false;
		inv->file = operands[0];
		if (t.rate && inv->fast) {
			*error = "give --rate or --as-fast-as-possible, not both";
			return false;
		}
		if (t.rate) {
			char *end = nullptr;
			// strtod stops at the first character it cannot use, so *end must be the terminator:
			// "2x" is refused. An empty text also leaves *end at the terminator, hence the
			// separate test for it. The range is written as a negated "inside" so that "nan", for
			// which every comparison is false, fails as well.
			double r = strtod(t.rate->c_str(), &end);
			if (t.rate->empty() || *end || !(r >= 0.001 && r <= 1000000)) {
				*error = "--rate: expected a speed factor from 0.001 to 1000000 (2 is twice as fast), got '" +
				         *t.rate + "'";
				return false;
			}
			inv->rate = r;
		}
		return true;
	}
	case command::notify: {
		if (!want_operands(2, "operands: NAME|IDX on|off"))
			return false;
		if (!parse_cache_ref(operands[0], &inv->target, error))
			return false;
		// The digits 1 and 0 are accepted besides the words the usage shows.
		if (operands[1] == "on" || operands[1] == "1")
			inv->notify_on = true;
		else if (operands[1] == "off" || operands[1] == "0")
			inv->notify_on = false;
		else {
			*error = "expected on or off, got '" + operands[1] + "'";
			return false;
		}
		return true;
	}
	// parse_args returns before finish() when there is no command, so this case is here to cover
	// the enumerator; it leads to the error below instead of passing.
	case command::none:
		break;
	}
	*error = "missing command";
	return false;
}

} // namespace

// Returns an empty string, never null, for a command without a row, so callers can build a
// std::string from the result directly.
const char *command_name(command cmd)
{
	const command_spec *s = find_command(cmd);
	return s ? s->name : "";
}

// Gives one command's usage, or for command::none the general form with the list of commands.
std::string usage(command cmd)
{
	if (const command_spec *s = find_command(cmd))
		return std::string("usage: ") + s->usage + "\n";
	std::string text = "usage: kelvanectl [--device /dev/kelvaneN | --channel N] COMMAND [ARGS] [--help]\n"
	                   "       kelvanectl help [COMMAND] | --version\n";
	text += "commands:";
	for (const command_spec &s : commands)
		text += std::string(" ") + s.name;
	// "help" is added by hand because it has no row in commands: parse_args turns it into the
	// --help option.
	return text + " help\n";
}

// Puts a command's usage in front of its help block, or for command::none builds the general help
// from all rows. The lines on --device and --channel are added here once, as every command accepts
// both options.
std::string help_text(command cmd)
{
	if (const command_spec *s = find_command(cmd))
		return usage(cmd) + "\n" + s->help +
		       "  --device PATH  the channel's node (default /dev/kelvane0)\n"
		       "  --channel N    same as --device /dev/kelvaneN\n";
	std::string text = usage(command::none) + "\nLook at and drive a live kelvane store.\n\n";
	for (const command_spec &s : commands)
		text += std::string("  ") + s.usage + "\n";
	text += "\nNAME|IDX: all digits is a cache index, anything else a cache name;\n"
	        "name:NAME (or --name NAME) is always a name, for names made of digits.\n"
	        "SEC.USEC: seconds with up to six decimals (10.5 is 10.500000).\n"
	        "'kelvanectl help COMMAND' or 'kelvanectl COMMAND --help' tells more about\n"
	        "one command; 'kelvanectl --version' prints the version.\n"
	        "\nExit status:\n"
	        "  0  done\n"
	        "  1  the store or the system refused (the message names the cache and why),\n"
	        "     a wait timed out, or notify, which cannot work from here\n"
	        "  2  bad arguments (the message comes with the command's usage)\n";
	return text;
}

// Splits ADDR:PORT and accepts numeric addresses only: "localhost:8765" is refused, since no name
// is looked up. *host comes back without brackets, and both results are written only on success.
// Port 0 passes.
bool parse_listen(const std::string &text, std::string *host, uint16_t *port, std::string *error)
{
	// The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:8765"
	// splits into "[::1]" and "8765", and the brackets are then removed to leave "::1".
	size_t colon = text.rfind(':');
	std::string h = colon == std::string::npos ? "" : text.substr(0, colon);
	if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
		h = h.substr(1, h.size() - 2);
	uint64_t p = 0;
	// parse_number's own message is dropped in favour of one that shows the whole expected form.
	std::string ignored;
	// The test for a missing colon has to come first: npos + 1 wraps round to 0, and the whole
	// text would be read as the port.
	if (colon == std::string::npos || h.empty() ||
	    !parse_number(text.substr(colon + 1), 65535, "port", &p, &ignored)) {
		*error = "--listen " + text + ": expected ADDR:PORT, e.g. 127.0.0.1:8765 or [::1]:8765";
		return false;
	}
	// Scratch space for inet_pton, which writes 4 bytes for IPv4 and 16 for IPv6. Only its verdict
	// is used.
	unsigned char addr[16];
	if (inet_pton(AF_INET, h.c_str(), addr) != 1 && inet_pton(AF_INET6, h.c_str(), addr) != 1) {
		*error = "--listen " + text + ": '" + h + "' is not a numeric IPv4 or IPv6 address";
		return false;
	}
	*host = h;
	*port = static_cast<uint16_t>(p);
	return true;
}

// Also the source of the words parse_mode accepts, so a spelling changed here changes the command
// line too.
const char *mode_name(int32_t mode)
{
	switch (mode) {
	case MODE_OLDEST: return "oldest";
	case MODE_LATEST: return "latest";
	case MODE_NEXT: return "next";
	case MODE_CLOSEST: return "closest";
	}
	return "?";
}

// Accepts a mode's name or its number as the constants define it. *mode is left alone when nothing
// matches.
bool parse_mode(const std::string &text, int32_t *mode, std::string *error)
{
	// Walks the values from MODE_OLDEST to MODE_CLOSEST, so it needs the constants to be
	// consecutive with these two at the ends; a mode outside that range would not be found.
	for (int32_t m = MODE_OLDEST; m <= MODE_CLOSEST; m++) {
		if (text == mode_name(m) || text == std::to_string(m)) {
			*mode = m;
			return true;
		}
	}
	*error = "unknown mode '" + text + "' (oldest, latest, next or closest)";
	return false;
}

// Reads an unsigned decimal number of at most max, with leading zeros allowed. what names the
// value in messages. *value is written only on success, and max must be at least 9, because max -
// d below is unsigned and would wrap for a larger digit.
bool parse_number(const std::string &text, uint64_t max, const char *what, uint64_t *value,
                  std::string *error)
{
	if (!all_digits(text)) {
		*error = std::string(what) + ": expected a number, got '" + text + "'";
		return false;
	}
	uint64_t v = 0;
	for (char c : text) {
		uint64_t d = static_cast<uint64_t>(c - '0');
		// Tests before multiplying, so v itself can never overflow. With max 255, "256" reaches v
		// = 25 and d = 6: (255 - 6) / 10 is 24, and 25 is more, so it is refused. For "255" the
		// last step compares 25 with (255 - 5) / 10 = 25 and passes.
		if (v > (max - d) / 10) {
			*error = std::string(what) + ": " + text + " is too large (at most " +
			         std::to_string(max) + ")";
			return false;
		}
		v = v * 10 + d;
	}
	*value = v;
	return true;
}

// Splits at the first dot and reads the parts separately, never through a floating-point number,
// so microseconds stay exact. The dot may be missing, but digits are required on each side of one
// that is there: "5." and ".5" are errors. *ts is written only when the whole text is good.
bool parse_timestamp(const std::string &text, kelvane_timestamp *ts, std::string *error)
{
	size_t dot = text.find('.');
	std::string sec = text.substr(0, dot);
	std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
	if (!all_digits(sec) || (dot != std::string::npos && !all_digits(frac))) {
		*error = "expected SEC.USEC (e.g. 12.000500), got '" + text + "'";
		return false;
	}
	// Refused instead of rounded. The limit also keeps usec below 1000000.
	if (frac.size() > 6) {
		*error = "'" + text + "' has more than six decimals (the store keeps microseconds)";
		return false;
	}
	uint64_t s;
	// Both parts are known to be digits by now, so parse_number can only fail because the value is
	// too large, and the message can say so.
	std::string why;
	if (!parse_number(sec, UINT32_MAX, "seconds", &s, &why)) {
		*error = "'" + text + "': seconds must fit 32 bits (at most 4294967295)";
		return false;
	}
	uint32_t us = 0;
	// Reads the decimals as if padded on the right with zeros to six places: the "5" of "10.5"
	// becomes 500000, and "000500" becomes 500.
	for (size_t i = 0; i < 6; i++)
		us = us * 10 + (i < frac.size() ? static_cast<uint32_t>(frac[i] - '0') : 0);
	ts->sec = static_cast<uint32_t>(s);
	ts->usec = us;
	return true;
}

// Takes the same form as a timestamp and turns it into microseconds, so "0.5" gives 500000. The
// cast to 64 bits must come before the multiplication, as from 4295 seconds on the product no
// longer fits 32 bits. Any parse error is replaced by a message about --timeout, the one option
// read through here.
bool parse_duration(const std::string &text, int64_t *us, std::string *error)
{
	kelvane_timestamp ts;
	if (!parse_timestamp(text, &ts, error)) {
		*error = "--timeout: expected seconds (e.g. 5 or 0.5), got '" + text + "'";
		return false;
	}
	*us = static_cast<int64_t>(ts.sec) * 1000000 + ts.usec;
	return true;
}

// Reads pairs of hex digits, after an optional "0x" at the very start, with single separators
// allowed between whole bytes: "0x01:ff" gives 1 and 255. An empty text is accepted and gives no
// bytes. On an error *bytes may hold what was decoded up to that point.
bool parse_hex(const std::string &text, std::vector<uint8_t> *bytes, std::string *error)
{
	bytes->clear();
	size_t i = 0;
	if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
		i = 2;
	bool after_separator = false;
	while (i < text.size()) {
		char c = text[i];
		if (c == ' ' || c == ':' || c == '-') {
			// An empty result means a separator before the first byte, and after_separator means
			// two in a row.
			if (bytes->empty() || after_separator) {
				*error = "--hex: misplaced separator at position " + std::to_string(i + 1) +
				         " in '" + text + "'";
				return false;
			}
			after_separator = true;
			i++;
			continue;
		}
		int hi = hex_value(c);
		// -2 says the text ended after one digit, while -1 says a character is there but is no hex
		// digit. The two lead to different messages below.
		int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -2;
		if (hi < 0 || lo == -1) {
			// The first digit is blamed if it is bad, otherwise the second. In "0:1" the colon
			// stands where the second digit belongs, so it is reported as not being a hex digit.
			// Positions in messages count from 1.
			size_t bad = hi < 0 ? i : i + 1;
			*error = "--hex: '" + std::string(1, text[bad]) + "' at position " +
			         std::to_string(bad + 1) + " is not a hex digit";
			return false;
		}
		if (lo == -2) {
			*error = "--hex: odd number of hex digits in '" + text + "' (two per byte)";
			return false;
		}
		bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
		after_separator = false;
		i += 2;
	}
	// The loop cannot see that nothing follows the last separator, so that is caught here.
	if (after_separator) {
		*error = "--hex: '" + text + "' ends with a separator";
		return false;
	}
	return true;
}

// Copies the text byte by byte and resolves the escapes. The result has the text's own length; no
// padding is added here, and the only possible error is an incomplete \x.
bool parse_text(const std::string &text, std::vector<uint8_t> *bytes, std::string *error)
{
	bytes->clear();
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		// A backslash at the very end has nothing to escape and is kept as it is.
		if (c != '\\' || i + 1 == text.size()) {
			bytes->push_back(static_cast<uint8_t>(c));
			continue;
		}
		// Moves i onto the escape letter, so the loop's own i++ then goes on behind it.
		char e = text[++i];
		switch (e) {
		case 'n': bytes->push_back('\n'); break;
		case 't': bytes->push_back('\t'); break;
		case 'r': bytes->push_back('\r'); break;
		// Exactly one digit, not an octal number as in C: "\012" gives a zero byte followed by the
		// characters 1 and 2.
		case '0': bytes->push_back(0); break;
		case '\\': bytes->push_back('\\'); break;
		case 'x': {
			// A digit beyond the end of the text counts as -1, like a wrong character, so "\x4" at
			// the end is an error. Exactly two digits are read: "\x41B" is the byte 0x41 and then
			// the letter B.
			int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
			int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
			if (hi < 0 || lo < 0) {
				*error = "--text: \\x at position " + std::to_string(i) +
				         " needs two hex digits";
				return false;
			}
			bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
			i += 2;
			break;
		}
		// An unknown escape is not an error: both characters are kept, so "\q" stays as typed.
		default:
			bytes->push_back('\\');
			bytes->push_back(static_cast<uint8_t>(e));
		}
	}
	return true;
}

// Turns a NAME|IDX operand into a reference; whether such a cache exists is not looked at. *ref is
// reset first, so nothing of an earlier value survives, not even on an error.
bool parse_cache_ref(const std::string &text, cache_ref *ref, std::string *error)
{
	*ref = cache_ref();
	if (all_digits(text)) {
		uint64_t v;
		// Digits too large for an index are an error and do not fall back to being a name;
		// "name:4294967296" is the way to write such a name.
		if (!parse_number(text, UINT32_MAX, "cache index", &v, error))
			return false;
		ref->by_index = true;
		ref->idx = static_cast<uint32_t>(v);
		return true;
	}
	// The prefix is removed once, so "name:name:x" means the cache "name:x". The length check
	// below applies to what remains.
	const std::string name = text.compare(0, 5, "name:") == 0 ? text.substr(5) : text;
	if (name.empty() || name.size() > KELVANE_NAME_LEN) {
		*error = "cache name '" + name + "' must have 1 to " + std::to_string(KELVANE_NAME_LEN) +
		         " characters";
		return false;
	}
	ref->name = name;
	return true;
}

// Takes the digits at the end of the path as the channel number, so "/dev/kelvane12" gives 12.
// Nothing else in the path is looked at, and *channel is not touched when this returns false.
bool channel_of_device(const std::string &path, uint32_t *channel)
{
	size_t end = path.size(), start = end;
	while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9')
		start--;
	// No digits at the end means no number. The limit of three digits also guarantees that
	// std::stoul below can neither fail nor overflow.
	if (start == end || end - start > 3)
		return false;
	*channel = static_cast<uint32_t>(std::stoul(path.substr(start)));
	return true;
}

// Sorts the arguments into words and options in one pass, then finds the command, answers help and
// version, checks that the command takes each option, and leaves values and operands to finish().
// Errors come back in res.error with ok not set to true; inv.cmd holds the command once it is
// recognised, so the message can be paired with its usage.
parse_result parse_args(const std::vector<std::string> &args)
{
	parse_result res;
	invocation &inv = res.inv;
	std::vector<std::string> words; /* the command and its operands */
	std::vector<given_option> given;
	// Set by "--". From then on even "--json" is an ordinary word, which lets a file or cache name
	// start with a dash.
	bool options_done = false;
	/* The first option error waits until the command is known, so that
	 * the message comes with that command's usage. */
	std::string option_error;

	for (size_t i = 0; i < args.size() && option_error.empty(); i++) {
		const std::string &a = args[i];
		/* "-" is stdin; "-16" is a (bad) number, left to the operand's check. */
		if (options_done || a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
			words.push_back(a);
			continue;
		}
		if (a == "--") {
			options_done = true;
			continue;
		}
		given_option g;
		std::string inline_value;
		bool has_inline = false;
		if (a[1] == '-') {
			std::string name = a.substr(2);
			// Only the first '=' separates name and value, so "--format=imu=f32 x" yields the
			// value "imu=f32 x" with its own '=' intact.
			size_t eq = name.find('=');
			if (eq != std::string::npos) {
				inline_value = name.substr(eq + 1);
				name = name.substr(0, eq);
				has_inline = true;
			}
			g.def = find_long(name);
			g.spelling = "--" + name;
		} else {
			// Everything after the letter is its value, so short options cannot be bundled: "-hn"
			// is read as -h with the value "n" and refused.
			g.def = find_short(a[1]);
			g.spelling = a.substr(0, 2);
			if (a.size() > 2) {
				inline_value = a.substr(2);
				has_inline = true;
			}
		}
		if (!g.def) {
			option_error = "unknown option '" + g.spelling + "'";
			break;
		}
		if (g.def->takes_value) {
			if (has_inline) {
				// An empty value, as in "--hex=", counts as given; whether it is acceptable is for
				// the option's own check to say.
				g.value = inline_value;
			} else if (i + 1 < args.size()) {
				// The next argument is taken whatever it looks like, so "--text --raw" has the
				// text "--raw". Advancing i keeps it from being read again as an option.
				g.value = args[++i];
			} else {
				option_error = g.spelling + " needs a value";
				break;
			}
		} else if (has_inline) {
			option_error = g.spelling + " takes no value";
			break;
		}
		// Comparing rows instead of spellings catches "-n 5 --count 6" as well. --format is exempt
		// because each cache may have its own list; finish() looks for repeats among those.
		for (const given_option &o : given)
			if (o.def == g.def && g.def != find_long("format")) /* once per cache */
				option_error = g.spelling + " given twice";
		// The error was found inside the inner loop, so leaving the outer one takes this second
		// test.
		if (!option_error.empty())
			break;
		if (g.def == find_long("help"))
			inv.help = true;
		given.push_back(g);
	}

	/* "help [COMMAND]" is "[COMMAND] --help". */
	if (!words.empty() && words[0] == "help" && option_error.empty()) {
		if (words.size() > 2) {
			res.error = "help takes one command at most";
			return res;
		}
		// With "help" removed, the command asked about becomes words[0], and "help watch" goes on
		// exactly like "watch --help". Plain "help" leaves no words and ends in the general help.
		words.erase(words.begin());
		inv.help = true;
	}
	if (!words.empty()) {
		for (const command_spec &s : commands)
			if (words[0] == s.name)
				inv.cmd = s.cmd;
		// No row matched, so cmd still has its initial value. This is tested before the pending
		// option error, so an unknown command is reported first.
		if (inv.cmd == command::none) {
			res.error = "unknown command '" + words[0] + "'";
			return res;
		}
	}
	if (!option_error.empty()) {
		res.error = option_error;
		return res;
	}
	// Looked up here because the returns below answer --version without ever reaching finish().
	for (const given_option &g : given)
		if (g.def == find_long("version"))
			inv.version = true;
	if (words.empty()) {
		if (inv.help || inv.version) {
			res.ok = true;
			return res;
		}
		res.error = "missing command";
		return res;
	}
	// Returning at this point skips the checks of options and operands, so "read --help" works
	// without naming a cache.
	if (inv.help || inv.version) {
		res.ok = true;
		return res;
	}
	// This had to wait for the command, as options may come before it. The first misfit in typed
	// order is reported, for example "ls takes no --raw".
	for (const given_option &g : given) {
		if (!(g.def->commands & bit(inv.cmd))) {
			res.error = std::string(command_name(inv.cmd)) + " takes no " + g.spelling;
			return res;
		}
	}
	// Drops the command itself, which leaves the operands finish() expects.
	words.erase(words.begin());
	res.ok = finish(&inv, words, given, &res.error);
	return res;
}

} // namespace kelvanectl
