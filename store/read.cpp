/*
 * store/read.cpp - reading single entries and windows of entries.
 *
 * The reader's loop, against the writer's order described in write.cpp:
 *   b = bank (acquire); s = bank b's count, waiting while it is odd;
 *   read bank b's positions, select, copy the entries;
 *   if bank b's count is no longer s, a writer republished b meanwhile:
 *   start again from `bank`.
 * A pass is thrown away whole, so whatever it copied (possibly torn) never
 * reaches the caller's result or the Handle.
 *
 * Progress: two banks give a reader one full write of slack, which a short
 * copy always gets but a long scan or a window of many entries may not
 * while a producer writes as fast as it can. After lockfree_passes failed
 * passes the reader makes one pass under the cache's write_lock, where no
 * writer can publish, so it cannot fail. Readers stay lock-free in the
 * common case, and the writer waits at most one bounded pass.
 *
 * Copies to user memory may fault and sleep, so they never run inside a
 * pass: a read for user space copies into a private buffer first and hands
 * that to the user after the pass succeeded.
 */
#include "store/read.h"

#include "store/bounce.h"
#include "store/errors.h"
#include "store/mutants.h"
#include "store/registry.h"
#include "store/select.h"

namespace kelvane {

namespace {

constexpr unsigned lockfree_passes = 4;

uint32_t after(uint32_t pos, uint32_t max)
{
	return pos + 1 == max ? 0 : pos + 1;
}

uint32_t before(uint32_t pos, uint32_t max)
{
	return pos == 0 ? max - 1 : pos - 1;
}

bank_view view_of(const cache *c, uint32_t b)
{
	return {kvp_load_relaxed(&c->oldest[b]), kvp_load_relaxed(&c->next_write[b]),
	        kvp_load_relaxed(&c->run_start[b])};
}

/* The retries after a failed first pass: more lock-free passes, then one
 * under write_lock. Out of line: the first pass nearly always succeeds. */
template <typename Pass>
__attribute__((noinline)) int32_t run_consistent_slow(const cache *c, Pass &pass)
{
	cache *mc = const_cast<cache *>(c); /* the lock is the only thing touched */
	for (unsigned attempt = 1; attempt < lockfree_passes; attempt++) {
		/* Acquire pairs with the writer's release store of `bank`. */
		uint32_t b = kvp_load_acquire(&c->bank);
		uint32_t s = kvp_seq_read_begin(&c->bank_seq[b]);
		int32_t r = pass(view_of(c, b));
		if (KELVANE_MUTANT_READER_RECHECK || !kvp_seq_read_retry(&c->bank_seq[b], s))
			return r;
	}
	/* Writers hold write_lock across the whole publication, so under it
	 * the current bank is stable and the relaxed loads are exact. */
	kvp_irqflags flags = kvp_spin_lock_irqsave(&mc->write_lock);
	int32_t r = pass(view_of(c, kvp_load_relaxed(&c->bank)));
	kvp_spin_unlock_irqrestore(&mc->write_lock, flags);
	return r;
}

/* Runs pass(view) on a consistent view of the current bank and returns
 * its result. pass may run several times; only the result of the last run
 * counts. Context: any; never sleeps. */
template <typename Pass>
__attribute__((always_inline)) inline int32_t run_consistent(const cache *c, Pass &pass)
{
	/* Acquire pairs with the writer's release store of `bank`. */
	uint32_t b = kvp_load_acquire(&c->bank);
	/* Acquire pairs with the release store that ends a write section. */
	uint32_t s = kvp_load_acquire(&c->bank_seq[b].count);
	if (!(s & 1u)) {
		int32_t r = pass(view_of(c, b));
		if (KELVANE_MUTANT_READER_RECHECK || !kvp_seq_read_retry(&c->bank_seq[b], s))
			return r;
	}
	return run_consistent_slow(c, pass);
}

/* Positions from `from` forward to `to` (exclusive), modulo max. */
uint32_t span(uint32_t from, uint32_t to, uint32_t max)
{
	return to >= from ? to - from : to + max - from;
}

/* Copies n consecutive entries from position first (wrapping at the ring's
 * end) to consecutive slots of ts and payload. */
void copy_window(const cache *c, uint32_t first, uint32_t n, kelvane_timestamp *ts,
                 unsigned char *payload)
{
	const uint32_t max = c->max_entries, size = c->entry_size;
	while (n) {
		uint32_t piece = max - first < n ? max - first : n;
		kvp_seq_load_bytes(payload, slot_data(c, first), (size_t)piece * size);
		for (uint32_t k = 0; k < piece; k++) {
			const entry *e = &c->entries[first + k];
			ts[k].sec = kvp_load_relaxed(&e->sec);
			ts[k].usec = kvp_load_relaxed(&e->usec);
		}
		ts += piece;
		payload += (size_t)piece * size;
		n -= piece;
		first = 0;
	}
}

/* Copies slot pos's timestamp and payload out of the ring. */
__attribute__((always_inline)) inline void copy_entry(const cache *c, uint32_t pos,
                                                      kelvane_timestamp *ts, void *payload)
{
	const entry *e = &c->entries[pos];
	ts->sec = kvp_load_relaxed(&e->sec);
	ts->usec = kvp_load_relaxed(&e->usec);
	kvp_seq_load_bytes(payload, slot_data(c, pos), c->entry_size);
}

/* The Handle's cache for a read in mode: err_inval (no such cache, bad
 * mode) or err_again (no ring yet), or 0 with *out set. */
int32_t read_target(const kelvane_handle *h, int32_t mode, cache **out)
{
	cache *c = lookup_idx(h->idx, h->channel);
	if (!c)
		return err_inval;
	if (!cache_allocated(c))
		return err_again;
	if (mode < MODE_OLDEST || mode > MODE_CLOSEST)
		return err_inval;
	*out = c;
	return 0;
}

/* Where a window's entries go: before entries downwards from before_top,
 * after entries upwards from after_base (slot numbers of the arrays); in a
 * private buffer for user space, packed from slot 0 instead. */
struct window_dest {
	unsigned char *buf;
	kelvane_timestamp *ts;
	uint64_t before_top;
	uint64_t after_base;
};

/* One pass of a single read over one view of a bank. */
__attribute__((always_inline)) inline int32_t read_pass(const cache *c, const kelvane_handle *h,
                                                        int32_t mode, kelvane_timestamp req,
                                                        void *dst, kelvane_timestamp *got,
                                                        uint32_t *pos, bank_view v)
{
	int64_t distance;
	int32_t i = find_element(c, mode, req.sec, req.usec, h, &distance, v);
	if ((uint32_t)i == v.next_write)
		return err_again;
	*pos = (uint32_t)i;
	copy_entry(c, *pos, got, dst);
	return after(*pos, c->max_entries) != v.next_write ? 1 : 0;
}

/* The retries of read_one after a failed first pass. */
__attribute__((noinline)) int32_t read_one_slow(const cache *c, const kelvane_handle *h,
                                                int32_t mode, kelvane_timestamp req, void *dst,
                                                kelvane_timestamp *got, uint32_t *pos)
{
	auto pass = [&](bank_view v) { return read_pass(c, h, mode, req, dst, got, pos, v); };
	return run_consistent_slow(c, pass);
}

/* One consistent read of the entry mode selects, into dst (kernel memory),
 * its timestamp into *got and its position into *pos. The first pass is
 * written out here rather than through run_consistent, so that nothing of
 * it has to live in memory for the retries' sake. */
__attribute__((always_inline)) inline int32_t read_one(const cache *c, const kelvane_handle *h,
                                                       int32_t mode, kelvane_timestamp req,
                                                       void *dst, kelvane_timestamp *got,
                                                       uint32_t *pos)
{
	/* Acquire loads: as in run_consistent. */
	uint32_t b = kvp_load_acquire(&c->bank);
	uint32_t s = kvp_load_acquire(&c->bank_seq[b].count);
	if (!(s & 1u)) {
		int32_t r = read_pass(c, h, mode, req, dst, got, pos, view_of(c, b));
		if (KELVANE_MUTANT_READER_RECHECK || !kvp_seq_read_retry(&c->bank_seq[b], s))
			return r;
	}
	return read_one_slow(c, h, mode, req, dst, got, pos);
}

/* A read into user memory: through a private buffer, handed to the user
 * only after a consistent pass. Out of line, so the kernel-memory path
 * carries none of its stack. Context: may sleep. */
__attribute__((noinline)) int32_t read_to_user(const cache *c, const kelvane_handle *h,
                                               int32_t mode, kelvane_timestamp req, void *buf,
                                               kelvane_timestamp *got, uint32_t *pos)
{
	bounce_buffer dst(c->entry_size);
	if (!dst.data)
		return err_nomem;
	int32_t r = read_one(c, h, mode, req, dst.data, got, pos);
	if (r >= 0 && kvp_copy_to_user(buf, dst.data, c->entry_size))
		r = err_fault; /* the Handle stays where it was */
	return r;
}

/* _kelvane_read's body, inline so the exported kelvane_read gets a copy
 * without the user-memory branch. */
__attribute__((always_inline)) inline int32_t read_impl(kelvane_handle *h, int32_t mode,
                                                        kelvane_timestamp *ts, void *buf,
                                                        bool to_user)
{
	if (!buf || !ts)
		return err_inval;
	cache *c;
	int32_t r = read_target(h, mode, &c);
	if (r)
		return r;

	kelvane_timestamp got = {0, 0};
	uint32_t pos = 0;
	r = to_user ? read_to_user(c, h, mode, *ts, buf, &got, &pos)
	            : read_one(c, h, mode, *ts, buf, &got, &pos);
	if (r < 0)
		return r;
	*ts = got;
	h->last_idx = (int32_t)pos;
	h->last_timestamp = got;
	return r;
}

} // namespace

int32_t _kelvane_read(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts, void *buf,
                      bool to_user)
{
	return read_impl(h, mode, ts, buf, to_user);
}

int32_t _kelvane_read_chunk(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts_out,
                            const kelvane_timestamp *requested, void *buf, int32_t *nbr_before,
                            int32_t *nbr_after, bool to_user)
{
	if (!buf || !ts_out || !requested || !nbr_before || !nbr_after)
		return err_inval;
	cache *c;
	int32_t r = read_target(h, mode, &c);
	if (r)
		return r;
	/* The after slots are numbered from the before count: a negative one
	 * would place them in front of the caller's arrays. */
	if (*nbr_before < 0)
		return err_inval;

	const uint32_t max = c->max_entries;
	const uint32_t size = c->entry_size;
	const uint32_t want_before = (uint32_t)*nbr_before;
	const uint32_t want_after = *nbr_after > 0 ? (uint32_t)*nbr_after : 0;
	const kelvane_timestamp req = *requested;

	/* For user space, the window is gathered in a private buffer sized for
	 * what a ring can yield at most: N-1 entries in all, before and after
	 * together, packed from its start. */
	window_dest dest = {(unsigned char *)buf, ts_out, (uint64_t)want_before,
	                    (uint64_t)want_before};
	unsigned char *bounce = nullptr;
	if (to_user) {
		uint64_t slots = (uint64_t)want_before + want_after;
		if (slots > max - 1)
			slots = max - 1;
		/* At most max_ring_bytes + 8 * max_ring_slots: fits size_t. */
		uint64_t bytes = slots * (size + sizeof(kelvane_timestamp));
		bounce = (unsigned char *)kvp_zalloc((size_t)bytes);
		if (!bounce)
			return err_nomem;
		/* Timestamps first, where the block's alignment suits them. */
		dest.ts = (kelvane_timestamp *)bounce;
		dest.buf = bounce + slots * sizeof(kelvane_timestamp);
		dest.before_top = 0; /* unused: the window starts at slot 0 */
		dest.after_base = 0;
	}

	uint32_t got_before = 0, got_after = 0, recorded = 0;
	kelvane_timestamp recorded_ts = {0, 0};
	auto pass = [&](bank_view v) -> int32_t {
		const uint32_t oldest = v.oldest, next_write = v.next_write;
		int64_t distance = 0;
		int32_t i = find_element(c, mode, req.sec, req.usec, h, &distance, v);
		uint32_t sel = (uint32_t)i;
		if (sel == next_write)
			return err_again;

		/* Anchors; next_write stands for "none". */
		uint32_t p, q;
		switch (mode) {
		case MODE_OLDEST:
			p = next_write;
			q = sel;
			break;
		case MODE_LATEST:
			p = sel;
			q = next_write;
			break;
		default:
			if (mode == MODE_NEXT || distance > 0) {
				p = sel == oldest ? next_write : before(sel, max);
				q = sel;
			} else {
				p = sel;
				q = after(sel, max);
			}
			break;
		}

		/* The before entries end at p, the after entries start at q, and
		 * p and q are neighbours: the window is one run of positions,
		 * which the payload block holds back to back (in at most two
		 * pieces when it wraps), as the destination does. */
		uint32_t b = 0, a = 0;
		if (p != next_write) {
			/* Walking down from p, the before entries end after the
			 * oldest or just above next_write, whichever comes first
			 * (a ring never written has its latest slot, N-1, outside
			 * the entries, and the walk then stops at next_write). */
			uint32_t to_oldest = span(oldest, p, max) + 1;
			uint32_t to_next = span(next_write, p, max);
			uint32_t held = to_oldest < to_next ? to_oldest : to_next;
			b = want_before < held ? want_before : held;
		}
		if (q != next_write) {
			uint32_t held = span(q, next_write, max); /* q .. newest */
			a = want_after < held ? want_after : held;
		}
		uint32_t first = q;
		if (b)
			first = p >= b - 1 ? p - (b - 1) : p + max - (b - 1);
		uint64_t slot = to_user ? 0 : dest.before_top - b;
		copy_window(c, first, b + a, &dest.ts[slot], dest.buf + slot * size);
		if (a)
			recorded = q + a - 1 < max ? q + a - 1 : q + a - 1 - max;
		if (a == 0)
			recorded = sel; /* even when sel itself was not copied */
		const entry *e = &c->entries[recorded];
		recorded_ts.sec = kvp_load_relaxed(&e->sec);
		recorded_ts.usec = kvp_load_relaxed(&e->usec);
		got_before = b;
		got_after = a;
		return after(recorded, max) != next_write ? 1 : 0;
	};
	r = run_consistent(c, pass);

	if (r >= 0 && to_user) {
		/* Before and after entries are contiguous in both layouts. */
		uint64_t n = (uint64_t)got_before + got_after;
		uint64_t first_user = (uint64_t)want_before - got_before;
		uint64_t first_own = 0;
		/* Offsets below 2^31 slots of at most max_ring_bytes: no wrap. */
		uint64_t buf_off = first_user * size;
		uint64_t ts_off = first_user * sizeof(kelvane_timestamp);
		uint64_t buf_addr = (uintptr_t)buf, ts_addr = (uintptr_t)ts_out;
		/* A window that does not fit the address space cannot be the
		 * caller's memory. Tested before adding, so that on a 64-bit
		 * platform too the address does not wrap around to low memory. */
		if (buf_off > (uintptr_t)-1 - buf_addr || ts_off > (uintptr_t)-1 - ts_addr)
			r = err_fault;
		else if (kvp_copy_to_user((void *)(uintptr_t)(buf_addr + buf_off),
		                          dest.buf + first_own * size, (size_t)(n * size)) ||
		         kvp_copy_to_user((void *)(uintptr_t)(ts_addr + ts_off),
		                          &dest.ts[first_own],
		                          (size_t)(n * sizeof(kelvane_timestamp))))
			r = err_fault; /* counts and Handle stay as they were */
	}
	kvp_free(bounce);
	if (r < 0)
		return r;
	*nbr_before = (int32_t)got_before;
	*nbr_after = (int32_t)got_after;
	h->last_idx = (int32_t)recorded;
	h->last_timestamp = recorded_ts;
	return r;
}

uint32_t cache_nbr_entries(const cache *c)
{
	if (!cache_allocated(c))
		return 0;
	uint32_t max = c->max_entries;
	for (;;) {
		uint32_t b = kvp_load_acquire(&c->bank);
		uint32_t s = kvp_seq_read_begin(&c->bank_seq[b]);
		uint32_t oldest = kvp_load_relaxed(&c->oldest[b]);
		uint32_t next_write = kvp_load_relaxed(&c->next_write[b]);
		if (!kvp_seq_read_retry(&c->bank_seq[b], s))
			return next_write >= oldest ? next_write - oldest
			                            : next_write + max - oldest;
	}
}

void cache_positions_once(const cache *c, uint32_t *oldest, uint32_t *next_write)
{
	uint32_t b = kvp_load_acquire(&c->bank);
	*oldest = kvp_load_relaxed(&c->oldest[b]);
	*next_write = kvp_load_relaxed(&c->next_write[b]);
}

kelvane_timestamp entry_timestamp(const cache *c, uint32_t pos)
{
	kelvane_timestamp ts = {kvp_load_relaxed(&c->entries[pos].sec),
	                        kvp_load_relaxed(&c->entries[pos].usec)};
	return ts;
}

} // namespace kelvane

extern "C" int32_t kelvane_read(struct kelvane_handle *handle, int32_t mode,
                                struct kelvane_timestamp *timestamp, void *buf)
{
	if (!handle)
		return kelvane::err_inval;
	return kelvane::read_impl(handle, mode, timestamp, buf, false);
}

extern "C" int32_t kelvane_read_chunk(struct kelvane_handle *handle, int32_t mode,
                                      struct kelvane_timestamp *timestamps, void *buf,
                                      int32_t *nbr_before, int32_t *nbr_after)
{
	if (!handle)
		return kelvane::err_inval;
	return kelvane::_kelvane_read_chunk(handle, mode, timestamps, timestamps, buf, nbr_before,
	                                    nbr_after, false);
}
