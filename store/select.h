/*
 * store/select.h - choosing the ring position a read starts from.
 */
#ifndef KELVANE_STORE_SELECT_H
#define KELVANE_STORE_SELECT_H

#include "store/cache.h"

namespace kelvane {

/* One bank's positions, as a reader snapshotted them. */
struct bank_view {
	uint32_t oldest;
	uint32_t next_write;
	uint32_t run_start;
};

/* Turns a read mode into a position of the bank, or -1 for an invalid
 * mode. The result may equal view.next_write: then no entry exists.
 * `distance` (entry minus requested, in microseconds) is written only by
 * MODE_CLOSEST with a requested time other than 0.0.
 * Changes nothing else. Called inside a reader's retry loop: the view may
 * be torn by a concurrent writer, so every value it returns is trusted only
 * once the bank's sequence count is confirmed unchanged; every loop is
 * bounded by the ring size whatever the view holds. */
int32_t find_element(const cache *c, int32_t mode, uint32_t req_sec, uint32_t req_usec,
                     const kelvane_handle *h, int64_t *distance, bank_view view);

/* Whether an entry stamped ts, written after the entry at prev, extends the
 * run of non-decreasing timestamps that begins at run (see select.cpp).
 * REQUIRES: the cache's write_lock held. */
bool extends_run(const cache *c, uint32_t run, uint32_t prev, kelvane_timestamp ts);

} // namespace kelvane

#endif
