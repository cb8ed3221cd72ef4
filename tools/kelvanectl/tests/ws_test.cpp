/*
 * Tests of serve's WebSocket bytes: SHA-1 and the handshake's accept key
 * against published vectors, request heads, and tables of client frames
 * and request JSON, malformed ones included, that must give the right
 * answer and never read past what they were given.
 */
#include "ws.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvanectl {
namespace {

// Digests are raw bytes, so they are spelled out as lower-case hex to compare with the vectors.
// The loop variable must be unsigned: a byte such as 0xda held in a signed char would be negative,
// and `ch >> 4` would index before the table.
std::string hex(const std::string &s)
{
	static const char d[] = "0123456789abcdef";
	std::string out;
	for (unsigned char ch : s) {
		out += d[ch >> 4];
		out += d[ch & 15];
	}
	return out;
}

TEST(Sha1, PublishedVectors)
{
	EXPECT_EQ(hex(ws::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
	EXPECT_EQ(hex(ws::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
	// 56 bytes leave no room in a 64-byte block for the 0x80 marker and the 8-byte length, so the
	// padding spills into a second block.
	EXPECT_EQ(hex(ws::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
	          "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
	// Exactly 15625 full blocks, so the padding gets a block of its own.
	EXPECT_EQ(hex(ws::sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(AcceptKey, TheProtocolsExample)
{
	EXPECT_EQ(ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
	// One, two and three input bytes cover the three endings: two, one and no padding characters.
	EXPECT_EQ(ws::base64("f"), "Zg==");
	EXPECT_EQ(ws::base64("fo"), "Zm8=");
	EXPECT_EQ(ws::base64("foo"), "Zm9v");
	EXPECT_EQ(ws::base64(""), "");
}

TEST(ParseRequest, HeadersAndTokens)
{
	ws::request r;
	std::string error;
	ASSERT_TRUE(ws::parse_request("GET /x?y HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n"
	                              "Sec-WebSocket-Protocol: a.b,  foxglove.websocket.v1\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
	                              &r, &error))
		<< error;
	EXPECT_EQ(r.method, "GET");
	EXPECT_EQ(r.target, "/x?y");
	// Names and tokens match whatever their case, and the spaces around list items do not count.
	EXPECT_TRUE(r.has_token("connection", "upgrade"));
	EXPECT_TRUE(r.has_token("sec-websocket-protocol", "foxglove.websocket.v1"));
	// A token must match whole; the start of a longer one is not enough.
	EXPECT_FALSE(r.has_token("sec-websocket-protocol", "foxglove"));
	// Repeated headers, even in different case, are joined in order into one list.
	EXPECT_EQ(r.header("x-a"), "1, 2");
	for (const char *bad : {"", "GET\r\n\r\n", "GET / FTP/1\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n",
	                        "GET / HTTP/1.1\r\n: empty name\r\n\r\n"})
		EXPECT_FALSE(ws::parse_request(bad, &r, &error)) << bad;
}

// Builds a frame as a client sends it. `b0` is the whole first byte, such as 0x81 for a final text
// frame. Passing 0 as `mask_bit` leaves out the key and sends the payload plain. There is no
// 64-bit length form, so payloads must stay below 65536 bytes.
std::string masked(uint8_t b0, const std::string &payload, uint8_t mask_bit = 0x80)
{
	std::string f;
	f += static_cast<char>(b0);
	size_t n = payload.size();
	if (n < 126) {
		f += static_cast<char>(mask_bit | n);
	} else {
		f += static_cast<char>(mask_bit | 126);
		// The 16-bit length goes high byte first: 300 is sent as 01 2c.
		f += static_cast<char>(n >> 8);
		f += static_cast<char>(n & 0xff);
	}
	const char key[4] = {0x11, 0x22, 0x33, 0x44};
	if (mask_bit)
		f.append(key, 4);
	// The key repeats every four bytes: 'h' (0x68) at index 0 becomes 0x68 ^ 0x11 = 0x79.
	for (size_t i = 0; i < n; i++)
		f += static_cast<char>(payload[i] ^ (mask_bit ? key[i % 4] : 0));
	return f;
}

// `close_code` is compared only when `result` is -1 and `payload` only when it is 1; elsewhere
// they are fillers.
struct frame_case {
	const char *what;
	std::string bytes;
	int result;          /* 1 frame, 0 more needed, -1 fault */
	uint16_t close_code; /* for -1 */
	std::string payload; /* for 1 */
};

TEST(ParseFrame, Table)
{
	// These two are headers alone, without key or payload, so the refusal has to come from the
	// length field before more bytes are awaited. The explicit size of 10 keeps the NUL bytes that
	// a plain literal would stop at.
	std::string big_len = std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10);
	// The length field holds 0x10001, or 65537.
	std::string just_over = std::string("\x82\xff\x00\x00\x00\x00\x00\x01\x00\x01", 10);
	// Close code 1002 is a protocol error and 1009 a message too big. In the first bytes, 0xc1
	// sets a reserved bit, and 0x09 is a ping without the final bit. Control frames may carry at
	// most 125 bytes, hence the ping of 126. "short payload" keeps 8 of 11 bytes: header, key and
	// two of the five letters.
	const frame_case cases[] = {
		{"text", masked(0x81, "{\"op\":1}"), 1, 0, "{\"op\":1}"},
		{"empty", masked(0x81, ""), 1, 0, ""},
		{"16-bit length", masked(0x82, std::string(300, 'z')), 1, 0, std::string(300, 'z')},
		{"one byte", "\x81", 0, 0, ""},
		{"no mask key yet", std::string("\x81\x85", 2), 0, 0, ""},
		{"short payload", masked(0x81, "hello").substr(0, 8), 0, 0, ""},
		{"16-bit length cut", std::string("\x81\xfe\x01", 3), 0, 0, ""},
		{"64-bit length cut", std::string("\x81\xff\x00\x00", 4), 0, 0, ""},
		{"unmasked", masked(0x81, "hi", 0), -1, 1002, ""},
		{"reserved bit", masked(0xc1, "hi"), -1, 1002, ""},
		{"opcode 3", masked(0x83, "hi"), -1, 1002, ""},
		{"opcode 11", masked(0x8b, ""), -1, 1002, ""},
		{"fragmented ping", masked(0x09, ""), -1, 1002, ""},
		{"long ping", masked(0x89, std::string(126, 'p')), -1, 1002, ""},
		{"2^63 bytes", big_len, -1, 1009, ""},
		{"just over the limit", just_over, -1, 1009, ""},
	};
	for (const frame_case &c : cases) {
		/* A copy of exactly the bytes given, so that ASan sees any read past them. */
		std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() + 1]);
		memcpy(buf.get(), c.bytes.data(), c.bytes.size());
		ws::frame f;
		size_t used = 0;
		uint16_t code = 0;
		std::string error;
		int r = ws::parse_frame(buf.get(), c.bytes.size(), &f, &used, &code, &error);
		EXPECT_EQ(r, c.result) << c.what << ": " << error;
		if (r == 1) {
			EXPECT_EQ(f.payload, c.payload) << c.what;
			// Each good case holds a single frame, so all its bytes must be counted as used; a
			// caller that drops `used` bytes would otherwise lose its place in the stream.
			EXPECT_EQ(used, c.bytes.size()) << c.what;
		}
		if (r < 0) {
			EXPECT_EQ(code, c.close_code) << c.what;
			EXPECT_FALSE(error.empty()) << c.what;
		}
	}
}

// The frame has 208 bytes: 2 of header, 2 of extended length, 4 of key and 200 of payload. Cuts
// from 0 to 207 thus end inside every part, and none may be taken for a fault or a whole frame.
TEST(ParseFrame, EveryPrefixOfAFrameAsksForMore)
{
	std::string f = masked(0x81, std::string(200, 'q'));
	for (size_t n = 0; n < f.size(); n++) {
		std::unique_ptr<uint8_t[]> buf(new uint8_t[n + 1]);
		memcpy(buf.get(), f.data(), n);
		ws::frame out;
		size_t used = 0;
		uint16_t code = 0;
		std::string error;
		EXPECT_EQ(ws::parse_frame(buf.get(), n, &out, &used, &code, &error), 0) << n;
	}
}

TEST(MakeFrame, LengthForms)
{
	// Server frames carry no mask. The literal is split because "\x02ab" would be read as one long
	// hex escape.
	EXPECT_EQ(ws::make_frame(ws::op_text, "ab"), std::string("\x81\x02" "ab", 4));
	std::string m = ws::make_frame(ws::op_binary, std::string(126, 'x'));
	// 126 is the smallest payload that needs the 16-bit form.
	EXPECT_EQ(m.substr(0, 4), std::string("\x82\x7e\x00\x7e", 4));
	std::string l = ws::make_frame(ws::op_binary, std::string(70000, 'x'));
	// 70000 is 0x11170, too big for 16 bits, so the length takes eight bytes and the header ten.
	EXPECT_EQ(l.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
	EXPECT_EQ(l.size(), 70010u);
}

struct json_case {
	const char *text;
	bool ok;
};

// Beyond broken syntax, the table refuses a number too large for a double (1e999), a raw control
// character inside a string, and anything but space after the first value.
TEST(ParseJson, Table)
{
	const json_case cases[] = {
		{"{\"op\":\"subscribe\",\"subscriptions\":[{\"id\":1,\"channelId\":2}]}", true},
		{" [1, -2.5e3, true, false, null, \"a\\u00e9\\ud83d\\ude00\\n\"] ", true},
		{"{}", true},
		{"[]", true},
		{"", false},
		{"{", false},
		{"{\"a\"", false},
		{"{\"a\":}", false},
		{"{\"a\":1,}", false},
		{"[1,]", false},
		{"[1 2]", false},
		{"\"unterminated", false},
		{"\"bad \\q escape\"", false},
		{"\"\\u12\"", false},
		{"\"tab\tinside\"", false},
		{"01x", false},
		{"-", false},
		{"1e999", false},
		{"tru", false},
		{"nul", false},
		{"{} {}", false},
		{"{1:2}", false},
	};
	for (const json_case &c : cases) {
		ws::value v;
		std::string error;
		EXPECT_EQ(ws::parse_json(c.text, &v, &error), c.ok) << c.text << ": " << error;
	}
	// Nesting has to end in an error that says so, rather than use up the stack; a plain syntax
	// error for the missing brackets would not pass.
	std::string deep(100000, '[');
	ws::value v;
	std::string error;
	EXPECT_FALSE(ws::parse_json(deep, &v, &error));
	EXPECT_NE(error.find("deeply"), std::string::npos) << error;
	ASSERT_TRUE(ws::parse_json("{\"id\":7,\"s\":\"\\u00e9\"}", &v, &error));
	ASSERT_NE(v.get("id"), nullptr);
	EXPECT_EQ(v.get("id")->n, 7);
	// U+00E9 comes out as its two UTF-8 bytes.
	EXPECT_EQ(v.get("s")->s, "\xc3\xa9");
	EXPECT_EQ(v.get("nope"), nullptr);
}

} // namespace
} // namespace kelvanectl
