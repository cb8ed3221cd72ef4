/*
 * tools/kelvanectl/transport_real.cpp - the transport on a live system:
 * sysfs files, and the kernel log through /dev/kmsg or, where that cannot
 * be opened, syslog(2). The nodes are libkelvane-client's.
 *
 * Uses only libc, so the program links statically for any target.
 */
#include "transport.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/klog.h>
#include <unistd.h>

namespace kelvanectl {

namespace {

constexpr int log_kmsg = 1;
constexpr int log_syslog = 2;

/* syslog(2) actions (the names of <sys/syslog.h> are not in every libc). */
constexpr int syslog_read_all = 3;
constexpr int syslog_size_buffer = 10;

bool read_syslog(std::string *text, int *err)
{
	int size = klogctl(syslog_size_buffer, nullptr, 0);
	if (size < 0) {
		*err = errno;
		return false;
	}
	if (size == 0)
		size = 1 << 17;
	std::string buf(static_cast<size_t>(size), '\0');
	int n = klogctl(syslog_read_all, &buf[0], size);
	if (n < 0) {
		*err = errno;
		return false;
	}
	buf.resize(static_cast<size_t>(n));
	*text = buf;
	return true;
}

/* "<6>[   12.345678] text" or "<6>text" -> "text", per line. */
std::string strip_syslog_prefixes(const std::string &raw)
{
	std::string out;
	size_t pos = 0;
	while (pos < raw.size()) {
		size_t nl = raw.find('\n', pos);
		if (nl == std::string::npos)
			nl = raw.size();
		std::string line = raw.substr(pos, nl - pos);
		pos = nl + 1;
		if (line.size() > 2 && line[0] == '<') {
			size_t gt = line.find('>');
			if (gt != std::string::npos)
				line.erase(0, gt + 1);
		}
		if (!line.empty() && line[0] == '[') {
			size_t rb = line.find("] ");
			if (rb != std::string::npos)
				line.erase(0, rb + 2);
		}
		out += line + "\n";
	}
	return out;
}

/* /dev/kmsg escapes unprintable bytes as \xHH; the dump's text has none,
 * but a backslash would come back as \x5c. */
std::string unescape_kmsg(const std::string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
			char hex[3] = {s[i + 2], s[i + 3], 0};
			char *end;
			long v = strtol(hex, &end, 16);
			if (*end == 0) {
				out += static_cast<char>(v);
				i += 3;
				continue;
			}
		}
		out += s[i];
	}
	return out;
}

} // namespace

long read_sys_file(const char *path, char *buf, size_t len)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, len);
	int err = errno;
	close(fd);
	return n < 0 ? -err : n;
}

int log_begin(log_cursor *c, std::string *why)
{
	c->fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (c->fd >= 0 && lseek(c->fd, 0, SEEK_END) >= 0) {
		c->kind = log_kmsg;
		return 0;
	}
	int kmsg_err = errno;
	if (c->fd >= 0)
		close(c->fd);
	c->fd = -1;
	int syslog_err = 0;
	if (read_syslog(&c->before, &syslog_err)) {
		c->kind = log_syslog;
		return 0;
	}
	*why = std::string("/dev/kmsg: ") + strerror(kmsg_err) + "; syslog: " + strerror(syslog_err);
	return -(syslog_err ? syslog_err : kmsg_err);
}

int log_collect(log_cursor *c, std::string *text)
{
	if (c->kind == log_kmsg) {
		char rec[8192];
		for (;;) {
			ssize_t n = read(c->fd, rec, sizeof rec - 1);
			if (n < 0 && errno == EPIPE)
				continue; /* records overwritten under us: go on with the next */
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return n < 0 && errno != EAGAIN ? -errno : 0;
			rec[n] = 0;
			/* "prio,seq,time,flags;message\n KEY=value\n..." */
			const char *semi = strchr(rec, ';');
			if (!semi)
				continue;
			const char *msg = semi + 1;
			const char *nl = strchr(msg, '\n');
			*text += unescape_kmsg(std::string(msg, nl ? static_cast<size_t>(nl - msg) : strlen(msg)));
			*text += "\n";
		}
	}
	if (c->kind == log_syslog) {
		std::string after;
		int err = 0;
		if (!read_syslog(&after, &err))
			return -err;
		size_t from = 0;
		if (after.compare(0, c->before.size(), c->before) == 0) {
			from = c->before.size();
		} else if (c->before.size() > 256) {
			/* The ring turned over: find where the old text ended. */
			size_t at = after.rfind(c->before.substr(c->before.size() - 256));
			if (at != std::string::npos)
				from = at + 256;
		}
		*text += strip_syslog_prefixes(after.substr(from));
		return 0;
	}
	return -EBADF;
}

void log_end(log_cursor *c)
{
	if (c->fd >= 0)
		close(c->fd);
	c->fd = -1;
	c->kind = 0;
	c->before.clear();
}

} // namespace kelvanectl
