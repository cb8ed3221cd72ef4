/*
 * MODE_CLOSEST's bisection over ordered runs must pick exactly the entry
 * (and distance) of the plain rule: scan every entry oldest to newest,
 * keep the smallest |entry - requested| with 32-bit wrap-around
 * differences (kelvane_distance_us, pinned by its table below), a later
 * entry winning ties. Random rings from producers of every kind are
 * compared against that rule written out here.
 */
#include "store_fixture.h"

#include <random>

#include "store/read.h"
#include "store/select.h"

using namespace kelvane;

namespace {

struct expected {
	uint32_t pos;
	int64_t d;
};

expected reference_closest(const cache *c, uint32_t s, uint32_t w, kelvane_timestamp req)
{
	expected best = {s, 0};
	uint64_t best_mag = UINT64_MAX;
	for (uint32_t p = s; p != w; p = (p + 1) % c->max_entries) {
		kelvane_timestamp e = entry_timestamp(c, p);
		int64_t d = kelvane_distance_us(e, req);
		uint64_t mag = d < 0 ? (uint64_t)-d : (uint64_t)d;
		if (mag <= best_mag) {
			best = {p, d};
			best_mag = mag;
		}
	}
	return best;
}

enum class producer { ordered, equal_runs, decreasing_now_and_then, jumps, near_wrap, bad_usec };

kelvane_timestamp next_stamp(std::mt19937 &rng, producer kind, kelvane_timestamp t)
{
	auto step = [&](uint32_t max_us) {
		uint64_t us = (uint64_t)t.usec + rng() % (max_us + 1);
		t.sec += (uint32_t)(us / 1000000);
		t.usec = (uint32_t)(us % 1000000);
	};
	switch (kind) {
	case producer::ordered:
		step(2000000);
		break;
	case producer::equal_runs:
		if (rng() % 3 == 0)
			step(1500000);
		break;
	case producer::decreasing_now_and_then:
		if (rng() % 5 == 0)
			t.sec -= rng() % 4;
		step(900000);
		break;
	case producer::jumps:
		if (rng() % 6 == 0)
			t.sec += (uint32_t)rng(); /* anywhere, wrapping included */
		step(100000);
		break;
	case producer::near_wrap:
		step(1000000000u % 3000000);
		t.sec += rng() % 3;
		break;
	case producer::bad_usec:
		step(500000);
		if (rng() % 4 == 0)
			t.usec = 1000000 + rng() % 5000000; /* unvalidated, stored as given */
		break;
	}
	if (t.sec == 0 && t.usec == 0)
		t.usec = 1; /* 0.0 would mean "now" */
	return t;
}

} // namespace

TEST(DistanceUs, WrapAroundTable)
{
	const struct {
		kelvane_timestamp entry, requested;
		int64_t distance;
	} cases[] = {
		{{12, 0}, {11, 0}, 1000000},
		{{10, 0}, {11, 0}, -1000000},
		{{11, 0}, {11, 200000}, -200000},
		{{11, 900000}, {12, 100000}, -200000},    /* usec difference negative, sec positive */
		{{12, 100000}, {11, 900000}, 200000},
		{{5, 5}, {5, 5}, 0},
		{{0, 1}, {4294967295u, 999999}, 1000000 - 999998}, /* seconds wrap: +1 s, -999998 us */
		{{4294967295u, 0}, {0, 0}, -1000000},               /* 32-bit difference -1 */
		{{2147483648u, 0}, {0, 0}, -2147483648LL * 1000000}, /* the most negative second */
		{{0, 4000000000u}, {0, 0}, -294967296},             /* usec wraps as a signed 32-bit value */
	};
	for (const auto &c : cases)
		EXPECT_EQ(kelvane_distance_us(c.entry, c.requested), c.distance)
		        << c.entry.sec << "." << c.entry.usec << " vs " << c.requested.sec << "." << c.requested.usec;
}

using ClosestPropertyTest = StoreTest;

TEST_F(ClosestPropertyTest, BisectionAgreesWithTheFullScan)
{
	const producer kinds[] = {producer::ordered, producer::equal_runs,
	                          producer::decreasing_now_and_then, producer::jumps,
	                          producer::near_wrap, producer::bad_usec};
	std::mt19937 rng(20261222);
	int idx = 0;
	long compared = 0, ties = 0;
	for (producer kind : kinds) {
		for (int ring = 0; ring < 40; ring++, idx++) {
			uint32_t slots = 2 + rng() % 40;
			std::string name = "p" + std::to_string(idx);
			int32_t ci = kelvane_create(name.c_str(), idx % channels, 1, slots);
			ASSERT_GE(ci, 0);
			cache *c = cache_at(ci, idx % channels);
			kelvane_timestamp t = {kind == producer::near_wrap ? 0xfffffff0u : 1u + (uint32_t)(rng() % 100), 0};
			kelvane_handle *h = kelvane_subscribe(name.c_str(), idx % channels, nullptr, nullptr);
			uint32_t writes = rng() % (3 * slots);
			for (uint32_t k = 0; k <= writes; k++) {
				unsigned char v = (unsigned char)k;
				if (k) {
					t = next_stamp(rng, kind, t);
					ASSERT_GE(kelvane_write(ci, idx % channels, &v, t), 0);
				}
				bank_view view = cache_view(c);
				if (view.oldest == view.next_write)
					continue;
				for (int q = 0; q < 12; q++) {
					kelvane_timestamp e = entry_timestamp(c, (view.oldest + rng() % slots) % slots);
					kelvane_timestamp req;
					switch (q % 4) {
					case 0: req = e; break;                                 /* exactly an entry */
					case 1: req = {e.sec + (uint32_t)(rng() % 5) - 2, (uint32_t)(rng() % 1000000)}; break;
					case 2: req = {(uint32_t)rng(), (uint32_t)(rng() % 1000000)}; break; /* anywhere */
					default: req = {e.sec, (uint32_t)rng()}; break;         /* any usec */
					}
					if (req.sec == 0 && req.usec == 0)
						continue;
					expected want = reference_closest(c, view.oldest, view.next_write, req);
					int64_t d = 0;
					int32_t got = find_element(c, MODE_CLOSEST, req.sec, req.usec, h, &d, view);
					ASSERT_EQ((uint32_t)got, want.pos)
						<< "ring " << idx << " request " << req.sec << "." << req.usec;
					ASSERT_EQ(d, want.d) << "ring " << idx;
					compared++;
				}
				/* A request exactly midway between the newest run's first
				 * entry and the one before it (older, and outside the run):
				 * of the tie the run's entry, the later one, wins. */
				if (view.run_start != view.oldest) {
					kelvane_timestamp a = entry_timestamp(c, ring_prev(view.run_start, slots));
					kelvane_timestamp b = entry_timestamp(c, view.run_start);
					int64_t gap = (int64_t)(int32_t)(b.usec - a.usec) +
					              (int64_t)(int32_t)(b.sec - a.sec) * 1000000;
					int64_t at = (int64_t)a.usec + gap / 2;
					int64_t carry = at >= 0 ? at / 1000000 : -((999999 - at) / 1000000);
					kelvane_timestamp req = {a.sec + (uint32_t)carry,
					                         (uint32_t)(at - carry * 1000000)};
					if (gap % 2 == 0 && (req.sec || req.usec)) {
						expected want = reference_closest(c, view.oldest, view.next_write, req);
						int64_t d = 0;
						int32_t got = find_element(c, MODE_CLOSEST, req.sec, req.usec, h, &d, view);
						ASSERT_EQ((uint32_t)got, want.pos)
							<< "ring " << idx << " midway " << req.sec << "." << req.usec;
						ASSERT_EQ(d, want.d) << "ring " << idx;
						ties++;
					}
				}
			}
			kelvane_unsubscribe(h, nullptr, nullptr);
		}
	}
	EXPECT_GT(compared, 1000);
	EXPECT_GT(ties, 100); /* the producers that break runs make many */
}

/* The shortcut is taken where it should be: an ordered producer's ring is
 * one run, and a decrease starts a new one. */
TEST_F(ClosestPropertyTest, WriterTracksTheNewestOrderedRun)
{
	ASSERT_EQ(kelvane_create("r", 0, 1, 8), 0);
	cache *c = cache_at(0);
	auto run_start = [&] { return kvp_load_relaxed(&c->run_start[kvp_load_relaxed(&c->bank)]); };
	unsigned char v = 0;
	struct {
		kelvane_timestamp ts;
		uint32_t run;
	} steps[] = {
		{{5, 0}, 0}, {{6, 0}, 0}, {{6, 0}, 0},   /* equal stamps continue */
		{{4, 0}, 3},                             /* a decrease starts a run */
		{{4, 10}, 3}, {{4, 2000000}, 5},         /* usec beyond a second breaks it */
		{{9, 0}, 6}, {{10, 0}, 6},               /* its predecessor broke the run */
		{{11, 0}, 6}, {{12, 0}, 6}, {{13, 0}, 6},/* ring full from here: oldest moves */
		{{14, 0}, 6}, {{15, 0}, 6},              /* oldest reaches the run's start */
		{{16, 0}, 7}, {{17, 0}, 0},              /* the run's first entries are dropped */
	};
	for (const auto &st : steps) {
		ASSERT_GE(kelvane_write(0, 0, &v, st.ts), 0);
		EXPECT_EQ(run_start(), st.run) << st.ts.sec << "." << st.ts.usec;
	}
}
