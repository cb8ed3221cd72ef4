/*
 * store/registry.h - the channel table and the registry of named caches.
 *
 * The module owns `caches`, an array of nbr_channels channel records fixed
 * at load. Caches are found by name or by (index, channel); a name not yet
 * known gets a new, unallocated cache record (a placeholder). Records live
 * until unload. Names count up to their first name_len characters.
 */
#ifndef KELVANE_STORE_REGISTRY_H
#define KELVANE_STORE_REGISTRY_H

#include "store/cache.h"

namespace kelvane {

/* Set at load before any node or exported function is live; constant until
 * unload. */
extern channel *caches;
extern uint32_t nbr_channels;

/* Allocates and initialises the channel table of n channels (no devices
 * yet). Context: may sleep. Returns 0, or err_nomem with nothing changed. */
int32_t channels_create(uint32_t n);
/* Releases every cache of the channel: subscriber entries, marker (removed
 * from ch->device, which must still exist), ring, record; then the cache
 * table. Context: may sleep; nothing else may use the channel. */
void channel_release_caches(channel *ch);
/* Releases the channel table itself, after every channel's caches. */
void channels_free(void);

/* The cache of that name in the channel, or none. Never blocks.
 * Context: any. */
cache *lookup(const char *name, channel *ch);
/* lookup_idx for positions past the direct ones, through the RCU table. */
cache *lookup_idx_table(channel *ch, uint32_t idx);

/* The cache at that position, or none (channel or index out of range, or an
 * empty position). Never blocks. Context: any. Inline: every write and read
 * starts here, and the first direct_slots positions need one load. */
static inline cache *lookup_idx(uint32_t idx, uint32_t ch_nr)
{
	if (ch_nr >= nbr_channels)
		return nullptr;
	channel *ch = &caches[ch_nr];
	/* Acquire pairs with the release store that published the record. */
	if (idx < direct_slots)
		return kvp_load_acquire(&ch->direct[idx]); /* barrier: registry.direct-acquire */
	return lookup_idx_table(ch, idx);
}
/* Whether a new cache may take that name: none of its first name_len
 * characters is a control character (below 0x20, or 0x7f). The dump
 * prints names into the kernel log and the markers make them sysfs file
 * names, so a name could otherwise start log lines of its own. */
bool name_acceptable(const char *name);

/* The existing cache of that name, or a new placeholder; none when the
 * channel is out of range, the name is not acceptable for a new cache, or
 * memory is short (nothing is changed then).
 * A new record, and a larger table for it, are charged as `charge` says.
 * Context: may sleep (takes the channel lock, waits for a grace period). */
cache *_kelvane_find_or_create(const char *name, uint32_t channel, kvp_charge charge);

/* Copies at most `max` characters of src (stopping at NUL) and always
 * NUL-terminates dst, which has room for max + 1 bytes. */
void copy_name(char *dst, const char *src, uint32_t max);

} // namespace kelvane

#endif
