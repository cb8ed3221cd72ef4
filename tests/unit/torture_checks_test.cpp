/*
 * The torture runs' judgement of MODE_CLOSEST on an ordered cache
 * (tests/torture/checks.h), against the real store at the edge that
 * matters: the entry asked for is the oldest the ring still holds, or the
 * one it has just dropped, while the owner's count of finished entries
 * lags its last published write by one. A judgement that is off there
 * either reports faults the store did not make or lets a wrong entry pass.
 */
#include "store_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "tests/torture/checks.h"

namespace {

std::vector<std::string> faults;

} // namespace

extern "C" void ktc_fault(enum ktc_fault, const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	faults.emplace_back(line);
}

namespace {

constexpr uint32_t slots = 8, size = KTP_MIN_SIZE, owner = 0;

class TortureChecksTest : public StoreTest {
protected:
	void SetUp() override
	{
		StoreTest::SetUp();
		faults.clear();
		ASSERT_EQ(kelvane_create("ordered", 0, size, slots), 0);
		h_ = kelvane_subscribe("ordered", 0, nullptr, nullptr);
		ASSERT_NE(h_, nullptr);
	}
	void TearDown() override
	{
		kelvane_unsubscribe(h_, nullptr, nullptr);
		StoreTest::TearDown();
	}
	/* Writes the owner's entries 0 .. last, as the torture writers do. */
	static void write_through(uint32_t last)
	{
		for (uint32_t seq = 0; seq <= last; seq++) {
			kelvane_timestamp ts = ktp_time_of(2 * seq);
			ktp_header hd = {owner, seq, ts.sec, ts.usec};
			unsigned char buf[size];
			ktp_fill(buf, size, &hd);
			ASSERT_GE(kelvane_write(0, 0, buf, ts), 0);
		}
	}
	/* Reads MODE_CLOSEST at entry `asked`'s time and judges the entry of
	 * seq `judged` (the one read, or another standing in for a wrong
	 * answer) as the torture runs do. Returns the faults found. */
	std::vector<std::string> judge(uint32_t asked, uint32_t judged, uint32_t progress)
	{
		kelvane_timestamp ts = ktp_time_of(2 * asked);
		unsigned char buf[size];
		int32_t r = kelvane_read(h_, MODE_CLOSEST, &ts, buf);
		EXPECT_GE(r, 0);
		ktp_header got;
		EXPECT_EQ(ktp_check(buf, size, &got), KTP_OK);
		if (judged != got.seq) {
			ts = ktp_time_of(2 * judged);
			ktp_header hd = {owner, judged, ts.sec, ts.usec};
			ktp_fill(buf, size, &hd);
		}
		int64_t latest = -1, oldest = -1, next = -1, told = 0, passed = 0;
		ktc_cache c = {"ordered", size, slots, 1, 1, owner};
		ktc_view v = {&latest, &oldest, &next, &told, &passed};
		ktc_read rd = {MODE_CLOSEST, r, ts, buf, -1, 0, 1, asked, asked + 1 < progress ? 1 : -1,
		               progress};
		ktc_check_read(&c, &v, &rd);
		return faults;
	}
	kelvane_handle *h_ = nullptr;
};

} // namespace

TEST_F(TortureChecksTest, ClosestJudgedByWhatTheRingHolds)
{
	/* The ring keeps slots - 1 entries; 20 is the last one written, and
	 * the owner has counted 20 finished (0 .. 19). */
	const uint32_t last = 20, progress = 20;
	const uint32_t oldest_held = last - (slots - 2);
	write_through(last);
	struct {
		const char *what;
		uint32_t asked, judged;
		bool fault;
	} cases[] = {
		/* 13 is gone: the store answers with the nearest held entry,
		 * which is no fault though 13 was asked for. */
		{"just dropped, read as the store gives it", oldest_held - 1, oldest_held, false},
		{"oldest held, read as the store gives it", oldest_held, oldest_held, false},
		{"oldest held, answered with its neighbour", oldest_held, oldest_held + 1, true},
	};
	for (const auto &k : cases) {
		faults.clear();
		SCOPED_TRACE(k.what);
		EXPECT_EQ(!judge(k.asked, k.judged, progress).empty(), k.fault)
		        << (faults.empty() ? "no fault" : faults[0]);
	}
}
