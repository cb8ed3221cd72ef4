/*
 * tools/kelvanectl/mcap.h - MCAP files, the open log format of timestamped
 * pub/sub messages that robotics viewers read, written and read by our own
 * code for kelvanectl record and replay.
 *
 * A file is magic, a Header record, the data section, Data End, a summary
 * section and a Footer, then the magic again. Every record is an opcode
 * byte, a little-endian u64 length and its fields. The writer puts Schema
 * and Channel records straight into the data section and Messages into
 * uncompressed Chunks (at most chunk_bytes each), each chunk followed by
 * one Message Index per channel in it; the summary repeats the schemas and
 * channels and adds a Chunk Index per chunk and a Statistics record, each
 * group found through a Summary Offset. Data End and the Footer carry the
 * CRC-32 of what they cover, so readers can check both.
 *
 * The reader takes a whole file and returns its channels and messages in
 * file order; it reads Messages inside and outside Chunks, refuses
 * compressed chunks, checks every CRC that is not 0 (the chunks', the data
 * section's and the summary's in the Footer), and says where a file is
 * broken.
 */
#ifndef KELVANECTL_MCAP_H
#define KELVANECTL_MCAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelvanectl {
namespace mcap {

/* CRC-32 (IEEE 802.3, as zlib): crc32(0, data, len) for a whole buffer;
 * pass the previous result to continue. */
uint32_t crc32(uint32_t crc, const uint8_t *data, size_t len);

using metadata = std::vector<std::pair<std::string, std::string>>;

struct schema {
	uint16_t id = 0;
	std::string name, encoding, data;
};

struct channel {
	uint16_t id = 0;
	uint16_t schema_id = 0; /* 0: none */
	std::string topic, message_encoding;
	metadata meta;
	/* The value of a metadata key, or "" */
	std::string get(const std::string &key) const;
};

struct message {
	uint16_t channel_id = 0;
	uint32_t sequence = 0;
	uint64_t log_time = 0, publish_time = 0; /* nanoseconds */
	std::vector<uint8_t> data;
};

class writer {
public:
	/* Writes the magic and the Header at once. */
	writer(std::ostream &out, const std::string &library, size_t chunk_bytes = 256 * 1024);
	/* Ids are given out from 1 in call order. */
	uint16_t add_schema(const std::string &name, const std::string &encoding, const std::string &data);
	uint16_t add_channel(uint16_t schema_id, const std::string &topic, const std::string &encoding,
	                     const metadata &meta);
	void add_message(uint16_t channel_id, uint64_t log_time, const uint8_t *data, size_t len);
	/* Writes the open chunk out (it is the next one's start otherwise). */
	void flush_chunk();
	/* Data End, the summary, the Footer and the magic. */
	void finish();
	/* false once a write to the stream failed. */
	bool ok() const { return out_.good(); }
	uint64_t messages() const { return message_count_; }

private:
	struct chunk_index {
		uint64_t start_time, end_time, offset, length;
		std::map<uint16_t, uint64_t> index_offsets;
		uint64_t index_length, size;
	};
	void emit(const std::vector<uint8_t> &bytes);
	std::vector<uint8_t> schema_record(const schema &s) const;
	std::vector<uint8_t> channel_record(const channel &c) const;

	std::ostream &out_;
	size_t chunk_bytes_;
	uint64_t offset_ = 0;
	uint32_t crc_ = 0; /* of everything emitted so far */
	std::vector<schema> schemas_;
	std::vector<channel> channels_;
	std::vector<chunk_index> chunks_;
	std::map<uint16_t, uint64_t> per_channel_;
	std::map<uint16_t, uint32_t> sequence_;
	uint64_t message_count_ = 0, start_time_ = 0, end_time_ = 0;
	/* The open chunk: its records and each channel's (log time, offset). */
	std::vector<uint8_t> chunk_;
	uint64_t chunk_start_ = 0, chunk_end_ = 0;
	std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_index_;
	bool finished_ = false;
};

struct file {
	std::vector<schema> schemas;
	std::vector<channel> channels;
	std::vector<message> messages;
	const channel *find(uint16_t id) const;
};

/* true and the file, or false and a message saying what is wrong where. */
bool read(const std::vector<uint8_t> &bytes, file *out, std::string *error);

} // namespace mcap
} // namespace kelvanectl

#endif /* KELVANECTL_MCAP_H */
