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
 * it is exact for up to 2^32 - 1 writes without a read; kelvane_lost
 * reports at most INT32_MAX of them, so after 2^31 or more writes without
 * a read it answers INT32_MAX. Only after exactly a multiple of 2^32
 * writes does a Handle that never read in between misjudge: it then takes
 * the entries it lost for entries still to come (the count wrapped onto
 * its own).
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
	unsigned char pad[64 - sizeof(kelvane_handle) - sizeof(uint32_t)];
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
