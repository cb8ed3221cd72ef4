/*
 * Tests of --format: field lists accepted (their offsets and sizes) and
 * refused (with the message a user sees), and payloads decoded by them
 * for text, JSON and CSV: every type, arrays, both byte orders, padding.
 */
#include "fields.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvanectl {
namespace {

// Feeds short field-list strings to parse_fields and checks the layout it fills or the error it
// leaves, then passes such layouts to decode with raw bytes. What decode returns is rendered by
// decoded_line, decoded_json and csv_row, while csv_header works from the layout alone. A layout
// is used only after a successful parse, so ASSERT_TRUE guards that step and ends the test on
// failure.
TEST(ParseFields, AcceptedTable)
{
	const struct {
		const char *text;
		size_t size;
		// Fields are packed without alignment gaps, so an offset is the sum of the sizes before
		// it: in the uint8_t to double row, 1+2+4+8+4 puts f at 19, and its 8 bytes make 27. A
		// pad[3] is one field of three bytes, hence 0, 1, 4.
		std::vector<size_t> offsets; /* of every field, pads included */
	} cases[] = {
		{"f32 x, f32 y, u16 status, u8[4] raw", 14, {0, 4, 8, 10}},
		{"u8 a", 1, {0}},
		{"  i64 t ,f64 v  ", 16, {0, 8}},
		{"uint8_t a, int16_t b, uint32_t c, int64_t d, float e, double f", 27, {0, 1, 3, 7, 15, 19}},
		{"be u16 a, le u32 b, u16be c, f64le d", 16, {0, 2, 6, 8}},
		{"u8 a, pad[3], u32 b", 8, {0, 1, 4}},
		{"pad, u8 a", 2, {0, 1}},
		{"char[8] label, u8 raw[2]", 10, {0, 8}},
		{"i32[3] v", 12, {0}},
		{"u8 _x1", 1, {0}},
	};
	for (const auto &c : cases) {
		layout l;
		std::string error;
		ASSERT_TRUE(parse_fields(c.text, &l, &error)) << c.text << ": " << error;
		EXPECT_EQ(l.size, c.size) << c.text;
		// Stops on a count mismatch, because the loop below indexes l.fields by the expected
		// count.
		ASSERT_EQ(l.fields.size(), c.offsets.size()) << c.text;
		for (size_t i = 0; i < c.offsets.size(); i++)
			EXPECT_EQ(l.fields[i].offset, c.offsets[i]) << c.text << " field " << i;
	}
}

TEST(ParseFields, ByteOrderAndArrays)
{
	layout l;
	std::string error;
	// Byte order belongs to one field, written before the type or as its suffix: the be on a does
	// not carry over to b.
	ASSERT_TRUE(parse_fields("be u16 a, u32le b, f32 c, u8[4] d, char e", &l, &error)) << error;
	EXPECT_TRUE(l.fields[0].big_endian);
	EXPECT_FALSE(l.fields[1].big_endian);
	EXPECT_EQ(l.fields[2].type, field_type::f32);
	EXPECT_TRUE(l.fields[3].is_array);
	EXPECT_EQ(l.fields[3].count, 4u);
	EXPECT_FALSE(l.fields[4].is_array);
	EXPECT_EQ(l.fields[4].type, field_type::chr);
}

TEST(ParseFields, RefusalsTable)
{
	const struct {
		const char *text;
		// A fragment of the message. Some rows also fix which check answers: "u8 a; u8 b" is
		// refused for its third word, not for the name "a;", and u64[9999999] is within the length
		// limit but needs 79999992 bytes, above the 67108864 of 64 MiB.
		const char *error;
	} cases[] = {
		{"", "empty field list"},
		{"   ", "empty field list"},
		{"u8 a,", "field 2 is empty"},
		{"u8 a,, u8 b", "field 2 is empty"},
		{",u8 a", "field 1 is empty"},
		{"f33 x", "field 1 'f33 x': unknown type 'f33'"},
		{"float32 x", "unknown type 'float32'"},
		{"u8", "field 1 'u8': missing name"},
		{"be", "missing type"},
		{"u8 a b", "unexpected 'b' (fields are separated by ',')"},
		{"u8 a; u8 b", "unexpected 'u8'"},
		{"u8 1a", "'1a' is not a name"},
		{"u8 a-b", "'a-b' is not a name"},
		{"u8 a, u16 a", "field name 'a' given twice"},
		{"u8[0] a", "array length must be a number from 1 to 9999999"},
		{"u8[] a", "array length"},
		{"u8[x] a", "array length"},
		{"u8[-1] a", "array length"},
		{"u8[12345678] a", "array length"},
		{"u8[2 a", "expected TYPE[N] NAME"},
		{"u8[2] a[3]", "expected TYPE[N] NAME"},
		{"be u8 a", "byte order means nothing for one-byte u8"},
		{"char be x", "unexpected 'x'"},
		{"be u16be a", "byte order given twice"},
		{"pad[2] gap", "pad takes no name"},
		{"u64[9999999] a", "more than 64 MiB"},
		{"u32 a, f32 b, x y", "field 3 'x y': unknown type 'x'"},
	};
	for (const auto &c : cases) {
		layout l;
		std::string error;
		EXPECT_FALSE(parse_fields(c.text, &l, &error)) << c.text;
		// rfind from position 0 can match only at the start, so this demands the prefix.
		EXPECT_EQ(error.rfind("--format: ", 0), 0u) << c.text << " -> " << error;
		EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
	}
}

/* Decoding: a payload, its field list, and each way of showing it. */
TEST(Decode, TypesArraysAndByteOrderTable)
{
	const struct {
		const char *fields;
		// The bytes 01 02 give 0x0201 = 513 little-endian and 0x0102 = 258 big-endian. In the
		// char[6] row the text ends at the first zero byte, so both z are dropped, yet c is still
		// read from offset 6.
		std::vector<uint8_t> bytes;
		// JSON has no number for NaN or infinity, so it gets null where text and CSV print nan and
		// -inf.
		const char *line, *json, *csv;
	} cases[] = {
		{"u8 a, i8 b", {0xff, 0xff}, "a=255 b=-1", "\"fields\":{\"a\":255,\"b\":-1}", "255,-1"},
		{"le u16 a, be u16 b", {0x01, 0x02, 0x01, 0x02}, "a=513 b=258", "\"fields\":{\"a\":513,\"b\":258}", "513,258"},
		{"i16le a, i16be b", {0xfe, 0xff, 0xff, 0xfe}, "a=-2 b=-2", "\"fields\":{\"a\":-2,\"b\":-2}", "-2,-2"},
		{"le u32 a", {0x78, 0x56, 0x34, 0x12}, "a=305419896", "\"fields\":{\"a\":305419896}", "305419896"},
		{"be i32 a", {0x80, 0, 0, 0}, "a=-2147483648", "\"fields\":{\"a\":-2147483648}", "-2147483648"},
		{"le u64 a", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "a=18446744073709551615",
		 "\"fields\":{\"a\":18446744073709551615}", "18446744073709551615"},
		{"be i64 a", {0x80, 0, 0, 0, 0, 0, 0, 0}, "a=-9223372036854775808",
		 "\"fields\":{\"a\":-9223372036854775808}", "-9223372036854775808"},
		{"le f32 x, be f32 y", {0, 0, 0xc0, 0x3f, 0xc0, 0x20, 0, 0}, "x=1.5 y=-2.5",
		 "\"fields\":{\"x\":1.5,\"y\":-2.5}", "1.5,-2.5"},
		{"be f64 v", {0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}, "v=3.1415926535897931",
		 "\"fields\":{\"v\":3.1415926535897931}", "3.1415926535897931"},
		{"le f32 n, be f32 i", {0, 0, 0xc0, 0x7f, 0xff, 0x80, 0, 0}, "n=nan i=-inf",
		 "\"fields\":{\"n\":null,\"i\":null}", "nan,-inf"},
		{"u8[3] raw, be u16[2] w", {1, 2, 3, 0, 1, 0x01, 0}, "raw=[1, 2, 3] w=[1, 256]",
		 "\"fields\":{\"raw\":[1,2,3],\"w\":[1,256]}", "\"[1, 2, 3]\",\"[1, 256]\""},
		{"char[6] name, char c", {'a', 'b', ',', 0, 'z', 'z', 'q'}, "name=\"ab,\" c=q",
		 "\"fields\":{\"name\":\"ab,\",\"c\":\"q\"}", "\"ab,\",q"},
		{"char[2] t", {'\n', 0x01}, "t=\"\\x0a\\x01\"", "\"fields\":{\"t\":\"\\n\\u0001\"}", "\\x0a\\x01"},
		{"char[3] q", {'"', 'a', 0}, "q=\"\"a\"", "\"fields\":{\"q\":\"\\\"a\"}", "\"\"\"a\""},
		{"u8 a, pad[2], u8 b", {7, 0xaa, 0xbb, 9}, "a=7 b=9", "\"fields\":{\"a\":7,\"b\":9}", "7,9"},
	};
	for (const auto &c : cases) {
		layout l;
		std::string error;
		ASSERT_TRUE(parse_fields(c.fields, &l, &error)) << c.fields << ": " << error;
		ASSERT_EQ(l.size, c.bytes.size()) << c.fields;
		std::vector<decoded> d = decode(l, c.bytes.data(), c.bytes.size());
		EXPECT_EQ(decoded_line(d), c.line) << c.fields;
		EXPECT_EQ(decoded_json(d), c.json) << c.fields;
		EXPECT_EQ(csv_row(d), c.csv) << c.fields;
	}
}

TEST(Decode, NativeOrderIsTheHosts)
{
	layout l;
	std::string error;
	ASSERT_TRUE(parse_fields("u32 a, f64 b, i16 c", &l, &error)) << error;
	struct {
		uint32_t a;
		double b;
		int16_t c;
	} v = {0xdeadbeefu, -0.125, -300};
	// 14 is the packed size, 4+8+2. The members are copied one by one because the struct may hold
	// padding that the layout does not have.
	uint8_t bytes[14];
	memcpy(bytes, &v.a, 4);
	memcpy(bytes + 4, &v.b, 8);
	memcpy(bytes + 12, &v.c, 2);
	EXPECT_EQ(decoded_line(decode(l, bytes, sizeof bytes)), "a=3735928559 b=-0.125 c=-300");
}

TEST(Decode, CsvHeaderSkipsPads)
{
	layout l;
	std::string error;
	ASSERT_TRUE(parse_fields("u8 a, pad[3], f32 b, u8[2] c", &l, &error)) << error;
	// An array takes one column, matching the single quoted cell csv_row writes for it.
	EXPECT_EQ(csv_header(l), "a,b,c");
}

} // namespace
} // namespace kelvanectl
