/*
 * tests/contract/exchange_test.cpp - the typical exchange end to end: a
 * producer and a consumer, each a client on its own thread of one node.
 * The producer creates "temp" (16-byte entries, 64 slots) and waits until
 * it is writable; the consumer subscribes with notify. Each write returns
 * 1; the consumer polls and reads with MODE_NEXT until -11, receiving every
 * entry in order with its timestamp. Once the consumer has closed, the
 * producer's next write returns 0.
 */
#include "suite.h"

#include <atomic>
#include <string.h>
#include <thread>

using namespace kc;

namespace {

constexpr uint32_t esz = 16;
constexpr int nbr_writes = 40; /* fewer than the ring holds: nothing is lost */
constexpr int wait_ms = 20000;

struct sample {
	uint32_t seq;
	unsigned char fill[esz - 4];
};

} // namespace

KT_TEST(typical_exchange_between_two_threads)
{
	module m(1);
	int producer = m.open(), consumer = m.open();
	KT_REQUIRE(producer >= 0 && consumer >= 0);
	std::atomic<int> received{0};

	std::thread prod([&] {
		if (!KT_CHECK_EQ(create(producer, "temp", esz, 64), 0))
			return;
		if (!KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, wait_ms), pollout))
			return;
		for (uint32_t i = 0; i < (uint32_t)nbr_writes; i++) {
			sample s;
			s.seq = i;
			memset(s.fill, (int)(i & 0xff), sizeof s.fill);
			/* 0.0: stamped from the monotonic clock. */
			KT_CHECK_EQ(write(producer, 0, &s), 1);
			if (i % 8 == 7)
				std::this_thread::yield();
		}
	});
	std::thread cons([&] {
		/* Subscribing to the name before or after the producer's CREATE
		 * both give index 0 (the first cache of the channel). */
		if (!KT_CHECK_EQ(subscribe(consumer, "temp", 1), 0))
			return;
		kelvane_timestamp last = {0, 0};
		uint32_t next = 0;
		while (next < (uint32_t)nbr_writes) {
			if (!KT_CHECK_EQ(kt_transport::poll_node(consumer, pollin, wait_ms), pollin))
				return;
			for (;;) {
				sample s;
				kelvane_timestamp ts = {0, 0};
				long r = read(consumer, 0, MODE_NEXT, &s, &ts);
				if (r == e_again)
					break;
				if (!KT_CHECK(r == 0 || r == 1))
					return;
				KT_CHECK_EQ(s.seq, next);
				KT_CHECK_EQ(s.fill[esz - 5], next & 0xff);
				KT_CHECK(ts.sec > last.sec || (ts.sec == last.sec && ts.usec >= last.usec));
				KT_CHECK(ts.sec != 0 || ts.usec != 0);
				last = ts;
				next++;
			}
		}
		received = (int)next;
	});
	cons.join();
	prod.join();
	KT_CHECK_EQ(received, nbr_writes);

	kelvane_info_record r;
	KT_CHECK_EQ(info(producer, 0, &r), 0);
	KT_CHECK_EQ(r.nbr_entries, nbr_writes);
	KT_CHECK_EQ(r.nbr_subscribers, 1);
	m.close(consumer); /* its subscription goes with it */
	sample s = {};
	KT_CHECK_EQ(write(producer, 0, &s), 0);
	KT_CHECK_EQ(kt_transport::poll_node(producer, pollout, 0), 0);
}

/* Several threads, each with descriptors of its own, open, subscribe,
 * poll, read and close while producers keep writing and creating: every
 * command gives one of its documented answers, and the teardown finds the
 * module unloadable with every block given back. */
KT_TEST(many_clients_on_many_threads)
{
	constexpr int nbr_consumers = 4, rounds = 60;
	module m(2);
	int producer = m.open(0);
	KT_REQUIRE_EQ(create(producer, "shared", esz, 32), 0);
	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};

	std::thread writer([&] {
		sample s = {};
		while (!stop) {
			long r = write(producer, 0, &s);
			if (r < 0 || r > nbr_consumers)
				bad++;
			s.seq++;
		}
	});
	std::vector<std::thread> consumers;
	for (int t = 0; t < nbr_consumers; t++) {
		consumers.emplace_back([&, t] {
			for (int i = 0; i < rounds; i++) {
				int fd = kt_transport::open_node(t % 2 ? "/dev/kelvane1" : "/dev/kelvane0");
				if (fd < 0) {
					bad++;
					continue;
				}
				if (t % 2) {
					/* Channel 1: producers and consumers come and go. */
					std::string name = "c" + std::to_string(i % 5);
					long idx = create(fd, name, esz, 4);
					if (idx < 0 || write(fd, (uint32_t)idx, "0123456789abcdef") < 0)
						bad++;
					if (subscribe(fd, name, 1) != idx)
						bad++;
				} else {
					if (subscribe(fd, "shared", i % 2) != 0)
						bad++;
					int ready = kt_transport::poll_node(fd, pollin, i % 2 ? 1000 : 0);
					if (ready < 0)
						bad++;
					sample s;
					long r;
					uint32_t prev = 0;
					bool first = true;
					/* Reads see the writer's sequence in order. */
					for (int k = 0; k < 8 && (r = read(fd, 0, MODE_NEXT, &s)) >= 0; k++) {
						if (!first && s.seq <= prev)
							bad++;
						prev = s.seq;
						first = false;
					}
				}
				if (kt_transport::close_node(fd))
					bad++;
			}
		});
	}
	for (std::thread &t : consumers)
		t.join();
	stop = true;
	writer.join();
	KT_CHECK_EQ(bad, 0);
	kelvane_info_record r;
	KT_CHECK_EQ(info(producer, 0, &r), 0);
	KT_CHECK_EQ(r.nbr_subscribers, 0); /* every close dropped its subscription */
}

/* A ring of N slots that a producer on another thread fills and keeps
 * writing flat out: INFO counts N-1 entries every time, and a read of the
 * whole ring (READ_CHUNK, MODE_LATEST, N before) gives N-1 consecutive
 * entries of one moment, or -11 when the writer overtook every pass, never
 * a window with a gap or a count other than N-1. The writer's sequence
 * numbers are the stamps' seconds. */
KT_TEST(counts_under_a_flat_out_writer_are_n_minus_1)
{
	constexpr uint32_t slots = 64;
	constexpr int rounds = 400;
	module m(1);
	int producer = m.open(), reader = m.open();
	KT_REQUIRE(producer >= 0 && reader >= 0);
	KT_REQUIRE_EQ(create(producer, "full", esz, slots), 0);
	KT_REQUIRE_EQ(subscribe(reader, "full", 0), 0);
	sample s = {};
	uint32_t seq = 1;
	for (; seq <= slots; seq++) /* full before the reader looks */
		KT_REQUIRE_EQ(write(producer, 0, &s, seq, 0), 1); /* the reader's subscription */
	std::atomic<bool> stop{false};
	std::thread prod([&, seq]() mutable {
		while (!stop.load(std::memory_order_relaxed)) {
			sample t = {};
			t.seq = seq;
			if (!KT_CHECK_EQ(write(producer, 0, &t, seq, 0), 1))
				break;
			seq++;
		}
	});

	unsigned char buf[slots * esz];
	kelvane_timestamp ts[slots];
	int whole = 0;
	for (int k = 0; k < rounds; k++) {
		kelvane_info_record info_rec;
		if (!KT_CHECK_EQ(info(reader, 0, &info_rec), 0) ||
		    !KT_CHECK_EQ(info_rec.nbr_entries, slots - 1))
			break;
		kelvane_chunk_record r;
		memset(&r, 0, sizeof r);
		r.idx = 0;
		r.mode = MODE_LATEST;
		r.buf = buf;
		r.timestamps = ts;
		r.nbr_before = (int32_t)slots;
		r.nbr_after = 0;
		long got = kt_transport::ioctl_node(reader, KELVANE_READ_CHUNK, &r);
		if (got == e_again) {
			KT_CHECK_EQ(r.nbr_before, (int32_t)slots); /* nothing copied back */
			continue;
		}
		if (!KT_CHECK_EQ(got, 0) || !KT_CHECK_EQ(r.nbr_before, (int32_t)slots - 1))
			break;
		whole++;
		/* Before entries end at slot nbr_before - 1 of the arrays. */
		bool gap = false;
		for (uint32_t i = 2; i < slots; i++)
			gap |= ts[i].sec != ts[i - 1].sec + 1;
		if (!KT_CHECK(!gap))
			break;
	}
	stop = true;
	prod.join();
	KT_CHECK(whole > 0);
}
