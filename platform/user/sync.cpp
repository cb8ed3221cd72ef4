/*
 * platform/user/sync.cpp - locks and RCU update side for the user-space
 * platform: pthread mutexes for the sleeping mutex, a ticket lock for the
 * interrupt-safe spin lock (see platform_backend.h), urcu-bp's
 * synchronize_rcu.
 */
#include "platform/platform.h"

#include <sched.h>

void kvp_mutex_init(struct kvp_mutex *m)
{
	pthread_mutex_init(&m->m, NULL);
}

void kvp_mutex_destroy(struct kvp_mutex *m)
{
	pthread_mutex_destroy(&m->m);
}

void kvp_mutex_lock(struct kvp_mutex *m)
{
	pthread_mutex_lock(&m->m);
}

void kvp_mutex_unlock(struct kvp_mutex *m)
{
	pthread_mutex_unlock(&m->m);
}

void kvp_spin_init(struct kvp_spinlock *l)
{
	__atomic_store_n(&l->next, 0u, __ATOMIC_RELAXED);
	__atomic_store_n(&l->serving, 0u, __ATOMIC_RELAXED);
}

kvp_irqflags kvp_spin_lock_irqsave(struct kvp_spinlock *l)
{
	uint32_t ticket = __atomic_fetch_add(&l->next, 1u, __ATOMIC_RELAXED);
	/* Acquire pairs with the release store in kvp_spin_unlock_irqrestore:
	 * the previous holder's critical section is visible to ours. */
	for (unsigned spins = 0; __atomic_load_n(&l->serving, __ATOMIC_ACQUIRE) != ticket;) {
		/* A holder may have been preempted (threads, unlike kernel
		 * contexts with interrupts off, can be): spin a little, then
		 * give the processor away. */
		if (++spins < 128)
			kvp_cpu_relax();
		else
			sched_yield();
	}
	return 0;
}

void kvp_spin_unlock_irqrestore(struct kvp_spinlock *l, kvp_irqflags flags)
{
	(void)flags;
	/* Only the holder writes `serving`, so the relaxed load is exact. */
	uint32_t next = __atomic_load_n(&l->serving, __ATOMIC_RELAXED) + 1u;
	__atomic_store_n(&l->serving, next, __ATOMIC_RELEASE);
}

void kvp_synchronize_rcu(void)
{
	urcu_bp_synchronize_rcu();
}
