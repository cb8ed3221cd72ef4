/*
 * device/dump.cpp - the DUMP command: a human-readable picture of every
 * channel in the kernel log, in fixed line formats:
 *
 *   Channel: <i> \n
 *   Cache: <idx> (<name>)\n
 *     Entry size: <n>\n
 *     Max entries: <n>\n
 *     Subscribers:\n
 *       callback: <ptr>, priv: <value>\n      one per subscriber
 *     Nbr entries: <n>\n                      allocated caches only
 *       Entry <pos> timestamp <sec>.<usec, 6 digits>\n
 *
 * The subscriber line is the platform's (kvp_log_subscriber): the kernel
 * shows both values in its hashed pointer form. Ring positions are read
 * once without the readers' retry: a write during the dump may make its
 * entry list inconsistent, which is accepted for a diagnostic.
 */
#include "device/dump.h"

#include "store/read.h"
#include "store/registry.h"
#include "subscription/subscriber_list.h"

namespace kelvane {

namespace {

/* Context: may take c's subscriber lock (never waits for writers: they
 * do not change the lists). */
void dump_cache(cache *c)
{
	kvp_log("Cache: %d (%s)\n", (int)c->idx, c->name);
	bool allocated = cache_allocated(c);
	/* A placeholder's geometry is 0 until the ring exists. */
	kvp_log("  Entry size: %d\n", allocated ? (int)c->entry_size : 0);
	kvp_log("  Max entries: %d\n", allocated ? (int)c->max_entries : 0);
	kvp_log("  Subscribers:\n");
	kvp_irqflags flags = lock_subscriber_list(c);
	for (subscriber_entry *e = subscriber_list_first(&c->callback_subscribers); e;
	     e = kvp_load_relaxed(&e->next))
		kvp_log_subscriber((const void *)(uintptr_t)e->callback, e->priv);
	for (subscriber_entry *e = subscriber_list_first(&c->plain_subscribers); e;
	     e = kvp_load_relaxed(&e->next))
		kvp_log_subscriber(nullptr, e->priv);
	unlock_subscriber_list(c, flags);
	if (!allocated)
		return;

	uint32_t n = c->max_entries, oldest, next_write;
	cache_positions_once(c, &oldest, &next_write);
	kvp_log("  Nbr entries: %d\n", (int)((next_write + n - oldest) % n));
	for (uint32_t k = oldest; k != next_write; k = (k + 1) % n) {
		kelvane_timestamp ts = entry_timestamp(c, k);
		/* Both fields are unsigned: a stamp past 2^31 s prints as it is. */
		kvp_log("    Entry %d timestamp %u.%06u\n", (int)k, (unsigned)ts.sec,
		        (unsigned)ts.usec);
	}
}

} // namespace

void dump_state(void)
{
	for (uint32_t i = 0; i < nbr_channels; i++) {
		kvp_log("Channel: %d \n", (int)i);
		/* Acquire pairs with the release store of table_size when the
		 * table grows; lookup_idx reads the array under the read side. */
		uint32_t size = kvp_load_acquire(&caches[i].table_size);
		for (uint32_t j = 0; j < size; j++) {
			cache *c = lookup_idx(j, i);
			if (c)
				dump_cache(c);
		}
	}
}

} // namespace kelvane
