/*
 * client/client.c - libkelvane-client's commands: each call fills the
 * command's record, issues it through the transport (client/transport.h,
 * the real node or the stand-in, chosen at link time) and hands back the
 * result and what the record carried out.
 *
 * Plain C99 and libc only, so that it builds statically for every VM.
 */
#include "transport.h"

#include "kelvane/client.h"
#include "kelvane/ioctl.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Checks wait at most this long between looks at caches whose writes do
 * not make the node readable. */
#define RECHECK_MS 50

int kelvane_client_open(const char *path)
{
	if (!path || !*path)
		return -EINVAL;
	return kvc_open(path);
}

int kelvane_client_open_channel(uint32_t channel)
{
	char path[32];
	snprintf(path, sizeof path, "/dev/kelvane%u", (unsigned int)channel);
	return kvc_open(path);
}

int kelvane_client_close(int node)
{
	return kvc_close(node);
}

long kelvane_client_ioctl(int node, unsigned long cmd, void *record)
{
	return kvc_ioctl(node, cmd, record);
}

/* poll(2) skips a negative descriptor and simply times out; no node has
 * one, so it is -EBADF here, as the stand-in answers. */
int kelvane_client_poll(int node, short events, int timeout_ms)
{
	if (node < 0)
		return -EBADF;
	return kvc_poll(node, events, timeout_ms);
}

/* -EINVAL for a missing or empty name, -ENAMETOOLONG for one longer than
 * the record's field: the store would keep only its first
 * KELVANE_NAME_LEN characters, and two names alike up to there would
 * meet in one cache. */
static int check_name(const char *name)
{
	if (!name || !*name)
		return -EINVAL;
	if (strnlen(name, KELVANE_NAME_LEN + 1) > KELVANE_NAME_LEN)
		return -ENAMETOOLONG;
	return 0;
}

/* Copies a checked name into a record's field, zero-padded. */
static int fill_name(char dst[KELVANE_NAME_LEN], const char *name)
{
	int r = check_name(name);
	if (r)
		return r;
	memset(dst, 0, KELVANE_NAME_LEN);
	memcpy(dst, name, strlen(name));
	return 0;
}

int32_t kelvane_client_create(int node, const char *name, uint32_t entry_size,
                              uint32_t nbr_entries)
{
	struct kelvane_create_record rec;
	int r = fill_name(rec.name, name);
	if (r)
		return r;
	rec.entry_size = entry_size;
	rec.nbr_entries = nbr_entries;
	return (int32_t)kvc_ioctl(node, KELVANE_CREATE, &rec);
}

int32_t kelvane_client_subscribe(int node, const char *name, unsigned int flags)
{
	struct kelvane_subscribe_record rec;
	if (flags & ~(KELVANE_CLIENT_NOTIFY | KELVANE_CLIENT_CREATE))
		return -EINVAL;
	int r = fill_name(rec.name, name);
	if (r)
		return r;
	rec.notify = (flags & KELVANE_CLIENT_NOTIFY) ? 1 : 0;
	rec.create = (flags & KELVANE_CLIENT_CREATE) ? 1 : 0;
	return (int32_t)kvc_ioctl(node, KELVANE_SUBSCRIBE, &rec);
}

int32_t kelvane_client_unsubscribe(int node, uint32_t idx)
{
	struct kelvane_index_record rec = {idx};
	return (int32_t)kvc_ioctl(node, KELVANE_UNSUBSCRIBE, &rec);
}

int32_t kelvane_client_set_notify(int node, uint32_t idx, int on)
{
	struct kelvane_notify_record rec = {idx, on ? 1 : 0};
	return (int32_t)kvc_ioctl(node, KELVANE_SET_NOTIFY, &rec);
}

int32_t kelvane_client_write(int node, uint32_t idx, const void *data,
                             struct kelvane_timestamp timestamp)
{
	struct kelvane_write_record rec;
	memset(&rec, 0, sizeof rec);
	rec.idx = idx;
	rec.data = data;
	rec.sec = timestamp.sec;
	rec.usec = timestamp.usec;
	return (int32_t)kvc_ioctl(node, KELVANE_WRITE, &rec);
}

int32_t kelvane_client_read(int node, uint32_t idx, int32_t mode,
                            struct kelvane_timestamp *timestamp, void *buf)
{
	struct kelvane_read_record rec;
	if (!timestamp)
		return -EINVAL;
	memset(&rec, 0, sizeof rec);
	rec.idx = idx;
	rec.mode = mode;
	rec.buf = buf;
	rec.sec = timestamp->sec;
	rec.usec = timestamp->usec;
	int32_t r = (int32_t)kvc_ioctl(node, KELVANE_READ, &rec);
	if (r >= 0) {
		timestamp->sec = rec.sec;
		timestamp->usec = rec.usec;
	}
	return r;
}

int32_t kelvane_client_read_chunk(int node, uint32_t idx, int32_t mode,
                                  struct kelvane_timestamp *timestamps, void *buf,
                                  int32_t *nbr_before, int32_t *nbr_after)
{
	struct kelvane_chunk_record rec;
	if (!nbr_before || !nbr_after || *nbr_before < 0 || *nbr_after < 0)
		return -EINVAL;
	memset(&rec, 0, sizeof rec);
	rec.idx = idx;
	rec.mode = mode;
	rec.buf = buf;
	rec.timestamps = timestamps;
	rec.nbr_before = *nbr_before;
	rec.nbr_after = *nbr_after;
	int32_t r = (int32_t)kvc_ioctl(node, KELVANE_READ_CHUNK, &rec);
	/* The store obtains at most what was asked; counts outside that
	 * would send callers past their arrays. */
	if (r >= 0 && (rec.nbr_before < 0 || rec.nbr_before > *nbr_before || rec.nbr_after < 0 ||
	               rec.nbr_after > *nbr_after))
		return -EIO;
	if (r >= 0) {
		*nbr_before = rec.nbr_before;
		*nbr_after = rec.nbr_after;
	}
	return r;
}

int32_t kelvane_client_lost(int node, uint32_t idx)
{
	struct kelvane_lost_record rec = {idx, 0};
	int32_t r = (int32_t)kvc_ioctl(node, KELVANE_LOST, &rec);
	if (r < 0)
		return r;
	return rec.nbr_lost > INT32_MAX ? INT32_MAX : (int32_t)rec.nbr_lost;
}

int32_t kelvane_client_max_idx(int node)
{
	return (int32_t)kvc_ioctl(node, KELVANE_GET_MAX_IDX, NULL);
}

int32_t kelvane_client_info(int node, uint32_t idx, struct kelvane_cache_info *info)
{
	struct kelvane_info_record rec;
	if (!info)
		return -EINVAL;
	memset(&rec, 0, sizeof rec);
	rec.idx = idx;
	int32_t r = (int32_t)kvc_ioctl(node, KELVANE_INFO, &rec);
	if (r < 0)
		return r;
	if (!rec.exists)
		return -ENOENT;
	memset(info, 0, sizeof *info);
	info->idx = idx;
	memcpy(info->name, rec.name, KELVANE_NAME_LEN); /* no NUL at 20 characters: ours ends it */
	info->allocated = rec.allocated ? 1 : 0;
	if (info->allocated) {
		info->entry_size = rec.entry_size;
		info->max_entries = rec.max_entries;
		info->nbr_entries = rec.nbr_entries;
	}
	info->nbr_subscribers = rec.nbr_subscribers;
	return 0;
}

int32_t kelvane_client_find(int node, const char *name, struct kelvane_cache_info *info)
{
	if (!info)
		return -EINVAL;
	int32_t r = check_name(name);
	if (r)
		return r;
	int32_t max = kelvane_client_max_idx(node);
	if (max < 0)
		return max;
	size_t want = strlen(name);
	for (int64_t i = 0; i <= max; i++) {
		struct kelvane_cache_info c;
		r = kelvane_client_info(node, (uint32_t)i, &c);
		if (r == -ENOENT)
			continue;
		if (r < 0)
			return r;
		if (strlen(c.name) == want && !memcmp(c.name, name, want)) {
			*info = c;
			return 0;
		}
	}
	return -ENOENT;
}

int32_t kelvane_client_dump(int node)
{
	return (int32_t)kvc_ioctl(node, KELVANE_DUMP, NULL);
}

/* ---- waiting ---------------------------------------------------------------- */

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* What is left of a timeout started at `start`, 0 when spent; -1 for
 * ever. */
static int remaining_ms(int timeout_ms, int64_t start)
{
	if (timeout_ms < 0)
		return -1;
	int64_t left = (int64_t)timeout_ms - (now_ms() - start);
	return left > 0 ? (int)left : 0;
}

int kelvane_client_wait(int node, int timeout_ms)
{
	if (node < 0)
		return -EBADF;
	int64_t start = now_ms();
	for (;;) {
		int r = kvc_poll(node, POLLIN, remaining_ms(timeout_ms, start));
		if (r < 0)
			return r;
		if (r & POLLIN)
			return 1;
		if (r & (POLLERR | POLLHUP))
			return -EIO;
		if (remaining_ms(timeout_ms, start) == 0)
			return 0;
	}
}

/* ---- time alignment ----------------------------------------------------------- */

static int64_t stamp_usec(struct kelvane_timestamp t)
{
	return (int64_t)t.sec * 1000000 + t.usec;
}

int32_t kelvane_client_closest(int node, const uint32_t *idx, size_t n,
                               struct kelvane_timestamp t, void *const *bufs,
                               struct kelvane_aligned *out)
{
	if (n && (!idx || !bufs || !out))
		return -EINVAL;
	int32_t first = 0;
	for (size_t i = 0; i < n; i++) {
		struct kelvane_timestamp ts = t;
		int32_t r = kelvane_client_read(node, idx[i], MODE_CLOSEST, &ts, bufs[i]);
		out[i].result = r < 0 ? r : 0;
		out[i].timestamp = r < 0 ? (struct kelvane_timestamp){0, 0} : ts;
		out[i].distance_usec = r < 0 ? 0 : stamp_usec(ts) - stamp_usec(t);
		if (r < 0 && !first)
			first = r;
	}
	return first;
}

/* 1 when cache idx holds an entry at or after t, 0 when not (yet), or
 * -errno. *buf, of *size bytes, grows to the cache's entry size. Only an
 * INFO that says "allocated" fixes that size (an allocated cache's
 * geometry never changes): a placeholder is not read at all, since a
 * producer may give it a ring of any entry size between the INFO and the
 * READ, and a READ copies the ring's entry size. */
static int reached(int node, uint32_t idx, struct kelvane_timestamp t, void **buf, size_t *size)
{
	struct kelvane_cache_info info;
	int32_t r = kelvane_client_info(node, idx, &info);
	if (r < 0)
		return r == -ENOENT ? -EINVAL : r;
	if (!info.allocated)
		return 0;
	size_t need = info.entry_size ? info.entry_size : 1;
	if (need > *size) {
		void *bigger = realloc(*buf, need);
		if (!bigger)
			return -ENOMEM;
		*buf = bigger;
		*size = need;
	}
	struct kelvane_timestamp ts = {0, 0};
	r = kelvane_client_read(node, idx, MODE_LATEST, &ts, *buf);
	if (r == -EAGAIN)
		return 0; /* nothing written yet */
	if (r < 0)
		return r;
	return stamp_usec(ts) >= stamp_usec(t);
}

int kelvane_client_wait_until(int node, const uint32_t *idx, size_t n,
                              struct kelvane_timestamp t, int timeout_ms)
{
	if (n && !idx)
		return -EINVAL;
	if (node < 0)
		return -EBADF;
	/* Every cache must exist before the wait starts. */
	for (size_t i = 0; i < n; i++) {
		struct kelvane_cache_info info;
		int32_t r = kelvane_client_info(node, idx[i], &info);
		if (r < 0)
			return r == -ENOENT ? -EINVAL : r;
	}
	void *buf = NULL; /* one buffer for every cache, as large as the largest entry */
	size_t size = 0;
	int64_t start = now_ms();
	size_t done = 0; /* caches before this one have reached t */
	int result;
	for (;;) {
		while (done < n) {
			result = reached(node, idx[done], t, &buf, &size);
			if (result < 0)
				goto out;
			if (!result)
				break;
			done++;
		}
		if (done == n) {
			result = 0;
			goto out;
		}
		int left = remaining_ms(timeout_ms, start);
		if (left == 0) {
			result = -ETIME;
			goto out;
		}
		/* Caches subscribed without notifications never wake the
		 * node: look again every RECHECK_MS. */
		int slice = left < 0 || left > RECHECK_MS ? RECHECK_MS : left;
		result = kvc_poll(node, POLLIN, slice);
		if (result < 0)
			goto out;
	}
out:
	free(buf);
	return result;
}
