/*
 * store/read.h - reading single entries and windows of entries.
 *
 * Readers never block a writer: they copy from the bank readers are
 * directed to and retry when its sequence count moved. A reader that keeps
 * losing to writers (a long scan or a large window on a busy cache) makes
 * one last pass under the cache's writer lock, so every read completes.
 */
#ifndef KELVANE_STORE_READ_H
#define KELVANE_STORE_READ_H

#include "store/cache.h"

namespace kelvane {

/* One entry chosen by mode into buf (entry_size bytes) and *ts (which
 * carries the requested time for MODE_CLOSEST). Returns 1 (newer entries
 * follow), 0 (it is the newest), err_inval, err_again or err_fault (to_user
 * and buf cannot be written; the Handle is unchanged).
 * Context: never sleeps when to_user is false. With to_user, buf is a user
 * address and the call may sleep. */
int32_t _kelvane_read(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts, void *buf,
                      bool to_user);

/* Up to B = *nbr_before entries at or before the point chosen by mode and up
 * to A = *nbr_after after it, in one consistent snapshot. The caller's
 * arrays have B + A slots: before entries end at slot B-1 (the one nearest
 * the point), after entries start at slot B, in time order; unfilled slots
 * are not written. *requested is the requested time. Counts are updated to
 * what was obtained. A negative *nbr_before is refused with err_inval.
 * Context: as _kelvane_read; with to_user both ts_out and buf are user
 * addresses. */
int32_t _kelvane_read_chunk(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts_out,
                            const kelvane_timestamp *requested, void *buf, int32_t *nbr_before,
                            int32_t *nbr_after, bool to_user);

/* Number of entries held, from one consistent bank snapshot (0 for a
 * placeholder). Context: any. */
uint32_t cache_nbr_entries(const cache *c);

/* The current bank's positions, read once without the retry protocol (for
 * diagnostics, where an occasional inconsistent picture is accepted). */
void cache_positions_once(const cache *c, uint32_t *oldest, uint32_t *next_write);
kelvane_timestamp entry_timestamp(const cache *c, uint32_t pos);

} // namespace kelvane

#endif
