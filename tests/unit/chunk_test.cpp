/*
 * Chunk reads: anchors of every mode, the slot layout, requests larger than
 * the ring, the recorded position, and failures that change nothing.
 */
#include "store_fixture.h"

#include "bad_address.h"
#include "store/read.h"
#include "store/select.h"

#include <random>

using namespace kelvane;

namespace {

/* Ring of 11 slots holding entries 'a'.. stamped 1.0, 2.0, ... */
class ChunkTest : public StoreTest {
protected:
	// Entry i holds the letter 'a' + i and the stamp i + 1 seconds, so a slot's letter alone tells
	// which timestamp belongs beside it. A ring keeps one slot free, which is why 11 slots are
	// used for 10 entries. A failed ASSERT here returns from this helper only, not from the
	// calling test.
	void fill(uint32_t slots, int entries)
	{
		ASSERT_EQ(kelvane_create("c", 0, 1, slots), 0);
		for (int i = 0; i < entries; i++)
			ASSERT_GE(write_byte(0, 1, 'a' + i, i + 1, 0), 0);
		// Subscribing after the writes does not hide them: the tests below expect a first
		// MODE_NEXT read to start at 'a'.
		h_ = kelvane_subscribe("c", 0, nullptr, nullptr);
	}
	void TearDown() override
	{
		kelvane_unsubscribe(h_, nullptr, nullptr);
		StoreTest::TearDown();
	}

	struct result {
		// The counts go in as requested and come back as copied; when the call fails they must
		// still hold the requested values.
		int32_t r, before, after;
		std::string slots; /* one char per slot, '.' where nothing was written */
	};

	/* Chunk read with B before and A after into B + A slots (at least 1). */
	result chunk(int32_t mode, int32_t b, int32_t a, uint32_t sec = 0, bool to_user = false)
	{
		// Negative counts add no slots, but are still passed on unchanged so that the call itself
		// has to deal with them. The minimum of one slot keeps ts[0] valid when both counts are
		// zero.
		size_t n = (size_t)std::max(1, std::max(b, 0) + std::max(a, 0));
		std::vector<unsigned char> buf(n, '.');
		std::vector<kelvane_timestamp> ts(n, kelvane_timestamp{0, 0});
		ts[0] = {sec, 0};
		// The request is a copy because the timestamp array is also the output, and its first slot
		// may be overwritten.
		kelvane_timestamp req = ts[0];
		result res;
		res.before = b;
		res.after = a;
		res.r = _kelvane_read_chunk(h_, mode, ts.data(), &req, buf.data(), &res.before,
		                            &res.after, to_user);
		res.slots.assign(buf.begin(), buf.end());
		/* Every filled slot carries its entry's own timestamp (0.0 for
		 * a slot never written). */
		for (size_t i = 0; i < n; i++)
			if (buf[i] != '.')
				EXPECT_EQ(ts[i].sec, buf[i] ? (uint32_t)(buf[i] - 'a' + 1) : 0u)
					<< "slot " << i;
		return res;
	}
	// A failure comes back as its decimal code, such as "-11", so a comparison with an expected
	// letter fails and shows the code.
	std::string read_next()
	{
		kelvane_timestamp ts;
		unsigned char v;
		int32_t r = kelvane_read(h_, MODE_NEXT, &ts, &v);
		return r < 0 ? std::to_string(r) : std::string(1, (char)v);
	}
	kelvane_handle *h_ = nullptr;
};

} // namespace

TEST_F(ChunkTest, AnchorsAndLayoutOfEachMode)
{
	fill(11, 10); /* a..j */
	// Before entries are packed against the end of their B slots and after entries start at slot
	// B, so gaps appear at the two outer ends: 12 before slots with 10 entries held give two dots
	// and then a to j. In this table r is 1 while entries newer than the recorded one remain, else
	// 0. For the wrapped request, 1 - 0xf0000000 is positive as a signed 32-bit difference, so 'a'
	// counts as later than the request and opens the after part.
	struct {
		const char *what;
		int32_t mode, b, a;
		uint32_t sec;
		int32_t r, got_b, got_a;
		const char *slots;
	} cases[] = {
		{"latest", MODE_LATEST, 3, 5, 0, 0, 3, 0, "hij....."},
		{"oldest", MODE_OLDEST, 2, 4, 0, 1, 0, 4, "..abcd"},
		{"closest, exact: last before entry", MODE_CLOSEST, 2, 2, 5, 1, 2, 2, "defg"},
		{"closest 0.0 is latest", MODE_CLOSEST, 3, 5, 0, 0, 3, 0, "hij....."},
		{"closest after everything", MODE_CLOSEST, 2, 2, 50, 0, 2, 0, "ij.."},
		{"closest before everything (wrapped)", MODE_CLOSEST, 2, 2, 0xf0000000u, 1, 0, 2, "..ab"},
		{"larger than the ring", MODE_LATEST, 12, 0, 0, 0, 10, 0, "..abcdefghij"},
		{"nothing asked", MODE_OLDEST, 0, 0, 0, 1, 0, 0, "."},
		{"negative after count", MODE_LATEST, 2, -3, 0, 0, 2, 0, "ij"},
	};
	for (const auto &tc : cases) {
		result res = chunk(tc.mode, tc.b, tc.a, tc.sec);
		EXPECT_EQ(res.r, tc.r) << tc.what;
		EXPECT_EQ(res.before, tc.got_b) << tc.what;
		EXPECT_EQ(res.after, tc.got_a) << tc.what;
		EXPECT_EQ(res.slots, tc.slots) << tc.what;
	}
}

TEST_F(ChunkTest, ClosestBetweenEntriesSplitsAtTheRequestedTime)
{
	ASSERT_EQ(kelvane_create("c", 0, 1, 8), 0);
	// Stamps ten seconds apart leave room for a request between two entries; 10 gives 'a' and 40
	// gives 'd'.
	for (uint32_t s : {10u, 20u, 30u, 40u})
		write_byte(0, 1, 'a' + s / 10 - 1, s, 0);
	h_ = kelvane_subscribe("c", 0, nullptr, nullptr);
	/* 26 is nearest to 30 (d > 0): before = entries <= 26, after from 30. */
	kelvane_timestamp ts[4] = {{26, 0}, {}, {}, {}};
	unsigned char buf[4] = {'.', '.', '.', '.'};
	int32_t b = 2, a = 2;
	// This entry point has no separate request argument: ts[0] carries the requested time in and a
	// copied entry's stamp out.
	EXPECT_EQ(kelvane_read_chunk(h_, MODE_CLOSEST, ts, buf, &b, &a), 0);
	EXPECT_EQ(std::string((char *)buf, 4), "abcd") << "before: 10, 20; after: 30, 40";
	EXPECT_EQ(b, 2);
	EXPECT_EQ(a, 2);
}

/* MODE_LATEST on a ring never written selects its last, zero-filled slot;
 * the before entries then run down from it to just above next_write. */
TEST_F(ChunkTest, FourEntryRingReadWithLargeBeforeFillsTheTop)
{
	fill(5, 4);
	result res = chunk(MODE_LATEST, 10, 0);
	// Ten entries are asked for and four held, so only the last four of the ten before slots are
	// filled.
	EXPECT_EQ(res.slots, "......abcd");
	EXPECT_EQ(res.before, 4);
}

TEST_F(ChunkTest, NextContinuesFromTheLastRead)
{
	fill(11, 5); /* a..e */
	result first = chunk(MODE_NEXT, 3, 2); /* fresh: no before entries */
	EXPECT_EQ(first.slots, "...ab");
	EXPECT_EQ(first.r, 1);
	// The first chunk recorded 'b', the last entry it copied. This one records 'd', and the plain
	// read after it continues from the same position with 'e'.
	result second = chunk(MODE_NEXT, 2, 2); /* before ends at 'b', after from 'c' */
	EXPECT_EQ(second.slots, "abcd");
	EXPECT_EQ(read_next(), "e");
	result caught_up = chunk(MODE_NEXT, 5, 5);
	EXPECT_EQ(caught_up.r, -11);
	EXPECT_EQ(caught_up.slots, "..........");
	EXPECT_EQ(caught_up.before, 5) << "counts untouched on failure";
}

/* Without after entries, MODE_NEXT and MODE_OLDEST (which skip nothing by
 * choice) move the Handle to the newest entry they returned, or leave it
 * where it was: the entry they selected and did not return is the next
 * MODE_NEXT's, and is counted lost if overwritten first. Also after
 * exactly N writes (the ring full and wrapped once: 11 slots, 10 held). */
TEST_F(ChunkTest, ChunksWithoutAfterEntriesRecordWhatTheyReturned)
{
	struct {
		const char *what;
		int entries, reads_first, more;
		int32_t mode, b;
		const char *slots, *next;
		int32_t r, lost;
	} cases[] = {
		{"next, one before", 3, 1, 0, MODE_NEXT, 1, "a", "b", 1, 0},
		{"next, nothing before", 3, 1, 0, MODE_NEXT, 0, ".", "b", 1, 0},
		{"next, fresh", 3, 0, 0, MODE_NEXT, 2, "..", "a", 1, 0},
		{"oldest", 3, 2, 0, MODE_OLDEST, 2, "..", "c", 1, 0},
		{"next after exactly N writes", 11, 1, 0, MODE_NEXT, 1, "b", "c", 1, 0},
		{"next after exactly N writes, fresh", 11, 0, 0, MODE_NEXT, 0, ".", "b", 1, 0},
		/* 'd' .. 'n' written after reading 'c': 'd' is gone. */
		{"next after exactly N writes since its read", 3, 3, 11, MODE_NEXT, 1, ".", "e", 1, 1},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		fill(11, tc.entries);
		for (int i = 0; i < tc.reads_first; i++)
			read_next();
		for (int i = tc.entries; i < tc.entries + tc.more; i++)
			ASSERT_GE(write_byte(0, 1, (unsigned char)('a' + i), i + 1, 0), 0);
		result res = chunk(tc.mode, tc.b, 0);
		EXPECT_EQ(res.r, tc.r);
		EXPECT_EQ(res.slots, tc.slots);
		EXPECT_EQ(read_next(), tc.next);
		EXPECT_EQ(kelvane_lost(h_), tc.lost);
		kelvane_unsubscribe(h_, nullptr, nullptr);
		h_ = nullptr;
		channel_release_caches(&caches[0]);
	}
}

/* A negative count asks for nothing on its side, before as after: the
 * chunk is the one with that count 0. */
TEST_F(ChunkTest, NegativeCountsAreTakenAsZero)
{
	fill(11, 4);
	struct {
		int32_t mode, b, a;
		const char *slots;
		int32_t r, before, after;
	} cases[] = {
		{MODE_OLDEST, -1, 2, "ab", 1, 0, 2},
		{MODE_LATEST, 2, -1, "cd", 0, 2, 0},
		{MODE_LATEST, -3, -3, ".", 0, 0, 0},
	};
	for (const auto &tc : cases) {
		result res = chunk(tc.mode, tc.b, tc.a);
		EXPECT_EQ(res.r, tc.r) << tc.b << "/" << tc.a;
		EXPECT_EQ(res.slots, tc.slots) << tc.b << "/" << tc.a;
		EXPECT_EQ(res.before, tc.before) << tc.b << "/" << tc.a;
		EXPECT_EQ(res.after, tc.after) << tc.b << "/" << tc.a;
	}
}

TEST_F(ChunkTest, RefusedRequestsChangeNothing)
{
	fill(11, 4);
	kelvane_handle before = *h_;
	int32_t b = 1, a = 1;
	kelvane_timestamp ts[2] = {};
	unsigned char buf[2];
	EXPECT_EQ(kelvane_read_chunk(h_, MODE_LATEST, ts, nullptr, &b, &a), -22);
	b = 0, a = 0;
	EXPECT_EQ(kelvane_read_chunk(h_, MODE_LATEST, ts, nullptr, &b, &a), -22) << "even with no counts";
	EXPECT_EQ(kelvane_read_chunk(nullptr, MODE_LATEST, ts, buf, &b, &a), -22);
	EXPECT_EQ(kelvane_read_chunk(h_, 7, ts, buf, &b, &a), -22);
	/* Missing counts or timestamps are refused, not dereferenced. */
	b = 1, a = 1;
	EXPECT_EQ(kelvane_read_chunk(h_, MODE_LATEST, ts, buf, nullptr, &a), -22);
	EXPECT_EQ(kelvane_read_chunk(h_, MODE_LATEST, ts, buf, &b, nullptr), -22);
	EXPECT_EQ(kelvane_read_chunk(h_, MODE_LATEST, nullptr, buf, &b, &a), -22);
	EXPECT_EQ(h_->last_idx, before.last_idx);
}

TEST_F(ChunkTest, UserWindowMatchesKernelWindowAndBadAddressesFail)
{
	fill(11, 10);
	// The request matches 'e' exactly, so the window is c, d, e before and f to i after.
	result kernel = chunk(MODE_CLOSEST, 3, 4, 5);
	result user = chunk(MODE_CLOSEST, 3, 4, 5, true);
	EXPECT_EQ(user.r, kernel.r);
	EXPECT_EQ(user.slots, kernel.slots);
	EXPECT_EQ(user.before, kernel.before);
	EXPECT_EQ(user.after, kernel.after);

	kelvane_handle before = *h_;
	size_t n;
	const bad_address *bad = bad_addresses(&n);
	std::vector<unsigned char> buf(4);
	std::vector<kelvane_timestamp> ts(4);
	for (size_t i = 0; i < n; i++) {
		// Null is skipped because it is a refused argument with its own code, -22 in the test
		// above, not a failed copy with -14.
		if (!bad[i].addr)
			continue;
		kelvane_timestamp req = {5, 0};
		int32_t b = 2, a = 2;
		EXPECT_EQ(_kelvane_read_chunk(h_, MODE_CLOSEST, ts.data(), &req, bad[i].addr, &b, &a, true),
		          -14)
			<< "buf " << bad[i].what;
		// The request lies in ordinary memory, so the bad address is met only as the destination
		// of the timestamps.
		EXPECT_EQ(_kelvane_read_chunk(h_, MODE_CLOSEST, (kelvane_timestamp *)bad[i].addr, &req,
		                              buf.data(), &b, &a, true),
		          -14)
			<< "timestamps " << bad[i].what;
		EXPECT_EQ(b, 2);
		EXPECT_EQ(a, 2);
	}
	/* A window whose end lies beyond the address space. */
	kelvane_timestamp req = {5, 0};
	// The counts add up to 2147483648, one more than an int32_t can hold, so the window's size has
	// to be worked out in a wider type.
	int32_t b = 0x7fffffff, a = 1;
	EXPECT_EQ(_kelvane_read_chunk(h_, MODE_CLOSEST, ts.data(), &req, buf.data(), &b, &a, true), -14);
	// A failed copy must not advance the position, or the next MODE_NEXT read would skip entries
	// the caller never received.
	EXPECT_EQ(h_->last_idx, before.last_idx);
}

/* Windows over wrapped rings of every size, against the rule written out
 * entry by entry: before entries from the anchor downwards (stopping at the
 * oldest), after entries from the next one upwards (stopping at the
 * newest). */
TEST_F(ChunkTest, WindowsOverWrappedRingsMatchTheEntryByEntryRule)
{
	// The fixed seed makes every run produce the same rings and queries, so a reported ring number
	// can be reproduced.
	std::mt19937 rng(7);
	for (int ring = 0; ring < 60; ring++) {
		uint32_t slots = 2 + rng() % 13;
		std::string name = "w" + std::to_string(ring);
		int32_t idx = kelvane_create(name.c_str(), 1, 1, slots);
		ASSERT_GE(idx, 0);
		cache *c = cache_at(idx, 1);
		// Up to three times the slot count, so some rings are partly filled and others have
		// wrapped several times.
		uint32_t writes = 1 + rng() % (3 * slots);
		for (uint32_t k = 0; k < writes; k++) {
			// At most 13 entries are held at once, so the 26 letters never repeat within a ring
			// and each letter identifies one entry.
			unsigned char v = (unsigned char)('A' + k % 26);
			kelvane_write(idx, 1, &v, {1 + k, 0});
		}
		kelvane_handle *h = kelvane_subscribe(name.c_str(), 1, nullptr, nullptr);
		const bank_view view = cache_view(c);
		uint32_t s = view.oldest, w = view.next_write;
		for (int q = 0; q < 20; q++) {
			int32_t mode = (int32_t)(rng() % 3); /* OLDEST, LATEST, NEXT(fresh) */
			if (q % 4 == 3)
				mode = MODE_CLOSEST;
			// Counts run from 0 to slots + 1, beyond the slots - 1 entries that a ring can hold.
			int32_t B = (int32_t)(rng() % (slots + 2)), A = (int32_t)(rng() % (slots + 2));
			// Stamps run from 1 to writes, so a request can also fall up to two seconds after the
			// newest.
			uint32_t req = 1 + rng() % (writes + 2);
			// Each query starts with a fresh handle; otherwise the position recorded by the
			// previous one would move the MODE_NEXT anchor.
			h->last_idx = -1;

			/* The rule. */
			int64_t d = 0;
			// The anchor comes from find_element itself, so this test checks only the window built
			// around it. Its choice for MODE_CLOSEST is checked against a full scan in
			// closest_property_test.cpp.
			uint32_t sel = find_element(c, mode, req, 0, h, &d, view);
			std::string want((size_t)(B + A), '.');
			if (sel != w) {
				// p is the first before entry, walked downwards, and nq the first after entry,
				// walked upwards; the value w means that there is none. Adding slots before
				// subtracting 1 keeps the unsigned step valid: with 8 slots, position 0 steps down
				// to 7.
				uint32_t p, nq;
				if (mode == MODE_OLDEST)
					p = w, nq = sel;
				else if (mode == MODE_LATEST)
					p = sel, nq = w;
				else if (mode == MODE_NEXT || d > 0)
					p = sel == s ? w : (sel + slots - 1) % slots, nq = sel;
				else
					p = sel, nq = (sel + 1) % slots;
				for (int32_t k = 0; k < B && p != w; k++) {
					want[B - 1 - k] = (char)slot_data(c, p)[0];
					// Reaching w is not enough to stop the downward walk: in a partly filled ring
					// several unwritten slots can lie between the oldest entry and w.
					if (p == s)
						break;
					p = (p + slots - 1) % slots;
				}
				for (int32_t k = 0; k < A && nq != w; k++, nq = (nq + 1) % slots)
					want[B + k] = (char)slot_data(c, nq)[0];
			}

			std::vector<unsigned char> buf((size_t)(B + A) + 1, '.');
			// The spare element keeps ts[0] valid when B and A are both zero; it is left out of
			// the comparison below.
			std::vector<kelvane_timestamp> ts((size_t)(B + A) + 1);
			ts[0] = {req, 0};
			kelvane_timestamp r0 = ts[0];
			int32_t b = B, a = A;
			int32_t r = _kelvane_read_chunk(h, mode, ts.data(), &r0, buf.data(), &b, &a, false);
			ASSERT_EQ(r == -11, sel == w) << "ring " << ring;
			if (r < 0)
				continue;
			ASSERT_EQ(std::string(buf.begin(), buf.begin() + B + A), want)
				<< "ring " << ring << " slots " << slots << " mode " << mode << " B " << B << " A " << A;
		}
		kelvane_unsubscribe(h, nullptr, nullptr);
	}
}

/* The window's geometry on its own: an 8-slot ring holding positions
 * 5, 6, 7, 0, 1, 2 (oldest 5, next write 3), so that windows wrap. */
TEST(ChunkGeometry, AnchorsAndCountsOnAWrappedRing)
{
	struct {
		const char *what;
		int32_t mode;
		uint32_t sel;
		int64_t distance;
		uint32_t want_before, want_after;
		uint32_t first, before, after, recorded;
	} cases[] = {
		{"oldest: after entries only", MODE_OLDEST, 5, 0, 2, 3, 5, 0, 3, 7},
		{"latest: before entries only", MODE_LATEST, 2, 0, 3, 5, 0, 3, 0, 2},
		{"latest: more than held stops at the oldest", MODE_LATEST, 2, 0, 10, 0, 5, 6, 0, 2},
		{"next: the last read before, the new after", MODE_NEXT, 0, 0, 1, 2, 7, 1, 2, 1},
		{"next at the oldest: nothing before", MODE_NEXT, 5, 0, 3, 1, 5, 0, 1, 5},
		{"next without after: records the last before", MODE_NEXT, 0, 0, 1, 0, 7, 1, 0, 7},
		{"next at the oldest without after: records nothing", MODE_NEXT, 5, 0, 2, 0, 5, 0, 0, 3},
		{"oldest without after: records nothing", MODE_OLDEST, 5, 0, 2, 0, 5, 0, 0, 3},
		{"closest later than asked: it starts the after", MODE_CLOSEST, 6, 5, 2, 2, 5, 1, 2, 7},
		{"closest exact: the last before", MODE_CLOSEST, 7, 0, 2, 2, 6, 2, 2, 1},
		{"closest earlier, the newest: nothing after", MODE_CLOSEST, 2, -5, 1, 3, 2, 1, 0, 2},
		{"window across the end of the ring", MODE_CLOSEST, 0, 0, 3, 2, 6, 3, 2, 2},
		{"no counts: nothing copied, the selected recorded", MODE_LATEST, 2, 0, 0, 0, 0, 0, 0, 2},
	};
	for (const auto &tc : cases) {
		chunk_window w = chunk_geometry(tc.mode, tc.sel, tc.distance, 5, 3, 8, tc.want_before,
		                                tc.want_after);
		EXPECT_EQ(w.before, tc.before) << tc.what;
		EXPECT_EQ(w.after, tc.after) << tc.what;
		EXPECT_EQ(w.recorded, tc.recorded) << tc.what;
		if (w.before + w.after)
			EXPECT_EQ(w.first, tc.first) << tc.what;
	}
}
