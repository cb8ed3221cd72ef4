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
	size_t first_chunk = 0;
	for (size_t i = 8; i + 9 < good.size();) {
		uint64_t n = 0;
		for (int k = 7; k >= 0; k--)
			n = (n << 8) | good[i + 1 + static_cast<size_t>(k)];
		if (good[i] == 0x06) {
			first_chunk = i;
			break;
		}
		i += 9 + n;
	}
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
