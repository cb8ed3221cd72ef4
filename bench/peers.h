/*
 * bench/peers.h - what a user would pick instead of the store to move
 * samples between threads: Boost.Lockfree spsc_queue, moodycamel
 * ConcurrentQueue and a mutex-guarded deque kept to a ring's capacity.
 * Each is wrapped in the same two calls, push and a non-blocking pop, so
 * the cross-core benchmarks drive them exactly as they drive the store.
 */
#ifndef KELVANE_BENCH_PEERS_H
#define KELVANE_BENCH_PEERS_H

#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/lockfree/spsc_queue.hpp>
#include <concurrentqueue/concurrentqueue.h>

namespace kbench {

/* One 16-byte sample. */
struct Sample {
	uint64_t seq;
	uint64_t value;
};

constexpr size_t peer_capacity = 1024;

class SpscChannel {
public:
	void push(const Sample &s)
	{
		while (!q_.push(s)) {
		}
	}
	bool pop(Sample &s) { return q_.pop(s); }

private:
	boost::lockfree::spsc_queue<Sample, boost::lockfree::capacity<peer_capacity>> q_;
};

class MoodycamelChannel {
public:
	void push(const Sample &s) { q_.enqueue(s); }
	bool pop(Sample &s) { return q_.try_dequeue(s); }

private:
	moodycamel::ConcurrentQueue<Sample> q_;
};

/* A mutex and a deque that drops its oldest sample when full, as a ring
 * does. */
class MutexDequeChannel {
public:
	void push(const Sample &s)
	{
		std::lock_guard<std::mutex> g(m_);
		if (d_.size() == peer_capacity - 1)
			d_.pop_front();
		d_.push_back(s);
	}
	bool pop(Sample &s)
	{
		std::lock_guard<std::mutex> g(m_);
		if (d_.empty())
			return false;
		s = d_.front();
		d_.pop_front();
		return true;
	}

private:
	std::mutex m_;
	std::deque<Sample> d_;
};

} // namespace kbench

#endif
