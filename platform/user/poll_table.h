/*
 * platform/user/poll_table.h - the user platform's poll table: what one
 * call of a node's poll registered, so that the host's poll can sleep on
 * it the way poll(2) sleeps on the real node's wait queues.
 *
 * kvp_poll_wait records the queue together with its wake-up count at that
 * moment. The device registers before it looks at its state, so a wake-up
 * that lands after the look moves the count past the recorded one and the
 * sleep below returns at once: no wake-up between "not ready" and "asleep"
 * is lost.
 */
#ifndef KELVANE_PLATFORM_USER_POLL_TABLE_H
#define KELVANE_PLATFORM_USER_POLL_TABLE_H

#include "platform/platform.h"

#include <time.h>

struct kvp_poll_ctx {
	unsigned int requested; /* KVP_POLLIN / KVP_POLLOUT asked about */
	unsigned int nbr_queues;
	struct {
		struct kvp_waitqueue *wq;
		uint64_t seen; /* wq->wakeups when registered */
	} queue[4]; /* further registrations are ignored (the device makes one) */
};

/* Sleeps until a registered queue was woken since its registration, or
 * until the CLOCK_MONOTONIC deadline (none: no deadline). Returns false on
 * timeout. Context: a thread that may sleep; the queues must stay alive
 * (the caller holds the open file). */
bool kvp_user_poll_sleep(struct kvp_poll_ctx *pt, const struct timespec *deadline);

#endif
