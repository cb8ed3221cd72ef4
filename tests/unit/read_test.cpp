/*
 * Selecting and reading single entries: every mode on empty, partly filled,
 * full and overwritten rings, MODE_CLOSEST's distance rule, and reads that
 * must fail leaving the Handle as it was.
 */
#include "store_fixture.h"

#include "bad_address.h"
#include "store/read.h"
#include "store/select.h"

using namespace kelvane;

namespace {

class ReadTest : public StoreTest {
protected:
	void SetUp() override
	{
		StoreTest::SetUp();
		ASSERT_EQ(kelvane_create("r", 0, 4, 5), 0); /* 5 slots, 4 entries */
		h_ = kelvane_subscribe("r", 0, nullptr, nullptr);
		ASSERT_NE(h_, nullptr);
	}
	void TearDown() override
	{
		kelvane_unsubscribe(h_, nullptr, nullptr);
		StoreTest::TearDown();
	}
	/* Writes payload byte v stamped sec.usec. */
	void put(unsigned char v, uint32_t sec, uint32_t usec = 0)
	{
		ASSERT_GE(write_byte(0, 4, v, sec, usec), 0);
	}
	/* Reads with mode (and requested time), returns "result:byte@sec.usec". */
	std::string read(int32_t mode, uint32_t sec = 0, uint32_t usec = 0)
	{
		kelvane_timestamp ts = {sec, usec};
		unsigned char buf[4] = {'?', 0, 0, 0};
		int32_t r = kelvane_read(h_, mode, &ts, buf);
		if (r < 0)
			return std::to_string(r);
		return std::to_string(r) + ":" + (char)buf[0] + "@" + std::to_string(ts.sec) + "." +
		       std::to_string(ts.usec);
	}
	/* The current bank of the (quiescent) cache. */
	static bank_view current_view()
	{
		const cache *c = cache_at(0);
		uint32_t b = kvp_load_relaxed(&c->bank);
		return {kvp_load_relaxed(&c->oldest[b]), kvp_load_relaxed(&c->next_write[b]),
		        kvp_load_relaxed(&c->run_start[b])};
	}
	kelvane_handle *h_ = nullptr;
};

} // namespace

TEST_F(ReadTest, EmptyRingSelection)
{
	cache *c = cache_at(0);
	int64_t d = 99;
	struct {
		int32_t mode;
		uint32_t sec, usec;
		int32_t pos;
		int64_t distance;
	} cases[] = {
		{MODE_OLDEST, 0, 0, 0, 99},
		{MODE_NEXT, 0, 0, 0, 99},
		{MODE_LATEST, 0, 0, 4, 99},  /* the last, zero-filled slot */
		{MODE_CLOSEST, 0, 0, 4, 99}, /* 0.0 means latest; no distance */
		{MODE_CLOSEST, 3, 0, 0, 0},  /* empty: distance 0, no entry */
		{4, 0, 0, -1, 99},
		{-1, 0, 0, -1, 99},
	};
	for (const auto &tc : cases) {
		d = 99;
		EXPECT_EQ(find_element(c, tc.mode, tc.sec, tc.usec, h_, &d, bank_view{0, 0, 0}), tc.pos) << tc.mode;
		EXPECT_EQ(d, tc.distance) << tc.mode;
	}
}

TEST_F(ReadTest, LatestOnNeverWrittenRingReadsTheZeroSlot)
{
	EXPECT_EQ(read(MODE_LATEST), std::string("0:") + '\0' + "@0.0");
	EXPECT_EQ(h_->last_idx, 4);
	EXPECT_EQ(read(MODE_NEXT), "-11");
	EXPECT_EQ(read(MODE_OLDEST), "-11");
}

TEST_F(ReadTest, NextFollowsTheProducer)
{
	put('a', 1);
	put('b', 2);
	EXPECT_EQ(read(MODE_NEXT), "1:a@1.0"); /* fresh Handle: the oldest */
	EXPECT_EQ(read(MODE_NEXT), "0:b@2.0");
	int32_t last = h_->last_idx;
	EXPECT_EQ(read(MODE_NEXT), "-11"); /* caught up: Handle unchanged */
	EXPECT_EQ(h_->last_idx, last);
	put('c', 3);
	EXPECT_EQ(read(MODE_NEXT), "0:c@3.0");
}

TEST_F(ReadTest, NextRestartsAtOldestWhenItsEntryWasOverwritten)
{
	put('a', 1);
	EXPECT_EQ(read(MODE_NEXT), "0:a@1.0");
	for (unsigned char v = 'b'; v <= 'f'; v++)
		put(v, v);                              /* 'a' overwritten, ring holds c..f */
	EXPECT_EQ(read(MODE_NEXT), "1:c@99.0");     /* lost data: restart at oldest */

	/* Overwritten without falling far behind in count. */
	EXPECT_EQ(read(MODE_LATEST), "0:f@102.0");
	for (unsigned char v = 'g'; v <= 'k'; v++)
		put(v, v);
	EXPECT_EQ(read(MODE_NEXT), "1:h@104.0");
}

TEST_F(ReadTest, OldestAndLatest)
{
	for (unsigned char v = 'a'; v <= 'f'; v++)
		put(v, v - 'a' + 1);
	EXPECT_EQ(read(MODE_OLDEST), "1:c@3.0");
	EXPECT_EQ(read(MODE_LATEST), "0:f@6.0");
}

TEST_F(ReadTest, ClosestPicksTheNearestAndTiesGoToTheNewest)
{
	put('a', 10, 0);
	put('b', 12, 0);
	put('c', 12, 0);
	struct {
		uint32_t sec, usec;
		const char *expect;
		int64_t distance;
	} cases[] = {
		{11, 0, "0:c@12.0", 1000000},       /* tie 10/12: the newer, and of equal 12s the newest */
		{10, 400000, "1:a@10.0", -400000},
		{20, 0, "0:c@12.0", -8000000},      /* after everything: newest, negative */
		{0, 5, "1:a@10.0", 9999995},        /* 0.000005 is a real request */
		{0, 0, "0:c@12.0", 0},              /* 0.0: the latest */
	};
	for (const auto &tc : cases) {
		EXPECT_EQ(read(MODE_CLOSEST, tc.sec, tc.usec), tc.expect) << tc.sec << "." << tc.usec;
		if (tc.sec || tc.usec) {
			int64_t d = 0;
			find_element(cache_at(0), MODE_CLOSEST, tc.sec, tc.usec, h_, &d, current_view());
			EXPECT_EQ(d, tc.distance);
		}
	}
}

TEST_F(ReadTest, ClosestDistanceWrapsAround32BitSeconds)
{
	put('a', 0xfffffffeu, 0);
	put('b', 1, 0); /* two seconds after 'a', across the wrap */
	EXPECT_EQ(read(MODE_CLOSEST, 0xffffffffu, 900000), "0:b@1.0");
	EXPECT_EQ(read(MODE_CLOSEST, 0xffffffffu, 500000), "0:b@1.0"); /* 1.5 s either side: newest */
	EXPECT_EQ(read(MODE_CLOSEST, 0xfffffffeu, 100000), "1:a@4294967294.0");
}

TEST_F(ReadTest, BadReadsLeaveTheHandleAlone)
{
	put('a', 1);
	put('b', 2);
	ASSERT_EQ(read(MODE_OLDEST), "1:a@1.0");
	kelvane_handle before = *h_;
	kelvane_timestamp ts = {0, 0};
	unsigned char buf[4];
	EXPECT_EQ(kelvane_read(nullptr, MODE_OLDEST, &ts, buf), -22);
	EXPECT_EQ(kelvane_read(h_, MODE_OLDEST, &ts, nullptr), -22);
	EXPECT_EQ(kelvane_read(h_, MODE_OLDEST, nullptr, buf), -22); /* no timestamp */
	EXPECT_EQ(kelvane_read(h_, 4, &ts, buf), -22);
	size_t n;
	const bad_address *bad = bad_addresses(&n);
	for (size_t i = 0; i < n; i++) {
		if (!bad[i].addr)
			continue; /* a missing buffer is -22, above */
		EXPECT_EQ(_kelvane_read(h_, MODE_LATEST, &ts, bad[i].addr, true), -14) << bad[i].what;
	}
	EXPECT_EQ(h_->last_idx, before.last_idx);
	EXPECT_EQ(h_->last_timestamp.sec, before.last_timestamp.sec);

	unsigned char user_buf[4] = {};
	EXPECT_EQ(_kelvane_read(h_, MODE_LATEST, &ts, user_buf, true), 0);
	EXPECT_EQ(user_buf[0], 'b');
}

TEST_F(ReadTest, HandleOfAMissingCacheIsRefused)
{
	kelvane_handle h = *h_;
	h.idx = 7;
	kelvane_timestamp ts;
	unsigned char buf[4];
	EXPECT_EQ(kelvane_read(&h, MODE_OLDEST, &ts, buf), -22);
	h.idx = 0;
	h.channel = channels;
	EXPECT_EQ(kelvane_read(&h, MODE_OLDEST, &ts, buf), -22);
}
