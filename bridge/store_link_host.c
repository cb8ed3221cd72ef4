/*
 * bridge/store_link_host.c - the node operations on libkelvane's in-process
 * stand-ins, for programs that carry a user-space edition store of their
 * own (kelvane_host_load must have run).
 */
#include "store_link.h"

#include "kelvane/host.h"

static int host_open(const char *path)
{
	return kelvane_host_open(path);
}

static int host_close(int fd)
{
	return kelvane_host_close(fd);
}

static long host_ioctl(int fd, unsigned long cmd, void *arg)
{
	return kelvane_host_ioctl(fd, (unsigned int)cmd, (unsigned long)arg);
}

static int host_poll(int fd, short events, int timeout_ms)
{
	return kelvane_host_poll(fd, events, timeout_ms);
}

const struct store_nodes store_nodes_host = {host_open, host_close, host_ioctl, host_poll};
