/*
 * subscription/subscriber_list.h - the two subscriber lists of a cache.
 *
 * Every change of the lists happens under lock_subscriber_list. Writers'
 * notification passes walk callback_subscribers without the lock, so an
 * entry unlinked from it is released only after wait_for_walkers.
 */
#ifndef KELVANE_SUBSCRIPTION_SUBSCRIBER_LIST_H
#define KELVANE_SUBSCRIPTION_SUBSCRIBER_LIST_H

#include "store/cache.h"

namespace kelvane {

/* Takes and releases c->subscriber_lock (interrupts disabled). Never waits
 * for writers. */
kvp_irqflags lock_subscriber_list(cache *c);
void unlock_subscriber_list(cache *c, kvp_irqflags flags);

/* List primitives. REQUIRES: lock_subscriber_list held. Unlinking leaves
 * the entry's own next as it was (a pass may stand on the entry). */
void subscriber_list_push_front(subscriber_list *l, subscriber_entry *e);
void subscriber_list_unlink(subscriber_list *l, subscriber_entry *e);

/* The ticket of an unsubscriber that unlinked an entry from
 * callback_subscribers. REQUIRES: lock_subscriber_list held (the same hold
 * as the unlink). */
uint32_t take_unsubscribe_turn(cache *c);

/* Returns once no notification pass that began before the unlink that took
 * `ticket` can still reach the unlinked entry; then it may be released.
 * Waits only for the passes running when it flips the walker phase (and
 * for the unsubscribers of c ahead of it, each as long), never for a
 * moment without passes. Never sleeps in the kernel (spins); must not be
 * called with subscriber_lock held, from a data callback of c, nor from a
 * context that interrupted a writer of c in its pass. */
void wait_for_walkers(cache *c, uint32_t ticket);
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
