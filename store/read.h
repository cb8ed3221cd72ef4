/*
 * store/read.h - reading single entries and windows of entries.
 *
 * Readers never take a lock and never make a writer wait: they work on a
 * snapshot of the current bank and keep a pass only if the slots it used
 * were not overwritten meanwhile (read.cpp). A reader lapped on every one
 * of its passes reports err_again.
 */
#ifndef KELVANE_STORE_READ_H
#define KELVANE_STORE_READ_H

#include "store/cache.h"
#include "store/select.h"

namespace kelvane {

/* One entry chosen by mode into buf (entry_size bytes) and *ts (which
 * carries the requested time for MODE_CLOSEST). Returns 1 (newer entries
 * follow), 0 (it is the newest), err_inval, err_again or err_fault (to_user
 * and buf cannot be written). The Handle moves on success only, and with
 * pending not at all: the Handle's new state goes to *pending, for the
 * caller to handle_apply once its own caller has the record (a failing
 * call, or a failed hand-over, then leaves the Handle as it was).
 * Context: never sleeps when to_user is false. With to_user, buf is a user
 * address and the call may sleep. */
int32_t _kelvane_read(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts, void *buf,
                      bool to_user, handle_commit *pending = nullptr);

/* Up to B = *nbr_before entries at or before the point chosen by mode and up
 * to A = *nbr_after after it, in one consistent snapshot. The caller's
 * arrays have B + A slots: before entries end at slot B-1 (the one nearest
 * the point), after entries start at slot B, in time order; unfilled slots
 * are not written. *requested is the requested time. Counts are updated to
 * what was obtained. A negative count is taken as 0. The Handle moves to
 * the last after entry; without after entries MODE_LATEST and MODE_CLOSEST
 * move it to the selected entry, MODE_NEXT and MODE_OLDEST to the newest
 * entry returned (nowhere when none was; the result is then 1). pending as
 * for _kelvane_read.
 * Context: as _kelvane_read; with to_user both ts_out and buf are user
 * addresses. */
int32_t _kelvane_read_chunk(kelvane_handle *h, int32_t mode, kelvane_timestamp *ts_out,
                            const kelvane_timestamp *requested, void *buf, int32_t *nbr_before,
                            int32_t *nbr_after, bool to_user, handle_commit *pending = nullptr);

/* Where a chunk read's window lies: `before` entries ending at the before
 * anchor and `after` entries from the after anchor, together one run of
 * positions starting at `first`; `recorded` is the position the Handle
 * moves to (the last after entry; without one, the selected entry for
 * MODE_LATEST and MODE_CLOSEST, the last before entry for MODE_NEXT and
 * MODE_OLDEST, or next_write, "nowhere", when these returned none).
 * A pure function of the selected position sel (with its distance for
 * MODE_CLOSEST), the bank's positions and the requested counts.
 * REQUIRES: sel one of the bank's entries. */
struct chunk_window {
	uint32_t first;
	uint32_t before;
	uint32_t after;
	uint32_t recorded;
};
chunk_window chunk_geometry(int32_t mode, uint32_t sel, int64_t distance, uint32_t oldest,
                            uint32_t next_write, uint32_t max, uint32_t want_before,
                            uint32_t want_after);

/* How many entries h lost since the previous call (or its subscription):
 * those its reads moved past because they were overwritten, and those
 * overwritten above its high-water mark (store/handle.h); each told once,
 * at most INT32_MAX per call (the rest comes with the next). err_inval (no
 * such cache) or err_again (no ring). Changes h, or with pending leaves
 * that to the caller (as _kelvane_read): one caller at a time.
 * Context: any; never sleeps. */
int32_t _kelvane_lost(kelvane_handle *h, handle_commit *pending = nullptr);

/* A consistent snapshot of the current bank, waiting out a publication in
 * progress (a few stores). REQUIRES: the ring allocated. Context: any. */
bank_view cache_view(const cache *c);

/* Number of entries held, from one consistent bank snapshot (0 for a
 * placeholder). Context: any. */
uint32_t cache_nbr_entries(const cache *c);

/* The current bank's positions, read once without the retry protocol (for
 * diagnostics, where an occasional inconsistent picture is accepted). */
void cache_positions_once(const cache *c, uint32_t *oldest, uint32_t *next_write);
kelvane_timestamp entry_timestamp(const cache *c, uint32_t pos);

} // namespace kelvane

#endif
