/*
 * store/handle.h - the store's private part of a Handle.
 *
 * kelvane_subscribe allocates a handle_state and gives out the address of
 * its public part, which comes first, so the store finds the private part
 * from the Handle pointer alone; callers see struct kelvane_handle only.
 * Every Handle is made by kelvane_subscribe, so every Handle has one.
 *
 * last_count is the write number (see store/cache.h) of the entry the
 * Handle read last, or, before its first read, the cache's write count
 * when it subscribed. MODE_NEXT and kelvane_lost compare it with a bank's
 * count: count - last_count writes happened since, of which those the
 * bank no longer holds were lost. The difference is taken modulo 2^32, so
 * it is exact for up to 2^32 - 1 writes without a read. Only after
 * exactly a multiple of 2^32 writes does a Handle that never read in
 * between misjudge: it then takes the entries it lost for entries still
 * to come (the count wrapped onto its own).
 *
 * kelvane_lost answers every entry lost since the previous kelvane_lost
 * (or the subscription), whatever reads came between, and none twice. A
 * loss is found either by a read, whose good pass saw entries after
 * last_count already overwritten and moved past them, or by kelvane_lost
 * itself, while they still wait in front of last_count. So:
 *   unreported  losses reads moved past and kelvane_lost has not told;
 *   told_ahead  how many of the lost entries right after last_count the
 *               last kelvane_lost already told (0 once a read moved on).
 * A read adds its pass's loss minus told_ahead to unreported and clears
 * told_ahead; kelvane_lost answers unreported plus the loss in front of
 * last_count minus told_ahead, then sets told_ahead to that loss. The
 * answer is at most INT32_MAX (after 2^31 or more writes without a read
 * it is INT32_MAX); what did not fit stays in unreported for the next
 * call. The words belong to the Handle's one reader: a Handle is used by
 * one caller at a time (the node runs each client's commands under its
 * lock).
 *
 * The record is padded to 64 bytes and allocated on a 64-byte boundary
 * (kvp_zalloc_large), so two readers' Handles never share a cache line.
 */
#ifndef KELVANE_STORE_HANDLE_H
#define KELVANE_STORE_HANDLE_H

#include "kelvane/kelvane.h"
#include "platform/platform.h"

namespace kelvane {

struct handle_state {
	kelvane_handle pub; /* first: a Handle is the address of this record */
	uint32_t last_count;
	uint32_t unreported;
	uint32_t told_ahead;
	unsigned char pad[64 - sizeof(kelvane_handle) - 3 * sizeof(uint32_t)];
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

} // namespace kelvane

#endif
