/*
 * Tests of kelvanectl's formatting: times, payload dumps and JSON strings.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kelvanectl {
namespace {

TEST(AgeText, UnitsGrowWithTheAge)
{
	const kelvane_timestamp now = {200000, 500000};
	const struct {
		kelvane_timestamp ts;
		const char *text;
	} cases[] = {
		{{200000, 500000}, "-0.0 s"},
		{{199998, 300000}, "-2.2 s"},
		{{199940, 500001}, "-59.9 s"},
		{{199940, 500000}, "-1 min 0 s"},
		{{196400, 0}, "-1 h 0 min"},
		{{200000 - 90061, 500000}, "-1 d 1 h"},
		{{200001, 0}, "+0.5 s"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(age_text(c.ts, now), c.text) << format_timestamp(c.ts);
}

TEST(FormatTimestamp, SixDigitMicroseconds)
{
	// One microsecond needs its leading zeros; without the padding 1.000001 would read as 1.1.
	EXPECT_EQ(format_timestamp({1, 1}), "1.000001");
	EXPECT_EQ(format_timestamp({2, 500000}), "2.500000");
	EXPECT_EQ(format_timestamp({0, 0}), "0.000000");
	// The largest value 32-bit seconds can hold; signed handling would turn it negative.
	EXPECT_EQ(format_timestamp({4294967295u, 999999}), "4294967295.999999");
}

TEST(HexDump, OffsetsGroupsAndAscii)
{
	std::vector<uint8_t> data;
	for (int i = 0; i < 18; i++)
		data.push_back(static_cast<uint8_t>('A' + i));
	// A NUL and DEL, one from each end of the unprintable ASCII range, must both show as dots.
	data[1] = 0;
	data[2] = 0x7f;
	std::string d = hex_dump(data.data(), data.size(), "> ");
	EXPECT_EQ(d, "> 0000  41 00 7f 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A..DEFGHIJKLMNOP|\n"
	             "> 0010  51 52                                             |QR|\n");
	/* The ASCII column lines up on a short last line. */
	EXPECT_EQ(d.find('|'), d.find('|', d.find('\n')) - d.find('\n') - 1);
	// No bytes give no line at all, not even the prefix or an offset.
	EXPECT_EQ(hex_dump(data.data(), 0, ""), "");
	EXPECT_EQ(hex_line(data.data(), 4), "41 00 7f 44  |A..D|");
	EXPECT_EQ(hex_string(data.data(), 3), "41007f");
}

TEST(JsonString, EscapesTable)
{
	const struct {
		std::string in, out;
	} cases[] = {
		{"temp", "\"temp\""},
		{"a\"b", "\"a\\\"b\""},
		{"a\\b", "\"a\\\\b\""},
		{"l1\nl2", "\"l1\\nl2\""},
		{std::string("\x01\x7f", 2), "\"\\u0001\\u007f\""},
		{"", "\"\""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(json_string(c.in), c.out);
}

TEST(Printable, EscapesControlBytesAndBackslash)
{
	EXPECT_EQ(printable("temp"), "temp");
	// The backslash is escaped too, so a literal "\x09" in the input cannot be confused with an
	// escaped tab.
	EXPECT_EQ(printable("a\tb\\"), "a\\x09b\\x5c");
}

TEST(ErrnoWords, StoreErrorsNameTheirSymbol)
{
	/* Each code its own symbol: two codes swapped in the table show. */
	const struct {
		int err;
		const char *symbol;
	} cases[] = {
		{EAGAIN, "(EAGAIN)"}, {ENOMEM, "(ENOMEM)"}, {EFAULT, "(EFAULT)"}, {EEXIST, "(EEXIST)"},
		{ENODEV, "(ENODEV)"}, {EINVAL, "(EINVAL)"}, {ENOENT, "(ENOENT)"}, {ENXIO, "(ENXIO)"},
		{EACCES, "(EACCES)"}, {EPERM, "(EPERM)"},   {ENOTTY, "(ENOTTY)"}, {EBADF, "(EBADF)"},
		{EINTR, "(EINTR)"},   {EBUSY, "(EBUSY)"},
	};
	for (const auto &c : cases) {
		std::string words = errno_words(c.err);
		// Only the ending is compared, so the words before the symbol can change freely.
		EXPECT_EQ(words.substr(words.size() - strlen(c.symbol)), c.symbol) << c.err;
	}
	// EIO is not among the codes above; its text must still contain "errno".
	EXPECT_NE(errno_words(EIO).find("errno"), std::string::npos);
}

} // namespace
} // namespace kelvanectl
