/*
 * tools/kelvanectl/format.h - how kelvanectl shows what it reads: times,
 * payloads as hex and ASCII, JSON strings, the closest-entry distance, and
 * errno values in words that fit the store.
 *
 * Pure functions over values, unit-tested on the host.
 */
#ifndef KELVANECTL_FORMAT_H
#define KELVANECTL_FORMAT_H

#include "kelvane/kelvane.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvanectl {

/* "12.000500": seconds, then always six digits of microseconds. */
std::string format_timestamp(kelvane_timestamp ts);

/* Lines of "OFFSET  16 hex bytes  |ASCII|", each starting with indent;
 * nothing for no bytes. Unprintable bytes show as '.'. */
std::string hex_dump(const uint8_t *data, size_t len, const std::string &indent);
/* One line "hex bytes  |ASCII|" without offset, for short payloads. */
std::string hex_line(const uint8_t *data, size_t len);
/* Lower-case hex digits, no separators. */
std::string hex_string(const uint8_t *data, size_t len);

/* The monotonic clock now, as the store stamps entries written with 0.0. */
kelvane_timestamp monotonic_now();
/* How long before `now` ts was, in words: "-1.2 s", "-3 min 4 s",
 * "-2 h 5 min", "-1 d 3 h"; "+0.5 s" for a time still to come. */
std::string age_text(kelvane_timestamp ts, kelvane_timestamp now);

/* A JSON string literal, quotes included. */
std::string json_string(const std::string &s);
/* Text safe to print in a table: unprintable bytes as \xHH. */
std::string printable(const std::string &s);

/* What an errno means, in a few words ("no such file or directory" is
 * strerror's; these fit a device node and a store). err is positive. */
std::string errno_words(int err);

} // namespace kelvanectl

#endif /* KELVANECTL_FORMAT_H */
