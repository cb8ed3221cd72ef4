/*
 * device/commands.cpp - the control commands of a channel's node.
 *
 * kelvane_ioctl copies the command's record in from the user address it
 * was given, works in the client's channel and, for READ, READ_CHUNK,
 * INFO and LOST, copies the record back whole. A failed copy in changes nothing and
 * gives -14. SUBSCRIBE, UNSUBSCRIBE, READ, CREATE, READ_CHUNK, SET_NOTIFY and
 * LOST run under the client's lock (they use its Handle table or Registrations);
 * WRITE, DUMP, GET_MAX_IDX and INFO take no client lock and may overlap
 * with everything. Every allocation a command makes for the client happens
 * before the store is touched, so running out of memory fails the command
 * with -12 and leaves the client as it was. An unknown command number,
 * including a known number with other size or direction bits, changes
 * nothing and returns -25 (ENOTTY), the answer of the kernel's own drivers:
 * a program built with a wrong number sees the failure instead of a
 * "success" for a command that never ran.
 */
#include "device/client.h"
#include "device/compat.h"
#include "device/dump.h"

#include "store/create.h"
#include "store/errors.h"
#include "store/read.h"
#include "store/registry.h"
#include "store/write.h"
#include "subscription/subscribe.h"

namespace kelvane {

namespace {

/* A record's 20-byte name field need not hold a NUL: the store gets a
 * terminated copy. */
struct record_name {
	char s[name_len + 1];
};

record_name name_of(const char (&field)[KELVANE_NAME_LEN])
{
	record_name n;
	copy_name(n.s, field, name_len);
	return n;
}

template <typename R>
int32_t copy_in(R *rec, unsigned long arg)
{
	return kvp_copy_from_user(rec, (const void *)arg, sizeof *rec) ? err_fault : 0;
}

template <typename R>
int32_t copy_out(unsigned long arg, const R *rec)
{
	return kvp_copy_to_user((void *)arg, rec, sizeof *rec) ? err_fault : 0;
}

/* Where READ and READ_CHUNK copy their record back to: the user address it
 * came from, in the native layout, or, for a 32-bit program on a 64-bit
 * kernel (kelvane_compat_ioctl), in the layout of the record it sent
 * (compat.h). A plain address stands for the native layout. */
struct record_home {
	unsigned long addr;
	const kelvane_read_record32 *read32;   /* the 32-bit READ record sent, or none */
	const kelvane_chunk_record32 *chunk32; /* the 32-bit READ_CHUNK record sent, or none */
	record_home(unsigned long a) : addr(a), read32(nullptr), chunk32(nullptr) {}
};

int32_t copy_out(const record_home &home, const kelvane_read_record *rec)
{
	if (!home.read32)
		return copy_out(home.addr, rec);
	kelvane_read_record32 back = narrow(*rec, *home.read32);
	return copy_out(home.addr, &back);
}

int32_t copy_out(const record_home &home, const kelvane_chunk_record *rec)
{
	if (!home.chunk32)
		return copy_out(home.addr, rec);
	kelvane_chunk_record32 back = narrow(*rec, *home.chunk32);
	return copy_out(home.addr, &back);
}

/* The client's Handle of cache idx, or none. REQUIRES: cl->lock held. */
kelvane_handle *handle_at(const client *cl, uint32_t idx)
{
	return idx < cl->nbr_handles ? cl->handles[idx] : nullptr;
}

/* REQUIRES: cl->lock held. */
int32_t cmd_subscribe(client *cl, const kelvane_subscribe_record *rec)
{
	record_name name = name_of(rec->name);
	cache *c = lookup(name.s, &caches[cl->channel]);
	if (!c && !rec->create)
		return err_inval;
	if (c && handle_at(cl, c->idx))
		return rec->notify ? err_exist : (int32_t)c->idx; /* already subscribed */

	/* Room first, so that a shortage changes nothing: a larger Handle
	 * table is made before the store is touched and becomes the client's
	 * only once the subscription exists. A new placeholder takes the
	 * lowest free position, which is below the table size or equal to it
	 * when the table is full. */
	uint32_t expected = c ? c->idx : kvp_load_acquire(&caches[cl->channel].table_size);
	handle_room room;
	if (client_prepare_handles(cl, expected, &room))
		return err_nomem;
	int32_t err;
	kelvane_handle *h = subscribe_or_error(name.s, cl->channel, rec->notify ? user_cb : nullptr,
	                                       cl, KVP_CHARGE_CALLER, &err);
	if (!h) {
		client_drop_handles(&room);
		/* A name no cache may take is a bad argument; anything else
		 * is a duplicate, in the store's words. */
		if (err == err_nomem || err == err_inval)
			return err;
		return err_exist;
	}
	/* Other clients' creations may have pushed a new placeholder past
	 * the room prepared: one more try, else undo the subscription. */
	if (!client_room_fits(cl, &room, h->idx)) {
		client_drop_handles(&room);
		if (client_prepare_handles(cl, h->idx, &room)) {
			kelvane_unsubscribe(h, h->callback, cl);
			return err_nomem;
		}
	}
	client_install_handles(cl, &room);
	cl->handles[h->idx] = h;
	if (h->idx >= cl->nbr_handles)
		cl->nbr_handles = h->idx + 1;
	return (int32_t)h->idx;
}

/* REQUIRES: cl->lock held. */
int32_t cmd_unsubscribe(client *cl, const kelvane_index_record *rec)
{
	if (rec->idx >= cl->nbr_handles)
		return err_fault; /* the historical answer for an index past the table */
	int32_t r = kelvane_unsubscribe(cl->handles[rec->idx], user_cb, cl);
	if (r == 0)
		cl->handles[rec->idx] = nullptr;
	return r;
}

/* No client lock. */
int32_t cmd_write(client *cl, const kelvane_write_record *rec)
{
	kelvane_timestamp ts = {rec->sec, rec->usec};
	return _kelvane_write(rec->idx, cl->channel, rec->data, ts, true);
}

/* REQUIRES: cl->lock held. */
int32_t cmd_read(client *cl, kelvane_read_record *rec, const record_home &arg)
{
	kelvane_handle *h = handle_at(cl, rec->idx);
	if (!h)
		return err_inval;
	kelvane_timestamp ts = {rec->sec, rec->usec};
	handle_commit next;
	int32_t r = _kelvane_read(h, rec->mode, &ts, rec->buf, true, &next);
	if (r < 0)
		return r;
	rec->sec = ts.sec;
	rec->usec = ts.usec;
	/* The Handle moves only once the program has its record: after a
	 * failed copy back the entry is still there to be read again. */
	if (copy_out(arg, rec))
		return err_fault;
	handle_apply(h, next);
	return r;
}

/* REQUIRES: cl->lock held. */
int32_t cmd_create(client *cl, const kelvane_create_record *rec)
{
	record_name name = name_of(rec->name);
	registration *fresh = (registration *)kvp_zalloc(sizeof *fresh, KVP_CHARGE_CALLER);
	if (!fresh)
		return err_nomem;
	/* The ring is the creating process's: charged to its memory group,
	 * whose limit then refuses it with -12 like any other shortage. */
	int32_t err;
	cache *c = kelvane_create_int(name.s, cl->channel, rec->entry_size, rec->nbr_entries,
	                              KVP_CHARGE_CALLER, &err);
	if (!c) {
		kvp_free(fresh);
		return err;
	}
	if (client_find_registration(cl, c)) {
		kvp_free(fresh);
		return (int32_t)c->idx;
	}
	fresh->c = c;
	fresh->notify = 1;
	fresh->next = cl->registrations;
	cl->registrations = fresh;
	/* Takes the cache over from any other producer; no immediate call,
	 * whatever the subscriber count (poll reports it anyway). */
	_kelvane_register_subscribers_callback(c, user_subsrciber_cb, cl);
	return (int32_t)c->idx;
}

/* REQUIRES: cl->lock held. */
int32_t cmd_read_chunk(client *cl, kelvane_chunk_record *rec, const record_home &arg)
{
	kelvane_handle *h = handle_at(cl, rec->idx);
	if (!h)
		return err_inval;
	kelvane_timestamp requested;
	if (kvp_copy_from_user(&requested, rec->timestamps, sizeof requested))
		return err_fault;
	int32_t nb = rec->nbr_before, na = rec->nbr_after;
	handle_commit next;
	int32_t r = _kelvane_read_chunk(h, rec->mode, rec->timestamps, &requested, rec->buf, &nb,
	                                &na, true, &next);
	if (r < 0)
		return r;
	rec->nbr_before = nb;
	rec->nbr_after = na;
	/* As READ: the Handle moves once the record is back. */
	if (copy_out(arg, rec))
		return err_fault;
	handle_apply(h, next);
	return r;
}

/* No client lock: the record is filled from the cache as it is now. */
int32_t cmd_info(client *cl, kelvane_info_record *rec, unsigned long arg)
{
	cache *c = lookup_idx(rec->idx, cl->channel);
	/* Fields not written keep what user space sent. */
	rec->exists = c ? 1 : 0;
	if (c) {
		/* The whole name, in the convention of every record's name field:
		 * up to the first NUL or the end of the 20 bytes. So the name INFO
		 * gives back is one SUBSCRIBE and CREATE take for the same cache.
		 * Shortening it instead (names counting 19 characters) would merge
		 * caches that callers now keep apart; this way names of up to 19
		 * characters come back exactly as before, NUL-padded, and only a
		 * 20-character name fills the field without a NUL. */
		for (uint32_t i = 0; i < KELVANE_NAME_LEN; i++)
			rec->name[i] = c->name[i];
		rec->allocated = cache_allocated(c) ? 1 : 0;
		if (rec->allocated) {
			rec->entry_size = c->entry_size;
			rec->max_entries = c->max_entries;
			rec->nbr_entries = cache_nbr_entries(c);
		}
		rec->nbr_subscribers = kvp_load_relaxed(&c->nbr_subscribers);
	}
	return copy_out(arg, rec);
}

/* REQUIRES: cl->lock held. */
int32_t cmd_set_notify(client *cl, const kelvane_notify_record *rec)
{
	for (registration *r = cl->registrations; r; r = r->next)
		if (r->c->idx == rec->idx)
			r->notify = rec->notify;
	return 0;
}

/* REQUIRES: cl->lock held. */
int32_t cmd_lost(client *cl, kelvane_lost_record *rec, unsigned long arg)
{
	kelvane_handle *h = handle_at(cl, rec->idx);
	if (!h)
		return err_inval;
	handle_commit next;
	int32_t r = _kelvane_lost(h, &next);
	if (r < 0)
		return r;
	rec->nbr_lost = (uint32_t)r;
	/* Told only once the program has the count: after a failed copy back
	 * the next LOST tells it. */
	if (copy_out(arg, rec))
		return err_fault;
	handle_apply(h, next);
	return 0;
}

/* Copies the record in and runs one command on it under the client lock. */
template <typename R, typename F>
long locked(client *cl, unsigned long arg, F run)
{
	R rec;
	if (copy_in(&rec, arg))
		return err_fault;
	kvp_mutex_lock(&cl->lock);
	long r = run(&rec);
	kvp_mutex_unlock(&cl->lock);
	return r;
}

} // namespace

long kelvane_ioctl(void *priv, unsigned int cmd, unsigned long arg)
{
	client *cl = (client *)priv;
	switch (cmd) {
	case KELVANE_SUBSCRIBE:
		return locked<kelvane_subscribe_record>(
			cl, arg, [cl](kelvane_subscribe_record *r) { return cmd_subscribe(cl, r); });
	case KELVANE_UNSUBSCRIBE:
		return locked<kelvane_index_record>(
			cl, arg, [cl](kelvane_index_record *r) { return cmd_unsubscribe(cl, r); });
	case KELVANE_WRITE: {
		kelvane_write_record rec;
		if (copy_in(&rec, arg))
			return err_fault;
		return cmd_write(cl, &rec);
	}
	case KELVANE_READ:
		return locked<kelvane_read_record>(
			cl, arg, [cl, arg](kelvane_read_record *r) { return cmd_read(cl, r, arg); });
	case KELVANE_CREATE:
		return locked<kelvane_create_record>(
			cl, arg, [cl](kelvane_create_record *r) { return cmd_create(cl, r); });
	case KELVANE_DUMP:
		dump_state();
		return 0;
	case KELVANE_READ_CHUNK:
		return locked<kelvane_chunk_record>(
			cl, arg,
			[cl, arg](kelvane_chunk_record *r) { return cmd_read_chunk(cl, r, arg); });
	case KELVANE_GET_MAX_IDX:
		/* Acquire pairs with the release store in _kelvane_find_or_create:
		 * the index named is findable. */
		return (long)kvp_load_acquire(&caches[cl->channel].max_idx);
	case KELVANE_INFO: {
		kelvane_info_record rec;
		if (copy_in(&rec, arg))
			return err_fault;
		return cmd_info(cl, &rec, arg);
	}
	case KELVANE_SET_NOTIFY:
		return locked<kelvane_notify_record>(
			cl, arg, [cl](kelvane_notify_record *r) { return cmd_set_notify(cl, r); });
	case KELVANE_LOST:
		return locked<kelvane_lost_record>(
			cl, arg, [cl, arg](kelvane_lost_record *r) { return cmd_lost(cl, r, arg); });
	default:
		return err_notty;
	}
}

/*
 * A 32-bit program on a 64-bit kernel: its WRITE, READ and READ_CHUNK
 * records are the narrower ones of compat.h, with their own command
 * numbers. Each is copied in, widened into the native record and run by the
 * native command, which makes the same checks and gives the same errors
 * (an address the program cannot reach fails its copy with -14, as for a
 * 64-bit program); READ and READ_CHUNK copy back in the 32-bit layout. The
 * native numbers of those three name records a 32-bit program cannot hold
 * and are unknown here, as the 32-bit numbers are to kelvane_ioctl. Every
 * other command has the same record and number for both kinds of program
 * and runs as it is; arg is already the program's address widened.
 */
long kelvane_compat_ioctl(void *priv, unsigned int cmd, unsigned long arg)
{
	client *cl = (client *)priv;
	if (cmd == KELVANE_WRITE32) {
		kelvane_write_record32 sent;
		if (copy_in(&sent, arg))
			return err_fault;
		kelvane_write_record rec = widen(sent);
		return cmd_write(cl, &rec);
	}
	if (cmd == KELVANE_READ32)
		return locked<kelvane_read_record32>(cl, arg, [cl, arg](kelvane_read_record32 *sent) {
			kelvane_read_record rec = widen(*sent);
			record_home home(arg);
			home.read32 = sent;
			return cmd_read(cl, &rec, home);
		});
	if (cmd == KELVANE_READ_CHUNK32)
		return locked<kelvane_chunk_record32>(cl, arg, [cl, arg](kelvane_chunk_record32 *sent) {
			kelvane_chunk_record rec = widen(*sent);
			record_home home(arg);
			home.chunk32 = sent;
			return cmd_read_chunk(cl, &rec, home);
		});
	/* On a 32-bit build the native numbers are the ones handled above. */
	if (cmd == KELVANE_WRITE || cmd == KELVANE_READ || cmd == KELVANE_READ_CHUNK)
		return err_notty;
	return kelvane_ioctl(priv, cmd, arg);
}

} // namespace kelvane
