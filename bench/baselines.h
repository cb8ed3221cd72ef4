/*
 * bench/baselines.h - the bare reference implementations the store is
 * measured against: what the fastest hand-written code doing the same job
 * would cost. A few lines each, written here for the benchmarks only.
 *
 *   bare_publish     test-and-set spin lock + sequence counter guarding
 *                    two u32 positions, a run-time-size memcpy of the
 *                    payload into a ring slot, the slot's 8-byte stamp,
 *                    optionally taken from CLOCK_MONOTONIC
 *   bare_publish_single_writer  the same without the lock (one writer)
 *   bare_read        sequence-lock read of the two positions, a
 *                    run-time-size memcpy of one slot and its 8-byte
 *                    stamp, retried on a change
 *   bare_closest     binary search over a wrapped ring of timestamps for
 *                    the nearest one (ties to the newer)
 *   urcu_section     a liburcu (urcu-bp) read-side section that loads one
 *                    RCU-published pointer
 *
 * Every baseline is an out-of-line function, called once per operation as
 * the store's functions are, so that neither side is inlined into its
 * benchmark loop. Plain memcpy is used where the store copies payloads as
 * relaxed atomic words: the baselines are the fast, simple thing a user
 * would write, not a data-race-free one.
 */
#ifndef KELVANE_BENCH_BASELINES_H
#define KELVANE_BENCH_BASELINES_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

/* The read side inlined, as the store's user platform has it (and as a
 * caller of liburcu's fast path gets it), whichever header comes first. */
#ifndef _LGPL_SOURCE
#define _LGPL_SOURCE
#endif
#include <urcu-bp.h>

namespace kbench {

#define KBENCH_NOINLINE __attribute__((noinline))

static inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

/* A ring of `slots` payloads of `size` bytes published the simplest way. */
struct BareRing {
	alignas(64) std::atomic<uint32_t> lock{0}; /* test-and-set spin lock */
	std::atomic<uint32_t> seq{0};
	std::atomic<uint32_t> oldest{0};
	std::atomic<uint32_t> next{0};
	alignas(64) uint32_t size;
	uint32_t slots;
	unsigned char *data;
	uint64_t *stamps;

	BareRing(uint32_t entry_size, uint32_t nbr_slots)
	    : size(entry_size), slots(nbr_slots),
	      data(static_cast<unsigned char *>(aligned_alloc(64, ((size_t)entry_size * nbr_slots + 63) & ~(size_t)63))),
	      stamps(new uint64_t[nbr_slots]())
	{
		memset(data, 0, (size_t)entry_size * nbr_slots);
	}
	~BareRing()
	{
		free(data);
		delete[] stamps;
	}
	BareRing(const BareRing &) = delete;
	BareRing &operator=(const BareRing &) = delete;
};

/* bare_publish's body; `locked` takes the ring's test-and-set lock around
 * it, as any ring with more than one writer must. */
__attribute__((always_inline)) inline void bare_publish_body(BareRing &r, const void *src,
                                                             uint64_t stamp, bool stamp_now,
                                                             bool locked)
{
	if (stamp_now) {
		struct timespec t;
		clock_gettime(CLOCK_MONOTONIC, &t);
		stamp = (uint64_t)t.tv_sec << 32 | (uint32_t)(t.tv_nsec / 1000);
	}
	if (locked)
		while (r.lock.exchange(1, std::memory_order_acquire))
			cpu_pause();
	uint32_t w = r.next.load(std::memory_order_relaxed);
	uint32_t s = r.oldest.load(std::memory_order_relaxed);
	uint32_t q = r.seq.load(std::memory_order_relaxed);
	r.seq.store(q + 1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_release);
	memcpy(r.data + (size_t)w * r.size, src, r.size);
	r.stamps[w] = stamp;
	uint32_t n = w + 1 == r.slots ? 0 : w + 1;
	if (n == s)
		r.oldest.store(s + 1 == r.slots ? 0 : s + 1, std::memory_order_relaxed);
	r.next.store(n, std::memory_order_relaxed);
	r.seq.store(q + 2, std::memory_order_release);
	if (locked)
		r.lock.store(0, std::memory_order_release);
}

KBENCH_NOINLINE inline void bare_publish(BareRing &r, const void *src, uint64_t stamp,
                                         bool stamp_now)
{
	bare_publish_body(r, src, stamp, stamp_now, true);
}

/* The same publication for a ring with one writer: no lock. */
KBENCH_NOINLINE inline void bare_publish_single_writer(BareRing &r, const void *src,
                                                       uint64_t stamp, bool stamp_now)
{
	bare_publish_body(r, src, stamp, stamp_now, false);
}

enum class BarePick { oldest, latest, at };

/* Copies one slot (the oldest, the latest, or slot `pos`) into dst and its
 * stamp into *stamp, and returns its position. */
KBENCH_NOINLINE inline uint32_t bare_read(const BareRing &r, BarePick pick, uint32_t pos, void *dst,
                                          uint64_t *stamp)
{
	for (;;) {
		uint32_t q = r.seq.load(std::memory_order_acquire);
		if (q & 1) {
			cpu_pause();
			continue;
		}
		uint32_t s = r.oldest.load(std::memory_order_relaxed);
		uint32_t w = r.next.load(std::memory_order_relaxed);
		uint32_t p = pick == BarePick::oldest ? s
		             : pick == BarePick::latest ? (w == 0 ? r.slots - 1 : w - 1)
		                                        : pos;
		memcpy(dst, r.data + (size_t)p * r.size, r.size);
		uint64_t t = r.stamps[p];
		std::atomic_thread_fence(std::memory_order_acquire);
		if (r.seq.load(std::memory_order_relaxed) == q) {
			*stamp = t;
			return p;
		}
	}
}

/* A ring of timestamps in microseconds, `count` of them from `oldest`. */
struct TimestampRing {
	std::vector<uint64_t> us;
	uint32_t oldest;
	uint32_t count;
};

/* Position of the timestamp nearest req (the newer one on a tie). */
KBENCH_NOINLINE inline uint32_t bare_closest(const TimestampRing &r, uint64_t req)
{
	const uint32_t slots = (uint32_t)r.us.size();
	auto at = [&](uint32_t k) {
		uint32_t p = r.oldest + k;
		return p >= slots ? p - slots : p;
	};
	uint32_t lo = 0, hi = r.count;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (r.us[at(mid)] < req)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo == r.count)
		return at(r.count - 1);
	if (lo > 0 && req - r.us[at(lo - 1)] < r.us[at(lo)] - req)
		return at(lo - 1);
	return at(lo);
}

/* A liburcu read-side section around one RCU pointer load. */
KBENCH_NOINLINE inline void *urcu_section(void *const *published)
{
	urcu_bp_read_lock();
	void *p = rcu_dereference(*const_cast<void **>(published));
	urcu_bp_read_unlock();
	return p;
}

} // namespace kbench

#endif
