/*
 * platform/user/user_copy.cpp - user-memory copies with a real address
 * check. In the user edition "user memory" is the calling process's own
 * memory, reached through process_vm_readv/process_vm_writev on the own
 * process: the kernel checks every page, so a null, unmapped, wrapped or
 * out-of-range address fails with EFAULT instead of crashing the caller,
 * exactly like copy_from_user/copy_to_user on the real node.
 *
 * Every copy is one operation of the copy switch of fault_injection.h. A
 * copy chosen to fail moves the first half of its bytes and then fails, as
 * a copy that meets an inaccessible page midway does: the core must act on
 * the result, never on what reached the other side.
 */
#include "platform/platform.h"
#include "fault_injection.h"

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
	return a != 0 && len <= UINTPTR_MAX - a; /* a + len does not wrap */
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

/* How many bytes a copy moves before it fails: all of them, or, when the
 * copy switch chose it to fail, the first half (less, when even those are
 * not accessible). */
size_t bytes_to_move(size_t len, bool *injected)
{
	*injected = kvp_user_fault_hit(KVP_USER_FAULT_COPY);
	return *injected ? len / 2 : len;
}

} // namespace

int kvp_copy_from_user(void *dst, const void *user_src, size_t len)
{
	bool injected;
	size_t n = bytes_to_move(len, &injected);
	if (!range_ok(user_src, len) || (n && !move(dst, (void *)user_src, n, false))) {
		memset(dst, 0, len);
		return -KVP_EFAULT;
	}
	if (injected) {
		/* As the kernel's copy: what did not arrive reads as zeros. */
		memset((unsigned char *)dst + n, 0, len - n);
		return -KVP_EFAULT;
	}
	return 0;
}

int kvp_copy_to_user(void *user_dst, const void *src, size_t len)
{
	bool injected;
	size_t n = bytes_to_move(len, &injected);
	if (!range_ok(user_dst, len) || (n && !move((void *)src, user_dst, n, true)) || injected)
		return -KVP_EFAULT;
	return 0;
}

/* A 32-bit program's address in this process: the same number, as the
 * kernel's compat_ptr gives it (kelvane_host_compat_ioctl). */
void *kvp_compat_ptr(uint32_t addr)
{
	return (void *)(uintptr_t)addr;
}
