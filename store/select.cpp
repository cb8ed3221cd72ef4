/*
 * store/select.cpp - choosing the ring position a read starts from.
 *
 * A pure function of its inputs: it takes no lock and changes nothing but
 * the distance it reports. It runs inside the readers' retry loop, so the
 * bank positions it gets may be torn; everything it returns is then thrown
 * away by the caller's retry, and every loop here is bounded by the ring
 * size whatever the positions are.
 */
#include "store/select.h"

namespace kelvane {

namespace {

uint32_t before(uint32_t pos, uint32_t max)
{
	return pos == 0 ? max - 1 : pos - 1;
}

uint32_t after(uint32_t pos, uint32_t max)
{
	return pos + 1 == max ? 0 : pos + 1;
}

/* Entry minus requested time in microseconds. Both differences are taken
 * in 32-bit wrap-around arithmetic and sign-extended, so times on either
 * side of a 32-bit seconds wrap still compare as neighbours. */
int64_t distance_us(const entry *e, uint32_t req_sec, uint32_t req_usec)
{
	uint32_t sec = kvp_load_relaxed(&e->sec);
	uint32_t usec = kvp_load_relaxed(&e->usec);
	return (int64_t)(int32_t)(usec - req_usec) + (int64_t)(int32_t)(sec - req_sec) * 1000000;
}

uint64_t magnitude(int64_t d)
{
	return d < 0 ? (uint64_t)0 - (uint64_t)d : (uint64_t)d;
}

} // namespace

int32_t find_element(const cache *c, int32_t mode, uint32_t req_sec, uint32_t req_usec,
                     const kelvane_handle *h, int64_t *distance, uint32_t oldest,
                     uint32_t next_write)
{
	uint32_t max = c->max_entries;
	switch (mode) {
	case MODE_OLDEST:
		return (int32_t)oldest;
	case MODE_LATEST:
		/* Without looking at oldest: a ring never written yields its
		 * last, zero-filled slot. */
		return (int32_t)before(next_write, max);
	case MODE_NEXT: {
		int32_t last = h->last_idx;
		if (last < 0 || (uint32_t)last >= max)
			return (int32_t)oldest; /* nothing read yet */
		const entry *e = &c->entries[last];
		if (kvp_load_relaxed(&e->sec) != h->last_timestamp.sec ||
		    kvp_load_relaxed(&e->usec) != h->last_timestamp.usec)
			return (int32_t)oldest; /* overwritten since: restart at the oldest */
		return (int32_t)after((uint32_t)last, max);
	}
	case MODE_CLOSEST: {
		if (req_sec == 0 && req_usec == 0)
			return (int32_t)before(next_write, max);
		if (oldest == next_write) {
			*distance = 0;
			return (int32_t)oldest;
		}
		uint32_t best = oldest;
		int64_t best_d = distance_us(&c->entries[oldest], req_sec, req_usec);
		/* Every entry, oldest to newest, no early exit; an equally
		 * distant later entry wins, so ties go to the newest. */
		for (uint32_t p = after(oldest, max), steps = 1; p != next_write && steps < max;
		     p = after(p, max), steps++) {
			int64_t d = distance_us(&c->entries[p], req_sec, req_usec);
			if (magnitude(d) <= magnitude(best_d)) {
				best = p;
				best_d = d;
			}
		}
		*distance = best_d;
		return (int32_t)best;
	}
	default:
		return -1;
	}
}

} // namespace kelvane
