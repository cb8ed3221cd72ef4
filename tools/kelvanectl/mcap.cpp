/*
 * tools/kelvanectl/mcap.cpp - writing and reading MCAP files (see mcap.h).
 */
#include "mcap.h"

#include <cstring>

namespace kelvanectl {
namespace mcap {

namespace {

// Writes recordings as MCAP and reads them back for replay. The writer sends all output through
// emit, which keeps the running offset and CRC; messages gather in a chunk that flush_chunk writes
// with its indexes, and finish closes the data section and appends summary, footer and closing
// magic. Reading walks the records from the opening magic to Data End or Footer, descends into
// chunks, fills a file with schemas, channels and messages, and then checks the end of the file.
// Both sides share the record framing: one opcode byte, an eight-byte length, then the content.
const uint8_t magic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum opcode : uint8_t {
	op_header = 0x01,
	op_footer = 0x02,
	op_schema = 0x03,
	op_channel = 0x04,
	op_message = 0x05,
	op_chunk = 0x06,
	op_message_index = 0x07,
	op_chunk_index = 0x08,
	op_statistics = 0x0b,
	op_summary_offset = 0x0e,
	op_data_end = 0x0f,
};

// Used for error messages; opcodes without a case here share one general word.
const char *op_name(uint8_t op)
{
	switch (op) {
	case op_header: return "Header";
	case op_footer: return "Footer";
	case op_schema: return "Schema";
	case op_channel: return "Channel";
	case op_message: return "Message";
	case op_chunk: return "Chunk";
	case op_data_end: return "Data End";
	}
	return "record";
}

/* Little-endian fields appended to a byte vector. */
struct builder {
	std::vector<uint8_t> b;
	builder &u8(uint8_t v)
	{
		b.push_back(v);
		return *this;
	}
	// Appends the low `bytes` bytes of v, lowest first: uint(0x1234, 2) adds 0x34, then 0x12. The
	// other integer helpers go through here, and returning *this lets a record be written as one
	// chain in field order.
	builder &uint(uint64_t v, int bytes)
	{
		for (int i = 0; i < bytes; i++)
			b.push_back(static_cast<uint8_t>(v >> (8 * i)));
		return *this;
	}
	builder &u16(uint16_t v) { return uint(v, 2); }
	builder &u32(uint32_t v) { return uint(v, 4); }
	builder &u64(uint64_t v) { return uint(v, 8); }
	builder &raw(const void *p, size_t n)
	{
		const uint8_t *s = static_cast<const uint8_t *>(p);
		b.insert(b.end(), s, s + n);
		return *this;
	}
	// A string is a four-byte length followed by its bytes without a terminator, so "" still takes
	// four zero bytes.
	builder &str(const std::string &s) { return u32(static_cast<uint32_t>(s.size())).raw(s.data(), s.size()); }
	builder &str_map(const metadata &m)
	{
		// The map is prefixed with its size in bytes, not its number of pairs, so the pairs are
		// built in a separate buffer first.
		builder inner;
		for (const auto &kv : m)
			inner.str(kv.first).str(kv.second);
		return u32(static_cast<uint32_t>(inner.b.size())).raw(inner.b.data(), inner.b.size());
	}
	builder &u16_u64_map(const std::map<uint16_t, uint64_t> &m)
	{
		// Each entry takes 2 + 8 = 10 bytes, so the byte length is known up front: three entries
		// give 30.
		u32(static_cast<uint32_t>(m.size() * 10));
		for (const auto &kv : m)
			u16(kv.first).u64(kv.second);
		return *this;
	}
};

// Frames content as a record, which ends up 9 bytes longer than the content; a four-byte Data End
// content makes 13 bytes.
std::vector<uint8_t> record(uint8_t op, const std::vector<uint8_t> &content)
{
	builder r;
	r.u8(op).u64(content.size()).raw(content.data(), content.size());
	return r.b;
}

/* Fields read from a record's content; every read checks the bounds. */
struct cursor {
	const uint8_t *p;
	size_t left;
	// Once a read fails, ok stays false and later reads return 0 or "" without moving. A caller
	// can therefore read all fields in a row and test ok once, before using them.
	bool ok = true;
	uint64_t uint(int bytes)
	{
		if (!ok || left < static_cast<size_t>(bytes)) {
			ok = false;
			return 0;
		}
		uint64_t v = 0;
		// Starts at the highest byte because the fields are little-endian: 0x34 0x12 gives 0x1234.
		for (int i = bytes - 1; i >= 0; i--)
			v = (v << 8) | p[i];
		p += bytes;
		left -= static_cast<size_t>(bytes);
		return v;
	}
	uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
	uint32_t u32() { return static_cast<uint32_t>(uint(4)); }
	uint64_t u64() { return uint(8); }
	std::string bytes(uint64_t n)
	{
		// The 64-bit n is compared with what is left before it is narrowed to size_t, so an
		// oversized length fails here and is never used to form a string.
		if (!ok || left < n) {
			ok = false;
			return "";
		}
		std::string s(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
		p += n;
		left -= static_cast<size_t>(n);
		return s;
	}
	std::string str() { return bytes(u32()); }
	metadata str_map()
	{
		metadata m;
		uint32_t len = u32();
		if (!ok || left < len) {
			ok = false;
			return m;
		}
		// The inner cursor sees just the map's len bytes, so a key or value that claims more fails
		// instead of reading on into the fields after the map. The pair that failed is not added.
		cursor inner{p, len};
		while (inner.ok && inner.left > 0) {
			std::string k = inner.str();
			std::string v = inner.str();
			if (inner.ok)
				m.emplace_back(k, v);
		}
		ok = inner.ok;
		// The outer cursor skips the map by its declared length, however far the inner one got.
		p += len;
		left -= len;
		return m;
	}
};

} // namespace

// Table-driven CRC-32. The inversion on entry undoes the one on exit, so a call can continue an
// earlier result: crc32(crc32(0, a), b) equals the CRC of a followed by b. Start with 0; emit
// relies on this to extend the CRC piece by piece.
uint32_t crc32(uint32_t crc, const uint8_t *data, size_t len)
{
	struct table_type {
		uint32_t v[256];
	};
	// Built on the first call; C++ makes the initialisation of a local static run once even when
	// several threads arrive together.
	static const table_type table = [] {
		table_type t;
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i;
			// Eight steps, one per bit: entry 128 shifts down to 1 in seven steps, and the eighth
			// turns it into 0xedb88320.
			for (int k = 0; k < 8; k++)
				c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
			t.v[i] = c;
		}
		return t;
	}();
	crc = ~crc;
	for (size_t i = 0; i < len; i++)
		crc = table.v[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
	return ~crc;
}

// Returns the first match when a key occurs twice. A missing key gives "", the same as a key
// stored with an empty value.
std::string channel::get(const std::string &key) const
{
	for (const auto &kv : meta)
		if (kv.first == key)
			return kv.second;
	return "";
}

// The pointer leads into the channels vector, so adding a channel may invalidate it.
const channel *file::find(uint16_t id) const
{
	for (const channel &c : channels)
		if (c.id == id)
			return &c;
	return nullptr;
}

/* ---- writing ---------------------------------------------------------------- */

writer::writer(std::ostream &out, const std::string &library, size_t chunk_bytes)
    : out_(out), chunk_bytes_(chunk_bytes)
{
	// The magic goes through emit as well, because offsets count from the start of the file and
	// the data section's CRC includes it.
	emit(std::vector<uint8_t>(magic, magic + sizeof magic));
	builder h;
	h.str("").str(library); /* no profile: our own payloads */
	emit(record(op_header, h.b));
}

// The one place that writes to the stream. Bytes written around it would put offset_ and crc_ out
// of step with the file, and with them the indexes, the summary offsets and the Data End CRC.
void writer::emit(const std::vector<uint8_t> &bytes)
{
	out_.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	crc_ = crc32(crc_, bytes.data(), bytes.size());
	offset_ += bytes.size();
}

// Called by add_schema and again by finish, so the copy in the summary has the same bytes as the
// one in the data section.
std::vector<uint8_t> writer::schema_record(const schema &s) const
{
	builder b;
	b.u16(s.id).str(s.name).str(s.encoding).str(s.data);
	return record(op_schema, b.b);
}

std::vector<uint8_t> writer::channel_record(const channel &c) const
{
	builder b;
	b.u16(c.id).u16(c.schema_id).str(c.topic).str(c.message_encoding).str_map(c.meta);
	return record(op_channel, b.b);
}

uint16_t writer::add_schema(const std::string &name, const std::string &encoding, const std::string &data)
{
	schema s;
	// Ids count up from 1, since MCAP reserves schema id 0 for "no schema"; the reader drops
	// schemas with id 0.
	s.id = static_cast<uint16_t>(schemas_.size() + 1);
	s.name = name;
	s.encoding = encoding;
	s.data = data;
	schemas_.push_back(s);
	emit(schema_record(s));
	return s.id;
}

uint16_t writer::add_channel(uint16_t schema_id, const std::string &topic, const std::string &encoding,
                             const metadata &meta)
{
	channel c;
	c.id = static_cast<uint16_t>(channels_.size() + 1);
	c.schema_id = schema_id;
	c.topic = topic;
	c.message_encoding = encoding;
	c.meta = meta;
	channels_.push_back(c);
	// Written at once and outside any chunk, while messages are held back in chunk_. The Channel
	// record therefore precedes its messages in the file, which the reader demands.
	emit(channel_record(c));
	return c.id;
}

// Appends one message to the pending chunk and updates the figures for the chunk and for the whole
// file. The id should come from add_channel: it is not checked here, and the reader refuses a
// message whose channel is undefined.
void writer::add_message(uint16_t channel_id, uint64_t log_time, const uint8_t *data, size_t len)
{
	builder m;
	// Sequence numbers run per channel and start at 1, since the counter is raised before use. The
	// same time is stored as log time and publish time.
	m.u16(channel_id).u32(++sequence_[channel_id]).u64(log_time).u64(log_time).raw(data, len);
	// An empty chunk_ marks the first message of a chunk, which sets both bounds whatever they
	// held before. These tests must therefore run before the record is appended. Times may arrive
	// out of order, as the bounds are a minimum and a maximum.
	if (chunk_.empty() || log_time < chunk_start_)
		chunk_start_ = log_time;
	if (chunk_.empty() || log_time > chunk_end_)
		chunk_end_ = log_time;
	// The index stores where the message's record begins within the chunk's records, which is the
	// size of chunk_ before the insert.
	chunk_index_[channel_id].emplace_back(log_time, chunk_.size());
	std::vector<uint8_t> r = record(op_message, m.b);
	chunk_.insert(chunk_.end(), r.begin(), r.end());
	if (message_count_ == 0 || log_time < start_time_)
		start_time_ = log_time;
	if (message_count_ == 0 || log_time > end_time_)
		end_time_ = log_time;
	message_count_++;
	per_channel_[channel_id]++;
	// Tested after the append, so a chunk can pass chunk_bytes_ by part of one message, and a
	// message larger than the limit is still stored whole.
	if (chunk_.size() >= chunk_bytes_)
		flush_chunk();
}

// Writes the pending messages as one Chunk, followed by a Message Index per channel, and remembers
// where they all went for the summary. Does nothing without pending messages, so finish can call
// it unconditionally.
void writer::flush_chunk()
{
	if (chunk_.empty())
		return;
	chunk_index ci;
	ci.start_time = chunk_start_;
	ci.end_time = chunk_end_;
	// Taken before the emit, so that the difference in offset_ afterwards is the length of the
	// whole Chunk record, header included.
	ci.offset = offset_;
	ci.size = chunk_.size();
	builder c;
	// The CRC covers the records alone. The empty string is the compression name, meaning none,
	// which is why the same size is written before and after it.
	c.u64(chunk_start_).u64(chunk_end_).u64(chunk_.size()).u32(crc32(0, chunk_.data(), chunk_.size())).str("");
	c.u64(chunk_.size()).raw(chunk_.data(), chunk_.size());
	emit(record(op_chunk, c.b));
	ci.length = offset_ - ci.offset;
	uint64_t index_start = offset_;
	for (const auto &kv : chunk_index_) {
		builder mi;
		// An entry is two 64-bit numbers, time and offset, hence 16 bytes each.
		mi.u16(kv.first).u32(static_cast<uint32_t>(kv.second.size() * 16));
		for (const auto &entry : kv.second)
			mi.u64(entry.first).u64(entry.second);
		ci.index_offsets[kv.first] = offset_;
		emit(record(op_message_index, mi.b));
	}
	ci.index_length = offset_ - index_start;
	chunks_.push_back(ci);
	// Emptying both makes the next message start new time bounds and offsets from 0.
	chunk_.clear();
	chunk_index_.clear();
}

// Completes the file; a second call returns at once. The order matters: the last chunk must be
// written before the Data End CRC is taken, and the summary needs the final offsets of all chunks.
void writer::finish()
{
	if (finished_)
		return;
	finished_ = true;
	flush_chunk();
	builder end;
	// crc_ is read before this record is emitted, so the value does not cover Data End itself; the
	// reader computes it over the same range.
	end.u32(crc_); /* everything from the first magic byte up to here */
	emit(record(op_data_end, end.b));

	/* The summary, grouped by opcode, then an offset record per group. */
	const uint64_t summary_start = offset_;
	builder s;
	struct group {
		uint8_t op;
		uint64_t start, length;
	};
	std::vector<group> groups;
	// The summary is collected in s and not yet written, so a position in the file is
	// summary_start plus the current size of s. The length stays 0 until end_group fills it in, so
	// the two calls must come in pairs.
	auto begin_group = [&](uint8_t op) { groups.push_back({op, summary_start + s.b.size(), 0}); };
	auto end_group = [&] { groups.back().length = summary_start + s.b.size() - groups.back().start; };
	if (!schemas_.empty()) {
		begin_group(op_schema);
		for (const schema &sc : schemas_) {
			std::vector<uint8_t> r = schema_record(sc);
			s.raw(r.data(), r.size());
		}
		end_group();
	}
	if (!channels_.empty()) {
		begin_group(op_channel);
		for (const channel &ch : channels_) {
			std::vector<uint8_t> r = channel_record(ch);
			s.raw(r.data(), r.size());
		}
		end_group();
	}
	if (!chunks_.empty()) {
		begin_group(op_chunk_index);
		for (const chunk_index &ci : chunks_) {
			builder b;
			b.u64(ci.start_time).u64(ci.end_time).u64(ci.offset).u64(ci.length).u16_u64_map(ci.index_offsets);
			// The two sizes, compressed and uncompressed, are equal because chunks are stored
			// uncompressed.
			b.u64(ci.index_length).str("").u64(ci.size).u64(ci.size);
			std::vector<uint8_t> r = record(op_chunk_index, b.b);
			s.raw(r.data(), r.size());
		}
		end_group();
	}
	// Statistics are written even for a recording without messages, so the summary is never empty
	// and the footer's offset to it is valid.
	begin_group(op_statistics);
	{
		builder b;
		b.u64(message_count_).u16(static_cast<uint16_t>(schemas_.size()));
		// The two zeros are the counts of attachments and metadata records, which this writer does
		// not produce.
		b.u32(static_cast<uint32_t>(channels_.size())).u32(0).u32(0).u32(static_cast<uint32_t>(chunks_.size()));
		b.u64(start_time_).u64(end_time_).u16_u64_map(per_channel_);
		std::vector<uint8_t> r = record(op_statistics, b.b);
		s.raw(r.data(), r.size());
	}
	end_group();
	const uint64_t summary_offset_start = summary_start + s.b.size();
	for (const group &g : groups) {
		builder b;
		b.u8(g.op).u64(g.start).u64(g.length);
		std::vector<uint8_t> r = record(op_summary_offset, b.b);
		s.raw(r.data(), r.size());
	}
	/* The footer: its CRC covers the summary through its own two offsets. */
	s.u8(op_footer).u64(20).u64(summary_start).u64(summary_offset_start);
	s.u32(crc32(0, s.b.data(), s.b.size()));
	s.raw(magic, sizeof magic);
	emit(s.b);
	out_.flush();
}

/* ---- reading ---------------------------------------------------------------- */

namespace {

// Walks records and fills *out. records() finds the record boundaries and content() decodes one
// record, calling records() again for a chunk. The first error stops the walk, leaving its message
// in *error and what was read so far in *out.
struct reader {
	const std::vector<uint8_t> &bytes;
	file *out;
	std::string *error;

	bool fail(uint64_t at, const std::string &what)
	{
		*error = "byte " + std::to_string(at) + ": " + what;
		return false;
	}

	// MCAP files may repeat a Channel record. A repeat with the same topic and encoding is
	// accepted and the first one kept; a conflicting one is an error, since messages refer to
	// channels by id alone.
	bool add_channel(const channel &c, uint64_t at)
	{
		if (const channel *known = out->find(c.id)) {
			if (known->topic != c.topic || known->message_encoding != c.message_encoding)
				return fail(at, "two different Channel records with id " + std::to_string(c.id));
			return true;
		}
		out->channels.push_back(c);
		return true;
	}

	/* One record's content; `at` is where the record starts, for messages. */
	bool content(uint8_t op, const uint8_t *p, uint64_t len, uint64_t at, bool in_chunk)
	{
		// In the cases below, a break means a field ran past the record's end and leads to the
		// "cut short" error at the bottom; success returns directly.
		cursor c{p, static_cast<size_t>(len)};
		switch (op) {
		case op_schema: {
			schema s;
			s.id = c.u16();
			s.name = c.str();
			s.encoding = c.str();
			s.data = c.str();
			if (!c.ok)
				break;
			if (s.id != 0) /* id 0 is invalid and ignored */
				out->schemas.push_back(s);
			return true;
		}
		case op_channel: {
			channel ch;
			ch.id = c.u16();
			ch.schema_id = c.u16();
			ch.topic = c.str();
			ch.message_encoding = c.str();
			ch.meta = c.str_map();
			if (!c.ok)
				break;
			return add_channel(ch, at);
		}
		case op_message: {
			message m;
			m.channel_id = c.u16();
			m.sequence = c.u32();
			m.log_time = c.u64();
			m.publish_time = c.u64();
			if (!c.ok)
				break;
			if (!out->find(m.channel_id))
				return fail(at, "a Message on channel " + std::to_string(m.channel_id) +
				                        ", which no earlier Channel record defines");
			// Whatever follows the fixed fields is the payload, so its length comes from the
			// record's length and has no field of its own.
			m.data.assign(c.p, c.p + c.left);
			out->messages.push_back(std::move(m));
			return true;
		}
		case op_chunk: {
			// Limits the mutual recursion of content() and records() to one level.
			if (in_chunk)
				return fail(at, "a Chunk inside a Chunk");
			c.u64(); /* message start and end time */
			c.u64();
			uint64_t size = c.u64();
			uint32_t crc = c.u32();
			std::string compression = c.str();
			uint64_t records_len = c.u64();
			if (!c.ok || records_len > c.left)
				break;
			if (!compression.empty())
				return fail(at, "a Chunk compressed with " + compression +
				                        ": only uncompressed recordings can be read here");
			if (size != records_len)
				return fail(at, "a Chunk whose size fields disagree");
			// A CRC of 0 means that none was stored, so the check is skipped.
			if (crc != 0 && crc32(0, c.p, records_len) != crc)
				return fail(at, "a Chunk whose CRC does not match its records");
			// Without end_at the walk must use up records_len exactly, as a chunk has no end
			// marker.
			return records(c.p, records_len, at, true, nullptr);
		}
		default:
			return true; /* indexes, attachments, metadata: not needed to replay */
		}
		return fail(at, std::string("the ") + op_name(op) + " record is cut short");
	}

	/* Records back to back in [p, p + len); stops after Data End or the
	 * Footer (*end_at gets its offset) when end_at is given. */
	bool records(const uint8_t *p, uint64_t len, uint64_t base, bool in_chunk, uint64_t *end_at)
	{
		uint64_t pos = 0;
		while (pos < len) {
			uint64_t at = base + pos;
			// Nine bytes are the opcode and the length. Checking them first also keeps the
			// subtraction of 9 below from wrapping.
			if (len - pos < 9)
				return fail(at, "a record header is cut short (an interrupted recording?)");
			uint8_t op = p[pos];
			uint64_t n = 0;
			for (int i = 7; i >= 0; i--)
				n = (n << 8) | p[pos + 1 + static_cast<size_t>(i)];
			// Compared by subtraction because pos + 9 + n could overflow for a huge n and slip
			// through.
			if (n > len - pos - 9)
				return fail(at, std::string("the ") + op_name(op) + " record says it has " + std::to_string(n) +
				                        " bytes but the " + (in_chunk ? "chunk" : "file") +
				                        " ends before (an interrupted recording?)");
			if (op == 0)
				return fail(at, "opcode 0 is not a record");
			if (end_at && (op == op_data_end || op == op_footer)) {
				// Data End carries the CRC of everything before it, from the first magic byte up
				// to `at`. If a Footer is met first there is no such value, and the walk ends
				// without this check.
				if (op == op_data_end && n >= 4) {
					cursor c{p + pos + 9, static_cast<size_t>(n)};
					uint32_t crc = c.u32();
					if (crc != 0 && crc32(0, bytes.data(), static_cast<size_t>(at)) != crc)
						return fail(at, "the data section's CRC does not match (a damaged file)");
				}
				*end_at = at;
				return true;
			}
			if (!in_chunk && pos == 0 && op != op_header)
				return fail(at, "the first record is not a Header");
			// Record types that content() does not know are accepted and stepped over by their
			// length, so extra records do not stop a replay.
			if (!content(op, p + pos + 9, n, at, in_chunk))
				return false;
			pos += 9 + n;
		}
		if (end_at)
			return fail(base + len, "the file ends without Data End or Footer (an interrupted recording?)");
		return true;
	}
};

/* The Footer, which stands right before the closing magic: its summary
 * offset lies past the data section, and its CRC (when not 0) covers the
 * summary through the Footer's two offsets (just those when there is no
 * summary). data_end is where the data section's Data End (or, without
 * one, the Footer) was found. */
bool check_footer(const std::vector<uint8_t> &bytes, uint64_t data_end, std::string *error)
{
	const size_t footer_len = 1 + 8 + 20;
	const size_t tail = sizeof magic + footer_len;
	// The footer is located from the end of the file: 29 bytes of record plus 8 of magic put it 37
	// bytes before the end. It may coincide with data_end when there was no Data End, but not lie
	// before it. The size test comes first so the subtraction cannot wrap.
	if (bytes.size() < sizeof magic + tail || bytes.size() - tail < data_end ||
	    bytes[bytes.size() - tail] != op_footer) {
		*error = "no Footer record before the closing magic (a damaged file)";
		return false;
	}
	const uint64_t footer_at = bytes.size() - tail;
	cursor c{bytes.data() + footer_at + 1, footer_len - 1};
	uint64_t len = c.u64(), summary_start = c.u64();
	c.u64(); /* summary offset start: not needed to replay */
	uint32_t crc = c.u32();
	std::string at = "byte " + std::to_string(footer_at) + ": ";
	if (len != 20) {
		*error = at + "the Footer record says it has " + std::to_string(len) + " bytes, not 20 (a damaged file)";
		return false;
	}
	// 0 means there is no summary. Otherwise it must start after the Data End record's first byte
	// and no later than the footer.
	if (summary_start != 0 && (summary_start <= data_end || summary_start > footer_at)) {
		*error = at + "the Footer's summary offset " + std::to_string(summary_start) +
		         " lies outside the file's summary section (a damaged file)";
		return false;
	}
	// Without a summary the range is the footer's opcode, length and two offsets, 1 + 8 + 16 = 25
	// bytes.
	const uint64_t from = summary_start ? summary_start : footer_at;
	const uint64_t to = footer_at + 1 + 8 + 16; /* up to the CRC field */
	if (crc != 0 && crc32(0, bytes.data() + from, static_cast<size_t>(to - from)) != crc) {
		*error = at + "the summary's CRC does not match (a damaged file)";
		return false;
	}
	return true;
}

} // namespace

// Clears *out, then checks the opening magic, the records, the closing magic and the footer, in
// that order. On false, *error says why, and *out may already hold part of the recording, so use
// it only after true.
bool read(const std::vector<uint8_t> &bytes, file *out, std::string *error)
{
	*out = file();
	if (bytes.size() < sizeof magic || memcmp(bytes.data(), magic, sizeof magic) != 0) {
		*error = "not an MCAP file (it does not start with the MCAP magic)";
		return false;
	}
	reader r{bytes, out, error};
	uint64_t end = 0;
	// The range still includes the footer and closing magic, but the walk stops at Data End or
	// Footer and never parses the magic as a record. The base of 8 makes reported positions count
	// from the start of the file.
	if (!r.records(bytes.data() + sizeof magic, bytes.size() - sizeof magic, sizeof magic, false, &end))
		return false;
	if (bytes.size() < sizeof magic * 2 + 9 ||
	    memcmp(bytes.data() + bytes.size() - sizeof magic, magic, sizeof magic) != 0) {
		*error = "the file does not end with the MCAP magic (an interrupted recording?)";
		return false;
	}
	return check_footer(bytes, end, error);
}

} // namespace mcap
} // namespace kelvanectl
