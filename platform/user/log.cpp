/*
 * platform/user/log.cpp - the kernel log of the user-space platform: an
 * in-memory text buffer (bounded: the oldest text goes first, as in the
 * kernel's ring) that kvp_user_log_take empties, like `dmesg -c`.
 * The dump's subscriber lines show pointers in the kernel's text shape
 * (2 * sizeof(void *) lowercase hex digits, zeros for null) but with their
 * plain values: there is no kernel address to protect in a process's own
 * log.
 */
#include "platform/platform.h"
#include "user_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t log_capacity = 1 << 20;

pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
char *log_text;   /* log_capacity bytes once the first line arrives */
size_t log_len;

void log_append(const char *text, size_t len)
{
	static int echo = -1;
	if (echo < 0) {
		const char *e = getenv("KELVANE_LOG_STDERR");
		echo = e && *e == '1';
	}
	if (echo)
		fwrite(text, 1, len, stderr);

	pthread_mutex_lock(&log_lock);
	if (!log_text)
		log_text = (char *)malloc(log_capacity);
	if (log_text) {
		if (len > log_capacity) {
			text += len - log_capacity;
			len = log_capacity;
		}
		if (log_len + len > log_capacity) {
			size_t drop = log_len + len - log_capacity;
			memmove(log_text, log_text + drop, log_len - drop);
			log_len -= drop;
		}
		memcpy(log_text + log_len, text, len);
		log_len += len;
	}
	pthread_mutex_unlock(&log_lock);
}

void log_vprint(const char *fmt, va_list ap)
{
	char line[512];
	int n = vsnprintf(line, sizeof line, fmt, ap);
	if (n < 0)
		return;
	log_append(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

} // namespace

void kvp_log(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vprint(fmt, ap);
	va_end(ap);
}

void kvp_log_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	log_vprint(fmt, ap);
	va_end(ap);
}

void kvp_log_subscriber(const void *callback, const void *priv)
{
	const int width = 2 * sizeof(void *);
	kvp_log("    callback: %0*lx, priv: %0*lx\n", width, (unsigned long)(uintptr_t)callback,
	        width, (unsigned long)(uintptr_t)priv);
}

int kvp_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

size_t kvp_user_log_take(char *buf, size_t len)
{
	pthread_mutex_lock(&log_lock);
	size_t n = log_len < len ? log_len : len;
	if (n) {
		memcpy(buf, log_text, n);
		memmove(log_text, log_text + n, log_len - n);
		log_len -= n;
	}
	pthread_mutex_unlock(&log_lock);
	return n;
}
