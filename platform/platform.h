/*
 * platform/platform.h - the only services the store core may use.
 *
 * The core (store/, subscription/, device/, module/) is freestanding C++ and
 * runs unchanged in the kernel module and in the user-space edition. All it
 * needs from its surroundings is declared here; a backend provides it:
 *
 *   platform/user/   threads, liburcu, and in-process stand-ins for the
 *                    character device, class, nodes, sysfs and kernel log;
 *   platform/linux/  C glue over the real kernel services.
 *
 * The build picks the backend by putting its folder on the include path, so
 * that "platform_backend.h" below resolves to that backend's header. The core
 * never tests which platform it runs on.
 *
 * A backend provides, in platform_backend.h:
 *   - the fixed-width types uint8_t ... uint64_t, int8_t ... int64_t,
 *     uintptr_t and size_t, and NULL;
 *   - struct kvp_mutex, struct kvp_spinlock, struct kvp_waitqueue (storage
 *     for the lock and queue objects; opaque to the core);
 *   - the inline barriers kvp_smp_rmb(), kvp_smp_wmb(), kvp_smp_mb(),
 *     kvp_cpu_relax();
 *   - the inline kvp_wait_pause() between two tries of kvp_wait_until()
 *     (see there);
 *   - optionally what differs in the copies of bytes a sequence counter
 *     protects, kvp_seq_load_bytes() / kvp_seq_store_bytes() (see there):
 *     their word, KVP_SEQ_WORD, and a faster whole copy,
 *     KVP_SEQ_COPY_OPAQUE;
 *   - the inline read side kvp_rcu_read_lock() / kvp_rcu_read_unlock();
 *   - optionally the spin lock's lock and unlock, inline, announced by
 *     defining KVP_INLINE_SPINLOCK.
 * and, out of line, every kvp_* function declared below.
 *
 * Conventions: every kvp_* call that can fail returns 0 or a negative error
 * number (or NULL for pointers); "may sleep" functions must not be called
 * with a spin lock held or from a context that cannot sleep.
 *
 * This header is valid C (the kernel glue includes it) and C++ (the core);
 * the typed atomics at the end exist only for C++.
 */
#ifndef KELVANE_PLATFORM_H
#define KELVANE_PLATFORM_H

#include "platform_backend.h"

/* ---- intended unsigned wrap-around ------------------------------------------
 * KVP_WRAPS marks a function whose unsigned arithmetic wraps on purpose
 * (32-bit timestamps compared across their wrap, sequence counts); every use
 * says why. A backend whose build flags every unsigned wrap (the user
 * edition's fuzz build) defines it to exempt that function; elsewhere, the
 * kernel included, it is empty.
 */
#ifndef KVP_WRAPS
#define KVP_WRAPS
#endif

/* ---- copies of bytes a sequence counter protects ---------------------------
 * kvp_seq_load_bytes(dst, protected_src, len) and
 * kvp_seq_store_bytes(protected_dst, src, len) copy len bytes between data a
 * sequence counter protects (a ring slot) and private memory of the caller.
 * Context: any; they never sleep.
 *
 * The protected side is touched only by relaxed atomics: its word-aligned
 * part as words of KVP_SEQ_WORD, the bytes before and after it one by one.
 * The private side is copied with __builtin_memcpy per word, which is safe
 * at any alignment. A reader that overlaps a writer thus performs no data
 * race; the sequence counter's retry throws a torn copy away.
 *
 * KVP_SEQ_WORD is the native word, unsigned long, unless the backend says
 * otherwise. A backend may define KVP_SEQ_COPY_OPAQUE(d, s, len), an
 * expression that copies the whole range by means the compiler does not see
 * as racy accesses (and that move each piece no weaker than the words),
 * true when it did; the word copy runs when it is false.
 */
#ifndef KVP_SEQ_WORD
#define KVP_SEQ_WORD unsigned long
#endif

static inline void kvp_seq_load_bytes(void *dst, const void *protected_src, size_t len)
{
	unsigned char *d = (unsigned char *)dst;
	const unsigned char *s = (const unsigned char *)protected_src;

#ifdef KVP_SEQ_COPY_OPAQUE
	if (KVP_SEQ_COPY_OPAQUE(d, s, len))
		return;
#endif
	for (; len && ((uintptr_t)s & (sizeof(KVP_SEQ_WORD) - 1)); len--)
		*d++ = __atomic_load_n(s++, __ATOMIC_RELAXED);
	for (; len >= sizeof(KVP_SEQ_WORD);
	     len -= sizeof(KVP_SEQ_WORD), s += sizeof(KVP_SEQ_WORD), d += sizeof(KVP_SEQ_WORD)) {
		KVP_SEQ_WORD word = __atomic_load_n((const KVP_SEQ_WORD *)s, __ATOMIC_RELAXED);
		__builtin_memcpy(d, &word, sizeof(KVP_SEQ_WORD));
	}
	/* Counted down in the loop's step, not by while (len--), whose last
	 * test would wrap the count below zero. */
	for (; len; len--)
		*d++ = __atomic_load_n(s++, __ATOMIC_RELAXED);
}

static inline void kvp_seq_store_bytes(void *protected_dst, const void *src, size_t len)
{
	unsigned char *d = (unsigned char *)protected_dst;
	const unsigned char *s = (const unsigned char *)src;

#ifdef KVP_SEQ_COPY_OPAQUE
	if (KVP_SEQ_COPY_OPAQUE(d, s, len))
		return;
#endif
	for (; len && ((uintptr_t)d & (sizeof(KVP_SEQ_WORD) - 1)); len--)
		__atomic_store_n(d++, *s++, __ATOMIC_RELAXED);
	for (; len >= sizeof(KVP_SEQ_WORD);
	     len -= sizeof(KVP_SEQ_WORD), s += sizeof(KVP_SEQ_WORD), d += sizeof(KVP_SEQ_WORD)) {
		KVP_SEQ_WORD word;
		__builtin_memcpy(&word, s, sizeof(KVP_SEQ_WORD));
		__atomic_store_n((KVP_SEQ_WORD *)d, word, __ATOMIC_RELAXED);
	}
	for (; len; len--) /* not while (len--): see kvp_seq_load_bytes */
		__atomic_store_n(d++, *s++, __ATOMIC_RELAXED);
}

/* ---- error numbers --------------------------------------------------------
 * The numbers every kvp_* call and the core speak, returned negated: the
 * generic Linux ones (x86 and asm-generic), which every architecture shares
 * below 35. The kernel backend translates its own at the boundary.
 */
#define KVP_ENOENT 2   /* no such file (a sysfs file, a node) */
#define KVP_ENXIO 6    /* no device behind a node */
#define KVP_EAGAIN 11  /* not yet: no ring, nothing to read */
#define KVP_ENOMEM 12  /* memory short */
#define KVP_EFAULT 14  /* user memory not accessible */
#define KVP_EBUSY 16   /* in use, or nothing left to hand out */
#define KVP_EEXIST 17  /* the name is taken */
#define KVP_ENODEV 19  /* no such device (a minor past the channels) */
#define KVP_EISDIR 21  /* a folder where a file was asked for */
#define KVP_EINVAL 22  /* bad argument, no such cache */
#define KVP_ENOTTY 25  /* no such control command */
#define KVP_ERRNO_SHARED_MAX 34 /* the highest number all architectures agree on */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- memory -------------------------------------------------------------
 * Context: may sleep. Blocks come back zero-filled; NULL when memory is short
 * (callers then fail cleanly). kvp_free(NULL) is allowed.
 * kvp_zalloc_large is for blocks that may exceed a few pages (ring payloads)
 * and returns 64-byte aligned memory; free it with kvp_free_large.
 *
 * Every block says whom it is charged to. KVP_CHARGE_KERNEL: the kernel's
 * own (the module's load, and whatever kernel code asks for through the
 * exported functions). KVP_CHARGE_CALLER: a block a user process causes
 * through a node (its client, Handle table and Handles, the rings and
 * records it creates, its bounce buffers). In the kernel such a block
 * counts against the process's memory cgroup until it is freed, whoever
 * frees it, and a request past the group's limit fails as a shortage.
 */
enum kvp_charge {
	KVP_CHARGE_KERNEL = 0,
	KVP_CHARGE_CALLER = 1,
};

void *kvp_zalloc(size_t size, enum kvp_charge charge);
void kvp_free(void *block);
void *kvp_zalloc_large(size_t size, enum kvp_charge charge);
void kvp_free_large(void *block);

/* ---- sleeping mutex -------------------------------------------------------
 * Context: lock may sleep. Not recursive.
 * The three init functions (mutex, spin lock, wait queue) are declared with
 * their names in parentheses: a backend may also define them as macros, as
 * the kernel's lock validator needs one lock class per place of
 * initialisation (platform/linux/platform_backend.h).
 */
void(kvp_mutex_init)(struct kvp_mutex *m);
void kvp_mutex_destroy(struct kvp_mutex *m);
void kvp_mutex_lock(struct kvp_mutex *m);
void kvp_mutex_unlock(struct kvp_mutex *m);

/* ---- interrupt-safe spin lock --------------------------------------------
 * Never sleeps; usable from any context. In the kernel it disables local
 * interrupts and returns the saved state, which must be handed back to the
 * unlock. Holders must not sleep, allocate or copy user memory.
 */
typedef unsigned long kvp_irqflags;
void(kvp_spin_init)(struct kvp_spinlock *l);
#ifndef KVP_INLINE_SPINLOCK /* a backend may provide lock and unlock inline */
kvp_irqflags kvp_spin_lock_irqsave(struct kvp_spinlock *l);
void kvp_spin_unlock_irqrestore(struct kvp_spinlock *l, kvp_irqflags flags);
#endif

/* ---- read-copy-update, update side ----------------------------------------
 * Context: may sleep; never inside a read-side section. Returns once every
 * read-side section that began before the call has ended.
 * (The read side is inline, in the backend header.)
 */
void kvp_synchronize_rcu(void);

/* ---- monotonic clock ------------------------------------------------------
 * Context: any. Seconds and nanoseconds since an arbitrary fixed point.
 */
void kvp_clock_monotonic(int64_t *sec, uint32_t *nsec);

/* ---- kernel log -----------------------------------------------------------
 * Context: any. kvp_log prints without an explicit level; kvp_log_error at
 * error level. kvp_log_subscriber prints one subscriber line of the state
 * dump ("    callback: P, priv: P\n", each P 2 * sizeof(void *) lowercase
 * hex digits, all zeros for null); it is the platform's because what a
 * pointer may show differs: the kernel never prints a raw kernel address
 * and shows a hash of it (the same pointer gives the same text until the
 * module is unloaded), the user edition shows the value itself.
 */
void kvp_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kvp_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kvp_log_subscriber(const void *callback, const void *priv);
int kvp_snprintf(char *buf, size_t size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/* ---- user memory ----------------------------------------------------------
 * Context: may sleep (may fault pages in); never under a spin lock.
 * Both check the whole user range first (a null, wrapped or out-of-range
 * address fails) and return 0, or -KVP_EFAULT when the range fails the check
 * or the copy stops short. A failed copy from user memory leaves the rest of
 * dst zero-filled.
 */
int kvp_copy_from_user(void *dst, const void *user_src, size_t len);
int kvp_copy_to_user(void *user_dst, const void *src, size_t len);

/* ---- wait queues and poll -------------------------------------------------
 * kvp_wake_up wakes every waiter; context: any (it never sleeps).
 * kvp_poll_wait registers the queue with the poll call in progress.
 * kvp_poll_requested gives the events that poll call asks about, as
 * KVP_POLLIN / KVP_POLLOUT bits: a poll method may report more, but must not
 * consume a state (clear a flag) for an event nobody asked for. Both
 * events when the caller does not say (the kernel passes no table then).
 */
struct kvp_poll_ctx; /* the platform's poll table for one poll call */
void(kvp_waitqueue_init)(struct kvp_waitqueue *wq);
void kvp_waitqueue_destroy(struct kvp_waitqueue *wq);
void kvp_wake_up(struct kvp_waitqueue *wq);
void kvp_poll_wait(struct kvp_poll_ctx *pt, struct kvp_waitqueue *wq);
unsigned int kvp_poll_requested(const struct kvp_poll_ctx *pt);
#define KVP_POLLIN 0x0001u
#define KVP_POLLOUT 0x0004u

/* ---- character device -----------------------------------------------------
 * The file operations of every node of the device. open gets the minor
 * number and stores the per-open private data; the others receive it.
 * ioctl's arg is the user's argument (a user address for record commands).
 * compat_ioctl is the same for a 32-bit program on a 64-bit kernel: the
 * backend widens its 32-bit argument with kvp_compat_ptr first, and calls
 * it only where such programs exist (the kernel: CONFIG_COMPAT).
 * Context: all may sleep.
 */
struct kvp_file_ops {
	int (*open)(uint32_t minor, void **priv);
	int (*release)(void *priv);
	unsigned int (*poll)(void *priv, struct kvp_poll_ctx *pt);
	long (*ioctl)(void *priv, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(void *priv, unsigned int cmd, unsigned long arg);
};
/* A 32-bit program's user address as a user pointer of this platform (the
 * kernel's compat_ptr: zero-extended on every architecture built for).
 * Context: any. */
void *kvp_compat_ptr(uint32_t addr);
/* Dynamic major, minors 0 .. nbr_minors-1. Returns the major, or -errno. */
int kvp_chrdev_register(const char *name, unsigned int nbr_minors,
                        const struct kvp_file_ops *ops);
void kvp_chrdev_unregister(int major, unsigned int nbr_minors, const char *name);

/* ---- device class, nodes and sysfs files ----------------------------------
 * Context: may sleep. The create functions return NULL and set *err to a
 * negative error number on failure.
 * kvp_class_create_file adds a read-only (0444) class attribute whose
 * contents are what show writes into buf (at most len bytes; returns the
 * length). Destroying the class removes its attributes.
 * A marker is an empty sysfs file with permission bits 0 under a node,
 * named after a cache; it carries no data. kvp_marker_create returns NULL on
 * any failure (nothing is left behind).
 */
struct kvp_class;
struct kvp_device;
struct kvp_marker;
typedef long (*kvp_show_fn)(char *buf, size_t len);
struct kvp_class *kvp_class_create(const char *name, int *err);
void kvp_class_destroy(struct kvp_class *cls);
int kvp_class_create_file(struct kvp_class *cls, const char *attr_name, kvp_show_fn show);
struct kvp_device *kvp_device_create(struct kvp_class *cls, int major, uint32_t minor,
                                     const char *name, int *err);
void kvp_device_destroy(struct kvp_class *cls, int major, uint32_t minor);
struct kvp_marker *kvp_marker_create(struct kvp_device *dev, const char *name);
void kvp_marker_remove(struct kvp_device *dev, struct kvp_marker *marker);

#ifdef __cplusplus
} /* extern "C" */

/* ---- typed atomics (C++ only) ----------------------------------------------
 * Shared words are wrapped so that a plain access does not compile; every
 * access names its ordering. Only types the platform can access atomically
 * without a library are allowed: at most pointer-sized (no 64-bit atomics on
 * 32-bit platforms).
 */
template <typename T>
struct kvp_atomic {
	static_assert(sizeof(T) <= sizeof(void *), "atomics are at most pointer-sized");
	T v;
};

template <typename T>
static inline T kvp_load_relaxed(const kvp_atomic<T> *a)
{
	return __atomic_load_n(&a->v, __ATOMIC_RELAXED);
}
template <typename T>
static inline T kvp_load_acquire(const kvp_atomic<T> *a)
{
	return __atomic_load_n(&a->v, __ATOMIC_ACQUIRE);
}
template <typename T>
static inline void kvp_store_relaxed(kvp_atomic<T> *a, T value)
{
	__atomic_store_n(&a->v, value, __ATOMIC_RELAXED);
}
template <typename T>
static inline void kvp_store_release(kvp_atomic<T> *a, T value)
{
	__atomic_store_n(&a->v, value, __ATOMIC_RELEASE);
}

template <typename T>
static inline T kvp_exchange_acq_rel(kvp_atomic<T> *a, T value)
{
	return __atomic_exchange_n(&a->v, value, __ATOMIC_ACQ_REL);
}

/* RCU-published pointers: the store is a release (the pointed-to object is
 * initialised before it becomes reachable), the load an acquire (standing in
 * for a consume: the reader sees the object as it was published). */
template <typename T>
static inline void kvp_rcu_assign_pointer(kvp_atomic<T *> *p, T *value)
{
	kvp_store_release(p, value);
}
template <typename T>
static inline T *kvp_rcu_dereference(const kvp_atomic<T *> *p)
{
	return kvp_load_acquire(p);
}

/* ---- waiting for another context's bounded work --------------------------
 * kvp_wait_until(a, value) returns once a holds value (acquire: pairs with
 * the release store that gave it the value, so everything the other context
 * did before that store is visible). For waits whose end another context
 * brings about within a bounded piece of work it is already doing (a
 * writer's notification pass), never for a moment that may not come.
 * Context: any; never sleeps in the kernel. Between two tries the backend's
 * kvp_wait_pause(tries) runs: the kernel's cpu_relax(); in the user edition
 * a short spin, then a short sleep, so that a thread of lower priority
 * preempted on this processor inside that work can finish it; the model
 * checker's ends the execution (the one whose first try succeeds is
 * explored anyway).
 */
template <typename T>
static inline void kvp_wait_until(const kvp_atomic<T> *a, T value)
{
	for (uint32_t tries = 0; kvp_load_acquire(a) != value; tries++)
		kvp_wait_pause(tries);
}

/* ---- sequence counter ---------------------------------------------------
 * A count that is odd while a writer changes the data it protects. Writers
 * are serialised by the caller (a spin lock); readers never block: they
 * snapshot an even count, read, and retry when the count moved.
 *
 *   writer: kvp_seq_write_begin(); stores ...; kvp_seq_write_end();
 *   reader: do { s = kvp_seq_read_begin(); loads ... }
 *           while (kvp_seq_read_retry(s));
 *
 * The protected data itself is read and written only through relaxed
 * atomics or kvp_seq_load_bytes()/kvp_seq_store_bytes(), so a reader that
 * overlaps a writer performs no data race; it merely discards what it read.
 */
struct kvp_seqcount {
	kvp_atomic<uint32_t> count;
};

static inline uint32_t kvp_seq_read_begin(const struct kvp_seqcount *s)
{
	for (;;) {
		/* Acquire pairs with the release store of kvp_seq_write_end():
		 * an even count read here makes all stores of the write section
		 * that ended with it visible to the loads that follow. */
		uint32_t c = kvp_load_acquire(&s->count);
		if (!(c & 1u))
			return c;
		kvp_cpu_relax();
	}
}

static inline bool kvp_seq_read_retry(const struct kvp_seqcount *s, uint32_t start)
{
	/* Orders the reader's loads of the protected data before the re-read
	 * of the count. Pairs with the kvp_smp_wmb() in kvp_seq_write_begin():
	 * a reader that saw any store of a write section sees its odd count. */
	kvp_smp_rmb(); /* barrier: seq.read-retry-rmb */
	return kvp_load_relaxed(&s->count) != start;
}

/* The count wraps after 2^32 increments; readers only compare it for
 * equality, so the wrap is harmless and intended. */
KVP_WRAPS static inline void kvp_seq_write_begin(struct kvp_seqcount *s)
{
	/* Relaxed is enough for the increment: writers are serialised by their
	 * lock, and the barrier below orders it before the data stores. */
	kvp_store_relaxed(&s->count, kvp_load_relaxed(&s->count) + 1u);
	/* Pairs with the kvp_smp_rmb() in kvp_seq_read_retry(). */
	kvp_smp_wmb(); /* barrier: seq.write-begin-wmb */
}

KVP_WRAPS static inline void kvp_seq_write_end(struct kvp_seqcount *s)
{
	/* Release orders every data store of the section before the even count;
	 * pairs with the acquire load in kvp_seq_read_begin(). */
	kvp_store_release(&s->count, kvp_load_relaxed(&s->count) + 1u); /* barrier: seq.write-end-release */
}

#endif /* __cplusplus */

#endif /* KELVANE_PLATFORM_H */
