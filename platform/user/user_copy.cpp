/*
 * platform/user/user_copy.cpp - user-memory copies with a real address
 * check. In the user edition "user memory" is the calling process's own
 * memory, reached through process_vm_readv/process_vm_writev on the own
 * process: the kernel checks every page, so a null, unmapped, wrapped or
 * out-of-range address fails with EFAULT instead of crashing the caller,
 * exactly like copy_from_user/copy_to_user on the real node.
 */
#include "platform/platform.h"

#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

/* The range check made before any copy: no wrap-around (as the kernel's
 * access_ok), and no null address even for an empty range (as the kernel
 * glue), so that a missing buffer is reported the same way on both. */
bool range_ok(const void *addr, size_t len)
{
	uintptr_t a = (uintptr_t)addr;
	return a != 0 && a + len >= a;
}

/* Moves len bytes between the own process's memory (remote side) and
 * local; returns true when every byte moved. */
bool move(void *local, void *remote, size_t len, bool to_remote)
{
	const pid_t self = getpid(); /* not cached: a forked child is another process */
	unsigned char *l = (unsigned char *)local;
	unsigned char *r = (unsigned char *)remote;
	while (len) {
		struct iovec liov = {l, len};
		struct iovec riov = {r, len};
		ssize_t n = to_remote ? process_vm_writev(self, &liov, 1, &riov, 1, 0)
		                      : process_vm_readv(self, &liov, 1, &riov, 1, 0);
		if (n <= 0)
			return false;
		l += n;
		r += n;
		len -= (size_t)n;
	}
	return true;
}

} // namespace

int kvp_copy_from_user(void *dst, const void *user_src, size_t len)
{
	if (!range_ok(user_src, len) || (len && !move(dst, (void *)user_src, len, false))) {
		memset(dst, 0, len);
		return -14;
	}
	return 0;
}

int kvp_copy_to_user(void *user_dst, const void *src, size_t len)
{
	if (!range_ok(user_dst, len) || (len && !move((void *)src, user_dst, len, true)))
		return -14;
	return 0;
}
