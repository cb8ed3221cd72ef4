/*
 * platform/user/memory.cpp - allocation for the user-space platform: calloc
 * and 64-byte aligned blocks, with a count of live blocks and a switch that
 * makes one chosen allocation fail (fault_injection.h).
 */
#include "platform/platform.h"
#include "fault_injection.h"

#include <stdlib.h>
#include <string.h>

static long fail_countdown = -1; /* atomically accessed */
static long live_blocks;         /* atomically accessed */

void kvp_user_fail_allocation_after(long n)
{
	__atomic_store_n(&fail_countdown, n, __ATOMIC_SEQ_CST);
}

long kvp_user_live_allocations(void)
{
	return __atomic_load_n(&live_blocks, __ATOMIC_SEQ_CST);
}

/* True when this allocation is the one chosen to fail. */
static bool injected_failure(void)
{
	long c = __atomic_load_n(&fail_countdown, __ATOMIC_SEQ_CST);
	while (c >= 0) {
		if (__atomic_compare_exchange_n(&fail_countdown, &c, c - 1, false,
		                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			return c == 0;
	}
	return false;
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

void kvp_free(void *block)
{
	if (!block)
		return;
	__atomic_fetch_sub(&live_blocks, 1, __ATOMIC_RELAXED);
	free(block);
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
