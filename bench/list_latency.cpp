/*
 * bench/list_latency.cpp - how long list changes take while writers of the
 * same cache notify (the user-space edition, in-process).
 *
 *   kelvane_list_latency [--ops N] [--cb-ns N] [W ...]
 *       For each W (default 1 2 4): W writer threads, pinned to CPUs 2 ..
 *       W+1, write back to back to one cache that has a data callback
 *       subscriber (a no-op, or one that spins --cb-ns ns), while the
 *       measuring thread, pinned to CPU 1, subscribes and unsubscribes a
 *       second data callback N times (default 20000). Prints the median,
 *       the 99.9th percentile and the worst subscribe + unsubscribe time.
 *
 *   kelvane_list_latency --inversion MS [--runs N] [--cpu C]
 *       A SCHED_OTHER writer and a SCHED_FIFO unsubscriber pinned to the
 *       same CPU (C, default 1). The writer's notification pass calls a callback that runs
 *       for MS ms of its own processor time; the unsubscriber wakes while
 *       the writer is in that pass (so it preempts it) and unsubscribes the
 *       entry the pass is walking. Prints how long each unsubscribe took:
 *       a wait that spins without letting the writer run lasts as long as
 *       the scheduler keeps the writer off (forever without real-time
 *       throttling). Needs the right to use SCHED_FIFO (root).
 */
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/kelvane.h"
#include "store/registry.h"

namespace {

uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC)
{
	timespec ts;
	clock_gettime(clock, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

bool pin(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

uint64_t cb_ns; /* how long the notified subscriber's callback spins */

void busy_cb(void *, uint32_t, kelvane_timestamp, const void *)
{
	if (!cb_ns)
		return;
	for (uint64_t start = now_ns(); now_ns() - start < cb_ns;)
		;
}

void noop_cb(void *, uint32_t, kelvane_timestamp, const void *) {}

int cache_seq;

int latency(int writers, int ops)
{
	std::string name = "lists" + std::to_string(cache_seq++);
	int32_t idx = kelvane_create(name.c_str(), 0, 16, 64);
	if (idx < 0)
		return 1;
	kelvane_handle *notified = kelvane_subscribe(name.c_str(), 0, busy_cb, nullptr);
	if (!notified)
		return 1;
	std::atomic<bool> stop{false};
	std::atomic<int> started{0};
	std::vector<std::thread> ts;
	for (int w = 0; w < writers; w++)
		ts.emplace_back([&, w] {
			pin(2 + w);
			char payload[16] = {};
			started++;
			while (!stop.load(std::memory_order_relaxed))
				kelvane_write((uint32_t)idx, 0, payload, kelvane_timestamp{0, 0});
		});
	pin(1);
	while (started.load() < writers)
		std::this_thread::yield();
	std::vector<uint64_t> t(ops);
	for (int i = 0; i < ops; i++) {
		uint64_t a = now_ns();
		kelvane_handle *h = kelvane_subscribe(name.c_str(), 0, noop_cb, &t);
		int32_t r = kelvane_unsubscribe(h, noop_cb, &t);
		t[i] = now_ns() - a;
		if (!h || r != 0) {
			fprintf(stderr, "kelvane_list_latency: subscribe or unsubscribe failed\n");
			return 1;
		}
	}
	stop = true;
	for (auto &th : ts)
		th.join();
	kelvane_unsubscribe(notified, busy_cb, nullptr);
	std::sort(t.begin(), t.end());
	printf("writers %d, callback %llu ns: subscribe+unsubscribe median %.1f us, 99.9%% %.1f us, "
	       "worst %.1f us (%d ops)\n",
	       writers, (unsigned long long)cb_ns, t[ops / 2] / 1e3, t[(size_t)(ops * 0.999)] / 1e3,
	       t[ops - 1] / 1e3, ops);
	return 0;
}

/* ---- the inversion probe ---- */
std::atomic<int> in_pass{0};
uint64_t pass_cpu_ns, pass_wall_ns;

void long_cb(void *, uint32_t, kelvane_timestamp, const void *)
{
	uint64_t wall = now_ns();
	in_pass = 1;
	for (uint64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
	     now_ns(CLOCK_THREAD_CPUTIME_ID) - start < pass_cpu_ns;)
		;
	pass_wall_ns = now_ns() - wall;
	in_pass = 2;
}

int inversion(int ms, int runs, int cpu)
{
	pass_cpu_ns = (uint64_t)ms * 1000000u;
	for (int r = 0; r < runs; r++) {
		std::string name = "inversion" + std::to_string(r);
		int32_t idx = kelvane_create(name.c_str(), 0, 16, 64);
		if (idx < 0)
			return 1;
		in_pass = 0;
		kelvane_handle *h = kelvane_subscribe(name.c_str(), 0, long_cb, nullptr);
		uint64_t took = 0, waiter_cpu = 0;
		int state = -1;
		std::thread u([&] {
			pin(cpu);
			sched_param sp{};
			sp.sched_priority = 10;
			if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
				state = -2;
				return;
			}
			/* Sleep until the writer is inside its pass. */
			while (in_pass.load() == 0) {
				timespec ts = {0, 1000000};
				nanosleep(&ts, nullptr);
			}
			state = in_pass.load();
			uint64_t a = now_ns(), cpu_a = now_ns(CLOCK_THREAD_CPUTIME_ID);
			kelvane_unsubscribe(h, long_cb, nullptr);
			took = now_ns() - a;
			waiter_cpu = now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_a;
		});
		std::thread w([&] {
			pin(cpu);
			char payload[16] = {};
			kelvane_write((uint32_t)idx, 0, payload, kelvane_timestamp{0, 0});
		});
		u.join();
		w.join();
		if (state == -2) {
			fprintf(stderr, "kelvane_list_latency: SCHED_FIFO refused (%s)\n", strerror(errno));
			return 1;
		}
		printf("inversion: pass of %d ms of processor time took %.2f ms, unsubscriber woke %s "
		       "it: unsubscribe took %.2f ms (%.2f ms of its own processor time)\n",
		       ms, pass_wall_ns / 1e6, state == 1 ? "inside" : "after", took / 1e6,
		       waiter_cpu / 1e6);
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	int ops = 20000, inv_ms = 0, runs = 3, cpu = 1;
	std::vector<int> writers;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--ops") && i + 1 < argc)
			ops = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--cb-ns") && i + 1 < argc)
			cb_ns = strtoull(argv[++i], nullptr, 10);
		else if (!strcmp(argv[i], "--inversion") && i + 1 < argc)
			inv_ms = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
			runs = atoi(argv[++i]);
		else if (!strcmp(argv[i], "--cpu") && i + 1 < argc)
			cpu = atoi(argv[++i]);
		else if (atoi(argv[i]) > 0)
			writers.push_back(atoi(argv[i]));
		else {
			fprintf(stderr,
			        "usage: %s [--ops N] [--cb-ns N] [W ...] | --inversion MS [--runs N] [--cpu C]\n",
			        argv[0]);
			return 2;
		}
	}
	if (ops < 1)
		ops = 1;
	if (kelvane::channels_create(1) != 0)
		return 2;
	if (inv_ms > 0)
		return inversion(inv_ms, runs, cpu);
	if (writers.empty())
		writers = {1, 2, 4};
	for (int w : writers)
		if (latency(w, ops))
			return 1;
	return 0;
}
