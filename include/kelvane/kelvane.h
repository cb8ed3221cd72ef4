/*
 * kelvane.h - the store's exported interface, for C and C++ callers in the
 * kernel and in user space (libkelvane).
 *
 * Producers create a cache (a named ring of fixed-size, time-stamped entries
 * in a channel) and write to it; consumers subscribe by name and read through
 * the Handle they get. Results are signed: >= 0 success, a negative error
 * number on failure (-11 EAGAIN no ring yet or nothing to read, -12 ENOMEM,
 * -14 EFAULT, -17 EEXIST, -22 EINVAL).
 *
 * Reads never take a lock and never make a writer wait. MODE_NEXT goes by
 * write number: it restarts at the oldest entry exactly when entries were
 * lost since the Handle's last read (kelvane_lost says how many). An empty
 * ring has no entry for any mode (-11). A read that is overtaken by writers
 * on each of its attempts (a window of nearly the whole ring under a
 * writer writing flat out) gives up with -11; calling again retries.
 *
 * Context: kelvane_write, kelvane_read, kelvane_read_chunk, kelvane_lost and
 * kelvane_unsubscribe never sleep and may be called from any context;
 * kelvane_create, kelvane_subscribe and kelvane_register_subscribers_callback
 * may sleep. Data callbacks run in the writer's context, with no store lock
 * held; they must not subscribe to, unsubscribe from or write to the cache
 * that calls them.
 */
#ifndef KELVANE_KELVANE_H
#define KELVANE_KELVANE_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#elif defined(__KERNEL__)
/* C++ objects inside the module cannot include kernel headers; the
 * compiler's own type names are the ones the kernel's typedefs resolve to. */
typedef __UINT32_TYPE__ uint32_t;
typedef __INT32_TYPE__ int32_t;
typedef __INT64_TYPE__ int64_t;
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct kelvane_timestamp {
	uint32_t sec;
	uint32_t usec;
};

#define MODE_OLDEST 0
#define MODE_LATEST 1
#define MODE_NEXT 2
#define MODE_CLOSEST 3

typedef void (*kelvane_data_cb)(void *priv, uint32_t channel,
                                struct kelvane_timestamp timestamp, const void *data);
typedef void (*kelvane_subscribers_cb)(void *priv, uint32_t channel);

struct kelvane_handle {
	uint32_t idx;
	int32_t last_idx;
	uint32_t channel;
	struct kelvane_timestamp last_timestamp;
	kelvane_data_cb callback;
	void *priv;
};

int32_t kelvane_create(const char *name, uint32_t channel, uint32_t entry_size,
                       uint32_t nbr_entries);
int32_t kelvane_write(uint32_t idx, uint32_t channel, const void *data,
                      struct kelvane_timestamp timestamp);
struct kelvane_handle *kelvane_subscribe(const char *name, uint32_t channel,
                                         kelvane_data_cb callback, void *priv);
int32_t kelvane_unsubscribe(struct kelvane_handle *handle, kelvane_data_cb callback, void *priv);
int32_t kelvane_read(struct kelvane_handle *handle, int32_t mode,
                     struct kelvane_timestamp *timestamp, void *buf);
int32_t kelvane_read_chunk(struct kelvane_handle *handle, int32_t mode,
                           struct kelvane_timestamp *timestamps, void *buf,
                           int32_t *nbr_before, int32_t *nbr_after);
int32_t kelvane_register_subscribers_callback(uint32_t idx, uint32_t channel,
                                              kelvane_subscribers_cb callback, void *priv);
/* How many entries the Handle lost since the previous kelvane_lost (or,
 * before the first, since it subscribed), whether a read already moved
 * past them (a MODE_NEXT read after a loss restarts at the oldest entry)
 * or not.
 * Lost are the entries written after the subscription that were
 * overwritten before any read returned them. Not lost: entries a read
 * returned; entries a MODE_LATEST or MODE_CLOSEST read jumped over, with
 * the point it moved to (a skip by choice); entries already written when
 * the Handle subscribed, even if overwritten before its first read. A read
 * that moves the Handle back (MODE_OLDEST, or MODE_CLOSEST to an older
 * time) rewinds its position only: entries it had passed are not counted
 * again. Each lost entry is told once, by write number whatever the
 * timestamps, exactly however many writes pass (the count is 64-bit); at
 * most INT32_MAX per call, the rest with the next calls. A read or a count
 * whose record does not reach the caller changes nothing.
 * -22 missing handle or no such cache, -11 the cache has no ring. It
 * updates the Handle: like a read, one caller at a time. Never sleeps. */
int32_t kelvane_lost(struct kelvane_handle *handle);

/* The fuzz build flags every unsigned wrap; these wrap on purpose. */
#if defined(__clang__)
#define KELVANE_WRAPS __attribute__((no_sanitize("unsigned-integer-overflow")))
#else
#define KELVANE_WRAPS
#endif

/* The signed distance MODE_CLOSEST goes by, in microseconds: entry minus
 * requested. The seconds and the microseconds are each subtracted in 32-bit
 * wrap-around arithmetic and sign-extended, so times on either side of a
 * 32-bit seconds wrap stay neighbours; the seconds count a million
 * microseconds each. No division; usable from any context. */
KELVANE_WRAPS static inline int64_t kelvane_distance_us(struct kelvane_timestamp entry,
                                                        struct kelvane_timestamp requested)
{
	return (int64_t)(int32_t)(entry.usec - requested.usec) +
	       (int64_t)(int32_t)(entry.sec - requested.sec) * 1000000;
}

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_KELVANE_H */
