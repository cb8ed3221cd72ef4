/*
 * bridge/store_link.h - every access of the bridge to a store, in one place.
 *
 * The bridge sees a store through channel nodes: it lists a channel's
 * caches, follows one cache (a subscription whose node becomes readable on
 * writes, read entry by entry in order), and writes the caches it imports.
 * The calls go through libkelvane-client, so the program's link says
 * whose nodes these are: libkelvane-client for the module's /dev/kelvaneN,
 * libkelvane-client-host for the user-space edition's in-process stand-in
 * (a store the same program loaded). Nothing else of the bridge knows the
 * client library.
 */
#ifndef KELVANE_BRIDGE_STORE_LINK_H
#define KELVANE_BRIDGE_STORE_LINK_H

#include <stddef.h>
#include <stdint.h>

#include "kelvane/kelvane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STORE_LINK_NAME_LEN 20 /* characters of a cache name that count, with the NUL */

struct store_cache_info {
	char name[STORE_LINK_NAME_LEN];
	uint32_t idx;
	uint32_t entry_size;  /* 0 while the cache is a placeholder */
	uint32_t nbr_entries; /* ring slots */
	int32_t nbr_subscribers;
};

/* Lists up to room caches of channel; the number found (may exceed room),
 * or -errno (-ENOENT: no such channel node). */
int store_list(uint32_t channel, struct store_cache_info *out, int room);

/* A followed cache: its own node, so its readiness is its own. */
struct store_follow {
	int fd;
	uint32_t idx;
	uint32_t entry_size;
	uint32_t nbr_entries;
	int32_t lost; /* entries lost the store told with the last entry given */
	/* Entries read ahead in one chunk read, handed out one by one. */
	uint8_t *batch;
	struct kelvane_timestamp *stamps;
	int32_t nbr_batched, next_batched;
	int32_t batch_lost; /* what the store told with the batch: lost before
	                     * its first entry or, by then, in front of its last */
};

/* Subscribes to cache name of channel (which must exist with a ring);
 * reads start at its oldest entry. 0 or -errno. */
int store_follow_open(uint32_t channel, const char *name,
                      struct store_follow *f);
void store_follow_close(struct store_follow *f);
/* Waits up to timeout_ms for writes: 1 written since the last wait, 0 not
 * (yet), -errno. */
int store_follow_wait(struct store_follow *f, int timeout_ms);
/* The next unread entry into buf (entry_size bytes) and its time: 1, 0 when
 * none is left, -errno. After an overwrite it resumes at the oldest entry. */
int store_follow_next(struct store_follow *f, void *buf, uint32_t *sec, uint32_t *usec);
/* Entries the subscription lost (overwritten before it read them) the
 * store told with the entry store_follow_next last gave: those skipped just
 * before it or, in a batch's first entry, already overwritten in front of
 * the batch; each lost entry is told once, so the sum over all entries is
 * exact. -1 when this store cannot tell. */
int64_t store_follow_lost(struct store_follow *f);
/* Entries already read from the store that store_follow_next has not given
 * yet: 0 when its next call reads the store again. */
int store_follow_held(const struct store_follow *f);

/* A cache this program writes. */
struct store_writer {
	int fd;
	uint32_t idx;
	uint32_t entry_size;
	uint32_t nbr_entries;
};

/* Creates (or finds, if its geometry is the same) cache name of channel.
 * 0, -EEXIST if the cache exists with another geometry, or -errno. */
int store_writer_open(uint32_t channel, const char *name,
                      uint32_t entry_size, uint32_t nbr_entries, struct store_writer *w);
void store_writer_close(struct store_writer *w);
/* Writes one entry (entry_size bytes) stamped sec.usec: the cache's
 * subscriber count then, or -errno. */
int store_writer_put(struct store_writer *w, const void *data, uint32_t sec, uint32_t usec);
/* Subscribers of the cache, or -errno. */
int store_writer_subscribers(struct store_writer *w);

#ifdef __cplusplus
}
#endif

#endif
