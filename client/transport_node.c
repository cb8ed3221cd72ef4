/*
 * client/transport_node.c - libkelvane-client on the real module: the
 * channel's node through open(2), ioctl(2) and poll(2). libc only, so the
 * library links statically into the VMs' programs.
 */
#include "transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

int kvc_open(const char *path)
{
	int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0 && errno == EACCES)
		fd = open(path, O_RDONLY | O_CLOEXEC); /* commands need no write access */
	return fd < 0 ? -errno : fd;
}

int kvc_close(int node)
{
	return close(node) ? -errno : 0;
}

long kvc_ioctl(int node, unsigned long cmd, void *record)
{
	long r = ioctl(node, cmd, record);
	return r < 0 ? -errno : r;
}

int kvc_poll(int node, short events, int timeout_ms)
{
	struct pollfd p = {node, events, 0};
	int r = poll(&p, 1, timeout_ms);
	if (r < 0)
		return -errno;
	if (r == 0)
		return 0;
	if (p.revents & POLLNVAL)
		return -EBADF;
	return p.revents & (events | POLLERR | POLLHUP);
}
