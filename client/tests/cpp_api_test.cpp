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

struct pose {
	float x, y;
	uint16_t status;
	uint8_t raw[2];
};
static_assert(sizeof(pose) == 12, "no padding in the fixture");

class CppApi : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(kelvane_host_load(2), 0); }
	void TearDown() override { EXPECT_EQ(kelvane_host_unload(), 0) << "a node left open"; }
};

TEST_F(CppApi, InProcessTypedReadsAndWindow)
{
	std::error_code ec;
	auto c = kelvane::cache<pose>::create("pose", 0, 5, ec);
	ASSERT_FALSE(ec) << ec.message();
	auto sub = kelvane::subscription<pose>::subscribe("pose", 0, ec);
	ASSERT_FALSE(ec) << ec.message();
	EXPECT_FALSE(sub.latest());
	EXPECT_EQ(sub.last_error(), std::errc::resource_unavailable_try_again);

	for (int i = 1; i <= 4; i++)
		EXPECT_EQ(c.write(pose{float(i), -float(i), uint16_t(i), {1, 2}}, kelvane::timestamp(i * 1s)), 0)
		        << "a subscription without a callback is not counted";
	auto first = sub.next();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->value.x, 1.0f);
	EXPECT_EQ(first->time, 1s);
	EXPECT_EQ(sub.next()->value.status, 2);
	EXPECT_EQ(sub.latest()->value.y, -4.0f);
	EXPECT_FALSE(sub.next());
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
	kelvane::sample<pose> small[2];
	EXPECT_EQ(sub.window(2s, 2, 1, small).error, std::errc::invalid_argument);
}

TEST_F(CppApi, CallbackTakesAnyCallable)
{
	std::error_code ec;
	auto c = kelvane::cache<uint64_t>::create("ticks", 0, 8, ec);
	ASSERT_FALSE(ec);
	std::vector<std::pair<uint64_t, kelvane::timestamp>> seen;
	{
		auto sub = kelvane::subscription<uint64_t>::subscribe(
		        "ticks", 0, [&seen](const kelvane::sample<uint64_t> &s) { seen.emplace_back(s.value, s.time); },
		        ec);
		ASSERT_FALSE(ec) << ec.message();
		auto moved = std::move(sub); /* the callback follows the subscription */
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

	EXPECT_FALSE(kelvane::wait_until(100s, 0ms, cam_sub, imu_sub));
	EXPECT_EQ(kelvane::wait_until(104s, 30ms, cam_sub, imu_sub), std::errc::stream_timeout); /* ETIME */
	std::thread late([&] {
		std::this_thread::sleep_for(50ms);
		cam.write(pose{}, 105s);
		imu.write(104, 104s);
	});
	EXPECT_FALSE(kelvane::wait_until(104s, 5000ms, cam_sub, imu_sub));
	late.join();
}

} // namespace
