/*
 * tests/weak-memory/store_check.cpp - concurrent programs over the store's
 * real write, read, chunk, subscription and registry code, for a stateless
 * model checker of weak memory (run by scripts/check-weak-memory.sh, which
 * links this file with the store's sources and platform/genmc/).
 *
 * One program per scenario, chosen by -DSCENARIO_*:
 *   READ      WRITERS writers (1 or 2) x WRITES_PER_WRITER writes, 1 reader
 *             with READS (1 or 2) reads in READ_MODE (MODE_LATEST); with
 *             COUNT_CARRY the write count starts just below 2^32 (the writes
 *             carry into its high word) and the reader ends with a
 *             kelvane_lost
 *   CHUNK     the same writers, 1 reader with one window read: WINDOW
 *             entries before the latest, or in MODE_CLOSEST up to WINDOW
 *             before the requested time and 1 after
 *   READERS   1 writer, 2 readers: one single read, one window read (or a
 *             single read, SINGLE_READS=1)
 *   LISTS     2 writers x 1 write (with data callbacks), 1 subscriber that
 *             subscribes, unsubscribes and releases its record; with
 *             SUBSCRIBERS=2, 1 writer and 2 such subscribers (a pass may
 *             stand on one's entry when it is unlinked and go on to the
 *             other's, and the two unsubscribers take turns)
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
 * Payloads are two 4-byte words, each written on its own. With a single
 * writer, PREWRITES entries (0) are written before the threads start, so
 * the ring is never empty during the run: no read may answer "nothing".
 *
 * READ_MODE MODE_OLDEST: the entry is the oldest of a state the ring held
 * (a bank snapshot torn between two writes can look empty); MODE_NEXT: the
 * first read as MODE_OLDEST, a second one strictly newer; MODE_CLOSEST
 * (single and window reads, REQUEST_SEC.REQUEST_USEC): the entry, or the
 * window, is the one the selection gives on a state the ring held. With
 * STAMPS_OUT_OF_ORDER the entries carry the stamps of out_of_order[]
 * below, which no run of ordered stamps covers, so the selection scans and
 * bisects slots other than the one it picks.
 * scripts/check-weak-memory.sh names the configurations it checks.
 *
 * Entry v (1 .. 8) carries payload {v, ~v} and timestamp {v, 2v} (or
 * out_of_order[v]); writer w's k-th write is v = 4w + k + 1 (after the
 * PREWRITES entries 1 .. PREWRITES), so each writer's entries ascend. What a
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
#ifndef SUBSCRIBERS
#define SUBSCRIBERS 1
#endif
#ifndef READS
#define READS 2
#endif
#ifndef SINGLE_READS
#define SINGLE_READS 0
#endif
#ifndef READ_MODE
#define READ_MODE MODE_LATEST
#endif
#ifndef PREWRITES
#define PREWRITES 0
#endif
#ifndef STAMPS_OUT_OF_ORDER
#define STAMPS_OUT_OF_ORDER 0
#endif
#ifndef REQUEST_SEC
#define REQUEST_SEC 10
#endif
#ifndef REQUEST_USEC
#define REQUEST_USEC 500000
#endif
#if PREWRITES && WRITERS != 1
#error "entries written before the run need a single writer"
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

/* Entries 1 .. 4 against the request 10.5 s: 1 is 0.6 s after it, 2 one
 * second before, 3 and 4 0.3 and 0.4 s after. 2 is older than 1, so the
 * ring {1, 2} holds two runs of ordered stamps: the selection scans 1 and
 * bisects the run from 2. 4 overwrites 1's slot; a stamp read meanwhile may
 * pair 11 s with 0.9 s, 1.4 s away, which makes 2 look closest: no state
 * with 2 in it ({1, 2}, {2, 3}) has it the closest. */
constexpr kelvane_timestamp out_of_order[] = {
        {0, 0}, {11, 100000}, {9, 500000}, {10, 800000}, {10, 900000}};
static_assert(!STAMPS_OUT_OF_ORDER || PREWRITES + WRITES_PER_WRITER <= 4,
              "out_of_order[] has stamps for 4 entries");

kelvane_timestamp stamp_of(uint32_t v)
{
	if (STAMPS_OUT_OF_ORDER)
		return out_of_order[v];
	return {v, 2 * v};
}

int32_t write_value(uint32_t v)
{
	payload p = {{v, ~v}};
	return kelvane_write(idx, 0, &p, stamp_of(v));
}

/* Checks one returned entry (a read that succeeded returns an entry, never
 * a slot not yet written) and gives its value. The timestamp by reference:
 * a data callback with a by-value copy of its own makes the checker free,
 * when the callback returns, the temporary its caller (a notification pass)
 * reuses for the next callback's timestamp. */
uint32_t check_entry(const payload &p, const kelvane_timestamp &ts)
{
	uint32_t v = p.word[0];
	assert(v != 0 && v <= (STAMPS_OUT_OF_ORDER ? 4 : 8)); /* an entry that was written */
	assert(p.word[1] == ~v);  /* not torn */
	/* The timestamp belongs to the payload. Compared field by field: a
	 * struct returned by value inside a data callback is freed by GenMC
	 * when the callback returns, while the writer still uses its copy. */
	assert(ts.sec == (STAMPS_OUT_OF_ORDER ? out_of_order[v].sec : v));
	assert(ts.usec == (STAMPS_OUT_OF_ORDER ? out_of_order[v].usec : 2 * v));
	return v;
}

#if WRITERS == 1
/* A single writer's states: after j writes (PREWRITES <= j <= all of
 * them, the states a run can show) the ring holds entries held_from(j) ..
 * j. */
constexpr uint32_t all_writes = PREWRITES + WRITES_PER_WRITER;

uint32_t held_from(uint32_t j)
{
	return j + 2 > slots ? j + 2 - slots : 1;
}

[[maybe_unused]] int64_t distance_of(uint32_t v)
{
	kelvane_timestamp t = stamp_of(v);
	return ((int64_t)t.sec - REQUEST_SEC) * 1000000 + ((int64_t)t.usec - REQUEST_USEC);
}

/* MODE_CLOSEST over state j: the smallest |distance|, the newer of equals. */
[[maybe_unused]] uint32_t closest_in(uint32_t j)
{
	uint32_t best = held_from(j);
	for (uint32_t v = best + 1; v <= j; v++) {
		int64_t d = distance_of(v), b = distance_of(best);
		if ((d < 0 ? -d : d) <= (b < 0 ? -b : b))
			best = v;
	}
	return best;
}
#endif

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
		int32_t r = write_value(4 * (uint32_t)w + PREWRITES + k + 1);
		assert(r >= 0);
	}
	return nullptr;
}
#endif

#if defined(SCENARIO_READ) || defined(SCENARIO_READERS)
/* One read in mode; 0 when there was nothing to read, which entries
 * written before the run rule out for every mode but a caught-up
 * MODE_NEXT. */
uint32_t read_in(kelvane_handle *h, int32_t mode)
{
	payload p = {{0, 0}};
	kelvane_timestamp ts = {0, 0};
	if (mode == MODE_CLOSEST)
		ts = {REQUEST_SEC, REQUEST_USEC};
	/* A Handle that has read nothing yet reads MODE_NEXT from the oldest. */
	if (mode == MODE_NEXT && h->last_idx < 0)
		mode = MODE_OLDEST;
	int32_t r = kelvane_read(h, mode, &ts, &p);
	if (r == -11) {
		assert(!PREWRITES || mode == MODE_NEXT); /* caught up */
		return 0;
	}
	assert(r == 0 || r == 1);
	uint32_t v = check_entry(p, ts);
#if WRITERS == 1
	/* The entry the mode selects in a state the ring held. */
	bool fits = false;
	for (uint32_t j = PREWRITES ? PREWRITES : 1; j <= all_writes; j++)
		if (v >= held_from(j) && v <= j)
			fits = fits || (mode == MODE_LATEST && v == j) ||
			       (mode == MODE_OLDEST && v == held_from(j)) ||
			       (mode == MODE_CLOSEST && v == closest_in(j)) || mode == MODE_NEXT;
	assert(fits);
#endif
	return v;
}

uint32_t read_latest(kelvane_handle *h)
{
	return read_in(h, MODE_LATEST);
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
	uint32_t a = read_in(h, READ_MODE);
#ifdef COUNT_CARRY
	check_lost(h);
#endif
#if READS == 1
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
#endif
	uint32_t b = read_in(h, READ_MODE);
	/* No going back: the second read is not older than the first, as far
	 * as one writer's entries tell (the writers' entries interleave in an
	 * order only the write lock knows); MODE_NEXT moves on or has caught
	 * up. */
	if (a && writer_of(a) == writer_of(b))
		assert(READ_MODE == MODE_NEXT ? b > a : b >= a);
	if (a && READ_MODE != MODE_NEXT)
		assert(b); /* an entry once seen does not vanish from the ring */
	kelvane_unsubscribe(h, nullptr, nullptr);
	return nullptr;
}
#endif

#if defined(SCENARIO_CHUNK) && WRITERS == 1
/* The window state j gives a MODE_CLOSEST chunk of up to WINDOW entries
 * before and 1 after: the closest entry is the last before entry when it
 * lies at or before the requested time, else the first after entry. */
[[maybe_unused]] bool window_of(uint32_t j, uint32_t first, int32_t before, int32_t after)
{
	uint32_t sel = closest_in(j), from = held_from(j);
	uint32_t last_before = distance_of(sel) > 0 ? sel - 1 : sel; /* from - 1: none */
	uint32_t want_before = last_before + 1 - from;
	if (want_before > WINDOW)
		want_before = WINDOW;
	uint32_t want_after = last_before < j ? 1 : 0;
	return (uint32_t)before == want_before && (uint32_t)after == want_after &&
	       first == last_before + 1 - want_before;
}

/* A MODE_CLOSEST window: one a state the ring held gives. */
void read_closest_window(kelvane_handle *h)
{
	payload p[WINDOW + 1] = {};
	kelvane_timestamp ts[WINDOW + 1] = {};
	ts[0] = {REQUEST_SEC, REQUEST_USEC};
	int32_t before = WINDOW, after_n = 1;
	int32_t r = kelvane_read_chunk(h, MODE_CLOSEST, ts, p, &before, &after_n);
	if (r == -11)
		return; /* lapped on every pass (never empty: entries came first) */
	assert(r >= 0);
	assert(before >= 0 && before <= WINDOW && after_n >= 0 && after_n <= 1);
	int32_t first = WINDOW - before, n = before + after_n;
	assert(n > 0);
	uint32_t v0 = check_entry(p[first], ts[first]);
	for (int32_t i = 1; i < n; i++)
		assert(check_entry(p[first + i], ts[first + i]) == v0 + (uint32_t)i);
	bool fits = false;
	for (uint32_t j = PREWRITES; j <= all_writes; j++)
		fits = fits || window_of(j, v0, before, after_n);
	assert(fits);
}
#endif

#ifdef SCENARIO_CHUNK
void *reader(void *)
{
	kelvane_handle *h = kelvane_subscribe("c", 0, nullptr, nullptr);
	assert(h);
#if READ_MODE == MODE_CLOSEST
	read_closest_window(h);
#else
	read_window(h, false);
#endif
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
	for (uint32_t v = 1; v <= PREWRITES; v++)
		assert(write_value(v) >= 0);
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
#elif defined(SCENARIO_LISTS) && SUBSCRIBERS == 2
	pthread_create(&t[0], nullptr, writer, (void *)0);
	pthread_create(&t[1], nullptr, subscriber, nullptr);
	pthread_create(&t[2], nullptr, subscriber, nullptr);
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
