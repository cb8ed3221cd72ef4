/*
 * subscription/subscriber_list.h - the two subscriber lists of a cache.
 *
 * Every change of the lists goes through lock_subscriber_list, which waits
 * until no writer is walking callback_subscribers.
 */
#ifndef KELVANE_SUBSCRIPTION_SUBSCRIBER_LIST_H
#define KELVANE_SUBSCRIPTION_SUBSCRIBER_LIST_H

#include "store/cache.h"

namespace kelvane {

/* Returns holding c->subscriber_lock (interrupts disabled) at a moment when
 * no writer is notifying. Never sleeps; spins while writers notify, so it
 * must not be called from a data callback of c, nor from a context that
 * interrupted a writer of c. */
kvp_irqflags lock_subscriber_list(cache *c);
void unlock_subscriber_list(cache *c, kvp_irqflags flags);

/* List primitives. REQUIRES: lock_subscriber_list held. */
void subscriber_list_push_front(subscriber_list *l, subscriber_entry *e);
void subscriber_list_unlink(subscriber_list *l, subscriber_entry *e);
/* The entry with that callback and priv (plain list: callback none). */
subscriber_entry *subscriber_list_find(const subscriber_list *l, kelvane_data_cb callback,
                                       const void *priv);
/* Head first. REQUIRES: lock held, or a notification pass in progress. */
static inline subscriber_entry *subscriber_list_first(const subscriber_list *l)
{
	return kvp_load_relaxed(&l->first);
}

} // namespace kelvane

#endif
