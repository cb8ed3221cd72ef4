/*
 * platform/user/memory.cpp - allocation for the user-space platform: calloc
 * and 64-byte aligned blocks, with a count of live blocks, and the two
 * fault-injection switches of fault_injection.h (allocations here, user
 * copies for user_copy.cpp).
 *
 * In the torture twin that breaks the notification count
 * (store/mutants.h), freed blocks are kept aside for a while before they
 * are really freed, contents intact: a writer that calls a subscriber
 * entry released under it then reaches the harness's released record
 * instead of crashing on memory the allocator took back.
 */
#include "platform/platform.h"
#include "fault_injection.h"
#include "store/mutants.h"

#include <stdlib.h>
#include <string.h>

/* One switch per kind of operation. Every field is accessed atomically;
 * seq_cst throughout, since this is test machinery and never hot. */
struct fault_switch {
	int armed;       /* counting (and maybe failing) since the last arming */
	long seen;       /* operations since the last arming */
	long injected;   /* failures since the last arming */
	long fail_at;    /* the operation number that fails first; 0: none */
	int every_later; /* whether each one after fail_at fails too */
};

static fault_switch switches[2];
static long live_blocks; /* atomically accessed */

static fault_switch *switch_of(enum kvp_user_fault_kind kind)
{
	return &switches[kind == KVP_USER_FAULT_COPY ? 1 : 0];
}

void kvp_user_fault_arm(enum kvp_user_fault_kind kind, long n, int every_later)
{
	fault_switch *f = switch_of(kind);
	/* Disarmed while the counts restart, so no operation is judged
	 * against a half-set switch. */
	__atomic_store_n(&f->fail_at, 0L, __ATOMIC_SEQ_CST);
	__atomic_store_n(&f->seen, 0L, __ATOMIC_SEQ_CST);
	__atomic_store_n(&f->injected, 0L, __ATOMIC_SEQ_CST);
	__atomic_store_n(&f->every_later, every_later ? 1 : 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&f->fail_at, n > 0 ? n : 0L, __ATOMIC_SEQ_CST);
	__atomic_store_n(&f->armed, 1, __ATOMIC_SEQ_CST);
}

void kvp_user_fault_disarm(enum kvp_user_fault_kind kind)
{
	fault_switch *f = switch_of(kind);
	__atomic_store_n(&f->armed, 0, __ATOMIC_SEQ_CST);
	__atomic_store_n(&f->fail_at, 0L, __ATOMIC_SEQ_CST);
}

long kvp_user_fault_seen(enum kvp_user_fault_kind kind)
{
	return __atomic_load_n(&switch_of(kind)->seen, __ATOMIC_SEQ_CST);
}

long kvp_user_fault_injected(enum kvp_user_fault_kind kind)
{
	return __atomic_load_n(&switch_of(kind)->injected, __ATOMIC_SEQ_CST);
}

int kvp_user_fault_hit(enum kvp_user_fault_kind kind)
{
	fault_switch *f = switch_of(kind);
	/* Relaxed: switches are armed and disarmed while no other thread
	 * allocates or copies (fault_injection.h). */
	if (!__atomic_load_n(&f->armed, __ATOMIC_RELAXED))
		return 0;
	long k = __atomic_add_fetch(&f->seen, 1L, __ATOMIC_SEQ_CST);
	long at = __atomic_load_n(&f->fail_at, __ATOMIC_SEQ_CST);
	if (!at || k < at || (k > at && !__atomic_load_n(&f->every_later, __ATOMIC_SEQ_CST)))
		return 0;
	__atomic_add_fetch(&f->injected, 1L, __ATOMIC_SEQ_CST);
	return 1;
}

void kvp_user_fail_allocation_after(long n)
{
	if (n < 0)
		kvp_user_fault_disarm(KVP_USER_FAULT_ALLOCATION);
	else
		kvp_user_fault_arm(KVP_USER_FAULT_ALLOCATION, n + 1, 0);
}

long kvp_user_live_allocations(void)
{
	return __atomic_load_n(&live_blocks, __ATOMIC_SEQ_CST);
}

/* True when this allocation is one chosen to fail. */
static bool injected_failure(void)
{
	return kvp_user_fault_hit(KVP_USER_FAULT_ALLOCATION);
}

void *kvp_zalloc(size_t size)
{
	if (injected_failure())
		return NULL;
	void *p = calloc(1, size ? size : 1);
	if (p)
		__atomic_fetch_add(&live_blocks, 1, __ATOMIC_RELAXED);
	return p;
}

#if KELVANE_MUTANT_NOTIFY_FLAG
#include <pthread.h>
static void release_block(void *block)
{
	static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
	static void *kept[1u << 14];
	static unsigned next;
	pthread_mutex_lock(&lock);
	void *old = kept[next];
	kept[next] = block;
	next = (next + 1) % (sizeof kept / sizeof kept[0]);
	pthread_mutex_unlock(&lock);
	free(old);
}
#else
static void release_block(void *block)
{
	free(block);
}
#endif

void kvp_free(void *block)
{
	if (!block)
		return;
	__atomic_fetch_sub(&live_blocks, 1, __ATOMIC_RELAXED);
	release_block(block);
}

void *kvp_zalloc_large(size_t size)
{
	if (injected_failure())
		return NULL;
	size_t rounded = (size + 63) & ~(size_t)63;
	if (rounded < size)
		return NULL;
	void *p = aligned_alloc(64, rounded ? rounded : 64);
	if (!p)
		return NULL;
	memset(p, 0, rounded ? rounded : 64);
	__atomic_fetch_add(&live_blocks, 1, __ATOMIC_RELAXED);
	return p;
}

void kvp_free_large(void *block)
{
	kvp_free(block);
}
