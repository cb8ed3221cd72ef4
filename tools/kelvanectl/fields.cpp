/*
 * tools/kelvanectl/fields.cpp - parsing field lists and decoding payloads
 * by them (see fields.h).
 */
#include "fields.h"

#include "format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace kelvanectl {

namespace {

// Turns a comma-separated field list into a layout once, which can then decode payload after
// payload. parse_fields cuts the text at commas, has parse_field check each part, and gives the
// fields running offsets. decode follows those offsets through the bytes and spells each value for
// text, CSV and JSON, so decoded_line, csv_row and decoded_json only join strings and need no
// types. No state is kept between calls. csv_header and decode both leave out pads, which keeps
// header and row columns in step for a payload of the layout's size.
struct type_name {
	const char *name;
	field_type type;
};

// Both spellings of a type lead to the same enumerator, so later code can't tell them apart. Byte
// order suffixes are absent here because parse_field strips them before the lookup.
const type_name type_names[] = {
	{"u8", field_type::u8},       {"i8", field_type::i8},         {"u16", field_type::u16},
	{"i16", field_type::i16},     {"u32", field_type::u32},       {"i32", field_type::i32},
	{"u64", field_type::u64},     {"i64", field_type::i64},       {"f32", field_type::f32},
	{"f64", field_type::f64},     {"char", field_type::chr},      {"pad", field_type::pad},
	{"uint8_t", field_type::u8},  {"int8_t", field_type::i8},     {"uint16_t", field_type::u16},
	{"int16_t", field_type::i16}, {"uint32_t", field_type::u32},  {"int32_t", field_type::i32},
	{"uint64_t", field_type::u64}, {"int64_t", field_type::i64},  {"float", field_type::f32},
	{"double", field_type::f64},
};

size_t type_size(field_type t)
{
	switch (t) {
	case field_type::u8:
	case field_type::i8:
	case field_type::chr:
	case field_type::pad: return 1;
	case field_type::u16:
	case field_type::i16: return 2;
	case field_type::u32:
	case field_type::i32:
	case field_type::f32: return 4;
	case field_type::u64:
	case field_type::i64:
	case field_type::f64: return 8;
	}
	return 1;
}

std::string trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t\n");
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(" \t\n");
	// e is the index of the last kept character, hence the + 1: "  u8 x " has b = 2 and e = 5,
	// giving the four characters "u8 x".
	return s.substr(b, e - b + 1);
}

std::vector<std::string> split_words(const std::string &s)
{
	std::vector<std::string> w;
	size_t i = 0;
	while (i < s.size()) {
		while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
			i++;
		size_t j = i;
		while (j < s.size() && s[j] != ' ' && s[j] != '\t')
			j++;
		// Blanks at the end leave j equal to i, and this test keeps them from adding an empty
		// word.
		if (j > i)
			w.push_back(s.substr(i, j - i));
		i = j;
	}
	return w;
}

bool valid_name(const std::string &n)
{
	// The casts matter here and below: passing a negative char to isalpha or isalnum is undefined
	// behaviour.
	if (n.empty() || !(isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_'))
		return false;
	for (char ch : n)
		if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_'))
			return false;
	return true;
}

bool host_is_big_endian();

/* One field's text, e.g. "be u16[4] raw". */
bool parse_field(const std::string &text, size_t number, field *f, std::string *error)
{
	std::string where = "field " + std::to_string(number) + " '" + text + "'";
	// Native order is the default; a prefix or a suffix overrides it further down.
	f->big_endian = host_is_big_endian();
	std::vector<std::string> w = split_words(text);
	bool order_given = false;
	if (!w.empty() && (w[0] == "le" || w[0] == "be")) {
		f->big_endian = w[0] == "be";
		order_given = true;
		// With the prefix gone, w[0] is the type and w[1] the name, whether or not an order was
		// given.
		w.erase(w.begin());
	}
	if (w.empty()) {
		*error = where + ": missing type";
		return false;
	}
	std::string type = w[0];
	/* The array count may sit on the type or on the name: u8[4] raw, u8 raw[4]. */
	std::string count_text;
	// Moves a trailing "[N]" from a word into count_text and leaves the bare word; a word without
	// '[' passes unchanged. As count_text is shared by both calls, "u8[4] raw[2]" fails on the
	// second one.
	auto take_count = [&](std::string *s) {
		size_t lb = s->find('[');
		if (lb == std::string::npos)
			return true;
		if (s->back() != ']' || !count_text.empty()) {
			*error = where + ": expected TYPE[N] NAME";
			return false;
		}
		// For "u8[4]", lb is 2 and the size 5, so one character is taken: "4". "u8[]" yields an
		// empty count, which is refused later.
		count_text = s->substr(lb + 1, s->size() - lb - 2);
		s->erase(lb);
		return true;
	};
	if (!take_count(&type))
		return false;
	std::string name;
	if (w.size() >= 2) {
		name = w[1];
		if (!take_count(&name))
			return false;
	}
	// A forgotten comma ends up here: "f32 x f32 y" has four words, and the message points at the
	// second f32.
	if (w.size() > 2) {
		*error = where + ": unexpected '" + w[2] + "' (fields are separated by ',')";
		return false;
	}
	bool suffix_order = false;
	for (const char *suffix : {"le", "be"}) {
		// The digit test limits suffixes to the short names: "u16be" has '6' before "be" and
		// becomes "u16", while "uint16_tbe" stays whole and fails the lookup. The first letter
		// must fit too. The size test comes first because it keeps the index size - 3 in range.
		if (type.size() > 2 && type.compare(type.size() - 2, 2, suffix) == 0 &&
		    (type[0] == 'u' || type[0] == 'i' || type[0] == 'f') && isdigit(static_cast<unsigned char>(type[type.size() - 3]))) {
			if (order_given) {
				*error = where + ": byte order given twice";
				return false;
			}
			f->big_endian = suffix[0] == 'b';
			suffix_order = true;
			type.erase(type.size() - 2);
		}
	}
	bool found = false;
	for (const type_name &t : type_names) {
		if (type == t.name) {
			f->type = t.type;
			found = true;
		}
	}
	if (!found) {
		*error = where + ": unknown type '" + type +
		         "' (u8 i8 u16 i16 u32 i32 u64 i64 f32 f64 char pad, or their C names)";
		return false;
	}
	// This must follow the suffix stripping and the lookup, so that "u8be x" is reported as a
	// needless byte order and not as an unknown type.
	if ((order_given || suffix_order) && type_size(f->type) == 1) {
		*error = where + ": byte order means nothing for one-byte " + type;
		return false;
	}
	// The search for '[' catches empty brackets, where count_text alone would look as if no array
	// had been asked for.
	if (!count_text.empty() || text.find('[') != std::string::npos) {
		uint64_t n = 0;
		// The order of these tests matters: stoull throws on text without digits and on values too
		// large, so it runs only on one to seven digits. Zero is refused last.
		if (count_text.empty() || count_text.size() > 7 ||
		    count_text.find_first_not_of("0123456789") != std::string::npos ||
		    (n = std::stoull(count_text)) == 0) {
			*error = where + ": array length must be a number from 1 to 9999999";
			return false;
		}
		f->count = n;
		// Set even for a length of 1, so "u8[1] a" decodes as a list "[5]" and not as the scalar
		// "5".
		f->is_array = true;
	}
	// A pad returns with its name still empty, which exempts it from the duplicate check in
	// parse_fields.
	if (f->type == field_type::pad) {
		if (!name.empty()) {
			*error = where + ": pad takes no name";
			return false;
		}
		return true;
	}
	if (name.empty()) {
		*error = where + ": missing name";
		return false;
	}
	if (!valid_name(name)) {
		*error = where + ": '" + name + "' is not a name (letters, digits and _)";
		return false;
	}
	f->name = name;
	return true;
}

bool host_is_big_endian()
{
	const uint16_t one = 1;
	uint8_t first;
	// The lowest-addressed byte of the 16-bit value 1 is 0 on a big-endian host and 1 on a
	// little-endian one.
	memcpy(&first, &one, 1);
	return first == 0;
}

/* An element of `size` bytes in the field's byte order, as an integer. */
uint64_t load(const uint8_t *p, size_t size, bool big_endian)
{
	uint64_t v = 0;
	for (size_t i = 0; i < size; i++) {
		// Bytes are taken most significant first, whatever the host's order or the pointer's
		// alignment. Little-endian bytes 34 12 are read from index 1 down: 0x12, then 0x1234.
		size_t at = big_endian ? i : size - 1 - i;
		v = (v << 8) | p[at];
	}
	return v;
}

std::string number_text(double v, int digits)
{
	// NaN and infinity are spelled here because printf's text for them varies, for example in the
	// sign of a NaN.
	if (std::isnan(v))
		return "nan";
	if (std::isinf(v))
		return v < 0 ? "-inf" : "inf";
	char buf[40];
	snprintf(buf, sizeof buf, "%.*g", digits, v);
	return buf;
}

/* The element's text and JSON value. */
void element(const field &f, const uint8_t *p, std::string *text, std::string *json)
{
	size_t size = type_size(f.type);
	uint64_t raw = load(p, size, f.big_endian);
	switch (f.type) {
	case field_type::u8:
	case field_type::u16:
	case field_type::u32:
	case field_type::u64:
		*text = *json = std::to_string(raw);
		return;
	case field_type::i8:
	case field_type::i16:
	case field_type::i32:
	case field_type::i64: {
		// Sign extension by hand for the narrow types: an i16 with raw 0xfffe has bit 0x8000 set,
		// so 65534 - 65536 gives -2. Eight-byte values already fill int64_t and are just
		// converted.
		uint64_t sign = uint64_t(1) << (size * 8 - 1);
		int64_t v = size == 8 ? static_cast<int64_t>(raw)
		                      : (raw & sign ? static_cast<int64_t>(raw) - static_cast<int64_t>(sign << 1)
		                                    : static_cast<int64_t>(raw));
		*text = *json = std::to_string(v);
		return;
	}
	case field_type::f32: {
		uint32_t bits = static_cast<uint32_t>(raw);
		float v;
		// memcpy reinterprets the bits without breaking aliasing rules. load has already put them
		// in value order, so both payload orders work. Nine digits for f32, and seventeen for f64,
		// are enough to read the same value back; JSON has no NaN or infinity, hence null.
		memcpy(&v, &bits, 4);
		*text = number_text(v, 9);
		*json = std::isfinite(v) ? *text : "null";
		return;
	}
	case field_type::f64: {
		double v;
		memcpy(&v, &raw, 8);
		*text = number_text(v, 17);
		*json = std::isfinite(v) ? *text : "null";
		return;
	}
	case field_type::chr:
	case field_type::pad:
		break;
	}
	std::string s(1, static_cast<char>(*p));
	*text = printable(s);
	*json = json_string(s);
}

} // namespace

bool parse_fields(const std::string &text, layout *out, std::string *error)
{
	// Built locally and copied to *out only at the end, so a failed parse leaves the caller's
	// layout untouched.
	layout l;
	std::set<std::string> names;
	size_t start = 0, number = 1;
	if (trim(text).empty()) {
		*error = "--format: empty field list (e.g. 'f32 x, f32 y, u16 status')";
		return false;
	}
	for (;;) {
		size_t comma = text.find(',', start);
		// For "u8 a," the second round starts at text.size(), which substr accepts and answers
		// with an empty string; the trailing comma is then reported as an empty field.
		std::string part = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
		if (part.empty()) {
			*error = "--format: field " + std::to_string(number) + " is empty (two commas, or one at an end)";
			return false;
		}
		field f;
		if (!parse_field(part, number, &f, error)) {
			*error = "--format: " + *error;
			return false;
		}
		// Names become JSON keys and CSV columns, so each may occur once. Pads have no name and
		// may repeat.
		if (!f.name.empty() && !names.insert(f.name).second) {
			*error = "--format: field name '" + f.name + "' given twice";
			return false;
		}
		// The offset is the size before this field is added, with no alignment gaps: "f32 x, u16
		// s, u8[4] raw" gives 0, 4 and 6, and a size of 10.
		f.offset = l.size;
		l.size += type_size(f.type) * f.count;
		// Checked after each field, so the sum stays small: one field adds at most 9999999 * 8
		// bytes to a total of 64 MiB or less. Exactly 64 MiB passes.
		if (l.size > (64u << 20)) {
			*error = "--format: the fields cover more than 64 MiB";
			return false;
		}
		l.fields.push_back(f);
		if (comma == std::string::npos)
			break;
		start = comma + 1;
		number++;
	}
	*out = l;
	return true;
}

std::vector<decoded> decode(const layout &l, const uint8_t *data, size_t len)
{
	std::vector<decoded> out;
	for (const field &f : l.fields) {
		if (f.type == field_type::pad)
			continue;
		// Offsets only grow, so once a field with data does not fit, no later one can. The result
		// then holds just the fields before it.
		if (f.offset + type_size(f.type) * f.count > len)
			break; /* never read past the payload */
		decoded d;
		d.name = f.name;
		// A char array is one string, not a list of characters, and it alone gets a cell that
		// differs from its text.
		if (f.type == field_type::chr && f.is_array) {
			std::string s(reinterpret_cast<const char *>(data + f.offset), f.count);
			// An array filled to the last byte has no NUL; strnlen then returns the full count and
			// all of it is kept.
			s = s.substr(0, strnlen(s.c_str(), s.size())); /* up to the first NUL */
			d.cell = printable(s);
			d.text = "\"" + d.cell + "\"";
			d.json = json_string(s);
		} else if (!f.is_array) {
			element(f, data + f.offset, &d.text, &d.json);
		} else {
			d.text = "[";
			d.json = "[";
			for (size_t i = 0; i < f.count; i++) {
				std::string t, j;
				element(f, data + f.offset + i * type_size(f.type), &t, &j);
				d.text += (i ? ", " : "") + t;
				d.json += (i ? "," : "") + j;
			}
			d.text += "]";
			d.json += "]";
		}
		// The char array branch has set its unquoted cell already, and this must not overwrite it.
		if (!(f.type == field_type::chr && f.is_array))
			d.cell = d.text;
		out.push_back(d);
	}
	return out;
}

std::string decoded_line(const std::vector<decoded> &values)
{
	std::string s;
	for (const decoded &d : values)
		s += (s.empty() ? "" : " ") + d.name + "=" + d.text;
	return s;
}

std::string decoded_json(const std::vector<decoded> &values)
{
	// Gives a member without enclosing braces, for the caller to place inside an object. No values
	// give "fields":{}.
	std::string s = "\"fields\":{";
	for (size_t i = 0; i < values.size(); i++)
		s += (i ? "," : "") + json_string(values[i].name) + ":" + values[i].json;
	return s + "}";
}

std::string csv_cell(const std::string &s)
{
	// Decoded arrays of two or more numbers contain ", " and so get quoted, which keeps them in
	// one column.
	if (s.find_first_of(",\"\n\r") == std::string::npos)
		return s;
	std::string q = "\"";
	// A quote inside a quoted cell is doubled: a"b becomes "a""b".
	for (char ch : s)
		q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
	return q + "\"";
}

std::string csv_header(const layout &l)
{
	std::string s;
	for (const field &f : l.fields)
		if (f.type != field_type::pad)
			s += (s.empty() ? "" : ",") + csv_cell(f.name);
	return s;
}

std::string csv_row(const std::vector<decoded> &values)
{
	std::string s;
	for (size_t i = 0; i < values.size(); i++)
		s += (i ? "," : "") + csv_cell(values[i].cell);
	return s;
}

} // namespace kelvanectl
