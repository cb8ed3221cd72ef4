/*
 * platform/user/platform_backend.h - the user-space backend's inline part.
 *
 * Threads stand in for the kernel's contexts. There are no interrupts in
 * user space, so the "interrupt-safe" spin lock stands for what it gives the
 * kernel's callers: a lock whose holder never sleeps, that excludes every
 * other thread and can be taken from any thread, including one that is
 * itself inside a data callback of another cache. It is a ticket lock, fair like the kernel's
 * queued spin lock, so a reader that falls back to it is not starved by
 * writers; the saved "interrupt state" is always 0. Unlike a kernel
 * context with interrupts off, a thread holding it can be preempted, and
 * a ticket lock hands the lock on in order, to waiters that may not be
 * running either. So a waiter spins a bounded while, then yields the
 * processor a bounded while; after that the next in line keeps yielding
 * (it must run the moment the lock is handed to it), and the waiters
 * behind it sleep on the ticket counter (a futex), each woken by the
 * unlock that makes it the next in line.
 *
 * RCU is liburcu's bulletproof flavour (urcu-bp): any thread may enter a
 * read-side section without registering first, as any kernel context may.
 * The read side is inlined (_LGPL_SOURCE) except in the address-sanitizer
 * build (see below).
 *
 * Payload bytes under a sequence counter are copied as relaxed atomic words
 * (or, for large blocks on x86-64, opaque vector moves), so that a reader
 * overlapping a writer reads stale or mixed words (which its retry
 * discards) without a data race in the C++ memory model; this is also what
 * keeps ThreadSanitizer's view of the ring honest without suppressions.
 */
#ifndef KELVANE_PLATFORM_USER_BACKEND_H
#define KELVANE_PLATFORM_USER_BACKEND_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

/* The address-sanitizer build calls liburcu's out-of-line read side: the
 * inline one accesses liburcu's per-thread reader records, which liburcu
 * places less aligned than their declared 128 bytes, and the undefined-
 * behaviour sanitizer would stop on liburcu's code rather than ours. */
#if !defined(_LGPL_SOURCE) && !defined(KVP_USER_RCU_OUT_OF_LINE)
#define _LGPL_SOURCE
#endif
#include <urcu-bp.h>

/* The fuzz build flags every unsigned wrap; KVP_WRAPS (platform.h) exempts
 * the functions that wrap on purpose. Only clang knows this sanitizer. */
#if defined(__clang__)
#define KVP_WRAPS __attribute__((no_sanitize("unsigned-integer-overflow")))
#else
#define KVP_WRAPS
#endif

struct kvp_mutex {
	pthread_mutex_t m;
};

struct kvp_spinlock {
	uint32_t next;     /* ticket handed to the next locker */
	uint32_t serving;  /* ticket that holds the lock */
	uint32_t sleepers; /* waiters asleep on `serving`, or about to be */
};

struct kvp_waitqueue {
	pthread_mutex_t m;
	pthread_cond_t cond;
	uint64_t wakeups; /* bumped by every wake-up, under m */
};

/* Waits until ticket is served (the contended half of the spin lock), and
 * wakes the waiter that `served` makes the next in line (the unlock's
 * half, when waiters sleep). */
#ifdef __cplusplus
extern "C" {
#endif
void kvp_user_spin_wait(struct kvp_spinlock *l, uint32_t ticket);
void kvp_user_spin_wake(struct kvp_spinlock *l, uint32_t served);
#ifdef __cplusplus
}
#endif

static inline void kvp_cpu_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#else
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
#endif
}

/* A pause of kvp_wait_until (platform.h): spins for the first tries (the
 * work waited for is usually short), then sleeps, each sleep twice as long
 * as the one before up to about a millisecond, so that a thread preempted
 * inside that work gets the processor even when the waiter has a real-time
 * priority above it, and a long wait costs the waiter little. Its own
 * function, apart from the spin lock's wait. */
#ifdef __cplusplus
extern "C"
#endif
void kvp_user_wait_sleep(uint32_t sleeps);

static inline void kvp_wait_pause(uint32_t tries)
{
	if (tries < 512)
		kvp_cpu_relax();
	else
		kvp_user_wait_sleep(tries - 512);
}

/* The kernel's smp_rmb()/smp_wmb() order loads against loads and stores
 * against stores; the C++ acquire and release fences give at least that.
 * Each use names the access it pairs with where it stands. */
static inline void kvp_smp_rmb(void)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
}
static inline void kvp_smp_wmb(void)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
}
static inline void kvp_smp_mb(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

#ifdef KELVANE_COUNT_READER_LOCKS
/* Torture builds only (tests/torture/): the harness marks the threads
 * inside a read, and every spin lock taken meanwhile is counted. */
extern __thread unsigned kvp_user_reading;
extern unsigned long kvp_user_reader_locks;
#endif

/* The ticket lock, inline: writers take it on every write. */
#define KVP_INLINE_SPINLOCK 1
static inline unsigned long kvp_spin_lock_irqsave(struct kvp_spinlock *l)
{
#ifdef KELVANE_COUNT_READER_LOCKS
	if (kvp_user_reading)
		__atomic_fetch_add(&kvp_user_reader_locks, 1ul, __ATOMIC_RELAXED);
#endif
	uint32_t ticket = __atomic_fetch_add(&l->next, 1u, __ATOMIC_RELAXED);
	/* Acquire pairs with the release store in kvp_spin_unlock_irqrestore:
	 * the previous holder's critical section is visible to ours. */
	if (__atomic_load_n(&l->serving, __ATOMIC_ACQUIRE) != ticket)
		kvp_user_spin_wait(l, ticket);
	return 0;
}

/* Tickets wrap after 2^32 locks. */
KVP_WRAPS static inline void kvp_spin_unlock_irqrestore(struct kvp_spinlock *l, unsigned long flags)
{
	(void)flags;
	/* Only the holder writes `serving`, so the relaxed load is exact. */
	uint32_t next = __atomic_load_n(&l->serving, __ATOMIC_RELAXED) + 1u;
	/* Release pairs with the locker's acquire. No full barrier between
	 * this store and the load of `sleepers`: it would cost every unlock
	 * a locked instruction for the rare case of a sleeping waiter. The
	 * load may so miss a waiter that counted itself just now and, not
	 * yet seeing this ticket, went to sleep; such a waiter sleeps with a
	 * short timeout and looks again (kvp_user_spin_wait), so a missed
	 * wake-up costs it that timeout, never the lock. */
	__atomic_store_n(&l->serving, next, __ATOMIC_RELEASE);
	if (__atomic_load_n(&l->sleepers, __ATOMIC_RELAXED))
		kvp_user_spin_wake(l, next);
}

/* ThreadSanitizer cannot see how liburcu's grace periods order a reader's
 * last access to an old table before the update side frees it. In that
 * build every read-side section ends with a release on one token, and
 * kvp_synchronize_rcu acquires it once the grace period is over: exactly
 * the ordering a grace period guarantees, told to the tool. */
#if defined(__SANITIZE_THREAD__)
#define KVP_USER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVP_USER_TSAN 1
#endif
#endif
#ifdef KVP_USER_TSAN
#include <sanitizer/tsan_interface.h>
extern char kvp_user_rcu_tsan_token;
#endif

/* Registers the calling thread as an RCU reader now, not on its first
 * read-side section (see sync.cpp); the host calls it. */
#ifdef __cplusplus
extern "C"
#endif
void kvp_user_rcu_register(void);

static inline void kvp_rcu_read_lock(void)
{
	urcu_bp_read_lock();
}
static inline void kvp_rcu_read_unlock(void)
{
#ifdef KVP_USER_TSAN
	__tsan_release(&kvp_user_rcu_tsan_token);
#endif
	urcu_bp_read_unlock();
}

/*
 * Copies of bytes that a sequence counter protects (platform.h): relaxed
 * words and bytes, as everywhere, except that on x86-64 copies of 16 bytes
 * or more move through AVX registers (SSE2 where the processor has no AVX,
 * and for pieces of 16 bytes) in inline assembly instead: the compiler sees
 * an opaque access, not a racy C++ one, and the hardware gives each vector
 * move no weaker guarantee than the relaxed words (a torn block is
 * discarded by the retry either way). The sanitizer builds keep the word
 * copies, which ThreadSanitizer understands and AddressSanitizer checks.
 */
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define KVP_USER_PLAIN_SEQ_COPIES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KVP_USER_PLAIN_SEQ_COPIES 1
#endif

#if defined(__x86_64__) && !defined(KVP_USER_PLAIN_SEQ_COPIES)
static inline void kvp_user_copy_blocks(void *dst, const void *src, size_t blocks)
{
	if (__builtin_cpu_supports("avx")) {
		/* Two 32-byte moves per block; vzeroupper spares later SSE code
		 * the transition penalty. */
		for (; blocks; blocks--) {
			__asm__ volatile("vmovdqu   (%1), %%ymm0\n\t"
			                 "vmovdqu 32(%1), %%ymm1\n\t"
			                 "vmovdqu %%ymm0,   (%0)\n\t"
			                 "vmovdqu %%ymm1, 32(%0)"
			                 :
			                 : "r"(dst), "r"(src)
			                 : "xmm0", "xmm1", "memory");
			dst = (unsigned char *)dst + 64;
			src = (const unsigned char *)src + 64;
		}
		__asm__ volatile("vzeroupper" ::: "memory");
		return;
	}
	for (; blocks; blocks--) {
		__asm__ volatile("movdqu   (%1), %%xmm0\n\t"
		                 "movdqu 16(%1), %%xmm1\n\t"
		                 "movdqu 32(%1), %%xmm2\n\t"
		                 "movdqu 48(%1), %%xmm3\n\t"
		                 "movdqu %%xmm0,   (%0)\n\t"
		                 "movdqu %%xmm1, 16(%0)\n\t"
		                 "movdqu %%xmm2, 32(%0)\n\t"
		                 "movdqu %%xmm3, 48(%0)"
		                 :
		                 : "r"(dst), "r"(src)
		                 : "xmm0", "xmm1", "xmm2", "xmm3", "memory");
		dst = (unsigned char *)dst + 64;
		src = (const unsigned char *)src + 64;
	}
}
/* One 16-byte piece (SSE2 is part of x86-64). */
static inline void kvp_user_copy16(void *dst, const void *src)
{
	__asm__ volatile("movdqu (%1), %%xmm0\n\t"
	                 "movdqu %%xmm0, (%0)"
	                 :
	                 : "r"(dst), "r"(src)
	                 : "xmm0", "memory");
}
#define KVP_USER_BLOCK_BYTES 64u
#define KVP_USER_STRING_COPY_BYTES 2048u
#else
#define KVP_USER_BLOCK_BYTES 0u
#endif

#if KVP_USER_BLOCK_BYTES
/* Moves len >= 16 bytes whole, the way memcpy does: 64-byte blocks, then
 * the last 64 (or 16) bytes again, overlapping what was moved, instead of a
 * tail loop. Moving a byte twice is harmless: source and destination never
 * overlap each other, and a reader's second look at a protected byte is
 * checked by its retry like the first. Returns false for shorter lengths. */
static inline bool kvp_user_copy_opaque(unsigned char *d, const unsigned char *s, size_t len)
{
	if (len >= KVP_USER_STRING_COPY_BYTES) {
		/* Long copies: the processor's string move, as memcpy does
		 * them (fast on every x86-64 of the last decade). */
		__asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(len) : : "memory");
		return true;
	}
	if (len >= KVP_USER_BLOCK_BYTES) {
		kvp_user_copy_blocks(d, s, len / KVP_USER_BLOCK_BYTES);
		if (len % KVP_USER_BLOCK_BYTES)
			kvp_user_copy_blocks(d + len - KVP_USER_BLOCK_BYTES,
			                     s + len - KVP_USER_BLOCK_BYTES, 1);
		return true;
	}
	if (len < 16)
		return false;
	/* 16 .. 63 bytes: the first and last 16, and the 16 after the first
	 * and before the last when they do not cover it all. */
	kvp_user_copy16(d, s);
	kvp_user_copy16(d + len - 16, s + len - 16);
	if (len > 32) {
		kvp_user_copy16(d + 16, s + 16);
		kvp_user_copy16(d + len - 32, s + len - 32);
	}
	return true;
}
#define KVP_SEQ_COPY_OPAQUE(d, s, len) kvp_user_copy_opaque(d, s, len)
#endif

#endif /* KELVANE_PLATFORM_USER_BACKEND_H */
