/*
 * tools/kelvanectl/transport.h - the few calls through which kelvanectl
 * reaches a channel's node and the kernel log.
 *
 * Two implementations, chosen at link time: transport_real.cpp uses
 * open(2), ioctl(2), poll(2) and the kernel's log on a live system;
 * transport_host.cpp uses the user-space edition's stand-ins
 * (kelvane_host_*), so the same program runs in-process in the tests.
 * Every call returns a negative errno on failure, never -1 and errno.
 */
#ifndef KELVANECTL_TRANSPORT_H
#define KELVANECTL_TRANSPORT_H

#include <cstddef>
#include <string>

namespace kelvanectl {

/* A descriptor >= 0, or -errno (-ENOENT: no such node). */
int node_open(const char *path);
void node_close(int fd);
/* The command's result (>= 0), or -errno: the store's own error numbers
 * (-EAGAIN, -EINVAL, ...) come back unchanged. */
long node_ioctl(int fd, unsigned long cmd, void *arg);
/* The ready mask (POLLIN/POLLOUT), 0 on timeout, or -errno; -EINTR when a
 * signal arrived. timeout_ms < 0 waits for ever. */
int node_poll(int fd, short events, int timeout_ms);
/* Reads a small sysfs file; bytes read or -errno. */
long read_sys_file(const char *path, char *buf, size_t len);

/* Collecting what the kernel logs between two points in time. */
struct log_cursor {
	int fd = -1;
	int kind = 0;
	std::string before; /* a snapshot, where the log can only be read whole */
};
/* Marks the present end of the log. 0, or -errno with *why saying which
 * ways of reading the log were tried and why they failed. */
int log_begin(log_cursor *c, std::string *why);
/* Appends the message text logged since log_begin, one line each. */
int log_collect(log_cursor *c, std::string *text);
void log_end(log_cursor *c);

} // namespace kelvanectl

#endif /* KELVANECTL_TRANSPORT_H */
