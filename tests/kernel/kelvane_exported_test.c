// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_ktest - exercises kelvane's exported functions from kernel code.
 *
 * Loaded after kelvane.ko (with at least 2 channels); everything runs from
 * this module's init and is reported through the kernel log, one line per
 * check ("kelvane-ktest: PASS name" or "kelvane-ktest: FAIL name: why"),
 * then "kelvane-ktest: END". Covered: data callbacks in the writer's
 * context, writes and reads from hard interrupt context (an hrtimer) and
 * under a spin lock with interrupts off, the subscribers callback, single
 * and chunk reads, and writers and readers on every CPU at once with
 * self-checking payloads.
 */
#include <linux/atomic.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/hardirq.h>
#include <linux/hrtimer.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "kelvane/kelvane.h"

// Runs five test groups one after another from module init, each on cache names of its own, so no
// group sees entries another one wrote. The first three call the exported functions directly and
// compare return codes, values and callback records. The last two move work elsewhere, to a timer
// callback and to four kthreads, which only store results or bump atomic counters; init waits for
// a completion and does the judging itself. Expected codes are written as numbers: -11, -17 and
// -22 are -EAGAIN, -EEXIST and -EINVAL.
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("in-kernel tests of kelvane's exported functions");

// Being nonzero, it differs from the zeroed channel fields of the callback records, so a callback
// that never stored its channel fails the comparison.
#define KT_CHANNEL 1

// A plain int is enough because CHECK runs only in the init task; the timer and the kthreads
// report through their own structures instead.
static int kt_failed;

// The condition is evaluated exactly once, which matters because several checks make the tested
// call inside it. The format arguments are evaluated only on failure, so they must not carry side
// effects a later step needs.
#define CHECK(name, cond, fmt, ...)                                              \
	do {                                                                     \
		if (cond) {                                                      \
			pr_info("kelvane-ktest: PASS %s\n", name);               \
		} else {                                                         \
			kt_failed++;                                             \
			pr_info("kelvane-ktest: FAIL %s: " fmt "\n", name, ##__VA_ARGS__); \
		}                                                                \
	} while (0)

static struct kelvane_timestamp ts_of(u32 sec, u32 usec)
{
	struct kelvane_timestamp t = { sec, usec };
	return t;
}

/* ---- data callbacks run in the writer's context ------------------------ */

struct cb_record {
	int calls;
	u32 channel;
	struct kelvane_timestamp ts;
	u32 first_word;
	struct task_struct *task;
	bool in_hardirq;
	int order; /* position among the callbacks of one write */
};

// Shared by all records: each callback takes the next number, so the numbers show the order of
// callbacks within a write once the writer has reset this to 0.
static int cb_sequence;

// Overwrites everything but the call count, so a record describes its latest call only. It copies
// four bytes from data, so a cache it subscribes to needs entries of at least that size. It must
// not sleep, since it also runs under a spin lock and in the timer.
static void record_cb(void *priv, u32 channel, struct kelvane_timestamp ts, const void *data)
{
	struct cb_record *r = priv;

	r->calls++;
	r->channel = channel;
	r->ts = ts;
	memcpy(&r->first_word, data, sizeof(r->first_word));
	r->task = current;
	r->in_hardirq = in_irq();
	r->order = cb_sequence++;
}

static void test_callbacks(void)
{
	struct cb_record a = {0}, b = {0};
	struct kelvane_handle *ha, *hb;
	u32 payload = 0xc0ffee;
	int32_t idx, r;

	idx = kelvane_create("kt-cb", KT_CHANNEL, sizeof(u32), 8);
	CHECK("create", idx >= 0, "kelvane_create returned %d", idx);
	ha = kelvane_subscribe("kt-cb", KT_CHANNEL, record_cb, &a);
	hb = kelvane_subscribe("kt-cb", KT_CHANNEL, record_cb, &b);
	CHECK("subscribe", ha && hb, "subscribe returned %s, %s", ha ? "a handle" : "null",
	      hb ? "a handle" : "null");
	if (!ha || !hb)
		return;
	// The same name, channel, callback and priv as ha; hb was accepted because its priv differs.
	CHECK("duplicate-subscribe", !kelvane_subscribe("kt-cb", KT_CHANNEL, record_cb, &a),
	      "a second identical subscription was accepted");

	cb_sequence = 0;
	// The return value is the number of callbacks that ran: 2 here, 1 once ha is gone, and 0 after
	// hb is gone too.
	r = kelvane_write(idx, KT_CHANNEL, &payload, ts_of(7, 42));
	CHECK("write-count", r == 2, "write returned %d, want 2", r);
	CHECK("callbacks-called", a.calls == 1 && b.calls == 1, "calls %d %d", a.calls, b.calls);
	CHECK("callback-args", a.channel == KT_CHANNEL && a.ts.sec == 7 && a.ts.usec == 42 &&
	      a.first_word == payload, "channel %u ts %u.%06u word %x", a.channel, a.ts.sec,
	      a.ts.usec, a.first_word);
	CHECK("callback-writer-context", a.task == current && !a.in_hardirq,
	      "callback ran in another context");
	CHECK("callback-order", b.order == 0 && a.order == 1,
	      "newest subscription first expected, got b=%d a=%d", b.order, a.order);

	// The callback and priv passed here are the pair the handle was subscribed with, as in every
	// unsubscribe call of these tests.
	r = kelvane_unsubscribe(ha, record_cb, &a);
	CHECK("unsubscribe", r == 0, "unsubscribe returned %d", r);
	r = kelvane_write(idx, KT_CHANNEL, &payload, ts_of(8, 0));
	CHECK("write-count-after-unsubscribe", r == 1 && a.calls == 1 && b.calls == 2,
	      "write returned %d, calls %d %d", r, a.calls, b.calls);
	kelvane_unsubscribe(hb, record_cb, &b);
	r = kelvane_write(idx, KT_CHANNEL, &payload, ts_of(9, 0));
	CHECK("write-count-nobody", r == 0, "write returned %d", r);
}

/* ---- the subscribers callback -------------------------------------------- */

struct subs_record {
	int calls;
	u32 channel;
};

static void subs_cb(void *priv, u32 channel)
{
	struct subs_record *s = priv;

	s->calls++;
	s->channel = channel;
}

// Follows the call count through a fixed sequence: 0 after registering with nobody there, still 0
// after a bare reader, 1 after the first real subscriber, still 1 after the second, and 2 when the
// callback is installed again while subscribers exist. Each step depends on the count left by the
// one before.
static void test_subscribers_callback(void)
{
	struct subs_record s = {0};
	struct kelvane_handle *bare, *h1, *h2;
	int32_t idx, r;

	idx = kelvane_create("kt-subs", KT_CHANNEL, 4, 4);
	r = kelvane_register_subscribers_callback(idx, KT_CHANNEL, subs_cb, &s);
	CHECK("subs-register", r == 0 && s.calls == 0, "register %d, calls %d", r, s.calls);
	bare = kelvane_subscribe("kt-subs", KT_CHANNEL, NULL, NULL);
	CHECK("subs-bare-not-counted", s.calls == 0, "a bare reader called it");
	// A priv without a callback is enough to count as a subscriber; the bare reader above passed
	// neither.
	h1 = kelvane_subscribe("kt-subs", KT_CHANNEL, NULL, &s);
	CHECK("subs-first", s.calls == 1 && s.channel == KT_CHANNEL, "calls %d channel %u",
	      s.calls, s.channel);
	// Nothing is written to this cache, so record_cb never runs with this priv; the pair serves
	// only as a second, different subscription.
	h2 = kelvane_subscribe("kt-subs", KT_CHANNEL, record_cb, &s);
	CHECK("subs-second-silent", s.calls == 1, "calls %d", s.calls);
	r = kelvane_register_subscribers_callback(idx, KT_CHANNEL, subs_cb, &s);
	CHECK("subs-install-with-subscribers", s.calls == 2, "calls %d", s.calls);
	r = kelvane_register_subscribers_callback(99, KT_CHANNEL, subs_cb, &s);
	CHECK("subs-no-cache", r == -22, "returned %d", r);
	kelvane_unsubscribe(h1, NULL, &s);
	kelvane_unsubscribe(h2, record_cb, &s);
	kelvane_unsubscribe(bare, NULL, NULL);
	// Takes the callback out again, because its priv points at s on this stack.
	kelvane_register_subscribers_callback(idx, KT_CHANNEL, NULL, NULL);
}

/* ---- reads and chunk reads ------------------------------------------------ */

static void test_reads(void)
{
	struct kelvane_handle *h;
	struct kelvane_timestamp ts, stamps[6];
	u32 buf[6], v;
	int32_t idx, r, before, after;
	u32 i;

	idx = kelvane_create("kt-read", KT_CHANNEL, sizeof(u32), 5); /* holds 4 */
	h = kelvane_subscribe("kt-read", KT_CHANNEL, NULL, NULL);
	if (!h) {
		CHECK("read-subscribe", 0, "no handle");
		return;
	}
	r = kelvane_read(h, MODE_NEXT, &ts, &v);
	CHECK("read-empty", r == -11, "returned %d", r);
	// Six writes into room for four drop the values 1 and 2, leaving 3, 4, 5 and 6 stamped 30, 40,
	// 50 and 60. The reads below rely on exactly this content.
	for (i = 1; i <= 6; i++)
		kelvane_write(idx, KT_CHANNEL, &i, ts_of(i * 10, 0));
	r = kelvane_read(h, MODE_OLDEST, &ts, &v);
	CHECK("read-oldest", r == 1 && v == 3 && ts.sec == 30, "r %d v %u ts %u", r, v, ts.sec);
	r = kelvane_read(h, MODE_LATEST, &ts, &v);
	CHECK("read-latest", r == 0 && v == 6 && ts.sec == 60, "r %d v %u", r, v);
	// For the closest mode ts is an input as well: 44 lies 4 from the entry at 40 and 6 from the
	// one at 50, so 40 is chosen and written back.
	ts = ts_of(44, 0);
	r = kelvane_read(h, MODE_CLOSEST, &ts, &v);
	CHECK("read-closest", r == 1 && v == 4 && ts.sec == 40, "r %d v %u ts %u", r, v, ts.sec);
	// Continues from the entry the closest read returned, so the value after 4 is 5.
	r = kelvane_read(h, MODE_NEXT, &ts, &v);
	CHECK("read-next", r == 1 && v == 5, "r %d v %u", r, v);
	r = kelvane_read(h, 9, &ts, &v);
	CHECK("read-bad-mode", r == -22, "returned %d", r);

	/* Window around 45.0: before ends at 40, after starts at 50. */
	memset(buf, 0xff, sizeof(buf));
	stamps[0] = ts_of(45, 0);
	before = 3;
	after = 3;
	// The buffer is split at the requested before count, and that side is filled towards the
	// split. With 3 requested and 2 found, values 3 and 4 land in slots 1 and 2 and slot 0 keeps
	// its 0xff fill; values 5 and 6 follow from slot 3. The counts come back as the numbers found,
	// so they must be set again before another call.
	r = kelvane_read_chunk(h, MODE_CLOSEST, stamps, buf, &before, &after);
	CHECK("chunk-closest", r == 0 && before == 2 && after == 2 && buf[1] == 3 && buf[2] == 4 &&
	      buf[3] == 5 && buf[4] == 6 && buf[0] == 0xffffffff && stamps[3].sec == 50,
	      "r %d b %d a %d slots %u %u %u %u %u", r, before, after, buf[0], buf[1], buf[2],
	      buf[3], buf[4]);
	/* A negative count asks for nothing on its side. */
	before = -1;
	after = 2;
	r = kelvane_read_chunk(h, MODE_LATEST, stamps, buf, &before, &after);
	CHECK("chunk-negative-before", r == 0 && before == 0 && after == 0, "returned %d b %d a %d",
	      r, before, after);
	/* Missing pointers are refused, not followed. */
	before = 1;
	r = kelvane_read(h, MODE_LATEST, NULL, &v);
	CHECK("read-null-timestamp", r == -22, "returned %d", r);
	r = kelvane_read_chunk(h, MODE_LATEST, stamps, buf, NULL, &after);
	CHECK("chunk-null-before", r == -22, "returned %d", r);
	r = kelvane_read_chunk(h, MODE_LATEST, stamps, buf, &before, NULL);
	CHECK("chunk-null-after", r == -22, "returned %d", r);
	kelvane_unsubscribe(h, NULL, NULL);

	// Zero entries creates a placeholder: it has a valid index, but a write to it gets -11.
	r = kelvane_create("kt-ph", KT_CHANNEL, 4, 0);
	CHECK("placeholder-write", kelvane_write(r, KT_CHANNEL, &v, ts_of(1, 0)) == -11,
	      "write to a placeholder did not return -11");
	CHECK("bad-channel", kelvane_create("x", 1000, 4, 4) == -22 &&
	      !kelvane_subscribe("x", 1000, NULL, NULL), "channel 1000 accepted");

	/* An allocated cache answers only its own geometry; names with
	 * control characters make no cache. */
	r = kelvane_create("kt-geo", KT_CHANNEL, 16, 4);
	// Asking again with the same geometry returns the same index, and so does a request for 0
	// entries with the same entry size. A different entry size or a different nonzero count gets
	// -17.
	CHECK("geometry-own", r >= 0 && kelvane_create("kt-geo", KT_CHANNEL, 16, 4) == r &&
	      kelvane_create("kt-geo", KT_CHANNEL, 16, 0) == r, "own geometry refused");
	CHECK("geometry-other", kelvane_create("kt-geo", KT_CHANNEL, 4, 4) == -17 &&
	      kelvane_create("kt-geo", KT_CHANNEL, 16, 8) == -17, "another geometry accepted");
	CHECK("control-name", kelvane_create("kt\nBUG", KT_CHANNEL, 4, 4) == -22 &&
	      !kelvane_subscribe("kt\x7f", KT_CHANNEL, NULL, NULL), "a control character accepted");
}

/* ---- contexts that cannot sleep ------------------------------------------ */

struct atomic_ctx {
	struct hrtimer timer;
	struct completion done;
	int32_t idx;
	struct kelvane_handle *h;
	int32_t write_r, read_r, chunk_r;
	u32 read_v;
	struct cb_record cb;
};

// Stores its results for the waiting task instead of checking them here. The completion comes
// last, so the waiter reads finished values and does not free the context while they are being
// written.
static enum hrtimer_restart atomic_timer_fn(struct hrtimer *t)
{
	struct atomic_ctx *c = container_of(t, struct atomic_ctx, timer);
	struct kelvane_timestamp ts, stamps[2];
	u32 v = 77, buf[2];
	int32_t b = 1, a = 1;

	// A timestamp of 0.0 asks the write to stamp the entry from the clock; the waiter checks that
	// the callback saw a nonzero time.
	c->write_r = kelvane_write(c->idx, KT_CHANNEL, &v, ts_of(0, 0));
	c->read_r = kelvane_read(c->h, MODE_LATEST, &ts, &c->read_v);
	stamps[0] = ts_of(0, 0);
	c->chunk_r = kelvane_read_chunk(c->h, MODE_LATEST, stamps, buf, &b, &a);
	complete(&c->done);
	return HRTIMER_NORESTART;
}

static void test_atomic_contexts(void)
{
	static DEFINE_SPINLOCK(lock);
	struct atomic_ctx *c = kzalloc(sizeof(*c), GFP_KERNEL);
	struct kelvane_timestamp ts;
	unsigned long flags;
	u32 v = 5, got = 0;
	int32_t r, rr;

	if (!c) {
		CHECK("atomic-alloc", 0, "no memory");
		return;
	}
	c->idx = kelvane_create("kt-atomic", KT_CHANNEL, sizeof(u32), 4);
	c->h = kelvane_subscribe("kt-atomic", KT_CHANNEL, record_cb, &c->cb);
	init_completion(&c->done);

	// Nobody else takes this lock; it is held only to make the context one that cannot sleep. The
	// checks wait until it is released.
	spin_lock_irqsave(&lock, flags);
	r = kelvane_write(c->idx, KT_CHANNEL, &v, ts_of(1, 0));
	rr = kelvane_read(c->h, MODE_LATEST, &ts, &got);
	spin_unlock_irqrestore(&lock, flags);
	CHECK("under-spinlock", r == 1 && rr == 0 && got == 5, "write %d read %d got %u", r, rr, got);

	hrtimer_init(&c->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	c->timer.function = atomic_timer_fn;
	// One millisecond from now, against a wait of up to ten seconds.
	hrtimer_start(&c->timer, ns_to_ktime(1000000), HRTIMER_MODE_REL);
	if (!wait_for_completion_timeout(&c->done, 10 * HZ)) {
		// Must come before the context is freed below: it also waits for a callback already
		// running, so none can touch freed memory.
		hrtimer_cancel(&c->timer);
		CHECK("hardirq", 0, "the timer never ran");
	} else {
		CHECK("hardirq-write", c->write_r == 1, "write returned %d", c->write_r);
		CHECK("hardirq-read", c->read_r == 0 && c->read_v == 77, "read %d value %u",
		      c->read_r, c->read_v);
		CHECK("hardirq-chunk", c->chunk_r == 0, "chunk returned %d", c->chunk_r);
		// One call came from the write under the spin lock and one from the timer. The record
		// holds the latest, so in_hardirq describes the timer's write.
		CHECK("hardirq-callback-context", c->cb.calls == 2 && c->cb.in_hardirq,
		      "calls %d, in hardirq %d", c->cb.calls, c->cb.in_hardirq);
		CHECK("hardirq-stamped-now", c->cb.ts.sec || c->cb.ts.usec,
		      "0.0 was not replaced by the clock");
	}
	kelvane_unsubscribe(c->h, record_cb, &c->cb);
	kfree(c);
}

/* ---- writers and readers on every CPU ----------------------------------- */

#define KT_WORDS 8
#define KT_PER_WRITER 4000

struct sample {
	u32 w[KT_WORDS]; /* writer, seq, filler..., checksum */
};

// Every word follows from writer and seq alone, so a reader can rebuild the whole sample from its
// first two words. The arithmetic is on u32 and wraps. For writer 1, seq 2 the checksum starts at
// 1 * 31 + 2 = 33 and then folds in words 2 to 6.
static void sample_make(struct sample *s, u32 writer, u32 seq)
{
	u32 i, sum = writer * 31 + seq;

	s->w[0] = writer;
	s->w[1] = seq;
	for (i = 2; i < KT_WORDS - 1; i++) {
		s->w[i] = (writer << 24) ^ (seq * 2654435761u) ^ i;
		sum = sum * 31 + s->w[i];
	}
	s->w[KT_WORDS - 1] = sum;
}

// Detects an entry mixed from two writes, or one paired with another entry's timestamp. Writer 1,
// seq 0 must be stamped 1.000001. It does not bound writer or seq, so a caller using them as an
// index has to do that itself.
static bool sample_whole(const struct sample *s, struct kelvane_timestamp ts)
{
	struct sample want;

	sample_make(&want, s->w[0], s->w[1]);
	return !memcmp(&want, s, sizeof(want)) && ts.sec == s->w[1] + 1 && ts.usec == s->w[0];
}

struct stress {
	int32_t idx;
	int writers;
	atomic_t writers_left;
	atomic_t torn, reads;
	struct completion all_done;
	// Counts writers and readers together. A thread must not touch this structure after its
	// decrement, because the last one wakes the task that frees it.
	atomic_t threads_left;
	bool stop;
};

struct worker {
	struct stress *st;
	u32 id;
};

static int writer_fn(void *arg)
{
	struct worker *w = arg;
	struct sample s;
	u32 seq;

	for (seq = 0; seq < KT_PER_WRITER; seq++) {
		sample_make(&s, w->id, seq);
		// Seconds start at seq + 1 because writer 0, seq 0 would otherwise be stamped 0.0, which
		// is replaced by the clock and would fail sample_whole.
		kelvane_write(w->st->idx, KT_CHANNEL, &s, ts_of(seq + 1, w->id));
		if (!(seq & 63))
			cond_resched();
	}
	// The last writer to finish stops the readers, which have no end of their own.
	if (atomic_dec_and_test(&w->st->writers_left))
		WRITE_ONCE(w->st->stop, true);
	if (atomic_dec_and_test(&w->st->threads_left))
		complete(&w->st->all_done);
	return 0;
}

static int reader_fn(void *arg)
{
	struct worker *w = arg;
	struct stress *st = w->st;
	struct kelvane_handle *h = kelvane_subscribe("kt-stress", KT_CHANNEL, NULL, NULL);
	struct sample *win = kmalloc_array(16, sizeof(*win), GFP_KERNEL);
	struct kelvane_timestamp ts, stamps[16];
	struct sample s;
	u32 n = 0;
	int32_t r, i, b, a;

	// If the subscription or the allocation failed, the loop is skipped, but the thread still
	// reaches the countdown below so that the waiter is released.
	while (h && win && !READ_ONCE(st->stop)) {
		int32_t mode = n % 4;

		ts = ts_of(1 + n % KT_PER_WRITER, 0);
		r = kelvane_read(h, mode, &ts, &s);
		if (r >= 0) {
			atomic_inc(&st->reads);
			if (!sample_whole(&s, ts))
				atomic_inc(&st->torn);
		}
		b = 8;
		a = 8;
		stamps[0] = ts_of(1 + n % KT_PER_WRITER, 0);
		if (kelvane_read_chunk(h, mode, stamps, win, &b, &a) >= 0) {
			atomic_inc(&st->reads);
			// Only the slots around the split at 8 are filled: with b = 3 and a = 2 these are
			// slots 5 to 9. The others hold stale or uninitialised data and must not be checked.
			for (i = 8 - b; i < 8 + a; i++)
				if (!sample_whole(&win[i], stamps[i]))
					atomic_inc(&st->torn);
		}
		n++;
		if (!(n & 31))
			cond_resched();
	}
	kfree(win);
	if (h)
		kelvane_unsubscribe(h, NULL, NULL);
	if (atomic_dec_and_test(&st->threads_left))
		complete(&st->all_done);
	return 0;
}

// Two writers and two readers share one cache while the readers look for torn entries. When all
// have finished, a new handle reads everything back and a bitmap with one bit per written sample
// shows what is missing or came twice.
static void test_concurrency(void)
{
	struct stress *st = kzalloc(sizeof(*st), GFP_KERNEL);
	struct worker *workers;
	struct kelvane_handle *h;
	unsigned long *seen = NULL;
	unsigned int cpus = num_online_cpus(), cpu = 0, k;
	int nthreads, t, lost = 0, dup = 0;
	struct kelvane_timestamp ts;
	struct sample s;

	if (!st)
		return;
	st->writers = 2;
	nthreads = st->writers + 2;
	workers = kcalloc(nthreads, sizeof(*workers), GFP_KERNEL);
	/* Room for every entry: nothing is overwritten, so all can be checked. */
	st->idx = kelvane_create("kt-stress", KT_CHANNEL, sizeof(struct sample),
				 st->writers * KT_PER_WRITER + 1);
	seen = kcalloc(BITS_TO_LONGS(st->writers * KT_PER_WRITER), sizeof(long), GFP_KERNEL);
	if (!workers || !seen || st->idx < 0) {
		CHECK("stress-setup", 0, "no memory or no cache (%d)", st->idx);
		goto out;
	}
	atomic_set(&st->writers_left, st->writers);
	atomic_set(&st->threads_left, nthreads);
	init_completion(&st->all_done);

	for (t = 0; t < nthreads; t++) {
		struct task_struct *task;

		workers[t].st = st;
		workers[t].id = t;
		// Created but not started, since a kthread has to be bound to its CPU before it first
		// runs.
		task = kthread_create(t < st->writers ? writer_fn : reader_fn, &workers[t],
				      "kt-%s%d", t < st->writers ? "w" : "r", t);
		if (IS_ERR(task)) {
			CHECK("stress-threads", 0, "kthread_create failed");
			/* Those already running finish on their own. */
			if (atomic_sub_and_test(nthreads - t, &st->threads_left))
				complete(&st->all_done);
			if (t < st->writers)
				WRITE_ONCE(st->stop, true);
			break;
		}
		/* Spread the threads over the CPUs, writers first. */
		kthread_bind(task, cpu);
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
		wake_up_process(task);
	}
	wait_for_completion(&st->all_done);

	CHECK("stress-no-torn-reads", atomic_read(&st->torn) == 0, "%d torn of %d reads on %u cpus",
	      atomic_read(&st->torn), atomic_read(&st->reads), cpus);
	pr_info("kelvane-ktest: stress: %d reads on %u cpus\n", atomic_read(&st->reads), cpus);

	h = kelvane_subscribe("kt-stress", KT_CHANNEL, NULL, NULL);
	// Expects a handle subscribed after the writes to start at the oldest entry and walk through
	// all 8000 of them.
	while (h && kelvane_read(h, MODE_NEXT, &ts, &s) >= 0) {
		unsigned int bit;

		// The range check keeps the bit number inside the bitmap; anything that fails is counted
		// as bad under dup.
		if (!sample_whole(&s, ts) || s.w[0] >= (u32)st->writers || s.w[1] >= KT_PER_WRITER) {
			dup++;
			continue;
		}
		// Gives each sample its own bit: writer 1, seq 5 is bit 4005.
		bit = s.w[0] * KT_PER_WRITER + s.w[1];
		if (test_and_set_bit(bit, seen))
			dup++;
	}
	for (k = 0; k < (unsigned int)st->writers * KT_PER_WRITER; k++)
		if (!test_bit(k, seen))
			lost++;
	CHECK("stress-no-lost-or-duplicated", !lost && !dup, "%d lost, %d duplicated or bad", lost,
	      dup);
	if (h)
		kelvane_unsubscribe(h, NULL, NULL);
// Also reached when an allocation failed; kfree accepts the null pointers.
out:
	kfree(seen);
	kfree(workers);
	kfree(st);
}

static int __init kelvane_ktest_init(void)
{
	test_callbacks();
	test_subscribers_callback();
	test_reads();
	test_atomic_contexts();
	test_concurrency();
	pr_info("kelvane-ktest: END (%d failed)\n", kt_failed);
	// Loading succeeds even when checks failed, so the result has to be taken from the log lines.
	return 0;
}

// Empty but needed: a module with an init function and no exit function cannot be unloaded.
static void __exit kelvane_ktest_exit(void)
{
}

module_init(kelvane_ktest_init);
module_exit(kelvane_ktest_exit);
