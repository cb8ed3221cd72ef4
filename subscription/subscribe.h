/*
 * subscription/subscribe.h - module-internal side of subscriptions and of
 * the producer's subscribers callback (the exported functions are declared
 * in kelvane/kelvane.h).
 */
#ifndef KELVANE_SUBSCRIPTION_SUBSCRIBE_H
#define KELVANE_SUBSCRIPTION_SUBSCRIBE_H

#include "store/cache.h"

namespace kelvane {

/* kelvane_subscribe that says why it failed: *err is err_inval (no such
 * channel, no name, a name no cache may take: name_acceptable), err_exist (already subscribed with that callback and
 * priv) or err_nomem; the store is unchanged then. The Handle, its
 * subscriber entry and a new placeholder are charged as `charge` says.
 * Context: may sleep. */
kelvane_handle *subscribe_or_error(const char *name, uint32_t channel, kelvane_data_cb callback,
                                   void *priv, kvp_charge charge, int32_t *err);

/* Installs (or clears, with callback none) the cache's subscribers callback
 * without calling it. Context: may sleep. */
void _kelvane_register_subscribers_callback(cache *c, kelvane_subscribers_cb callback, void *priv);

/* Clears the subscribers callback only if it is still (callback, priv), so a
 * producer that leaves does not silence another that took the cache over.
 * Context: may sleep. */
void clear_subscribers_callback_if(cache *c, kelvane_subscribers_cb callback, void *priv);

/* Unlinks and releases every subscriber entry of the cache (unload only). */
void release_subscribers(cache *c);

} // namespace kelvane

#endif
