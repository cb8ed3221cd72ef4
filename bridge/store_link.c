/*
 * bridge/store_link.c - the bridge's store access (see store_link.h) over
 * libkelvane-client.
 *
 * A followed cache is a subscription with notifications on a node of its
 * own: the node turns readable after writes, and MODE_NEXT reads hand out
 * every entry in order, restarting at the oldest when the writer overtook
 * the reader. Entries come in chunk reads of up to STORE_LINK_BATCH from
 * the MODE_NEXT position (one command for many entries); the loss count is
 * taken just before each, since a read resets it.
 */
#include "store_link.h"

#include "kelvane/client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#define STORE_LINK_BATCH 64

static void copy_info(struct store_cache_info *out, const struct kelvane_cache_info *ci)
{
	memset(out, 0, sizeof *out);
	memcpy(out->name, ci->name, sizeof out->name);
	out->name[STORE_LINK_NAME_LEN - 1] = 0;
	out->idx = ci->idx;
	out->entry_size = ci->allocated ? ci->entry_size : 0;
	out->nbr_entries = ci->allocated ? ci->max_entries : 0;
	out->nbr_subscribers = ci->nbr_subscribers;
}

int store_list(uint32_t channel, struct store_cache_info *out, int room)
{
	int node = kelvane_client_open_channel(channel);
	if (node < 0)
		return node;
	int32_t max = kelvane_client_max_idx(node);
	int found = 0;
	for (int32_t idx = 0; max >= 0 && idx <= max; idx++) {
		struct kelvane_cache_info ci;
		int32_t r = kelvane_client_info(node, (uint32_t)idx, &ci);
		if (r == -ENOENT)
			continue;
		if (r < 0) {
			found = r;
			break;
		}
		if (found < room)
			copy_info(&out[found], &ci);
		found++;
	}
	kelvane_client_close(node);
	return max < 0 ? max : found;
}

int store_follow_open(uint32_t channel, const char *name, struct store_follow *f)
{
	memset(f, 0, sizeof *f);
	f->fd = kelvane_client_open_channel(channel);
	if (f->fd < 0)
		return f->fd;
	int32_t idx = kelvane_client_subscribe(f->fd, name, KELVANE_CLIENT_NOTIFY);
	struct kelvane_cache_info ci;
	int32_t r = idx < 0 ? idx : kelvane_client_info(f->fd, (uint32_t)idx, &ci);
	if (r == 0 && !ci.allocated)
		r = -EAGAIN; /* a placeholder without a ring */
	if (r < 0) {
		kelvane_client_close(f->fd);
		f->fd = -1;
		return r;
	}
	f->idx = (uint32_t)idx;
	f->entry_size = ci.entry_size;
	f->nbr_entries = ci.max_entries;
	f->batch = malloc((size_t)ci.entry_size * STORE_LINK_BATCH);
	f->stamps = calloc(STORE_LINK_BATCH, sizeof *f->stamps);
	if (!f->batch || !f->stamps) {
		store_follow_close(f);
		return -ENOMEM;
	}
	return 0;
}

void store_follow_close(struct store_follow *f)
{
	if (f->fd >= 0)
		kelvane_client_close(f->fd); /* ends the subscription */
	f->fd = -1;
	free(f->batch);
	free(f->stamps);
	f->batch = NULL;
	f->stamps = NULL;
}

int store_follow_wait(struct store_follow *f, int timeout_ms)
{
	return kelvane_client_wait(f->fd, timeout_ms);
}

int store_follow_next(struct store_follow *f, void *buf, uint32_t *sec, uint32_t *usec)
{
	if (f->next_batched == f->nbr_batched) {
		int32_t before = 0, after = STORE_LINK_BATCH;
		int32_t r = kelvane_client_read_chunk(f->fd, f->idx, MODE_NEXT, f->stamps, f->batch,
		                                      &before, &after);
		if (r == -EAGAIN || (r >= 0 && after <= 0))
			return 0;
		if (r < 0)
			return r;
		/* Taken after the read: the store tells each lost entry once,
		 * those the read skipped and those overwritten since in front
		 * of it alike, so the counts add up to the entries lost
		 * whatever the writer did between the two calls. */
		int32_t lost = kelvane_client_lost(f->fd, f->idx);
		f->nbr_batched = before + after;
		f->next_batched = 0;
		f->batch_lost = lost;
	}
	int32_t i = f->next_batched++;
	memcpy(buf, f->batch + (size_t)i * f->entry_size, f->entry_size);
	*sec = f->stamps[i].sec;
	*usec = f->stamps[i].usec;
	f->lost = i == 0 ? f->batch_lost : 0;
	return 1;
}

int64_t store_follow_lost(struct store_follow *f)
{
	/* -ENOTTY: a store without the count. */
	return f->lost < 0 ? -1 : f->lost;
}

int store_follow_held(const struct store_follow *f)
{
	return f->nbr_batched - f->next_batched;
}

int store_writer_open(uint32_t channel, const char *name, uint32_t entry_size,
                      uint32_t nbr_entries, struct store_writer *w)
{
	memset(w, 0, sizeof *w);
	w->fd = kelvane_client_open_channel(channel);
	if (w->fd < 0)
		return w->fd;
	int32_t idx = kelvane_client_create(w->fd, name, entry_size, nbr_entries);
	struct kelvane_cache_info ci;
	int32_t r = idx < 0 ? idx : kelvane_client_info(w->fd, (uint32_t)idx, &ci);
	/* The store refuses another geometry for an allocated cache with
	 * -22, like a bad one: tell them apart by looking. */
	if (r == -EINVAL && kelvane_client_find(w->fd, name, &ci) == 0 && ci.allocated)
		r = -EEXIST;
	else if (r == 0 && (!ci.allocated || ci.entry_size != entry_size ||
	                    ci.max_entries != nbr_entries))
		r = -EEXIST;
	if (r < 0) {
		kelvane_client_close(w->fd);
		w->fd = -1;
		return r;
	}
	w->idx = (uint32_t)idx;
	w->entry_size = entry_size;
	w->nbr_entries = nbr_entries;
	return 0;
}

void store_writer_close(struct store_writer *w)
{
	if (w->fd >= 0)
		kelvane_client_close(w->fd);
	w->fd = -1;
}

int store_writer_put(struct store_writer *w, const void *data, uint32_t sec, uint32_t usec)
{
	struct kelvane_timestamp ts = {sec, usec};
	return kelvane_client_write(w->fd, w->idx, data, ts);
}

int store_writer_subscribers(struct store_writer *w)
{
	struct kelvane_cache_info ci;
	int32_t r = kelvane_client_info(w->fd, w->idx, &ci);
	return r < 0 ? r : ci.nbr_subscribers;
}
