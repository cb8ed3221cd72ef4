/*
 * fuzz/nodes.h - what the command harness (commands_fuzz.cpp) drives: the
 * user-space edition's nodes in the fuzzer, or the real module's nodes in
 * the static driver (node_driver.cpp, built with KELVANE_REAL_NODES) that
 * the KASAN VM runs.
 *
 * The real nodes are reached with the system calls a program uses: the
 * module is loaded with finit_module(2) from $KELVANE_KO and unloaded with
 * delete_module(2), nodes are open(2)ed, ioctl(2)ed and poll(2)ed, and the
 * kernel log (for DUMP's lines) is read from /dev/kmsg. What the kernel
 * cannot offer, the harness does without there: no failure is injected
 * (memory can still run short for real: -12 is then allowed where an
 * injected shortage would be), blocks are not counted (the VM's kmemleak
 * scan judges leaks), and rings are not read through a private Handle (a
 * program cannot read without subscribing, which the store would count),
 * so the checks on ring contents are left out; the others stay.
 */
#ifndef KELVANE_FUZZ_NODES_H
#define KELVANE_FUZZ_NODES_H

#include <cstddef>

#ifdef KELVANE_REAL_NODES

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nodes {

constexpr bool real = true;

inline int kmsg_fd()
{
	static int fd = -1;
	if (fd < 0) {
		fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0)
			lseek(fd, 0, SEEK_END); /* only what comes from now on */
	}
	return fd;
}

inline int load(int nbr_channels)
{
	kmsg_fd();
	const char *ko = getenv("KELVANE_KO");
	int fd = open(ko ? ko : "/lib/modules/kelvane/kelvane.ko", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	char params[32];
	snprintf(params, sizeof params, "nbr_channels=%d", nbr_channels);
	long r = syscall(SYS_finit_module, fd, params, 0);
	int err = errno;
	close(fd);
	return r ? -err : 0;
}

inline int unload()
{
	return syscall(SYS_delete_module, "kelvane", O_NONBLOCK) ? -errno : 0;
}

inline int open_node(const char *path)
{
	int fd = open(path, O_RDWR | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

inline int close_node(int fd)
{
	return close(fd) ? -errno : 0;
}

inline long ioctl_node(int fd, unsigned int cmd, unsigned long arg)
{
	long r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

inline int poll_node(int fd, short events, int timeout_ms)
{
	struct pollfd p = {fd, events, 0};
	int r = poll(&p, 1, timeout_ms);
	if (r < 0)
		return -errno;
	return r ? p.revents : 0;
}

/* The text of the kernel-log records since the last call, one line each
 * (the record's prefix and dictionary dropped). */
inline long take_log(char *buf, size_t len)
{
	int fd = kmsg_fd();
	size_t used = 0;
	char rec[8192];
	while (fd >= 0 && used + sizeof rec < len) {
		ssize_t n = read(fd, rec, sizeof rec - 1);
		if (n < 0 && errno == EPIPE)
			continue; /* records were overwritten under us */
		if (n <= 0)
			break;
		rec[n] = 0;
		const char *msg = strchr(rec, ';');
		if (!msg)
			continue;
		msg++;
		size_t m = strcspn(msg, "\n");
		memcpy(buf + used, msg, m);
		used += m;
		buf[used++] = '\n';
	}
	return (long)used;
}

/* Commands the VFS answers itself before the node sees them: a raw number
 * equal to one of these says nothing about the node. */
inline bool taken_by_vfs(unsigned int cmd)
{
	static const unsigned int taken[] = {FIOCLEX, FIONCLEX, FIONBIO, FIOASYNC, FIOQSIZE,
	                                     0xc0045877u /* FIFREEZE */, 0xc0045878u /* FITHAW */,
	                                     0xc020660bu /* FS_IOC_FIEMAP */, 2 /* FIGETBSZ */,
	                                     0x40049409u /* FICLONE */, 0x4020940du /* FICLONERANGE */,
	                                     0xc0189436u /* FIDEDUPERANGE */};
	for (unsigned int t : taken)
		if (cmd == t)
			return true;
	return false;
}

inline void fail_allocation_after(long) {}
inline void fail_copy(long) {}
inline void stop_copy_failures() {}
inline long live_blocks() { return 0; }

} // namespace nodes

#else /* the user-space edition */

#include "fault_injection.h"
#include "kelvane/host.h"

namespace nodes {

constexpr bool real = false;

inline int load(int nbr_channels) { return kelvane_host_load(nbr_channels); }
inline int unload() { return kelvane_host_unload(); }
inline int open_node(const char *path) { return kelvane_host_open(path); }
inline int close_node(int fd) { return kelvane_host_close(fd); }
inline long ioctl_node(int fd, unsigned int cmd, unsigned long arg)
{
	return kelvane_host_ioctl(fd, cmd, arg);
}
inline int poll_node(int fd, short events, int timeout_ms)
{
	return kelvane_host_poll(fd, events, timeout_ms);
}
inline long take_log(char *buf, size_t len) { return kelvane_host_log(buf, len); }
inline bool taken_by_vfs(unsigned int) { return false; }
inline void fail_allocation_after(long n) { kvp_user_fail_allocation_after(n); }
inline void fail_copy(long n) { kvp_user_fault_arm(KVP_USER_FAULT_COPY, n, 0); }
inline void stop_copy_failures() { kvp_user_fault_disarm(KVP_USER_FAULT_COPY); }
inline long live_blocks() { return kvp_user_live_allocations(); }

} // namespace nodes

#endif

#endif
