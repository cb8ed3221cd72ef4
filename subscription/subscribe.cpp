/*
 * subscription/subscribe.cpp - subscribing, unsubscribing and the
 * producer's subscribers callback.
 *
 * A subscription with a data callback goes into callback_subscribers and is
 * called on every write; one with only a priv goes into plain_subscribers
 * and is just counted; one with neither is a bare reader, in no list. At
 * most one entry per (callback, priv) and one plain entry per priv exist.
 *
 * Everything a subscription needs is allocated before anything is looked
 * up or created, so a shortage of memory changes nothing; the duplicate
 * test and the insertion happen in one hold of the list lock, so two
 * identical subscriptions racing cannot both get in. Subscribing never
 * waits for writers; unsubscribing from the callback list waits for the
 * notification passes that were running at its unlink (wait_for_walkers).
 *
 * The first counted subscriber calls the cache's subscribers callback,
 * under subscriber_callback_lock and outside subscriber_lock.
 */
#include "subscription/subscribe.h"

#include "store/errors.h"
#include "store/handle.h"
#include "store/read.h"
#include "store/registry.h"
#include "subscription/subscriber_list.h"

namespace kelvane {

namespace {

/* Calls the installed subscribers callback, if any.
 * Context: may sleep (takes subscriber_callback_lock). */
void call_subscribers_callback(cache *c, uint32_t channel)
{
	kvp_mutex_lock(&c->subscriber_callback_lock);
	if (c->subscribers_callback)
		c->subscribers_callback(c->subscribers_callback_priv, channel);
	kvp_mutex_unlock(&c->subscriber_callback_lock);
}

} // namespace

void _kelvane_register_subscribers_callback(cache *c, kelvane_subscribers_cb callback, void *priv)
{
	kvp_mutex_lock(&c->subscriber_callback_lock);
	c->subscribers_callback = callback;
	c->subscribers_callback_priv = priv;
	kvp_mutex_unlock(&c->subscriber_callback_lock);
}

void clear_subscribers_callback_if(cache *c, kelvane_subscribers_cb callback, void *priv)
{
	kvp_mutex_lock(&c->subscriber_callback_lock);
	if (c->subscribers_callback == callback && c->subscribers_callback_priv == priv) {
		c->subscribers_callback = nullptr;
		c->subscribers_callback_priv = nullptr;
	}
	kvp_mutex_unlock(&c->subscriber_callback_lock);
}

void release_subscribers(cache *c)
{
	subscriber_list *lists[] = {&c->callback_subscribers, &c->plain_subscribers};
	for (subscriber_list *l : lists) {
		while (subscriber_entry *e = kvp_load_relaxed(&l->first)) {
			subscriber_list_unlink(l, e);
			kvp_free(e);
		}
	}
	kvp_store_relaxed(&c->nbr_subscribers, 0);
}

} // namespace kelvane

using namespace kelvane;

kelvane_handle *kelvane::subscribe_or_error(const char *name, uint32_t channel,
                                            kelvane_data_cb callback, void *priv,
                                            kvp_charge charge, int32_t *err)
{
	*err = err_inval;
	/* No cache has a name a new one may not take: such a name finds
	 * nothing and creates nothing. */
	if (!name || channel >= nbr_channels || !name_acceptable(name))
		return nullptr;
	bool counted = callback || priv;
	/* The store's record, whose first part is the caller's Handle: one
	 * cache line of its own (64 bytes on a 64-byte boundary), so readers
	 * on different processors never share a line of their Handles. */
	handle_state *hs = (handle_state *)kvp_zalloc_large(sizeof *hs, charge);
	kelvane_handle *h = hs ? &hs->pub : nullptr;
	subscriber_entry *e = counted ? (subscriber_entry *)kvp_zalloc(sizeof *e, charge) : nullptr;
	*err = err_nomem;
	if (!h || (counted && !e))
		goto fail;

	{
		cache *c = _kelvane_find_or_create(name, channel, charge);
		if (!c)
			goto fail; /* the channel is in range: out of memory */
		h->idx = c->idx;
		h->last_idx = -1;
		/* Losses count from here: what was written before the
		 * subscription is not the Handle's loss. */
		if (cache_allocated(c))
			hs->last_count = hs->counted_to = cache_view(c).count;
		h->channel = channel;
		h->callback = callback;
		h->priv = priv;
		if (!counted)
			return h; /* a bare reader: in no list, not counted */

		e->priv = priv;
		e->callback = callback;
		subscriber_list *l = callback ? &c->callback_subscribers : &c->plain_subscribers;
		kvp_irqflags flags = lock_subscriber_list(c);
		if (subscriber_list_find(l, callback, priv)) {
			unlock_subscriber_list(c, flags);
			*err = err_exist;
			goto fail;
		}
		subscriber_list_push_front(l, e);
		/* Changes happen under the lock; relaxed atomics because writers
		 * and INFO read the count without it. */
		int32_t count = kvp_load_relaxed(&c->nbr_subscribers) + 1;
		kvp_store_relaxed(&c->nbr_subscribers, count);
		unlock_subscriber_list(c, flags);
		if (count == 1)
			call_subscribers_callback(c, channel);
		return h;
	}

fail:
	kvp_free(e);
	kvp_free_large(h);
	return nullptr;
}

extern "C" struct kelvane_handle *kelvane_subscribe(const char *name, uint32_t channel,
                                                    kelvane_data_cb callback, void *priv)
{
	int32_t err;
	return subscribe_or_error(name, channel, callback, priv, KVP_CHARGE_KERNEL, &err);
}

extern "C" int32_t kelvane_unsubscribe(struct kelvane_handle *h, kelvane_data_cb callback,
                                       void *priv)
{
	/* The subscription is identified by the Handle itself; the two
	 * arguments are part of the interface and not needed. */
	(void)callback;
	(void)priv;
	if (!h)
		return err_inval;
	cache *c = lookup_idx(h->idx, h->channel);
	if (!c)
		return err_inval; /* the Handle is not released */

	subscriber_entry *e = nullptr;
	if (h->callback || h->priv) {
		subscriber_list *l = h->callback ? &c->callback_subscribers : &c->plain_subscribers;
		bool walked = false; /* e is in the list writers walk */
		uint32_t ticket = 0;
		kvp_irqflags flags = lock_subscriber_list(c);
		e = subscriber_list_find(l, h->callback, h->priv);
		if (e) {
			subscriber_list_unlink(l, e);
			kvp_store_relaxed(&c->nbr_subscribers,
			                  kvp_load_relaxed(&c->nbr_subscribers) - 1);
			walked = l == &c->callback_subscribers;
			if (walked)
				ticket = take_unsubscribe_turn(c);
		}
		unlock_subscriber_list(c, flags);
		/* Passes that began before the unlink may still call e: wait
		 * for those (only those), so that none runs after we return. */
		if (walked)
			wait_for_walkers(c, ticket);
	}
	kvp_free(e);
	kvp_free_large(h);
	return 0;
}

extern "C" int32_t kelvane_register_subscribers_callback(uint32_t idx, uint32_t channel,
                                                         kelvane_subscribers_cb callback,
                                                         void *priv)
{
	cache *c = lookup_idx(idx, channel);
	if (!c)
		return err_inval;
	/* Installing on a cache that already has subscribers calls the new
	 * callback at once; one hold of the mutex makes the install and that
	 * call a unit, so no other installer can come between them. */
	kvp_mutex_lock(&c->subscriber_callback_lock);
	c->subscribers_callback = callback;
	c->subscribers_callback_priv = priv;
	if (callback && kvp_load_relaxed(&c->nbr_subscribers) > 0)
		callback(priv, channel);
	kvp_mutex_unlock(&c->subscriber_callback_lock);
	return 0;
}
