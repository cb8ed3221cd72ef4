/*
 * Concurrency: several writers and readers on one cache, with payloads that
 * carry their writer, sequence number and a checksum. Every read mode and
 * chunk reads must see only whole payloads; concurrent writers must neither
 * lose nor duplicate entries; readers must complete long scans while a
 * producer writes as fast as it can; and subscriptions may come and go
 * while writers call them.
 *
 * KELVANE_STRESS_MS sets how long each timed phase runs (default 300).
 */
#include "store_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "store/read.h"

using namespace kelvane;

namespace {

int stress_ms()
{
	const char *e = getenv("KELVANE_STRESS_MS");
	return e ? atoi(e) : 300;
}

/* Payload: writer id, sequence, filler words derived from both, checksum.
 * A payload mixing two writes fails the check. */
struct sample {
	static constexpr uint32_t words = 16; /* 64 bytes */
	uint32_t w[words];

	static sample make(uint32_t writer, uint32_t seq)
	{
		sample s;
		s.w[0] = writer;
		s.w[1] = seq;
		uint32_t sum = writer * 31u + seq;
		for (uint32_t i = 2; i < words - 1; i++) {
			s.w[i] = (writer << 24) ^ (seq * 2654435761u) ^ i;
			sum = sum * 31u + s.w[i];
		}
		s.w[words - 1] = sum;
		return s;
	}
	bool whole() const
	{
		sample expect = make(w[0], w[1]);
		return std::memcmp(this, &expect, sizeof *this) == 0;
	}
	bool zero() const
	{
		for (uint32_t v : w)
			if (v)
				return false;
		return true;
	}
};

/* Timestamps encode writer and sequence too, so a torn timestamp/payload
 * pair is caught as well. */
kelvane_timestamp stamp_of(uint32_t writer, uint32_t seq)
{
	return {seq + 1, writer};
}

bool consistent(const sample &s, kelvane_timestamp ts)
{
	if (s.zero())
		return ts.sec == 0 && ts.usec == 0; /* a never-written slot */
	return s.whole() && ts.sec == s.w[1] + 1 && ts.usec == s.w[0];
}

} // namespace

using StressTest = StoreTest;

TEST_F(StressTest, ReadersNeverSeeTornEntries)
{
	const uint32_t slots = 64;
	ASSERT_EQ(kelvane_create("s", 0, sizeof(sample), slots), 0);
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, reads{0};

	std::vector<std::thread> threads;
	for (uint32_t wr = 0; wr < 3; wr++)
		threads.emplace_back([&, wr] {
			for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); seq++) {
				sample s = sample::make(wr, seq);
				kelvane_write(0, 0, &s, stamp_of(wr, seq));
			}
		});
	for (int32_t mode = MODE_OLDEST; mode <= MODE_CLOSEST; mode++)
		threads.emplace_back([&, mode] {
			kelvane_handle *h = kelvane_subscribe("s", 0, nullptr, nullptr);
			uint32_t n = 0;
			while (!stop.load(std::memory_order_relaxed)) {
				sample s;
				kelvane_timestamp ts = {mode == MODE_CLOSEST ? 1 + (n++ % 5000) : 0, 0};
				int32_t r = kelvane_read(h, mode, &ts, &s);
				if (r >= 0) {
					reads++;
					if (!consistent(s, ts))
						bad++;
				}
			}
			kelvane_unsubscribe(h, nullptr, nullptr);
		});
	threads.emplace_back([&] {
		kelvane_handle *h = kelvane_subscribe("s", 0, nullptr, nullptr);
		std::vector<sample> buf(slots);
		std::vector<kelvane_timestamp> ts(slots);
		for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); n++) {
			int32_t b = 20, a = 20;
			ts[0] = {1 + n % 5000, 0};
			int32_t mode = (int32_t)(n % 4);
			if (kelvane_read_chunk(h, mode, ts.data(), buf.data(), &b, &a) < 0)
				continue;
			reads++;
			for (int32_t i = 20 - b; i < 20 + a; i++)
				if (!consistent(buf[i], ts[i]))
					bad++;
		}
		kelvane_unsubscribe(h, nullptr, nullptr);
	});

	std::this_thread::sleep_for(std::chrono::milliseconds(stress_ms()));
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
	EXPECT_GT(reads.load(), 0);
}

TEST_F(StressTest, ConcurrentWritersLoseAndDuplicateNothing)
{
	const uint32_t writers = 4, per_writer = 5000;
	const uint32_t slots = writers * per_writer + 1; /* holds everything */
	ASSERT_EQ(kelvane_create("w", 0, sizeof(sample), slots), 0);
	std::atomic<long> callbacks{0};
	auto count_cb = [](void *priv, uint32_t, kelvane_timestamp, const void *data) {
		((std::atomic<long> *)priv)->fetch_add(1);
		if (!((const sample *)data)->whole())
			ADD_FAILURE() << "callback got a torn payload";
	};
	kelvane_handle *sub = kelvane_subscribe("w", 0, count_cb, &callbacks);

	std::vector<std::thread> threads;
	for (uint32_t wr = 0; wr < writers; wr++)
		threads.emplace_back([=] {
			for (uint32_t seq = 0; seq < per_writer; seq++) {
				sample s = sample::make(wr, seq);
				kelvane_write(0, 0, &s, stamp_of(wr, seq));
			}
		});
	for (auto &t : threads)
		t.join();

	EXPECT_EQ(callbacks.load(), (long)(writers * per_writer));
	kelvane_handle *h = kelvane_subscribe("w", 0, nullptr, nullptr);
	std::vector<uint32_t> next_seq(writers, 0);
	std::set<std::pair<uint32_t, uint32_t>> seen;
	sample s;
	kelvane_timestamp ts;
	while (kelvane_read(h, MODE_NEXT, &ts, &s) >= 0) {
		ASSERT_TRUE(consistent(s, ts));
		ASSERT_TRUE(seen.insert({s.w[0], s.w[1]}).second) << "duplicate";
		EXPECT_EQ(s.w[1], next_seq[s.w[0]]) << "each writer's entries in its order";
		next_seq[s.w[0]] = s.w[1] + 1;
	}
	EXPECT_EQ(seen.size(), (size_t)writers * per_writer) << "lost entries";
	kelvane_unsubscribe(h, nullptr, nullptr);
	kelvane_unsubscribe(sub, nullptr, nullptr);
}

/* Long reads against a writer that never pauses, on a full ring: a read
 * that succeeds is exactly what the ring held at one moment (a whole-ring
 * window has N-1 consecutive entries, INFO counts N-1), and one that keeps
 * being overtaken gives up with -11 instead of holding the writer up. A
 * search near the newest entries does not depend on the slots being
 * overwritten, so it gets through. */
TEST_F(StressTest, LongReadsUnderAFlatOutWriterAreWholeOrRefused)
{
	const uint32_t slots = 4096;
	ASSERT_EQ(kelvane_create("p", 0, 16, slots), 0);
	std::atomic<bool> stop{false};
	std::atomic<uint32_t> written{0};
	std::thread writer([&] {
		unsigned char p[16] = {};
		for (uint32_t seq = 1; !stop.load(std::memory_order_relaxed); seq++) {
			memcpy(p, &seq, sizeof seq);
			kelvane_write(0, 0, p, {seq, 0});
			written.store(seq, std::memory_order_release);
		}
	});
	while (cache_nbr_entries(cache_at(0)) < slots - 1)
		std::this_thread::yield();
	kelvane_handle *h = kelvane_subscribe("p", 0, nullptr, nullptr);
	std::vector<unsigned char> buf(slots * 16);
	std::vector<kelvane_timestamp> ts(slots);
	int recent_found = 0;
	for (int i = 0; i < 50; i++) {
		EXPECT_EQ(cache_nbr_entries(cache_at(0)), slots - 1);
		for (uint32_t back : {1u, slots / 8, slots * 2}) {
			uint32_t now = written.load(std::memory_order_acquire);
			kelvane_timestamp req = {now > back ? now - back : 1, 0};
			unsigned char one[16];
			int32_t r = kelvane_read(h, MODE_CLOSEST, &req, one);
			if (r == -11)
				continue;
			ASSERT_GE(r, 0);
			uint32_t seq;
			memcpy(&seq, one, sizeof seq);
			EXPECT_EQ(seq, req.sec) << "payload and stamp of one entry";
			if (now > back && back < slots / 2) {
				/* Nearest: the requested entry itself, or the oldest
				 * held if the writer overwrote it before the read. */
				EXPECT_GE(req.sec, now - back);
				recent_found += req.sec == now - back;
			}
		}
		int32_t b = (int32_t)slots, a = 0;
		int32_t r = kelvane_read_chunk(h, MODE_LATEST, ts.data(), buf.data(), &b, &a);
		if (r == -11) {
			EXPECT_EQ(b, (int32_t)slots) << "counts untouched";
			continue;
		}
		EXPECT_EQ(r, 0);
		EXPECT_EQ(b, (int32_t)slots - 1);
		for (int32_t k = (int32_t)slots - b + 1; k < (int32_t)slots; k++)
			if (ts[k].sec != ts[k - 1].sec + 1) {
				ADD_FAILURE() << "window not consecutive at slot " << k;
				break;
			}
	}
	EXPECT_GT(recent_found, 0);
	stop = true;
	writer.join();
	kelvane_unsubscribe(h, nullptr, nullptr);
}

/* INFO's entry count on a full ring under a writer: always N - 1. Both
 * banks are rewritten every two writes, so a count taken from positions
 * of one bank without its sequence check mixes two states (a small ring
 * and several counting threads make that common). */
TEST_F(StressTest, EntryCountOfAFullRingHoldsUnderAWriter)
{
	const uint32_t slots = 4;
	ASSERT_EQ(kelvane_create("n", 0, 4, slots), 0);
	for (uint32_t seq = 1; seq < slots; seq++)
		ASSERT_GE(write_byte(0, 4, 1, seq, 0), 0);
	std::atomic<bool> stop{false};
	std::atomic<long> wrong{0}, counted{0};
	std::thread writer([&] {
		for (uint32_t seq = slots; !stop.load(std::memory_order_relaxed); seq++)
			write_byte(0, 4, 1, seq, 0);
	});
	std::vector<std::thread> counters;
	for (int i = 0; i < 3; i++)
		counters.emplace_back([&] {
			const cache *c = cache_at(0);
			while (!stop.load(std::memory_order_relaxed)) {
				if (cache_nbr_entries(c) != slots - 1)
					wrong++;
				counted++;
			}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(stress_ms()));
	stop = true;
	writer.join();
	for (auto &t : counters)
		t.join();
	EXPECT_EQ(wrong.load(), 0) << "of " << counted.load() << " counts";
	EXPECT_GT(counted.load(), 0);
}

/* Subscribers come and go while writers call them: an entry is never
 * released under a writer that still calls it (the callback touches memory
 * freed right after unsubscribing; AddressSanitizer would see a late call). */
TEST_F(StressTest, SubscriptionsChurnUnderWriters)
{
	ASSERT_EQ(kelvane_create("c", 0, sizeof(sample), 32), 0);
	std::atomic<bool> stop{false};
	std::atomic<long> calls{0};
	struct token {
		std::atomic<long> *calls;
		long alive;
	};
	auto cb = [](void *priv, uint32_t, kelvane_timestamp, const void *) {
		auto *t = (token *)priv;
		if (t->alive != 0x5eed)
			ADD_FAILURE() << "callback on a released subscription";
		t->calls->fetch_add(1, std::memory_order_relaxed);
	};
	std::vector<std::thread> threads;
	for (uint32_t wr = 0; wr < 2; wr++)
		threads.emplace_back([&, wr] {
			for (uint32_t seq = 0; !stop.load(std::memory_order_relaxed); seq++) {
				sample s = sample::make(wr, seq);
				int32_t n = kelvane_write(0, 0, &s, stamp_of(wr, seq));
				if (n < 0 || n > 3)
					ADD_FAILURE() << "subscriber count " << n;
			}
		});
	for (int sub = 0; sub < 2; sub++)
		threads.emplace_back([&] {
			while (!stop.load(std::memory_order_relaxed)) {
				auto *t = new token{&calls, 0x5eed};
				kelvane_handle *h = kelvane_subscribe("c", 0, cb, t);
				ASSERT_NE(h, nullptr);
				std::this_thread::yield();
				ASSERT_EQ(kelvane_unsubscribe(h, cb, t), 0);
				t->alive = 0;
				delete t;
			}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(stress_ms()));
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(kvp_load_relaxed(&cache_at(0)->nbr_subscribers), 0);
}

/* A creator adds caches past the direct positions and through several
 * table growths while searchers look them up by name and by the highest
 * index: whatever index a search hands out, a search by index finds the
 * same cache right after (a write to it is "no ring yet", never "no such
 * cache"). */
TEST_F(StressTest, IndicesHandedOutBySearchesAreFindableByIndex)
{
	constexpr uint32_t nbr_names = 3 * direct_slots;
	/* Rounds over an emptied channel: each creation is one chance to be
	 * caught between its stores. */
	constexpr int rounds = 100;
	auto name_of = [](uint32_t i) { return "n" + std::to_string(i); };
	std::atomic<long> lost_by_name{0}, lost_by_max{0}, searches{0};
	for (int round = 0; round < rounds; round++) {
		std::atomic<bool> done{false};
		std::vector<std::thread> searchers;
		for (uint32_t s = 0; s < 3; s++)
			searchers.emplace_back([&, s] {
				unsigned char byte = 0;
				for (uint32_t i = s; !done.load(); i = (i + 7) % nbr_names) {
					/* The name the creator makes next is the one
					 * likeliest to be caught half published. */
					uint32_t m = kvp_load_acquire(&caches[0].max_idx);
					uint32_t probe = s < 2 ? m + 1 : i;
					std::string name = name_of(probe < nbr_names ? probe : i);
					if (cache *c = lookup(name.c_str(), &caches[0])) {
						if (lookup_idx(c->idx, 0) != c ||
						    kelvane_write((int32_t)c->idx, 0, &byte, {1, 0}) != -11)
							lost_by_name++;
					}
					if (m > 0 && !lookup_idx(m, 0))
						lost_by_max++;
					searches++;
				}
			});
		uint32_t created = 0;
		while (created < nbr_names &&
		       kelvane_create(name_of(created).c_str(), 0, 0, 0) == (int32_t)created)
			created++;
		done = true;
		for (auto &t : searchers)
			t.join();
		ASSERT_EQ(created, nbr_names);
		channel_release_caches(&caches[0]);
	}
	EXPECT_EQ(lost_by_name.load(), 0);
	EXPECT_EQ(lost_by_max.load(), 0);
	EXPECT_GT(searches.load(), 0);
}
