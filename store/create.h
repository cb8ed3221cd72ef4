/*
 * store/create.h - creating caches and allocating their rings.
 */
#ifndef KELVANE_STORE_CREATE_H
#define KELVANE_STORE_CREATE_H

#include "store/cache.h"

namespace kelvane {

/* Finds or creates the cache and, when nbr_entries is not 0 and the cache
 * has no ring yet, allocates a ring of nbr_entries slots (1 counts as 2) of
 * entry_size bytes. An allocated cache is returned unchanged when asked for
 * with its own geometry (nbr_entries 0 finds it whatever entry_size says).
 * Returns none for a channel out of range, a name a new cache may not take
 * (name_acceptable), a ring larger than max_ring_slots / max_ring_bytes,
 * an allocated cache of another entry size or slot count, or a shortage of
 * memory; the store is unchanged then, and *err (when err is not null)
 * says which: err_exist for the other geometry, err_nomem for the
 * shortage, err_inval for the rest. The ring and a new record are
 * charged as `charge` says (KVP_CHARGE_CALLER for a node's CREATE).
 * Context: may sleep. */
cache *kelvane_create_int(const char *name, uint32_t channel, uint32_t entry_size,
                          uint32_t nbr_entries, kvp_charge charge, int32_t *err);

/* Releases the ring and marker of an allocated cache (unload only). */
void cache_release_ring(cache *c, struct kvp_device *device);

} // namespace kelvane

#endif
