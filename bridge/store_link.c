/*
 * bridge/store_link.c - the bridge's store access over channel nodes (see
 * store_link.h): the control commands of include/kelvane/ioctl.h issued on
 * the real nodes or on libkelvane's stand-ins.
 *
 * A followed cache is a subscription with notify set on a node of its own:
 * the node turns readable after writes, and MODE_NEXT reads hand out every
 * entry in order, restarting at the oldest when the writer overtook it.
 */
#include "store_link.h"

#include "kelvane/ioctl.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* ---- the real nodes ----------------------------------------------------- */

static int real_open(const char *path)
{
	int fd = open(path, O_RDWR | O_CLOEXEC);
	return fd < 0 ? -errno : fd;
}

static int real_close(int fd)
{
	return close(fd) ? -errno : 0;
}

static long real_ioctl(int fd, unsigned long cmd, void *arg)
{
	long r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

static int real_poll(int fd, short events, int timeout_ms)
{
	struct pollfd p = {.fd = fd, .events = events};
	int r = poll(&p, 1, timeout_ms);
	if (r < 0)
		return -errno;
	return r ? p.revents : 0;
}

const struct store_nodes store_nodes_real = {real_open, real_close, real_ioctl, real_poll};

/* ---- helpers ----------------------------------------------------------- */

/* The node of channel, opened: fd or -errno. */
static int open_channel(const struct store_nodes *ops, uint32_t channel)
{
	char path[32];
	snprintf(path, sizeof path, "/dev/kelvane%u", channel);
	return ops->open(path);
}

static void set_name(char dst[KELVANE_NAME_LEN], const char *name)
{
	memset(dst, 0, KELVANE_NAME_LEN);
	strncpy(dst, name, KELVANE_NAME_LEN - 1);
}

/* The store's results are the negative error numbers themselves. */
static int info_of(const struct store_nodes *ops, int fd, uint32_t idx,
                   struct store_cache_info *out)
{
	struct kelvane_info_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = idx;
	long r = ops->ioctl(fd, KELVANE_INFO, &rec);
	if (r < 0)
		return (int)r;
	if (!rec.exists)
		return 0;
	memset(out, 0, sizeof *out);
	memcpy(out->name, rec.name, sizeof rec.name);
	out->name[STORE_LINK_NAME_LEN - 1] = 0;
	out->idx = idx;
	out->entry_size = rec.allocated ? rec.entry_size : 0;
	out->nbr_entries = rec.allocated ? rec.max_entries : 0;
	out->nbr_subscribers = rec.nbr_subscribers;
	return 1;
}

/* ---- listing ----------------------------------------------------------- */

int store_list(const struct store_nodes *ops, uint32_t channel, struct store_cache_info *out,
               int room)
{
	int fd = open_channel(ops, channel);
	if (fd < 0)
		return fd;
	long max = ops->ioctl(fd, KELVANE_GET_MAX_IDX, NULL);
	int found = 0;
	for (long idx = 0; max >= 0 && idx <= max; idx++) {
		struct store_cache_info ci;
		int r = info_of(ops, fd, (uint32_t)idx, &ci);
		if (r < 0) {
			found = r;
			break;
		}
		if (r == 0)
			continue;
		if (found < room)
			out[found] = ci;
		found++;
	}
	ops->close(fd);
	return max < 0 ? (int)max : found;
}

/* ---- following a cache ------------------------------------------------- */

int store_follow_open(const struct store_nodes *ops, uint32_t channel, const char *name,
                      struct store_follow *f)
{
	memset(f, 0, sizeof *f);
	f->ops = ops;
	f->fd = open_channel(ops, channel);
	if (f->fd < 0)
		return f->fd;
	struct kelvane_subscribe_record sub;
	memset(&sub, 0, sizeof sub);
	set_name(sub.name, name);
	sub.notify = 1;
	long idx = ops->ioctl(f->fd, KELVANE_SUBSCRIBE, &sub);
	struct store_cache_info ci;
	int r = idx < 0 ? (int)idx : info_of(ops, f->fd, (uint32_t)idx, &ci);
	if (r == 0 || (r > 0 && ci.entry_size == 0))
		r = -EAGAIN; /* gone again, or a placeholder without a ring */
	if (r < 0) {
		ops->close(f->fd);
		f->fd = -1;
		return r;
	}
	f->idx = (uint32_t)idx;
	f->entry_size = ci.entry_size;
	f->nbr_entries = ci.nbr_entries;
	return 0;
}

void store_follow_close(struct store_follow *f)
{
	if (f->fd >= 0)
		f->ops->close(f->fd); /* the release unsubscribes */
	f->fd = -1;
}

int store_follow_wait(struct store_follow *f, int timeout_ms)
{
	int r = f->ops->poll(f->fd, POLLIN, timeout_ms);
	if (r < 0)
		return r;
	return (r & POLLIN) ? 1 : 0;
}

int store_follow_next(struct store_follow *f, void *buf, uint32_t *sec, uint32_t *usec)
{
	struct kelvane_read_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = f->idx;
	rec.mode = MODE_NEXT;
	rec.buf = buf;
	long r = f->ops->ioctl(f->fd, KELVANE_READ, &rec);
	if (r == -EAGAIN)
		return 0;
	if (r < 0)
		return (int)r;
	*sec = rec.sec;
	*usec = rec.usec;
	return 1;
}

int64_t store_follow_lost(struct store_follow *f)
{
#ifdef KELVANE_LOST
	struct kelvane_lost_record rec = {.idx = f->idx, .nbr_lost = 0};
	long r = f->ops->ioctl(f->fd, KELVANE_LOST, &rec);
	return r < 0 ? -1 : (int64_t)rec.nbr_lost;
#else
	(void)f;
	return -1; /* this store has no loss count */
#endif
}

/* ---- writing a cache --------------------------------------------------- */

int store_writer_open(const struct store_nodes *ops, uint32_t channel, const char *name,
                      uint32_t entry_size, uint32_t nbr_entries, struct store_writer *w)
{
	memset(w, 0, sizeof *w);
	w->ops = ops;
	w->fd = open_channel(ops, channel);
	if (w->fd < 0)
		return w->fd;
	struct kelvane_create_record rec;
	memset(&rec, 0, sizeof rec);
	set_name(rec.name, name);
	rec.entry_size = entry_size;
	rec.nbr_entries = nbr_entries;
	long idx = ops->ioctl(w->fd, KELVANE_CREATE, &rec);
	struct store_cache_info ci;
	int r = idx < 0 ? (int)idx : info_of(ops, w->fd, (uint32_t)idx, &ci);
	if (r == 0)
		r = -ENOENT;
	else if (r > 0 && (ci.entry_size != entry_size || ci.nbr_entries != nbr_entries))
		r = -EEXIST;
	if (r < 0) {
		ops->close(w->fd);
		w->fd = -1;
		/* The store answers -22 for a geometry that differs from the
		 * existing cache's; say so in its own words. */
		return r == -EINVAL ? -EEXIST : r;
	}
	w->idx = (uint32_t)idx;
	w->entry_size = entry_size;
	w->nbr_entries = nbr_entries;
	return 0;
}

void store_writer_close(struct store_writer *w)
{
	if (w->fd >= 0)
		w->ops->close(w->fd);
	w->fd = -1;
}

int store_writer_put(struct store_writer *w, const void *data, uint32_t sec, uint32_t usec)
{
	struct kelvane_write_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = w->idx;
	rec.data = data;
	rec.sec = sec;
	rec.usec = usec;
	long r = w->ops->ioctl(w->fd, KELVANE_WRITE, &rec);
	return r < 0 ? (int)r : 0;
}

int store_writer_subscribers(struct store_writer *w)
{
	struct store_cache_info ci;
	int r = info_of(w->ops, w->fd, w->idx, &ci);
	if (r <= 0)
		return r < 0 ? r : -ENOENT;
	return ci.nbr_subscribers;
}
