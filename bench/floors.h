/*
 * bench/floors.h - what the hardware itself charges for the work of a case,
 * measured in the same run: the "physical limit" column of the table. No
 * implementation of the case can beat its floor; the gap between a
 * baseline and the floor is what the baseline adds itself.
 *
 *   copy          memcpy of one payload and its 8-byte stamp from a slot
 *                 in the L1 cache (run-time size, out of line)
 *   clock         clock_gettime(CLOCK_MONOTONIC)
 *   load chain    dependent loads through a working set of a given size
 *                 (a pointer chase over a random cycle of its cache lines);
 *                 over 4 KiB, the L1 cache's latency: a binary search makes
 *                 one dependent load per step, at best an L1 hit
 *   line transfer one cache line bounced between two pinned CPUs, one way:
 *                 what a store that another CPU then reads costs at least
 *   indirect call a call through a function pointer to a function that
 *                 does nothing
 */
#ifndef KELVANE_BENCH_FLOORS_H
#define KELVANE_BENCH_FLOORS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "baselines.h"
#include "harness.h"

namespace kbench {

KBENCH_NOINLINE inline void floor_copy(void *dst, const void *src, size_t size, uint64_t *ts_dst,
                                       const uint64_t *ts_src)
{
	memcpy(dst, src, size);
	*ts_dst = *ts_src;
}

/* n operations of one op, timed alone (median of the usual blocks). */
inline double time_alone(Op *op)
{
	return measure_interleaved({op})[0];
}

class CopyFloor : public Op {
public:
	explicit CopyFloor(uint32_t size) : Op("floor: copy " + std::to_string(size) + " B + stamp"),
	                                    src_(size, 0x5a), dst_(size), size_(size) {}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++)
			floor_copy(dst_.data(), src_.data(), size_, &ts_dst_, &ts_src_);
		benchmark::DoNotOptimize(dst_.data());
	}

private:
	std::vector<unsigned char> src_, dst_;
	size_t size_;
	uint64_t ts_src_ = 1, ts_dst_ = 0;
};

class ClockFloor : public Op {
public:
	ClockFloor() : Op("floor: clock_gettime") {}
	void run(uint64_t n) override
	{
		struct timespec t;
		for (uint64_t i = 0; i < n; i++) {
			clock_gettime(CLOCK_MONOTONIC, &t);
			benchmark::DoNotOptimize(t);
		}
	}
};

/* Dependent loads over `bytes` of memory: a random cycle through its
 * cache lines, one load per operation. */
class LoadChainFloor : public Op {
public:
	explicit LoadChainFloor(size_t bytes) : Op("floor: load chain " + std::to_string(bytes) + " B")
	{
		size_t lines = bytes / 64 < 2 ? 2 : bytes / 64;
		next_.assign(lines * 8, 0);
		std::vector<uint32_t> order(lines);
		for (uint32_t i = 0; i < lines; i++)
			order[i] = i;
		std::mt19937 rng(7);
		std::shuffle(order.begin() + 1, order.end(), rng);
		for (size_t i = 0; i < lines; i++)
			next_[(size_t)order[i] * 8] = (uint64_t)order[(i + 1) % lines] * 8;
	}
	void run(uint64_t n) override
	{
		uint64_t p = pos_;
		for (uint64_t i = 0; i < n; i++)
			p = next_[p];
		pos_ = p;
		benchmark::DoNotOptimize(p);
	}

private:
	std::vector<uint64_t> next_;
	uint64_t pos_ = 0;
};

/* One cache line bounced between this thread and a partner pinned to
 * another CPU; one run() operation is a round trip, two one-way trips. */
class LineTransferFloor : public Op {
public:
	explicit LineTransferFloor(int partner_cpu) : Op("floor: line transfer"), cpu_(partner_cpu) {}
	void setup() override
	{
		stop_.store(false);
		partner_ = std::thread([this] {
			pin_to_cpu(cpu_);
			for (;;) {
				uint64_t v = line_->load(std::memory_order_acquire);
				if (v & 1)
					line_->store(v + 1, std::memory_order_release);
				else if (stop_.load(std::memory_order_relaxed))
					return;
			}
		});
	}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++) {
			uint64_t v = line_->load(std::memory_order_relaxed) + 1;
			line_->store(v, std::memory_order_release);
			while (line_->load(std::memory_order_acquire) == v) {
			}
		}
	}
	void teardown() override
	{
		stop_.store(true);
		partner_.join();
	}
	double ops_per_run_op() const override { return 2.0; }

private:
	struct alignas(64) Line {
		std::atomic<uint64_t> v{0};
	};
	std::unique_ptr<Line> holder_{new Line};
	std::atomic<uint64_t> *line_ = &holder_->v;
	int cpu_;
	std::thread partner_;
	alignas(64) std::atomic<bool> stop_{false};
};

KBENCH_NOINLINE inline void floor_noop(void *) {}

class IndirectCallFloor : public Op {
public:
	IndirectCallFloor() : Op("floor: indirect call") {}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++) {
			void (*volatile f)(void *) = floor_noop;
			f(this);
		}
	}
};

} // namespace kbench

#endif
