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
 * interrupts enabled. `notifying` counts the writers walking the callback
 * list; while it is non-zero no subscription may change, so no subscriber
 * entry is released under a writer that may still call it.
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
	kvp_smp_wmb();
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
	kvp_store_release(&c->bank, n);
	kvp_seq_write_end(&c->bank_seq[n]);
	if (!KELVANE_MUTANT_WRITER_LOCK)
		kvp_spin_unlock_irqrestore(&c->write_lock, flags);
}

/* The notification pass over a callback list that was not empty. */
__attribute__((noinline)) int32_t notify_pass(cache *c, uint32_t channel, kelvane_timestamp ts,
                                              const void *data)
{
	kvp_irqflags flags = kvp_spin_lock_irqsave(&c->subscriber_lock);
	if (KELVANE_MUTANT_NOTIFY_FLAG) /* the twin with a flag, not a count */
		c->notifying = 1;
	else
		c->notifying++;
	/* Under the lock: every change made before it is visible, and none
	 * can follow until notifying drops back to 0. */
	subscriber_entry *e = kvp_load_relaxed(&c->callback_subscribers.first);
	kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);

	for (; e; e = e->next)
		e->callback(e->priv, channel, ts, data);

	int32_t count = kvp_load_relaxed(&c->nbr_subscribers);
	flags = kvp_spin_lock_irqsave(&c->subscriber_lock);
	if (KELVANE_MUTANT_NOTIFY_FLAG)
		c->notifying = 0;
	else
		c->notifying--;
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
	if (kvp_copy_from_user(copy.data, data, c->entry_size))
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
