/*
 * tests/torture/checks.h - the torture scenario's judgements, shared by the
 * user-space harness (torture.cpp) and the kernel test module
 * (tests/kernel/kelvane_torture.c): what an entry, a read in each mode, a
 * chunk, a data callback, a write's subscriber count and a ledger phase
 * must look like. The runners keep only their threads, their requests and
 * their reporting: each check describes a fault it finds through
 * ktc_fault(), which each runner defines (counting it its own way), and
 * keeps its state in arrays the runner owns.
 *
 * Writers are numbered 0 .. nids - 1; the last, the seed writer, wrote
 * each ring's first entry before the run. An ordered cache has one writer
 * (its owner) whose entries are seq 0, 1, 2 ... stamped ktp_time_of(2 seq),
 * and `progress` entries of it finished (seq 0 .. progress - 1).
 *
 * Plain C the kernel also compiles (C90-ish style): no allocation, no
 * library calls, 64-bit values only added and compared (no 64-bit division
 * on 32-bit kernels).
 */
#ifndef KELVANE_TESTS_TORTURE_CHECKS_H
#define KELVANE_TESTS_TORTURE_CHECKS_H

#include "tests/torture/payload.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writer ids a chunk check follows (the runners use fewer). */
#define KTC_MAX_IDS 64

enum ktc_fault {
	KTC_TORN,
	KTC_LOST,
	KTC_DUPLICATED,
	KTC_BACKWARDS,
	KTC_WRONG_COUNT,
	KTC_WRONG_RESULT,
	KTC_KINDS
};

/* Defined by the runner: counts one fault of kind k, described by fmt. */
void ktc_fault(enum ktc_fault k, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* What the checks know of a cache. */
struct ktc_cache {
	const char *name;
	uint32_t size, slots;
	uint32_t nids; /* writer ids 0 .. nids - 1, the seed writer last */
	int ordered;   /* one writer, owner: seq 0, 1, ... stamped ktp_time_of(2 seq) */
	uint32_t owner;
};

/* A reader's view of one cache: per writer id, the last seq each kind of
 * read returned (-1: none yet); on an ordered cache, what kelvane_lost of
 * its NEXT Handle told in all and how many entries that Handle's reads and
 * chunks moved past (seq gaps; the seed, seq 0, was written before it
 * subscribed). */
struct ktc_view {
	int64_t *latest, *oldest, *next;
	int64_t *told, *passed;
};

/* Judges one entry read from c (what: "read", "chunk"); fills *hd.
 * Returns 0 when it is not whole (the fault is counted). */
static inline int ktc_entry_ok(const struct ktc_cache *c, const void *p, struct kelvane_timestamp ts,
			       struct ktp_header *hd, const char *what)
{
	enum ktp_verdict v = ktp_check(p, c->size, hd);

	if (v != KTP_OK || hd->writer >= c->nids) {
		ktc_fault(KTC_TORN, "%s of %s: payload %s (ts %u.%06u)", what, c->name,
			  v == KTP_ZERO ? "all zero" : v == KTP_OK ? "of no writer" : "fails its check",
			  ts.sec, ts.usec);
		return 0;
	}
	if (hd->sec || hd->usec) {
		if (hd->sec != ts.sec || hd->usec != ts.usec) {
			ktc_fault(KTC_TORN, "%s of %s: timestamp %u.%06u, payload of %u.%06u", what,
				  c->name, ts.sec, ts.usec, hd->sec, hd->usec);
			return 0;
		}
	} else if (!ts.sec && !ts.usec && hd->writer != c->nids - 1) {
		/* Stamped by the store, which never gives 0.0. */
		ktc_fault(KTC_TORN, "%s of %s: store-stamped entry with timestamp 0.0", what,
			  c->name);
		return 0;
	}
	if (c->ordered && hd->writer != c->owner) {
		ktc_fault(KTC_TORN, "%s of %s: entry of writer %u", what, c->name, hd->writer);
		return 0;
	}
	return 1;
}

/* One single read, as the runner asked it and as the store answered. */
struct ktc_read {
	int32_t mode;
	int32_t r;                   /* kelvane_read's result, not -11 */
	struct kelvane_timestamp ts; /* the timestamp it returned */
	const void *buf;             /* the payload it returned */
	/* Ordered caches, MODE_NEXT: kelvane_lost of the Handle just before
	 * the read (-1: not taken) and the entries finished before that. */
	int32_t lost_before;
	uint32_t done_before;
	/* Ordered caches, MODE_CLOSEST: the entry the read must give unless
	 * the ring dropped it meanwhile (closest_exact), and the result it
	 * must give then (-1: either). */
	int closest_exact;
	uint32_t want;
	int32_t want_r;
	/* Ordered caches: entries finished when the read had returned. The
	 * owner may have published entry `progress` too and not yet counted
	 * it, never a later one. */
	uint32_t progress;
};

/* Whether entry k of an ordered cache stayed in its ring up to a read
 * that returned when `progress` entries were finished: the ring keeps
 * slots - 1 entries, so k leaves it when entry k + slots - 1 is
 * published, and entry `progress` may be. */
static inline int ktc_still_held(const struct ktc_cache *c, int64_t k, uint32_t progress)
{
	return k + (int64_t)c->slots - 1 > (int64_t)progress;
}

static inline void ktc_check_read(const struct ktc_cache *c, struct ktc_view *v,
				  const struct ktc_read *rd)
{
	struct ktp_header hd;
	int64_t seq, *last;

	if (rd->r != 0 && rd->r != 1) {
		ktc_fault(KTC_WRONG_RESULT, "mode %d read of %s returned %d", rd->mode, c->name,
			  rd->r);
		return;
	}
	if (!ktc_entry_ok(c, rd->buf, rd->ts, &hd, "read"))
		return;
	if (rd->mode == MODE_LATEST && rd->r != 0)
		ktc_fault(KTC_WRONG_RESULT, "MODE_LATEST of %s returned %d", c->name, rd->r);
	seq = hd.seq;
	switch (rd->mode) {
	case MODE_LATEST:
	case MODE_OLDEST:
		last = rd->mode == MODE_LATEST ? &v->latest[hd.writer] : &v->oldest[hd.writer];
		if (seq < *last)
			ktc_fault(KTC_BACKWARDS, "mode %d of %s: writer %u seq %lld after %lld",
				  rd->mode, c->name, hd.writer, (long long)seq, (long long)*last);
		*last = seq;
		break;
	case MODE_NEXT:
		last = &v->next[hd.writer];
		if (seq <= *last)
			ktc_fault(seq == *last ? KTC_DUPLICATED : KTC_BACKWARDS,
				  "MODE_NEXT of %s: writer %u seq %lld after %lld", c->name, hd.writer,
				  (long long)seq, (long long)*last);
		if (c->ordered && rd->lost_before >= 0) {
			/* kelvane_lost tells every entry the Handle moved past
			 * so far, each once, plus those lost in front of it by
			 * then: losses only grow until the read, which then
			 * skips exactly the entries lost by its time; and
			 * entries last+1 .. done_before-1 were written when the
			 * count was taken, of which the ring held at most
			 * slots-1. */
			int64_t from = *last > 0 ? *last : 0;
			int64_t skipped = seq > from ? seq - from - 1 : 0;
			int64_t ahead = (*v->told += rd->lost_before) - *v->passed;
			int64_t at_least = *last >= 0 ? (int64_t)rd->done_before - *last - c->slots : 0;

			if (ahead > skipped || ahead < at_least)
				ktc_fault(KTC_LOST,
					  "kelvane_lost of %s said %d (%lld ahead); then seq %lld after %lld, %u written before",
					  c->name, rd->lost_before, (long long)ahead, (long long)seq,
					  (long long)*last, rd->done_before);
			*v->passed += skipped;
		}
		if (c->ordered && *last >= 0 && seq > *last + 1 &&
		    ktc_still_held(c, *last + 1, rd->progress))
			/* A skip is allowed only past entries the ring dropped. */
			ktc_fault(KTC_LOST, "MODE_NEXT of %s skipped seq %lld..%lld (written %u)",
				  c->name, (long long)*last + 1, (long long)seq - 1, rd->progress);
		*last = seq;
		break;
	case MODE_CLOSEST:
		if (c->ordered && rd->closest_exact && ktc_still_held(c, rd->want, rd->progress) &&
		    (hd.seq != rd->want || (rd->want_r >= 0 && rd->r != rd->want_r)))
			ktc_fault(KTC_WRONG_RESULT, "MODE_CLOSEST of %s: seq %u (result %d), want %u",
				  c->name, hd.seq, rd->r, rd->want);
		break;
	}
}

/* The slot just past a chunk's requested ones, which the read must leave
 * as it is (timestamp and 16 payload bytes). Slots inside the request but
 * outside the window obtained may hold what a discarded pass copied, so
 * they are not checked. */
struct ktc_guard {
	struct kelvane_timestamp ts;
};

/* Marks the slot past n requested ones of size bytes. The request
 * timestamp, when there is one, is ts[0] already (it is the slot past
 * when n is 0). ts has room for n + 1, buf for n slots and 16 bytes. */
static inline void ktc_guard_set(struct ktc_guard *g, struct kelvane_timestamp *ts, void *buf,
				 uint32_t size, uint32_t n)
{
	unsigned char *past = (unsigned char *)buf + (unsigned long)n * size;
	uint32_t k;

	if (n) {
		ts[n].sec = 0xdeadbeefu;
		ts[n].usec = 0xfeedu;
	}
	g->ts = ts[n];
	for (k = 0; k < 16; k++)
		past[k] = 0xa5;
}

/* One chunk read: the request (mode, want_b before and want_a after), the
 * store's result r (not -11) and counts b, a, its arrays. */
struct ktc_chunk {
	int32_t mode, want_b, want_a;
	int32_t r, b, a;
	const struct kelvane_timestamp *ts;
	const void *buf;
	const struct ktc_guard *guard;
};

static inline void ktc_check_chunk(const struct ktc_cache *c, struct ktc_view *v,
				   const struct ktc_chunk *ch)
{
	uint32_t n = (uint32_t)(ch->want_b + ch->want_a);
	const unsigned char *past = (const unsigned char *)ch->buf + (unsigned long)n * c->size;
	int64_t window_last[KTC_MAX_IDS], prev = -1, seq;
	struct ktp_header hd;
	int kept;
	uint32_t i;
	int32_t k;

	if ((ch->r != 0 && ch->r != 1) || ch->b < 0 || ch->a < 0 || ch->b > ch->want_b ||
	    ch->a > ch->want_a || (ch->mode == MODE_LATEST && (ch->a != 0 || ch->r != 0)) ||
	    (ch->mode == MODE_OLDEST && ch->b != 0)) {
		ktc_fault(KTC_WRONG_RESULT, "mode %d chunk of %s (%d+%d) gave %d, %d+%d", ch->mode,
			  c->name, ch->want_b, ch->want_a, ch->r, ch->b, ch->a);
		return;
	}
	kept = ch->ts[n].sec == ch->guard->ts.sec && ch->ts[n].usec == ch->guard->ts.usec;
	for (i = 0; i < 16; i++)
		kept = kept && past[i] == 0xa5;
	if (!kept)
		ktc_fault(KTC_WRONG_RESULT, "mode %d chunk of %s (%d+%d -> %d+%d) wrote past its arrays",
			  ch->mode, c->name, ch->want_b, ch->want_a, ch->b, ch->a);
	for (i = 0; i < c->nids && i < KTC_MAX_IDS; i++)
		window_last[i] = -1;
	for (k = ch->want_b - ch->b; k < ch->want_b + ch->a; k++) {
		if (!ktc_entry_ok(c, (const char *)ch->buf + (unsigned long)k * c->size, ch->ts[k], &hd,
				  "chunk"))
			continue;
		seq = hd.seq;
		if (hd.writer >= KTC_MAX_IDS)
			continue;
		if (seq <= window_last[hd.writer])
			ktc_fault(KTC_BACKWARDS, "chunk of %s: writer %u seq %lld after %lld in one window",
				  c->name, hd.writer, (long long)seq, (long long)window_last[hd.writer]);
		if (c->ordered && prev >= 0 && seq != prev + 1)
			ktc_fault(KTC_LOST, "chunk of %s: seq %lld follows %lld", c->name,
				  (long long)seq, (long long)prev);
		window_last[hd.writer] = seq;
		prev = seq;
		if (ch->mode == MODE_NEXT && k >= ch->want_b) {
			if (seq <= v->next[hd.writer])
				ktc_fault(KTC_BACKWARDS, "NEXT chunk of %s: writer %u seq %lld after %lld",
					  c->name, hd.writer, (long long)seq,
					  (long long)v->next[hd.writer]);
			if (c->ordered) {
				int64_t from = v->next[hd.writer] > 0 ? v->next[hd.writer] : 0;

				if (seq > from + 1)
					*v->passed += seq - from - 1;
			}
			v->next[hd.writer] = seq;
		}
	}
}

/* A data callback's record: what it was subscribed for and, per writer
 * id, the last seq it was called with and its calls. exact: the standing
 * subscriber, called for every write of each writer, in order. Whether
 * the record is still live is the runner's check (its atomics). */
struct ktc_record {
	uint32_t channel, size, nids;
	int exact;
	int64_t *last;
	uint64_t *calls;
};

static inline void ktc_check_callback(struct ktc_record *r, uint32_t channel,
				      struct kelvane_timestamp ts, const void *data)
{
	struct ktp_header hd;
	int64_t *last;

	if (channel != r->channel)
		ktc_fault(KTC_WRONG_RESULT, "callback for channel %u on a channel-%u record", channel,
			  r->channel);
	if (ktp_check(data, r->size, &hd) != KTP_OK || hd.writer >= r->nids) {
		ktc_fault(KTC_TORN, "callback payload fails its check (size %u)", r->size);
		return;
	}
	if ((hd.sec || hd.usec) && (hd.sec != ts.sec || hd.usec != ts.usec))
		ktc_fault(KTC_TORN, "callback timestamp %u.%06u, payload says %u.%06u", ts.sec,
			  ts.usec, hd.sec, hd.usec);
	last = &r->last[hd.writer];
	if ((int64_t)hd.seq <= *last)
		ktc_fault(KTC_DUPLICATED, "callback of writer %u seq %u after seq %lld", hd.writer,
			  hd.seq, (long long)*last);
	else if (r->exact && *last >= 0 && (int64_t)hd.seq != *last + 1)
		ktc_fault(KTC_LOST, "standing callback: writer %u seq %u after %lld", hd.writer,
			  hd.seq, (long long)*last);
	*last = hd.seq;
	r->calls[hd.writer]++;
}

/* A write's result on a cache with lo .. hi subscribers. */
static inline void ktc_check_count(const char *name, int32_t r, int32_t lo, int32_t hi)
{
	if (r < lo || r > hi)
		ktc_fault(r < 0 ? KTC_WRONG_RESULT : KTC_WRONG_COUNT,
			  "write to %s returned %d, want %d..%d", name, r, lo, hi);
}

/*
 * The ledger: nwriters writers write exactly phase_len entries each (seq
 * phase * phase_len ... of their own count) of size bytes into a ledger
 * whose ring holds a whole phase; the last to finish a phase reads it back
 * in one MODE_OLDEST chunk of nwriters * phase_len entries after, 0 before.
 * Every (writer, seq) of the phase must be there once, each writer's in its
 * order. seen (nwriters * phase_len bytes) and last (nwriters) are the
 * verifier's scratch.
 */
struct ktc_ledger {
	uint32_t nwriters, phase_len, size;
	unsigned char *seen;
	int64_t *last;
};

static inline void ktc_verify_phase(const struct ktc_ledger *l, uint32_t phase, int32_t r,
				    int32_t before, int32_t after, const struct kelvane_timestamp *ts,
				    const void *buf)
{
	uint32_t n = l->nwriters * l->phase_len, lo = phase * l->phase_len, found = 0, i;
	struct ktp_header hd;
	unsigned char *seen;
	int32_t k;

	if (r != 0 || before != 0 || after != (int32_t)n) {
		/* Fewer entries than written: some were lost (or the ring
		 * lost its positions). */
		ktc_fault(KTC_LOST, "ledger phase %u: chunk gave %d, %d+%d entries of %u", phase, r,
			  before, after, n);
		if (r < 0)
			return;
	}
	for (i = 0; i < n; i++)
		l->seen[i] = 0;
	for (i = 0; i < l->nwriters; i++)
		l->last[i] = -1;
	for (k = 0; k < after && k < (int32_t)n; k++) {
		const void *p = (const char *)buf + (unsigned long)k * l->size;

		if (ktp_check(p, l->size, &hd) != KTP_OK || hd.writer >= l->nwriters ||
		    hd.sec != ts[k].sec || hd.usec != ts[k].usec) {
			ktc_fault(KTC_TORN, "ledger phase %u entry %d fails its check", phase, k);
			continue;
		}
		if (hd.seq < lo || hd.seq >= lo + l->phase_len) {
			ktc_fault(KTC_DUPLICATED, "ledger phase %u holds writer %u seq %u of another phase",
				  phase, hd.writer, hd.seq);
			continue;
		}
		seen = &l->seen[hd.writer * l->phase_len + (hd.seq - lo)];
		if (*seen) {
			ktc_fault(KTC_DUPLICATED, "ledger phase %u: writer %u seq %u twice", phase,
				  hd.writer, hd.seq);
			continue;
		}
		*seen = 1;
		found++;
		if ((int64_t)hd.seq < l->last[hd.writer])
			ktc_fault(KTC_BACKWARDS, "ledger phase %u: writer %u seq %u after seq %lld",
				  phase, hd.writer, hd.seq, (long long)l->last[hd.writer]);
		l->last[hd.writer] = hd.seq;
	}
	if (found != n)
		ktc_fault(KTC_LOST, "ledger phase %u: %u of %u entries present", phase, found, n);
}

#ifdef __cplusplus
}
#endif

#endif
