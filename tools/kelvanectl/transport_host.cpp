/*
 * tools/kelvanectl/transport_host.cpp - the transport on the user-space
 * edition: sysfs and the kernel log are libkelvane's in-process stand-ins
 * (include/kelvane/host.h), the node libkelvane-client-host's. The store must have been loaded
 * (kelvane_host_load) by whoever runs the program.
 */
#include "transport.h"

#include "kelvane/host.h"

#include <cerrno>

namespace kelvanectl {

long read_sys_file(const char *path, char *buf, size_t len)
{
	return kelvane_host_read_file(path, buf, len);
}

int log_begin(log_cursor *c, std::string *)
{
	char discard[4096];
	while (kelvane_host_log(discard, sizeof discard) > 0) {
	}
	c->kind = 1;
	return 0;
}

int log_collect(log_cursor *c, std::string *text)
{
	if (c->kind != 1)
		return -EBADF;
	char buf[4096];
	long n;
	while ((n = kelvane_host_log(buf, sizeof buf)) > 0)
		text->append(buf, static_cast<size_t>(n));
	return 0;
}

void log_end(log_cursor *c)
{
	c->kind = 0;
}

} // namespace kelvanectl
