/*
 * tests/contract/readiness_test.cpp - what poll reports on a node: POLLIN
 * once per burst of writes to a notifying subscription (edge-like), POLLOUT
 * while a notifying cache of the client has subscribers (level-like,
 * switched per cache by SET_NOTIFY), sleeping pollers woken by both, and
 * the wake-ups of a second producer surviving the first one's close.
 */
#include "suite.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace kc;

namespace {

constexpr uint32_t esz = 4;
/* Generous bound for "a woken poller returns": only a lost wake-up ever
 * comes near it. */
constexpr int long_wait_ms = 20000;

/* A poll on its own thread, started before the event it waits for. */
struct background_poll {
	background_poll(int fd, short events)
	    : t([this, fd, events] {
		      result = kt_transport::poll_node(fd, events, long_wait_ms);
		      done = true;
	      })
	{
		/* Give it time to fall asleep, so that the event below has to
		 * wake it (it passes either way if it has not slept yet). */
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	/* Waits until the poll returned or `bound_ms` passed; whether it did. */
	bool returned_within(int bound_ms)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
		while (!done && std::chrono::steady_clock::now() < end)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return done;
	}
	~background_poll()
	{
		t.join();
	}
	std::atomic<int> result{-1};
	std::atomic<bool> done{false};
	std::thread t;
};

} // namespace

KT_TEST(plain_subscriptions_never_make_the_node_readable)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 0), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 1), 1);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin | pollout, 0), 0);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 30), 0); /* a real wait that times out */
	unsigned char buf[esz];
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf), 0); /* the data is there all the same */
}

KT_TEST(pollin_is_reported_once_per_burst)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 8), 0);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 1), 0);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 1), 1);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 2), 1);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), pollin);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), 0); /* unread, yet no longer reported */
	KT_CHECK_EQ(write_byte(producer, 0, esz, 3), 1);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin | pollout, 0), pollin);
	/* The subscriber reads with MODE_NEXT until -11. */
	unsigned char buf[esz];
	for (unsigned char v = 1; v <= 3; v++) {
		KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf), v < 3 ? 1 : 0);
		KT_CHECK_EQ(buf[0], v);
	}
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf), e_again);
	/* After unsubscribing, writes no longer mark it. */
	KT_CHECK_EQ(unsubscribe(fd, 0), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 4), 0);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), 0);
}

KT_TEST(a_poll_not_asking_for_pollin_leaves_the_burst_reported)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 8), 0);
	KT_REQUIRE_EQ(create(fd, "mine", esz, 8), 1);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 1), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 1), 1);
	/* Asking only for POLLOUT (nobody subscribed to "mine": not ready),
	 * once with a real wait, does not use the burst up. */
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollout, 0), 0);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollout, 20), 0);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), pollin);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), 0);
	/* With POLLOUT ready, a POLLOUT poll returns at once and still leaves
	 * the next burst for POLLIN. */
	int consumer = m.open();
	KT_REQUIRE_EQ(subscribe(consumer, "mine", 0), 1);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 2), 1);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollout, 0), pollout);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin | pollout, 0), pollin | pollout);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin | pollout, 0), pollout);
}

KT_TEST(pollout_follows_the_subscribers_of_the_clients_caches)
{
	module m(1);
	int producer = m.open(), consumer = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(create(producer, "idle", esz, 4), 1);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollin | pollout, 0), 0);
	KT_CHECK_EQ(subscribe(consumer, "temp", 0), 0);
	/* Level-like: reported at every poll while the subscriber stays. */
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollin | pollout, 0), pollout);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), pollout);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollin, 0), 0); /* only what was asked */
	KT_CHECK_EQ(kt_transport::poll_node(consumer, pollout, 0), 0); /* not the consumer's cache */

	KT_CHECK_EQ(set_notify(producer, 0, 0), 0);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), 0);
	KT_CHECK_EQ(set_notify(producer, 0, 1), 0);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), pollout);

	KT_CHECK_EQ(unsubscribe(consumer, 0), 0);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), 0);
	/* A subscriber of another of its caches counts the same way. */
	KT_CHECK_EQ(subscribe(consumer, "idle", 1), 1);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), pollout);
	m.close(consumer);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), 0);
}

KT_TEST(sleeping_pollers_are_woken_by_writes_and_subscribers)
{
	module m(1);
	int producer = m.open(), consumer = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
	{
		background_poll p(producer, pollout);
		KT_CHECK_EQ(subscribe(consumer, "temp", 1), 0);
		KT_CHECK(p.returned_within(long_wait_ms));
		KT_CHECK_EQ(p.result, pollout);
	}
	{
		background_poll p(consumer, pollin);
		KT_CHECK_EQ(write_byte(producer, 0, esz, 1), 1);
		KT_CHECK(p.returned_within(long_wait_ms));
		KT_CHECK_EQ(p.result, pollin);
	}
	/* A poll that nothing wakes times out with nothing ready. */
	KT_CHECK_EQ(kt_transport::poll_node(consumer, pollin, 20), 0);
}

/* Two producers of one cache: the second takes the subscribers callback
 * over; the first closing must not silence it. */
KT_TEST(a_refused_create_leaves_the_producer_its_wakeups)
{
	module m(1);
	int producer = m.open(), squatter = m.open(), consumer = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(create(squatter, "temp", 4096, 4), e_exist);
	{
		background_poll waiting(producer, pollout);
		KT_CHECK_EQ(subscribe(consumer, "temp", 0), 0);
		KT_CHECK(waiting.returned_within(long_wait_ms));
		KT_CHECK_EQ(waiting.result, pollout);
	}
	KT_CHECK_EQ(kt_transport::poll_node(squatter, pollout, 0), 0); /* it holds nothing */
}

KT_TEST(second_producer_keeps_its_wakeups_when_the_first_closes)
{
	module m(1);
	int first = m.open(), second = m.open(), consumer = m.open();
	KT_REQUIRE_EQ(create(first, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(create(second, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(create(consumer, "kick", esz, 4), 1);
	KT_REQUIRE_EQ(subscribe(second, "kick", 1), 1); /* a second way to wake it */
	m.close(first);
	{
		background_poll p(second, pollin | pollout);
		KT_CHECK_EQ(subscribe(consumer, "temp", 0), 0);
		bool woken = p.returned_within(5000);
		/* If the wake-up was lost, end the poll through the other cache;
		 * it then reports POLLIN too and the check below fails. */
		if (!woken) {
			write_byte(consumer, 1, esz, 1);
			p.returned_within(long_wait_ms);
		}
		KT_CHECK(woken);
		KT_CHECK_EQ(p.result, pollout);
	}
}

KT_TEST(first_producer_outlives_the_second_closing)
{
	module m(1);
	int first = m.open(), second = m.open(), consumer = m.open();
	KT_REQUIRE_EQ(create(first, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(create(second, "temp", esz, 4), 0);
	m.close(second); /* it held the callback: the cache now wakes nobody */
	KT_CHECK_EQ(subscribe(consumer, "temp", 1), 0);
	/* The first still sees its subscriber (level-like) and can write. */
	KT_CHECK_EQ(kt_transport::poll_node(first, pollout, 0), pollout);
	KT_CHECK_EQ(write_byte(first, 0, esz, 1), 1);
	KT_CHECK_EQ(kt_transport::poll_node(consumer, pollin, 0), pollin);
	/* Its Registration stays: CREATE again gives the same index and does
	 * not take the callback back (only a new Registration installs it). */
	KT_CHECK_EQ(create(first, "temp", esz, 4), 0);
	KT_CHECK_EQ(kt_transport::poll_node(first, pollout, 0), pollout);
}
