/*
 * store/select.h - choosing the ring position a read starts from.
 */
#ifndef KELVANE_STORE_SELECT_H
#define KELVANE_STORE_SELECT_H

#include "store/cache.h"

namespace kelvane {

/* a - b in 32-bit wrap-around arithmetic, as timestamps are compared:
 * times on either side of a 32-bit seconds wrap stay neighbours, and an
 * earlier time gives a difference of 2^31 or more. */
KVP_WRAPS static inline uint32_t wrapping_diff(uint32_t a, uint32_t b)
{
	return a - b;
}

/* One bank's positions, as a reader snapshotted them. */
struct bank_view {
	uint32_t oldest;
	uint32_t next_write;
	uint32_t run_start;
};

/* The MODE_CLOSEST selection over a non-empty bank: the position of the
 * entry nearest the requested time (not 0.0), its distance in *distance. */
uint32_t find_closest(const cache *c, uint32_t req_sec, uint32_t req_usec, bank_view view,
                      int64_t *distance);

/* Turns a read mode into a position of the bank, or -1 for an invalid
 * mode. The result may equal view.next_write: then no entry exists.
 * `distance` (entry minus requested, in microseconds) is written only by
 * MODE_CLOSEST with a requested time other than 0.0.
 * Changes nothing else. Called inside a reader's retry loop: the view may
 * be torn by a concurrent writer, so every value it returns is trusted only
 * once the bank's sequence count is confirmed unchanged; every loop is
 * bounded by the ring size whatever the view holds. Inline: every read
 * selects, and only MODE_CLOSEST needs more than a few loads. */
static inline int32_t find_element(const cache *c, int32_t mode, uint32_t req_sec,
                                   uint32_t req_usec, const kelvane_handle *h, int64_t *distance,
                                   bank_view v)
{
	uint32_t max = c->max_entries;
	/* The position just before next_write, computed without looking at
	 * oldest: a ring never written yields its last, zero-filled slot. */
	uint32_t latest = v.next_write == 0 ? max - 1 : v.next_write - 1;
	switch (mode) {
	case MODE_OLDEST:
		return (int32_t)v.oldest;
	case MODE_LATEST:
		return (int32_t)latest;
	case MODE_NEXT: {
		int32_t last = h->last_idx;
		if (last < 0 || (uint32_t)last >= max)
			return (int32_t)v.oldest; /* nothing read yet */
		const entry *e = &c->entries[last];
		if (kvp_load_relaxed(&e->sec) != h->last_timestamp.sec ||
		    kvp_load_relaxed(&e->usec) != h->last_timestamp.usec)
			return (int32_t)v.oldest; /* overwritten since: restart at the oldest */
		return (uint32_t)last + 1 == max ? 0 : last + 1;
	}
	case MODE_CLOSEST:
		if (req_sec == 0 && req_usec == 0)
			return (int32_t)latest;
		if (v.oldest == v.next_write) {
			*distance = 0;
			return (int32_t)v.oldest;
		}
		return (int32_t)find_closest(c, req_sec, req_usec, v, distance);
	default:
		return -1;
	}
}

/* Whether an entry stamped ts, written after one stamped newest, extends a
 * run of non-decreasing timestamps whose first entry has run_first_sec:
 * usec below a second on both, not earlier than newest, and the run within
 * 2^30 seconds (see select.cpp for why these make bisection exact). */
static inline bool extends_run(kelvane_timestamp newest, uint32_t run_first_sec,
                               kelvane_timestamp ts)
{
	const uint32_t usec_per_sec = 1000000, span_limit = 1u << 30;
	if (ts.usec >= usec_per_sec || newest.usec >= usec_per_sec)
		return false;
	if (ts.sec == newest.sec ? ts.usec < newest.usec
	                         : wrapping_diff(ts.sec, newest.sec) >= span_limit)
		return false; /* earlier than the newest entry, or a jump out of the window */
	return wrapping_diff(ts.sec, run_first_sec) < span_limit;
}

} // namespace kelvane

#endif
