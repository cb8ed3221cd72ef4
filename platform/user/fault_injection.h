/*
 * platform/user/fault_injection.h - making the user platform's allocations
 * and user-memory copies fail on purpose, so that tests can walk every
 * out-of-memory and bad-address path of the core. Test-only; production
 * callers never arm it.
 *
 * Two switches, one per kind of operation: allocations (kvp_zalloc and
 * kvp_zalloc_large, the device model's objects included) and user copies
 * (kvp_copy_from_user and kvp_copy_to_user). Arming a switch restarts its
 * two counts: the operations of that kind seen since, and the failures
 * injected since. An armed switch fails the n-th operation counted from
 * the arming, and with every_later also each one after it. A loop arms
 * n = 1, 2, ... and stops at the first n for which nothing was injected:
 * the operation under test then ran to its end with no failure.
 *
 * Arm and read the switches while no other thread allocates or copies:
 * the counts are shared by every thread.
 */
#ifndef KELVANE_PLATFORM_USER_FAULT_INJECTION_H
#define KELVANE_PLATFORM_USER_FAULT_INJECTION_H

#ifdef __cplusplus
extern "C" {
#endif

enum kvp_user_fault_kind {
	KVP_USER_FAULT_ALLOCATION = 0, /* kvp_zalloc, kvp_zalloc_large */
	KVP_USER_FAULT_COPY = 1,       /* kvp_copy_from_user, kvp_copy_to_user */
};

/* Restarts kind's counts and makes the n-th operation of that kind from
 * now on fail (n >= 1), and each later one too when every_later is
 * non-zero. n <= 0 only restarts the counts: nothing fails. */
void kvp_user_fault_arm(enum kvp_user_fault_kind kind, long n, int every_later);
/* Stops injecting failures of kind and stops counting its operations (so
 * a platform nobody arms pays one load per operation, not a shared
 * increment); the counts keep what they hold. */
void kvp_user_fault_disarm(enum kvp_user_fault_kind kind);
/* Operations of kind from the last arming to now (or to the disarming),
 * failed or not. */
long kvp_user_fault_seen(enum kvp_user_fault_kind kind);
/* Failures of kind injected since the last arming. */
long kvp_user_fault_injected(enum kvp_user_fault_kind kind);

/* The platform's own hook, called once per operation of kind: counts it
 * and returns non-zero when it must fail. */
int kvp_user_fault_hit(enum kvp_user_fault_kind kind);

/* The older form, kept for its callers: from now on the (n+1)-th
 * allocation fails and every later one succeeds again; n < 0 disarms. */
void kvp_user_fail_allocation_after(long n);
/* Allocations currently live (made and not yet released), for leak checks
 * that do not need LeakSanitizer. */
long kvp_user_live_allocations(void);
/* Of those, the blocks past the contiguous limit, which the platform maps
 * page by page as the kernel backend does (memory.cpp). */
long kvp_user_mapped_blocks(void);

/* The largest block the kernel's slab gives contiguous (KMALLOC_MAX_SIZE
 * with 4 KiB pages, on x86_64 and on 32-bit MIPS alike), and its page. */
#define KVP_USER_CONTIGUOUS_MAX ((size_t)4 << 20)
#define KVP_USER_PAGE_BYTES ((size_t)4096)

#ifdef __cplusplus
}
#endif

#endif
