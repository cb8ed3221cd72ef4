/*
 * Creating caches and their rings: geometry, placeholders, limits, and
 * creation that fails cleanly when memory runs out.
 */
#include "store_fixture.h"

#include "store/read.h"
#include "store/write.h"

using namespace kelvane;

using RingTest = StoreTest;

TEST_F(RingTest, OneSlotRequestBecomesTwoHoldingOneEntry)
{
	for (uint32_t asked : {1u, 2u}) {
		std::string name = "r" + std::to_string(asked);
		int32_t idx = kelvane_create(name.c_str(), 0, 4, asked);
		ASSERT_GE(idx, 0);
		cache *c = cache_at(idx);
		EXPECT_EQ(c->max_entries, 2u);
		for (unsigned char v = 1; v <= 3; v++)
			write_byte(idx, 4, v, v, 0);
		EXPECT_EQ(cache_nbr_entries(c), 1u) << asked;
	}
}

TEST_F(RingTest, ZeroEntriesMakesAPlaceholder)
{
	int32_t idx = kelvane_create("ph", 0, 16, 0);
	ASSERT_EQ(idx, 0);
	EXPECT_FALSE(cache_allocated(cache_at(0)));
	EXPECT_EQ(write_byte(idx, 16, 1, 1, 0), -11);
	kelvane_handle *h = kelvane_subscribe("ph", 0, nullptr, nullptr);
	unsigned char buf[16];
	for (int32_t mode : {MODE_OLDEST, MODE_LATEST, MODE_NEXT, MODE_CLOSEST}) {
		kelvane_timestamp ts = {1, 0};
		EXPECT_EQ(kelvane_read(h, mode, &ts, buf), -11) << mode;
	}
	kelvane_unsubscribe(h, nullptr, nullptr);
}

TEST_F(RingTest, RecreatingTakesOnlyTheCachesOwnGeometry)
{
	ASSERT_EQ(kelvane_create("t", 0, 16, 64), 0);
	ASSERT_EQ(kelvane_create("one", 0, 4, 1), 1);
	const struct {
		const char *name;
		uint32_t size, slots;
		int32_t want;
	} rows[] = {
		{"t", 16, 64, 0},          {"t", 32, 8, -17},       {"t", 8, 64, -17},
		{"t", 16, 63, -17},        {"t", 16, 0, 0},         {"t", 99, 0, 0},
		{"one", 4, 2, 1},          {"one", 4, 1, 1},        {"one", 4, 3, -17},
		{"t", 1, max_ring_slots + 1, -22}, {"t", 0xffffffffu, 0xffffffffu, -22},
	};
	for (const auto &row : rows)
		EXPECT_EQ(kelvane_create(row.name, 0, row.size, row.slots), row.want)
			<< row.name << " " << row.size << "x" << row.slots;
	EXPECT_EQ(cache_at(0)->entry_size, 16u);
	EXPECT_EQ(cache_at(0)->max_entries, 64u);
	EXPECT_EQ(cache_at(1)->max_entries, 2u);
	EXPECT_EQ(cache_at(2), nullptr);
}

TEST_F(RingTest, NamesWithControlCharactersMakeNoCache)
{
	for (const char *name : {"a\nb", "\x01", "x\x7f", "0123456789012345678\t"}) {
		EXPECT_EQ(kelvane_create(name, 0, 4, 4), -22) << name;
		EXPECT_EQ(kelvane_create(name, 0, 4, 0), -22) << name;
		EXPECT_EQ(kelvane_subscribe(name, 0, nullptr, nullptr), nullptr) << name;
		EXPECT_EQ(kelvane_subscribe(name, 0, nullptr, (void *)1), nullptr) << name;
	}
	EXPECT_EQ(cache_at(0), nullptr);
	/* Past the 20 characters that count, anything goes. */
	EXPECT_EQ(kelvane_create("01234567890123456789\n", 0, 4, 4), 0);
}

TEST_F(RingTest, EntriesOfNoBytesAreTimestampsAlone)
{
	ASSERT_EQ(kelvane_create("tick", 0, 0, 4), 0);
	kelvane_handle *h = kelvane_subscribe("tick", 0, nullptr, (void *)1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(kelvane_write(0, 0, nullptr, {3, 4}), 1);
	EXPECT_EQ(_kelvane_write(0, 0, nullptr, {5, 6}, true), 1); /* nothing read from the caller */
	unsigned char b;
	kelvane_timestamp ts;
	EXPECT_EQ(kelvane_read(h, MODE_NEXT, &ts, &b), 1);
	EXPECT_EQ(ts.sec, 3u);
	EXPECT_EQ(kelvane_read(h, MODE_NEXT, &ts, &b), 0);
	EXPECT_EQ(ts.usec, 6u);
	kelvane_unsubscribe(h, nullptr, (void *)1);
}

TEST_F(RingTest, SubscriberPlaceholderLaterAllocatedKeepsHandle)
{
	kelvane_handle *h = kelvane_subscribe("late", 0, nullptr, (void *)1);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(kelvane_create("late", 0, 4, 4), (int32_t)h->idx);
	EXPECT_EQ(write_byte(h->idx, 4, 7, 1, 0), 1);
	unsigned char buf[4];
	kelvane_timestamp ts;
	EXPECT_EQ(kelvane_read(h, MODE_NEXT, &ts, buf), 0);
	EXPECT_EQ(buf[0], 7);
	kelvane_unsubscribe(h, nullptr, (void *)1);
}

TEST_F(RingTest, FreshRingIsZeroFilled)
{
	ASSERT_EQ(kelvane_create("z", 0, 8, 4), 0);
	cache *c = cache_at(0);
	for (uint32_t i = 0; i < c->max_entries; i++) {
		kelvane_timestamp ts = entry_timestamp(c, i);
		EXPECT_EQ(ts.sec | ts.usec, 0u);
		for (uint32_t b = 0; b < 8; b++)
			EXPECT_EQ(slot_data(c, i)[b], 0);
	}
}

TEST_F(RingTest, OversizedRingsAreRefusedAndChangeNothing)
{
	struct {
		uint32_t size, slots;
	} cases[] = {
		{0xffffffffu, 0xffffffffu},           /* product overflows 32 bits */
		{1u << 16, 1u << 16},                 /* 4 GiB */
		{1, max_ring_slots + 1},              /* too many slots */
		{(uint32_t)(max_ring_bytes / 2) + 1, 2}, /* just over the byte limit */
	};
	for (const auto &tc : cases) {
		EXPECT_EQ(kelvane_create("big", 0, tc.size, tc.slots), -22) << tc.size << "x" << tc.slots;
		EXPECT_EQ(lookup("big", &caches[0]), nullptr);
	}
	EXPECT_EQ(kelvane_create("ok", 0, (uint32_t)(max_ring_bytes / 2), 2), 0);
}

/* Every allocation creation makes, made to fail in turn: the creation
 * reports failure and leaves no cache, ring or block behind. */
TEST_F(RingTest, AllocationFailuresLeaveTheStoreUnchanged)
{
	/* Fill the first table so that the next creation also grows it. */
	for (int i = 0; i < 8; i++)
		ASSERT_GE(kelvane_create(("c" + std::to_string(i)).c_str(), 0, 4, 0), 0);
	long live = kvp_user_live_allocations();
	for (long k = 0;; k++) {
		kvp_user_fail_allocation_after(k);
		int32_t r = kelvane_create("victim", 0, 16, 32);
		kvp_user_fail_allocation_after(-1);
		if (r >= 0) {
			EXPECT_EQ(r, 8);
			EXPECT_TRUE(cache_allocated(cache_at(8)));
			EXPECT_GT(k, 2) << "ring, record and table should all have been tried";
			break;
		}
		EXPECT_EQ(r, -22);
		EXPECT_EQ(lookup("victim", &caches[0]), nullptr) << "failure " << k;
		EXPECT_EQ(kvp_load_relaxed(&caches[0].table_size), 8u);
		EXPECT_EQ(kvp_user_live_allocations(), live) << "failure " << k;
	}
}

/* A placeholder whose ring cannot be allocated stays a placeholder. */
TEST_F(RingTest, FailedRingOnPlaceholderStaysPlaceholder)
{
	ASSERT_EQ(kelvane_create("ph", 0, 4, 0), 0);
	kvp_user_fail_allocation_after(0);
	EXPECT_EQ(kelvane_create("ph", 0, 4, 4), -22);
	kvp_user_fail_allocation_after(-1);
	EXPECT_FALSE(cache_allocated(cache_at(0)));
	EXPECT_EQ(kelvane_create("ph", 0, 4, 4), 0);
	EXPECT_TRUE(cache_allocated(cache_at(0)));
}

/* Past the kernel's largest contiguous block, both ring blocks are mapped
 * page by page, as the kernel backend does, and released the same way; up
 * to it, they come from the heap. */
TEST_F(RingTest, BlocksPastTheContiguousLimitAreMapped)
{
	const uint32_t limit = (uint32_t)KVP_USER_CONTIGUOUS_MAX;
	const uint32_t slots_at_limit = limit / (uint32_t)sizeof(entry);
	const struct {
		uint32_t size, slots;
		long mapped; /* blocks of the ring that take the mapped road */
	} cases[] = {
		{4, 16, 0},
		{64, 4096, 1},             /* entries on the heap, payload past a page */
		{1, slots_at_limit, 1},     /* entries array at most the limit */
		{1, slots_at_limit + 1, 2}, /* one slot more: both mapped */
		{limit + 64, 2, 1},        /* one payload slot past the limit */
	};
	int n = 0;
	for (const auto &t : cases) {
		long before = kvp_user_mapped_blocks();
		std::string name = "r" + std::to_string(n++);
		int32_t idx = kelvane_create(name.c_str(), 0, t.size, t.slots);
		ASSERT_GE(idx, 0) << name;
		EXPECT_EQ(kvp_user_mapped_blocks() - before, t.mapped) << name;
		/* The last payload byte of the last slot is writable. */
		const cache *c = cache_at((uint32_t)idx);
		slot_data(c, t.slots - 1)[t.size - 1] = 1;
	}
}
