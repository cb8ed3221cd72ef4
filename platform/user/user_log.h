/*
 * platform/user/user_log.h - the user-space platform's kernel log: text that
 * kvp_log and friends print accumulates in memory until taken.
 */
#ifndef KELVANE_PLATFORM_USER_LOG_H
#define KELVANE_PLATFORM_USER_LOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies up to len bytes of the text printed since the last call into buf
 * (not NUL-terminated) and forgets all of it; returns the bytes copied.
 * Setting KELVANE_LOG_STDERR=1 in the environment also echoes every line to
 * standard error. */
size_t kvp_user_log_take(char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
