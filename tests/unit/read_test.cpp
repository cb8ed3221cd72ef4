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
		return cache_view(cache_at(0));
	}
	kelvane_handle *h_ = nullptr;
};

} // namespace

/* A ring never written has no entry, whatever the mode: -11 from reads
 * and chunk reads, nothing copied, counts and Handle unchanged (not the
 * zero-filled last slot). */
TEST_F(ReadTest, EmptyRingHasNoEntryForAnyMode)
{
	cache *c = cache_at(0);
	struct {
		int32_t mode;
		uint32_t sec, usec;
		int32_t pos;
		int64_t distance;
	} cases[] = {
		{MODE_OLDEST, 0, 0, 0, 99},  {MODE_NEXT, 0, 0, 0, 99},
		{MODE_LATEST, 0, 0, 0, 99},  {MODE_CLOSEST, 0, 0, 0, 99}, /* 0.0: latest, no distance */
		{MODE_CLOSEST, 3, 0, 0, 0},  {MODE_CLOSEST, 0, 1, 0, 0},
		{4, 0, 0, -1, 99},           {-1, 0, 0, -1, 99},
	};
	for (const auto &tc : cases) {
		int64_t d = 99;
		EXPECT_EQ(find_element(c, tc.mode, tc.sec, tc.usec, h_, &d, current_view()), tc.pos)
			<< tc.mode;
		EXPECT_EQ(d, tc.distance) << tc.mode;
		if (tc.pos < 0)
			continue;
		EXPECT_EQ(read(tc.mode, tc.sec, tc.usec), "-11") << tc.mode;
		for (bool to_user : {false, true}) {
			kelvane_timestamp ts[4] = {{tc.sec, tc.usec}, {7, 7}, {7, 7}, {7, 7}};
			unsigned char buf[16];
			memset(buf, '.', sizeof buf);
			int32_t b = 2, a = 2;
			kelvane_timestamp req = ts[0];
			int32_t r = to_user ? _kelvane_read_chunk(h_, tc.mode, ts, &req, buf, &b, &a, true)
			                    : kelvane_read_chunk(h_, tc.mode, ts, buf, &b, &a);
			EXPECT_EQ(r, -11) << tc.mode;
			EXPECT_EQ(b, 2);
			EXPECT_EQ(a, 2);
			EXPECT_EQ(std::string((char *)buf, sizeof buf), std::string(16, '.'));
			EXPECT_EQ(ts[1].sec, 7u);
		}
		EXPECT_EQ(h_->last_idx, -1);
	}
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

/* Losses go by write number, whatever the stamps: after reading the
 * newest entry x of a 5-slot ring (4 entries), m more writes lose
 * max(0, m - 4) entries; kelvane_lost says exactly that, and MODE_NEXT then
 * returns x's successor when nothing was lost and restarts at the oldest
 * exactly when something was. */
TEST_F(ReadTest, LossesAreCountedByWriteNumber)
{
	enum stamps { repeating, same_second, decreasing, clock };
	struct {
		stamps kind;
		uint32_t m;
	} cases[] = {
		{repeating, 0},  {repeating, 3},  {repeating, 4},  {repeating, 5},  {repeating, 6},
		{same_second, 3}, {same_second, 4}, {same_second, 5}, {same_second, 11},
		{decreasing, 4}, {decreasing, 5},  {decreasing, 6},  {clock, 4},     {clock, 5},
		{clock, 9},
	};
	uint32_t t = 1000;
	for (const auto &tc : cases) {
		auto stamp = [&](uint32_t j) -> kelvane_timestamp {
			switch (tc.kind) {
			case repeating: return {100, 0};
			case same_second: return {100, j};
			case decreasing: return {t - j, 0};
			default: return {0, 0};
			}
		};
		put('x', stamp(0).sec, stamp(0).usec);
		ASSERT_EQ(read(MODE_LATEST).substr(0, 3), "0:x");
		EXPECT_EQ(kelvane_lost(h_), 0);
		for (uint32_t j = 1; j <= tc.m; j++)
			put((unsigned char)('a' + j - 1), stamp(j).sec, stamp(j).usec);
		uint32_t lost = tc.m > 4 ? tc.m - 4 : 0;
		EXPECT_EQ(kelvane_lost(h_), (int32_t)lost) << tc.kind << " m=" << tc.m;
		std::string got = read(MODE_NEXT);
		if (tc.m == 0) {
			EXPECT_EQ(got, "-11");
		} else {
			/* The first new entry, or the oldest held after a loss. */
			char want = (char)('a' + lost);
			EXPECT_EQ(got.substr(0, 3), std::string(tc.m - lost > 1 ? "1:" : "0:") + want)
				<< tc.kind << " m=" << tc.m;
		}
		EXPECT_EQ(kelvane_lost(h_), 0) << "a read counts from itself";
		t += 100;
	}
}

/* kelvane_lost tells each lost entry once, whatever the order of reads and
 * calls: losses a read moved past wait for the next call, losses a call
 * told are not told again by the read that then moves past them. Each
 * script starts just after a read of the newest entry of the 5-slot ring
 * (4 entries held) and runs: wK K writes; LK kelvane_lost must say K; N a
 * MODE_NEXT read; C a MODE_NEXT chunk (two after entries); T MODE_LATEST;
 * O MODE_OLDEST, a rewind: what the Handle had passed is not lost again. */
TEST_F(ReadTest, LossesAreToldOnceWhateverTheOrderOfReadsAndCalls)
{
	const char *const scripts[] = {
		"w6 L2 N L0",         /* lost, then the read that skips */
		"w6 N L2 L0",         /* the read skips first */
		"w3 N L0", "w4 N L0", "w5 N L1", "w6 N L2", /* lapped by N-1, N, N+1 */
		"w3 L0 N L0", "w4 L0 N L0", "w5 L1 N L0",
		"w6 N w6 N L7",       /* several reads between calls */
		"w6 N N N L2",        /* reads past held entries lose nothing more */
		"w6 L2 w3 N L3 L0",   /* told 2, 3 more lost before the read */
		"w6 L2 w3 L3 N L0",
		"w9 L5 w2 L2 L0 N L0", /* calls while the loss waits */
		"w6 C L2 w9 C w1 L7", /* chunks move past losses too */
		"w6 T L2",            /* a jump to the latest passes lost ones */
		"w20 N w20 T w20 L51", /* 16 + 19 + 16, each counted once */
		"O w3 L0", "O w3 N L0", "O w5 L1", /* rewound over 3 entries it had passed */
		"O N N w3 L0", "w6 L2 O w4 L3 N L0", "w6 N N N O w3 L2",
	};
	unsigned char v = 0;
	for (const char *script : scripts) {
		put('x', 1);
		ASSERT_EQ(read(MODE_LATEST).substr(0, 3), "0:x");
		kelvane_lost(h_); /* start from nothing untold */
		for (const char *p = script; *p;) {
			char op = *p++;
			long k = strtol(p, const_cast<char **>(&p), 10);
			if (op == 'w') {
				for (long i = 0; i < k; i++)
					put(++v, 2);
			} else if (op == 'L') {
				EXPECT_EQ(kelvane_lost(h_), k) << script << " at " << p - script;
			} else if (op == 'C') {
				kelvane_timestamp ts[3] = {};
				unsigned char buf[12];
				int32_t before = 0, after = 2;
				EXPECT_GE(kelvane_read_chunk(h_, MODE_NEXT, ts, buf, &before, &after), 0)
					<< script;
			} else if (op != ' ') {
				int32_t mode = op == 'N' ? MODE_NEXT : op == 'O' ? MODE_OLDEST : MODE_LATEST;
				EXPECT_NE(read(mode)[0], '-') << script;
			}
		}
	}
}

/* Write counts are 64-bit: a Handle that sleeps over 2^32 writes or more
 * still counts exactly. 2^32 writes are made here by raising the cache's
 * count by 2^32 (its high word): on a ring of 4 slots they leave every
 * position, and every slot's write number (a low word), where it was.
 * With k real writes after that, 2^32 + k - 1 entries are lost (4 held
 * before, 3 held after, the first one read): told as INT32_MAX, INT32_MAX
 * and the rest, and MODE_NEXT restarts at the oldest held entry. */
TEST_F(ReadTest, LossIsExactPast2To32WritesWithoutARead)
{
	struct {
		uint32_t k;
		const char *next;
	} cases[] = {{0, "1:a"}, {1, "1:b"}, {2, "1:c"}, {3, "1:d"}};
	for (const auto &tc : cases) {
		ASSERT_EQ(kelvane_create("wide", 1, 4, 4), 0);
		cache *c = cache_at(0, 1);
		kelvane_handle *h = kelvane_subscribe("wide", 1, nullptr, nullptr);
		ASSERT_NE(h, nullptr);
		for (unsigned char v = 'a'; v <= 'c'; v++)
			ASSERT_GE(write_byte(0, 4, v, v, 0, 1), 0);
		kelvane_timestamp ts = {0, 0};
		unsigned char buf[4];
		ASSERT_EQ(kelvane_read(h, MODE_NEXT, &ts, buf), 1);
		for (uint32_t b = 0; b < 2; b++)
			kvp_store_relaxed(&c->count_hi[b], kvp_load_relaxed(&c->count_hi[b]) + 1);
		for (uint32_t j = 0; j < tc.k; j++)
			ASSERT_GE(write_byte(0, 4, (unsigned char)('d' + j), 'd' + j, 0, 1), 0);
		EXPECT_EQ(kelvane_lost(h), 0x7fffffff) << "k=" << tc.k;
		EXPECT_EQ(kelvane_lost(h), 0x7fffffff) << "k=" << tc.k;
		EXPECT_EQ(kelvane_lost(h), (int32_t)tc.k + 1) << "k=" << tc.k;
		EXPECT_EQ(kelvane_lost(h), 0) << "k=" << tc.k;
		int32_t r = kelvane_read(h, MODE_NEXT, &ts, buf);
		EXPECT_EQ(std::to_string(r) + ":" + (char)buf[0], tc.next) << "k=" << tc.k;
		EXPECT_EQ(kelvane_lost(h), 0) << "nothing told twice, k=" << tc.k;
		kelvane_unsubscribe(h, nullptr, nullptr);
		channel_release_caches(&caches[1]);
	}
}

/* A count that crosses 2^32 with real writes (its low word wraps, its
 * high word takes the carry): reads and losses go on as anywhere else. */
TEST_F(ReadTest, WriteCountCarriesAcross2To32)
{
	ASSERT_EQ(kelvane_create("carry", 1, 4, 4), 0);
	cache *c = cache_at(0, 1);
	for (uint32_t b = 0; b < 2; b++)
		kvp_store_relaxed(&c->count[b], 0xfffffffeu); /* empty ring, 2^32 - 2 writes */
	kelvane_handle *h = kelvane_subscribe("carry", 1, nullptr, nullptr);
	ASSERT_NE(h, nullptr);
	kelvane_timestamp ts = {0, 0};
	unsigned char buf[4];
	std::string got;
	for (unsigned char v = 'a'; v <= 'f'; v++) {
		ASSERT_GE(write_byte(0, 4, v, v, 0, 1), 0);
		if (v == 'b' || v == 'f')
			while (kelvane_read(h, MODE_NEXT, &ts, buf) >= 0)
				got += (char)buf[0];
	}
	EXPECT_EQ(got, "abdef") << "c was overwritten unread";
	EXPECT_EQ(kelvane_lost(h), 1);
	EXPECT_EQ(cache_view(c).count, 0x100000004ull);
	kelvane_unsubscribe(h, nullptr, nullptr);
}

TEST_F(ReadTest, LossCountsWritesSinceTheSubscriptionAndRefusesBadHandles)
{
	for (unsigned char v = 'a'; v <= 'j'; v++)
		put(v, v); /* 10 writes before the Handle below exists */
	kelvane_handle *late = kelvane_subscribe("r", 0, nullptr, nullptr);
	ASSERT_NE(late, nullptr);
	EXPECT_EQ(kelvane_lost(late), 0) << "what was gone before subscribing is not lost";
	for (unsigned char v = 'k'; v <= 'o'; v++)
		put(v, v); /* 5 writes: the first of them is gone */
	EXPECT_EQ(kelvane_lost(late), 1);
	EXPECT_EQ(kelvane_lost(h_), 11) << "h_ subscribed to the empty ring: 15 written, 4 held";
	kelvane_unsubscribe(late, nullptr, nullptr);

	EXPECT_EQ(kelvane_lost(nullptr), -22);
	kelvane_handle *placeholder = kelvane_subscribe("p", 0, nullptr, nullptr);
	ASSERT_NE(placeholder, nullptr);
	EXPECT_EQ(kelvane_lost(placeholder), -11);
	placeholder->idx = 77; /* no such cache */
	EXPECT_EQ(kelvane_lost(placeholder), -22);
	placeholder->idx = 1;
	kelvane_unsubscribe(placeholder, nullptr, nullptr);
}

/* A tie between an entry before the newest ordered run and one inside it:
 * 12.0, then the run 10.0, 20.0; asking 11.0, both 12.0 and 10.0 are a
 * second away, and the newer, 10.0, wins. */
TEST_F(ReadTest, ClosestTieAcrossTheStartOfAnOrderedRun)
{
	put('a', 12);
	put('b', 10);
	put('c', 20);
	int64_t d = 0;
	int32_t pos = find_element(cache_at(0), MODE_CLOSEST, 11, 0, h_, &d, current_view());
	EXPECT_EQ(pos, 1);
	EXPECT_EQ(d, -1000000);
	EXPECT_EQ(read(MODE_CLOSEST, 11, 0), "1:b@10.0");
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
	put('b', 1, 0); /* three seconds after 'a', across the wrap */
	/* The store's own distance (entry minus requested), not a copy of
	 * its arithmetic: the figures are worked out by hand. */
	const struct {
		uint32_t sec, usec;
		const char *expect;
		int64_t distance;
	} cases[] = {
		{0xffffffffu, 900000, "0:b@1.0", 1100000},
		{0xffffffffu, 500000, "0:b@1.0", 1500000}, /* 1.5 s either side: newest */
		{0xfffffffeu, 100000, "1:a@4294967294.0", -100000},
		{0, 1, "0:b@1.0", 999999},                   /* past the wrap, before 'b' */
		{2, 0, "0:b@1.0", -1000000},
	};
	for (const auto &tc : cases) {
		EXPECT_EQ(read(MODE_CLOSEST, tc.sec, tc.usec), tc.expect) << tc.sec << "." << tc.usec;
		int64_t d = 0;
		find_element(cache_at(0), MODE_CLOSEST, tc.sec, tc.usec, h_, &d, current_view());
		EXPECT_EQ(d, tc.distance) << tc.sec << "." << tc.usec;
	}
}

/* The store's distance arithmetic on a ring of one entry: entry minus
 * requested, each of seconds and microseconds a 32-bit wrapping difference
 * read as signed (kelvanectl prints the same figure, tools/kelvanectl). */
TEST_F(ReadTest, ClosestDistanceArithmetic)
{
	const struct {
		kelvane_timestamp entry, requested;
		int64_t distance;
	} cases[] = {
		{{12, 0}, {11, 0}, 1000000},
		{{10, 0}, {11, 0}, -1000000},
		{{11, 900000}, {12, 100000}, -200000}, /* usec difference negative, sec positive */
		{{12, 100000}, {11, 900000}, 200000},
		{{5, 5}, {5, 5}, 0},
		{{0, 1}, {4294967295u, 999999}, 2},            /* seconds wrap: +1 s, -999998 us */
		{{4294967295u, 0}, {0, 1}, -1000001},          /* 32-bit difference -1 */
		{{2147483648u, 0}, {0, 1}, -2147483648LL * 1000000 - 1}, /* the most negative second */
		{{1, 4000000000u}, {1, 0}, -294967296},        /* usec wraps as a signed 32-bit value */
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(std::to_string(tc.entry.sec) + "." + std::to_string(tc.entry.usec));
		ASSERT_EQ(kelvane_create("one", 1, 1, 2), 0); /* 2 slots: 1 entry */
		unsigned char v = 1;
		ASSERT_GE(kelvane_write(0, 1, &v, tc.entry), 0);
		cache *c = cache_at(0, 1);
		int64_t d = 0;
		EXPECT_EQ(find_element(c, MODE_CLOSEST, tc.requested.sec, tc.requested.usec, h_, &d,
		                       cache_view(c)),
		          0);
		EXPECT_EQ(d, tc.distance);
		channel_release_caches(&caches[1]);
	}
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

/* A Handle whose idx or channel the caller changed reads what they name
 * now, not the cache it was made for. */
TEST_F(ReadTest, HandleOfAMissingCacheIsRefused)
{
	put('a', 1);
	kelvane_timestamp ts;
	unsigned char buf[4];
	h_->idx = 7;
	EXPECT_EQ(kelvane_read(h_, MODE_OLDEST, &ts, buf), -22);
	h_->idx = 0;
	h_->channel = channels;
	EXPECT_EQ(kelvane_read(h_, MODE_OLDEST, &ts, buf), -22);
	h_->channel = 0;
	EXPECT_EQ(kelvane_read(h_, MODE_OLDEST, &ts, buf), 0);
	EXPECT_EQ(buf[0], 'a');
	ASSERT_EQ(kelvane_create("other", 0, 4, 5), 1);
	ASSERT_GE(write_byte(1, 4, 'o', 5, 0), 0);
	h_->idx = 1;
	EXPECT_EQ(kelvane_read(h_, MODE_OLDEST, &ts, buf), 0);
	EXPECT_EQ(buf[0], 'o');
	h_->idx = 0;
}
