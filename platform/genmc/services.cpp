/*
 * platform/genmc/services.cpp - the model-checking backend's out-of-line
 * services: what the store's write, read, subscription and registry code
 * calls, over what the checker models (static memory, pthread mutexes,
 * C11 atomics). Device, class, node and user-memory services have no
 * concurrency of their own here: nodes and markers are never made, and a
 * "user" copy is a plain copy (the checked programs pass kernel memory).
 */
#include "platform/platform.h"

#include <assert.h>

namespace {

/*
 * Blocks come from a static pool, handed out once and never reused. The
 * checker reads memory that no one has written yet as the initial value of
 * static storage, zero, whatever the size of the read; a heap block would
 * have to be zeroed by stores, and the checker refuses to read a value
 * through an access of another size than the store that wrote it (a byte
 * zeroed, a word read). Blocks are 64-byte aligned, as the large ones must
 * be. A freed block is not reused: freeing stores a null pointer into its
 * first word, so that a reader still inside it (a walk of a released
 * subscriber entry, a search of a replaced table) races with the free,
 * which the checker reports.
 */
constexpr size_t pool_bytes = 4 * 1024;
alignas(64) unsigned char pool[pool_bytes];
size_t pool_used; /* threads allocate concurrently: an atomic counter */

void *pool_alloc(size_t size)
{
	size_t rounded = size ? (size + 63u) & ~(size_t)63u : 64;
	size_t at = __atomic_fetch_add(&pool_used, rounded, __ATOMIC_RELAXED);
	if (rounded > pool_bytes || at > pool_bytes - rounded)
		return NULL;
	return &pool[at];
}

void copy_bytes(void *dst, const void *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		((unsigned char *)dst)[i] = ((const unsigned char *)src)[i];
}

} // namespace

extern "C" {

uint32_t kvp_genmc_rcu_readers[KVP_GENMC_THREADS];

void *kvp_zalloc(size_t size, enum kvp_charge charge)
{
	(void)charge; /* one pool: the checked programs have no cgroups */
	return pool_alloc(size);
}

void kvp_free(void *block)
{
	if (block)
		*(void **)block = NULL;
}

void *kvp_zalloc_large(size_t size, enum kvp_charge charge)
{
	(void)charge;
	return pool_alloc(size);
}

void kvp_free_large(void *block)
{
	(void)block;
}

void(kvp_mutex_init)(struct kvp_mutex *m)
{
	pthread_mutex_init(&m->m, NULL);
	m->ready = 1;
}

void kvp_mutex_destroy(struct kvp_mutex *m)
{
	pthread_mutex_destroy(&m->m);
}

void kvp_mutex_lock(struct kvp_mutex *m)
{
	assert(m->ready);
	pthread_mutex_lock(&m->m);
}

void kvp_mutex_unlock(struct kvp_mutex *m)
{
	pthread_mutex_unlock(&m->m);
}

void(kvp_spin_init)(struct kvp_spinlock *l)
{
	pthread_mutex_init(&l->m, NULL);
	l->ready = 1;
}

void kvp_synchronize_rcu(void)
{
#ifndef KVP_GENMC_NO_GRACE_PERIOD
	/* Pairs with the fence in kvp_rcu_read_lock: a reader whose section
	 * began before the update's stores is seen here. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	/* Acquire pairs with the release in kvp_rcu_read_unlock. The wait
	 * is an assumption: only the execution in which every flag is down
	 * goes on. */
	for (uint32_t i = 0; i < KVP_GENMC_THREADS; i++)
		__VERIFIER_assume(__atomic_load_n(&kvp_genmc_rcu_readers[i], __ATOMIC_ACQUIRE) == 0);
#endif
}

/* A clock that only moves forward: the checked programs stamp their own
 * entries, so this is reached only by a zero timestamp. */
void kvp_clock_monotonic(int64_t *sec, uint32_t *nsec)
{
	static uint32_t ticks;
	*sec = __atomic_add_fetch(&ticks, 1u, __ATOMIC_RELAXED);
	*nsec = 0;
}

void kvp_log(const char *fmt, ...)
{
	(void)fmt;
}

void kvp_log_error(const char *fmt, ...)
{
	(void)fmt;
}

void kvp_log_subscriber(const void *callback, const void *priv)
{
	(void)callback;
	(void)priv;
}

int kvp_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	(void)fmt;
	if (size)
		buf[0] = 0;
	return 0;
}

int kvp_copy_from_user(void *dst, const void *user_src, size_t len)
{
	copy_bytes(dst, user_src, len);
	return 0;
}

int kvp_copy_to_user(void *user_dst, const void *src, size_t len)
{
	copy_bytes(user_dst, src, len);
	return 0;
}

void(kvp_waitqueue_init)(struct kvp_waitqueue *wq)
{
	wq->wakeups = 0;
}

void kvp_waitqueue_destroy(struct kvp_waitqueue *wq)
{
	(void)wq;
}

void kvp_wake_up(struct kvp_waitqueue *wq)
{
	__atomic_fetch_add(&wq->wakeups, 1u, __ATOMIC_RELEASE);
}

struct kvp_marker *kvp_marker_create(struct kvp_device *dev, const char *name)
{
	(void)dev;
	(void)name;
	return NULL;
}

void kvp_marker_remove(struct kvp_device *dev, struct kvp_marker *marker)
{
	(void)dev;
	(void)marker;
}

} /* extern "C" */
