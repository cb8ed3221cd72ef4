/*
 * store/handle.h - the store's private part of a Handle.
 *
 * kelvane_subscribe allocates a handle_state and gives out the address of
 * its public part, which comes first, so the store finds the private part
 * from the Handle pointer alone; callers see struct kelvane_handle only.
 * Every Handle is made by kelvane_subscribe, so every Handle has one.
 *
 * Write numbers (store/cache.h) are 64-bit and never wrap, so every
 * difference below is exact however long a Handle sleeps.
 *
 * last_count is the write number of the entry the Handle's position names
 * (its last read), or, before its first read, the cache's write count when
 * it subscribed. MODE_NEXT goes on from it: the entry after the position is
 * write last_count + 1.
 *
 * counted_to is the Handle's high-water mark: every write number up to it
 * after the subscription is accounted for, returned to the caller, skipped
 * by choice (entries a MODE_LATEST or MODE_CLOSEST read jumped over, the
 * point a read moved to without returning it), or counted lost. It never
 * moves back: a read that rewinds (MODE_OLDEST, MODE_CLOSEST to an older
 * time) moves the position back but not counted_to, so entries returned
 * before the rewind are never counted again. Lost are exactly the write
 * numbers above counted_to that the ring no longer holds.
 *
 * A loss is found either by a read, whose good pass saw entries above
 * counted_to already overwritten and moved past them (they go to
 * unreported, and counted_to rises to what the read returned), or by
 * kelvane_lost, which tells unreported plus the entries above counted_to
 * that are gone and raises counted_to over them. Each lost entry is told
 * once. An answer is at most INT32_MAX; what did not fit stays in
 * unreported for the next call.
 *
 * Nothing here changes unless the caller got its record: readers and
 * kelvane_lost work out the Handle's new state in a handle_commit, and the
 * exported functions apply it at once, the node's commands only after the
 * record was copied back. The words belong to the Handle's one reader: a
 * Handle is used by one caller at a time (the node runs each client's
 * commands under its lock).
 *
 * The record is one 64-byte line, allocated on a 64-byte boundary
 * (kvp_zalloc_large), so two readers' Handles never share a cache line.
 */
#ifndef KELVANE_STORE_HANDLE_H
#define KELVANE_STORE_HANDLE_H

#include "kelvane/kelvane.h"
#include "platform/platform.h"

namespace kelvane {

struct alignas(64) handle_state {
	kelvane_handle pub; /* first: a Handle is the address of this record */
	uint64_t last_count;
	uint64_t counted_to;
	uint64_t unreported;
};
static_assert(sizeof(handle_state) == 64, "a Handle fills one cache line");

static inline handle_state *state_of(kelvane_handle *h)
{
	return reinterpret_cast<handle_state *>(h);
}

static inline const handle_state *state_of(const kelvane_handle *h)
{
	return reinterpret_cast<const handle_state *>(h);
}

/* A Handle's next state, worked out by a read or kelvane_lost and applied
 * by handle_apply once the caller has its record: moves says whether the
 * position changes (to pos, stamped ts, write number wnum); counted_to and
 * unreported are the words' new values. */
struct handle_commit {
	bool moves;
	uint32_t pos;
	kelvane_timestamp ts;
	uint64_t wnum;
	uint64_t counted_to;
	uint64_t unreported;
};

static inline void handle_apply(kelvane_handle *h, const handle_commit &c)
{
	handle_state *hs = state_of(h);
	if (c.moves) {
		h->last_idx = (int32_t)c.pos;
		h->last_timestamp = c.ts;
		hs->last_count = c.wnum;
	}
	hs->counted_to = c.counted_to;
	hs->unreported = c.unreported;
}

} // namespace kelvane

#endif
