/*
 * store/registry.cpp - the channel table and the registry of named caches.
 *
 * Searches never block: they run inside an RCU read-side section and read a
 * channel's cache_table and table_size without its lock. Creators are
 * serialised per channel by the channel's lock. A full table is replaced by
 * a copy 8 positions larger: the new array is published first, the old one
 * is freed after a grace period, and only then does table_size grow, so a
 * reader never indexes past the array it loaded. Cache records are
 * published into their position fully initialised and live until unload.
 * Since a position never changes once it holds a cache, the first
 * direct_slots positions are also kept in a fixed array of the channel,
 * where index searches find them without entering the read side.
 */
#include "store/registry.h"

#include "store/create.h"
#include "store/errors.h"
#include "subscription/subscribe.h"

namespace kelvane {

channel *caches;
uint32_t nbr_channels;

namespace {

constexpr uint32_t table_growth = 8;

/* Whether two names agree in their first name_len characters. */
bool names_equal(const char *a, const char *b)
{
	for (uint32_t i = 0; i < name_len; i++) {
		if (a[i] != b[i])
			return false;
		if (!a[i])
			return true;
	}
	return true;
}

channel *channel_at(uint32_t ch)
{
	return ch < nbr_channels ? &caches[ch] : nullptr;
}

/* A new placeholder record at position idx. Context: may sleep. */
cache *cache_record_create(const char *name, uint32_t idx, kvp_charge charge)
{
	cache *c = (cache *)kvp_zalloc_large(sizeof(cache), charge);
	if (!c)
		return nullptr;
	/* Zero-filled: not allocated, no ring, empty lists, no subscribers,
	 * no walkers, walker phase 0, no unsubscriber waiting, bank 0, both counters and all positions 0, no
	 * marker, no subscribers callback. */
	c->idx = idx;
	copy_name(c->name, name, name_len);
	kvp_spin_init(&c->write_lock);
	kvp_spin_init(&c->subscriber_lock);
	kvp_mutex_init(&c->subscriber_callback_lock);
	return c;
}

void cache_record_free(cache *c)
{
	kvp_mutex_destroy(&c->subscriber_callback_lock);
	kvp_free_large(c);
}

/* Lowest empty position, or table_size when the table is full.
 * REQUIRES: ch->lock held. */
uint32_t free_position(channel *ch)
{
	uint32_t size = kvp_load_relaxed(&ch->table_size);
	kvp_atomic<cache *> *table = kvp_load_relaxed(&ch->cache_table);
	for (uint32_t i = 0; i < size; i++)
		if (!kvp_load_relaxed(&table[i]))
			return i;
	return size;
}

/* Replaces the full table by one table_growth positions larger.
 * Returns false, with the table unchanged, when memory is short.
 * REQUIRES: ch->lock held. Context: may sleep (waits for a grace period). */
bool grow_table(channel *ch, kvp_charge charge)
{
	uint32_t size = kvp_load_relaxed(&ch->table_size);
	kvp_atomic<cache *> *old_table = kvp_load_relaxed(&ch->cache_table);
	/* Zero-filled: the new positions are empty. */
	kvp_atomic<cache *> *table = (kvp_atomic<cache *> *)kvp_zalloc(
		(size_t)(size + table_growth) * sizeof(kvp_atomic<cache *>), charge);
	if (!table)
		return false;
	/* Relaxed: the array is not reachable yet; the assignment below
	 * publishes these stores. */
	for (uint32_t i = 0; i < size; i++)
		kvp_store_relaxed(&table[i], kvp_load_relaxed(&old_table[i]));
	/* Readers may load the new array from here on (its tail is empty). */
	kvp_rcu_assign_pointer(&ch->cache_table, table); /* barrier: registry.table-assign */
	/* Every reader that may still hold the old array leaves its read-side
	 * section before the array goes. */
	kvp_synchronize_rcu();
	kvp_free(old_table);
	/* Release pairs with the acquire load of table_size in the searches:
	 * a reader that sees the larger size also sees the larger array.
	 * The grace period above orders that already: a read-side section
	 * that loads this size began after every section that could still
	 * hold the old array, so it loads the new one (the model checks find
	 * this release and its acquires redundant). */
	kvp_store_release(&ch->table_size, size + table_growth); /* barrier: registry.table-size-release */
	return true;
}

} // namespace

bool name_acceptable(const char *name)
{
	for (uint32_t i = 0; i < name_len && name[i]; i++) {
		unsigned char ch = (unsigned char)name[i];
		if (ch < 0x20 || ch == 0x7f)
			return false;
	}
	return true;
}

void copy_name(char *dst, const char *src, uint32_t max)
{
	uint32_t i = 0;
	for (; i < max && src[i]; i++)
		dst[i] = src[i];
	for (; i <= max; i++)
		dst[i] = 0;
}

int32_t channels_create(uint32_t n)
{
	channel *table = nullptr;
	if (n) {
		table = (channel *)kvp_zalloc((size_t)n * sizeof(channel), KVP_CHARGE_KERNEL);
		if (!table)
			return err_nomem;
	}
	for (uint32_t i = 0; i < n; i++)
		kvp_mutex_init(&table[i].lock);
	caches = table;
	nbr_channels = n;
	return 0;
}

void channel_release_caches(channel *ch)
{
	uint32_t size = kvp_load_relaxed(&ch->table_size);
	kvp_atomic<cache *> *table = kvp_load_relaxed(&ch->cache_table);
	for (uint32_t j = 0; j < size; j++) {
		cache *c = kvp_load_relaxed(&table[j]);
		if (!c)
			continue;
		release_subscribers(c);
		if (cache_allocated(c))
			cache_release_ring(c, ch->device);
		cache_record_free(c);
	}
	kvp_free(table);
	for (uint32_t j = 0; j < direct_slots; j++)
		kvp_store_relaxed(&ch->direct[j], (cache *)nullptr);
	kvp_store_relaxed(&ch->cache_table, (kvp_atomic<cache *> *)nullptr);
	kvp_store_relaxed(&ch->table_size, 0u);
	kvp_store_relaxed(&ch->max_idx, 0u);
}

void channels_free(void)
{
	for (uint32_t i = 0; i < nbr_channels; i++)
		kvp_mutex_destroy(&caches[i].lock);
	kvp_free(caches);
	caches = nullptr;
	nbr_channels = 0;
}

cache *lookup(const char *name, channel *ch)
{
	cache *found = nullptr;
	kvp_rcu_read_lock();
	/* Acquire pairs with the release store of table_size in grow_table. */
	uint32_t size = kvp_load_acquire(&ch->table_size); /* barrier: registry.table-size-acquire */
	kvp_atomic<cache *> *table = kvp_rcu_dereference(&ch->cache_table); /* barrier: registry.table-dereference */
	for (uint32_t i = 0; i < size; i++) {
		/* Acquire pairs with the release store that published the
		 * record in _kelvane_find_or_create: its name is initialised,
		 * and its direct position (stored before) holds it too. */
		cache *c = kvp_load_acquire(&table[i]); /* barrier: registry.lookup-record-acquire */
		if (c && names_equal(c->name, name)) {
			found = c;
			break;
		}
	}
	kvp_rcu_read_unlock();
	return found;
}

cache *lookup_idx_table(channel *ch, uint32_t idx)
{
	cache *c = nullptr;
	kvp_rcu_read_lock();
	/* Size before array, both acquire: see lookup. */
	if (idx < kvp_load_acquire(&ch->table_size)) { /* barrier: registry.table-size-acquire */
		kvp_atomic<cache *> *table = kvp_rcu_dereference(&ch->cache_table); /* barrier: registry.table-dereference */
		c = kvp_load_acquire(&table[idx]); /* barrier: registry.table-entry-acquire */
	}
	kvp_rcu_read_unlock();
	/* Records are never freed before unload, so c stays valid after the
	 * read side ends. */
	return c;
}

cache *_kelvane_find_or_create(const char *name, uint32_t ch_nr, kvp_charge charge)
{
	channel *ch = channel_at(ch_nr);
	if (!ch || !name)
		return nullptr;
	cache *c = lookup(name, ch);
	if (c)
		return c;

	/* No existing cache has such a name, so the search above found none. */
	if (!name_acceptable(name))
		return nullptr;
	kvp_mutex_lock(&ch->lock);
	/* Another creator may have added the name since the search above. */
	c = lookup(name, ch);
	if (c)
		goto out;
	{
		uint32_t pos = free_position(ch);
		cache *fresh = cache_record_create(name, pos, charge);
		if (!fresh)
			goto out;
		if (pos == kvp_load_relaxed(&ch->table_size) && !grow_table(ch, charge)) {
			cache_record_free(fresh);
			goto out;
		}
		kvp_atomic<cache *> *table = kvp_load_relaxed(&ch->cache_table);
		/* The direct position first, then the table: a search by name
		 * finds the record only through the table and hands out its
		 * index, so by then every search by index must find it too.
		 * (The other order lets a creator preempted between the two
		 * stores leave a just-returned index "no such cache".) Both
		 * stores release: the record is fully initialised before any
		 * search can find it, and the table's release also orders the
		 * direct store before it (pairs with the acquire loads in
		 * lookup, lookup_idx and lookup_idx_table). */
		if (pos < direct_slots) /* check: registry.direct-before-table */
			kvp_store_release(&ch->direct[pos], fresh); /* barrier: registry.direct-release */
		kvp_store_release(&table[pos], fresh); /* barrier: registry.table-release */
		/* Last, release: GET_MAX_IDX never names an index that a search
		 * cannot find yet (pairs with its acquire load). */
		if (kvp_load_relaxed(&ch->max_idx) < pos)
			kvp_store_release(&ch->max_idx, pos); /* barrier: registry.max-idx-release */
		c = fresh;
	}
out:
	kvp_mutex_unlock(&ch->lock);
	return c;
}

} // namespace kelvane
