/*
 * device/client.h - the per-open client of a channel's device node.
 *
 * Every open of /dev/kelvaneN makes one client bound to channel N. A client
 * holds the Handles of its subscriptions in a table indexed by cache index
 * (at most one subscription per cache), and one Registration per cache it
 * created as a producer. It turns the store's two notifications into poll
 * readiness: a write to a notifying subscription makes the node readable
 * (edge-like, once per burst), a subscriber on one of its own notifying
 * caches makes it writable (level-like, while the subscriber stays).
 * The node's file operations (open, release, poll, ioctl) are declared
 * here; the commands behind ioctl live in commands.cpp.
 */
#ifndef KELVANE_DEVICE_CLIENT_H
#define KELVANE_DEVICE_CLIENT_H

#include "store/cache.h"

namespace kelvane {

/* A cache this client created with CREATE. */
struct registration {
	registration *next; /* singly linked: added at the head, freed from it */
	cache *c;
	int32_t notify; /* 1 when made; SET_NOTIFY changes it */
};

struct client {
	uint32_t channel; /* the node's minor number, below nbr_channels */
	struct kvp_waitqueue wq; /* what poll waits on */
	/* Set by user_cb in a writer's context, cleared by poll. Relaxed: the
	 * wake-up that follows the store (a lock in the wait queue) orders it
	 * for the poller, which reads it after registering with the queue. */
	kvp_atomic<uint32_t> data_ready;
	/* Handles by cache index; entries >= nbr_handles are always empty.
	 * handles_room is the array's length, which may exceed nbr_handles
	 * (room made for a subscription whose index was not known). */
	kelvane_handle **handles;
	uint32_t nbr_handles;
	uint32_t handles_room;
	/* Serialises the client's locked commands (commands.cpp) and guards
	 * handles, nbr_handles, handles_room and the registrations. Outermost
	 * lock of the store: taken before any store lock, never inside one. */
	struct kvp_mutex lock;
	registration *registrations; /* newest first */
};

/* ---- the node's file operations ---- */

/* Makes the client of channel `minor`. Returns 0 with *priv set, -19
 * (ENODEV) when minor is not below nbr_channels (a node the module did not
 * create), or -12 (ENOMEM). Context: may sleep. */
int kelvane_open(uint32_t minor, void **priv);
/* Drops every subscription, gives up the subscribers callbacks it still
 * holds and frees the client. Always 0.
 * Context: may sleep; no command of this client may still run. */
int kelvane_release(void *priv);
/* Registers with the poll call and returns KVP_POLLIN / KVP_POLLOUT.
 * Context: may sleep (takes the client lock around the registrations). */
unsigned int kelvane_poll(void *priv, struct kvp_poll_ctx *pt);
/* One control command (commands.cpp). Context: may sleep. */
long kelvane_ioctl(void *priv, unsigned int cmd, unsigned long arg);
/* One control command of a 32-bit program on a 64-bit kernel, whose
 * records with an address field are those of device/compat.h; arg is the
 * program's address already widened (commands.cpp). Context: may sleep. */
long kelvane_compat_ioctl(void *priv, unsigned int cmd, unsigned long arg);

/* ---- the client's callbacks ---- */

/* Data callback of notifying subscriptions: marks the client readable and
 * wakes its pollers. Context: a writer's (any; never sleeps). */
void user_cb(void *priv, uint32_t channel, kelvane_timestamp timestamp, const void *data);
/* Subscribers callback of the caches the client created: wakes its
 * pollers. Context: the subscriber's, under subscriber_callback_lock. */
void user_subsrciber_cb(void *priv, uint32_t channel);

/* ---- helpers for the commands ---- */

/* A Handle table made ahead of a subscription and given to the client only
 * once the subscription exists, so that a command that fails leaves the
 * client's table exactly as it was. */
struct handle_room {
	kelvane_handle **table; /* none: the client's own table has the room */
	uint32_t size;
};

/* Prepares room for a Handle at index idx: a new empty table of idx + 1
 * entries in *room, or none there when the client's table already reaches
 * idx. Returns 0, or -12 with *room holding none. REQUIRES: cl->lock held. */
int32_t client_prepare_handles(const client *cl, uint32_t idx, handle_room *room);
/* Whether a Handle at index idx fits in the table room stands for. */
bool client_room_fits(const client *cl, const handle_room *room, uint32_t idx);
/* Makes room's table, if any, the client's: its Handles move over and the
 * old table is released. REQUIRES: cl->lock held. */
void client_install_handles(client *cl, handle_room *room);
/* Releases a prepared table that is not going to be installed. */
void client_drop_handles(handle_room *room);
/* The client's Registration of c, or none. REQUIRES: cl->lock held. */
registration *client_find_registration(const client *cl, const cache *c);

} // namespace kelvane

#endif
