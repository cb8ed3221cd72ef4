/*
 * store/select.h - choosing the ring position a read starts from.
 */
#ifndef KELVANE_STORE_SELECT_H
#define KELVANE_STORE_SELECT_H

#include "store/cache.h"
#include "store/handle.h"

namespace kelvane {

/* a - b in 32-bit wrap-around arithmetic, as timestamps are compared:
 * times on either side of a 32-bit seconds wrap stay neighbours, and an
 * earlier time gives a difference of 2^31 or more. */
KVP_WRAPS static inline uint32_t wrapping_diff(uint32_t a, uint32_t b)
{
	return a - b;
}

} // namespace kelvane

/* find_closest(c, req_sec, req_usec, view, &distance, &lowest): the
 * MODE_CLOSEST selection over a non-empty bank: the position of the entry
 * nearest the requested time (not 0.0), its distance in *distance.
 * *lowest is set to the offset from view.oldest of the oldest entry the
 * selection looked at (the caller checks that one was not overwritten
 * meanwhile, see read.cpp). */
#include "store/closest.h"

namespace kelvane {

/* Writes after write number mark by the state v (0 when v is not past
 * it). Write numbers are 64-bit and never wrap: the difference is exact. */
static inline uint64_t writes_since(const bank_view &v, uint64_t mark)
{
	return v.count > mark ? v.count - mark : 0;
}

/* Entries written after write number mark that the state v no longer
 * holds: with mark a Handle's counted_to (store/handle.h), its loss. */
static inline uint64_t entries_lost(const bank_view &v, uint64_t mark, uint32_t max)
{
	uint64_t unread = writes_since(v, mark);
	uint32_t held = view_entries(v, max);
	return unread > held ? unread - held : 0;
}

/* Turns a read mode into a position of the bank, or -1 for an invalid
 * mode. The result may equal view.next_write: then no entry exists (an
 * empty ring has none for any mode). `distance` (entry minus requested,
 * in microseconds) is written only by MODE_CLOSEST with a requested time
 * other than 0.0. *lowest (when not null) is lowered to the offset from
 * view.oldest of the oldest entry whose slot the selection read.
 * Changes nothing else. Called inside a reader's retry loop on a
 * consistent view whose slots may be being overwritten, so every loop is
 * bounded by the ring size whatever the slots hold. Inline: every read
 * selects, and only MODE_CLOSEST needs more than a few loads.
 *
 * MODE_NEXT goes by write numbers: the entry after the Handle's last read
 * is write last_count + 1; when the bank no longer holds it, entries were
 * lost and the read restarts at the oldest, whatever the timestamps. */
static inline int32_t find_element(const cache *c, int32_t mode, uint32_t req_sec,
                                   uint32_t req_usec, const kelvane_handle *h, int64_t *distance,
                                   bank_view v, uint32_t *lowest = nullptr)
{
	uint32_t max = c->max_entries;
	if (v.oldest == v.next_write) {
		if (mode < MODE_OLDEST || mode > MODE_CLOSEST)
			return -1;
		if (mode == MODE_CLOSEST && (req_sec || req_usec))
			*distance = 0;
		return (int32_t)v.next_write; /* nothing written yet: no entry */
	}
	switch (mode) {
	case MODE_OLDEST:
		return (int32_t)v.oldest;
	case MODE_LATEST:
		return (int32_t)ring_prev(v.next_write, max);
	case MODE_NEXT: {
		if (h->last_idx < 0 || (uint32_t)h->last_idx >= max)
			return (int32_t)v.oldest; /* nothing read yet */
		uint64_t unread = writes_since(v, state_of(h)->last_count);
		if (unread == 0)
			return (int32_t)v.next_write; /* caught up */
		if (unread > view_entries(v, max))
			return (int32_t)v.oldest; /* lost some: restart at the oldest */
		return (int32_t)ring_sub(v.next_write, (uint32_t)unread, max);
	}
	case MODE_CLOSEST: {
		if (req_sec == 0 && req_usec == 0)
			return (int32_t)ring_prev(v.next_write, max);
		uint32_t low = ~0u;
		uint32_t pos = find_closest(c, req_sec, req_usec, v, distance, &low);
		if (lowest && low < *lowest)
			*lowest = low;
		return (int32_t)pos;
	}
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
