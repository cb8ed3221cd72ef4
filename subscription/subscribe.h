/*
 * subscription/subscribe.h - module-internal side of subscriptions and of
 * the producer's subscribers callback (the exported functions are declared
 * in kelvane/kelvane.h).
 */
#ifndef KELVANE_SUBSCRIPTION_SUBSCRIBE_H
#define KELVANE_SUBSCRIPTION_SUBSCRIBE_H

#include "store/cache.h"

namespace kelvane {

/* Installs (or clears, with callback none) the cache's subscribers callback
 * without calling it. Context: may sleep. */
void _kelvane_register_subscribers_callback(cache *c, kelvane_subscribers_cb callback,
                                            void *priv);

/* Clears the subscribers callback only if it is still (callback, priv), so a
 * producer that leaves does not silence another that took the cache over.
 * Context: may sleep. */
void clear_subscribers_callback_if(cache *c, kelvane_subscribers_cb callback, void *priv);

/* Unlinks and releases every subscriber entry of the cache (unload only). */
void release_subscribers(cache *c);

} // namespace kelvane

#endif
