/*
 * platform/user/sync.cpp - locks and RCU update side for the user-space
 * platform: pthread mutexes for the sleeping mutex, a ticket lock for the
 * interrupt-safe spin lock (see platform_backend.h), urcu-bp's
 * synchronize_rcu, and when threads register as RCU readers.
 */
#include "platform/platform.h"

#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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
	__atomic_store_n(&l->sleepers, 0u, __ATOMIC_RELAXED);
}

namespace {

/* How long a waiter spins, then yields, before it may sleep: spinning
 * covers a holder that keeps running (a few writes of small entries), the
 * yields a holder that shares a processor with waiters. */
constexpr unsigned spin_rounds = 128;
constexpr unsigned yield_rounds = 64;

/* A sleeper's timeout: what a wake-up the unlock missed costs it at most
 * (the unlock loads the count of sleepers without a full barrier). */
constexpr long missed_wake_ns = 1000000;

/* The futex bit of a ticket: a sleeper waits on its own, and the unlock
 * that makes it the next in line wakes that one only (and, rarely, one
 * 32 tickets further, which sleeps again). */
uint32_t ticket_bit(uint32_t ticket)
{
	return 1u << (ticket % 32);
}

} // namespace

KVP_WRAPS void kvp_user_spin_wait(struct kvp_spinlock *l, uint32_t ticket)
{
	/* Acquire: see kvp_spin_lock_irqsave. */
	for (unsigned spins = 0;; spins++) {
		uint32_t now = __atomic_load_n(&l->serving, __ATOMIC_ACQUIRE);
		if (now == ticket)
			return;
		if (spins < spin_rounds) {
			kvp_cpu_relax();
			continue;
		}
		/* The holder, or a waiter before us, is not running (threads,
		 * unlike kernel contexts with interrupts off, can be
		 * preempted). Give the processor away; after a while, unless
		 * we are the next in line (which must run the moment the lock
		 * reaches it), sleep until we are. */
		if (ticket - now == 1 || spins < spin_rounds + yield_rounds) {
			sched_yield();
			continue;
		}
		/* Counted first, then the ticket read again. The futex sleeps
		 * only while `serving` still holds what we read. An unlock that
		 * did not see us counted (it takes no full barrier, see
		 * kvp_spin_unlock_irqrestore) does not wake us: the timeout
		 * bounds what that costs. */
		__atomic_fetch_add(&l->sleepers, 1u, __ATOMIC_SEQ_CST);
		now = __atomic_load_n(&l->serving, __ATOMIC_SEQ_CST);
		if (ticket - now >= 2) {
			struct timespec until; /* absolute, CLOCK_MONOTONIC */
			clock_gettime(CLOCK_MONOTONIC, &until);
			until.tv_nsec += missed_wake_ns;
			if (until.tv_nsec >= 1000000000L) {
				until.tv_sec++;
				until.tv_nsec -= 1000000000L;
			}
			syscall(SYS_futex, &l->serving, FUTEX_WAIT_BITSET_PRIVATE, now, &until, nullptr,
			        ticket_bit(ticket));
		}
		__atomic_fetch_sub(&l->sleepers, 1u, __ATOMIC_RELAXED);
	}
}

KVP_WRAPS void kvp_user_spin_wake(struct kvp_spinlock *l, uint32_t served)
{
	syscall(SYS_futex, &l->serving, FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
	        ticket_bit(served + 1));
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
