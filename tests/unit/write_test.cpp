/*
 * Writing entries: stamping, ring advance, the subscriber count, callback
 * order, and writes that must fail without publishing anything.
 */
#include "store_fixture.h"

#include <time.h>

#include "bad_address.h"
#include "store/read.h"
#include "store/write.h"

using namespace kelvane;

namespace {

// Several subscriptions can share one log, so the order of calls shows the order in which the
// callbacks ran.
struct call_log {
	std::vector<std::string> calls;
	std::vector<std::vector<unsigned char>> payloads;
	int32_t subscribers_seen_by = -1;
};

// Passed as priv to record_cb. Each subscription needs its own object, since the same callback
// with the same priv is refused as a duplicate.
struct tagged {
	call_log *log;
	const char *tag;
};

void record_cb(void *priv, uint32_t, kelvane_timestamp, const void *data)
{
	auto *t = (tagged *)priv;
	t->log->calls.push_back(t->tag);
	const unsigned char *p = (const unsigned char *)data;
	// Copies the bytes during the call instead of keeping the pointer, so the log does not depend
	// on the entry staying in its slot.
	t->log->payloads.emplace_back(p, p + 4);
}

/* The ring's entries oldest first, as the first payload byte of each. */
std::string ring_contents(const cache *c)
{
	// s is the oldest entry's slot and w the one after the newest, so equal positions mean an
	// empty ring and give an empty string.
	uint32_t s, w;
	cache_positions_once(c, &s, &w);
	std::string out;
	for (uint32_t p = s; p != w; p = (p + 1) % c->max_entries)
		out += (char)slot_data(c, p)[0];
	return out;
}

} // namespace

using WriteTest = StoreTest;

TEST_F(WriteTest, ZeroTimestampIsStampedFromTheMonotonicClock)
{
	ASSERT_EQ(kelvane_create("t", 0, 4, 4), 0);
	timespec before, after;
	clock_gettime(CLOCK_MONOTONIC, &before);
	// A timestamp of zero seconds and zero microseconds asks for stamping.
	write_byte(0, 4, 'a', 0, 0);
	clock_gettime(CLOCK_MONOTONIC, &after);
	kelvane_timestamp ts = entry_timestamp(cache_at(0), 0);
	uint64_t got = (uint64_t)ts.sec * 1000000 + ts.usec;
	// Both bounds are cut to whole microseconds like the stamp. Compared in nanoseconds, a stamp
	// taken within the same microsecond as before could look too early.
	EXPECT_GE(got, (uint64_t)before.tv_sec * 1000000 + before.tv_nsec / 1000);
	EXPECT_LE(got, (uint64_t)after.tv_sec * 1000000 + after.tv_nsec / 1000);

	// Zero seconds with nonzero microseconds is a real timestamp and must be kept as given.
	write_byte(0, 4, 'b', 0, 5);
	ts = entry_timestamp(cache_at(0), 1);
	EXPECT_EQ(ts.sec, 0u);
	EXPECT_EQ(ts.usec, 5u);
}

TEST_F(WriteTest, FullRingDropsItsOldestEntry)
{
	ASSERT_EQ(kelvane_create("t", 0, 4, 3), 0);
	cache *c = cache_at(0);
	// Three slots hold two entries, as one slot stays free. The third write fills slot 2 and wraps
	// the write position to 0, so A is dropped and the walk from slot 1 gives "BC".
	const char *expect[] = {"A", "AB", "BC", "CD"};
	for (int i = 0; i < 4; i++) {
		write_byte(0, 4, 'A' + i, 1 + i, 0);
		EXPECT_EQ(ring_contents(c), expect[i]);
	}
	EXPECT_EQ(cache_nbr_entries(c), 2u);
}

TEST_F(WriteTest, ReturnsSubscribersAfterCallbacksRanNewestFirst)
{
	ASSERT_EQ(kelvane_create("t", 0, 4, 4), 0);
	EXPECT_EQ(write_byte(0, 4, 'x', 1, 0), 0);

	call_log log;
	tagged first = {&log, "first"}, second = {&log, "second"};
	// Has no callback, so it raises the returned count to 1 while the log stays empty.
	kelvane_handle *plain = kelvane_subscribe("t", 0, nullptr, &log);
	EXPECT_EQ(write_byte(0, 4, 'y', 2, 0), 1);
	kelvane_handle *h1 = kelvane_subscribe("t", 0, record_cb, &first);
	kelvane_handle *h2 = kelvane_subscribe("t", 0, record_cb, &second);
	kelvane_handle *bare = kelvane_subscribe("t", 0, nullptr, nullptr);
	// plain, h1 and h2 are counted, the bare reader is not. Only h1 and h2 have callbacks, and the
	// later subscription runs first.
	EXPECT_EQ(write_byte(0, 4, 'z', 3, 0), 3);
	EXPECT_EQ(log.calls, (std::vector<std::string>{"second", "first"}));
	EXPECT_EQ(log.payloads[0], payload(4, 'z'));

	for (kelvane_handle *h : {plain, h1, h2, bare})
		kelvane_unsubscribe(h, nullptr, nullptr);
	EXPECT_EQ(write_byte(0, 4, 'w', 4, 0), 0);
}

TEST_F(WriteTest, FailingWritesPublishNothing)
{
	// Zero entries make a placeholder without a ring, at index 0. The cache with a ring is at
	// index 1.
	ASSERT_EQ(kelvane_create("ph", 0, 4, 0), 0);
	ASSERT_EQ(kelvane_create("t", 0, 4, 4), 1);
	call_log log;
	tagged t = {&log, "cb"};
	// Subscribed to the placeholder, so the empty log at the end shows that the refused write did
	// not reach its callback.
	kelvane_handle *h = kelvane_subscribe("ph", 0, record_cb, &t);
	write_byte(1, 4, 'a', 1, 0);

	auto p = payload(4, 'q');
	EXPECT_EQ(kelvane_write(0, 0, p.data(), {1, 0}), -11) << "placeholder with subscribers";
	EXPECT_EQ(kelvane_write(2, 0, p.data(), {1, 0}), -22) << "no such cache";
	EXPECT_EQ(kelvane_write(0, channels, p.data(), {1, 0}), -22) << "no such channel";
	EXPECT_EQ(kelvane_write(1, 0, nullptr, {1, 0}), -22) << "no payload";
	size_t n;
	const bad_address *bad = bad_addresses(&n);
	// The last argument marks the payload as user memory, so an unreadable address must come back
	// as -EFAULT and leave the ring holding just "a".
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(_kelvane_write(1, 0, bad[i].addr, {1, 0}, true), -14) << bad[i].what;
	EXPECT_EQ(ring_contents(cache_at(1)), "a");
	EXPECT_TRUE(log.calls.empty());
	kelvane_unsubscribe(h, nullptr, nullptr);
}

TEST_F(WriteTest, UserPayloadsOfEverySizeArrive)
{
	/* Small payloads go through the stack, large ones through a copy. */
	for (uint32_t size : {1u, 256u, 257u, 4096u}) {
		std::string name = "s" + std::to_string(size);
		int32_t idx = kelvane_create(name.c_str(), 0, size, 4);
		ASSERT_GE(idx, 0);
		call_log log;
		tagged t = {&log, "cb"};
		kelvane_handle *h = kelvane_subscribe(name.c_str(), 0, record_cb, &t);
		std::vector<unsigned char> p(size);
		// Neighbouring bytes differ by 7 and the start depends on the size, so a shifted or
		// shortened copy shows up in the comparison. For size 257 the bytes begin 1, 8, 15.
		for (uint32_t i = 0; i < size; i++)
			p[i] = (unsigned char)(i * 7 + size);
		// Returns 1 for the single subscriber. The cache is new, so the entry lands in slot 0.
		EXPECT_EQ(_kelvane_write(idx, 0, p.data(), {9, 9}, true), 1);
		EXPECT_EQ(std::memcmp(slot_data(cache_at(idx), 0), p.data(), size), 0);
		ASSERT_EQ(log.payloads.size(), 1u);
		EXPECT_EQ(std::memcmp(log.payloads[0].data(), p.data(), size < 4 ? size : 4), 0);
		kelvane_unsubscribe(h, nullptr, nullptr);
	}
}
