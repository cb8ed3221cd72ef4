/*
 * client/tests/cpp_api_test.cpp - include/kelvane/kelvane.hpp on the
 * user-space edition: typed caches and subscriptions of the in-process
 * store and of the nodes (libkelvane-client-host), every read, windows,
 * data callbacks, the entry-size check, and time alignment.
 */
#include "kelvane/kelvane.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

// The members are filled by position in braces throughout the tests, so their order matters. The
// sizes add up to 4 + 4 + 2 + 2 = 12 bytes, which differs from the 4-byte uint32_t entries that
// the size-mismatch tests set against it.
struct pose {
	float x, y;
	uint16_t status;
	uint8_t raw[2];
};
static_assert(sizeof(pose) == 12, "no padding in the fixture");

class CppApi : public ::testing::Test {
protected:
	// Each test gets a fresh store with two channels, numbered 0 and 1, so cache names and indices
	// never carry over from one test to the next. The ASSERT keeps the test body from running when
	// the load fails.
	void SetUp() override { ASSERT_EQ(kelvane_host_load(2), 0); }
	// Nodes are locals of the test body and are already destroyed here. One that is still open
	// makes the unload fail, and with it the test.
	void TearDown() override { EXPECT_EQ(kelvane_host_unload(), 0) << "a node left open"; }
};

TEST_F(CppApi, InProcessTypedReadsAndWindow)
{
	std::error_code ec;
	// The ring has to keep all four entries written below, since oldest() is still expected to
	// return the one of 1 s at the end.
	auto c = kelvane::cache<pose>::create("pose", 0, 5, ec);
	ASSERT_FALSE(ec) << ec.message();
	auto sub = kelvane::subscription<pose>::subscribe("pose", 0, ec);
	ASSERT_FALSE(ec) << ec.message();
	// An empty ring is not a hard failure: the read gives nothing and last_error() says to try
	// again.
	EXPECT_FALSE(sub.latest());
	EXPECT_EQ(sub.last_error(), std::errc::resource_unavailable_try_again);

	for (int i = 1; i <= 4; i++)
		EXPECT_EQ(c.write(pose{float(i), -float(i), uint16_t(i), {1, 2}}, kelvane::timestamp(i * 1s)), 0)
		        << "a subscription without a callback is not counted";
	// next() starts at the oldest unread entry and moves on by one, giving 1 s and then 2 s.
	// latest() jumps to 4 s and takes the reading position with it, so the entry of 3 s is skipped
	// and the following next() finds nothing.
	auto first = sub.next();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->value.x, 1.0f);
	EXPECT_EQ(first->time, 1s);
	EXPECT_EQ(sub.next()->value.status, 2);
	EXPECT_EQ(sub.latest()->value.y, -4.0f);
	EXPECT_FALSE(sub.next());
	// Reads by time still reach entries already passed: 2.4 s is 0.4 s from the entry of 2 s and
	// 0.6 s from that of 3 s.
	EXPECT_EQ(sub.closest(2400ms)->time, 2s);
	EXPECT_EQ(sub.oldest()->time, 1s);

	kelvane::sample<pose> out[4];
	kelvane::window_result w = sub.window(2600ms, 2, 2, out);
	ASSERT_FALSE(w.error) << w.error.message();
	/* 3 s is nearest 2.6 s and after it: the window splits there. */
	EXPECT_EQ(w.before, 2u);
	EXPECT_EQ(w.after, 2u);
	EXPECT_EQ(out[0].time, 1s);
	EXPECT_EQ(out[1].time, 2s);
	EXPECT_EQ(out[2].time, 3s);
	EXPECT_EQ(out[3].value.status, 4);
	// Two entries before and one after need three slots. A buffer of two is refused outright, not
	// filled in part.
	kelvane::sample<pose> small[2];
	EXPECT_EQ(sub.window(2s, 2, 1, small).error, std::errc::invalid_argument);
}

/* Windows with fewer entries on one side than asked for: the entries
 * the store found come back first in out, in time order, whatever the
 * counts. A ring of 10 s, 20 s, 30 s holding 101, 102, 103; each case
 * through the in-process store and through a node. */
struct window_case {
	int64_t at_ms;
	// Upper limits, not promises: the ring may hold fewer entries on either side.
	size_t before, after;
	std::vector<uint32_t> values; /* what out holds, in order */
	// How many of values count as before; the rest count as after.
	size_t got_before;
};

// An entry stamped exactly at the asked time counts as before. At 20 s with 5 and 1 asked, 101 and
// 102 are before and 103 is after. At 21 s with 0 and 5 asked, 102 is nearest but lies before, so
// only 103 comes back.
const window_case window_cases[] = {
	{20000, 5, 1, {101, 102, 103}, 2},
	{20000, 1, 1, {102, 103}, 1},
	{20000, 3, 0, {101, 102}, 2},
	{21000, 0, 5, {103}, 0},
	{30000, 5, 5, {101, 102, 103}, 3},
	{10000, 5, 5, {101, 102, 103}, 1},
	{5000, 2, 2, {101, 102}, 0}, /* before the oldest: after entries only */
};

// Works on both subscription types because their window() calls take the same arguments. A failed
// ASSERT leaves only this helper, so the caller still goes on to its next check.
template <class Reader>
void check_windows(Reader &sub, const char *api)
{
	for (const window_case &c : window_cases) {
		// Exactly as many slots as asked for, filled with 0, so a gap left at the front shows up
		// as a wrong value.
		std::vector<kelvane::sample<uint32_t>> out(c.before + c.after, kelvane::sample<uint32_t>{0, {}});
		// Timestamps count microseconds, hence the factor of 1000 from milliseconds.
		kelvane::window_result w = sub.window(kelvane::timestamp(c.at_ms * 1000), c.before, c.after, out);
		std::string what = std::string(api) + " window(" + std::to_string(c.at_ms) + " ms, " +
		                   std::to_string(c.before) + ", " + std::to_string(c.after) + ")";
		ASSERT_FALSE(w.error) << what << ": " << w.error.message();
		EXPECT_EQ(w.before, c.got_before) << what;
		// Fatal, because the loop below indexes out by the expected count.
		ASSERT_EQ(w.before + w.after, c.values.size()) << what;
		for (size_t i = 0; i < c.values.size(); i++) {
			EXPECT_EQ(out[i].value, c.values[i]) << what << " slot " << i;
			// The value encodes its time: 102 gives 2 * 10000000 microseconds, or 20 s.
			EXPECT_EQ(out[i].time, kelvane::timestamp(int64_t(c.values[i] - 100) * 10000000)) << what << " slot " << i;
		}
	}
}

TEST_F(CppApi, WindowsShorterThanAskedStartAtTheFirstSlot)
{
	std::error_code ec;
	auto c = kelvane::cache<uint32_t>::create("win", 0, 8, ec);
	ASSERT_FALSE(ec) << ec.message();
	for (uint32_t v = 101; v <= 103; v++)
		c.write(v, kelvane::timestamp(int64_t(v - 100) * 10s));
	auto sub = kelvane::subscription<uint32_t>::subscribe("win", 0, ec);
	ASSERT_FALSE(ec) << ec.message();
	check_windows(sub, "in-process");

	// Nothing is written again: a node on channel 0 reaches the cache the in-process store created
	// there.
	auto n = kelvane::node::open_channel(0, ec);
	ASSERT_FALSE(ec);
	auto nsub = kelvane::node_subscription<uint32_t>::subscribe(n, "win", 0, ec);
	ASSERT_FALSE(ec) << ec.message();
	check_windows(nsub, "node");
}

/* Names the store would cut or C would see only part of are refused by
 * every way of naming a cache, and nothing is created; 20 characters are
 * fine. */
TEST_F(CppApi, NamesTheStoreWouldCutAreRefused)
{
	struct name_case {
		std::string name;
		std::errc error;
	};
	// The first name has 21 characters, one over the limit. The third passes its length
	// explicitly, since otherwise the string would end at the zero byte and become the valid name
	// "ab".
	const name_case cases[] = {
		{"robot_arm_joint_temp1", std::errc::filename_too_long},
		{std::string(64, 'x'), std::errc::filename_too_long},
		{std::string("ab\0c", 4), std::errc::invalid_argument},
		{"", std::errc::invalid_argument},
	};
	std::error_code ec;
	auto n = kelvane::node::open_channel(0, ec);
	ASSERT_FALSE(ec);
	for (const name_case &c : cases) {
		EXPECT_FALSE(kelvane::cache<uint32_t>::create(c.name, 0, 4, ec));
		EXPECT_EQ(ec, c.error) << c.name;
		EXPECT_FALSE(kelvane::subscription<uint32_t>::subscribe(c.name, 0, ec));
		EXPECT_EQ(ec, c.error) << c.name;
		EXPECT_FALSE(kelvane::subscription<uint32_t>::subscribe(c.name, 0, [](const auto &) {}, ec));
		EXPECT_EQ(ec, c.error) << c.name;
		EXPECT_FALSE(kelvane::node_cache<uint32_t>::create(n, c.name, 4, ec));
		EXPECT_EQ(ec, c.error) << c.name;
		// With the create flag an unknown name is no error in itself, so the refusal must come
		// from the name.
		EXPECT_FALSE(kelvane::node_subscription<uint32_t>::subscribe(n, c.name, KELVANE_CLIENT_CREATE, ec));
		EXPECT_EQ(ec, c.error) << c.name;
	}
	EXPECT_EQ(kelvane_client_max_idx(n.fd()), 0);
	kelvane_cache_info info;
	EXPECT_EQ(kelvane_client_info(n.fd(), 0, &info), -ENOENT) << "a refused name made cache " << info.name;

	auto twenty = kelvane::node_cache<uint32_t>::create(n, "robot_arm_joint_temp", 4, ec);
	EXPECT_TRUE(twenty) << ec.message();
	auto in_process = kelvane::subscription<uint32_t>::subscribe("robot_arm_joint_temp", 0, ec);
	EXPECT_TRUE(in_process) << ec.message();
}

TEST_F(CppApi, CallbackTakesAnyCallable)
{
	std::error_code ec;
	auto c = kelvane::cache<uint64_t>::create("ticks", 0, 8, ec);
	ASSERT_FALSE(ec);
	// Declared outside the inner block so that it outlives the subscription whose callback refers
	// to it. It is read without a lock, which relies on callbacks having finished when write()
	// returns.
	std::vector<std::pair<uint64_t, kelvane::timestamp>> seen;
	{
		auto sub = kelvane::subscription<uint64_t>::subscribe(
		        "ticks", 0, [&seen](const kelvane::sample<uint64_t> &s) { seen.emplace_back(s.value, s.time); },
		        ec);
		ASSERT_FALSE(ec) << ec.message();
		auto moved = std::move(sub); /* the callback follows the subscription */
		// write() returns the number of callbacks notified: one here, none after the block ends.
		EXPECT_EQ(c.write(7, 5s), 1);
		EXPECT_EQ(c.write(8, 6s), 1);
	}
	EXPECT_EQ(c.write(9, 7s), 0); /* unsubscribed when destroyed */
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].first, 7u);
	EXPECT_EQ(seen[1].second, 6s);

	/* A callback needs a ring: a placeholder is refused, and left alone. */
	auto none = kelvane::subscription<uint64_t>::subscribe("later", 0, [](const auto &) {}, ec);
	EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
	EXPECT_FALSE(none);
}

TEST_F(CppApi, WrongEntrySizeIsRefusedNotCopied)
{
	std::error_code ec;
	auto c = kelvane::cache<uint32_t>::create("small", 0, 4, ec);
	ASSERT_FALSE(ec);
	EXPECT_EQ(c.write(1, 1s), 0);
	auto big = kelvane::subscription<pose>::subscribe("small", 0, ec);
	EXPECT_EQ(ec, std::errc::message_size);
	EXPECT_FALSE(big);
	auto again = kelvane::cache<pose>::create("small", 0, 4, ec);
	EXPECT_EQ(ec, std::errc::file_exists); /* another geometry */
	EXPECT_FALSE(again);

	/* A placeholder's size is checked once a producer gave it a ring. */
	auto early = kelvane::subscription<pose>::subscribe("pending", 0, ec);
	ASSERT_FALSE(ec);
	EXPECT_FALSE(early.latest());
	EXPECT_EQ(early.last_error(), std::errc::resource_unavailable_try_again);
	auto producer = kelvane::cache<uint32_t>::create("pending", 0, 4, ec);
	ASSERT_FALSE(ec);
	producer.write(5, 1s);
	// The same read now fails for another reason: the ring holds 4-byte entries and a pose needs
	// 12.
	EXPECT_FALSE(early.latest());
	EXPECT_EQ(early.last_error(), std::errc::message_size);
}

TEST_F(CppApi, NodesTypedExchangeAndAlignment)
{
	std::error_code ec;
	auto bad = kelvane::node::open_channel(9, ec);
	EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
	EXPECT_FALSE(bad);

	auto prod = kelvane::node::open_channel(0, ec);
	ASSERT_FALSE(ec);
	auto cons = kelvane::node::open_channel(0, ec);
	ASSERT_FALSE(ec);
	auto missing = kelvane::node_subscription<pose>::subscribe(cons, "cam", 0, ec);
	EXPECT_EQ(ec, std::errc::invalid_argument); /* no such cache, no create */

	auto cam = kelvane::node_cache<pose>::create(prod, "cam", 4, ec);
	ASSERT_FALSE(ec);
	auto imu = kelvane::node_cache<uint32_t>::create(prod, "imu", 16, ec);
	ASSERT_FALSE(ec);
	auto cam_sub = kelvane::node_subscription<pose>::subscribe(cons, "cam", KELVANE_CLIENT_NOTIFY, ec);
	ASSERT_FALSE(ec);
	auto imu_sub = kelvane::node_subscription<uint32_t>::subscribe(cons, "imu", KELVANE_CLIENT_NOTIFY, ec);
	ASSERT_FALSE(ec);
	auto wrong = kelvane::node_subscription<uint64_t>::subscribe(cons, "imu", 0, ec);
	EXPECT_EQ(ec, std::errc::message_size);

	// Running out of time with nothing written is a plain false, not an error.
	EXPECT_FALSE(cons.wait(10ms, ec));
	EXPECT_FALSE(ec);
	cam.write(pose{1, 2, 3, {4, 5}}, 100s);
	for (uint32_t t = 99; t <= 103; t++)
		imu.write(t, kelvane::timestamp(t * 1s + 300ms));
	EXPECT_TRUE(cons.wait(1s, ec));

	auto [frame, sample] = kelvane::closest_all(101s, cam_sub, imu_sub);
	ASSERT_TRUE(frame);
	ASSERT_TRUE(sample);
	EXPECT_EQ(frame->time, 100s);
	EXPECT_EQ(sample->value, 101u); /* 101.3 s is nearer than 100.3 s */
	EXPECT_EQ(sample->time, 101s + 300ms);

	// The newest entries, 100 s and 103.3 s, both reach 100 s, so even a zero timeout succeeds. An
	// empty error code converts to false.
	EXPECT_FALSE(kelvane::wait_until(100s, 0ms, cam_sub, imu_sub));
	EXPECT_EQ(kelvane::wait_until(104s, 30ms, cam_sub, imu_sub), std::errc::stream_timeout); /* ETIME */
	// The delay lets the wait below normally start first. Both caches are written because the wait
	// needs every subscription to reach 104 s; an entry at exactly that time is enough.
	std::thread late([&] {
		std::this_thread::sleep_for(50ms);
		cam.write(pose{}, 105s);
		imu.write(104, 104s);
	});
	// EXPECT and not ASSERT: returning before join() would destroy a joinable thread and terminate
	// the program.
	EXPECT_FALSE(kelvane::wait_until(104s, 5000ms, cam_sub, imu_sub));
	late.join();
}

} // namespace
