/*
 * platform/genmc/platform_backend.h - the model-checking backend's inline
 * part: the store's real sources, compiled to LLVM IR and run under a
 * stateless model checker of C11 weak memory (RC11, IMM), see
 * tests/weak-memory/.
 *
 * Every ordering the kernel backend gives the core on 32-bit MIPS is
 * written here as the C11 atomic that has the same meaning:
 *   - smp_rmb(), smp_wmb(), smp_mb() are each a full "sync" on MIPS: a
 *     sequentially consistent fence;
 *   - the core's acquire loads and release stores (platform.h) are C11
 *     acquires and releases already, and stay as they are;
 *   - payload bytes under a sequence counter move as relaxed 4-byte words,
 *     the native word of mipsel, so a reader overlapping a writer sees each
 *     word old or new on its own;
 *   - spin locks and mutexes are the checker's mutexes (a lock acquires,
 *     an unlock releases, as the kernel's do).
 * The user backend maps the barriers to acquire/release fences instead,
 * which is weaker than a full fence; the checks run with that mapping too
 * (KVP_GENMC_USER_FENCES).
 *
 * Waiting loops: kvp_cpu_relax() ends the execution being explored
 * (__VERIFIER_assume(false)). The core calls it only between two tries of a
 * wait that read shared state and changed nothing (a sequence count seen
 * odd, a walker count seen non-zero); the execution in which the last
 * try succeeds at once is explored anyway, so cutting the others loses no
 * behaviour and keeps every execution finite.
 *
 * The RCU read side raises a per-thread flag; a grace period waits until
 * every flag has been seen down after the update (a valid, if eager,
 * implementation: any reader that began before the update has ended by
 * then).
 */
#ifndef KELVANE_PLATFORM_GENMC_BACKEND_H
#define KELVANE_PLATFORM_GENMC_BACKEND_H

#include <assert.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
void __VERIFIER_assume(bool) __attribute__((__nothrow__));
/* Per thread, 1 while it is inside a read-side section (services.cpp);
 * read-side sections do not nest in the core. */
#define KVP_GENMC_THREADS 8
extern uint32_t kvp_genmc_rcu_readers[KVP_GENMC_THREADS];
#ifdef __cplusplus
}
#endif

/* `ready` is a plain field that initialisation writes and every lock
 * reads, as the kernel's mutex_init()/spin_lock_init() write plain fields
 * that locking reads: a lock taken in a record that was published without
 * ordering races with its initialisation, which the checker reports. */
struct kvp_mutex {
	pthread_mutex_t m;
	uint32_t ready;
};

struct kvp_spinlock {
	pthread_mutex_t m;
	uint32_t ready;
};

struct kvp_waitqueue {
	uint32_t wakeups;
};

static inline void kvp_cpu_relax(void)
{
	__VERIFIER_assume(false);
}

/* A pause of kvp_wait_until (platform.h): a wait that read shared state and
 * changed nothing, cut like kvp_cpu_relax()'s. */
static inline void kvp_wait_pause(uint32_t tries)
{
	(void)tries;
	__VERIFIER_assume(false);
}

#ifdef KVP_GENMC_USER_FENCES
#define KVP_GENMC_RMB __ATOMIC_ACQUIRE
#define KVP_GENMC_WMB __ATOMIC_RELEASE
#else
#define KVP_GENMC_RMB __ATOMIC_SEQ_CST
#define KVP_GENMC_WMB __ATOMIC_SEQ_CST
#endif

static inline void kvp_smp_rmb(void)
{
	__atomic_thread_fence(KVP_GENMC_RMB);
}
static inline void kvp_smp_wmb(void)
{
	__atomic_thread_fence(KVP_GENMC_WMB);
}
static inline void kvp_smp_mb(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

#define KVP_INLINE_SPINLOCK 1
static inline unsigned long kvp_spin_lock_irqsave(struct kvp_spinlock *l)
{
	assert(l->ready);
	pthread_mutex_lock(&l->m);
	return 0;
}
static inline void kvp_spin_unlock_irqrestore(struct kvp_spinlock *l, unsigned long flags)
{
	(void)flags;
	pthread_mutex_unlock(&l->m);
}

/* The reader's own flag: readers never load one another's, so the read
 * side orders nothing between readers (a shared count would: each
 * section's increment would read the previous one's release). */
static inline uint32_t *kvp_genmc_rcu_flag(void)
{
	return &kvp_genmc_rcu_readers[(uintptr_t)pthread_self() % KVP_GENMC_THREADS];
}

static inline void kvp_rcu_read_lock(void)
{
	__atomic_store_n(kvp_genmc_rcu_flag(), 1u, __ATOMIC_RELAXED);
	/* The section's loads come after the flag is up: pairs with the
	 * fence in kvp_synchronize_rcu (either the update sees this reader,
	 * or this reader sees the update). */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void kvp_rcu_read_unlock(void)
{
	/* Release: the section's loads happen before a grace period that
	 * sees the flag drop. */
	__atomic_store_n(kvp_genmc_rcu_flag(), 0u, __ATOMIC_RELEASE);
}

/*
 * The copies of sequence-protected bytes (platform.h) move 4-byte words:
 * the kernel backend's unsigned long on mipsel, the weakest target, rather
 * than the 8 bytes of this 64-bit build. They must: the checker refuses to
 * read a value through an access of another size than the one that wrote
 * it, and the ring's entries, which the readers copy as bytes, are written
 * field by field as 4-byte atomics.
 */
#define KVP_SEQ_WORD uint32_t

#endif /* KELVANE_PLATFORM_GENMC_BACKEND_H */
