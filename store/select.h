/*
 * store/select.h - choosing the ring position a read starts from.
 */
#ifndef KELVANE_STORE_SELECT_H
#define KELVANE_STORE_SELECT_H

#include "store/cache.h"

namespace kelvane {

/* Turns a read mode into a position of bank `bank`, or -1 for an invalid
 * mode. The result may equal next_write[bank]: then no entry exists.
 * `distance` (entry minus requested, in microseconds) is written only by
 * MODE_CLOSEST with a requested time other than 0.0.
 * Changes nothing else. Called inside a reader's retry loop: it may read a
 * bank that is being rewritten, so every value it returns is only trusted
 * once the bank's sequence count is confirmed unchanged.
 * oldest/next_write are the bank's positions as the caller snapshotted them. */
int32_t find_element(const cache *c, int32_t mode, uint32_t req_sec, uint32_t req_usec,
                     const kelvane_handle *h, int64_t *distance, uint32_t oldest,
                     uint32_t next_write);

} // namespace kelvane

#endif
