/*
 * client/transport_host.c - libkelvane-client-host: the same calls on the
 * user-space edition's in-process node, poll and module stand-ins
 * (include/kelvane/host.h). The program loads the store with
 * kelvane_host_load before it opens a node.
 */
#include "transport.h"

#include "kelvane/host.h"

#include <errno.h>
#include <poll.h>

int kvc_open(const char *path)
{
	return kelvane_host_open(path);
}

int kvc_close(int node)
{
	return kelvane_host_close(node);
}

long kvc_ioctl(int node, unsigned long cmd, void *record)
{
	return kelvane_host_ioctl(node, (unsigned int)cmd, (unsigned long)record);
}

int kvc_poll(int node, short events, int timeout_ms)
{
	int r = kelvane_host_poll(node, events, timeout_ms);
	return r < 0 ? r : (r & (events | POLLERR | POLLHUP));
}
