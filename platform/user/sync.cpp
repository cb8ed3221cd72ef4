/*
 * platform/user/sync.cpp - locks and RCU update side for the user-space
 * platform: pthread mutexes for the sleeping mutex, a ticket lock for the
 * interrupt-safe spin lock (see platform_backend.h), urcu-bp's
 * synchronize_rcu, and when threads register as RCU readers.
 */
#include "platform/platform.h"

#include <sched.h>
#include <time.h>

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

void kvp_user_spin_wait(struct kvp_spinlock *l, uint32_t ticket)
{
	/* Acquire: see kvp_spin_lock_irqsave. */
	for (unsigned spins = 0; __atomic_load_n(&l->serving, __ATOMIC_ACQUIRE) != ticket;) {
		/* A holder may have been preempted (threads, unlike kernel
		 * contexts with interrupts off, can be): spin a little, then
		 * give the processor away. */
		if (++spins < 128)
			kvp_cpu_relax();
		else
			sched_yield();
	}
}

void kvp_user_wait_sleep(uint32_t sleeps)
{
	/* 20 us, doubling to 1.28 ms: the first sleeps let a preempted thread
	 * run soon, the later ones leave it the processor nearly whole; the
	 * wait ends at most one sleep after the work. */
	long ns = 20000L << (sleeps < 6 ? sleeps : 6);
	struct timespec ts = {0, ns};
	nanosleep(&ts, nullptr);
}

#ifdef KVP_USER_TSAN
char kvp_user_rcu_tsan_token; /* see kvp_rcu_read_unlock */
#endif

void kvp_synchronize_rcu(void)
{
	urcu_bp_synchronize_rcu();
#ifdef KVP_USER_TSAN
	__tsan_acquire(&kvp_user_rcu_tsan_token);
#endif
}

/* urcu-bp registers a thread on its first read-side section and may map
 * its registry's memory then. Left to chance, that first section can come
 * right after a caller unmapped a page on purpose (to pass it as a bad
 * address), and the registry's mapping lands in the hole: the "bad" address
 * becomes good. So registration happens at fixed points instead: the
 * process's first thread before main() (which maps the registry's first
 * chunk, room for several threads), and every thread that loads the module
 * or opens a node, on its first such call (kvp_user_rcu_register). */
void kvp_user_rcu_register(void)
{
	static thread_local bool registered;
	if (registered)
		return;
	urcu_bp_read_lock();
	urcu_bp_read_unlock();
	registered = true;
}

__attribute__((constructor)) static void register_first_thread(void)
{
	kvp_user_rcu_register();
}

#ifdef KELVANE_COUNT_READER_LOCKS
__thread unsigned kvp_user_reading;
unsigned long kvp_user_reader_locks;
#endif
