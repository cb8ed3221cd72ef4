/*
 * subscription/subscriber_list.cpp - the two subscriber lists of a cache:
 * doubly linked, newest subscription at the head, changed only under
 * subscriber_lock. Writers' notification passes walk callback_subscribers
 * without the lock while it changes (cache.h says how an unlinked entry
 * outlives the passes that may still reach it).
 */
#include "subscription/subscriber_list.h"

namespace kelvane {

kvp_irqflags lock_subscriber_list(cache *c)
{
	return kvp_spin_lock_irqsave(&c->subscriber_lock);
}

void unlock_subscriber_list(cache *c, kvp_irqflags flags)
{
	kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);
}

void subscriber_list_push_front(subscriber_list *l, subscriber_entry *e)
{
	subscriber_entry *first = kvp_load_relaxed(&l->first);
	e->prev = nullptr;
	kvp_store_relaxed(&e->next, first);
	if (first)
		first->prev = e;
	/* Relaxed: a pass that took the head before this store does not see
	 * the entry (it was subscribed after that pass began), and one that
	 * takes it later does so under the lock, which orders the entry's
	 * contents before. The unlocked peek in notify() only skips an empty
	 * list. */
	kvp_store_relaxed(&l->first, e);
}

void subscriber_list_unlink(subscriber_list *l, subscriber_entry *e)
{
	subscriber_entry *next = kvp_load_relaxed(&e->next);
	/* Relaxed: a pass reading the link sees e or e's successor, both
	 * linked before that pass began (see notify_pass). */
	if (e->prev)
		kvp_store_relaxed(&e->prev->next, next);
	else
		kvp_store_relaxed(&l->first, next);
	if (next)
		next->prev = e->prev;
	/* e's own next stays: a pass standing on e goes on from it. */
	e->prev = nullptr;
}

KVP_WRAPS uint32_t take_unsubscribe_turn(cache *c)
{
	return c->unsubscribe_ticket++; /* tickets wrap; only compared for equality */
}

KVP_WRAPS void wait_for_walkers(cache *c, uint32_t ticket)
{
	/* Our turn: the unsubscriber before us has flipped and seen its old
	 * phase drain. Acquire (in kvp_wait_until) pairs with the release
	 * store of unsubscribe_serving below: the passes it waited for happen
	 * before our release of our entry too. */
	kvp_wait_until(&c->unsubscribe_serving, ticket);
	kvp_irqflags flags = kvp_spin_lock_irqsave(&c->subscriber_lock);
	uint32_t old = c->walker_phase;
	c->walker_phase = old ^ 1u;
	kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);
	/* Every pass that began before the flip, and so every pass that could
	 * reach the unlinked entry, is counted in walkers[old]; later ones go
	 * to the other count. Acquire (in kvp_wait_until) pairs with the
	 * release store that counts a pass out (notify_pass, write.cpp). */
	kvp_wait_until(&c->walkers[old], 0u);
	/* Release pairs with the next unsubscriber's acquire above. The
	 * model checks find it redundant (scripts/check-weak-memory.sh): the
	 * passes we waited for counted out under subscriber_lock, which the
	 * next unsubscriber's flip takes after them. It stays: it costs
	 * nothing and keeps the pairing local. */
	kvp_store_release(&c->unsubscribe_serving, ticket + 1u);
}

subscriber_entry *subscriber_list_find(const subscriber_list *l, kelvane_data_cb callback,
                                       const void *priv)
{
	for (subscriber_entry *e = kvp_load_relaxed(&l->first); e; e = kvp_load_relaxed(&e->next))
		if (e->callback == callback && e->priv == priv)
			return e;
	return nullptr;
}

} // namespace kelvane
