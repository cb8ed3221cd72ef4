/*
 * store/select.cpp - choosing the ring position a read starts from.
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
#include "store/select.h"

namespace kelvane {

namespace {

constexpr uint32_t usec_per_sec = 1000000;
/* Longest span of seconds a run may cover. */
constexpr uint32_t run_span_limit = 1u << 30;

uint32_t before(uint32_t pos, uint32_t max)
{
	return pos == 0 ? max - 1 : pos - 1;
}

uint32_t after(uint32_t pos, uint32_t max)
{
	return pos + 1 == max ? 0 : pos + 1;
}

/* Positions from `from` forward to `to` (exclusive), modulo max. */
uint32_t span(uint32_t from, uint32_t to, uint32_t max)
{
	return to >= from ? to - from : to + max - from;
}

/* Entry minus requested time in microseconds, both differences in 32-bit
 * wrap-around arithmetic, sign-extended: times on either side of a 32-bit
 * seconds wrap still compare as neighbours. */
int64_t distance_us(const entry *e, uint32_t req_sec, uint32_t req_usec)
{
	uint32_t sec = kvp_load_relaxed(&e->sec);
	uint32_t usec = kvp_load_relaxed(&e->usec);
	return (int64_t)(int32_t)(usec - req_usec) + (int64_t)(int32_t)(sec - req_sec) * usec_per_sec;
}

uint64_t magnitude(int64_t d)
{
	return d < 0 ? (uint64_t)0 - (uint64_t)d : (uint64_t)d;
}

struct closest {
	uint32_t pos;
	int64_t d;
};

/* The scan over count entries from `from`: the smallest |d|, a later
 * entry winning ties. REQUIRES: count >= 1. */
closest scan(const cache *c, uint32_t from, uint32_t count, uint32_t req_sec, uint32_t req_usec)
{
	uint32_t max = c->max_entries;
	closest best = {from, distance_us(&c->entries[from], req_sec, req_usec)};
	uint32_t p = from;
	for (uint32_t k = 1; k < count; k++) {
		p = after(p, max);
		int64_t d = distance_us(&c->entries[p], req_sec, req_usec);
		if (magnitude(d) <= magnitude(best.d))
			best = {p, d};
	}
	return best;
}

/* What scan() would return over a run of count entries from `from` whose
 * distances never decrease. REQUIRES: count >= 1. */
closest bisect(const cache *c, uint32_t from, uint32_t count, uint32_t req_sec, uint32_t req_usec)
{
	uint32_t max = c->max_entries;
	auto at = [&](uint32_t k) {
		uint32_t p = from + k;
		if (p >= max)
			p -= max;
		return closest{p, distance_us(&c->entries[p], req_sec, req_usec)};
	};
	/* first: the first entry at or after the requested time. */
	uint32_t lo = 0, hi = count;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (at(mid).d < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	uint32_t first = lo;
	if (first == count)
		return at(count - 1); /* everything earlier: the newest is nearest */
	closest later = at(first);
	/* Among equal distances the newest wins: the last entry equal to it. */
	lo = first + 1, hi = count;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		if (at(mid).d == later.d)
			lo = mid + 1;
		else
			hi = mid;
	}
	later = at(lo - 1);
	if (first > 0) {
		closest earlier = at(first - 1);
		if (magnitude(earlier.d) < magnitude(later.d))
			return earlier;
	}
	return later;
}

closest find_closest(const cache *c, uint32_t req_sec, uint32_t req_usec, bank_view v)
{
	uint32_t max = c->max_entries;
	uint32_t count = span(v.oldest, v.next_write, max);
	uint32_t older = span(v.oldest, v.run_start, max);
	if (req_usec < usec_per_sec && older < count) {
		uint32_t run = count - older;
		const entry *first = &c->entries[v.run_start];
		const entry *last = &c->entries[before(v.next_write, max)];
		int32_t s_first = (int32_t)(kvp_load_relaxed(&first->sec) - req_sec);
		int32_t s_last = (int32_t)(kvp_load_relaxed(&last->sec) - req_sec);
		if (s_first <= s_last) {
			closest best = bisect(c, v.run_start, run, req_sec, req_usec);
			if (older) {
				closest old = scan(c, v.oldest, older, req_sec, req_usec);
				/* The run is newer: it wins ties. */
				if (magnitude(old.d) < magnitude(best.d))
					best = old;
			}
			return best;
		}
	}
	return scan(c, v.oldest, count, req_sec, req_usec);
}

} // namespace

bool extends_run(const cache *c, uint32_t run, uint32_t prev, kelvane_timestamp ts)
{
	const entry *p = &c->entries[prev];
	const entry *f = &c->entries[run];
	uint32_t prev_sec = kvp_load_relaxed(&p->sec);
	uint32_t prev_usec = kvp_load_relaxed(&p->usec);
	if (ts.usec >= usec_per_sec || prev_usec >= usec_per_sec)
		return false;
	if (ts.sec == prev_sec ? ts.usec < prev_usec : ts.sec - prev_sec >= run_span_limit)
		return false; /* earlier than the newest entry, or a jump out of the window */
	return ts.sec - kvp_load_relaxed(&f->sec) < run_span_limit;
}

int32_t find_element(const cache *c, int32_t mode, uint32_t req_sec, uint32_t req_usec,
                     const kelvane_handle *h, int64_t *distance, bank_view v)
{
	uint32_t max = c->max_entries;
	switch (mode) {
	case MODE_OLDEST:
		return (int32_t)v.oldest;
	case MODE_LATEST:
		/* Without looking at oldest: a ring never written yields its
		 * last, zero-filled slot. */
		return (int32_t)before(v.next_write, max);
	case MODE_NEXT: {
		int32_t last = h->last_idx;
		if (last < 0 || (uint32_t)last >= max)
			return (int32_t)v.oldest; /* nothing read yet */
		const entry *e = &c->entries[last];
		if (kvp_load_relaxed(&e->sec) != h->last_timestamp.sec ||
		    kvp_load_relaxed(&e->usec) != h->last_timestamp.usec)
			return (int32_t)v.oldest; /* overwritten since: restart at the oldest */
		return (int32_t)after((uint32_t)last, max);
	}
	case MODE_CLOSEST: {
		if (req_sec == 0 && req_usec == 0)
			return (int32_t)before(v.next_write, max);
		if (v.oldest == v.next_write) {
			*distance = 0;
			return (int32_t)v.oldest;
		}
		closest best = find_closest(c, req_sec, req_usec, v);
		*distance = best.d;
		return (int32_t)best.pos;
	}
	default:
		return -1;
	}
}

} // namespace kelvane
