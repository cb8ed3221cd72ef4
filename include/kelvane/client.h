/*
 * client.h - libkelvane-client: the control commands of a channel's node
 * (/dev/kelvaneN) as plain C calls, for programs that read or write caches
 * from user space without filling ioctl records themselves.
 *
 * A node is an int descriptor from kelvane_client_open. Every call returns
 * a value >= 0 on success or a negative errno (-2 ENOENT, -5 EIO a node's
 * answer out of bounds, -9 EBADF, -11 EAGAIN nothing to read or no ring
 * yet, -12 ENOMEM, -14 EFAULT, -17 EEXIST, -22 EINVAL, -36 ENAMETOOLONG,
 * -62 ETIME timed out), never -1 with errno set; the store's own numbers
 * come back unchanged.
 *
 * One interface, two libraries, chosen at link time:
 *   libkelvane-client       (pkg-config kelvane-client, CMake
 *                           kelvane::client): the real nodes through
 *                           open(2), ioctl(2) and poll(2); libc only, so it
 *                           links statically for any target;
 *   libkelvane-client-host  (kelvane-client-host, kelvane::client_host):
 *                           the user-space edition's in-process stand-in
 *                           (include/kelvane/host.h) over libkelvane; the
 *                           program loads the store first with
 *                           kelvane_host_load.
 *
 * Context: any thread; calls on one node from several threads are as safe
 * as the ioctls they make. kelvane_client_wait and kelvane_client_wait_until
 * sleep; the others sleep only as long as the command itself.
 */
#ifndef KELVANE_CLIENT_H
#define KELVANE_CLIENT_H

#include "kelvane.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest cache name, in characters, that the store keeps whole and
 * listing gives back whole. Every call that takes a name refuses a longer
 * one with -ENAMETOOLONG rather than cut it: two names alike up to there
 * would otherwise meet in one cache. */
#define KELVANE_CLIENT_NAME_MAX 20

/* ---- nodes ---------------------------------------------------------------- */

/* Opens a node by path ("/dev/kelvane0"): a descriptor >= 0, or -errno
 * (-ENOENT: no such node, -EACCES). Opens read-only where read-write is
 * refused: no command needs write access. */
int kelvane_client_open(const char *path);
/* Opens /dev/kelvane<channel>. */
int kelvane_client_open_channel(uint32_t channel);
/* Releases the node and every subscription made through it: 0 or -EBADF. */
int kelvane_client_close(int node);

/* ---- caches --------------------------------------------------------------- */

/* Creates a cache of nbr_entries ring slots of entry_size bytes (a ring of
 * N slots holds N - 1 entries; 1 counts as 2), or finds one of that name
 * (nbr_entries 0: find, or create a placeholder only). An allocated cache
 * keeps its geometry: asking for another is -EEXIST. The cache's index
 * >= 0, or -EINVAL (a ring beyond the store's limits: 2^24 slots, 64 MiB;
 * an empty name; a name with a control character), -ENOMEM (no memory for
 * the ring or the name's record; nothing is created), -ENAMETOOLONG (a
 * name longer than KELVANE_CLIENT_NAME_MAX). */
int32_t kelvane_client_create(int node, const char *name, uint32_t entry_size,
                              uint32_t nbr_entries);

#define KELVANE_CLIENT_NOTIFY 1u /* the node becomes readable on writes */
#define KELVANE_CLIENT_CREATE 2u /* a new name gets a placeholder cache */

/* Subscribes the node to the cache `name`: its index >= 0, or -EINVAL (no
 * such cache and no KELVANE_CLIENT_CREATE, unknown flags, an empty name),
 * -EEXIST (already subscribed through this node with
 * KELVANE_CLIENT_NOTIFY; without it the index comes back again),
 * -ENAMETOOLONG. */
int32_t kelvane_client_subscribe(int node, const char *name, unsigned int flags);
int32_t kelvane_client_unsubscribe(int node, uint32_t idx);
/* For a cache this node created: whether a subscriber on it makes the
 * node writable (POLLOUT); on when created. 0 (also for other caches). */
int32_t kelvane_client_set_notify(int node, uint32_t idx, int on);

/* Writes one entry (entry_size bytes from data); timestamp 0.0 means now.
 * The cache's subscriber count >= 0, or -EAGAIN (no ring yet). */
int32_t kelvane_client_write(int node, uint32_t idx, const void *data,
                             struct kelvane_timestamp timestamp);

/* Reads one entry in mode MODE_OLDEST, MODE_LATEST, MODE_NEXT or
 * MODE_CLOSEST into buf (entry_size bytes). For MODE_CLOSEST *timestamp is
 * the time asked for; on success it holds the entry's. 1 when newer
 * entries follow the one read, 0 when it is the newest; or -EAGAIN
 * (nothing to read, no ring yet), -EINVAL (not subscribed, bad mode, no
 * timestamp or buf), -EFAULT (buf not writable). */
int32_t kelvane_client_read(int node, uint32_t idx, int32_t mode,
                            struct kelvane_timestamp *timestamp, void *buf);
/* Reads up to B = *nbr_before entries up to the anchor and up to
 * A = *nbr_after after it; timestamps[0] carries the requested time for
 * MODE_CLOSEST. buf has room for B + A entries (slot k at k * entry_size)
 * and timestamps for as many stamps. On success the counts hold what was
 * obtained, b and a, and the filled slots are B - b .. B + a - 1 in time
 * order: the entry nearest the anchor in slot B - 1, the after-entries
 * from slot B on. With b < B the first B - b slots are not written. 1 when
 * newer entries follow the last one read, 0 when not, or -errno as for a
 * read; -EINVAL also for a negative count (nothing is read then). */
int32_t kelvane_client_read_chunk(int node, uint32_t idx, int32_t mode,
                                  struct kelvane_timestamp *timestamps, void *buf,
                                  int32_t *nbr_before, int32_t *nbr_after);
/* Entries this node's subscription to idx lost since the previous call or
 * the subscription, whether a read already moved past them or not.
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
 * Or -EINVAL (not subscribed), -EAGAIN (no ring), -ENOTTY (a module without
 * the count). */
int32_t kelvane_client_lost(int node, uint32_t idx);

/* ---- listing -------------------------------------------------------------- */

struct kelvane_cache_info {
	uint32_t idx;
	char name[KELVANE_CLIENT_NAME_MAX + 1]; /* up to 20 characters, NUL-terminated */
	int allocated;                          /* 0: a placeholder, no ring yet */
	uint32_t entry_size;                    /* if allocated */
	uint32_t max_entries;                   /* ring slots, if allocated */
	uint32_t nbr_entries;                   /* entries held, if allocated */
	int32_t nbr_subscribers;
};

/* The highest cache index the channel has handed out (0 when none yet):
 * caches live at 0..max_idx, some indexes possibly empty. */
int32_t kelvane_client_max_idx(int node);
/* The cache at idx: 0, or -ENOENT when the channel has none there. */
int32_t kelvane_client_info(int node, uint32_t idx, struct kelvane_cache_info *info);
/* Finds a cache by name without subscribing: 0, or -ENOENT (-EINVAL: an
 * empty name; -ENAMETOOLONG). Matches the whole name, all of its up to 20
 * characters: "ab" does not find "abc". */
int32_t kelvane_client_find(int node, const char *name, struct kelvane_cache_info *info);
/* Logs every cache of the channel to the kernel log. */
int32_t kelvane_client_dump(int node);

/* ---- waiting -------------------------------------------------------------- */

/* Waits until a write to a cache this node subscribed to with
 * KELVANE_CLIENT_NOTIFY makes the node readable (once per burst of
 * writes). 1 readable, 0 timed out, or -errno (-EINTR: a signal, -EBADF:
 * not an open node, a negative one too). timeout_ms < 0 waits for ever. */
int kelvane_client_wait(int node, int timeout_ms);

/* ---- time alignment across caches ----------------------------------------- */

struct kelvane_aligned {
	int32_t result;                     /* 0, or the read's -errno */
	struct kelvane_timestamp timestamp; /* the entry's, when result is 0 */
	int64_t distance_usec;              /* entry's time minus the time asked */
};

/* For each of the n subscribed caches idx[i], reads the entry nearest t
 * into bufs[i] and fills out[i]. 0 when every cache gave one; otherwise the
 * error of the first failed cache in idx's order (each out[i].result says
 * which failed; the others are read all the same). Each read moves that
 * subscription's position for MODE_NEXT as a read does. */
int32_t kelvane_client_closest(int node, const uint32_t *idx, size_t n,
                               struct kelvane_timestamp t, void *const *bufs,
                               struct kelvane_aligned *out);
/* Waits until each of the n subscribed caches holds an entry stamped at or
 * after t: 0, -ETIME when timeout_ms ran out first (< 0: for ever), or the
 * -errno of a failed check (-EINVAL: a cache the channel does not have,
 * -EBADF, -ENOMEM). Wakes on the node's notifications and, for caches
 * subscribed without them, checks again every 50 ms. A placeholder counts
 * as not there yet; a cache with a ring is read in MODE_LATEST into a
 * buffer of its entry size, which moves its MODE_NEXT position as such a
 * read does. */
int kelvane_client_wait_until(int node, const uint32_t *idx, size_t n,
                              struct kelvane_timestamp t, int timeout_ms);

/* ---- raw commands --------------------------------------------------------- */

/* The transport under the calls above, for programs (and test suites) that
 * issue commands with records of their own: the command's result, -errno. */
long kelvane_client_ioctl(int node, unsigned long cmd, void *record);
/* poll(2) on one node: the ready events among `events` (POLLIN, POLLOUT,
 * and POLLERR/POLLHUP), 0 on timeout, or -errno (-EBADF: not an open
 * node, a negative one too). */
int kelvane_client_poll(int node, short events, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_CLIENT_H */
