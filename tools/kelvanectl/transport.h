/*
 * tools/kelvanectl/transport.h - the few calls through which kelvanectl
 * reaches sysfs and the kernel log. The node itself is libkelvane-client's
 * (include/kelvane/client.h), linked in the same edition.
 *
 * Two implementations, chosen at link time: transport_real.cpp reads the
 * files and the kernel's log of a live system (with libkelvane-client);
 * transport_host.cpp uses the user-space edition's stand-ins
 * (kelvane_host_*, with libkelvane-client-host), so the same program runs
 * in-process in the tests. Every call returns a negative errno on failure,
 * never -1 and errno.
 */
#ifndef KELVANECTL_TRANSPORT_H
#define KELVANECTL_TRANSPORT_H

#include <cstddef>
#include <string>

namespace kelvanectl {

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
