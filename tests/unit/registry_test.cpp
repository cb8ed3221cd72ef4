/*
 * Channel table and cache registry: names, indices, table growth.
 */
#include "store_fixture.h"

using namespace kelvane;

using RegistryTest = StoreTest;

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
		cache *c = _kelvane_find_or_create(name.c_str(), 0);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->idx, (uint32_t)i);
		EXPECT_EQ(kvp_load_relaxed(&caches[0].table_size), i < 8 ? 8u : 16u);
		EXPECT_EQ(kvp_load_relaxed(&caches[0].max_idx), (uint32_t)i);
	}
	/* Empty positions beyond the caches are "none", not errors. */
	EXPECT_EQ(lookup_idx(9, 0), nullptr);
	EXPECT_EQ(lookup_idx(15, 0), nullptr);
	EXPECT_EQ(lookup_idx(16, 0), nullptr);
	EXPECT_EQ(lookup_idx(3, 0), lookup("cache3", &caches[0]));
}

TEST_F(RegistryTest, ChannelOutOfRangeIsRefused)
{
	EXPECT_EQ(_kelvane_find_or_create("x", channels), nullptr);
	EXPECT_EQ(lookup_idx(0, channels), nullptr);
	EXPECT_EQ(kelvane_create("x", channels, 4, 4), -22);
	EXPECT_EQ(kelvane_subscribe("x", channels, nullptr, nullptr), nullptr);
	EXPECT_EQ(kelvane_create(nullptr, 0, 4, 4), -22);
}

TEST_F(RegistryTest, NamesCountUpToTwentyCharacters)
{
	const char *long_name = "abcdefghijklmnopqrstuvwxy"; /* 25 */
	cache *c = _kelvane_find_or_create(long_name, 0);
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
	for (const auto &tc : cases)
		EXPECT_EQ(_kelvane_find_or_create(tc.name, 0) == c, tc.same) << tc.name;
}

TEST_F(RegistryTest, SameNameInTwoChannelsIsTwoCaches)
{
	EXPECT_EQ(kelvane_create("a", 0, 4, 4), 0);
	EXPECT_EQ(kelvane_create("b", 0, 4, 4), 1);
	EXPECT_EQ(kelvane_create("b", 1, 4, 4), 0);
	EXPECT_NE(cache_at(1, 0), cache_at(0, 1));
	EXPECT_EQ(kelvane_create("b", 0, 4, 4), 1); /* existing: same index */
}
