/*
 * platform/user/memory.cpp - allocation for the user-space platform: calloc
 * and 64-byte aligned blocks up to the kernel's contiguous limit, page
 * mappings past it (as the kernel backend), a count of live blocks, and the
 * two fault-injection switches of fault_injection.h (allocations here, user
 * copies for user_copy.cpp).
 *
 * Built with KVP_USER_QUARANTINE_FREED (only the torture twin that breaks
 * the notification count is: tests/torture/CMakeLists.txt), freed heap
 * blocks are kept aside for a while before they are really freed, contents
 * intact: a writer that calls a subscriber entry released under it then
 * reaches the harness's released record instead of crashing on memory the
 * allocator took back.
 */
#include "platform/platform.h"
#include "fault_injection.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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

/* ---- blocks past the contiguous limit ------------------------------------
 * The kernel's slab hands out at most KVP_USER_CONTIGUOUS_MAX contiguous
 * bytes; its backend maps larger blocks from single pages instead
 * (vmalloc). The stand-in takes the same two roads at the same size, so a
 * caller that would need more than the slab can give shows here too: large
 * blocks are page mappings of their own, with an inaccessible guard page
 * behind them as vmalloc leaves, so that an overrun faults. Their count is
 * kept apart (kvp_user_mapped_blocks) for the tests that check which road
 * a block took.
 */
struct mapped_block {
	mapped_block *next;
	void *start; /* what the caller got */
	size_t length; /* of the mapping, guard page included */
};

static pthread_mutex_t mapped_lock = PTHREAD_MUTEX_INITIALIZER;
static mapped_block *mapped; /* under mapped_lock */
static long nbr_mapped;      /* atomically accessed; written under mapped_lock */

static void *map_block(size_t size)
{
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	if (size > SIZE_MAX - 2 * page)
		return NULL;
	size_t length = (size + page - 1) / page * page + page;
	mapped_block *b = (mapped_block *)malloc(sizeof *b);
	if (!b)
		return NULL;
	/* Anonymous mappings come zero-filled. */
	void *p = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		free(b);
		return NULL;
	}
	mprotect((unsigned char *)p + length - page, page, PROT_NONE);
	b->start = p;
	b->length = length;
	pthread_mutex_lock(&mapped_lock);
	b->next = mapped;
	mapped = b;
	__atomic_store_n(&nbr_mapped, nbr_mapped + 1, __ATOMIC_RELAXED);
	pthread_mutex_unlock(&mapped_lock);
	return p;
}

/* Unmaps block if it is a mapped one; false for a heap block. */
static bool unmap_block(void *block)
{
	if (!__atomic_load_n(&nbr_mapped, __ATOMIC_RELAXED))
		return false;
	mapped_block *found = NULL;
	pthread_mutex_lock(&mapped_lock);
	for (mapped_block **p = &mapped; *p; p = &(*p)->next)
		if ((*p)->start == block) {
			found = *p;
			*p = found->next;
			__atomic_store_n(&nbr_mapped, nbr_mapped - 1, __ATOMIC_RELAXED);
			break;
		}
	pthread_mutex_unlock(&mapped_lock);
	if (!found)
		return false;
	munmap(found->start, found->length);
	free(found);
	return true;
}

long kvp_user_mapped_blocks(void)
{
	return __atomic_load_n(&nbr_mapped, __ATOMIC_RELAXED);
}

/* The stand-in has no memory groups: the charge changes nothing here; the
 * kernel's accounting is checked in the VM (scripts/vm/steps/70-memcg.sh). */
void *kvp_zalloc(size_t size, enum kvp_charge charge)
{
	(void)charge;
	if (injected_failure())
		return NULL;
	void *p = size > KVP_USER_CONTIGUOUS_MAX ? map_block(size) : calloc(1, size ? size : 1);
	if (p)
		__atomic_fetch_add(&live_blocks, 1, __ATOMIC_RELAXED);
	return p;
}

#ifdef KVP_USER_QUARANTINE_FREED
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
	if (!unmap_block(block))
		release_block(block);
}

/* As the kernel backend: up to a page from the heap, past it mapped. */
void *kvp_zalloc_large(size_t size, enum kvp_charge charge)
{
	(void)charge;
	if (injected_failure())
		return NULL;
	if (size > KVP_USER_PAGE_BYTES) {
		void *p = map_block(size);
		if (p)
			__atomic_fetch_add(&live_blocks, 1, __ATOMIC_RELAXED);
		return p;
	}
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
