/*
 * store/closest.h - the MODE_CLOSEST selection, inline: every closest read
 * and closest chunk runs it inside its pass, where a call and a snapshot
 * passed through memory cost a fair part of a search over a small ring.
 * Included by store/select.h only.
 *
 * A pure function of its inputs: it takes no lock and changes nothing but
 * the distance it reports. It runs inside the readers' retry loop, so the
 * bank positions it gets may be torn; everything it returns is then thrown
 * away by the caller's retry, and every loop here is bounded by the ring
 * size whatever the positions are.
 *
 * MODE_CLOSEST is defined by a scan of every entry, oldest to newest,
 * keeping the smallest |entry - requested| (ties to the newest), with the
 * differences taken in 32-bit wrap-around arithmetic. Producers normally
 * stamp entries in order, so the writer keeps, per bank, where the newest
 * run of non-decreasing timestamps starts (run_start). On such a run the
 * distance is non-decreasing too, provided that
 *   - every entry's usec and the requested usec are below 1000000 (so the
 *     usec difference never wraps), and
 *   - the run spans less than 2^30 seconds and the signed seconds
 *     difference does not jump from +2^31-1 to -2^31 inside it (checked
 *     per request: the first entry's signed difference is not above the
 *     last one's);
 * and the closest entry of the run is found by bisection, giving the very
 * position the scan would. Entries older than the run are scanned. When a
 * condition fails, the whole range is scanned.
 */
#ifndef KELVANE_STORE_CLOSEST_H
#define KELVANE_STORE_CLOSEST_H

#include "store/cache.h"

namespace kelvane {

namespace closest_detail {

static constexpr uint32_t usec_per_sec = 1000000;

/* Entry minus requested time in microseconds (kelvane_distance_us). */
static inline int64_t distance_us(const entry *e, uint32_t req_sec, uint32_t req_usec)
{
	kelvane_timestamp at = {kvp_load_relaxed(&e->sec), kvp_load_relaxed(&e->usec)};
	return kelvane_distance_us(at, kelvane_timestamp{req_sec, req_usec});
}

/* Whether the entry lies before the requested time (distance_us() < 0),
 * without the multiplication. REQUIRES: both usec below usec_per_sec, so
 * that the usec difference is below 2^20 either way and the seconds
 * decide whenever they differ. */
static inline bool before_request(const entry *e, uint32_t req_sec, uint32_t req_usec)
{
	uint32_t sec = kvp_load_relaxed(&e->sec);
	uint32_t usec = kvp_load_relaxed(&e->usec);
	int64_t d = (int64_t)(int32_t)wrapping_diff(sec, req_sec) * (1 << 20) +
	            (int64_t)(int32_t)wrapping_diff(usec, req_usec);
	return d < 0;
}

static inline uint64_t magnitude(int64_t d)
{
	/* -d without overflow, INT64_MIN included. */
	return d < 0 ? ~(uint64_t)d + 1 : (uint64_t)d;
}

struct closest {
	uint32_t pos;
	int64_t d;
};

/* The scan over count entries from `from`: the smallest |d|, a later
 * entry winning ties. REQUIRES: count >= 1. */
static inline closest scan(const cache *c, uint32_t from, uint32_t count, uint32_t req_sec,
                           uint32_t req_usec)
{
	uint32_t max = c->max_entries;
	closest best = {from, distance_us(&c->entries[from], req_sec, req_usec)};
	uint32_t p = from;
	for (uint32_t k = 1; k < count; k++) {
		p = ring_next(p, max);
		int64_t d = distance_us(&c->entries[p], req_sec, req_usec);
		if (magnitude(d) <= magnitude(best.d))
			best = {p, d};
	}
	return best;
}

/* What scan() would return over a run of count entries from `from` whose
 * distances never decrease; *lowest becomes the smallest offset from
 * `from` it looked at. REQUIRES: count >= 1. */
static inline closest bisect(const cache *c, uint32_t from, uint32_t count, uint32_t req_sec,
                             uint32_t req_usec, uint32_t *lowest)
{
	uint32_t max = c->max_entries;
	uint32_t low = count;
	auto at = [&](uint32_t k) {
		if (k < low)
			low = k;
		uint32_t p = ring_add(from, k, max);
		return closest{p, distance_us(&c->entries[p], req_sec, req_usec)};
	};
	/* first: the first entry at or after the requested time. Each step
	 * needs only the sign of the distance. */
	uint32_t lo = 0, hi = count;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		low = mid < low ? mid : low;
		if (before_request(&c->entries[ring_add(from, mid, max)], req_sec, req_usec))
			lo = mid + 1;
		else
			hi = mid;
	}
	uint32_t first = lo;
	if (first == count) {
		closest newest = at(count - 1); /* everything earlier: the newest is nearest */
		*lowest = low;
		return newest;
	}
	closest later = at(first);
	/* Among equal distances the newest wins: the last entry equal to it,
	 * searched for only when the next one is equal too (stamps are
	 * normally distinct). */
	if (first + 1 < count && at(first + 1).d == later.d) {
		lo = first + 2, hi = count;
		while (lo < hi) {
			uint32_t mid = lo + (hi - lo) / 2;
			if (at(mid).d == later.d)
				lo = mid + 1;
			else
				hi = mid;
		}
		later = at(lo - 1);
	}
	if (first > 0) {
		closest earlier = at(first - 1);
		if (magnitude(earlier.d) < magnitude(later.d))
			later = earlier;
	}
	*lowest = low;
	return later;
}

/* *lowest: as find_closest's. */
static inline closest closest_of(const cache *c, uint32_t req_sec, uint32_t req_usec,
                                 const bank_view &v, uint32_t *lowest)
{
	uint32_t max = c->max_entries;
	uint32_t count = view_entries(v, max);
	uint32_t older = ring_span(v.oldest, v.run_start, max);
	if (req_usec < usec_per_sec && older < count) {
		uint32_t run = count - older;
		/* The run's first seconds come with the bank: reading them from
		 * the slot would make every search depend on the oldest entry,
		 * the next one a full ring overwrites. */
		const entry *last = &c->entries[ring_prev(v.next_write, max)];
		int32_t s_first = (int32_t)wrapping_diff(v.run_sec, req_sec);
		int32_t s_last = (int32_t)wrapping_diff(kvp_load_relaxed(&last->sec), req_sec);
		if (s_first <= s_last) {
			uint32_t low;
			closest best = bisect(c, v.run_start, run, req_sec, req_usec, &low);
			*lowest = older + low;
			if (older) {
				*lowest = 0;
				closest old = scan(c, v.oldest, older, req_sec, req_usec);
				/* The run is newer: it wins ties. */
				if (magnitude(old.d) < magnitude(best.d))
					best = old;
			}
			return best;
		}
	}
	*lowest = 0;
	return scan(c, v.oldest, count, req_sec, req_usec);
}

} // namespace closest_detail

static inline uint32_t find_closest(const cache *c, uint32_t req_sec, uint32_t req_usec,
                                    const bank_view &view, int64_t *distance, uint32_t *lowest)
{
	closest_detail::closest best = closest_detail::closest_of(c, req_sec, req_usec, view, lowest);
	*distance = best.d;
	return best.pos;
}

} // namespace kelvane

#endif
