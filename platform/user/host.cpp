/*
 * platform/user/host.cpp - the user-space edition's stand-in for loading
 * the module and for using its nodes (include/kelvane/host.h): the module
 * parameter, a descriptor table of open nodes, and poll(2)'s way of
 * waiting.
 *
 * An open node is a reference-counted open file: every call on a
 * descriptor holds a reference while it runs in the core, and the node's
 * release runs when the last reference goes (a close while another thread
 * is inside an ioctl on the same descriptor releases after that ioctl, as
 * in the kernel). Unload is refused while any open file is not yet
 * released.
 *
 * Locks, outermost first: lifecycle_lock serialises load and unload and is
 * held across the core's load and unload (which call back into the
 * stand-ins, never into this file); host_lock guards the descriptor table,
 * the counts and the module state and is never held across a call into the
 * core; the device model's lock (device_model.cpp) is innermost.
 */
#include "kelvane/host.h"

#include "device_model.h"
#include "module/module.h"
#include "poll_table.h"
#include "user_log.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>
#include <vector>

namespace {

struct open_file {
	const struct kvp_file_ops *ops;
	void *priv;
	long refs; /* the descriptor's own, plus one per call in progress */
};

pthread_mutex_t lifecycle_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t host_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- under host_lock ---- */
bool module_present; /* from the start of a load to the end of its unload */
bool module_live;    /* load finished and unload not begun: nodes open */
int parameter = 1;   /* nbr_channels as the loader set it */
long unreleased;     /* open files whose release has not run yet */
std::vector<open_file *> fds;

/* Descriptors start above the standard streams, so a host descriptor is
 * never mistaken for one of them. */
constexpr int first_fd = 3;

/* Takes a reference on the descriptor's open file, or none.
 * REQUIRES: host_lock not held. */
open_file *get_file(int fd)
{
	open_file *f = nullptr;
	pthread_mutex_lock(&host_lock);
	if (fd >= first_fd && (size_t)(fd - first_fd) < fds.size()) {
		f = fds[fd - first_fd];
		if (f)
			f->refs++;
	}
	pthread_mutex_unlock(&host_lock);
	return f;
}

/* Drops a reference; the last one runs the node's release.
 * REQUIRES: host_lock not held (release is core code). */
void put_file(open_file *f)
{
	pthread_mutex_lock(&host_lock);
	bool last = --f->refs == 0;
	pthread_mutex_unlock(&host_lock);
	if (!last)
		return;
	f->ops->release(f->priv);
	pthread_mutex_lock(&host_lock);
	unreleased--;
	pthread_mutex_unlock(&host_lock);
	delete f;
}

/* An open file made by the node's open; -errno on failure.
 * REQUIRES: host_lock not held. */
int open_devnum(const struct kvp_file_ops *ops, uint32_t minor)
{
	open_file *f = new (std::nothrow) open_file{ops, nullptr, 1};
	if (!f)
		return -ENOMEM;
	int r = ops->open(minor, &f->priv);
	if (r < 0) {
		delete f;
		pthread_mutex_lock(&host_lock);
		unreleased--;
		pthread_mutex_unlock(&host_lock);
		return r;
	}
	int fd = -EMFILE;
	pthread_mutex_lock(&host_lock);
	try {
		size_t i = 0;
		while (i < fds.size() && fds[i])
			i++;
		if (i == fds.size())
			fds.push_back(nullptr);
		fds[i] = f;
		fd = first_fd + (int)i;
	} catch (const std::bad_alloc &) {
		fd = -ENOMEM;
	}
	pthread_mutex_unlock(&host_lock);
	if (fd < 0)
		put_file(f); /* releases it again */
	return fd;
}

/* Counts an open about to run, if the module is live: unload waits for
 * it by refusing. REQUIRES: host_lock held. */
bool begin_open_locked(void)
{
	if (!module_live)
		return false;
	unreleased++;
	return true;
}

void deadline_after(struct timespec *t, int ms)
{
	clock_gettime(CLOCK_MONOTONIC, t);
	t->tv_sec += ms / 1000;
	t->tv_nsec += (long)(ms % 1000) * 1000000L;
	if (t->tv_nsec >= 1000000000L) {
		t->tv_sec++;
		t->tv_nsec -= 1000000000L;
	}
}

bool passed(const struct timespec *t)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec > t->tv_sec || (now.tv_sec == t->tv_sec && now.tv_nsec >= t->tv_nsec);
}

long copy_text(char *buf, size_t len, const char *text)
{
	size_t n = strlen(text);
	if (n > len)
		n = len;
	memcpy(buf, text, n);
	return (long)n;
}

} // namespace

extern "C" int kelvane_host_load(int nbr_channels)
{
	kvp_user_rcu_register();
	pthread_mutex_lock(&lifecycle_lock);
	pthread_mutex_lock(&host_lock);
	bool already = module_present;
	if (!already) {
		/* The loader sets the parameter before the module's init runs. */
		module_present = true;
		parameter = nbr_channels;
	}
	pthread_mutex_unlock(&host_lock);
	if (already) {
		pthread_mutex_unlock(&lifecycle_lock);
		return -EEXIST;
	}
	int r = kelvane_core_load(nbr_channels);
	pthread_mutex_lock(&host_lock);
	module_present = r == 0;
	module_live = r == 0;
	pthread_mutex_unlock(&host_lock);
	pthread_mutex_unlock(&lifecycle_lock);
	return r;
}

extern "C" int kelvane_host_unload(void)
{
	pthread_mutex_lock(&lifecycle_lock);
	pthread_mutex_lock(&host_lock);
	int r = 0;
	if (!module_live)
		r = -ENOENT;
	else if (unreleased > 0)
		r = -EBUSY;
	else
		module_live = false; /* no open can start from here on */
	pthread_mutex_unlock(&host_lock);
	if (r == 0) {
		kelvane_core_unload();
		pthread_mutex_lock(&host_lock);
		module_present = false;
		pthread_mutex_unlock(&host_lock);
	}
	pthread_mutex_unlock(&lifecycle_lock);
	return r;
}

extern "C" int kelvane_host_open(const char *path)
{
	static const char dev[] = "/dev/";
	kvp_user_rcu_register();
	if (!path || strncmp(path, dev, sizeof dev - 1))
		return -ENOENT;
	int major;
	uint32_t minor;
	const struct kvp_file_ops *ops;
	pthread_mutex_lock(&host_lock);
	int r = kvp_user_node_find(path + sizeof dev - 1, &major, &minor, &ops);
	if (r == 0 && !begin_open_locked())
		r = -ENXIO; /* a node without its module */
	pthread_mutex_unlock(&host_lock);
	if (r < 0)
		return r;
	return open_devnum(ops, minor);
}

extern "C" int kvp_user_open_devnum(const char *chrdev_name, uint32_t minor)
{
	int major;
	const struct kvp_file_ops *ops;
	pthread_mutex_lock(&host_lock);
	int r = kvp_user_devnum_find(chrdev_name, minor, &major, &ops);
	if (r == 0 && !begin_open_locked())
		r = -ENXIO;
	pthread_mutex_unlock(&host_lock);
	if (r < 0)
		return r;
	return open_devnum(ops, minor);
}

extern "C" int kelvane_host_close(int fd)
{
	open_file *f = nullptr;
	pthread_mutex_lock(&host_lock);
	if (fd >= first_fd && (size_t)(fd - first_fd) < fds.size()) {
		f = fds[fd - first_fd];
		fds[fd - first_fd] = nullptr;
	}
	pthread_mutex_unlock(&host_lock);
	if (!f)
		return -EBADF;
	put_file(f); /* the descriptor's reference */
	return 0;
}

extern "C" long kelvane_host_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	open_file *f = get_file(fd);
	if (!f)
		return -EBADF;
	long r = f->ops->ioctl(f->priv, cmd, arg);
	put_file(f);
	return r;
}

extern "C" long kelvane_host_compat_ioctl(int fd, unsigned int cmd, uint32_t arg)
{
	open_file *f = get_file(fd);
	if (!f)
		return -EBADF;
	/* As a 64-bit kernel's compat path: the argument widened first. */
	long r = f->ops->compat_ioctl(f->priv, cmd, (unsigned long)kvp_compat_ptr(arg));
	put_file(f);
	return r;
}

extern "C" int kelvane_host_poll(int fd, short events, int timeout_ms)
{
	open_file *f = get_file(fd);
	if (!f)
		return -EBADF;
	struct timespec deadline;
	if (timeout_ms > 0)
		deadline_after(&deadline, timeout_ms);
	int ready = 0;
	for (;;) {
		struct kvp_poll_ctx pt;
		/* As the kernel's poll table, it says what the caller asks. */
		pt.requested = ((events & POLLIN) ? KVP_POLLIN : 0) | ((events & POLLOUT) ? KVP_POLLOUT : 0);
		pt.nbr_queues = 0;
		unsigned int mask = f->ops->poll(f->priv, &pt);
		ready = ((mask & KVP_POLLIN) ? POLLIN : 0) | ((mask & KVP_POLLOUT) ? POLLOUT : 0);
		ready &= events;
		if (ready || timeout_ms == 0)
			break;
		if (timeout_ms > 0 && passed(&deadline))
			break;
		/* Woken or not, ask the device again: it decides readiness. */
		kvp_user_poll_sleep(&pt, timeout_ms > 0 ? &deadline : nullptr);
	}
	put_file(f);
	return ready;
}

extern "C" long kelvane_host_read_file(const char *path, char *buf, size_t len)
{
	if (!path || !buf)
		return -ENOENT;
	if (!strcmp(path, "/sys/module/kelvane/parameters/nbr_channels")) {
		char text[16];
		pthread_mutex_lock(&host_lock);
		bool present = module_present;
		snprintf(text, sizeof text, "%d\n", parameter);
		pthread_mutex_unlock(&host_lock);
		return present ? copy_text(buf, len, text) : -ENOENT;
	}
	return kvp_user_sysfs_read(path, buf, len);
}

extern "C" long kelvane_host_log(char *buf, size_t len)
{
	return (long)kvp_user_log_take(buf, len);
}
