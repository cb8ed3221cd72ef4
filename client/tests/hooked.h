/*
 * client/tests/hooked.h - a transport for tests that force an
 * interleaving: the user-space edition's node (as transport_host.c), with
 * a hook the test sets that runs before and after every command the
 * library issues. A hook writes as a producer through another node (or
 * the in-process store) between two of the library's calls, exactly where
 * a race would put it, on every run.
 *
 * The hook does not run for commands it issues itself.
 */
#ifndef KELVANE_CLIENT_TESTS_HOOKED_H
#define KELVANE_CLIENT_TESTS_HOOKED_H

#ifdef __cplusplus
extern "C" {
#endif

enum kvc_hook_when { KVC_BEFORE, KVC_AFTER };

/* cmd is the ioctl number, or KVC_HOOK_POLL for a poll; record the
 * command's record (null for poll); result the command's result (after). */
#define KVC_HOOK_POLL 0ul
typedef void (*kvc_hook_fn)(void *arg, enum kvc_hook_when when, int node, unsigned long cmd,
                            void *record, long result);

/* Sets (or with null clears) the hook; one at a time, for every thread. */
void kvc_set_hook(kvc_hook_fn fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif
