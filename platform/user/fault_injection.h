/*
 * platform/user/fault_injection.h - making the user platform's allocations
 * fail on purpose, so that tests can walk every out-of-memory path of the
 * core. Test-only; production callers never arm it.
 */
#ifndef KELVANE_PLATFORM_USER_FAULT_INJECTION_H
#define KELVANE_PLATFORM_USER_FAULT_INJECTION_H

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, the (n+1)-th allocation (kvp_zalloc or kvp_zalloc_large) of
 * any thread fails and every later one succeeds again; n < 0 disarms. */
void kvp_user_fail_allocation_after(long n);
/* Allocations currently live (made and not yet released), for leak checks
 * that do not need LeakSanitizer. */
long kvp_user_live_allocations(void);

#ifdef __cplusplus
}
#endif

#endif
