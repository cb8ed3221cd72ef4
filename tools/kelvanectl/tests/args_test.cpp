/*
 * Tests of kelvanectl's command line: the value parsers (SEC.USEC, --hex,
 * --text, modes, NAME|IDX) and the per-command rules of parse_args, each
 * as a table of inputs with what they must give, errors included.
 */
#include "args.h"

#include "kelvane/kelvane.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvanectl {
namespace {

using args_t = std::vector<std::string>;
using bytes = std::vector<uint8_t>;

// One input row. The expected sec and usec count only when ok is true, so the refused rows carry
// zeros as filler.
struct timestamp_case {
	const char *text;
	bool ok;
	uint32_t sec, usec;
};

TEST(ParseTimestamp, Table)
{
	// The digits after the point are a decimal fraction, not a count of microseconds: "12.5" gives
	// 500000, "12.05" gives 50000 and "12.000005" gives 5. Six digits are the most allowed, and a
	// seventh is refused rather than rounded. Seconds fill a uint32_t, so 4294967295 passes and
	// 4294967296 does not. A point needs a digit on both sides, and signs, exponents and units are
	// refused.
	const timestamp_case cases[] = {
		{"0", true, 0, 0},
		{"12", true, 12, 0},
		{"12.5", true, 12, 500000},
		{"12.000005", true, 12, 5},
		{"12.05", true, 12, 50000},
		{"12.123456", true, 12, 123456},
		{"0.000001", true, 0, 1},
		{"4294967295.999999", true, 4294967295u, 999999},
		{"4294967296", false, 0, 0},
		{"12.1234567", false, 0, 0},
		{"12.", false, 0, 0},
		{".5", false, 0, 0},
		{"-1.0", false, 0, 0},
		{"1e3", false, 0, 0},
		{"12.5s", false, 0, 0},
		{"", false, 0, 0},
		{"1.2.3", false, 0, 0},
	};
	for (const timestamp_case &c : cases) {
		// 77 appears nowhere in the expected values, so a parser that returned true without
		// storing a result would fail the comparisons below.
		kelvane_timestamp ts = {77, 77};
		std::string error;
		bool ok = parse_timestamp(c.text, &ts, &error);
		EXPECT_EQ(ok, c.ok) << c.text;
		// A wrong verdict has already been reported by the EXPECT_EQ above, which does not end the
		// loop. The values are compared only when success was both expected and returned, which
		// spares a second, misleading failure for the same row.
		if (c.ok && ok) {
			EXPECT_EQ(ts.sec, c.sec) << c.text;
			EXPECT_EQ(ts.usec, c.usec) << c.text;
		}
		if (!c.ok)
			EXPECT_NE(error.find(c.text), std::string::npos) << "the message quotes the input: " << error;
	}
}

// One input row. An accepted row is checked against value and a refused one against error, so the
// other member is left unused.
struct hex_case {
	const char *text;
	bool ok;
	bytes value;
	const char *error; /* part of the message */
};

TEST(ParseHex, Table)
{
	// A space, colon or dash may stand between two whole bytes, one at a time, and not at either
	// end. "a b" therefore fails on the blank, which arrives where the second digit of the byte is
	// due. Positions in messages count from 1: the bad digit of "zz" is at 1 and that of "0g" at
	// 2. The prefix may be 0x or 0X, and a prefix with nothing after it gives zero bytes, not an
	// error.
	const hex_case cases[] = {
		{"", true, {}, ""},
		{"00", true, {0x00}, ""},
		{"0aFf", true, {0x0a, 0xff}, ""},
		{"0x0a1b", true, {0x0a, 0x1b}, ""},
		{"0X0a", true, {0x0a}, ""},
		{"de ad be ef", true, {0xde, 0xad, 0xbe, 0xef}, ""},
		{"de:ad-be", true, {0xde, 0xad, 0xbe}, ""},
		{"abc", false, {}, "odd number"},
		{"a b", false, {}, "not a hex digit"},
		{"zz", false, {}, "'z' at position 1"},
		{"0g", false, {}, "'g' at position 2"},
		{" ab", false, {}, "separator"},
		{"ab  cd", false, {}, "separator"},
		{"ab:", false, {}, "ends with a separator"},
		{"0x", true, {}, ""},
	};
	for (const hex_case &c : cases) {
		// The output starts with a stray byte so that the parser has to replace the contents. One
		// that appended would turn "00" into 55 00 and leave 55 for "0x".
		bytes out = {0x55};
		std::string error;
		bool ok = parse_hex(c.text, &out, &error);
		EXPECT_EQ(ok, c.ok) << "'" << c.text << "': " << error;
		if (c.ok && ok)
			EXPECT_EQ(out, c.value) << c.text;
		if (!c.ok)
			EXPECT_NE(error.find(c.error), std::string::npos) << "'" << c.text << "': " << error;
	}
}

// One input row. The expected result is a byte vector rather than a C string because an escape can
// put a zero byte into the payload.
struct text_case {
	const char *text;
	bool ok;
	bytes value;
};

TEST(ParseText, EscapesTable)
{
	const text_case cases[] = {
		{"hi", true, {'h', 'i'}},
		{"", true, {}},
		{"a\\nb", true, {'a', '\n', 'b'}},
		{"\\t\\r\\0", true, {'\t', '\r', 0}},
		{"\\\\", true, {'\\'}},
		{"\\x41\\x7e", true, {'A', '~'}},
		{"\\q", true, {'\\', 'q'}},
		{"end\\", true, {'e', 'n', 'd', '\\'}},
		{"\\x4", false, {}},
		{"\\xzz", false, {}},
	};
	for (const text_case &c : cases) {
		bytes out;
		std::string error;
		bool ok = parse_text(c.text, &out, &error);
		EXPECT_EQ(ok, c.ok) << c.text;
		if (c.ok && ok)
			EXPECT_EQ(out, c.value) << c.text;
	}
}

TEST(ParseMode, NamesNumbersAndOthers)
{
	// Modes can be given by name or by number. "0" and "3" are the ends of the accepted range, so
	// 4 and -1 are refused, and names are matched with their case: "Next" is no mode.
	const struct {
		const char *text;
		int32_t mode; /* -1: refused */
	} cases[] = {
		{"oldest", MODE_OLDEST}, {"latest", MODE_LATEST}, {"next", MODE_NEXT}, {"closest", MODE_CLOSEST},
		{"0", MODE_OLDEST},      {"3", MODE_CLOSEST},     {"4", -1},           {"-1", -1},
		{"Next", -1},            {"", -1},                {"newest", -1},
	};
	for (const auto &c : cases) {
		// 99 is none of the four modes, so an accepted row passes only if parse_mode really stored
		// its result.
		int32_t mode = 99;
		std::string error;
		bool ok = parse_mode(c.text, &mode, &error);
		// The expected mode doubles as the expected verdict: the valid modes are not negative,
		// which leaves -1 free to mark a refusal.
		EXPECT_EQ(ok, c.mode >= 0) << c.text;
		if (c.mode >= 0)
			EXPECT_EQ(mode, c.mode) << c.text;
		else
			EXPECT_NE(error.find("oldest, latest, next or closest"), std::string::npos) << error;
	}
}

TEST(ParseCacheRef, IndexOrName)
{
	// Text made only of digits is an index; text with another character in it, such as "t3" or
	// "-3", is a name. A number past 32 bits is refused instead of falling back to being a name,
	// so 4294967295 is the last index and 4294967296 an error. Names stop at 20 characters.
	const struct {
		const char *text;
		bool ok, by_index;
		uint32_t idx;
	} cases[] = {
		{"0", true, true, 0},
		{"42", true, true, 42},
		{"4294967295", true, true, 4294967295u},
		{"4294967296", false, false, 0},
		{"temp", true, false, 0},
		{"t3", true, false, 0},
		{"-3", true, false, 0},
		{"abcdefghijklmnopqrst", true, false, 0},  /* 20: what the store keeps */
		{"abcdefghijklmnopqrstu", false, false, 0}, /* 21 */
		{"", false, false, 0},
	};
	for (const auto &c : cases) {
		cache_ref ref;
		std::string error;
		bool ok = parse_cache_ref(c.text, &ref, &error);
		EXPECT_EQ(ok, c.ok) << c.text;
		// After a refusal the contents of ref mean nothing, so they are not looked at. A wrong
		// verdict has already been reported above.
		if (!ok || !c.ok)
			continue;
		EXPECT_EQ(ref.by_index, c.by_index) << c.text;
		// by_index says which of the two members holds the reference, so only that one is
		// compared.
		if (c.by_index)
			EXPECT_EQ(ref.idx, c.idx) << c.text;
		else
			EXPECT_EQ(ref.name, c.text);
	}
}

TEST(ChannelOfDevice, TrailingNumber)
{
	// The channel is read from the digits that end the path: /dev/kelvane12 gives 12. Without such
	// digits it is unknown, and /dev/x99999 is unknown as well although digits end it.
	const struct {
		const char *path;
		bool known;
		uint32_t channel;
	} cases[] = {
		{"/dev/kelvane0", true, 0}, {"/dev/kelvane12", true, 12}, {"/tmp/node", false, 0},
		{"/dev/kelvane", false, 0}, {"/dev/x99999", false, 0},
	};
	for (const auto &c : cases) {
		// 7 is not an expected channel, so a result that was reported as known but never stored
		// shows up.
		uint32_t ch = 7;
		EXPECT_EQ(channel_of_device(c.path, &ch), c.known) << c.path;
		if (c.known)
			EXPECT_EQ(ch, c.channel) << c.path;
	}
}

/* Command lines that must be refused, and a part of each message. */
struct refusal {
	// The arguments without the program's own name: the first element is already a command or an
	// option, and an empty list means that nothing was typed.
	args_t args;
	const char *error;
};

// Several rows break more than one rule or sit close to another rule, so the table also fixes
// which message wins. Two caches with "--mode near" report the unknown mode, not the rule that
// several caches need closest. Reordering the checks in parse_args can therefore fail rows whose
// own rule was left alone.
TEST(ParseArgs, RefusalsTable)
{
	// The numeric rows sit just past a limit: channel 256, 4294967296 slots (2^32), port 65536 and
	// an --after of 2147483648 (2^31). Duplicates are judged by cache, not by the whole operand,
	// so serve refuses "temp" next to "temp:u8 a". A field list is checked here for its syntax
	// only; whether it fits the entry size needs the real cache and is tested in
	// exchange_test.cpp.
	const refusal cases[] = {
		{{}, "missing command"},
		{{"frobnicate"}, "unknown command 'frobnicate'"},
		{{"ls", "--bogus"}, "unknown option '--bogus'"},
		{{"ls", "-x"}, "unknown option '-x'"},
		{{"ls", "extra"}, "unexpected operand 'extra'"},
		{{"ls", "--raw"}, "ls takes no --raw"},
		{{"ls", "--json", "--json"}, "--json given twice"},
		{{"ls", "--json=yes"}, "--json takes no value"},
		{{"ls", "--device"}, "--device needs a value"},
		{{"ls", "--device", "/dev/kelvane0", "--channel", "1"}, "not both"},
		{{"ls", "--channel", "x"}, "--channel: expected a number"},
		{{"ls", "--channel", "256"}, "too large"},
		{{"create", "temp", "16"}, "missing operands: NAME SIZE SLOTS"},
		{{"create", "temp", "16", "64", "9"}, "unexpected operand '9'"},
		{{"create", "temp", "-16", "64"}, "SIZE: expected a number"},
		{{"create", "temp", "16", "0"}, "SLOTS must be at least 1"},
		{{"create", "temp", "16", "4294967296"}, "SLOTS: 4294967296 is too large"},
		{{"create", "abcdefghijklmnopqrstu", "16", "64"}, "1 to 20 characters"},
		{{"create", "temp", "16", "64", "--timeout", "5"}, "--timeout needs --wait-subscriber"},
		{{"create", "temp", "16", "64", "--wait-subscriber", "--timeout", "soon"}, "--timeout: expected seconds"},
		{{"write"}, "missing operand: NAME|IDX"},
		{{"write", "temp", "--hex", "01", "--text", "a"}, "give one payload"},
		{{"write", "temp", "--hex", "01", "file.bin"}, "give one payload"},
		{{"write", "temp", "a", "b"}, "unexpected operand 'b'"},
		{{"write", "temp", "--hex", "0g"}, "not a hex digit"},
		{{"write", "temp", "--text", "\\x1"}, "needs two hex digits"},
		{{"write", "temp", "--hex", "00", "--at", "1.5.2"}, "expected SEC.USEC"},
		{{"write", "temp", "--mode", "next"}, "write takes no --mode"},
		{{"read", "temp"}, "missing --mode"},
		{{"serve"}, "missing operand: NAME|IDX..."},
		{{"serve", "temp", "temp:u8 a"}, "given twice"},
		{{"serve", "temp:f32"}, "'temp:f32': --format"},
		{{"serve", "temp:"}, "'temp:': --format: empty field list"},
		{{"serve", "temp", "--listen", "8765"}, "expected ADDR:PORT"},
		{{"serve", "temp", "--listen", ":8765"}, "expected ADDR:PORT"},
		{{"serve", "temp", "--listen", "127.0.0.1:65536"}, "expected ADDR:PORT"},
		{{"serve", "temp", "--listen", "127.0.0.1:x"}, "expected ADDR:PORT"},
		{{"serve", "temp", "--listen", "localhost:8765"}, "'localhost' is not a numeric IPv4 or IPv6 address"},
		{{"serve", "temp", "--listen", "1.2.3.4.5:80"}, "not a numeric"},
		{{"serve", "temp", "--json"}, "serve takes no --json"},
		{{"watch", "temp", "--listen", "127.0.0.1:1"}, "watch takes no --listen"},
		{{"read", "--mode", "next"}, "missing operand: NAME|IDX"},
		{{"read", "temp", "--mode", "sideways"}, "unknown mode 'sideways'"},
		{{"read", "temp", "--mode", "closest"}, "--mode closest needs --at"},
		{{"read", "temp", "--mode", "latest", "--at", "5.0"}, "--at applies only to --mode closest"},
		{{"read", "temp", "--mode", "latest", "--raw", "--json"}, "exclude each other"},
		{{"read", "temp", "--mode", "latest", "--before", "1"}, "read takes no --before"},
		{{"chunk", "temp", "--mode", "latest"}, "nothing to read"},
		{{"chunk", "temp", "--mode", "latest", "--before", "-1"}, "--before: expected a number"},
		{{"chunk", "temp", "--mode", "latest", "--after", "2147483648"}, "too large"},
		{{"read", "temp", "--mode", "latest", "--csv", "--json"}, "--raw, --json and --csv exclude each other"},
		{{"read", "temp", "--mode", "latest", "--raw", "--format", "u8 a"}, "--raw prints the payload bytes"},
		{{"read", "temp", "--mode", "latest", "--format", "u8 a b"}, "--format: field 1 'u8 a b': unexpected 'b'"},
		{{"chunk", "temp", "--mode", "latest", "--after", "1", "--format", ""}, "--format: empty field list"},
		{{"watch", "temp", "--format", "q16 a"}, "unknown type 'q16'"},
		{{"ls", "--format", "u8 a"}, "ls takes no --format"},
		{{"write", "temp", "--csv"}, "write takes no --csv"},
		{{"read", "a", "b", "--mode", "latest"}, "several caches are read at one time: give --at"},
		{{"read", "a", "b", "--at", "1", "--mode", "latest"}, "several caches are read with --mode closest only"},
		{{"read", "a", "b", "--at", "1", "--mode", "near"}, "unknown mode 'near'"},
		{{"read", "a", "b", "--at", "1", "--raw"}, "--raw reads one cache"},
		{{"read", "a", "a", "--at", "1"}, "cache 'a' given twice"},
		{{"read", "a", "b", "--at", "x"}, "expected SEC.USEC"},
		{{"wait", "a"}, "missing --until SEC.USEC"},
		{{"wait", "--until", "1"}, "missing operand: NAME|IDX..."},
		{{"wait", "a", "--until", "soon"}, "expected SEC.USEC"},
		{{"wait", "a", "--until", "1", "--json"}, "wait takes no --json"},
		{{"watch", "a", "--until", "1"}, "watch takes no --until"},
		{{"record", "a"}, "missing -o FILE"},
		{{"record", "a", "--output="}, "-o needs a file name"},
		{{"record", "-o", "f.mcap"}, "missing operand: NAME|IDX..."},
		{{"record", "a", "-o", "f", "--csv"}, "record takes no --csv"},
		{{"record", "a", "-o", "f", "-n", "0"}, "-n must be at least 1"},
		{{"replay"}, "missing operand: FILE"},
		{{"replay", "f", "g"}, "unexpected operand 'g'"},
		{{"replay", "f", "--rate", "0"}, "--rate: expected a speed factor"},
		{{"replay", "f", "--rate", "fast"}, "--rate: expected a speed factor"},
		{{"replay", "f", "--rate", "2", "--as-fast-as-possible"}, "give --rate or --as-fast-as-possible, not both"},
		{{"replay", "f", "-n", "2"}, "replay takes no -n"},
		{{"watch", "a", "--format", "u8 x", "--format", "u8 y"}, "--format without a cache name given twice"},
		{{"watch", "a", "--format", "a=u8 x", "--format", "name:a=u8 y"}, "--format for cache 'a' given twice"},
		{{"watch", "a", "--format", "=u8 x"}, "expected FIELDS or NAME=FIELDS"},
		{{"watch", "a", "--format", "a b=u8 x"}, "expected FIELDS or NAME=FIELDS"},
		{{"watch", "a", "--format", "a=u8"}, "--format: field 1 'u8': missing name"},
		{{"watch", "robot_arm_joint_temp", "--format", "robot_arm_joint_temp1=u8 x"},
		 "--format: cache name 'robot_arm_joint_temp1' is longer than 20 characters"},
		{{"read", "a", "--mode", "latest", "--raw", "--format", "a=u8 x"}, "--raw prints the payload bytes"},
		{{"ls", "--format", "a=u8 x"}, "ls takes no --format"},
		{{"watch"}, "missing operand: NAME|IDX..."},
		{{"watch", "temp", "temp"}, "cache 'temp' given twice"},
		{{"watch", "temp", "-n", "0"}, "-n must be at least 1"},
		{{"watch", "temp", "-n"}, "-n needs a value"},
		{{"watch", "temp", "-nfew"}, "-n: expected a number"},
		{{"notify", "0"}, "missing operands: NAME|IDX on|off"},
		{{"notify", "0", "maybe"}, "expected on or off, got 'maybe'"},
		{{"dump", "now"}, "unexpected operand 'now'"},
	};
	for (const refusal &c : cases) {
		parse_result r = parse_args(c.args);
		std::string line;
		// The command is put back together as one line because the rows have no names: without it
		// a failure would not tell which row it came from.
		for (const std::string &a : c.args)
			line += a + " ";
		EXPECT_FALSE(r.ok) << line;
		// A part of the message is enough, so the wording around it can change without touching
		// the table.
		EXPECT_NE(r.error.find(c.error), std::string::npos) << line << "-> " << r.error;
	}
}

/* Command lines that must be accepted, with what they must mean. */
struct acceptance {
	// The arguments as for a refusal row, again without the program's name.
	args_t args;
	// Called with the invocation only once the parse has succeeded. It checks the members that
	// matter for its row and leaves the rest alone.
	std::function<void(const invocation &)> check;
};

TEST(ParseArgs, AcceptedTable)
{
	const acceptance cases[] = {
		{{"ls"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::ls);
			 // Without --device or --channel the command uses channel 0, and its number counts as
			 // known because it can be read from the path.
			 EXPECT_EQ(v.device, "/dev/kelvane0");
			 EXPECT_TRUE(v.channel_known);
			 EXPECT_EQ(v.channel, 0u);
			 EXPECT_FALSE(v.json);
		 }},
		{{"--channel", "3", "ls", "--json"}, [](const invocation &v) {
			 // --channel 3 is turned into a device path. Options may also come before the command
			 // word.
			 EXPECT_EQ(v.device, "/dev/kelvane3");
			 EXPECT_EQ(v.channel, 3u);
			 EXPECT_TRUE(v.json);
		 }},
		{{"ls", "--device=/tmp/node"}, [](const invocation &v) {
			 EXPECT_EQ(v.device, "/tmp/node");
			 // A path with no number at its end leaves the channel unknown, so code that wants to
			 // name the channel has to look at channel_known first.
			 EXPECT_FALSE(v.channel_known);
		 }},
		{{"create", "temp", "16", "64"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::create);
			 EXPECT_EQ(v.name, "temp");
			 EXPECT_EQ(v.entry_size, 16u);
			 EXPECT_EQ(v.slots, 64u);
			 EXPECT_FALSE(v.wait_subscriber);
			 // -1 stands for no timeout. Zero could not serve, since --timeout 0 is a valid
			 // request to give up at once.
			 EXPECT_EQ(v.timeout_us, -1);
		 }},
		{{"create", "--wait-subscriber", "temp", "16", "64", "--timeout", "2.5"}, [](const invocation &v) {
			 EXPECT_TRUE(v.wait_subscriber);
			 // Timeouts are typed in seconds and kept in microseconds: 2.5 becomes 2500000.
			 EXPECT_EQ(v.timeout_us, 2500000);
		 }},
		{{"write", "temp", "--hex", "01 02"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::write);
			 EXPECT_EQ(v.target.name, "temp");
			 EXPECT_EQ(v.payload, payload_kind::hex);
			 // The payload is already decoded when parsing ends, which is why a bad hex digit is a
			 // command line error and not a failure of the write.
			 EXPECT_EQ(v.payload_bytes, (bytes{1, 2}));
			 // have_at is what tells a missing --at from a stamp that was given; the stamp itself
			 // is then 0.0.
			 EXPECT_FALSE(v.have_at);
			 EXPECT_EQ(v.at.sec, 0u);
			 EXPECT_EQ(v.at.usec, 0u);
		 }},
		{{"write", "3", "--text=a\\0b", "--at", "10.25"}, [](const invocation &v) {
			 EXPECT_TRUE(v.target.by_index);
			 EXPECT_EQ(v.target.idx, 3u);
			 EXPECT_EQ(v.payload, payload_kind::text);
			 // Three bytes, the middle one zero: the escape must not cut the payload short.
			 EXPECT_EQ(v.payload_bytes, (bytes{'a', 0, 'b'}));
			 EXPECT_TRUE(v.have_at);
			 EXPECT_EQ(v.at.sec, 10u);
			 // The fraction .25 is scaled to six digits, giving 250000.
			 EXPECT_EQ(v.at.usec, 250000u);
		 }},
		{{"write", "temp"}, [](const invocation &v) {
			 EXPECT_EQ(v.payload, payload_kind::file);
			 // With no payload option and no file operand the payload comes from "-", the same as
			 // when "-" is typed.
			 EXPECT_EQ(v.payload_file, "-");
		 }},
		{{"write", "temp", "-"}, [](const invocation &v) { EXPECT_EQ(v.payload_file, "-"); }},
		{{"write", "temp", "--", "--odd-name"}, [](const invocation &v) { EXPECT_EQ(v.payload_file, "--odd-name"); }},
		{{"read", "temp", "--mode", "closest", "--at", "11.2"}, [](const invocation &v) {
			 EXPECT_EQ(v.mode, MODE_CLOSEST);
			 EXPECT_EQ(v.at.sec, 11u);
			 EXPECT_EQ(v.at.usec, 200000u);
		 }},
		{{"read", "temp", "--mode=oldest", "--raw"}, [](const invocation &v) {
			 EXPECT_EQ(v.mode, MODE_OLDEST);
			 EXPECT_TRUE(v.raw);
		 }},
		{{"chunk", "temp", "--mode", "next", "--after", "5"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::chunk);
			 // One side of the window is enough. The side that was not given stays 0, and only a
			 // chunk with neither is refused as having nothing to read.
			 EXPECT_EQ(v.before, 0);
			 EXPECT_EQ(v.after, 5);
		 }},
		{{"watch", "temp", "1", "pressure", "-n5", "--timeout", "3", "--new"}, [](const invocation &v) {
			 EXPECT_TRUE(v.skip_held);
			 // The elements are indexed next, so a wrong size has to stop here. ASSERT leaves just
			 // this lambda; the loop over the rows goes on.
			 ASSERT_EQ(v.watched.size(), 3u);
			 EXPECT_EQ(v.watched[0].name, "temp");
			 EXPECT_TRUE(v.watched[1].by_index);
			 EXPECT_EQ(v.watched[2].name, "pressure");
			 // A value may be joined to its short option: -n5 means the same as -n 5.
			 EXPECT_EQ(v.count, 5);
			 EXPECT_EQ(v.timeout_us, 3000000);
		 }},
		{{"watch", "temp"}, [](const invocation &v) {
			 // -1 means no limit, for the count as for the timeout. A count of 0 cannot be typed:
			 // the refusals table has it as an error.
			 EXPECT_EQ(v.count, -1);
			 EXPECT_EQ(v.timeout_us, -1);
			 EXPECT_FALSE(v.skip_held);
		 }},
		{{"read", "--at", "5.5", "temp"}, [](const invocation &v) {
			 EXPECT_EQ(v.mode, MODE_CLOSEST); /* --at alone asks for the nearest entry */
			 EXPECT_EQ(v.at.sec, 5u);
			 EXPECT_EQ(v.at.usec, 500000u);
			 // A read of one cache leaves this list empty; it is filled when two or more are
			 // named, as in the next row. Code that runs a read can tell the two forms apart by
			 // it.
			 EXPECT_TRUE(v.watched.empty());
		 }},
		{{"read", "--at", "7", "cam", "3", "--mode", "closest", "--json"}, [](const invocation &v) {
			 EXPECT_EQ(v.mode, MODE_CLOSEST);
			 ASSERT_EQ(v.watched.size(), 2u);
			 EXPECT_EQ(v.watched[0].name, "cam");
			 EXPECT_TRUE(v.watched[1].by_index);
			 EXPECT_EQ(v.at.sec, 7u);
		 }},
		{{"wait", "--until", "3.25", "a", "b", "--timeout", "2"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::wait);
			 EXPECT_EQ(v.watched.size(), 2u);
			 EXPECT_EQ(v.until.sec, 3u);
			 EXPECT_EQ(v.until.usec, 250000u);
			 EXPECT_EQ(v.timeout_us, 2000000);
		 }},
		{{"record", "a", "b", "-o", "out.mcap", "-n", "5", "--stats", "--format", "u8 x", "--new"},
		 [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::record);
			 EXPECT_EQ(v.file, "out.mcap");
			 EXPECT_EQ(v.count, 5);
			 EXPECT_TRUE(v.stats);
			 EXPECT_TRUE(v.skip_held);
			 EXPECT_EQ(v.format_text, "u8 x");
			 // The size of a field list is the number of payload bytes it covers, not its number
			 // of fields: u8 takes one.
			 EXPECT_EQ(v.fields.size, 1u);
		 }},
		{{"watch", "cam", "imu", "--format", "cam=u32 n", "--format", "f32 x, f32 y", "--format", "name:123=u8 b"},
		 [](const invocation &v) {
			 EXPECT_TRUE(v.have_format);
			 // A list without a cache name goes here and those with one go to cache_formats,
			 // wherever they stand on the command line.
			 EXPECT_EQ(v.format_text, "f32 x, f32 y");
			 ASSERT_EQ(v.cache_formats.size(), 2u);
			 EXPECT_EQ(v.cache_formats[0].cache, "cam");
			 EXPECT_EQ(v.cache_formats[0].text, "u32 n");
			 // One field but four bytes, the width of a u32.
			 EXPECT_EQ(v.cache_formats[0].fields.size, 4u);
			 // The name: prefix is taken off, and the digits stay a name instead of becoming index
			 // 123.
			 EXPECT_EQ(v.cache_formats[1].cache, "123");
		 }},
		{{"replay", "in.mcap", "--rate", "0.5"}, [](const invocation &v) {
			 EXPECT_EQ(v.file, "in.mcap");
			 EXPECT_DOUBLE_EQ(v.rate, 0.5);
			 EXPECT_FALSE(v.fast);
		 }},
		{{"replay", "in.mcap", "--as-fast-as-possible"}, [](const invocation &v) {
			 EXPECT_TRUE(v.fast);
			 // rate keeps its default of 1.0, so fast has to be looked at first; the rate alone
			 // would suggest normal speed.
			 EXPECT_DOUBLE_EQ(v.rate, 1.0);
		 }},
		{{"notify", "0", "off"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::notify);
			 EXPECT_FALSE(v.notify_on);
		 }},
		{{"notify", "temp", "on"}, [](const invocation &v) { EXPECT_TRUE(v.notify_on); }},
		{{"read", "--help"}, [](const invocation &v) {
			 EXPECT_TRUE(v.help);
			 // The command is kept beside the help flag so that its own help can be shown. The
			 // missing operand and --mode are not reported.
			 EXPECT_EQ(v.cmd, command::read);
		 }},
		{{"--help"}, [](const invocation &v) {
			 EXPECT_TRUE(v.help);
			 EXPECT_EQ(v.cmd, command::none);
		 }},
		{{"serve", "temp"}, [](const invocation &v) {
			 EXPECT_EQ(v.cmd, command::serve);
			 EXPECT_EQ(v.listen, "127.0.0.1:8765");
			 // The address above is the default. This flag is what tells it from the same text
			 // given with --listen.
			 EXPECT_FALSE(v.listen_given);
			 ASSERT_EQ(v.served.size(), 1u);
			 // served runs parallel to watched: entry i holds the field list typed with operand i,
			 // or no text when there was none.
			 EXPECT_TRUE(v.served[0].text.empty());
		 }},
		{{"serve", "--listen", "[::1]:0", "temp:f32 x, u16 s", "3", "name:12:u8 a", "--format", "imu=f64 t"},
		 [](const invocation &v) {
			 EXPECT_TRUE(v.listen_given);
			 // An IPv6 address needs brackets so that the colon before the port can be told from
			 // its own colons. The text is kept as it was typed.
			 EXPECT_EQ(v.listen, "[::1]:0");
			 ASSERT_EQ(v.watched.size(), 3u);
			 EXPECT_EQ(v.watched[0].name, "temp");
			 // f32 takes 4 bytes and u16 takes 2, so the list covers 6.
			 EXPECT_EQ(v.served[0].fields.size, 6u);
			 EXPECT_TRUE(v.watched[1].by_index);
			 EXPECT_TRUE(v.served[1].text.empty());
			 // In "name:12:u8 a" the first colon belongs to the name: prefix and the second starts
			 // the field list. The cache is thus the one called "12", not index 12.
			 EXPECT_EQ(v.watched[2].name, "12");
			 EXPECT_EQ(v.served[2].text, "u8 a");
			 // imu is none of the three operands, yet the parse succeeds: it does not match
			 // --format names against the caches.
			 ASSERT_EQ(v.cache_formats.size(), 1u);
		 }},
		/* --help wins over what is missing or misplaced. */
		{{"chunk", "-h"}, [](const invocation &v) { EXPECT_TRUE(v.help); }},
	};
	for (const acceptance &c : cases) {
		parse_result r = parse_args(c.args);
		std::string line;
		for (const std::string &a : c.args)
			line += a + " ";
		// A refused parse has no invocation worth checking, so the first refused row ends the
		// whole test here.
		ASSERT_TRUE(r.ok) << line << "-> " << r.error;
		// The checks sit in lambdas, whose failures report a line inside the table. The trace adds
		// the command that was being parsed.
		SCOPED_TRACE(line);
		c.check(r.inv);
	}
}

TEST(Usage, EveryCommandHasUsageAndHelp)
{
	// The list is written out by hand, so a new command is covered only once it is added here.
	for (command c : {command::ls, command::create, command::write, command::read, command::chunk,
	                  command::watch, command::wait, command::record, command::replay, command::notify,
	                  command::dump, command::serve}) {
		std::string name = command_name(c);
		// rfind with position 0 can match only at the start, so comparing it with 0 is a test for
		// a prefix.
		EXPECT_EQ(usage(c).rfind("usage: kelvanectl " + name, 0), 0u) << name;
		// The help has to be at least 41 characters longer than the usage line, so help that
		// merely repeats the usage fails.
		EXPECT_GT(help_text(c).size(), usage(c).size() + 40) << name;
		EXPECT_NE(usage(command::none).find(" " + name), std::string::npos) << name;
	}
}

} // namespace
} // namespace kelvanectl
