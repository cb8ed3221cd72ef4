/*
 * platform/user/waitqueue.cpp - wait queues and poll registration of the
 * user platform. A queue is a mutex, a condition variable on the monotonic
 * clock and a count of wake-ups; kvp_wake_up bumps the count and wakes
 * every sleeper. Sleepers compare the count with the one they registered,
 * so spurious condition-variable wake-ups are harmless and wake-ups that
 * arrive before the sleep are not lost (see poll_table.h).
 */
#include "poll_table.h"

#include <errno.h>

void kvp_waitqueue_init(struct kvp_waitqueue *wq)
{
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_mutex_init(&wq->m, NULL);
	pthread_cond_init(&wq->cond, &attr);
	pthread_condattr_destroy(&attr);
	wq->wakeups = 0;
}

void kvp_waitqueue_destroy(struct kvp_waitqueue *wq)
{
	pthread_cond_destroy(&wq->cond);
	pthread_mutex_destroy(&wq->m);
}

void kvp_wake_up(struct kvp_waitqueue *wq)
{
	/* The mutex orders the waker's earlier stores (a ready flag) before
	 * the count a registering poller reads under the same mutex. */
	pthread_mutex_lock(&wq->m);
	wq->wakeups++;
	pthread_cond_broadcast(&wq->cond);
	pthread_mutex_unlock(&wq->m);
}

void kvp_poll_wait(struct kvp_poll_ctx *pt, struct kvp_waitqueue *wq)
{
	if (!pt || pt->nbr_queues >= sizeof pt->queue / sizeof pt->queue[0])
		return;
	pthread_mutex_lock(&wq->m);
	pt->queue[pt->nbr_queues].wq = wq;
	pt->queue[pt->nbr_queues].seen = wq->wakeups;
	pthread_mutex_unlock(&wq->m);
	pt->nbr_queues++;
}

/* The host's poll fills in what its caller asked for; no table, as in the
 * kernel, asks for everything. */
unsigned int kvp_poll_requested(const struct kvp_poll_ctx *pt)
{
	return pt ? pt->requested : KVP_POLLIN | KVP_POLLOUT;
}

namespace {

bool woken(struct kvp_poll_ctx *pt, unsigned int i)
{
	return pt->queue[i].wq->wakeups != pt->queue[i].seen;
}

/* Sleeps on queue i until it is woken or the deadline passes; returns
 * whether it was woken. REQUIRES: the queue's mutex not held. */
bool sleep_on(struct kvp_poll_ctx *pt, unsigned int i, const struct timespec *deadline)
{
	struct kvp_waitqueue *wq = pt->queue[i].wq;
	pthread_mutex_lock(&wq->m);
	int r = 0;
	while (!woken(pt, i) && r != ETIMEDOUT)
		r = deadline ? pthread_cond_timedwait(&wq->cond, &wq->m, deadline)
		             : pthread_cond_wait(&wq->cond, &wq->m);
	bool w = woken(pt, i);
	pthread_mutex_unlock(&wq->m);
	return w;
}

bool check(struct kvp_poll_ctx *pt, unsigned int i)
{
	pthread_mutex_lock(&pt->queue[i].wq->m);
	bool w = woken(pt, i);
	pthread_mutex_unlock(&pt->queue[i].wq->m);
	return w;
}

} // namespace

bool kvp_user_poll_sleep(struct kvp_poll_ctx *pt, const struct timespec *deadline)
{
	if (pt->nbr_queues == 0) {
		/* Nothing to wake us: sleep out the timeout, as poll(2) does. */
		if (deadline)
			while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, deadline, NULL) == EINTR)
				;
		return false;
	}
	if (pt->nbr_queues == 1)
		return sleep_on(pt, 0, deadline);
	/* Several queues: one condition variable cannot watch them all, so
	 * sleep on each in short slices. */
	for (;;) {
		for (unsigned int i = 0; i < pt->nbr_queues; i++)
			if (check(pt, i))
				return true;
		struct timespec now, slice;
		clock_gettime(CLOCK_MONOTONIC, &now);
		slice = now;
		slice.tv_nsec += 10 * 1000 * 1000;
		if (slice.tv_nsec >= 1000000000L) {
			slice.tv_sec++;
			slice.tv_nsec -= 1000000000L;
		}
		if (deadline && (deadline->tv_sec < slice.tv_sec ||
		                 (deadline->tv_sec == slice.tv_sec && deadline->tv_nsec < slice.tv_nsec)))
			slice = *deadline;
		if (sleep_on(pt, 0, &slice))
			return true;
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (deadline && (now.tv_sec > deadline->tv_sec ||
		                 (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec)))
			return false;
	}
}
