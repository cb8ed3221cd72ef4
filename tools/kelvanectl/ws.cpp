/*
 * tools/kelvanectl/ws.cpp - WebSocket bytes: the accept key, request
 * heads, frames, and the JSON of the clients' requests.
 */
#include "ws.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvanectl {
namespace ws {

namespace {

uint32_t rol(uint32_t v, int n)
{
	return (v << n) | (v >> (32 - n));
}

std::string lower(std::string s)
{
	for (char &ch : s)
		ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
	return s;
}

std::string trim(const std::string &s)
{
	size_t a = s.find_first_not_of(" \t");
	if (a == std::string::npos)
		return "";
	size_t b = s.find_last_not_of(" \t");
	return s.substr(a, b - a + 1);
}

} // namespace

std::string sha1(const std::string &data)
{
	uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
	std::string m = data;
	uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
	m += '\x80';
	while (m.size() % 64 != 56)
		m += '\0';
	for (int i = 7; i >= 0; i--)
		m += static_cast<char>((bits >> (i * 8)) & 0xff);
	for (size_t off = 0; off < m.size(); off += 64) {
		uint32_t w[80];
		for (int i = 0; i < 16; i++) {
			const unsigned char *p = reinterpret_cast<const unsigned char *>(m.data() + off + 4 * i);
			w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
		}
		for (int i = 16; i < 80; i++)
			w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
		uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
		for (int i = 0; i < 80; i++) {
			uint32_t f, k;
			if (i < 20) {
				f = (b & c) | (~b & d);
				k = 0x5A827999;
			} else if (i < 40) {
				f = b ^ c ^ d;
				k = 0x6ED9EBA1;
			} else if (i < 60) {
				f = (b & c) | (b & d) | (c & d);
				k = 0x8F1BBCDC;
			} else {
				f = b ^ c ^ d;
				k = 0xCA62C1D6;
			}
			uint32_t t = rol(a, 5) + f + e + k + w[i];
			e = d;
			d = c;
			c = rol(b, 30);
			b = a;
			a = t;
		}
		h[0] += a;
		h[1] += b;
		h[2] += c;
		h[3] += d;
		h[4] += e;
	}
	std::string out;
	for (uint32_t v : h)
		for (int i = 3; i >= 0; i--)
			out += static_cast<char>((v >> (i * 8)) & 0xff);
	return out;
}

std::string base64(const std::string &data)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	size_t i = 0;
	for (; i + 2 < data.size(); i += 3) {
		uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
		out += digits[v >> 18];
		out += digits[(v >> 12) & 63];
		out += digits[(v >> 6) & 63];
		out += digits[v & 63];
	}
	if (i + 1 == data.size()) {
		uint32_t v = uint32_t(uint8_t(data[i])) << 16;
		out += digits[v >> 18];
		out += digits[(v >> 12) & 63];
		out += "==";
	} else if (i + 2 == data.size()) {
		uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8);
		out += digits[v >> 18];
		out += digits[(v >> 12) & 63];
		out += digits[(v >> 6) & 63];
		out += '=';
	}
	return out;
}

std::string accept_key(const std::string &key)
{
	return base64(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

std::string request::header(const std::string &lower_name) const
{
	auto it = headers.find(lower_name);
	return it == headers.end() ? "" : it->second;
}

bool request::has_token(const std::string &lower_name, const std::string &token) const
{
	std::string v = lower(header(lower_name)) + ",";
	std::string want = lower(token);
	size_t start = 0;
	for (size_t comma = v.find(','); comma != std::string::npos; comma = v.find(',', start)) {
		if (trim(v.substr(start, comma - start)) == want)
			return true;
		start = comma + 1;
	}
	return false;
}

bool parse_request(const std::string &head, request *out, std::string *error)
{
	size_t eol = head.find("\r\n");
	if (eol == std::string::npos) {
		*error = "no request line";
		return false;
	}
	std::string line = head.substr(0, eol);
	size_t s1 = line.find(' '), s2 = line.rfind(' ');
	if (s1 == std::string::npos || s2 == s1) {
		*error = "malformed request line";
		return false;
	}
	out->method = line.substr(0, s1);
	out->target = line.substr(s1 + 1, s2 - s1 - 1);
	out->version = line.substr(s2 + 1);
	if (out->version.compare(0, 5, "HTTP/") != 0 || out->target.empty()) {
		*error = "malformed request line";
		return false;
	}
	size_t pos = eol + 2;
	while (pos < head.size()) {
		size_t end = head.find("\r\n", pos);
		if (end == std::string::npos)
			end = head.size();
		if (end == pos)
			break;
		std::string h = head.substr(pos, end - pos);
		size_t colon = h.find(':');
		if (colon == std::string::npos || colon == 0) {
			*error = "malformed header line";
			return false;
		}
		std::string name = lower(trim(h.substr(0, colon)));
		std::string v = trim(h.substr(colon + 1));
		std::string &slot = out->headers[name];
		slot = slot.empty() ? v : slot + ", " + v;
		pos = end + 2;
	}
	return true;
}

int parse_frame(const uint8_t *buf, size_t len, frame *out, size_t *used, uint16_t *close_code, std::string *error)
{
	if (len < 2)
		return 0;
	bool fin = buf[0] & 0x80;
	uint8_t op = buf[0] & 0x0f;
	if (buf[0] & 0x70) {
		*close_code = 1002;
		*error = "reserved bits set";
		return -1;
	}
	if (!(op <= 2 || (op >= 8 && op <= 10))) {
		*close_code = 1002;
		*error = "unknown opcode " + std::to_string(op);
		return -1;
	}
	if (!(buf[1] & 0x80)) {
		*close_code = 1002;
		*error = "client frames must be masked";
		return -1;
	}
	uint64_t n = buf[1] & 0x7f;
	size_t at = 2;
	if (n == 126) {
		if (len < 4)
			return 0;
		n = (uint64_t(buf[2]) << 8) | buf[3];
		at = 4;
	} else if (n == 127) {
		if (len < 10)
			return 0;
		n = 0;
		for (int i = 0; i < 8; i++)
			n = (n << 8) | buf[2 + i];
		at = 10;
	}
	if (op >= 8 && (n > 125 || !fin)) {
		*close_code = 1002;
		*error = "control frame too long or fragmented";
		return -1;
	}
	if (n > max_message) {
		*close_code = 1009;
		*error = "frame of " + std::to_string(n) + " bytes (at most " + std::to_string(max_message) + ")";
		return -1;
	}
	if (len < at + 4 + n)
		return 0;
	const uint8_t *mask = buf + at;
	at += 4;
	out->fin = fin;
	out->opcode = op;
	out->payload.resize(static_cast<size_t>(n));
	for (size_t i = 0; i < n; i++)
		out->payload[i] = static_cast<char>(buf[at + i] ^ mask[i % 4]);
	*used = at + static_cast<size_t>(n);
	return 1;
}

std::string make_frame(uint8_t opcode, const std::string &payload)
{
	std::string f;
	f += static_cast<char>(0x80 | opcode);
	size_t n = payload.size();
	if (n < 126) {
		f += static_cast<char>(n);
	} else if (n <= 0xffff) {
		f += static_cast<char>(126);
		f += static_cast<char>(n >> 8);
		f += static_cast<char>(n & 0xff);
	} else {
		f += static_cast<char>(127);
		for (int i = 7; i >= 0; i--)
			f += static_cast<char>((static_cast<uint64_t>(n) >> (i * 8)) & 0xff);
	}
	return f + payload;
}

std::string close_payload(uint16_t code, const std::string &reason)
{
	std::string p;
	p += static_cast<char>(code >> 8);
	p += static_cast<char>(code & 0xff);
	return p + reason.substr(0, 120);
}

/* ---- JSON ---- */

const value *value::get(const std::string &key) const
{
	if (kind != object)
		return nullptr;
	for (const auto &m : members)
		if (m.first == key)
			return &m.second;
	return nullptr;
}

namespace {

struct json_reader {
	const std::string &t;
	size_t i = 0;
	std::string err;

	explicit json_reader(const std::string &text) : t(text) {}
	void ws()
	{
		while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
			i++;
	}
	bool fail(const std::string &what)
	{
		if (err.empty())
			err = what + " at byte " + std::to_string(i);
		return false;
	}
	bool literal(const char *word)
	{
		size_t n = strlen(word);
		if (t.compare(i, n, word) != 0)
			return fail("unexpected text");
		i += n;
		return true;
	}
	static void utf8(std::string *s, uint32_t cp)
	{
		if (cp < 0x80) {
			*s += static_cast<char>(cp);
		} else if (cp < 0x800) {
			*s += static_cast<char>(0xc0 | (cp >> 6));
			*s += static_cast<char>(0x80 | (cp & 0x3f));
		} else if (cp < 0x10000) {
			*s += static_cast<char>(0xe0 | (cp >> 12));
			*s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
			*s += static_cast<char>(0x80 | (cp & 0x3f));
		} else {
			*s += static_cast<char>(0xf0 | (cp >> 18));
			*s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
			*s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
			*s += static_cast<char>(0x80 | (cp & 0x3f));
		}
	}
	bool hex4(uint32_t *v)
	{
		if (i + 4 > t.size())
			return fail("short \\u escape");
		*v = 0;
		for (int k = 0; k < 4; k++) {
			char ch = t[i++];
			int d = isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
			        : (ch >= 'a' && ch <= 'f')             ? ch - 'a' + 10
			        : (ch >= 'A' && ch <= 'F')             ? ch - 'A' + 10
			                                               : -1;
			if (d < 0)
				return fail("bad \\u escape");
			*v = *v * 16 + static_cast<uint32_t>(d);
		}
		return true;
	}
	bool string(std::string *s)
	{
		i++; /* the quote */
		for (;;) {
			if (i >= t.size())
				return fail("unterminated string");
			char ch = t[i++];
			if (ch == '"')
				return true;
			if (static_cast<unsigned char>(ch) < 0x20)
				return fail("control character in a string");
			if (ch != '\\') {
				*s += ch;
				continue;
			}
			if (i >= t.size())
				return fail("unterminated string");
			char e = t[i++];
			switch (e) {
			case '"': *s += '"'; break;
			case '\\': *s += '\\'; break;
			case '/': *s += '/'; break;
			case 'b': *s += '\b'; break;
			case 'f': *s += '\f'; break;
			case 'n': *s += '\n'; break;
			case 'r': *s += '\r'; break;
			case 't': *s += '\t'; break;
			case 'u': {
				uint32_t cp = 0;
				if (!hex4(&cp))
					return false;
				if (cp >= 0xd800 && cp < 0xdc00 && t.compare(i, 2, "\\u") == 0) {
					i += 2;
					uint32_t lo = 0;
					if (!hex4(&lo))
						return false;
					if (lo >= 0xdc00 && lo < 0xe000)
						cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
				}
				utf8(s, cp);
				break;
			}
			default: return fail("bad escape");
			}
		}
	}
	bool number(double *n)
	{
		size_t start = i;
		if (i < t.size() && t[i] == '-')
			i++;
		if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i])))
			return fail("bad number");
		while (i < t.size() && (isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.' || t[i] == 'e' ||
		                        t[i] == 'E' || t[i] == '+' || t[i] == '-'))
			i++;
		std::string text = t.substr(start, i - start);
		char *end = nullptr;
		*n = strtod(text.c_str(), &end);
		if (*end || !std::isfinite(*n))
			return fail("bad number");
		return true;
	}
	bool parse(value *v, int depth)
	{
		if (depth > 32)
			return fail("nested too deeply");
		ws();
		if (i >= t.size())
			return fail("unexpected end");
		char ch = t[i];
		if (ch == '{') {
			v->kind = value::object;
			i++;
			ws();
			if (i < t.size() && t[i] == '}') {
				i++;
				return true;
			}
			for (;;) {
				ws();
				if (i >= t.size() || t[i] != '"')
					return fail("expected a member name");
				std::string key;
				if (!string(&key))
					return false;
				ws();
				if (i >= t.size() || t[i] != ':')
					return fail("expected ':'");
				i++;
				value m;
				if (!parse(&m, depth + 1))
					return false;
				v->members.emplace_back(std::move(key), std::move(m));
				ws();
				if (i < t.size() && t[i] == ',') {
					i++;
					continue;
				}
				if (i < t.size() && t[i] == '}') {
					i++;
					return true;
				}
				return fail("expected ',' or '}'");
			}
		}
		if (ch == '[') {
			v->kind = value::array;
			i++;
			ws();
			if (i < t.size() && t[i] == ']') {
				i++;
				return true;
			}
			for (;;) {
				value m;
				if (!parse(&m, depth + 1))
					return false;
				v->items.push_back(std::move(m));
				ws();
				if (i < t.size() && t[i] == ',') {
					i++;
					continue;
				}
				if (i < t.size() && t[i] == ']') {
					i++;
					return true;
				}
				return fail("expected ',' or ']'");
			}
		}
		if (ch == '"') {
			v->kind = value::string;
			return string(&v->s);
		}
		if (ch == 't') {
			v->kind = value::boolean;
			v->b = true;
			return literal("true");
		}
		if (ch == 'f') {
			v->kind = value::boolean;
			return literal("false");
		}
		if (ch == 'n') {
			v->kind = value::null;
			return literal("null");
		}
		v->kind = value::number;
		return number(&v->n);
	}
};

} // namespace

bool parse_json(const std::string &text, value *out, std::string *error)
{
	json_reader r(text);
	*out = value();
	if (!r.parse(out, 0)) {
		*error = r.err;
		return false;
	}
	r.ws();
	if (r.i != text.size()) {
		*error = "text after the value at byte " + std::to_string(r.i);
		return false;
	}
	return true;
}

} // namespace ws
} // namespace kelvanectl
