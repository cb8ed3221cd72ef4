/*
 * store/write.cpp - appending an entry to a cache.
 *
 * The two-bank publication. `bank` names the bank readers use (o); a writer
 * fills the other one (n) and flips `bank` to it:
 *   1. take the cache's write_lock (writers of one cache are serialised: two
 *      concurrent writers would otherwise fill the same slot);
 *   2. claim slot W for write number k = count[o] + 1: store k into W's
 *      wnum, then a write barrier, BEFORE touching the slot. W lies outside
 *      bank o's entries, but a reader that snapshotted an older bank may
 *      still be using it; that reader checks W's wnum after its copy
 *      (read.cpp) and, seeing k, throws its copy away;
 *   3. copy the payload into slot W, stamp it;
 *   4. inside bank n's write section (its count odd): bank n := bank o
 *      advanced by one entry, with count k (two words) and the start of its newest run
 *      of ordered timestamps (select.cpp); `bank` = n; close the section;
 *   5. release write_lock.
 * Readers of bank o are never disturbed: the write in progress only touches
 * bank n and a slot outside bank o's entries. The write section covers
 * five stores (six when the count's high word changes), so a reader
 * snapshotting bank n rarely has to retry, and no reader ever makes the
 * writer wait.
 *
 * A payload from user memory is first copied into a private buffer, outside
 * every lock (the copy may fault pages in, which must not happen under a
 * spin lock with interrupts off), so a failed copy never touches the ring.
 *
 * Data callbacks run after the publication, with no lock held and
 * interrupts enabled. A writer walking the callback list is counted in the
 * cache's walker count of the current phase (cache.h), so that an
 * unsubscriber releases its entry only after the passes that could still
 * reach it; the lists may change while a pass walks them.
 */
#include "store/write.h"

#include "store/bounce.h"
#include "store/errors.h"
#include "store/mutants.h"
#include "store/registry.h"
#include "store/select.h"

namespace kelvane {

namespace {

/* The number of the write after bank b's newest: 64-bit, so it never
 * wraps. REQUIRES: write_lock held (only its holder stores the words). */
uint64_t next_count(const cache *c, uint32_t b)
{
	uint64_t hi = kvp_load_relaxed(&c->count_hi[b]);
	return (hi << 32 | kvp_load_relaxed(&c->count[b])) + 1;
}

kelvane_timestamp stamp(kelvane_timestamp ts)
{
	if (ts.sec || ts.usec)
		return ts; /* the producer's own time, stored unchanged */
	int64_t sec;
	uint32_t nsec;
	kvp_clock_monotonic(&sec, &nsec);
	ts.sec = (uint32_t)sec; /* 32-bit seconds wrap, as the record's do */
	ts.usec = nsec / 1000u;
	return ts;
}

/* Steps 1-5 above. Context: any; never sleeps. */
__attribute__((always_inline)) inline void publish(cache *c, const void *data, kelvane_timestamp ts)
{
	kvp_irqflags flags = 0;
	if (!KELVANE_MUTANT_WRITER_LOCK) /* the twin that does not serialise writers */
		flags = kvp_spin_lock_irqsave(&c->write_lock);
	/* Only writers change the banks, and they hold write_lock: relaxed
	 * loads see the last writer's stores. */
	uint32_t o = kvp_load_relaxed(&c->bank);
	uint32_t n = o ^ 1u;
	uint32_t w = kvp_load_relaxed(&c->next_write[o]);
	uint32_t s = kvp_load_relaxed(&c->oldest[o]);
	uint64_t k = next_count(c, o);
	uint32_t max = c->max_entries;
	entry *e = &c->entries[w];

	/* Does the new entry continue the newest run of non-decreasing
	 * timestamps (select.cpp), or start one? */
	uint32_t run = kvp_load_relaxed(&c->run_start[o]);
	if (w == s || !extends_run(c->newest, c->run_first_sec, ts)) {
		run = w;
		c->run_first_sec = ts.sec;
	}

	kvp_store_relaxed(&e->wnum, slot_wnum(k));
	/* Orders the claim before the slot's new contents. Pairs with the
	 * kvp_smp_rmb() in slots_intact() (read.cpp): a reader that copied
	 * any byte of this write sees k in W's wnum. */
	kvp_smp_wmb(); /* barrier: write.claim-wmb */
	kvp_seq_store_bytes(slot_data(c, w), data, c->entry_size);
	kvp_store_relaxed(&e->sec, ts.sec);
	kvp_store_relaxed(&e->usec, ts.usec);
	uint32_t next = ring_next(w, max);
	uint32_t oldest = s;
	if (next == s) {
		/* A full ring drops its oldest entry (and a run starting there
		 * now starts one later). */
		oldest = ring_next(s, max);
		if (run == s) {
			run = oldest;
			c->run_first_sec =
			        oldest == w ? ts.sec : kvp_load_relaxed(&c->entries[oldest].sec);
		}
	}
	c->newest = ts;
	kvp_seq_write_begin(&c->bank_seq[n]);
	kvp_store_relaxed(&c->next_write[n], next);
	kvp_store_relaxed(&c->oldest[n], oldest);
	kvp_store_relaxed(&c->run_start[n], run);
	kvp_store_relaxed(&c->run_sec[n], c->run_first_sec);
	kvp_store_relaxed(&c->count[n], (uint32_t)k);
	/* The high word changes once in 2^32 writes: stored only then, so
	 * the common write publishes no more than before. */
	if (kvp_load_relaxed(&c->count_hi[n]) != (uint32_t)(k >> 32))
		kvp_store_relaxed(&c->count_hi[n], (uint32_t)(k >> 32));
	/* Release pairs with the readers' acquire load of `bank`. It is not
	 * what orders a reader, though: the barriers are. A reader that loads
	 * any of n's stores above sees n's odd count after its kvp_smp_rmb()
	 * (the kvp_smp_wmb() of kvp_seq_write_begin comes first) and retries,
	 * and one whose count check passes copied slot W after the kvp_smp_wmb()
	 * above ordered W's claim; the model checks find this release and the
	 * one ending the section redundant, even both weakened at once
	 * (scripts/check-weak-memory.sh). Both stay: they cost nothing where
	 * stores are ordered anyway and keep each pairing local. */
	kvp_store_release(&c->bank, n); /* barrier: write.bank-release */
	kvp_seq_write_end(&c->bank_seq[n]);
	if (!KELVANE_MUTANT_WRITER_LOCK)
		kvp_spin_unlock_irqrestore(&c->write_lock, flags);
}

/* The notification pass over a callback list that was not empty. */
__attribute__((noinline)) int32_t notify_pass(cache *c, uint32_t channel, kelvane_timestamp ts,
                                              const void *data)
{
	kvp_irqflags flags = kvp_spin_lock_irqsave(&c->subscriber_lock);
	/* Counted in and the head taken in one hold of the lock: an
	 * unsubscriber whose flip came before sees this pass in the other
	 * count, and this pass sees its unlink; one whose flip comes after
	 * waits for this count (the lock orders the count before its flip). */
	uint32_t phase = c->walker_phase;
	uint32_t walkers = kvp_load_relaxed(&c->walkers[phase]);
	/* The twin with a flag, not a count. */
	kvp_store_relaxed(&c->walkers[phase], KELVANE_MUTANT_NOTIFY_FLAG ? 1u : walkers + 1);
	subscriber_entry *e = kvp_load_relaxed(&c->callback_subscribers.first);
	/* The count as of the list this pass walks: a subscriber that one of
	 * the callbacks below makes unsubscribe (a reader woken by this very
	 * write) is still one of this write's subscribers. */
	int32_t count = kvp_load_relaxed(&c->nbr_subscribers);
	kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);

	/* Relaxed: every entry reachable from the head taken above was
	 * linked before that hold of the lock (entries are linked at the
	 * head, and a link only ever points to an older entry), so the lock
	 * made it visible whole. */
	for (; e; e = kvp_load_relaxed(&e->next))
		e->callback(e->priv, channel, ts, data);

	flags = kvp_spin_lock_irqsave(&c->subscriber_lock);
	walkers = kvp_load_relaxed(&c->walkers[phase]);
	/* Release pairs with the acquire load of kvp_wait_until() in
	 * wait_for_walkers() (subscriber_list.cpp): the callbacks above happen
	 * before the unsubscriber's release of its entry. The lock's own
	 * release does not do it: the waiter loads the count without it. */
	kvp_store_release(&c->walkers[phase], KELVANE_MUTANT_NOTIFY_FLAG ? 0u : walkers - 1);
	kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);
	return count;
}

/* Calls every data callback and returns the subscriber count.
 * Context: any; the callbacks run with no store lock held. */
__attribute__((always_inline)) inline int32_t notify(cache *c, uint32_t channel,
                                                     kelvane_timestamp ts, const void *data)
{
	/* Nobody to call: no pass is needed. Relaxed is enough: a subscriber
	 * that arrives while this load runs is one that subscribed after this
	 * write, and a non-empty list is re-read under the lock in the pass. */
	if (!kvp_load_relaxed(&c->callback_subscribers.first))
		return kvp_load_relaxed(&c->nbr_subscribers);
	return notify_pass(c, channel, ts, data);
}

/* A write whose payload is in user memory: copied into a private buffer
 * first, outside every lock. Kept out of line so the kernel-memory path
 * carries none of its stack. Context: may sleep. */
__attribute__((noinline)) int32_t write_from_user(cache *c, uint32_t channel, const void *data,
                                                  kelvane_timestamp ts)
{
	bounce_buffer copy(c->entry_size);
	if (!copy.data)
		return err_nomem;
	/* An entry of 0 bytes is its timestamp alone: nothing is read from
	 * the caller, whatever address it gave (as a copy of 0 bytes on the
	 * kernel's own primitives). */
	if (c->entry_size && kvp_copy_from_user(copy.data, data, c->entry_size))
		return err_fault;
	publish(c, copy.data, ts);
	/* The callbacks get the private copy: unlike the slot, no later writer
	 * can overwrite it while they read it. */
	return notify(c, channel, ts, copy.data);
}

/* _kelvane_write's body, inline so the exported kelvane_write gets a copy
 * without the user-memory branch. */
__attribute__((always_inline)) inline int32_t write_impl(uint32_t idx, uint32_t channel,
                                                         const void *data,
                                                         kelvane_timestamp timestamp,
                                                         bool from_user)
{
	cache *c = lookup_idx(idx, channel);
	if (!c)
		return err_inval;
	if (!cache_allocated(c))
		return err_again;
	kelvane_timestamp ts = stamp(timestamp);
	if (from_user)
		return write_from_user(c, channel, data, ts);
	if (!data && c->entry_size)
		return err_inval;
	publish(c, data, ts);
	return notify(c, channel, ts, data);
}

} // namespace

int32_t _kelvane_write(uint32_t idx, uint32_t channel, const void *data,
                       kelvane_timestamp timestamp, bool from_user)
{
	return write_impl(idx, channel, data, timestamp, from_user);
}

} // namespace kelvane

extern "C" int32_t kelvane_write(uint32_t idx, uint32_t channel, const void *data,
                                 struct kelvane_timestamp timestamp)
{
	return kelvane::write_impl(idx, channel, data, timestamp, false);
}
