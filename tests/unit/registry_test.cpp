/*
 * Channel table and cache registry: names, indices, table growth.
 */
#include "store_fixture.h"

#include <atomic>
#include <thread>

using namespace kelvane;

using RegistryTest = StoreTest;

// The tests work on the fixture's fresh two-channel store: caches are created, then searched by
// name through lookup and by index through lookup_idx, and both roads must reach the same cache.
// Indices count up from 0 in each channel, so expected values depend on creation order within a
// test. The last test runs these searches on three threads while a fourth creates.
TEST_F(RegistryTest, EmptyChannelHasNothing)
{
	EXPECT_EQ(lookup("temp", &caches[0]), nullptr);
	EXPECT_EQ(lookup_idx(0, 0), nullptr);
	EXPECT_EQ(kvp_load_relaxed(&caches[0].max_idx), 0u);
}

TEST_F(RegistryTest, IndicesInCreationOrderAndTableGrowsByEight)
{
	for (int i = 0; i < 9; i++) {
		std::string name = "cache" + std::to_string(i);
		cache *c = _kelvane_find_or_create(name.c_str(), 0, KVP_CHARGE_KERNEL);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->idx, (uint32_t)i);
		EXPECT_EQ(kvp_load_relaxed(&caches[0].table_size), i < 8 ? 8u : 16u);
		// max_idx is the highest index in use, not a count: it reads 0 after the first creation,
		// just as in an empty channel.
		EXPECT_EQ(kvp_load_relaxed(&caches[0].max_idx), (uint32_t)i);
	}
	/* Empty positions beyond the caches are "none", not errors. */
	EXPECT_EQ(lookup_idx(9, 0), nullptr);
	// The table now has 16 positions, so 15 is the last one inside it and 16 the first past its
	// end.
	EXPECT_EQ(lookup_idx(15, 0), nullptr);
	EXPECT_EQ(lookup_idx(16, 0), nullptr);
	EXPECT_EQ(lookup_idx(3, 0), lookup("cache3", &caches[0]));
}

TEST_F(RegistryTest, ChannelOutOfRangeIsRefused)
{
	// Valid channels are 0 and 1, so the count itself is the smallest number out of range.
	EXPECT_EQ(_kelvane_find_or_create("x", channels, KVP_CHARGE_KERNEL), nullptr);
	EXPECT_EQ(lookup_idx(0, channels), nullptr);
	EXPECT_EQ(kelvane_create("x", channels, 4, 4), -22);
	EXPECT_EQ(kelvane_subscribe("x", channels, nullptr, nullptr), nullptr);
	EXPECT_EQ(kelvane_create(nullptr, 0, 4, 4), -22);
}

TEST_F(RegistryTest, NamesCountUpToTwentyCharacters)
{
	const char *long_name = "abcdefghijklmnopqrstuvwxy"; /* 25 */
	cache *c = _kelvane_find_or_create(long_name, 0, KVP_CHARGE_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(c->name, "abcdefghijklmnopqrst");
	struct {
		const char *name;
		bool same;
	} cases[] = {
		{"abcdefghijklmnopqrstuvwxy", true},
		{"abcdefghijklmnopqrst", true},
		{"abcdefghijklmnopqrstZZZ", true},
		{"abcdefghijklmnopqrs", false},
		{"abcdefghijklmnopqrsX", false},
	};
	// Only the first 20 characters decide: the ZZZ name matches, while the 19-letter name and the
	// one with X in 20th place do not.
	for (const auto &tc : cases)
		EXPECT_EQ(_kelvane_find_or_create(tc.name, 0, KVP_CHARGE_KERNEL) == c, tc.same) << tc.name;
}

TEST_F(RegistryTest, SameNameInTwoChannelsIsTwoCaches)
{
	EXPECT_EQ(kelvane_create("a", 0, 4, 4), 0);
	EXPECT_EQ(kelvane_create("b", 0, 4, 4), 1);
	EXPECT_EQ(kelvane_create("b", 1, 4, 4), 0);
	// cache_at takes the index first, so this compares "b" of channel 0 (index 1) with "b" of
	// channel 1 (index 0).
	EXPECT_NE(cache_at(1, 0), cache_at(0, 1));
	EXPECT_EQ(kelvane_create("b", 0, 4, 4), 1); /* existing: same index */
}

/* Positions below and above the ones kept outside the table are found alike. */
TEST_F(RegistryTest, IndexSearchOnEitherSideOfTheDirectPositions)
{
	const uint32_t n = direct_slots + 10;
	for (uint32_t i = 0; i < n; i++)
		ASSERT_EQ(kelvane_create(("n" + std::to_string(i)).c_str(), 1, 4, 0), (int32_t)i);
	for (uint32_t i = 0; i < n; i++) {
		cache *c = lookup_idx(i, 1);
		ASSERT_NE(c, nullptr) << i;
		EXPECT_EQ(c, lookup(("n" + std::to_string(i)).c_str(), &caches[1]));
		EXPECT_EQ(c->idx, i);
	}
	EXPECT_EQ(lookup_idx(n, 1), nullptr);
	EXPECT_EQ(lookup_idx(0xffffffffu, 1), nullptr);
	EXPECT_EQ(lookup_idx(direct_slots, 0), nullptr) << "other channel untouched";
}

/* Searches running while creators grow the table: every cache found is the
 * one of that index and name, and no freed table is ever read (the
 * sanitizer builds would see it). */
TEST_F(RegistryTest, SearchesDuringTableGrowth)
{
	const uint32_t n = 300;
	std::atomic<uint32_t> created{0};
	std::atomic<bool> bad{false};
	std::thread creator([&] {
		for (uint32_t i = 0; i < n; i++) {
			if (kelvane_create(("g" + std::to_string(i)).c_str(), 0, 4, 0) != (int32_t)i)
				bad = true;
			// Stored after the creation returns and paired with the readers' acquire loads, so a
			// reader that sees i + 1 can demand that indices 0 to i are found.
			created.store(i + 1, std::memory_order_release);
		}
	});
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&, r] {
			uint32_t k = r;
			while (created.load(std::memory_order_acquire) < n) {
				uint32_t known = created.load(std::memory_order_acquire);
				// Nothing is created yet, and the modulo below would divide by zero.
				if (!known)
					continue;
				uint32_t i = (k++ * 7919u) % known;
				cache *c = lookup_idx(i, 0);
				std::string name = "g" + std::to_string(i);
				if (!c || c->idx != i || name != c->name || lookup(name.c_str(), &caches[0]) != c)
					bad = true;
			}
		});
	creator.join();
	for (auto &t : readers)
		t.join();
	EXPECT_FALSE(bad.load());
}
