/*
 * subscription/subscriber_list.cpp - the two subscriber lists of a cache:
 * doubly linked, newest subscription at the head, changed only under
 * subscriber_lock while no writer is notifying.
 */
#include "subscription/subscriber_list.h"

namespace kelvane {

kvp_irqflags lock_subscriber_list(cache *c)
{
	for (;;) {
		kvp_irqflags flags = kvp_spin_lock_irqsave(&c->subscriber_lock);
		/* notifying only changes under the lock: a writer that starts a
		 * pass after we release waits for nothing, but reads the list
		 * only after taking the lock itself, i.e. after our change. */
		if (c->notifying == 0)
			return flags;
		kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);
		kvp_cpu_relax();
	}
}

void unlock_subscriber_list(cache *c, kvp_irqflags flags)
{
	kvp_spin_unlock_irqrestore(&c->subscriber_lock, flags);
}

void subscriber_list_push_front(subscriber_list *l, subscriber_entry *e)
{
	subscriber_entry *first = kvp_load_relaxed(&l->first);
	e->prev = nullptr;
	e->next = first;
	if (first)
		first->prev = e;
	/* Relaxed: writers peek at the head without the lock only to skip an
	 * empty list, and read the entries after taking the lock. */
	kvp_store_relaxed(&l->first, e);
}

void subscriber_list_unlink(subscriber_list *l, subscriber_entry *e)
{
	if (e->prev)
		e->prev->next = e->next;
	else
		kvp_store_relaxed(&l->first, e->next);
	if (e->next)
		e->next->prev = e->prev;
	e->next = e->prev = nullptr;
}

subscriber_entry *subscriber_list_find(const subscriber_list *l, kelvane_data_cb callback,
                                       const void *priv)
{
	for (subscriber_entry *e = kvp_load_relaxed(&l->first); e; e = e->next)
		if (e->callback == callback && e->priv == priv)
			return e;
	return nullptr;
}

} // namespace kelvane
