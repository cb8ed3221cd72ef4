/*
 * tools/kelvanectl/fields.h - payloads as typed fields: a field list such
 * as "f32 x, f32 y, u16 status, u8[4] raw" (--format) turned into a
 * layout, and payloads decoded by it for text, JSON and CSV.
 *
 * A field is [le|be] TYPE[N] NAME. TYPE is u8 i8 u16 i16 u32 i32 u64 i64
 * f32 f64 char or its C name (uint8_t ... int64_t, float, double), with
 * an optional byte order suffix on the short names (u16be, f64le); pad[N]
 * skips N bytes. Fields lie back to back, in native byte order unless
 * marked; the layout's size must be the cache's entry size.
 *
 * Pure functions over text and bytes, unit-tested on the host.
 */
#ifndef KELVANECTL_FIELDS_H
#define KELVANECTL_FIELDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvanectl {

enum class field_type { u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, chr, pad };

struct field {
	std::string name; /* empty for pad */
	field_type type = field_type::u8;
	size_t count = 1;     /* elements; 1 with is_array false is a scalar */
	bool is_array = false;
	bool big_endian = false;
	size_t offset = 0;
};

struct layout {
	std::vector<field> fields;
	size_t size = 0; /* bytes the fields cover */
};

/* true and the layout, or false and a message naming the bad field. */
bool parse_fields(const std::string &text, layout *out, std::string *error);

/* One decoded value as text: numbers in C notation ("1.5", "-3"), char
 * arrays as a quoted, escaped string, other arrays as "[1, 2, 3]". */
struct decoded {
	std::string name;
	std::string text; /* for "x=1.5" lines */
	std::string cell; /* for CSV: text, but a char array unquoted */
	std::string json; /* a JSON value: number, string, array, or null (NaN) */
};

/* REQUIRES: len == l.size. Pad fields give nothing. */
std::vector<decoded> decode(const layout &l, const uint8_t *data, size_t len);

/* "x=1.5 y=-2 status=3 raw=[1, 2, 3, 4]". */
std::string decoded_line(const std::vector<decoded> &values);
/* ",\"fields\":{\"x\":1.5,...}" without the leading comma. */
std::string decoded_json(const std::vector<decoded> &values);
/* CSV: the header's field columns and one row's (arrays as one quoted
 * cell each), values joined with ','. */
std::string csv_header(const layout &l);
std::string csv_row(const std::vector<decoded> &values);
/* A CSV cell: quoted when it holds ',', '"' or a line break. */
std::string csv_cell(const std::string &s);

} // namespace kelvanectl

#endif /* KELVANECTL_FIELDS_H */
