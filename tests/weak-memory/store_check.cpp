/*
 * tests/weak-memory/store_check.cpp - concurrent programs over the store's
 * real write, read, chunk, subscription and registry code, for a stateless
 * model checker of weak memory (run by scripts/check-weak-memory.sh, which
 * links this file with the store's sources and platform/genmc/).
 *
 * One program per scenario, chosen by -DSCENARIO_*:
 *   READ      WRITERS writers (1 or 2) x WRITES_PER_WRITER writes, 1 reader
 *             with READS (1 or 2) MODE_LATEST reads; with COUNT_CARRY the
 *             write count starts just below 2^32 (the writes carry into its
 *             high word) and the reader ends with a kelvane_lost
 *   CHUNK     the same writers, 1 reader with one window read of WINDOW
 *             entries before the latest
 *   READERS   1 writer, 2 readers: one single read, one window read (or a
 *             single read, SINGLE_READS=1)
 *   LISTS     2 writers x 1 write (with data callbacks), 1 subscriber that
 *             subscribes, unsubscribes and releases its record
 *   INDEX     a subscriber making cache 1 a placeholder and then creating
 *             its ring, beside a producer that writes to index 1 and
 *             installs its subscribers callback there without searching
 *             first (cache 0 exists before: the table does not grow for
 *             cache 1, whose grace period would order its publication),
 *             and that finds the highest index a search can find
 *   GROW      a creator making the eighth and ninth records (the table
 *             grows) beside searches by name for a record made before the
 *             run (found, whichever table the search loads) and for one
 *             never made
 *   REGISTRY  a creator that adds a ninth cache (the table grows, the old
 *             one goes after a grace period) and writes it, beside a
 *             subscriber that finds it by name and reads it
 * Rings have SLOTS slots (3; a ring holds one entry less), so a write
 * after SLOTS ones reuses a slot that a slow reader may still be copying.
 * Payloads are two 4-byte words, each written on its own.
 * scripts/check-weak-memory.sh names the configurations it checks.
 *
 * Entry v (1 .. 8) carries payload {v, ~v} and timestamp {v, 2v}; writer
 * w's k-th write is v = 4w + k + 1, so each writer's entries ascend. What a
 * reader returns is checked: the payload is whole, the timestamp is the
 * payload's, a later read never returns an entry of one writer older than
 * one an earlier read returned (single-writer: older than at all), a
 * window's entries are distinct and in write order, a subscriber's record
 * is never called once released, and an index that a search returned never
 * gives "no such cache".
 */
#include <assert.h>
#include <pthread.h>
#include <stdlib.h>

#include "kelvane/kelvane.h"
#include "store/registry.h"

#ifndef WRITES_PER_WRITER
#if defined(SCENARIO_READERS)
#define WRITES_PER_WRITER 4
#elif defined(SCENARIO_LISTS)
#define WRITES_PER_WRITER 1
#else
#define WRITES_PER_WRITER 2
#endif
#endif

#ifndef WRITERS
#define WRITERS 2
#endif
#ifndef READS
#define READS 2
#endif
#ifndef SINGLE_READS
#define SINGLE_READS 0
#endif

namespace {

#ifndef SLOTS
#define SLOTS 3
#endif
#ifndef WINDOW
#define WINDOW 2
#endif

constexpr uint32_t slots = SLOTS;
constexpr int32_t err_inval = -22;

struct payload {
	uint32_t word[2];
};

uint32_t idx; /* the checked cache, set before any thread starts */

int32_t write_value(uint32_t v)
{
	payload p = {{v, ~v}};
	kelvane_timestamp ts = {v, 2 * v};
	return kelvane_write(idx, 0, &p, ts);
}

/* Checks one returned entry (a read that succeeded returns an entry, never
 * a slot not yet written) and gives its value. */
uint32_t check_entry(const payload &p, kelvane_timestamp ts)
{
	uint32_t v = p.word[0];
	assert(v != 0 && v <= 8); /* an entry that was written */
	assert(p.word[1] == ~v);  /* not torn */
	assert(ts.sec == v);      /* the timestamp belongs to the payload */
	assert(ts.usec == 2 * v);
	return v;
}

uint32_t writer_of(uint32_t v)
{
	return (v - 1) / 4;
}

#if defined(SCENARIO_READ) || defined(SCENARIO_CHUNK) || defined(SCENARIO_READERS) ||          \
        defined(SCENARIO_LISTS)
void *writer(void *arg)
{
	uintptr_t w = (uintptr_t)arg;
	for (uint32_t k = 0; k < WRITES_PER_WRITER; k++) {
		int32_t r = write_value(4 * (uint32_t)w + k + 1);
		assert(r >= 0);
	}
	return nullptr;
}
#endif

#if defined(SCENARIO_READ) || defined(SCENARIO_READERS)
/* One MODE_LATEST read; 0 when there was nothing to read. */
uint32_t read_latest(kelvane_handle *h)
{
	payload p = {{0, 0}};
	kelvane_timestamp ts = {0, 0};
	int32_t r = kelvane_read(h, MODE_LATEST, &ts, &p);
	if (r == -11)
		return 0;
	assert(r == 0 || r == 1);
	return check_entry(p, ts);
}
#endif

#if defined(SCENARIO_CHUNK) || defined(SCENARIO_READERS)
/* A window of up to 2 entries before the latest one: entries distinct and in
 * write order as far as one writer's entries show it (all of them with a
 * single writer). */
void read_window(kelvane_handle *h, bool single_writer)
{
	payload p[3] = {};
	kelvane_timestamp ts[3] = {};
	int32_t before = WINDOW, after_n = 1;
	int32_t r = kelvane_read_chunk(h, MODE_LATEST, ts, p, &before, &after_n);
	if (r == -11)
		return;
	assert(r >= 0);
	assert(before >= 0 && before <= WINDOW);
	/* The before entries (the selected one the last of them) end at slot
	 * 1; nothing comes after the latest entry. */
	assert(after_n == 0);
	int32_t first = WINDOW - before, n = before + after_n;
	uint32_t v[3];
	for (int32_t i = 0; i < n; i++)
		v[i] = check_entry(p[first + i], ts[first + i]);
	for (int32_t i = 0; i < n; i++)
		for (int32_t j = i + 1; j < n; j++) {
			assert(v[i] != v[j]);
			if (single_writer)
				assert(v[j] == v[i] + (uint32_t)(j - i));
			else if (writer_of(v[i]) == writer_of(v[j]))
				assert(v[i] < v[j]);
		}
}
#endif

#if defined(SCENARIO_READ) && defined(COUNT_CARRY)
/* The write count starts just below 2^32 (main), so the writes carry into
 * its high word: a snapshot that paired one write's low word with another's
 * high word would count 2^32 writes more or fewer, and the loss would be
 * absurd. Never more than were written. */
void check_lost(kelvane_handle *h)
{
	int32_t lost = kelvane_lost(h);
	assert(lost >= 0 && lost <= WRITERS * WRITES_PER_WRITER);
}
#endif
#ifdef SCENARIO_READ

void *reader(void *)
{
	kelvane_handle *h = kelvane_subscribe("c", 0, nullptr, nullptr);
	assert(h);
	uint32_t a = read_latest(h);
#ifdef COUNT_CARRY
	check_lost(h);
#endif
#if READS == 1
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
#endif
	uint32_t b = read_latest(h);
	/* No going back: the second read is not older than the first, as far
	 * as one writer's entries tell (the writers' entries interleave in an
	 * order only the write lock knows). */
	if (a && writer_of(a) == writer_of(b))
		assert(b >= a);
	if (a)
		assert(b); /* an entry once seen does not vanish from the ring */
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
}
#endif

#ifdef SCENARIO_CHUNK
void *reader(void *)
{
	kelvane_handle *h = kelvane_subscribe("c", 0, nullptr, nullptr);
	assert(h);
	read_window(h, false);
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
}
#endif

#ifdef SCENARIO_READERS
void *reader(void *arg)
{
	kelvane_handle *h = kelvane_subscribe("c", 0, nullptr, nullptr);
	assert(h);
	if (arg && !SINGLE_READS)
		read_window(h, true);
	else
		read_latest(h);
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
}
#endif

#ifdef SCENARIO_LISTS
constexpr uint32_t alive = 0x600d;

struct record {
	uint32_t state; /* alive while subscribed */
};

void on_data(void *priv, uint32_t channel, kelvane_timestamp ts, const void *data)
{
	record *rec = (record *)priv;
	/* A released record is freed memory: the checker reports the access
	 * itself, and the state catches a record that lives on. */
	assert(rec->state == alive);
	assert(channel == 0);
	check_entry(*(const payload *)data, ts);
}

void *subscriber(void *)
{
	record *rec = (record *)malloc(sizeof *rec);
	rec->state = alive;
	kelvane_handle *h = kelvane_subscribe("c", 0, on_data, rec);
	assert(h);
	int32_t r = kelvane_unsubscribe(h, on_data, rec);
	assert(r == 0);
	/* Unsubscribed: no callback may reach the record any more. */
	rec->state = 0;
	free(rec);
	return nullptr;
}
#endif

#ifdef SCENARIO_REGISTRY
void *creator(void *)
{
	int32_t i = kelvane_create("new", 0, sizeof(payload), slots);
	assert(i >= 0);
	payload p = {{1, ~1u}};
	int32_t r = kelvane_write((uint32_t)i, 0, &p, {1, 2});
	assert(r >= 0);
	return nullptr;
}

void *finder(void *)
{
	kelvane_handle *h = kelvane_subscribe("new", 0, nullptr, nullptr);
	assert(h);
	payload p = {{0, 0}};
	kelvane_timestamp ts = {0, 0};
	int32_t r = kelvane_read(h, MODE_LATEST, &ts, &p);
	/* The search gave the Handle its index: the cache is there. */
	assert(r != err_inval);
	if (r >= 0)
		check_entry(p, ts);
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
}
#endif

#ifdef SCENARIO_GROW
void *creator(void *)
{
	/* The eighth record, made here, then a ninth: the table that grows
	 * holds a record the searcher knows only through the new table. */
	int32_t i = kelvane_create("p7", 0, 0, 0);
	assert(i == 7);
	i = kelvane_create("q", 0, 0, 0);
	assert(i == 8);
	return nullptr;
}

/* A search for a name that is never made compares every record's name it
 * finds in whichever table it sees; one for a record made before the run
 * must find it there, the new table's copied positions included (a table
 * published unordered shows them still empty). */
void *finder(void *)
{
	assert(kelvane::lookup("zz", &kelvane::caches[0]) == nullptr);
	kelvane::cache *c = kelvane::lookup("p6", &kelvane::caches[0]);
	assert(c && c->idx == 6);
	return nullptr;
}
#endif

#ifdef SCENARIO_INDEX
void *creator(void *)
{
	/* A subscriber first: the record is published as a placeholder,
	 * without a ring, which the creation then allocates. */
	kelvane_handle *h = kelvane_subscribe("c", 0, nullptr, nullptr);
	assert(h && h->idx == 1);
	int32_t i = kelvane_create("c", 0, sizeof(payload), slots);
	assert(i == 1);
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
}

void on_subscribers(void *, uint32_t) {}

/* Uses index 1 without having searched for it, as a producer told the
 * index by another part of the kernel would: whatever it finds there must
 * be whole (its locks initialised: taking one races with a record
 * published unordered). */
void *blind(void *)
{
	/* The highest index, loaded as GET_MAX_IDX loads it
	 * (device/commands.cpp; scripts/check-weak-memory.sh checks that both
	 * still load it the same way): a search by that index finds the cache. */
	uint32_t m = kvp_load_acquire(&kelvane::caches[0].max_idx);
	if (m)
		assert(kelvane::lookup_idx(m, 0));
	payload p = {{1, ~1u}};
	int32_t r = kelvane_write(1, 0, &p, {1, 2});
	assert(r == err_inval || r == -11 || r >= 0);
	r = kelvane_register_subscribers_callback(1, 0, on_subscribers, nullptr);
	assert(r == err_inval || r == 0);
	return nullptr;
}
#endif

} // namespace

int main()
{
	int32_t r = kelvane::channels_create(1);
	assert(r == 0);
#if defined(SCENARIO_INDEX)
	assert(kelvane_create("p0", 0, 0, 0) == 0);
	pthread_t t[2];
	pthread_create(&t[0], nullptr, creator, nullptr);
	pthread_create(&t[1], nullptr, blind, nullptr);
	pthread_join(t[0], nullptr);
	pthread_join(t[1], nullptr);
#elif defined(SCENARIO_REGISTRY) || defined(SCENARIO_GROW)
	/* Eight placeholders fill the first table: the next creation grows
	 * it (GROW makes the eighth in its creator). */
	static const char *const names[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
	for (const char *name : names) {
#ifdef SCENARIO_GROW
		if (name[1] == '7')
			break;
#endif
		assert(kelvane_create(name, 0, 0, 0) >= 0);
	}
	pthread_t t[2];
	pthread_create(&t[0], nullptr, creator, nullptr);
	pthread_create(&t[1], nullptr, finder, nullptr);
	pthread_join(t[0], nullptr);
	pthread_join(t[1], nullptr);
#else
	r = kelvane_create("c", 0, sizeof(payload), slots);
	assert(r >= 0);
	idx = (uint32_t)r;
#if defined(SCENARIO_READ) && defined(COUNT_CARRY)
	/* 2^32 - 2 writes before the run (see check_lost). */
	kelvane::cache *c = kelvane::lookup_idx(idx, 0);
	for (uint32_t b = 0; b < 2; b++)
		kvp_store_relaxed(&c->count[b], 0xfffffffeu);
#endif
	pthread_t t[3];
#if defined(SCENARIO_READ) || defined(SCENARIO_CHUNK)
	pthread_create(&t[0], nullptr, writer, (void *)0);
#if WRITERS == 1
	t[1] = t[0];
#else
	pthread_create(&t[1], nullptr, writer, (void *)1);
#endif
	pthread_create(&t[2], nullptr, reader, nullptr);
#elif defined(SCENARIO_READERS)
	pthread_create(&t[0], nullptr, writer, (void *)0);
	pthread_create(&t[1], nullptr, reader, (void *)0);
	pthread_create(&t[2], nullptr, reader, (void *)1);
#elif defined(SCENARIO_LISTS)
	pthread_create(&t[0], nullptr, writer, (void *)0);
	pthread_create(&t[1], nullptr, writer, (void *)1);
	pthread_create(&t[2], nullptr, subscriber, nullptr);
#endif
	for (int i = 0; i < 3; i++)
		if (i == 0 || t[i] != t[i - 1])
			pthread_join(t[i], nullptr);
#endif
	return 0;
}
