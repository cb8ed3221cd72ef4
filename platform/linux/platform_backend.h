/*
 * platform/linux/platform_backend.h - the kernel backend's inline part.
 *
 * Two kinds of translation unit include this: the C glue (glue.c), which has
 * the kernel headers, and the C++ core objects, which must not include any
 * kernel header (the kernel's headers are C, and some of them, <linux/types.h>
 * first, do not compile as C++). So everything here is written without kernel
 * headers; where a definition has to agree with the kernel (the size of a
 * lock, what a barrier emits) the glue checks it at build time.
 *
 * Lock and wait-queue objects are opaque storage sized for the kernel
 * objects they hold; glue.c casts them and BUILD_BUG_ONs size and alignment
 * against every configuration it is built for.
 *
 * Payload bytes under a sequence counter are copied as relaxed atomic words
 * of the native word size (a plain load or store on both architectures, and
 * no library call on 32-bit MIPS, where 8-byte atomics would need one). A
 * reader that overlaps a writer thus reads stale or mixed words, which its
 * retry discards, without a data race in the C++ memory model; this is the
 * same choice the user-space backend makes.
 *
 * The read side of RCU is out of line: with preemptible RCU (x86_64) it is
 * the kernel's own function call, and without it (MIPS) it is
 * preempt_disable(), whose shape depends on the configuration.
 */
#ifndef KELVANE_PLATFORM_LINUX_BACKEND_H
#define KELVANE_PLATFORM_LINUX_BACKEND_H

#ifndef __cplusplus
/* The C glue: the kernel's own definitions of the fixed-width types. */
#include <linux/types.h>
#include <linux/stddef.h>
#else
/* C++: the compiler's names for the same types, as <stdint.h> gives them
 * to the user-space edition, so one core source compiles identically in
 * both. The sizes agree with the kernel's typedefs (checked in glue.c). */
typedef __INT8_TYPE__ int8_t;
typedef __INT16_TYPE__ int16_t;
typedef __INT32_TYPE__ int32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __UINTPTR_TYPE__ uintptr_t;
typedef __SIZE_TYPE__ size_t;
#ifndef NULL
#define NULL __null
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Storage for struct mutex, spinlock_t and wait_queue_head_t. Debian's
 * configurations need 32/4/24 bytes on x86_64 and 16/4/12 on 32-bit MIPS;
 * the room left over covers spin lock and mutex debugging. Lockdep puts a
 * lock class map into every lock (the debug kernel of the x86_64-debug VM:
 * 144/64/80 bytes), so Kbuild defines KVP_LOCKDEP_STORAGE for kernels with
 * CONFIG_DEBUG_LOCK_ALLOC, and the storage grows there with room for lock
 * statistics. glue.c refuses to build if a kernel's objects do not fit.
 */
#ifdef KVP_LOCKDEP_STORAGE
#define KVP_MUTEX_WORDS 24
#define KVP_SPINLOCK_WORDS 12
#define KVP_WAITQUEUE_WORDS 16
#else
#define KVP_MUTEX_WORDS 8
#define KVP_SPINLOCK_WORDS 4
#define KVP_WAITQUEUE_WORDS 8
#endif

struct kvp_mutex {
	unsigned long storage[KVP_MUTEX_WORDS];
};

struct kvp_spinlock {
	unsigned long storage[KVP_SPINLOCK_WORDS];
};

struct kvp_waitqueue {
	unsigned long storage[KVP_WAITQUEUE_WORDS];
};

/*
 * One lock class per place of initialisation, as the kernel's own
 * mutex_init() and spin_lock_init() make: lockdep tells locks apart by
 * class, and locks that one initialiser sets up share a class. With a single
 * class for every store lock, the client lock held around a command and the
 * channel lock taken inside it looked like one lock taken twice ("possible
 * recursive locking"). Each use of the macros below owns a static class key
 * (storage for struct lock_class_key, zero-initialised, no constructor) and
 * names the class after its argument.
 */
struct kvp_lock_class {
	unsigned long storage[2];
};

void kvp_linux_mutex_init(struct kvp_mutex *m, struct kvp_lock_class *cls, const char *name);
void kvp_linux_spin_init(struct kvp_spinlock *l, struct kvp_lock_class *cls, const char *name);
void kvp_linux_waitqueue_init(struct kvp_waitqueue *wq, struct kvp_lock_class *cls,
			      const char *name);

#define kvp_mutex_init(m)                                                     \
	do {                                                                  \
		static struct kvp_lock_class kvp_class_;                      \
		kvp_linux_mutex_init((m), &kvp_class_, #m);                   \
	} while (0)
#define kvp_spin_init(l)                                                      \
	do {                                                                  \
		static struct kvp_lock_class kvp_class_;                      \
		kvp_linux_spin_init((l), &kvp_class_, #l);                    \
	} while (0)
#define kvp_waitqueue_init(wq)                                                \
	do {                                                                  \
		static struct kvp_lock_class kvp_class_;                      \
		kvp_linux_waitqueue_init((wq), &kvp_class_, #wq);             \
	} while (0)

/* Out of line in glue.c: rcu_read_lock() and rcu_read_unlock(). */
void kvp_linux_rcu_read_lock(void);
void kvp_linux_rcu_read_unlock(void);

#ifdef __cplusplus
}
#endif

/*
 * The barriers emit what the kernel's smp_*() emit for an SMP build, and
 * kvp_cpu_relax() what its cpu_relax() emits:
 *   x86_64   loads are not reordered with loads nor stores with stores:
 *            smp_rmb()/smp_wmb() are compiler barriers, smp_mb() a locked
 *            add on the stack; cpu_relax() is "pause" (rep; nop);
 *   MIPS     all three are a full "sync";
 *   arm64    dmb ishld / dmb ishst / dmb ish; cpu_relax() is "yield";
 *   arm      (ARMv7) dmb ish / dmb ishst / dmb ish;
 *   riscv    fence r,r / fence w,w / fence rw,rw; cpu_relax() stalls on a
 *            division where the M extension exists;
 *   powerpc  (64-bit) lwsync / lwsync / sync; cpu_relax() drops and restores
 *            the thread priority.
 * Each caller names the access it pairs with.
 */
static inline void kvp_compiler_barrier(void)
{
	__asm__ __volatile__("" : : : "memory");
}

#if defined(__arm__) && (!defined(__ARM_ARCH) || __ARM_ARCH < 7)
#error "kvp barriers: 32-bit arm before ARMv7 is not supported"
#endif
#if defined(__powerpc__) && !defined(__powerpc64__)
#error "kvp barriers: 32-bit powerpc is not supported"
#endif

static inline void kvp_smp_mb(void)
{
#if defined(__x86_64__)
	__asm__ __volatile__("lock; addl $0,-4(%%rsp)" : : : "memory", "cc");
#elif defined(__mips__)
	__asm__ __volatile__("sync" : : : "memory");
#elif defined(__aarch64__) || defined(__arm__)
	__asm__ __volatile__("dmb ish" : : : "memory");
#elif defined(__riscv)
	__asm__ __volatile__("fence rw,rw" : : : "memory");
#elif defined(__powerpc64__)
	__asm__ __volatile__("sync" : : : "memory");
#else
#error "kvp_smp_mb: no barrier for this architecture"
#endif
}

static inline void kvp_smp_rmb(void)
{
#if defined(__x86_64__)
	kvp_compiler_barrier();
#elif defined(__aarch64__)
	__asm__ __volatile__("dmb ishld" : : : "memory");
#elif defined(__riscv)
	__asm__ __volatile__("fence r,r" : : : "memory");
#elif defined(__powerpc64__)
	__asm__ __volatile__("lwsync" : : : "memory");
#else
	kvp_smp_mb();
#endif
}

static inline void kvp_smp_wmb(void)
{
#if defined(__x86_64__)
	kvp_compiler_barrier();
#elif defined(__aarch64__) || defined(__arm__)
	__asm__ __volatile__("dmb ishst" : : : "memory");
#elif defined(__riscv)
	__asm__ __volatile__("fence w,w" : : : "memory");
#elif defined(__powerpc64__)
	__asm__ __volatile__("lwsync" : : : "memory");
#else
	kvp_smp_mb();
#endif
}

static inline void kvp_cpu_relax(void)
{
#if defined(__x86_64__)
	__asm__ __volatile__("rep; nop" : : : "memory");
#elif defined(__aarch64__)
	__asm__ __volatile__("yield" : : : "memory");
#elif defined(__riscv) && defined(__riscv_mul)
	int dummy = 0;

	__asm__ __volatile__("div %0, %0, zero" : "+r"(dummy) : : "memory");
#elif defined(__powerpc64__)
	__asm__ __volatile__("or 1,1,1\n\tor 2,2,2" : : : "memory");
#else
	kvp_compiler_barrier();
#endif
}

/* A pause of kvp_wait_until (platform.h): a spin, as the waits it serves
 * may run in atomic context. */
static inline void kvp_wait_pause(uint32_t tries)
{
	(void)tries;
	kvp_cpu_relax();
}

static inline void kvp_rcu_read_lock(void)
{
	kvp_linux_rcu_read_lock();
}

static inline void kvp_rcu_read_unlock(void)
{
	kvp_linux_rcu_read_unlock();
}

#endif /* KELVANE_PLATFORM_LINUX_BACKEND_H */
