// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_torture - the torture scenario of tests/torture/ inside the
 * kernel, through kelvane's exported functions.
 *
 * Loaded after kelvane.ko (4 channels). Its init runs, for duration_ms
 * milliseconds (module parameter, default 3000):
 *   writers   one kthread per CPU (at least two), bound to the CPUs in turn:
 *             a shared cache all of them write, one cache each (its own
 *             sequence, so positions line up exactly), a cache of large
 *             entries, and the two ledgers of the phase check; one of them
 *             writes some entries under a spin lock with interrupts off;
 *   an hrtimer writing its own cache from hard interrupt context;
 *   readers   one kthread per CPU: every mode and chunks, on every cache;
 *   a churner subscribing and unsubscribing data callbacks on the shared
 *             cache; a counter owning a cache whose subscriber counts,
 *             subscribers callback and callback counts it checks exactly; a
 *             creator making caches (placeholders first, past the first 64
 *             positions of its channel) and passing bad arguments.
 * Payloads are tests/torture/payload.h's and what a read, chunk, callback
 * or ledger phase must give is judged by tests/torture/checks.h, as in
 * user space. Faults are
 * counted by kind and reported as one check each,
 *   kelvane-ktest: PASS torture-<kind>  /  FAIL torture-<kind>: <count and first case>
 * then a line with the operation counts and "kelvane-ktest: END".
 * Ledger phases: writers write exactly KT_PHASE entries each into a ledger
 * whose ring holds a whole phase; the last to finish a phase reads it back
 * in one chunk, and every (writer, seq) must be there once, in each
 * writer's order.
 */
#include <linux/atomic.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "kelvane/kelvane.h"
#include "tests/torture/checks.h"
#include "tests/torture/payload.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("torture run of kelvane's exported functions");

static unsigned int duration_ms = 3000;
module_param(duration_ms, uint, 0444);
MODULE_PARM_DESC(duration_ms, "how long the torture runs, in milliseconds (default 3000)");

#define KT_CH 2        /* the caches of the run */
#define KT_CREATE_CH 3 /* the creator's channel */
#define KT_MAX_WRITERS 8
#define KT_MAX_READERS 8
#define KT_PHASE 256
#define KT_MULTI_SIZE 64
#define KT_BIG_SIZE 8192
#define KT_IRQ_WRITER KT_MAX_WRITERS /* writer id of the hrtimer */
#define KT_SEED_WRITER (KT_MAX_WRITERS + 1)
#define KT_IDS (KT_MAX_WRITERS + 2)
#define KT_HOLD 4
#define KT_POOL 64

enum kt_fault {
	KF_TORN, KF_LOST, KF_DUPLICATED, KF_BACKWARDS, KF_STARVED, KF_RELEASED_CALLBACK,
	KF_WRONG_COUNT, KF_WRONG_RESULT, KF_KINDS
};
static const char *const kt_fault_names[KF_KINDS] = {
	"torn", "lost", "duplicated", "backwards", "starved", "released-callback",
	"wrong-count", "wrong-result"
};
static atomic_t kt_faults[KF_KINDS];
static char kt_first[KF_KINDS][128];
static DEFINE_SPINLOCK(kt_first_lock);

static void kt_vfault(enum kt_fault k, const char *fmt, va_list ap)
{
	unsigned long flags;

	if (atomic_inc_return(&kt_faults[k]) != 1)
		return;
	spin_lock_irqsave(&kt_first_lock, flags);
	vsnprintf(kt_first[k], sizeof(kt_first[k]), fmt, ap);
	spin_unlock_irqrestore(&kt_first_lock, flags);
}

static __printf(2, 3) void kt_fault(enum kt_fault k, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	kt_vfault(k, fmt, ap);
	va_end(ap);
}

/* The shared checks' faults (checks.h), counted as this module's own. */
void ktc_fault(enum ktc_fault k, const char *fmt, ...)
{
	static const enum kt_fault kinds[KTC_KINDS] = {
		KF_TORN, KF_LOST, KF_DUPLICATED, KF_BACKWARDS, KF_WRONG_COUNT, KF_WRONG_RESULT
	};
	va_list ap;

	va_start(ap, fmt);
	kt_vfault(kinds[k], fmt, ap);
	va_end(ap);
}

static atomic_long_t kt_writes, kt_reads, kt_chunks, kt_callbacks, kt_subscribes, kt_creates,
	kt_phases, kt_irq_writes, kt_lapped;
static bool kt_stop;

static u32 kt_rand(u32 *s)
{
	*s ^= *s << 13;
	*s ^= *s >> 17;
	*s ^= *s << 5;
	return *s;
}

static u32 kt_below(u32 *s, u32 n)
{
	return n ? kt_rand(s) % n : 0;
}

/* ---- caches ---------------------------------------------------------- */

enum kt_kind { KK_MULTI, KK_SOLO, KK_BIG, KK_IRQ };

struct kt_cache {
	const char *name;
	char name_buf[24];
	enum kt_kind kind;
	u32 idx, size, slots, owner;
	atomic_t progress; /* solo and irq: entries written, seq 0 .. progress-1 */
};

static struct kt_cache kt_multi, kt_big, kt_irq, kt_solo[KT_MAX_WRITERS];

/* What the shared checks know of c. */
static struct ktc_cache kt_checks_of(const struct kt_cache *c)
{
	struct ktc_cache k = { c->name, c->size, c->slots, KT_IDS,
			       c->kind == KK_SOLO || c->kind == KK_IRQ, c->owner };

	return k;
}
static s32 kt_ledger_idx[2];
static unsigned int kt_nwriters, kt_nreaders;
static atomic_t kt_ticket = ATOMIC_INIT(1);

static int kt_make(struct kt_cache *c, const char *name, enum kt_kind kind, u32 size, u32 slots)
{
	s32 idx;

	strscpy(c->name_buf, name, sizeof(c->name_buf));
	c->name = c->name_buf;
	c->kind = kind;
	c->size = size;
	c->slots = slots;
	idx = kelvane_create(c->name, KT_CH, size, slots);
	if (idx < 0)
		return idx;
	c->idx = idx;
	atomic_set(&c->progress, 0);
	return 0;
}

static void kt_write_entry(struct kt_cache *c, void *buf, u32 writer, u32 seq,
			   struct kelvane_timestamp ts)
{
	struct ktp_header hd = { writer, seq, ts.sec, ts.usec };

	ktp_fill(buf, c->size, &hd);
	if (kelvane_write(c->idx, KT_CH, buf, ts) < 0)
		kt_fault(KF_WRONG_RESULT, "seed write to %s failed", c->name);
}

/* ---- data callbacks ------------------------------------------------------ */

enum { REC_FREE, REC_ACTIVE, REC_RELEASED };

struct kt_record {
	atomic_t state;
	bool exact; /* the standing subscriber: every write, in order */
	s64 last[KT_IDS];
	u64 calls[KT_IDS];
	u32 size;
};

/* The standing subscriber of the shared cache, there for the whole run. */
static struct kt_record kt_standing;

static void kt_data_cb(void *priv, u32 channel, struct kelvane_timestamp ts, const void *data)
{
	struct kt_record *r = priv;
	struct ktc_record rec;

	atomic_long_inc(&kt_callbacks);
	if (atomic_read_acquire(&r->state) != REC_ACTIVE) {
		kt_fault(KF_RELEASED_CALLBACK, "callback on a record in state %d",
			 atomic_read(&r->state));
		return;
	}
	rec = (struct ktc_record){ KT_CH, r->size, KT_IDS, r->exact, r->last, r->calls };
	ktc_check_callback(&rec, channel, ts, data);
	if (!r->exact) {
		/* A callback that takes a while keeps the walk long; its record
		 * must stay live until it returns. */
		ndelay(200);
		if (atomic_read_acquire(&r->state) != REC_ACTIVE)
			kt_fault(KF_RELEASED_CALLBACK, "record released while its callback ran");
	}
}

static void kt_record_reset(struct kt_record *r, u32 size, bool exact)
{
	int i;

	for (i = 0; i < KT_IDS; i++) {
		r->last[i] = -1;
		r->calls[i] = 0;
	}
	r->size = size;
	r->exact = exact;
}

/* ---- threads --------------------------------------------------------------- */

struct kt_thread {
	struct task_struct *task;
	unsigned int id;
	u32 rng;
	unsigned long ops;
	/* writers */
	u32 multi_seq, big_seq, ledger_seq, solo_seq;
	u64 multi_ok;
	void *buf;
	struct kelvane_handle *ledger_h[2];
	struct kelvane_timestamp *vts;
	void *vbuf;
	unsigned char *vseen; /* the ledger check's scratch */
	/* readers */
	struct kelvane_handle *next_h[3 + KT_MAX_WRITERS], *other_h[3 + KT_MAX_WRITERS];
	s64 latest[3 + KT_MAX_WRITERS][KT_IDS], oldest[3 + KT_MAX_WRITERS][KT_IDS],
		next[3 + KT_MAX_WRITERS][KT_IDS];
	/* Ordered caches: see struct ktc_view. */
	s64 told[3 + KT_MAX_WRITERS], passed[3 + KT_MAX_WRITERS];
	struct kelvane_timestamp ts[33];
};

static atomic_t kt_threads_left;
static DECLARE_COMPLETION(kt_all_done);
static atomic_t kt_phase_done[2];
static atomic_t kt_phases_verified = ATOMIC_INIT(0);
static DEFINE_SPINLOCK(kt_irqoff_lock);

static void kt_thread_done(void)
{
	if (atomic_dec_and_test(&kt_threads_left))
		complete(&kt_all_done);
}

static void kt_verify_phase(struct kt_thread *t, u32 phase)
{
	u32 n = kt_nwriters * KT_PHASE;
	s32 before = 0, after = n, r;
	s64 last[KT_MAX_WRITERS];
	struct ktc_ledger l = { kt_nwriters, KT_PHASE, 32, t->vseen, last };

	t->vts[0].sec = 0;
	t->vts[0].usec = 0;
	r = kelvane_read_chunk(t->ledger_h[phase % 2], MODE_OLDEST, t->vts, t->vbuf, &before,
			       &after);
	atomic_long_inc(&kt_chunks);
	ktc_verify_phase(&l, phase, r, before, after, t->vts, t->vbuf);
	if (r >= 0)
		atomic_long_inc(&kt_phases);
}

static void kt_ledger_write(struct kt_thread *t)
{
	u32 phase = t->ledger_seq / KT_PHASE;
	struct kelvane_timestamp ts;
	struct ktp_header hd;
	s32 r;

	/* The ledger of phase k is reused by phase k+2. */
	while ((u32)atomic_read_acquire(&kt_phases_verified) + 1 < phase) {
		if (READ_ONCE(kt_stop))
			return;
		usleep_range(20, 50);
	}
	ts = ktp_time_of(atomic_inc_return(&kt_ticket));
	hd.writer = t->id;
	hd.seq = t->ledger_seq;
	hd.sec = ts.sec;
	hd.usec = ts.usec;
	ktp_fill(t->buf, 32, &hd);
	r = kelvane_write(kt_ledger_idx[phase % 2], KT_CH, t->buf, ts);
	atomic_long_inc(&kt_writes);
	ktc_check_count("a ledger", r, 0, 0);
	t->ledger_seq++;
	if (t->ledger_seq % KT_PHASE == 0 &&
	    atomic_inc_return(&kt_phase_done[phase % 2]) == (int)kt_nwriters) {
		kt_verify_phase(t, phase);
		atomic_set(&kt_phase_done[phase % 2], 0);
		atomic_set_release(&kt_phases_verified, phase + 1);
	}
}

static int kt_writer_fn(void *arg)
{
	struct kt_thread *t = arg;
	struct kt_cache *mine = &kt_solo[t->id];
	struct kelvane_timestamp ts;
	struct ktp_header hd;
	unsigned long flags;
	u32 pick;
	s32 r;

	while (!READ_ONCE(kt_stop)) {
		pick = kt_below(&t->rng, 512);
		if (pick < 200) {
			kt_ledger_write(t);
		} else if (pick < 400) {
			ts = ktp_time_of(atomic_inc_return(&kt_ticket));
			hd.writer = t->id;
			hd.seq = t->multi_seq;
			hd.sec = ts.sec;
			hd.usec = ts.usec;
			ktp_fill(t->buf, KT_MULTI_SIZE, &hd);
			if (t->id == 0 && (pick & 7) == 0) {
				/* A writer with interrupts off, under a spin lock. */
				spin_lock_irqsave(&kt_irqoff_lock, flags);
				r = kelvane_write(kt_multi.idx, KT_CH, t->buf, ts);
				spin_unlock_irqrestore(&kt_irqoff_lock, flags);
			} else {
				r = kelvane_write(kt_multi.idx, KT_CH, t->buf, ts);
			}
			atomic_long_inc(&kt_writes);
			/* The standing subscriber and every reader's counted
			 * Handle, plus what the churner holds. */
			ktc_check_count(kt_multi.name, r, 1 + kt_nreaders, 1 + kt_nreaders + KT_HOLD);
			if (r >= 0) {
				t->multi_ok++;
				t->multi_seq++;
			}
		} else if (pick < 510) {
			t->solo_seq++;
			ts = ktp_time_of(2 * t->solo_seq);
			hd.writer = t->id;
			hd.seq = t->solo_seq;
			hd.sec = ts.sec;
			hd.usec = ts.usec;
			ktp_fill(t->buf, mine->size, &hd);
			r = kelvane_write(mine->idx, KT_CH, t->buf, ts);
			atomic_long_inc(&kt_writes);
			ktc_check_count(mine->name, r, 0, 0);
			atomic_set_release(&mine->progress, t->solo_seq + 1);
		} else {
			ts = ktp_time_of(atomic_inc_return(&kt_ticket));
			hd.writer = t->id;
			hd.seq = t->big_seq++;
			hd.sec = ts.sec;
			hd.usec = ts.usec;
			ktp_fill(t->buf, KT_BIG_SIZE, &hd);
			r = kelvane_write(kt_big.idx, KT_CH, t->buf, ts);
			atomic_long_inc(&kt_writes);
			ktc_check_count(kt_big.name, r, 0, 0);
		}
		t->ops++;
		cond_resched();
	}
	kt_thread_done();
	return 0;
}

/* ---- the hard-interrupt writer ------------------------------------------------ */

static struct hrtimer kt_timer;
static u32 kt_irq_buf[KT_MULTI_SIZE / 4];

static enum hrtimer_restart kt_timer_fn(struct hrtimer *timer)
{
	u32 seq = atomic_read(&kt_irq.progress);
	struct kelvane_timestamp ts = ktp_time_of(2 * seq);
	struct ktp_header hd = { KT_IRQ_WRITER, seq, ts.sec, ts.usec };
	s32 r;

	ktp_fill(kt_irq_buf, kt_irq.size, &hd);
	r = kelvane_write(kt_irq.idx, KT_CH, kt_irq_buf, ts);
	atomic_long_inc(&kt_irq_writes);
	if (r != 0)
		kt_fault(KF_WRONG_RESULT, "write from hard interrupt returned %d", r);
	atomic_set_release(&kt_irq.progress, seq + 1);
	if (READ_ONCE(kt_stop))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, ns_to_ktime(200000));
	return HRTIMER_RESTART;
}

/* ---- readers --------------------------------------------------------------------- */

static struct kt_cache *kt_readable(unsigned int i)
{
	if (i == 0)
		return &kt_multi;
	if (i == 1)
		return &kt_big;
	if (i == 2)
		return &kt_irq;
	return &kt_solo[i - 3];
}

static void kt_single_read(struct kt_thread *t, unsigned int ci, s32 mode, void *buf)
{
	struct kt_cache *c = kt_readable(ci);
	struct kelvane_handle *h = mode == MODE_NEXT ? t->next_h[ci] : t->other_h[ci];
	struct kelvane_timestamp ts = { 0, 0 };
	bool ordered = c->kind == KK_SOLO || c->kind == KK_IRQ;
	u32 want = 0, p0 = 0, done_before = 0;
	s32 lost_before = -1;
	struct ktc_cache k = kt_checks_of(c);
	struct ktc_view v = { t->latest[ci], t->oldest[ci], t->next[ci], &t->told[ci],
			      &t->passed[ci] };
	struct ktc_read rd;
	s32 r;

	if (mode == MODE_CLOSEST && ordered) {
		/* An entry written before the read: unless the ring dropped it
		 * meanwhile, it is what the read must give. */
		p0 = atomic_read_acquire(&c->progress);
		want = p0 > 1 ? p0 - 1 - kt_below(&t->rng, min_t(u32, p0 - 1, c->slots / 2)) : 0;
		ts = ktp_time_of(2 * want);
	} else if (mode == MODE_CLOSEST) {
		ts = ktp_time_of(atomic_read(&kt_ticket) - kt_below(&t->rng, 300));
	}
	if (mode == MODE_NEXT && ordered) {
		/* The loss count, with the entries finished before it. */
		done_before = atomic_read_acquire(&c->progress);
		lost_before = kelvane_lost(h);
		if (lost_before < 0)
			kt_fault(KF_WRONG_RESULT, "kelvane_lost of %s returned %d", c->name,
				 lost_before);
	}
	r = kelvane_read(h, mode, &ts, buf);
	atomic_long_inc(&kt_reads);
	if (r == -11) {
		/* Overtaken by writers on every pass: counted, judged at the end. */
		if (mode != MODE_NEXT)
			atomic_long_inc(&kt_lapped);
		return;
	}
	rd = (struct ktc_read){ mode, r, ts, buf, lost_before, done_before,
				mode == MODE_CLOSEST && ordered, want, want + 1 < p0 ? 1 : -1,
				ordered ? atomic_read_acquire(&c->progress) : 0 };
	ktc_check_read(&k, &v, &rd);
}

static void kt_chunk_read(struct kt_thread *t, unsigned int ci, void *buf)
{
	struct kt_cache *c = kt_readable(ci);
	s32 mode = kt_below(&t->rng, 4);
	struct kelvane_handle *h = mode == MODE_NEXT ? t->next_h[ci] : t->other_h[ci];
	u32 room = c->kind == KK_BIG ? 2 : 16;
	s32 want_b = kt_below(&t->rng, room + 1), want_a = kt_below(&t->rng, room + 1);
	struct ktc_cache k = kt_checks_of(c);
	struct ktc_view v = { t->latest[ci], t->oldest[ci], t->next[ci], &t->told[ci],
			      &t->passed[ci] };
	struct ktc_guard guard;
	struct ktc_chunk ch;
	s32 b, a, r;

	if (mode == MODE_NEXT && want_a == 0)
		want_a = 1; /* with no after entries the Handle skips one unread */
	t->ts[0] = ktp_time_of(atomic_read(&kt_ticket) - kt_below(&t->rng, 200));
	/* t->ts and buf have room for the slot past the request. */
	ktc_guard_set(&guard, t->ts, buf, c->size, want_b + want_a);
	b = want_b;
	a = want_a;
	r = kelvane_read_chunk(h, mode, t->ts, buf, &b, &a);
	atomic_long_inc(&kt_chunks);
	if (r == -11) {
		if (mode != MODE_NEXT)
			atomic_long_inc(&kt_lapped);
		return;
	}
	ch = (struct ktc_chunk){ mode, want_b, want_a, r, b, a, t->ts, buf, &guard };
	ktc_check_chunk(&k, &v, &ch);
}

static int kt_reader_fn(void *arg)
{
	struct kt_thread *t = arg;
	unsigned int ncaches = 3 + kt_nwriters, ci;
	u32 op;

	while (!READ_ONCE(kt_stop)) {
		ci = kt_below(&t->rng, 64) == 0 ? 1 : kt_below(&t->rng, ncaches);
		if (ci == 1 && kt_below(&t->rng, 8))
			ci = 0; /* the big cache now and then */
		op = kt_below(&t->rng, 16);
		if (op < 14)
			kt_single_read(t, ci, op & 3, t->buf);
		else
			kt_chunk_read(t, ci, t->buf);
		t->ops++;
		cond_resched();
	}
	kt_thread_done();
	return 0;
}

/* ---- churner, counter, creator ------------------------------------------------------- */

static int kt_churner_fn(void *arg)
{
	struct kt_thread *t = arg;
	struct kt_record *pool = kcalloc(KT_POOL, sizeof(*pool), GFP_KERNEL);
	struct kelvane_handle *held_h[KT_HOLD];
	struct kt_record *held_r[KT_HOLD];
	unsigned int nheld = 0, next_rec = 0, i;
	struct kt_record *rec;
	s32 r;

	while (pool && !READ_ONCE(kt_stop)) {
		if (nheld < KT_HOLD && (nheld == 0 || kt_below(&t->rng, 2))) {
			rec = &pool[next_rec++ % KT_POOL];
			if (atomic_read(&rec->state) == REC_ACTIVE)
				continue;
			kt_record_reset(rec, KT_MULTI_SIZE, false);
			atomic_set_release(&rec->state, REC_ACTIVE);
			held_h[nheld] = kelvane_subscribe(kt_multi.name, KT_CH, kt_data_cb, rec);
			atomic_long_inc(&kt_subscribes);
			if (!held_h[nheld]) {
				kt_fault(KF_WRONG_RESULT, "subscribe with a fresh record failed");
				atomic_set_release(&rec->state, REC_RELEASED);
				continue;
			}
			if (kelvane_subscribe(kt_multi.name, KT_CH, kt_data_cb, rec))
				kt_fault(KF_WRONG_RESULT, "a duplicate subscription was accepted");
			held_r[nheld++] = rec;
		} else {
			i = kt_below(&t->rng, nheld);
			r = kelvane_unsubscribe(held_h[i], kt_data_cb, held_r[i]);
			if (r)
				kt_fault(KF_WRONG_RESULT, "unsubscribe returned %d", r);
			atomic_set_release(&held_r[i]->state, REC_RELEASED);
			nheld--;
			held_h[i] = held_h[nheld];
			held_r[i] = held_r[nheld];
		}
		t->ops++;
		cond_resched();
	}
	while (nheld) {
		nheld--;
		kelvane_unsubscribe(held_h[nheld], kt_data_cb, held_r[nheld]);
		atomic_set_release(&held_r[nheld]->state, REC_RELEASED);
	}
	/* The records stay allocated until the writers are gone. */
	t->buf = pool;
	kt_thread_done();
	return 0;
}

static atomic_t kt_subs_calls;

static void kt_subscribers_cb(void *priv, u32 channel)
{
	atomic_inc(&kt_subs_calls);
	if (channel != KT_CH)
		kt_fault(KF_WRONG_RESULT, "subscribers callback for channel %u", channel);
}

static struct kt_record kt_count_recs[KT_HOLD];
static int kt_count_tags[KT_HOLD];

static int kt_counter_fn(void *arg)
{
	struct kt_thread *t = arg;
	struct kelvane_handle *held[KT_HOLD] = { NULL };
	u32 buf[6], seq = 0, op;
	unsigned int nheld = 0, i, k;
	bool installed = true;
	s32 idx, r;
	u64 before_calls[KT_HOLD];
	int before, expect;

	idx = kelvane_create("kt-count", KT_CH, sizeof(buf), 4);
	if (idx < 0 || kelvane_register_subscribers_callback(idx, KT_CH, kt_subscribers_cb, NULL)) {
		kt_fault(KF_WRONG_RESULT, "count cache setup failed (%d)", idx);
		goto out;
	}
	while (!READ_ONCE(kt_stop)) {
		before = expect = atomic_read(&kt_subs_calls);
		op = kt_below(&t->rng, 8);
		if (op < 3 && nheld < KT_HOLD) {
			/* Slot i is free: held[] is kept packed, slot = position. */
			i = nheld;
			if (kt_below(&t->rng, 2)) {
				kt_record_reset(&kt_count_recs[i], sizeof(buf), true);
				atomic_set_release(&kt_count_recs[i].state, REC_ACTIVE);
				held[i] = kelvane_subscribe("kt-count", KT_CH, kt_data_cb,
							    &kt_count_recs[i]);
			} else {
				atomic_set(&kt_count_recs[i].state, REC_FREE);
				held[i] = kelvane_subscribe("kt-count", KT_CH, NULL, &kt_count_tags[i]);
			}
			atomic_long_inc(&kt_subscribes);
			if (!held[i]) {
				kt_fault(KF_WRONG_RESULT, "subscribe to kt-count failed");
				break;
			}
			if (nheld == 0 && installed)
				expect++;
			nheld++;
		} else if (op < 6 && nheld) {
			/* Always the last: keeps held[] packed. */
			i = nheld - 1;
			r = kelvane_unsubscribe(held[i], NULL, NULL);
			if (r)
				kt_fault(KF_WRONG_RESULT, "unsubscribe of kt-count returned %d", r);
			if (atomic_read(&kt_count_recs[i].state) == REC_ACTIVE)
				atomic_set_release(&kt_count_recs[i].state, REC_RELEASED);
			nheld--;
		} else if (op == 6) {
			installed = kt_below(&t->rng, 4) != 0;
			r = kelvane_register_subscribers_callback(idx, KT_CH,
								  installed ? kt_subscribers_cb : NULL,
								  NULL);
			if (r)
				kt_fault(KF_WRONG_RESULT, "register_subscribers_callback returned %d", r);
			if (installed && nheld)
				expect++;
		} else {
			struct kelvane_timestamp ts = ktp_time_of(seq);
			struct ktp_header hd = { 0, seq, ts.sec, ts.usec };

			for (k = 0; k < nheld; k++)
				before_calls[k] = kt_count_recs[k].calls[0];
			ktp_fill(buf, sizeof(buf), &hd);
			seq++;
			r = kelvane_write(idx, KT_CH, buf, ts);
			atomic_long_inc(&kt_writes);
			if (r != (s32)nheld)
				kt_fault(KF_WRONG_COUNT, "write to kt-count returned %d with %u subscriptions",
					 r, nheld);
			for (k = 0; k < nheld; k++)
				if (atomic_read(&kt_count_recs[k].state) == REC_ACTIVE &&
				    kt_count_recs[k].calls[0] != before_calls[k] + 1)
					kt_fault(KF_WRONG_COUNT, "a kt-count subscriber was called %llu times",
						 kt_count_recs[k].calls[0] - before_calls[k]);
		}
		if (atomic_read(&kt_subs_calls) != expect)
			kt_fault(KF_WRONG_COUNT, "subscribers callback called %d times, want %d (op %u)",
				 atomic_read(&kt_subs_calls) - before, expect - before, op);
		t->ops++;
		cond_resched();
	}
	while (nheld) {
		nheld--;
		kelvane_unsubscribe(held[nheld], NULL, NULL);
		atomic_set_release(&kt_count_recs[nheld].state, REC_RELEASED);
	}
out:
	kt_thread_done();
	return 0;
}

static int kt_creator_fn(void *arg)
{
	struct kt_thread *t = arg;
	struct kelvane_handle bad = { 999999, -1, KT_CREATE_CH, { 0, 0 }, NULL, NULL };
	struct kelvane_timestamp ts = { 0, 0 };
	struct kelvane_handle *h;
	unsigned int n = 0, k;
	u32 buf[8], back[8];
	char name[24];
	s32 idx, r, w;

	while (!READ_ONCE(kt_stop)) {
		if (n < 96 && kt_below(&t->rng, 2)) {
			/* Subscribed to before it exists, then created. */
			snprintf(name, sizeof(name), "kt-cr-%u", n++);
			h = kelvane_subscribe(name, KT_CREATE_CH, NULL, NULL);
			atomic_long_inc(&kt_subscribes);
			if (!h) {
				kt_fault(KF_WRONG_RESULT, "subscribe to new %s failed", name);
				continue;
			}
			ts.sec = 0;
			ts.usec = 0;
			r = kelvane_read(h, MODE_LATEST, &ts, back);
			w = kelvane_write(h->idx, KT_CREATE_CH, buf, ts);
			if (r != -11 || w != -11)
				kt_fault(KF_WRONG_RESULT, "placeholder %s: read %d write %d", name, r, w);
			idx = kelvane_create(name, KT_CREATE_CH, sizeof(buf), 1 + kt_below(&t->rng, 8));
			atomic_long_inc(&kt_creates);
			if (idx != (s32)h->idx)
				kt_fault(KF_WRONG_RESULT, "create of placeholder %s gave %d, Handle %u",
					 name, idx, h->idx);
			else if ((r = kelvane_create(name, KT_CREATE_CH, 64, 100)) != -17)
				kt_fault(KF_WRONG_RESULT, "re-create of %s with another geometry gave %d",
					 name, r);
			kelvane_unsubscribe(h, NULL, NULL);
		} else {
			struct { const char *what; s32 got; } cases[] = {
				{ "create with no name", kelvane_create(NULL, KT_CREATE_CH, 8, 4) },
				{ "create on channel 4", kelvane_create("x", 4, 8, 4) },
				{ "write to no such cache", kelvane_write(999999, KT_CREATE_CH, buf, ts) },
				{ "read of no such cache", kelvane_read(&bad, MODE_LATEST, &ts, back) },
				{ "read without a Handle", kelvane_read(NULL, MODE_LATEST, &ts, back) },
				{ "unsubscribe of nothing", kelvane_unsubscribe(NULL, NULL, NULL) },
				{ "unsubscribe of no such cache", kelvane_unsubscribe(&bad, NULL, NULL) },
				{ "subscribers callback of no such cache",
				  kelvane_register_subscribers_callback(999999, KT_CREATE_CH, NULL, NULL) },
				{ "subscribe on channel 4",
				  kelvane_subscribe("x", 4, NULL, NULL) ? 0 : -22 },
			};

			for (k = 0; k < ARRAY_SIZE(cases); k++)
				if (cases[k].got != -22)
					kt_fault(KF_WRONG_RESULT, "%s gave %d", cases[k].what, cases[k].got);
			h = kelvane_subscribe(kt_multi.name, KT_CH, NULL, NULL);
			if (!h || kelvane_read(h, 7, &ts, back) != -22)
				kt_fault(KF_WRONG_RESULT, "bad mode accepted");
			if (h)
				kelvane_unsubscribe(h, NULL, NULL);
		}
		t->ops++;
		usleep_range(100, 200); /* creation is the slow path */
	}
	kt_thread_done();
	return 0;
}

/* ---- the run --------------------------------------------------------------------------- */

static void kt_report(const char *check, enum kt_fault k)
{
	int n = atomic_read(&kt_faults[k]);

	if (!n)
		pr_info("kelvane-ktest: PASS %s\n", check);
	else
		pr_info("kelvane-ktest: FAIL %s: %d faults, first: %s\n", check, n, kt_first[k]);
}

static struct kt_thread *kt_threads;
static unsigned int kt_nthreads;
static char kt_counts[256];

static int kt_start(unsigned int i, int (*fn)(void *), const char *role, unsigned int id,
		    int cpu)
{
	struct kt_thread *t = &kt_threads[i];
	struct task_struct *task;

	t->id = id;
	t->rng = 0x9e3779b9u * (i + 1);
	task = kthread_create(fn, t, "kt-%s%u", role, id);
	if (IS_ERR(task))
		return PTR_ERR(task);
	if (cpu >= 0)
		kthread_bind(task, cpu);
	t->task = task;
	return 0;
}

static void kt_run(void)
{
	unsigned int cpus = num_online_cpus(), i, k, n, ci;
	unsigned long deadline;
	int cpu, err = 0;
	void *seedbuf;
	u32 solo_sizes[] = { 32, 200, 1000, 28 };
	char name[24];
	struct kelvane_handle *standing = NULL;

	kt_nwriters = clamp_t(unsigned int, cpus, 2, KT_MAX_WRITERS);
	kt_nreaders = clamp_t(unsigned int, cpus, 1, KT_MAX_READERS);
	kt_nthreads = kt_nwriters + kt_nreaders + 3;
	kt_threads = vzalloc(sizeof(*kt_threads) * kt_nthreads);
	seedbuf = kzalloc(KT_BIG_SIZE, GFP_KERNEL);
	if (!kt_threads || !seedbuf)
		goto nomem;

	/* Fillers first, so the creator's caches sit past the positions
	 * reached without the RCU table, which it grows as it goes. */
	for (k = 0; k < 70; k++) {
		snprintf(name, sizeof(name), "kt-fill-%u", k);
		kelvane_create(name, KT_CREATE_CH, 0, 0);
	}
	err = kt_make(&kt_multi, "kt-multi", KK_MULTI, KT_MULTI_SIZE, 256) ?:
	      kt_make(&kt_big, "kt-big", KK_BIG, KT_BIG_SIZE, 8) ?:
	      kt_make(&kt_irq, "kt-irq", KK_IRQ, 48, 64);
	kt_irq.owner = KT_IRQ_WRITER;
	for (i = 0; !err && i < kt_nwriters; i++) {
		snprintf(name, sizeof(name), "kt-solo-%u", i);
		err = kt_make(&kt_solo[i], name, KK_SOLO, solo_sizes[i % 4], 64 + 32 * (i % 3));
		kt_solo[i].owner = i;
	}
	kt_ledger_idx[0] = kelvane_create("kt-ledger-0", KT_CH, 32, kt_nwriters * KT_PHASE + 1);
	kt_ledger_idx[1] = kelvane_create("kt-ledger-1", KT_CH, 32, kt_nwriters * KT_PHASE + 1);
	if (err || kt_ledger_idx[0] < 0 || kt_ledger_idx[1] < 0) {
		pr_info("kelvane-ktest: FAIL torture-setup: cannot create the caches (%d)\n", err);
		goto out;
	}
	/* Seeds: no ring the readers use is ever empty. */
	kt_write_entry(&kt_multi, seedbuf, KT_SEED_WRITER, 0, ktp_time_of(0));
	kt_write_entry(&kt_big, seedbuf, KT_SEED_WRITER, 0, ktp_time_of(0));
	kt_write_entry(&kt_irq, seedbuf, KT_IRQ_WRITER, 0, ktp_time_of(0));
	atomic_set(&kt_irq.progress, 1);
	for (i = 0; i < kt_nwriters; i++) {
		kt_write_entry(&kt_solo[i], seedbuf, i, 0, ktp_time_of(0));
		atomic_set(&kt_solo[i].progress, 1);
	}
	kt_record_reset(&kt_standing, KT_MULTI_SIZE, true);
	atomic_set(&kt_standing.state, REC_ACTIVE);
	standing = kelvane_subscribe(kt_multi.name, KT_CH, kt_data_cb, &kt_standing);

	n = 0;
	cpu = cpumask_first(cpu_online_mask);
	for (i = 0; i < kt_nwriters; i++, n++) {
		struct kt_thread *t = &kt_threads[n];

		t->buf = kzalloc(KT_BIG_SIZE, GFP_KERNEL);
		t->vts = kcalloc(kt_nwriters * KT_PHASE + 1, sizeof(*t->vts), GFP_KERNEL);
		t->vbuf = kcalloc(kt_nwriters * KT_PHASE, 32, GFP_KERNEL);
		t->vseen = kzalloc(kt_nwriters * KT_PHASE, GFP_KERNEL);
		t->ledger_h[0] = kelvane_subscribe("kt-ledger-0", KT_CH, NULL, NULL);
		t->ledger_h[1] = kelvane_subscribe("kt-ledger-1", KT_CH, NULL, NULL);
		if (!t->buf || !t->vts || !t->vbuf || !t->vseen || !t->ledger_h[0] || !t->ledger_h[1])
			goto nomem;
		if (kt_start(n, kt_writer_fn, "w", i, cpu))
			goto nothreads;
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
	}
	for (i = 0; i < kt_nreaders; i++, n++) {
		struct kt_thread *t = &kt_threads[n];

		t->buf = kzalloc(KT_BIG_SIZE * 4 + 1000 * 33, GFP_KERNEL);
		if (!t->buf)
			goto nomem;
		for (ci = 0; ci < 3 + kt_nwriters; ci++) {
			struct kt_cache *c = kt_readable(ci);

			/* On the shared cache the NEXT Handle is counted. */
			t->next_h[ci] = kelvane_subscribe(c->name, KT_CH, NULL,
							  ci == 0 ? (void *)t : NULL);
			t->other_h[ci] = kelvane_subscribe(c->name, KT_CH, NULL, NULL);
			if (!t->next_h[ci] || !t->other_h[ci])
				goto nomem;
			for (k = 0; k < KT_IDS; k++)
				t->latest[ci][k] = t->oldest[ci][k] = t->next[ci][k] = -1;
		}
		if (kt_start(n, kt_reader_fn, "r", i, cpu))
			goto nothreads;
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
	}
	kt_threads[n].buf = kzalloc(KT_BIG_SIZE, GFP_KERNEL);
	if (!kt_threads[n].buf || kt_start(n, kt_creator_fn, "create", 0, -1))
		goto nothreads;
	n++;
	if (kt_start(n++, kt_churner_fn, "churn", 0, -1) || kt_start(n++, kt_counter_fn, "count", 0, -1))
		goto nothreads;

	atomic_set(&kt_threads_left, n);
	for (i = 0; i < n; i++)
		wake_up_process(kt_threads[i].task);
	hrtimer_init(&kt_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	kt_timer.function = kt_timer_fn;
	hrtimer_start(&kt_timer, ns_to_ktime(200000), HRTIMER_MODE_REL);

	deadline = jiffies + msecs_to_jiffies(duration_ms);
	while (time_before(jiffies, deadline))
		msleep(50);
	WRITE_ONCE(kt_stop, true);
	hrtimer_cancel(&kt_timer);
	if (!wait_for_completion_timeout(&kt_all_done, msecs_to_jiffies(30000))) {
		pr_info("kelvane-ktest: FAIL torture-finished: threads still running 30 s after the end\n");
		/* They use this module's memory and code: wait for good (the
		 * VM's time limit ends the run). */
		wait_for_completion(&kt_all_done);
	}
	goto checks;

nothreads:
	pr_info("kelvane-ktest: FAIL torture-setup: kthread_create failed\n");
	/* Threads created but never woken are stopped unrun. */
	for (i = 0; i < kt_nthreads; i++)
		if (kt_threads[i].task)
			kthread_stop(kt_threads[i].task);
	goto out;
nomem:
	pr_info("kelvane-ktest: FAIL torture-setup: no memory\n");
	goto out;

checks:
	for (i = 0; i < n; i++)
		if (!kt_threads[i].ops)
			kt_fault(KF_STARVED, "thread %u made no progress", i);
	/* The standing subscriber saw every write of the shared cache. */
	for (i = 0; i < kt_nwriters; i++)
		if (kt_standing.calls[i] != kt_threads[i].multi_ok)
			kt_fault(KF_WRONG_COUNT, "writer %u: %llu writes, %llu standing callbacks", i,
				 kt_threads[i].multi_ok, kt_standing.calls[i]);
	/* Every ring holds entries from the start; a read reports none only
	 * when writers overtook each of its passes, which is rare. */
	if (atomic_long_read(&kt_lapped) * 100 >
	    atomic_long_read(&kt_reads) + atomic_long_read(&kt_chunks))
		kt_fault(KF_STARVED, "%ld reads found no entry on rings that had some",
			 atomic_long_read(&kt_lapped));
	kt_report("torture-no-torn", KF_TORN);
	kt_report("torture-no-lost", KF_LOST);
	kt_report("torture-no-duplicated", KF_DUPLICATED);
	kt_report("torture-no-backwards", KF_BACKWARDS);
	kt_report("torture-no-starved", KF_STARVED);
	kt_report("torture-no-released-callback", KF_RELEASED_CALLBACK);
	kt_report("torture-counts", KF_WRONG_COUNT);
	kt_report("torture-results", KF_WRONG_RESULT);
	/* The counts ride on the last check's line, which the VM's console
	 * shows. */
	snprintf(kt_counts, sizeof(kt_counts),
		 "ms=%u cpus=%u writers=%u readers=%u writes=%ld irq_writes=%ld reads=%ld chunks=%ld lapped=%ld callbacks=%ld subscribes=%ld creates=%ld phases=%ld",
		 duration_ms, cpus, kt_nwriters, kt_nreaders, atomic_long_read(&kt_writes),
		 atomic_long_read(&kt_irq_writes), atomic_long_read(&kt_reads),
		 atomic_long_read(&kt_chunks), atomic_long_read(&kt_lapped),
		 atomic_long_read(&kt_callbacks),
		 atomic_long_read(&kt_subscribes), atomic_long_read(&kt_creates),
		 atomic_long_read(&kt_phases));
	if (atomic_long_read(&kt_phases) > 0 && atomic_long_read(&kt_irq_writes) > 0)
		pr_info("kelvane-ktest: PASS torture-ran %s\n", kt_counts);
	else
		pr_info("kelvane-ktest: FAIL torture-ran: no ledger phase or no interrupt write: %s\n",
			kt_counts);

out:
	if (standing)
		kelvane_unsubscribe(standing, kt_data_cb, &kt_standing);
	for (i = 0; kt_threads && i < kt_nthreads; i++) {
		struct kt_thread *t = &kt_threads[i];

		for (ci = 0; ci < 3 + KT_MAX_WRITERS; ci++) {
			if (t->next_h[ci])
				kelvane_unsubscribe(t->next_h[ci], NULL, NULL);
			if (t->other_h[ci])
				kelvane_unsubscribe(t->other_h[ci], NULL, NULL);
		}
		for (k = 0; k < 2; k++)
			if (t->ledger_h[k])
				kelvane_unsubscribe(t->ledger_h[k], NULL, NULL);
		kfree(t->buf);
		kfree(t->vts);
		kfree(t->vbuf);
		kfree(t->vseen);
	}
	vfree(kt_threads);
	kfree(seedbuf);
}

static int __init kelvane_torture_init(void)
{
	kt_run();
	pr_info("kelvane-ktest: END\n");
	return 0;
}

static void __exit kelvane_torture_exit(void)
{
}

module_init(kelvane_torture_init);
module_exit(kelvane_torture_exit);
