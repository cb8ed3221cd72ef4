/*
 * tests/contract/transport_host.cpp - the contract suite's transport on the
 * user-space edition: libkelvane's stand-in for the module, its nodes and
 * sysfs files (include/kelvane/host.h), in the suite's own process.
 */
#include "transport.h"

#include "fault_injection.h"
#include "host_devnum.h"
#include "kelvane/host.h"

#include <errno.h>

namespace kt_transport {

const char *name()
{
	return "host";
}

int init(int, char **)
{
	return 1;
}

int load(int nbr_channels)
{
	return kelvane_host_load(nbr_channels);
}

int unload()
{
	return kelvane_host_unload();
}

int open_node(const char *path)
{
	return kelvane_host_open(path);
}

int open_minor(unsigned int minor)
{
	return kvp_user_open_devnum("Kelvane", minor);
}

int close_node(int fd)
{
	return kelvane_host_close(fd);
}

long ioctl_node(int fd, unsigned int cmd, void *arg)
{
	return kelvane_host_ioctl(fd, cmd, (unsigned long)arg);
}

int poll_node(int fd, short events, int timeout_ms)
{
	return kelvane_host_poll(fd, events, timeout_ms);
}

long read_file(const char *path, char *buf, size_t len)
{
	return kelvane_host_read_file(path, buf, len);
}

bool file_exists(const char *path)
{
	char c;
	long r = kelvane_host_read_file(path, &c, 1);
	return r >= 0 || r == -EISDIR; /* a folder exists too */
}

int list_dir(const char *, std::vector<std::string> *)
{
	return -ENOSYS; /* the stand-in has no folder listing */
}

long read_log(char *buf, size_t len)
{
	return kelvane_host_log(buf, len);
}

size_t store_pointer_size()
{
	return sizeof(void *); /* the store runs in this process */
}

long kernel_address(const char *, unsigned long long *)
{
	return -ENOSYS;
}

long core_live_blocks()
{
	return kvp_user_live_allocations();
}

} // namespace kt_transport
