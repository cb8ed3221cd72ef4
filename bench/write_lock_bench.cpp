/*
 * bench/write_lock_bench.cpp - writers of one cache, more of them than the
 * processors they may run on: what the cache's write lock costs when its
 * holder, or the waiter it hands over to, is preempted.
 *
 *   kelvane_write_lock_bench [--writers W] [--cpus C] [--seconds S] [--size B]
 *                            [--hogs H] [--runs N]
 *
 * W threads (default 8) write B-byte entries (default 16) to one cache for
 * S seconds (default 2), all confined to C processors (default 2, the
 * first C usable ones after CPU 0), beside H threads of other work
 * (default 0) on the same processors. Prints the writes per second over
 * all writers, the fewest and most writes of one writer, percentiles of
 * one write's time (ns), the processor time the writers used per write
 * (ns, user and system), and the other work done (millions of rounds),
 * each the median of N runs (default 3) with the smallest and largest run
 * beside it.
 */
#include "kelvane/host.h"
#include "kelvane/kelvane.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct result {
	double writes_per_s, fewest, most, p50, p99, p999, max, cpu_ns, other;
};

double thread_cpu_ns()
{
	struct rusage u;
	getrusage(RUSAGE_THREAD, &u);
	return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e9 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e3;
}

result run_once(int writers, int hogs, const cpu_set_t &cpus, double seconds, uint32_t size)
{
	if (kelvane_host_load(1) != 0 || kelvane_create("contended", 0, size, 1024) != 0) {
		fprintf(stderr, "cannot load the store\n");
		exit(1);
	}
	std::atomic<bool> go{false}, stop{false};
	std::vector<uint64_t> counts((size_t)writers), rounds((size_t)hogs);
	std::vector<double> cpu((size_t)writers);
	std::vector<std::vector<uint32_t>> times((size_t)writers);
	std::vector<std::thread> threads;
	for (int h = 0; h < hogs; h++)
		threads.emplace_back([&, h] {
			sched_setaffinity(0, sizeof cpus, &cpus);
			while (!go.load())
				std::this_thread::yield();
			volatile uint64_t x = 0;
			uint64_t n = 0;
			while (!stop.load(std::memory_order_relaxed)) {
				for (int k = 0; k < 1000; k++)
					x = x + (uint64_t)k;
				n++;
			}
			rounds[(size_t)h] = n;
		});
	for (int w = 0; w < writers; w++)
		threads.emplace_back([&, w] {
			sched_setaffinity(0, sizeof cpus, &cpus);
			std::vector<unsigned char> payload(size, (unsigned char)w);
			std::vector<uint32_t> &mine = times[(size_t)w];
			mine.reserve(1 << 22);
			while (!go.load())
				std::this_thread::yield();
			uint64_t n = 0;
			double cpu0 = thread_cpu_ns();
			while (!stop.load(std::memory_order_relaxed)) {
				auto t0 = clock_type::now();
				kelvane_write(0, 0, payload.data(), {1, (uint32_t)n});
				auto t1 = clock_type::now();
				if (mine.size() < mine.capacity())
					mine.push_back((uint32_t)std::min<int64_t>(
						std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
						UINT32_MAX));
				n++;
			}
			counts[(size_t)w] = n;
			cpu[(size_t)w] = thread_cpu_ns() - cpu0;
		});
	go = true;
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	stop = true;
	for (auto &t : threads)
		t.join();
	kelvane_host_unload();
	std::vector<uint32_t> all;
	uint64_t total = 0, other = 0;
	double cpu_total = 0;
	for (int w = 0; w < writers; w++) {
		all.insert(all.end(), times[(size_t)w].begin(), times[(size_t)w].end());
		total += counts[(size_t)w];
		cpu_total += cpu[(size_t)w];
	}
	for (uint64_t r : rounds)
		other += r;
	std::sort(all.begin(), all.end());
	auto pct = [&](double p) { return all.empty() ? 0.0 : (double)all[(size_t)(p * (double)(all.size() - 1))]; };
	return {(double)total / seconds,
	        (double)*std::min_element(counts.begin(), counts.end()),
	        (double)*std::max_element(counts.begin(), counts.end()),
	        pct(0.5), pct(0.99), pct(0.999), all.empty() ? 0.0 : (double)all.back(),
	        total ? cpu_total / (double)total : 0.0, (double)other / 1e6};
}

} // namespace

int main(int argc, char **argv)
{
	int writers = 8, ncpus = 2, runs = 3, hogs = 0;
	double seconds = 2;
	uint32_t size = 16;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--writers")
			writers = atoi(argv[i + 1]);
		else if (a == "--cpus")
			ncpus = atoi(argv[i + 1]);
		else if (a == "--seconds")
			seconds = atof(argv[i + 1]);
		else if (a == "--size")
			size = (uint32_t)atoi(argv[i + 1]);
		else if (a == "--runs")
			runs = atoi(argv[i + 1]);
		else if (a == "--hogs")
			hogs = atoi(argv[i + 1]);
		else {
			fprintf(stderr, "usage: %s [--writers W] [--cpus C] [--seconds S] [--size B] [--hogs H] [--runs N]\n",
			        argv[0]);
			return 2;
		}
	}
	cpu_set_t usable, cpus;
	sched_getaffinity(0, sizeof usable, &usable);
	CPU_ZERO(&cpus);
	int taken = 0;
	for (int c = 1; c < CPU_SETSIZE && taken < ncpus; c++)
		if (CPU_ISSET(c, &usable)) {
			CPU_SET(c, &cpus);
			taken++;
		}
	std::vector<result> rs;
	for (int r = 0; r < runs; r++)
		rs.push_back(run_once(writers, hogs, cpus, seconds, size));
	printf("%d writers of %u-byte entries and %d other threads on %d CPUs, %d runs of %.1f s: "
	       "median [min .. max]\n",
	       writers, size, hogs, taken, runs, seconds);
	auto row = [&](const char *what, double result::*f) {
		std::vector<double> v;
		for (const result &r : rs)
			v.push_back(r.*f);
		std::sort(v.begin(), v.end());
		printf("  %-22s %14.0f  [%.0f .. %.0f]\n", what, v[v.size() / 2], v.front(), v.back());
	};
	row("writes/s, all writers", &result::writes_per_s);
	row("fewest of one writer", &result::fewest);
	row("most of one writer", &result::most);
	row("write ns, median", &result::p50);
	row("write ns, 99%", &result::p99);
	row("write ns, 99.9%", &result::p999);
	row("write ns, max", &result::max);
	row("CPU ns per write", &result::cpu_ns);
	if (hogs)
		row("other work, M rounds", &result::other);
	return 0;
}
