/*
 * store/write.h - appending an entry to a cache.
 */
#ifndef KELVANE_STORE_WRITE_H
#define KELVANE_STORE_WRITE_H

#include "store/cache.h"

namespace kelvane {

/* Copies entry_size bytes from data into the next slot, stamps it (0.0 means
 * now, from the monotonic clock), publishes it and calls every data callback
 * of the cache. Returns the number of subscribers after the callbacks ran,
 * err_inval (no such cache), err_again (no ring), err_fault (from_user and
 * the user payload cannot be read) or err_nomem (from_user, a payload too
 * large for the stack and no memory for a copy); nothing is published on
 * failure.
 * Context: never sleeps when from_user is false; callable from any context
 * then. With from_user, data is a user address and the call may sleep. */
int32_t _kelvane_write(uint32_t idx, uint32_t channel, const void *data,
                       kelvane_timestamp timestamp, bool from_user);

} // namespace kelvane

#endif
