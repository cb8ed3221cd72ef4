/*
 * Tests of the MCAP writer and reader: a recording read back whole (with
 * several chunks and channels), the CRC-32 against its check value, and
 * damaged files refused with the place and the reason. The independent
 * reader's view of the same files is record-replay.sh's business.
 */
#include "mcap.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace kelvanectl {
namespace {

std::vector<uint8_t> bytes_of(const std::string &s)
{
	return std::vector<uint8_t>(s.begin(), s.end());
}

uint64_t le(const std::vector<uint8_t> &b, size_t at, int bytes)
{
	uint64_t v = 0;
	for (int k = bytes - 1; k >= 0; k--)
		v = (v << 8) | b[at + static_cast<size_t>(k)];
	return v;
}

void put_le(std::vector<uint8_t> *b, size_t at, uint64_t v, int bytes)
{
	for (int k = 0; k < bytes; k++)
		(*b)[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

/* The records back to back from `from` up to `to`: (opcode, offset). */
std::vector<std::pair<uint8_t, size_t>> walk(const std::vector<uint8_t> &b, size_t from, size_t to)
{
	std::vector<std::pair<uint8_t, size_t>> out;
	for (size_t i = from; i + 9 <= to; i += 9 + static_cast<size_t>(le(b, i + 1, 8)))
		out.emplace_back(b[i], i);
	return out;
}

/* The first record of that opcode in the data section. */
size_t first_of(const std::vector<uint8_t> &b, uint8_t op)
{
	for (const auto &r : walk(b, 8, b.size() - 8))
		if (r.first == op)
			return r.second;
	return 0;
}

/* Where the Footer and the summary start. */
size_t footer_of(const std::vector<uint8_t> &b)
{
	return b.size() - 8 - 29;
}

/* Two channels, 300 messages of 1..40 bytes in 64-byte chunks: many chunks,
 * each with its message indexes. */
std::vector<uint8_t> sample_file(std::vector<mcap::message> *sent)
{
	std::ostringstream out;
	mcap::writer w(out, "test", 64);
	uint16_t s = w.add_schema("kelvane/a", "ros1msg", "uint8[4] v\n");
	uint16_t a = w.add_channel(s, "a", "ros1", {{"kelvane.entry_size", "4"}, {"kelvane.slots", "8"}});
	uint16_t b = w.add_channel(0, "b", "kelvane.raw", {});
	for (uint32_t i = 0; i < 300; i++) {
		mcap::message m;
		m.channel_id = i % 3 ? b : a;
		m.log_time = 1000000000ull * (100 + i) + 1000 * i;
		m.data.assign(m.channel_id == a ? 4 : 1 + i % 40, static_cast<uint8_t>(i));
		w.add_message(m.channel_id, m.log_time, m.data.data(), m.data.size());
		sent->push_back(m);
	}
	w.finish();
	EXPECT_TRUE(w.ok());
	EXPECT_EQ(w.messages(), 300u);
	return bytes_of(out.str());
}

TEST(Mcap, Crc32CheckValue)
{
	const std::string nine = "123456789";
	EXPECT_EQ(mcap::crc32(0, reinterpret_cast<const uint8_t *>(nine.data()), nine.size()), 0xcbf43926u);
	/* In two parts, continued. */
	uint32_t part = mcap::crc32(0, reinterpret_cast<const uint8_t *>(nine.data()), 4);
	EXPECT_EQ(mcap::crc32(part, reinterpret_cast<const uint8_t *>(nine.data()) + 4, 5), 0xcbf43926u);
}

TEST(Mcap, WhatIsWrittenIsReadBack)
{
	std::vector<mcap::message> sent;
	std::vector<uint8_t> bytes = sample_file(&sent);
	mcap::file f;
	std::string error;
	ASSERT_TRUE(mcap::read(bytes, &f, &error)) << error;
	ASSERT_EQ(f.schemas.size(), 1u);
	EXPECT_EQ(f.schemas[0].data, "uint8[4] v\n");
	ASSERT_EQ(f.channels.size(), 2u);
	EXPECT_EQ(f.channels[0].topic, "a");
	EXPECT_EQ(f.channels[0].schema_id, 1);
	EXPECT_EQ(f.channels[0].get("kelvane.slots"), "8");
	EXPECT_EQ(f.channels[1].message_encoding, "kelvane.raw");
	ASSERT_EQ(f.messages.size(), sent.size());
	std::vector<uint32_t> sequence(3, 0);
	for (size_t i = 0; i < sent.size(); i++) {
		EXPECT_EQ(f.messages[i].channel_id, sent[i].channel_id) << i;
		EXPECT_EQ(f.messages[i].log_time, sent[i].log_time) << i;
		EXPECT_EQ(f.messages[i].publish_time, sent[i].log_time) << i;
		EXPECT_EQ(f.messages[i].data, sent[i].data) << i;
		EXPECT_EQ(f.messages[i].sequence, ++sequence[sent[i].channel_id]) << i;
	}
}

/* A chunk's start and end times, in the Chunk and in its Chunk Index, are
 * the earliest and latest log times of its messages, whatever their
 * order; so is the Statistics record's span. */
TEST(Mcap, ChunkTimesSpanTheirMessages)
{
	std::ostringstream out;
	mcap::writer w(out, "test", 1 << 20);
	uint16_t ch = w.add_channel(0, "t", "kelvane.raw", {});
	const uint8_t v = 0;
	const std::vector<std::vector<uint64_t>> chunks = {{50, 30, 90, 70}, {20}, {5, 5, 8, 6}};
	for (const auto &times : chunks) {
		for (uint64_t t : times)
			w.add_message(ch, t, &v, 1);
		w.flush_chunk();
	}
	w.finish();
	const std::vector<uint8_t> b = bytes_of(out.str());
	const std::vector<std::pair<uint64_t, uint64_t>> want = {{30, 90}, {20, 20}, {5, 8}};
	std::vector<std::pair<uint64_t, uint64_t>> in_chunks, in_index;
	size_t summary = static_cast<size_t>(le(b, footer_of(b) + 9, 8));
	for (const auto &r : walk(b, 8, summary))
		if (r.first == 0x06)
			in_chunks.emplace_back(le(b, r.second + 9, 8), le(b, r.second + 17, 8));
	uint64_t first = 0, last = 0;
	for (const auto &r : walk(b, summary, footer_of(b))) {
		if (r.first == 0x08)
			in_index.emplace_back(le(b, r.second + 9, 8), le(b, r.second + 17, 8));
		if (r.first == 0x0b) { /* count, schemas, channels, attachments, metadata, chunks */
			first = le(b, r.second + 9 + 8 + 2 + 4 * 4, 8);
			last = le(b, r.second + 9 + 8 + 2 + 4 * 4 + 8, 8);
		}
	}
	EXPECT_EQ(in_chunks, want);
	EXPECT_EQ(in_index, want);
	EXPECT_EQ(first, 5u);
	EXPECT_EQ(last, 90u);
}

TEST(Mcap, AnEmptyRecordingIsAFile)
{
	std::ostringstream out;
	mcap::writer w(out, "test");
	w.finish();
	mcap::file f;
	std::string error;
	ASSERT_TRUE(mcap::read(bytes_of(out.str()), &f, &error)) << error;
	EXPECT_TRUE(f.messages.empty());
}

TEST(Mcap, DamagedFilesTable)
{
	std::vector<mcap::message> sent;
	const std::vector<uint8_t> good = sample_file(&sent);
	/* Where the first chunk's records start: after magic, header, the
	 * schema and two channels, and the chunk's own fields. */
	mcap::file f;
	std::string error;
	ASSERT_TRUE(mcap::read(good, &f, &error));
	const size_t first_chunk = first_of(good, 0x06), channel = first_of(good, 0x04);
	const size_t chunk_len = static_cast<size_t>(le(good, first_chunk + 1, 8));
	const size_t footer = footer_of(good), summary = static_cast<size_t>(le(good, footer + 9, 8));
	ASSERT_GT(channel, 0u);
	ASSERT_GT(summary, first_chunk);
	ASSERT_GT(first_chunk, 0u);
	const struct {
		const char *what;
		std::function<void(std::vector<uint8_t> *)> damage;
		const char *error;
	} cases[] = {
		{"empty", [](std::vector<uint8_t> *b) { b->clear(); }, "not an MCAP file"},
		{"bad magic", [](std::vector<uint8_t> *b) { (*b)[1] = 'X'; }, "not an MCAP file"},
		{"cut in the data", [&](std::vector<uint8_t> *b) { b->resize(first_chunk + 40); },
		 "the Chunk record says it has"},
		{"cut after the data end", [](std::vector<uint8_t> *b) { b->resize(b->size() - 30); },
		 "does not end with the MCAP magic"},
		{"cut inside a record header", [&](std::vector<uint8_t> *b) { b->resize(first_chunk + 4); },
		 "record header is cut short"},
		{"a flipped payload byte", [&](std::vector<uint8_t> *b) { (*b)[first_chunk + 80] ^= 1; },
		 "a Chunk whose CRC does not match"},
		{"first record not a header", [](std::vector<uint8_t> *b) { (*b)[8] = 0x03; }, "the first record is not a Header"},
		/* Cut copies are allocated to their exact size, so that a read
		 * one byte past the end meets the sanitizers. */
		{"one byte short of a record's end",
		 [&](std::vector<uint8_t> *b) {
			 *b = std::vector<uint8_t>(b->begin(), b->begin() + static_cast<long>(first_chunk + 9 + chunk_len - 1));
		 },
		 "the Chunk record says it has"},
		{"one byte short of the file", [](std::vector<uint8_t> *b) { *b = std::vector<uint8_t>(b->begin(), b->end() - 1); },
		 "does not end with the MCAP magic"},
		{"a Message one byte past its chunk's end",
		 [&](std::vector<uint8_t> *b) {
			 size_t content = first_chunk + 9;
			 put_le(b, content + 16, le(*b, content + 16, 8) - 1, 8); /* uncompressed size */
			 put_le(b, content + 24, 0, 4);                             /* no CRC */
			 put_le(b, content + 32, le(*b, content + 32, 8) - 1, 8); /* records' length */
		 },
		 "the Message record says it has"},
		{"a Channel record whose topic runs past it",
		 [&](std::vector<uint8_t> *b) { put_le(b, channel + 9 + 4, 0xffffffffu, 4); }, "the Channel record is cut short"},
		{"a Channel record cut inside its metadata",
		 [&](std::vector<uint8_t> *b) { put_le(b, channel + 1, le(*b, channel + 1, 8) - 1, 8); },
		 "the Channel record is cut short"},
		{"a flipped byte in the summary", [&](std::vector<uint8_t> *b) { (*b)[summary + 12] ^= 1; },
		 "the summary's CRC does not match"},
		{"a flipped summary CRC", [&](std::vector<uint8_t> *b) { (*b)[footer + 25] ^= 0x80; },
		 "the summary's CRC does not match"},
		{"a summary offset inside the data", [&](std::vector<uint8_t> *b) { put_le(b, footer + 9, first_chunk, 8); },
		 "lies outside the file's summary section"},
		{"a summary offset past the Footer", [&](std::vector<uint8_t> *b) { put_le(b, footer + 9, footer + 1, 8); },
		 "lies outside the file's summary section"},
		{"no Footer before the magic", [&](std::vector<uint8_t> *b) { (*b)[footer] = 0x0e; }, "no Footer record"},
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> bad = good;
		c.damage(&bad);
		mcap::file out;
		std::string why;
		EXPECT_FALSE(mcap::read(bad, &out, &why)) << c.what;
		EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
	}
}

/* Damage anywhere (bytes changed, lengths grown, the file cut) gives an
 * answer, never a read past the buffer (the sanitizer builds watch). */
TEST(Mcap, MutatedFilesGiveAnAnswer)
{
	std::vector<mcap::message> sent;
	const std::vector<uint8_t> good = sample_file(&sent);
	uint64_t seed = 0x9e3779b97f4a7c15ull;
	auto next = [&] {
		seed ^= seed << 13;
		seed ^= seed >> 7;
		seed ^= seed << 17;
		return seed;
	};
	size_t refused = 0;
	for (int round = 0; round < 3000; round++) {
		std::vector<uint8_t> bad = good;
		for (int k = 0, n = 1 + static_cast<int>(next() % 4); k < n; k++)
			bad[next() % bad.size()] = static_cast<uint8_t>(next());
		if (round % 3 == 0)
			bad.resize(next() % bad.size());
		mcap::file out;
		std::string error;
		if (!mcap::read(bad, &out, &error)) {
			refused++;
			EXPECT_FALSE(error.empty());
		}
	}
	EXPECT_GT(refused, 1000u); /* most damage is seen */
}

TEST(Mcap, ForeignLayoutsRead)
{
	/* Messages straight in the data section (no chunks), a schema with id
	 * 0 (ignored), an unknown record kind (skipped), no summary. */
	auto rec = [](uint8_t op, const std::vector<uint8_t> &content) {
		std::vector<uint8_t> r = {op};
		for (int i = 0; i < 8; i++)
			r.push_back(static_cast<uint8_t>(static_cast<uint64_t>(content.size()) >> (8 * i)));
		r.insert(r.end(), content.begin(), content.end());
		return r;
	};
	std::vector<uint8_t> f = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
	auto add = [&](const std::vector<uint8_t> &r) { f.insert(f.end(), r.begin(), r.end()); };
	add(rec(0x01, {0, 0, 0, 0, 0, 0, 0, 0}));
	add(rec(0x03, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
	add(rec(0x04, {7, 0, 0, 0, 1, 0, 0, 0, 't', 0, 0, 0, 0, 0, 0, 0, 0}));
	add(rec(0x90, {1, 2, 3}));
	add(rec(0x05, {7, 0, 1, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0, 0xaa}));
	add(rec(0x02, std::vector<uint8_t>(20, 0)));
	add({0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'});
	mcap::file out;
	std::string error;
	ASSERT_TRUE(mcap::read(f, &out, &error)) << error;
	EXPECT_TRUE(out.schemas.empty());
	ASSERT_EQ(out.messages.size(), 1u);
	EXPECT_EQ(out.messages[0].log_time, 1000000u);
	EXPECT_EQ(out.messages[0].data, std::vector<uint8_t>{0xaa});
	EXPECT_EQ(out.find(7)->topic, "t");

	/* A compressed chunk is refused by name. */
	std::vector<uint8_t> z(f.begin(), f.begin() + 8 + 17);
	std::vector<uint8_t> chunk(28, 0);
	chunk[16] = 4; /* uncompressed size */
	for (uint8_t ch : std::vector<uint8_t>{3, 0, 0, 0, 'l', 'z', '4', 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})
		chunk.push_back(ch);
	std::vector<uint8_t> r = rec(0x06, chunk);
	z.insert(z.end(), r.begin(), r.end());
	EXPECT_FALSE(mcap::read(z, &out, &error));
	EXPECT_NE(error.find("a Chunk compressed with lz4"), std::string::npos) << error;

	/* A message on a channel nobody defined. */
	f[f.size() - 8 - 29 - 23] = 9; /* channel id of the message record */
	EXPECT_FALSE(mcap::read(f, &out, &error));
	EXPECT_NE(error.find("channel 9, which no earlier Channel record defines"), std::string::npos) << error;
}

} // namespace
} // namespace kelvanectl
