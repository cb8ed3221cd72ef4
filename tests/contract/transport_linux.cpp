/*
 * tests/contract/transport_linux.cpp - the contract suite's transport on
 * the real module: a static program run as root inside a VM. Loading is
 * finit_module(2) of the module file given by --module PATH (or the
 * KELVANE_MODULE environment variable) with "nbr_channels=N"; unloading is
 * delete_module(2) without waiting. Nodes are /dev/kelvaneN (devtmpfs);
 * a node of any minor is made with mknod(2) from the major that
 * /proc/devices lists for "Kelvane". The kernel log is read and cleared
 * with syslog(2), and each line's level and time prefixes are removed.
 * Nodes are opened, commanded and polled through libkelvane-client, the
 * same calls every program on the real nodes makes.
 *
 * Only POSIX and Linux headers and libkelvane-client: it builds with
 * `g++ -static` and with `mipsel-linux-gnu-g++ -static`, together with the
 * suite's sources and the library's static archive (client/build-static.sh):
 *   g++ -static -pthread -I include -I . tests/contract/{harness,suite,*_test,transport_linux}.cpp \
 *       build/kernel/x86_64/client/libkelvane-client.a
 */
#include "transport.h"

#include "kelvane/client.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace kt_transport {

namespace {

std::string module_path;
std::string pending_log; /* fetched from the kernel, not yet handed out */

int neg_errno()
{
	return -errno;
}

/* The major the character device "Kelvane" got, or -errno. */
int kelvane_major()
{
	FILE *f = fopen("/proc/devices", "r");
	if (!f)
		return neg_errno();
	char line[128];
	int major = -ENODEV;
	bool chars = false;
	while (fgets(line, sizeof line, f)) {
		if (!strncmp(line, "Character devices:", 18))
			chars = true;
		else if (!strncmp(line, "Block devices:", 14))
			chars = false;
		int m;
		char name[64];
		if (chars && sscanf(line, "%d %63s", &m, name) == 2 && !strcmp(name, "Kelvane"))
			major = m;
	}
	fclose(f);
	return major;
}

/* One line of the syslog buffer without "<level>" and "[time] ". */
std::string strip_prefixes(const std::string &line)
{
	size_t i = 0;
	if (i < line.size() && line[i] == '<') {
		size_t close = line.find('>', i);
		if (close != std::string::npos)
			i = close + 1;
	}
	if (i < line.size() && line[i] == '[') {
		size_t close = line.find(']', i);
		if (close != std::string::npos) {
			i = close + 1;
			if (i < line.size() && line[i] == ' ')
				i++;
		}
	}
	return line.substr(i);
}

} // namespace

const char *name()
{
	return "linux";
}

int init(int argc, char **argv)
{
	int i = 1;
	if (argc > 2 && !strcmp(argv[1], "--module")) {
		module_path = argv[2];
		i = 3;
	} else if (const char *env = getenv("KELVANE_MODULE")) {
		module_path = env;
	}
	if (module_path.empty()) {
		fprintf(stderr, "usage: %s --module PATH/kelvane.ko [case ...] "
		                "(or KELVANE_MODULE=PATH)\n", argv[0]);
		return -EINVAL;
	}
	if (access(module_path.c_str(), R_OK))
		return neg_errno();
	/* A module left loaded by an earlier run would make every load -17. */
	syscall(SYS_delete_module, "kelvane", O_NONBLOCK);
	return i;
}

int load(int nbr_channels)
{
	int fd = open(module_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return neg_errno();
	std::string params = "nbr_channels=" + std::to_string(nbr_channels);
	long r = syscall(SYS_finit_module, fd, params.c_str(), 0);
	int err = r < 0 ? neg_errno() : 0;
	close(fd);
	return err;
}

int unload()
{
	if (syscall(SYS_delete_module, "kelvane", O_NONBLOCK) == 0)
		return 0;
	/* An open node holds a reference: the kernel answers "would block"
	 * where the stand-in (and rmmod's message) say busy. */
	return errno == EWOULDBLOCK ? -EBUSY : neg_errno();
}

int open_node(const char *path)
{
	return kelvane_client_open(path);
}

int open_minor(unsigned int minor)
{
	int major = kelvane_major();
	if (major < 0)
		return major;
	std::string path = "/tmp/kelvane-contract-" + std::to_string(getpid());
	unlink(path.c_str());
	if (mknod(path.c_str(), S_IFCHR | 0600, makedev((unsigned)major, minor)))
		return neg_errno();
	int fd = kelvane_client_open(path.c_str());
	unlink(path.c_str());
	return fd;
}

int close_node(int fd)
{
	return kelvane_client_close(fd);
}

long ioctl_node(int fd, unsigned int cmd, void *arg)
{
	return kelvane_client_ioctl(fd, cmd, arg);
}

int poll_node(int fd, short events, int timeout_ms)
{
	int r = kelvane_client_poll(fd, events, timeout_ms);
	return r < 0 ? r : (r & events);
}

long read_file(const char *path, char *buf, size_t len)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return neg_errno();
	size_t got = 0;
	while (got < len) {
		ssize_t n = read(fd, buf + got, len - got);
		if (n < 0) {
			int err = neg_errno();
			close(fd);
			return err;
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return (long)got;
}

bool file_exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

int list_dir(const char *path, std::vector<std::string> *names)
{
	DIR *d = opendir(path);
	if (!d)
		return neg_errno();
	names->clear();
	while (struct dirent *e = readdir(d)) {
		std::string n = e->d_name;
		if (n != "." && n != "..")
			names->push_back(n);
	}
	closedir(d);
	return 0;
}

long read_log(char *buf, size_t len)
{
	if (pending_log.empty()) {
		int size = klogctl(10, nullptr, 0); /* SYSLOG_ACTION_SIZE_BUFFER */
		if (size <= 0)
			return 0;
		std::string raw((size_t)size, '\0');
		int n = klogctl(4, &raw[0], size); /* SYSLOG_ACTION_READ_CLEAR */
		if (n <= 0)
			return 0;
		raw.resize((size_t)n);
		size_t start = 0;
		while (start < raw.size()) {
			size_t nl = raw.find('\n', start);
			size_t end = nl == std::string::npos ? raw.size() : nl + 1;
			pending_log += strip_prefixes(raw.substr(start, end - start));
			start = end;
		}
	}
	size_t n = pending_log.size() < len ? pending_log.size() : len;
	if (buf && n)
		memcpy(buf, pending_log.data(), n);
	pending_log.erase(0, n);
	return (long)n;
}

/* The machine uname(2) names: a 64-bit one runs a 64-bit kernel, whatever
 * this program's own word size. */
size_t store_pointer_size()
{
	struct utsname u;
	if (uname(&u))
		return sizeof(void *);
	return strstr(u.machine, "64") || !strcmp(u.machine, "s390x") ? 8 : 4;
}

/* /proc/kallsyms lines "ADDRESS TYPE NAME [kelvane]"; a reader the kernel
 * hides addresses from sees them all as zeros. Addresses are the kernel's
 * width, which a 32-bit program's unsigned long may not hold. */
long kernel_address(const char *name, unsigned long long *addr)
{
	FILE *f = fopen("/proc/kallsyms", "r");
	if (!f)
		return neg_errno();
	char line[512];
	long found = -ENOENT;
	while (found == -ENOENT && fgets(line, sizeof line, f)) {
		unsigned long long a;
		char type, sym[400], mod[64];
		if (sscanf(line, "%llx %c %399s [%63[^]]]", &a, &type, sym, mod) != 4 ||
		    strcmp(mod, "kelvane") || (type != 't' && type != 'T') || !strstr(sym, name))
			continue;
		*addr = a;
		found = a ? 0 : -EACCES;
	}
	fclose(f);
	return found;
}

long core_live_blocks()
{
	return -1;
}

} // namespace kt_transport
