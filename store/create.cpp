/*
 * store/create.cpp - creating caches and allocating their rings.
 *
 * A ring is built completely before the cache is marked allocated: the
 * entries array and one payload block are allocated up front, outside any
 * lock, and installed under the channel's lock only if the cache still has
 * no ring; a creator that loses that race frees its ring. So a shortage of
 * memory never leaves a half-built ring marked allocated, and a refused or
 * failed creation changes nothing: sizes are checked and the ring is
 * allocated before the registry may create a placeholder.
 */
#include "store/create.h"

#include "store/errors.h"
#include "store/registry.h"

namespace kelvane {

namespace {

struct ring {
	entry *entries;
	unsigned char *payloads;
};

/* Whether a ring of n slots of size bytes is within the limits. */
bool ring_fits(uint32_t size, uint32_t n)
{
	/* Both factors are below 2^32, so the 64-bit product cannot wrap. */
	return n <= max_ring_slots && (uint64_t)size * n <= max_ring_bytes;
}

/* Context: may sleep. */
bool ring_alloc(ring *r, uint32_t size, uint32_t n, kvp_charge charge)
{
	r->entries = (entry *)kvp_zalloc((size_t)n * sizeof(entry), charge);
	r->payloads = (unsigned char *)kvp_zalloc_large((size_t)size * n, charge);
	if (!r->entries || !r->payloads) {
		kvp_free(r->entries);
		kvp_free_large(r->payloads);
		return false;
	}
	return true;
}

void ring_free(ring *r)
{
	kvp_free(r->entries);
	kvp_free_large(r->payloads);
}

/* Installs the ring and the marker and marks the cache allocated.
 * REQUIRES: the channel's lock held, c not allocated. Context: may sleep. */
void kelvane_alloc(cache *c, const ring *r, uint32_t size, uint32_t n, channel *ch)
{
	c->entries = r->entries;
	c->payloads = r->payloads;
	c->max_entries = n;
	c->entry_size = size;
	/* The marker only shows the name in the node's sysfs folder; failing
	 * to make it never fails the creation. */
	c->marker = ch->device ? kvp_marker_create(ch->device, c->name) : nullptr;
	/* Last: release pairs with cache_allocated()'s acquire, so whoever
	 * sees the ring allocated sees its geometry and buffers. */
	kvp_store_release(&c->allocated, 1u); /* barrier: create.allocated-release */
}

/* Whether an allocated cache has the geometry asked for (nbr_entries
 * already 2 for 1). */
bool same_geometry(const cache *c, uint32_t size, uint32_t n)
{
	return c->entry_size == size && c->max_entries == n;
}

/* kelvane_create_int; *err is set only on failures of memory and on
 * another geometry. */
cache *create_cache(const char *name, uint32_t ch_nr, uint32_t entry_size, uint32_t nbr_entries,
                    kvp_charge charge, int32_t *err)
{
	if (!name || ch_nr >= nbr_channels || !name_acceptable(name))
		return nullptr;
	/* A ring of one slot could hold nothing; two slots hold one entry. */
	if (nbr_entries == 1)
		nbr_entries = 2;
	if (nbr_entries == 0) {
		cache *c = _kelvane_find_or_create(name, ch_nr, charge);
		if (!c)
			*err = err_nomem; /* name and channel are good */
		return c;
	}
	/* A geometry no ring may have is a bad argument whatever the store
	 * holds. */
	if (!ring_fits(entry_size, nbr_entries))
		return nullptr;

	/* An allocated cache is returned unchanged when asked for with its
	 * own geometry, and refused with another: a producer that wrote its
	 * smaller entries into the larger slots would publish the memory
	 * behind its buffer, and one with larger entries would lose their
	 * tails. */
	cache *c = lookup(name, &caches[ch_nr]);
	if (c && cache_allocated(c)) {
		if (same_geometry(c, entry_size, nbr_entries))
			return c;
		*err = err_exist;
		return nullptr;
	}

	ring r;
	if (!ring_alloc(&r, entry_size, nbr_entries, charge)) {
		*err = err_nomem;
		return nullptr;
	}
	c = _kelvane_find_or_create(name, ch_nr, charge);
	if (!c) {
		ring_free(&r);
		*err = err_nomem;
		return nullptr;
	}
	channel *ch = &caches[ch_nr];
	kvp_mutex_lock(&ch->lock);
	/* Two creators may race on one placeholder: the ring is installed at
	 * most once, under the channel's lock, and the loser is judged by the
	 * winner's geometry. */
	bool installed = !cache_allocated(c);
	if (installed)
		kelvane_alloc(c, &r, entry_size, nbr_entries, ch);
	bool same = installed || same_geometry(c, entry_size, nbr_entries);
	kvp_mutex_unlock(&ch->lock);
	if (!installed)
		ring_free(&r);
	if (!same) {
		*err = err_exist;
		return nullptr;
	}
	return c;
}

} // namespace

cache *kelvane_create_int(const char *name, uint32_t ch_nr, uint32_t entry_size,
                          uint32_t nbr_entries, kvp_charge charge, int32_t *err)
{
	int32_t why = err_inval;
	cache *c = create_cache(name, ch_nr, entry_size, nbr_entries, charge, &why);
	if (!c && err)
		*err = why;
	return c;
}

void cache_release_ring(cache *c, struct kvp_device *device)
{
	if (c->marker)
		kvp_marker_remove(device, c->marker);
	c->marker = nullptr;
	ring r = {c->entries, c->payloads};
	ring_free(&r);
	c->entries = nullptr;
	c->payloads = nullptr;
	kvp_store_relaxed(&c->allocated, 0u);
}

} // namespace kelvane

extern "C" int32_t kelvane_create(const char *name, uint32_t channel, uint32_t entry_size,
                                  uint32_t nbr_entries)
{
	/* Kernel code's rings are the kernel's own, charged to no process. */
	int32_t err;
	kelvane::cache *c = kelvane::kelvane_create_int(name, channel, entry_size, nbr_entries,
	                                                KVP_CHARGE_KERNEL, &err);
	if (c)
		return (int32_t)c->idx;
	/* Another geometry than the cache's is refused as through a node;
	 * every other failure, a shortage of memory included, stays -22. */
	return err == kelvane::err_exist ? kelvane::err_exist : kelvane::err_inval;
}
