/*
 * device/client.cpp - opening, polling and releasing a channel's node, and
 * the client's two callbacks.
 *
 * Readiness: user_cb (a writer's context) sets data_ready and wakes wq;
 * user_subsrciber_cb (a subscriber's context) only wakes wq. Poll registers
 * with wq before it looks at anything, so a wake-up that comes after the
 * look is never lost: the poller is already counted as waiting. POLLIN is
 * reported once per burst of writes (a poll that asks for POLLIN clears
 * data_ready; one that asks only for POLLOUT leaves it for the next);
 * POLLOUT while any notifying Registration's cache has subscribers.
 */
#include "device/client.h"

#include "store/errors.h"
#include "store/registry.h"
#include "subscription/subscribe.h"

namespace kelvane {

int kelvane_open(uint32_t minor, void **priv)
{
	/* The character device serves 256 minors whatever nbr_channels is; a
	 * node the module did not make must never index the channel table. */
	if (minor >= nbr_channels)
		return err_nodev;
	/* What a node's user makes the kernel hold is charged to it. */
	client *cl = (client *)kvp_zalloc(sizeof *cl, KVP_CHARGE_CALLER);
	if (!cl)
		return err_nomem;
	cl->channel = minor;
	kvp_waitqueue_init(&cl->wq);
	kvp_mutex_init(&cl->lock);
	*priv = cl;
	return 0;
}

int kelvane_release(void *priv)
{
	client *cl = (client *)priv;
	/* No lock: release runs when no command of the client can still run.
	 * Writers of other clients may still call user_cb for a subscription
	 * below until kelvane_unsubscribe has unlinked it; unsubscribing waits
	 * for the notification passes that began before the unlink, so none
	 * calls it once the client is gone. */
	for (uint32_t i = 0; i < cl->nbr_handles; i++) {
		if (cl->handles[i]) {
			kelvane_unsubscribe(cl->handles[i], user_cb, cl);
			cl->handles[i] = nullptr;
		}
	}
	kvp_free(cl->handles);
	cl->handles = nullptr;
	cl->nbr_handles = cl->handles_room = 0;

	/* Give up the subscribers callback only where it is still ours: a
	 * second producer that took the cache over keeps its wake-ups. */
	while (registration *r = cl->registrations) {
		clear_subscribers_callback_if(r->c, user_subsrciber_cb, cl);
		cl->registrations = r->next;
		kvp_free(r);
	}
	kvp_mutex_destroy(&cl->lock);
	kvp_waitqueue_destroy(&cl->wq);
	kvp_free(cl);
	return 0;
}

unsigned int kelvane_poll(void *priv, struct kvp_poll_ctx *pt)
{
	client *cl = (client *)priv;
	unsigned int mask = 0;

	/* First: pairs with the wake-up that follows the store in user_cb. */
	kvp_poll_wait(pt, &cl->wq);
	/* Take the flag in one step: a writer that sets it after this
	 * exchange makes the next poll readable, none is folded into this one
	 * unseen. Acquire pairs with the release in user_cb, so the reads that
	 * follow this POLLIN see every entry whose callback set the flag. A
	 * poll that does not ask for POLLIN only looks: the burst stays
	 * reported for the poll that does. */
	if (kvp_poll_requested(pt) & KVP_POLLIN) {
		if (kvp_exchange_acq_rel(&cl->data_ready, 0u))
			mask |= KVP_POLLIN;
	} else if (kvp_load_acquire(&cl->data_ready)) {
		mask |= KVP_POLLIN;
	}
	kvp_mutex_lock(&cl->lock);
	for (registration *r = cl->registrations; r; r = r->next)
		if (r->notify && kvp_load_relaxed(&r->c->nbr_subscribers) > 0)
			mask |= KVP_POLLOUT;
	kvp_mutex_unlock(&cl->lock);
	return mask;
}

void user_cb(void *priv, uint32_t channel, kelvane_timestamp timestamp, const void *data)
{
	(void)channel;
	(void)timestamp;
	(void)data;
	client *cl = (client *)priv;
	/* Release: the entry this write published is visible to a poller
	 * that takes the flag (pairs with the exchange in kelvane_poll). */
	kvp_store_release(&cl->data_ready, 1u);
	kvp_wake_up(&cl->wq);
}

void user_subsrciber_cb(void *priv, uint32_t channel)
{
	(void)channel;
	/* The subscriber count was raised before this call; the poll that the
	 * wake-up triggers reads it. */
	kvp_wake_up(&((client *)priv)->wq);
}

int32_t client_prepare_handles(const client *cl, uint32_t idx, handle_room *room)
{
	room->table = nullptr;
	room->size = 0;
	if (idx < cl->handles_room)
		return 0;
	if (idx == 0xffffffffu)
		return err_nomem;
	kelvane_handle **table =
	        (kelvane_handle **)kvp_zalloc((size_t)(idx + 1) * sizeof *table, KVP_CHARGE_CALLER);
	if (!table)
		return err_nomem;
	room->table = table;
	room->size = idx + 1;
	return 0;
}

bool client_room_fits(const client *cl, const handle_room *room, uint32_t idx)
{
	return idx < (room->table ? room->size : cl->handles_room);
}

void client_install_handles(client *cl, handle_room *room)
{
	if (!room->table)
		return;
	for (uint32_t i = 0; i < cl->nbr_handles; i++)
		room->table[i] = cl->handles[i];
	kvp_free(cl->handles);
	cl->handles = room->table;
	cl->handles_room = room->size;
	room->table = nullptr;
}

void client_drop_handles(handle_room *room)
{
	kvp_free(room->table);
	room->table = nullptr;
}

registration *client_find_registration(const client *cl, const cache *c)
{
	for (registration *r = cl->registrations; r; r = r->next)
		if (r->c == c)
			return r;
	return nullptr;
}

} // namespace kelvane
