/*
 * store/read.cpp - reading single entries and windows of entries.
 *
 * A read works on one state the ring really held: a snapshot of the
 * current bank (its positions and write count, see store/cache.h), taken
 * under the bank's sequence count, which only the five or six stores of a
 * write's bank update keep odd. On that snapshot it selects and copies; then it
 * checks what it used: the oldest slot it looked at (the lowest write
 * number) must still carry the write number the snapshot promised. Writes
 * overwrite slots in write-number order and each announces itself in the
 * slot's wnum before changing the slot (write.cpp), so an unchanged
 * number means no slot the read used was touched: the selection and the
 * copies are exactly what they would be on the snapshot's state, whatever
 * else was written meanwhile. A pass that fails the check is thrown away
 * whole (whatever it copied never reaches the caller or the Handle) and
 * the read starts again from a new snapshot.
 *
 * Readers take no lock and store nothing the writer reads, so a writer
 * never waits for a reader. The price is on the reader: one that keeps
 * being lapped (a window of nearly the whole ring, or a tiny ring under a
 * writer of large entries writing flat out) gives up after read_passes
 * passes and reports -11, as for "nothing to read now"; calling again
 * retries.
 *
 * Copies to user memory may fault and sleep, so they never run inside a
 * pass: a read for user space copies into a private buffer first and hands
 * that to the user after the pass was found good.
 */
#include "store/read.h"

#include "store/bounce.h"
#include "store/errors.h"
#include "store/handle.h"
#include "store/mutants.h"
#include "store/registry.h"
#include "store/select.h"

namespace kelvane {

namespace {

/* Passes a read makes before it reports err_again. */
constexpr unsigned read_passes = 32;

/* Offsets from a view's oldest entry: no_offset stands for "none used". */
constexpr uint32_t no_offset = ~0u;

/* Takes a consistent snapshot of the current bank into *v; false when a
 * writer moved it meanwhile (the caller tries again). A bank whose section
 * is open is being published by the writer holding write_lock; the other
 * bank is then the state before that write, complete, and stays so until
 * the next write, so the reader uses it instead of waiting. The test of
 * the count is needed: a MODE_LATEST pass over the open bank would be
 * thrown away by the slot checks anyway, but a MODE_OLDEST or MODE_NEXT
 * pass could take a half-published bank's positions for an empty ring,
 * which no slot check sees (the weak-memory checks catch that mutant).
 * Context: any. */
__attribute__((always_inline)) inline bool bank_snapshot(const cache *c, bank_view *v,
                                                        bool with_run = true)
{
	/* Acquire pairs with the writer's release store of `bank`, and the
	 * count's with the release store that ends a write section. What
	 * orders the snapshot is the kvp_smp_rmb() of kvp_seq_read_retry,
	 * paired with the kvp_smp_wmb() of kvp_seq_write_begin: a pass that
	 * saw any of the section's stores sees its odd count. The model
	 * checks find these acquires redundant, both weakened at once
	 * (scripts/check-weak-memory.sh); they stay as the pairings' halves. */
	uint32_t b = kvp_load_acquire(&c->bank); /* barrier: snapshot.bank-acquire */
	uint32_t s = kvp_load_acquire(&c->bank_seq[b].count); /* barrier: snapshot.count-acquire */
	if (s & 1u) { /* check: snapshot.odd-count */
		b ^= 1u;
		s = kvp_load_acquire(&c->bank_seq[b].count); /* barrier: snapshot.count-acquire */
		if (s & 1u)
			return false;
	}
	v->oldest = kvp_load_relaxed(&c->oldest[b]);
	v->next_write = kvp_load_relaxed(&c->next_write[b]);
	/* The run is only MODE_CLOSEST's. */
	if (with_run) {
		v->run_start = kvp_load_relaxed(&c->run_start[b]);
		v->run_sec = kvp_load_relaxed(&c->run_sec[b]);
	}
	/* The count's two words, each loaded once: the sequence check
	 * below keeps them together, as every word of the bank. */
	v->count = (uint64_t)kvp_load_relaxed(&c->count_hi[b]) << 32 |
	           kvp_load_relaxed(&c->count[b]);
	return !kvp_seq_read_retry(&c->bank_seq[b], s);
}

/* Whether the slots a pass used, from offset `lowest` of v upwards, still
 * hold v's entries: the lowest one still carries its write number. */
__attribute__((always_inline)) inline bool slots_intact(const cache *c, const bank_view &v,
                                                        uint32_t lowest)
{
	if (KELVANE_MUTANT_READER_RECHECK) /* the twin that trusts its copies */
		return true;
	/* Orders the pass's loads of slots before the load of the number.
	 * Pairs with the kvp_smp_wmb() in publish() (write.cpp). */
	kvp_smp_rmb(); /* barrier: window.slots-intact-rmb */
	uint32_t pos = ring_add(v.oldest, lowest, c->max_entries);
	return kvp_load_relaxed(&c->entries[pos].wnum) ==
	       slot_wnum(view_wnum(v, pos, c->max_entries));
}

/* Nothing, except in the twin that holds writers up (store/mutants.h):
 * there a pass runs under write_lock. */
struct pass_guard {
	explicit pass_guard(const cache *read) : c(const_cast<cache *>(read))
	{
		if (KELVANE_MUTANT_READER_LOCK)
			flags = kvp_spin_lock_irqsave(&c->write_lock);
	}
	~pass_guard()
	{
		if (KELVANE_MUTANT_READER_LOCK)
			kvp_spin_unlock_irqrestore(&c->write_lock, flags);
	}
	pass_guard(const pass_guard &) = delete;
	pass_guard &operator=(const pass_guard &) = delete;
	cache *c;
	kvp_irqflags flags = 0;
};

/* An entry's words as a block copy of the entries array delivers them. */
struct entry_words {
	uint32_t sec;
	uint32_t usec;
	uint32_t wnum;
};
static_assert(sizeof(entry_words) == sizeof(entry) && __builtin_offsetof(entry, sec) == 0 &&
                      __builtin_offsetof(entry, usec) == 4 &&
                      __builtin_offsetof(entry, wnum) == 8,
              "entry_words has entry's layout");

/* The stamps of n consecutive slots from position first (no wrap) into ts:
 * the entries copied as blocks (a few dozen at a time, through the stack),
 * then their stamps picked out, instead of two loads and two stores per
 * entry. */
void copy_stamps(const cache *c, uint32_t first, uint32_t n, kelvane_timestamp *ts)
{
	constexpr uint32_t batch = 32; /* 384 bytes of stack */
	entry_words words[batch];
	while (n) {
		uint32_t k = n < batch ? n : batch;
		kvp_seq_load_bytes(words, &c->entries[first], (size_t)k * sizeof(entry));
		for (uint32_t i = 0; i < k; i++)
			ts[i] = {words[i].sec, words[i].usec};
		ts += k;
		first += k;
		n -= k;
	}
}

/* Copies a window for a pass on view v, in the order a writer overwrites
 * the slots: n entries from position first, oldest first, in blocks, each
 * block checked as soon as it is copied (its lowest slot still carries
 * v's write number, so no slot of it had been touched when it was
 * copied). A writer overwrites slots in write-number order, so a block
 * found intact stays good whatever the writer overwrites after it: the
 * window as a whole is v's, as one check after the whole copy would find
 * it, but a reader copying faster than the writer writes keeps ahead of
 * it instead of being lapped by the end of a long copy. Blocks near the
 * oldest slot are small (the oldest slot of a full ring is the next but
 * one to be overwritten) and grow with their distance from it. False when
 * a block was touched: the pass is thrown away. */
bool copy_window_in_order(const cache *c, const bank_view &v, uint32_t first, uint32_t n,
                          kelvane_timestamp *ts, unsigned char *payload)
{
	const uint32_t max = c->max_entries, size = c->entry_size;
	uint32_t offset = ring_span(v.oldest, first, max);
	uint32_t block = 1;
	while (n) {
		/* The slot at offset o of v outlives o + 1 more writes, and a
		 * reader copies an entry many times faster than a writer writes
		 * one: a block as long as its offset is done long before the
		 * writer reaches it. A window far from the oldest entry is thus
		 * one block and one check, as small reads are. */
		uint32_t k = block > offset ? block : offset;
		if (k > n)
			k = n;
		if (k > max - first)
			k = max - first; /* the ring's end: the next block starts at 0 */
		kvp_seq_load_bytes(payload, slot_data(c, first), (size_t)k * size);
		copy_stamps(c, first, k, ts);
		if (!slots_intact(c, v, offset)) /* check: window.block-check */
			return false;
		ts += k;
		payload += (size_t)k * size;
		n -= k;
		offset += k;
		first = first + k == max ? 0 : first + k;
		if (block < max)
			block *= 2;
	}
	return true;
}

kelvane_timestamp load_timestamp(const cache *c, uint32_t pos)
{
	const entry *e = &c->entries[pos];
	return {kvp_load_relaxed(&e->sec), kvp_load_relaxed(&e->usec)};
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

/* What a good pass found: the position read (or recorded), its timestamp
 * and its write number, and how many entries above the Handle's
 * counted_to its state no longer held (the loss the read moves past). */
struct found {
	uint32_t pos;
	uint64_t wnum;
	kelvane_timestamp ts;
	uint64_t lost;
};

/* The Handle's state after a read that found f (store/handle.h): the
 * position moves to f, the loss it moved past waits for kelvane_lost,
 * and the high-water mark rises to f unless the read went back. */
handle_commit commit_of(const kelvane_handle *h, const found &f)
{
	const handle_state *hs = state_of(h);
	return {true, f.pos, f.ts, f.wnum, f.wnum > hs->counted_to ? f.wnum : hs->counted_to,
	        hs->unreported + f.lost};
}

/* Applies c at once, or hands it to a caller that applies it once its
 * caller has the record (pending). */
__attribute__((always_inline)) inline void commit(kelvane_handle *h, const handle_commit &c,
                                                  handle_commit *pending)
{
	if (pending)
		*pending = c;
	else
		handle_apply(h, c);
}

/* What a pass returns when it must be made again. */
constexpr int32_t pass_again = 2;

/* The selected position of a single read and the write number it must
 * carry, with the lowest-numbered slot the selection looked at. */
struct pick {
	uint32_t pos;
	uint64_t wnum;
	uint32_t low_pos;
	uint64_t low_wnum;
};

/* The selection of a single read on v, worked out with the write numbers
 * each mode gives directly. false: no entry (err_again). (On a view torn by
 * a writer, which the pass then throws away, the numbers may wrap.) */
KVP_WRAPS __attribute__((always_inline)) inline bool pick_entry(const cache *c, const kelvane_handle *h,
                                                      int32_t mode, kelvane_timestamp req,
                                                      const bank_view &v, pick *p)
{
	const uint32_t max = c->max_entries;
	const uint32_t held = view_entries(v, max);
	if (!held)
		return false;
	uint64_t oldest_wnum = v.count - held + 1;
	switch (mode) {
	case MODE_OLDEST:
		*p = {v.oldest, oldest_wnum, v.oldest, oldest_wnum};
		return true;
	case MODE_NEXT:
		if (h->last_idx >= 0 && (uint32_t)h->last_idx < max) {
			uint64_t unread = writes_since(v, state_of(h)->last_count);
			if (unread == 0)
				return false; /* caught up */
			if (unread <= held) {
				uint32_t pos = ring_sub(v.next_write, (uint32_t)unread, max);
				uint64_t k = v.count - unread + 1;
				*p = {pos, k, pos, k};
				return true;
			}
		}
		*p = {v.oldest, oldest_wnum, v.oldest, oldest_wnum}; /* fresh, or lost some */
		return true;
	case MODE_CLOSEST:
		if (req.sec || req.usec) {
			int64_t distance;
			uint32_t low = ~0u;
			uint32_t pos = find_closest(c, req.sec, req.usec, v, &distance, &low);
			uint32_t off = ring_span(v.oldest, pos, max);
			if (off < low)
				low = off;
			*p = {pos, oldest_wnum + off, ring_add(v.oldest, low, max), oldest_wnum + low};
			return true;
		}
		/* 0.0: the latest */
		[[fallthrough]];
	default: {
		uint32_t pos = ring_prev(v.next_write, max);
		*p = {pos, v.count, pos, v.count};
		return true;
	}
	}
}

/* One pass of a single read: 1 or 0 (found, *f filled), err_again (no
 * entry in this state) or pass_again. REQUIRES: mode valid. */
__attribute__((always_inline)) inline int32_t read_pass(const cache *c, const kelvane_handle *h,
                                                        int32_t mode, kelvane_timestamp req,
                                                        void *dst, found *f)
{
	pass_guard guard(c);
	bank_view v;
	if (!bank_snapshot(c, &v, mode == MODE_CLOSEST))
		return pass_again;
	pick p;
	if (!pick_entry(c, h, mode, req, v, &p))
		return err_again;
	const entry *e = &c->entries[p.pos];
	f->ts.sec = kvp_load_relaxed(&e->sec);
	f->ts.usec = kvp_load_relaxed(&e->usec);
	kvp_seq_load_bytes(dst, slot_data(c, p.pos), c->entry_size);
	if (!KELVANE_MUTANT_READER_RECHECK) {
		/* Orders the copy before the load of the number. Pairs with the
		 * kvp_smp_wmb() in publish() (write.cpp). */
		kvp_smp_rmb(); /* barrier: read.slot-recheck-rmb */
		if (kvp_load_relaxed(&c->entries[p.low_pos].wnum) != slot_wnum(p.low_wnum)) /* check: read.lowest-slot */
			return pass_again;
	}
	f->pos = p.pos;
	f->wnum = p.wnum;
	f->lost = entries_lost(v, state_of(h)->counted_to, c->max_entries);
	return ring_next(p.pos, c->max_entries) != v.next_write ? 1 : 0;
}

/* A read's result with what it found, returned by value. */
struct outcome {
	int32_t r;
	found f;
};

/* The passes after a first one that had to be made again. Returns its
 * finding by value: a `found` whose address reached an out-of-line call
 * would live in memory on the fast path too, and reloading its stamp as a
 * whole after storing it in halves stalls the load. */
__attribute__((noinline)) outcome read_one_slow(const cache *c, const kelvane_handle *h,
                                                int32_t mode, kelvane_timestamp req, void *dst)
{
	outcome o = {err_again, {0, 0, {0, 0}, 0}};
	for (unsigned pass = 1; pass < read_passes; pass++) {
		o.r = read_pass(c, h, mode, req, dst, &o.f);
		if (o.r != pass_again)
			return o;
		kvp_cpu_relax();
	}
	o.r = err_again; /* overtaken on every pass */
	return o;
}

/* One consistent read of the entry mode selects, into dst (kernel memory).
 * Returns 1 (newer entries follow), 0, or err_again (no entry, or lapped
 * on every pass), with *f filled on success. */
__attribute__((always_inline)) inline int32_t read_one(const cache *c, const kelvane_handle *h,
                                                       int32_t mode, kelvane_timestamp req,
                                                       void *dst, found *f)
{
	int32_t r = read_pass(c, h, mode, req, dst, f);
	if (__builtin_expect(r != pass_again, 1))
		return r;
	outcome o = read_one_slow(c, h, mode, req, dst);
	*f = o.f;
	return o.r;
}

/* A read into user memory: through a private buffer, handed to the user
 * only after a good pass. Out of line, so the kernel-memory path carries
 * none of its stack. Context: may sleep. */
__attribute__((noinline)) int32_t read_to_user(const cache *c, const kelvane_handle *h,
                                               int32_t mode, kelvane_timestamp req, void *buf,
                                               found *f)
{
	bounce_buffer dst(c->entry_size);
	if (!dst.data)
		return err_nomem;
	int32_t r = read_one(c, h, mode, req, dst.data, f);
	if (r >= 0 && kvp_copy_to_user(buf, dst.data, c->entry_size))
		r = err_fault; /* the Handle stays where it was */
	return r;
}

/* _kelvane_read's body, inline so the exported kelvane_read gets a copy
 * without the user-memory branch and without the pending commit. */
__attribute__((always_inline)) inline int32_t read_impl(kelvane_handle *h, int32_t mode,
                                                        kelvane_timestamp *ts, void *buf,
                                                        bool to_user, handle_commit *pending)
{
	if (!buf || !ts)
		return err_inval;
	cache *c;
	int32_t r = read_target(h, mode, &c);
	if (r)
		return r;
	found f;
	r = to_user ? read_to_user(c, h, mode, *ts, buf, &f) : read_one(c, h, mode, *ts, buf, &f);
	if (r < 0)
		return r;
	*ts = f.ts;
	commit(h, commit_of(h, f), pending);
	return r;
}

/* Where a window's entries go: before entries downwards from before_top
 * (a slot number of the arrays), after entries upwards from there; in a
 * private buffer for user space, packed from slot 0 instead. */
struct window_dest {
	unsigned char *buf;
	kelvane_timestamp *ts;
	uint64_t before_top;
};

/* Hands a window gathered at the start of a private buffer to the
 * caller's arrays: n entries that belong at slot first_user of them. err_fault when the
 * arrays cannot be written (or would not fit the address space). */
int32_t window_to_user(const window_dest &own, void *buf,
                       kelvane_timestamp *ts_out, uint64_t first_user, uint64_t n, uint32_t size)
{
	/* Offsets below 2^31 slots of at most max_ring_bytes: no wrap. */
	uint64_t buf_off = first_user * size;
	uint64_t ts_off = first_user * sizeof(kelvane_timestamp);
	uint64_t buf_addr = (uintptr_t)buf, ts_addr = (uintptr_t)ts_out;
	/* A window that does not fit the address space cannot be the caller's
	 * memory. Tested before adding, so that on a 64-bit platform too the
	 * address does not wrap around to low memory. */
	if (buf_off > (uintptr_t)-1 - buf_addr || ts_off > (uintptr_t)-1 - ts_addr)
		return err_fault;
	if (kvp_copy_to_user((void *)(uintptr_t)(buf_addr + buf_off), own.buf,
	                     (size_t)(n * size)) ||
	    kvp_copy_to_user((void *)(uintptr_t)(ts_addr + ts_off), own.ts,
	                     (size_t)(n * sizeof(kelvane_timestamp))))
		return err_fault;
	return 0;
}

} // namespace

chunk_window chunk_geometry(int32_t mode, uint32_t sel, int64_t distance, uint32_t oldest,
                            uint32_t next_write, uint32_t max, uint32_t want_before,
                            uint32_t want_after)
{
	/* Anchors: p the newest before entry, q the first after entry;
	 * next_write stands for "none". */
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
			p = sel == oldest ? next_write : ring_prev(sel, max);
			q = sel;
		} else {
			p = sel;
			q = ring_next(sel, max);
		}
		break;
	}

	/* The before entries end at p, the after entries start at q, and p
	 * and q are neighbours: the window is one run of positions. */
	chunk_window w = {q, 0, 0, sel};
	if (p != next_write) {
		uint32_t held = ring_span(oldest, p, max) + 1; /* oldest .. p */
		w.before = want_before < held ? want_before : held;
	}
	if (q != next_write) {
		uint32_t held = ring_span(q, next_write, max); /* q .. newest */
		w.after = want_after < held ? want_after : held;
	}
	if (w.before)
		w.first = ring_sub(p, w.before - 1, max);
	if (w.after)
		w.recorded = ring_add(q, w.after - 1, max);
	else if (mode == MODE_OLDEST || mode == MODE_NEXT)
		/* These modes skip nothing by choice: without after entries the
		 * Handle moves to the newest entry returned (the last before
		 * entry, which for MODE_NEXT is the one it read last), or nowhere
		 * when none was. */
		w.recorded = w.before ? p : next_write;
	return w;
}

int32_t _kelvane_lost(kelvane_handle *h, handle_commit *pending)
{
	cache *c = lookup_idx(h->idx, h->channel);
	if (!c)
		return err_inval;
	if (!cache_allocated(c))
		return err_again;
	const handle_state *hs = state_of(h);
	/* The entries above counted_to that are gone now: told, and
	 * accounted for from here on. */
	uint64_t ahead = entries_lost(cache_view(c), hs->counted_to, c->max_entries);
	uint64_t total = hs->unreported + ahead;
	const uint64_t most = 0x7fffffff; /* INT32_MAX */
	uint64_t told = total > most ? most : total;
	/* What did not fit waits for the next call. */
	handle_commit next = {false, 0, {0, 0}, 0, hs->counted_to + ahead, total - told};
	commit(h, next, pending);
	return (int32_t)told;
}

int32_t _kelvane_read(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts, void *buf,
                      bool to_user, handle_commit *pending)
{
	return read_impl(h, mode, ts, buf, to_user, pending);
}

int32_t _kelvane_read_chunk(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts_out,
                            const kelvane_timestamp *requested, void *buf, int32_t *nbr_before,
                            int32_t *nbr_after, bool to_user, handle_commit *pending)
{
	if (!buf || !ts_out || !requested || !nbr_before || !nbr_after)
		return err_inval;
	cache *c;
	int32_t r = read_target(h, mode, &c);
	if (r)
		return r;
	/* A negative count asks for no entries on its side, before as after
	 * (the after slots are numbered from the before count taken as 0, so
	 * none lands in front of the caller's arrays). */
	const uint32_t max = c->max_entries;
	const uint32_t size = c->entry_size;
	const uint32_t want_before = *nbr_before > 0 ? (uint32_t)*nbr_before : 0;
	const uint32_t want_after = *nbr_after > 0 ? (uint32_t)*nbr_after : 0;
	const kelvane_timestamp req = *requested;

	/* For user space, the window is gathered in a private buffer sized for
	 * what a ring can yield at most: N-1 entries in all, before and after
	 * together, packed from its start. */
	window_dest dest = {(unsigned char *)buf, ts_out, (uint64_t)want_before};
	unsigned char *bounce = nullptr;
	if (to_user) {
		uint64_t slots = (uint64_t)want_before + want_after;
		if (slots > max - 1)
			slots = max - 1;
		/* At most max_ring_bytes + 8 * max_ring_slots: fits size_t. */
		uint64_t bytes = slots * (size + sizeof(kelvane_timestamp));
		bounce = (unsigned char *)kvp_zalloc((size_t)bytes, KVP_CHARGE_CALLER);
		if (!bounce)
			return err_nomem;
		/* Timestamps first, where the block's alignment suits them. */
		dest.ts = (kelvane_timestamp *)bounce;
		dest.buf = bounce + slots * sizeof(kelvane_timestamp);
	}

	chunk_window w = {0, 0, 0, 0};
	found f = {0, 0, {0, 0}, 0};
	bool moves = false;
	r = err_again;
	for (unsigned pass = 0; pass < read_passes; pass++) {
		pass_guard guard(c);
		bank_view v;
		if (!bank_snapshot(c, &v)) {
			kvp_cpu_relax();
			continue;
		}
		int64_t distance = 0;
		uint32_t lowest = no_offset;
		uint32_t sel = (uint32_t)find_element(c, mode, req.sec, req.usec, h, &distance, v,
		                                      &lowest); /* check: window.search-lowest */
		if (sel == v.next_write)
			break; /* err_again: nothing to anchor on in this state */
		w = chunk_geometry(mode, sel, distance, v.oldest, v.next_write, max, want_before,
		                   want_after);
		/* What the selection looked at is checked before the copy, the
		 * window block by block as it is copied (copy_window_in_order),
		 * the recorded entry's stamp after its load: each part is found
		 * as v held it, so the whole is v's window. */
		if (lowest != no_offset && !slots_intact(c, v, lowest))
			continue;
		uint64_t slot = to_user ? 0 : dest.before_top - w.before;
		if (!copy_window_in_order(c, v, w.first, w.before + w.after, &dest.ts[slot],
		                          dest.buf + slot * size))
			continue;
		moves = w.recorded != v.next_write;
		kelvane_timestamp rec_ts = {0, 0};
		if (moves) {
			rec_ts = load_timestamp(c, w.recorded);
			if (!slots_intact(c, v, ring_span(v.oldest, w.recorded, max)))
				continue;
		}
		if (!moves) {
			/* Nothing returned and nothing to record: the selected
			 * entry is still there for the Handle to read. */
			r = 1;
			break;
		}
		f = {w.recorded, view_wnum(v, w.recorded, max), rec_ts,
		     entries_lost(v, state_of(h)->counted_to, max)};
		r = ring_next(w.recorded, max) != v.next_write ? 1 : 0;
		break;
	}

	if (r >= 0 && to_user) {
		/* Before and after entries are contiguous in both layouts. */
		uint64_t n = (uint64_t)w.before + w.after;
		if (window_to_user(dest, buf, ts_out,
		                   (uint64_t)want_before - w.before, n, size))
			r = err_fault; /* counts and Handle stay as they were */
	}
	kvp_free(bounce);
	if (r < 0)
		return r;
	*nbr_before = (int32_t)w.before;
	*nbr_after = (int32_t)w.after;
	if (moves)
		commit(h, commit_of(h, f), pending);
	else if (pending)
		*pending = {false, 0, {0, 0}, 0, state_of(h)->counted_to, state_of(h)->unreported};
	return r;
}

bank_view cache_view(const cache *c)
{
	/* A bank's write section is five or six stores and the two banks
	 * alternate, so a snapshot fails only while one of them is being
	 * published. */
	bank_view v;
	while (!bank_snapshot(c, &v))
		kvp_cpu_relax();
	return v;
}

uint32_t cache_nbr_entries(const cache *c)
{
	if (!cache_allocated(c))
		return 0;
	return view_entries(cache_view(c), c->max_entries);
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
	return kelvane::read_impl(handle, mode, timestamp, buf, false, nullptr);
}

extern "C" int32_t kelvane_lost(struct kelvane_handle *handle)
{
	if (!handle)
		return kelvane::err_inval;
	return kelvane::_kelvane_lost(handle, nullptr);
}

extern "C" int32_t kelvane_read_chunk(struct kelvane_handle *handle, int32_t mode,
                                      struct kelvane_timestamp *timestamps, void *buf,
                                      int32_t *nbr_before, int32_t *nbr_after)
{
	if (!handle)
		return kelvane::err_inval;
	return kelvane::_kelvane_read_chunk(handle, mode, timestamps, timestamps, buf, nbr_before,
	                                    nbr_after, false, nullptr);
}
