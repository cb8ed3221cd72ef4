/*
 * bench/store_ops.h - the benchmarked operations: the store's calls and
 * their baselines as harness operations, and the cross-core operations
 * (ping-pong between two pinned threads, a writer under polling readers).
 */
#ifndef KELVANE_BENCH_STORE_OPS_H
#define KELVANE_BENCH_STORE_OPS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "baselines.h"
#include "harness.h"
#include "kelvane/kelvane.h"
#include "peers.h"
#include "store/registry.h"

namespace kbench {

/* Successive distinct timestamps, one millisecond apart unless told. */
class Clock {
public:
	/* Stamps base_us, base_us + step_us, ... Advanced by adding with a
	 * carry, so that making a stamp costs the caller's side of a
	 * benchmark about what the baseline's side pays for its own. */
	explicit Clock(uint64_t step_us = 1000)
	    : step_sec_((uint32_t)(step_us / 1000000)), step_usec_((uint32_t)(step_us % 1000000))
	{
	}
	kelvane_timestamp next()
	{
		kelvane_timestamp t = now_;
		now_.sec += step_sec_;
		now_.usec += step_usec_;
		if (now_.usec >= 1000000) {
			now_.usec -= 1000000;
			now_.sec++;
		}
		return t;
	}
	kelvane_timestamp peek() const { return now_; }
	static constexpr uint64_t base_us = 1000ull * 1000000;

private:
	uint32_t step_sec_, step_usec_;
	kelvane_timestamp now_ = {(uint32_t)(base_us / 1000000), (uint32_t)(base_us % 1000000)};
};

inline uint64_t to_us(kelvane_timestamp ts)
{
	return (uint64_t)ts.sec * 1000000 + ts.usec;
}

/* Spins for about ns nanoseconds (0: returns at once). */
inline void spin_for(uint64_t ns)
{
	if (!ns)
		return;
	struct timespec t0, t;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	do {
		cpu_pause();
		clock_gettime(CLOCK_MONOTONIC, &t);
	} while ((uint64_t)((t.tv_sec - t0.tv_sec) * 1000000000ll + (t.tv_nsec - t0.tv_nsec)) < ns);
}

/* An operation made of a loop body: body(i) is one operation. */
class LoopOp : public Op {
public:
	LoopOp(std::string name, std::function<void(uint64_t)> body)
	    : Op(std::move(name)), body_(std::move(body))
	{
	}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++)
			body_(i);
	}

private:
	std::function<void(uint64_t)> body_;
};

/* Two threads bouncing one sample: this thread pushes into a2b and waits
 * for it on b2a; the partner, pinned to another CPU, pops from a2b and
 * pushes into b2a. One run() operation is a round trip, counted as two
 * one-way trips. */
template <typename Chan>
class PingPong : public Op {
public:
	PingPong(std::string name, Chan *a2b, Chan *b2a, int partner_cpu)
	    : Op(std::move(name)), a2b_(a2b), b2a_(b2a), cpu_(partner_cpu)
	{
	}
	void setup() override
	{
		stop_.store(false);
		partner_ = std::thread([this] {
			pin_to_cpu(cpu_);
			Sample s;
			for (;;) {
				if (a2b_->pop(s)) {
					b2a_->push(s);
					continue;
				}
				if (stop_.load(std::memory_order_relaxed))
					return;
			}
		});
	}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++) {
			Sample s = {++seq_, i};
			a2b_->push(s);
			Sample r;
			while (!b2a_->pop(r)) {
			}
			benchmark::DoNotOptimize(r);
		}
	}
	void teardown() override
	{
		stop_.store(true);
		partner_.join();
	}
	double ops_per_run_op() const override { return 2.0; }

private:
	Chan *a2b_;
	Chan *b2a_;
	int cpu_;
	std::thread partner_;
	std::atomic<bool> stop_{false};
	uint64_t seq_ = 0;
};

/* The store as a channel: a cache of 16-byte samples written with the
 * caller's timestamp (the sample's sequence number) and read with
 * MODE_NEXT through a bare reader's Handle. */
class StoreChannel {
public:
	StoreChannel(const char *name, uint32_t slots)
	{
		idx_ = (uint32_t)kelvane_create(name, 0, sizeof(Sample), slots);
		h_ = kelvane_subscribe(name, 0, nullptr, nullptr);
	}
	~StoreChannel() { kelvane_unsubscribe(h_, nullptr, nullptr); }
	void push(const Sample &s)
	{
		kelvane_timestamp ts = {1 + (uint32_t)(s.seq / 1000000), (uint32_t)(s.seq % 1000000)};
		kelvane_write(idx_, 0, &s, ts);
	}
	bool pop(Sample &s)
	{
		kelvane_timestamp ts = {0, 0};
		return kelvane_read(h_, MODE_NEXT, &ts, &s) >= 0;
	}

private:
	uint32_t idx_;
	kelvane_handle *h_;
};

/* Reader threads, each pinned to its own CPU, calling read(i) in a loop
 * and waiting pace_ns between calls (0: back to back), from start() until
 * stop(). start() returns once every reader runs. */
class PollingReaders {
public:
	PollingReaders(std::vector<int> cpus, uint64_t pace_ns)
	    : cpus_(std::move(cpus)), pace_(pace_ns)
	{
	}
	size_t size() const { return cpus_.size(); }
	template <typename Read>
	void start(Read read)
	{
		stop_.store(false);
		ready_.store(0);
		for (size_t i = 0; i < cpus_.size(); i++) {
			threads_.emplace_back([this, i, read] {
				pin_to_cpu(cpus_[i]);
				ready_.fetch_add(1);
				while (!stop_.load(std::memory_order_relaxed)) {
					read(i);
					spin_for(pace_);
				}
			});
		}
		while (ready_.load() != (int)cpus_.size())
			std::this_thread::yield();
	}
	void stop()
	{
		stop_.store(true);
		for (auto &t : threads_)
			t.join();
		threads_.clear();
	}

private:
	std::vector<int> cpus_;
	uint64_t pace_;
	std::vector<std::thread> threads_;
	std::atomic<bool> stop_{false};
	std::atomic<int> ready_{0};
};

/* A writer of 16-byte samples (caller's timestamps) while polling readers
 * read the cache with `mode`. */
class WriterUnderReaders : public Op {
public:
	WriterUnderReaders(std::string name, const char *cache, int32_t mode,
	                   std::vector<int> reader_cpus, uint64_t pace_ns = 0)
	    : Op(std::move(name)), mode_(mode), readers_(std::move(reader_cpus), pace_ns)
	{
		idx_ = (uint32_t)kelvane_create(cache, 0, sizeof(Sample), 1024);
		for (size_t i = 0; i < readers_.size(); i++)
			handles_.push_back(kelvane_subscribe(cache, 0, nullptr, nullptr));
	}
	~WriterUnderReaders() override
	{
		for (kelvane_handle *h : handles_)
			kelvane_unsubscribe(h, nullptr, nullptr);
	}
	void setup() override
	{
		readers_.start([this](size_t i) {
			Sample s;
			kelvane_timestamp ts = {0, 0};
			benchmark::DoNotOptimize(kelvane_read(handles_[i], mode_, &ts, &s));
		});
	}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++) {
			Sample s = {i, i};
			benchmark::DoNotOptimize(kelvane_write(idx_, 0, &s, clock_.next()));
		}
	}
	void teardown() override { readers_.stop(); }

private:
	uint32_t idx_;
	int32_t mode_;
	PollingReaders readers_;
	std::vector<kelvane_handle *> handles_;
	Clock clock_{1};
};

/* A writer of 16-byte samples into a full ring of 2^20 slots while readers
 * alternate MODE_CLOSEST reads (times spread over the ring) and chunk reads
 * of the whole ring: what used to fall back to the writer's lock. Each
 * write is timed on its own, for the tail. Both instances (with and without
 * readers) share one cache, filled once. */
class WriterUnderLongReaders : public Op {
public:
	static constexpr uint32_t slots = 1u << 20;
	/* timed: time every write with two clock reads, for the tail row
	 * (p999_ns); the throughput rows leave it off, since the clock reads
	 * cost more than the write itself and would hide what the readers do
	 * to it. */
	WriterUnderLongReaders(std::string name, const char *cache, std::vector<int> reader_cpus,
	                       bool timed)
	    : Op(std::move(name)), readers_(std::move(reader_cpus), 0), timed_(timed)
	{
		idx_ = (uint32_t)kelvane_create(cache, 0, sizeof(Sample), slots);
		if (!filled_.exchange(true))
			for (uint32_t i = 0; i < slots; i++) {
				Sample s = {i, i};
				kelvane_write(idx_, 0, &s, clock_.next());
				latest_sec_.store(clock_.peek().sec, std::memory_order_relaxed);
			}
		for (size_t i = 0; i < readers_.size(); i++) {
			handles_.push_back(kelvane_subscribe(cache, 0, nullptr, nullptr));
			bufs_.emplace_back((size_t)slots * sizeof(Sample));
			stamps_.emplace_back(slots);
		}
		lat_.reserve(1u << 22);
	}
	~WriterUnderLongReaders() override
	{
		for (kelvane_handle *h : handles_)
			kelvane_unsubscribe(h, nullptr, nullptr);
	}
	void setup() override
	{
		readers_.start([this](size_t i) {
			uint64_t k = turn_[i]++;
			if (k & 1) {
				int32_t b = (int32_t)slots, a = 0;
				int32_t r = kelvane_read_chunk(handles_[i], MODE_LATEST, stamps_[i].data(),
				                               bufs_[i].data(), &b, &a);
				(r < 0 ? overtaken_ : chunks_).fetch_add(1, std::memory_order_relaxed);
			} else {
				/* Somewhere in the ring's span of seconds. */
				kelvane_timestamp ts = {latest_sec_.load(std::memory_order_relaxed), 0};
				uint32_t back = (uint32_t)((k * 2654435761u) % slots);
				ts.sec -= back / 1000;
				int32_t r = kelvane_read(handles_[i], MODE_CLOSEST, &ts, bufs_[i].data());
				(r < 0 ? overtaken_ : closest_).fetch_add(1, std::memory_order_relaxed);
			}
		});
	}
	void run(uint64_t n) override
	{
		if (!timed_) {
			for (uint64_t i = 0; i < n; i++) {
				Sample s = {i, i};
				benchmark::DoNotOptimize(kelvane_write(idx_, 0, &s, clock_.next()));
			}
			latest_sec_.store(clock_.peek().sec, std::memory_order_relaxed);
			return;
		}
		for (uint64_t i = 0; i < n; i++) {
			Sample s = {i, i};
			kelvane_timestamp ts = clock_.next();
			auto t0 = std::chrono::steady_clock::now();
			benchmark::DoNotOptimize(kelvane_write(idx_, 0, &s, ts));
			auto t1 = std::chrono::steady_clock::now();
			if (lat_.size() < lat_.capacity())
				lat_.push_back((uint32_t)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
		}
		latest_sec_.store(clock_.peek().sec, std::memory_order_relaxed);
	}
	void teardown() override { readers_.stop(); }
	double p999_ns() const
	{
		if (lat_.empty())
			return 0;
		std::vector<uint32_t> v = lat_;
		size_t k = v.size() - 1 - v.size() / 1000;
		std::nth_element(v.begin(), v.begin() + (long)k, v.end());
		return v[k];
	}
	/* Forgets the per-write times and read counts (each run starts afresh). */
	void clear_counts()
	{
		lat_.clear();
		closest_ = 0;
		chunks_ = 0;
		overtaken_ = 0;
	}
	std::string reads_text() const
	{
		return std::to_string(closest_.load()) + " / " + std::to_string(chunks_.load()) + " / " +
		       std::to_string(overtaken_.load());
	}

private:
	static inline std::atomic<bool> filled_{false};
	static inline Clock clock_{1000};
	static inline std::atomic<uint32_t> latest_sec_{(uint32_t)(Clock::base_us / 1000000)};
	uint32_t idx_;
	PollingReaders readers_;
	bool timed_;
	std::vector<kelvane_handle *> handles_;
	std::vector<std::vector<unsigned char>> bufs_;
	std::vector<std::vector<kelvane_timestamp>> stamps_;
	uint64_t turn_[8] = {};
	std::vector<uint32_t> lat_;
	std::atomic<uint64_t> closest_{0}, chunks_{0}, overtaken_{0};
};

/* The same load on the bare sequence-lock ring: a bare publisher while
 * polling readers read its latest slot. What the two-position seqlock
 * itself allows, with nothing of the store around it. */
class BareWriterUnderReaders : public Op {
public:
	BareWriterUnderReaders(std::string name, std::vector<int> reader_cpus, uint64_t pace_ns = 0)
	    : Op(std::move(name)), readers_(std::move(reader_cpus), pace_ns),
	      ring_(sizeof(Sample), 1024)
	{
	}
	void setup() override
	{
		readers_.start([this](size_t) {
			Sample s;
			uint64_t stamp;
			benchmark::DoNotOptimize(bare_read(ring_, BarePick::latest, 0, &s, &stamp));
		});
	}
	void run(uint64_t n) override
	{
		for (uint64_t i = 0; i < n; i++) {
			Sample s = {i, i};
			bare_publish(ring_, &s, i, false);
		}
	}
	void teardown() override { readers_.stop(); }

private:
	PollingReaders readers_;
	BareRing ring_;
};

} // namespace kbench

#endif
