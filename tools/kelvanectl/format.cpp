/*
 * tools/kelvanectl/format.cpp - times, payload dumps, JSON strings and
 * errno words for kelvanectl's output.
 */
#include "format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kelvanectl {

// Turns timestamps, payload bytes, strings and errno values into the text kelvanectl prints. The
// functions hold no shared state and can be called in any order; monotonic_now is the one that
// reads the system, and its result can serve as the `now` of age_text. The two dump layouts are
// built on hex_string and ascii, so hex digits and the '.' for unprintable bytes look the same in
// both.
std::string format_timestamp(kelvane_timestamp ts)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%u.%06u", static_cast<unsigned>(ts.sec), static_cast<unsigned>(ts.usec));
	return buf;
}

kelvane_timestamp monotonic_now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	// Nanoseconds are cut, not rounded, to whole microseconds, so usec stays below 1000000.
	return kelvane_timestamp{static_cast<uint32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec / 1000)};
}

std::string age_text(kelvane_timestamp ts, kelvane_timestamp now)
{
	int64_t d = kelvane_distance_us(ts, now); /* negative: in the past */
	// A distance of exactly zero takes the minus sign and shows as "-0.0 s".
	const char *sign = d > 0 ? "+" : "-";
	uint64_t us = static_cast<uint64_t>(d < 0 ? -d : d);
	char buf[64];
	// Each range shows its two largest units and cuts the rest: 1250000 us gives "1.2 s", 184 s
	// gives "3 min 4 s", 7500 s gives "2 h 5 min".
	uint64_t s = us / 1000000;
	if (s < 60)
		snprintf(buf, sizeof buf, "%s%llu.%01llu s", sign, static_cast<unsigned long long>(s),
		         static_cast<unsigned long long>(us % 1000000 / 100000));
	else if (s < 3600)
		snprintf(buf, sizeof buf, "%s%llu min %llu s", sign, static_cast<unsigned long long>(s / 60),
		         static_cast<unsigned long long>(s % 60));
	else if (s < 86400)
		snprintf(buf, sizeof buf, "%s%llu h %llu min", sign, static_cast<unsigned long long>(s / 3600),
		         static_cast<unsigned long long>(s % 3600 / 60));
	else
		snprintf(buf, sizeof buf, "%s%llu d %llu h", sign, static_cast<unsigned long long>(s / 86400),
		         static_cast<unsigned long long>(s % 86400 / 3600));
	return buf;
}

namespace {

char ascii(uint8_t b)
{
	return b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
}

} // namespace

std::string hex_string(const uint8_t *data, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	s.reserve(len * 2);
	for (size_t i = 0; i < len; i++) {
		s += digits[data[i] >> 4];
		s += digits[data[i] & 15];
	}
	return s;
}

// Zero bytes still give a line, "  ||", unlike hex_dump, which returns an empty string.
std::string hex_line(const uint8_t *data, size_t len)
{
	std::string hex, text;
	for (size_t i = 0; i < len; i++) {
		if (i)
			hex += ' ';
		hex += hex_string(data + i, 1);
		text += ascii(data[i]);
	}
	return hex + "  |" + text + "|";
}

std::string hex_dump(const uint8_t *data, size_t len, const std::string &indent)
{
	std::string out;
	for (size_t off = 0; off < len; off += 16) {
		char head[32];
		snprintf(head, sizeof head, "%04zx  ", off);
		std::string hex, text;
		for (size_t i = 0; i < 16; i++) {
			// The extra space splits the 16 columns into two groups of eight.
			if (i == 8)
				hex += ' ';
			if (off + i < len) {
				hex += hex_string(data + off + i, 1) + " ";
				text += ascii(data[off + i]);
			} else {
				// Three spaces stand for a missing byte, as wide as two digits and a blank, so the
				// ASCII column of a short last line stays aligned.
				hex += "   ";
			}
		}
		out += indent + head + hex + " |" + text + "|\n";
	}
	return out;
}

std::string json_string(const std::string &s)
{
	std::string out = "\"";
	// The loop variable is unsigned so that bytes from 0x80 up are not negative; otherwise they
	// would pass the c < 0x20 test and print with extended sign bits.
	for (unsigned char c : s) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\t': out += "\\t"; break;
		case '\r': out += "\\r"; break;
		default:
			if (c < 0x20 || c >= 0x7f) {
				char buf[8];
				snprintf(buf, sizeof buf, "\\u%04x", c);
				out += buf;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out + "\"";
}

std::string printable(const std::string &s)
{
	std::string out;
	for (unsigned char c : s) {
		// The backslash is escaped too, as \x5c, so a literal "\x41" in the input cannot be
		// mistaken for an escaped byte.
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += static_cast<char>(c);
		} else {
			char buf[8];
			snprintf(buf, sizeof buf, "\\x%02x", c);
			out += buf;
		}
	}
	return out;
}

std::string errno_words(int err)
{
	switch (err) {
	case EAGAIN: return "nothing there yet (EAGAIN)";
	case ENOMEM: return "out of memory, or past this process's memory cgroup limit (ENOMEM)";
	case EFAULT: return "the module could not reach kelvanectl's buffers (EFAULT)";
	case EEXIST: return "already there (EEXIST)";
	case ENODEV: return "no such device (ENODEV)";
	case EINVAL: return "refused by the module (EINVAL)";
	case ENOENT: return "no such device node (ENOENT)";
	case ENXIO: return "no device behind the node (ENXIO)";
	case EACCES: return "permission denied (EACCES)";
	case EPERM: return "operation not permitted (EPERM)";
	case ENOTTY: return "not a kelvane node: it does not take kelvane's commands (ENOTTY)";
	case EBADF: return "bad descriptor (EBADF)";
	case EINTR: return "interrupted (EINTR)";
	case EBUSY: return "busy (EBUSY)";
	case ENAMETOOLONG: return "a cache name longer than the 20 characters the store keeps (ENAMETOOLONG)";
	}
	// Values without wording of their own get the system's text plus the number, so the errno can
	// still be looked up.
	return std::string(strerror(err)) + " (errno " + std::to_string(err) + ")";
}

} // namespace kelvanectl
