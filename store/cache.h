/*
 * store/cache.h - the cache record, its ring of entries and the channel
 * record that holds a channel's caches.
 *
 * A cache is one named ring of max_entries fixed-size slots. Its positions
 * are published through two banks: each bank b holds an oldest position and
 * a next-write position, valid entries being oldest[b] .. next_write[b]-1
 * (mod N). `bank` names the bank readers use; a writer fills the other one
 * and then flips `bank`, so one bank is always stable. A ring of N slots
 * holds at most N-1 entries; once full, every write moves oldest by one.
 *
 * Memory: the record is 64-byte aligned and keeps what writers publish (the
 * bank selector, sequence counters and positions) on a cache line of its
 * own, apart from the read-mostly geometry and from the subscriber state.
 * A ring is two allocations whatever its slot count: the timestamps (the
 * entries array) and one payload block with the slots packed back to back,
 * slot p at p * entry_size.
 */
#ifndef KELVANE_STORE_CACHE_H
#define KELVANE_STORE_CACHE_H

#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"
#include "kelvane/limits.h"
#include "platform/platform.h"

namespace kelvane {

constexpr uint32_t name_len = KELVANE_NAME_LEN; /* characters of a name that count */

/* Upper bounds of a ring (include/kelvane/limits.h says why); larger
 * requests are refused. */
constexpr uint32_t max_ring_slots = KELVANE_MAX_RING_SLOTS;
constexpr uint64_t max_ring_bytes = KELVANE_MAX_RING_BYTES;

/* Positions of a channel that index searches reach without RCU. */
constexpr uint32_t direct_slots = 64;

/* One ring slot's timestamp; its payload is slot_data(). Both are written
 * only by the writer holding write_lock, after the slot's wnum announced
 * the write; readers load them with relaxed atomics and keep what they
 * copied only if the slot's wnum did not move (read.cpp). */
struct entry {
	kvp_atomic<uint32_t> sec;
	kvp_atomic<uint32_t> usec;
	/* The low word of the number of the write that filled the slot (0:
	 * never; see slot_wnum). Stored by
	 * the writer before the slot's payload and stamp, so a reader that
	 * finds it unchanged after its copy copied no part of a later write.
	 * Beside the stamp, on the line a reader loads anyway. */
	kvp_atomic<uint32_t> wnum;
};

/* A counted subscription: in callback_subscribers when it has a data
 * callback, in plain_subscribers otherwise. */
struct subscriber_entry {
	/* Atomic because a writer's notification pass follows it without the
	 * lock while a list change stores it under the lock. An unlinked
	 * entry keeps its own next, so a pass standing on it goes on. */
	kvp_atomic<subscriber_entry *> next;
	subscriber_entry *prev; /* under subscriber_lock only */
	void *priv;
	kelvane_data_cb callback;
};

/* Head of a doubly linked list of subscriber entries, newest first. Every
 * change happens under the cache's subscriber_lock; the head and the next
 * links are atomic because writers read them without it (a peek at the
 * head to skip an empty callback list, the notification pass's walk). */
struct subscriber_list {
	kvp_atomic<subscriber_entry *> first;
};

struct cache {
	/* ---- set at creation / allocation, then read-mostly ---- */
	/* 0 until the ring exists, then 1 for good. Stored with release after
	 * everything else of the ring; loaded with acquire by readers and
	 * writers before they touch the ring. */
	kvp_atomic<uint32_t> allocated;
	uint32_t idx;         /* position in the channel's cache_table */
	uint32_t max_entries; /* ring slots, N */
	uint32_t entry_size;  /* payload bytes */
	entry *entries;
	unsigned char *payloads; /* N * entry_size bytes, 64-byte aligned */
	struct kvp_marker *marker;
	char name[name_len + 1]; /* NUL-terminated, truncated to name_len */

	/* ---- publication: writers only, readers load ---- */
	/* What readers load, on a line of its own: the bank selector, the
	 * banks' sequence counts and positions. Only writers store here. */
	alignas(64) kvp_atomic<uint32_t> bank; /* 0 or 1: the bank readers use */
	struct kvp_seqcount bank_seq[2];
	kvp_atomic<uint32_t> oldest[2];
	kvp_atomic<uint32_t> next_write[2];
	/* Per bank, the oldest position of the newest run of entries whose
	 * timestamps never decrease (see select.cpp): MODE_CLOSEST searches
	 * that run by bisection instead of scanning it. */
	kvp_atomic<uint32_t> run_start[2];
	/* Per bank, the seconds of the entry at run_start (a reader bisecting
	 * the run needs it without touching that slot, which may be the next
	 * to be overwritten). */
	kvp_atomic<uint32_t> run_sec[2];
	/* Per bank, the write number of its newest entry (0: never written),
	 * 64-bit so that it never wraps, in two words: platforms without
	 * 64-bit atomics (32-bit MIPS) store and load it as two 32-bit words,
	 * which the bank's sequence count keeps together like every other
	 * word of the bank. count holds the low word, count_hi the high. */
	kvp_atomic<uint32_t> count[2];
	kvp_atomic<uint32_t> count_hi[2];

	/* ---- writers only ---- */
	/* Serialises writers of this cache. Readers never take it: they check
	 * what they used instead (see read.cpp). Apart from the line readers
	 * poll, so taking it does not disturb them. */
	alignas(64) struct kvp_spinlock write_lock;
	/* Writers' own notes, under write_lock: the newest entry's timestamp
	 * and the seconds of the newest run's first entry, so that a write
	 * does not reload entries that readers share. */
	kelvane_timestamp newest;
	uint32_t run_first_sec;

	/* ---- subscribers ---- */
	/* Guards both lists, nbr_subscribers' changes, walker_phase, the
	 * walkers' changes and unsubscribe_ticket. Taken with interrupts
	 * disabled; never held across an allocation, a callback or a wait.
	 *
	 * Writers walk callback_subscribers without it (notify_pass), so an
	 * unlinked entry is released only after every pass that could still
	 * reach it has ended: the passes that began before the unlink. A pass
	 * counts itself in walkers[walker_phase] (when it takes the head) and
	 * out of the same count when done. An unsubscriber, after its unlink,
	 * flips walker_phase and waits until the old phase's count is 0: every
	 * pass that began before the flip is counted there, every later one in
	 * the other count, so the wait ends once the passes running at the
	 * flip end, however many writers keep notifying. Unsubscribers of one
	 * cache take turns (unsubscribe_ticket, unsubscribe_serving), so no
	 * flip lands on a count that somebody still waits for. */
	alignas(64) struct kvp_spinlock subscriber_lock;
	uint32_t walker_phase;                    /* 0 or 1 */
	kvp_atomic<uint32_t> walkers[2];          /* passes counted in each phase */
	uint32_t unsubscribe_ticket;              /* handed to the next unsubscriber */
	kvp_atomic<uint32_t> unsubscribe_serving; /* the ticket whose turn it is */
	subscriber_list callback_subscribers;
	subscriber_list plain_subscribers;
	kvp_atomic<int32_t> nbr_subscribers; /* entries in both lists */

	/* ---- the producer's subscribers callback ---- */
	struct kvp_mutex subscriber_callback_lock; /* guards the next two */
	kelvane_subscribers_cb subscribers_callback;
	void *subscribers_callback_priv;
};

/* A channel: an independent namespace of caches with its own device node. */
struct channel {
	struct kvp_mutex lock; /* serialises creation of caches in the channel */
	/* Array of table_size cache pointers, published by RCU: searches read it
	 * under the read side without taking `lock`. The array is replaced,
	 * never resized in place, and is published before table_size grows. */
	kvp_atomic<kvp_atomic<cache *> *> cache_table;
	kvp_atomic<uint32_t> table_size;
	/* Highest index ever given out; stored with release once that index is
	 * findable by index and by name, loaded with acquire. */
	kvp_atomic<uint32_t> max_idx;
	struct kvp_device *device;    /* the channel's node; markers live under it */
	/* The first direct_slots positions again, in an array that is never
	 * replaced: a position, once it holds a cache, holds it until unload,
	 * so index searches below direct_slots (every write and read) need
	 * neither the RCU read side nor the table. */
	kvp_atomic<cache *> direct[direct_slots];
};

/* ---- ring positions: 0 .. max-1, walking forward wraps to 0 ---- */

/* The position after pos. REQUIRES: pos < max. */
static inline uint32_t ring_next(uint32_t pos, uint32_t max)
{
	return pos + 1 == max ? 0 : pos + 1;
}

/* The position before pos. REQUIRES: pos < max. */
static inline uint32_t ring_prev(uint32_t pos, uint32_t max)
{
	return pos == 0 ? max - 1 : pos - 1;
}

/* Positions from `from` forward to `to` (exclusive). REQUIRES: both < max. */
static inline uint32_t ring_span(uint32_t from, uint32_t to, uint32_t max)
{
	return to >= from ? to - from : to + max - from;
}

/* The position k steps after pos. REQUIRES: pos < max, k < max. */
static inline uint32_t ring_add(uint32_t pos, uint32_t k, uint32_t max)
{
	return pos < max - k ? pos + k : pos - (max - k);
}

/* The position k steps before pos. REQUIRES: pos < max, k <= max. */
static inline uint32_t ring_sub(uint32_t pos, uint32_t k, uint32_t max)
{
	return pos >= k ? pos - k : pos + (max - k);
}

/* One bank's positions and write count, as a reader snapshotted them. */
struct bank_view {
	uint32_t oldest;
	uint32_t next_write;
	uint32_t run_start;
	uint32_t run_sec; /* seconds of the entry at run_start */
	uint64_t count;   /* write number of the newest entry */
};

/* Entries the view holds. */
static inline uint32_t view_entries(const bank_view &v, uint32_t max)
{
	return ring_span(v.oldest, v.next_write, max);
}

/* The write number of the entry at pos. REQUIRES: pos one of v's entries
 * (on a torn view, thrown away later, the difference may wrap). */
KVP_WRAPS static inline uint64_t view_wnum(const bank_view &v, uint32_t pos, uint32_t max)
{
	return v.count - ring_span(pos, v.next_write, max) + 1;
}

/* A write number as a slot's wnum carries it: its low word. Slots keep
 * only that much, enough for a reader to see its slot rewritten during
 * its pass (2^32 writes within one pass do not happen). */
static inline uint32_t slot_wnum(uint64_t wnum)
{
	return (uint32_t)wnum;
}

/* Slot pos's payload. REQUIRES: the ring allocated, pos < max_entries. */
static inline unsigned char *slot_data(const cache *c, uint32_t pos)
{
	return c->payloads + (size_t)pos * c->entry_size;
}

/* Whether the ring exists (acquire: pairs with the release store that ends
 * the allocation, so the ring's geometry and buffers are visible). */
static inline bool cache_allocated(const cache *c)
{
	return kvp_load_acquire(&c->allocated) != 0; /* barrier: cache.allocated-acquire */
}

} // namespace kelvane

#endif
