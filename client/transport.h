/*
 * client/transport.h - the four calls through which libkelvane-client
 * reaches a node. Exactly one implementation is linked into each library:
 * transport_node.c (open(2), ioctl(2), poll(2) on /dev/kelvaneN) or
 * transport_host.c (the user-space edition's kelvane_host_* stand-ins).
 * Each returns a value >= 0 or -errno, never -1 with errno set.
 */
#ifndef KELVANE_CLIENT_TRANSPORT_H
#define KELVANE_CLIENT_TRANSPORT_H

int kvc_open(const char *path);
int kvc_close(int node);
long kvc_ioctl(int node, unsigned long cmd, void *record);
/* The ready events among `events` plus POLLERR/POLLHUP, 0 on timeout,
 * -EBADF for a descriptor that is not open. */
int kvc_poll(int node, short events, int timeout_ms);

#endif /* KELVANE_CLIENT_TRANSPORT_H */
