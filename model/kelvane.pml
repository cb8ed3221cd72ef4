/*
 * model/kelvane.pml - the concurrency protocol of one cache and of a
 * channel's table of caches, for Spin.
 *
 * Three parts, each checked on its own (spin -DRING, -DLISTS or -DTABLE):
 *   RING   two writers append two entries each to a ring of three slots
 *          while two readers read it (one the oldest entry, one the latest,
 *          twice each): store/write.cpp publish(), store/read.cpp
 *          bank_snapshot(), read_one(), slots_intact();
 *   LISTS  the same two writers call the data callbacks after each append
 *          while two unsubscribers change the list (one subscribes and
 *          unsubscribes, one unsubscribes): write.cpp notify_pass(),
 *          subscription/;
 *   TABLE  a creator adds two caches to a channel, growing its table each
 *          time, while two searchers look them up by name (through the
 *          table), by index (through the direct positions) and by the
 *          highest index: store/registry.cpp, GET_MAX_IDX.
 * The parts share no state: a writer's publication and its notification
 * pass touch disjoint fields and follow each other only in program order,
 * which either part alone already lets interleave freely with everything
 * else. Checked together they would only multiply the state count.
 *
 * Every variable and step names the code it stands for, so that a change of
 * that code can be carried over here. What is left out (timestamps,
 * run_start, the chunk read, user-memory copies, memory ordering) and why is
 * in model/README.md.
 *
 * What is checked, as assertions:
 *   - a reader that accepts a pass got the payload of one single write (the
 *     payload is two words, written and read one at a time), and exactly the
 *     entry its mode selects in the bank it used, which was the ring's state
 *     at some moment of the read (the slot's write number checked after the
 *     copy is the one the bank promised);
 *   - the views a reader accepts never go backwards;
 *   - a reader never takes write_lock and never waits: it makes at most
 *     READ_PASSES passes, then reports no entry;
 *   - once every writer is done, the ring holds each append once, in a
 *     position of its own, in the order of publication;
 *   - a writer walking the callback list never touches a released entry
 *     and calls every entry linked throughout its pass; an unsubscriber's
 *     wait ends once the passes running at its phase flip have ended; the
 *     walker counts are back at 0 at the end;
 *   - a searcher never indexes past the array it loaded nor uses a freed
 *     one, and a position that held a cache keeps it;
 *   - an index a search by name handed out, and the highest index
 *     GET_MAX_IDX names, are found by a search by index right after;
 * and, by the search itself, that no process is left blocked: no deadlock,
 * no reader waiting for a count that stays odd, no subscriber waiting for
 * walkers that never leave. Every process does a bounded amount of work,
 * so this is also the check that reads terminate.
 *
 * Each MUT_* switch (spin -DMUT_...) breaks one rule the code relies on;
 * scripts/check-model.sh expects every one of them to be caught.
 */

#define N		3	/* cache::max_entries: ring slots */
#define WRITERS		2
#define APPENDS		2	/* writes per writer */
#define WRITES		(WRITERS * APPENDS)
#ifndef READS
#define READS		2	/* reads per reader */
#endif
/* read.cpp read_passes is 32; every failed pass here needs a write, so
 * any count above the four writes behaves alike. */
#ifndef READ_PASSES
#define READ_PASSES	6
#endif
#define ENTRIES		2	/* subscriber entries */
#define NIL		255	/* nullptr */

#define OLDEST		0	/* MODE_OLDEST */
#define LATEST		1	/* MODE_LATEST */

/* ---- store/cache.h: the publication state of struct cache ---- */
bit  wlock;			/* cache::write_lock (held or not) */
byte bank;			/* cache::bank: the bank readers use */
byte seq[2];			/* cache::bank_seq[b].count */
byte oldest[2];			/* cache::oldest[b] */
byte next_write[2];		/* cache::next_write[b] */
byte cnt[2];			/* cache::count[b]: write number of the newest entry */
byte wnum[N];			/* cache::wnums[p]: write number that filled slot p */
/* slot_data(c, p): the payload of slot p, two words that a copy moves one
 * at a time (kvp_seq_store_bytes / kvp_seq_load_bytes). A write stores its
 * append's id (1..WRITES) in both words; 0 is a never-written slot. */
byte pay0[N];
byte pay1[N];

/* ---- store/cache.h: the subscriber state of struct cache ---- */
bit  slock;			/* cache::subscriber_lock (held or not) */
bit  phase;			/* cache::walker_phase */
byte walkers[2];		/* cache::walkers */
byte ticket;			/* cache::unsubscribe_ticket */
byte serving;			/* cache::unsubscribe_serving */
byte first = NIL;		/* cache::callback_subscribers.first */
byte nxt[ENTRIES];		/* subscriber_entry::next */
byte prv[ENTRIES];		/* subscriber_entry::prev */
bool freed[ENTRIES];		/* kvp_free(e) has run: e must not be touched */

/* ---- ghost state of the lists: no code counterpart ---- */
#define UNSUBSCRIBERS	2
byte inlist;			/* bit x: entry x is linked */
byte inpass;			/* bit w: writer w is counted in (a pass) */
byte must[WRITERS];		/* per pass: entries linked when it took the head */
byte gone[WRITERS];		/* per pass: entries unlinked since then */
byte called[WRITERS];		/* per pass: entries it called */
bool waiting[UNSUBSCRIBERS];	/* unsubscriber u waits for walkers */
byte atflip[UNSUBSCRIBERS];	/* the passes running at u's flip */
bit  oldph[UNSUBSCRIBERS];	/* the phase u flipped away from */

/* The wait is bounded by the passes running at the flip: once those have
 * all ended, the count an unsubscriber waits for is 0. */
#define WAIT_BOUNDED(u)	assert(!waiting[u] || (atflip[u] & inpass) != 0 || walkers[oldph[u]] == 0)

/* ---- ghost state: no code counterpart, only for the assertions ---- */
byte npub;			/* publications so far */
byte pubid[WRITES + 1];		/* pubid[k]: id of the k-th publication (pubid[0] = 0) */
byte bpub[2];			/* bpub[b]: publications that bank b reflects */

/* kvp_seq_write_begin / kvp_seq_write_end on bank_seq[x]. The relaxed load
 * and store of the count are one step: only the write_lock holder changes
 * it. */
#define SEQ_WRITE(x)	seq[x] = seq[x] + 1

/* ---- store/write.cpp ---- */

/* notify() and notify_pass(): the callbacks after a publication. */
inline notify(e, ph)
{
	/* notify(): a relaxed peek at the head without the lock; an empty
	 * list needs no pass. */
	if
	:: first == NIL -> skip
	:: else ->
#ifdef MUT_HEAD_BEFORE_COUNT
		/* Mutant: the head is read before the writer counts itself in. */
		e = first;
#endif
		/* notify_pass(): under subscriber_lock, count this writer in the
		 * current phase and take the head. */
		atomic { !slock -> slock = 1 };
		d_step {
			ph = phase;
#if defined(MUT_PASS_NOT_COUNTED)
			skip;	/* Mutant: the pass is not counted. */
#elif defined(MUT_NOTIFY_FLAG)
			walkers[ph] = 1;	/* Mutant: a flag instead of a count. */
#else
			walkers[ph]++;
#endif
			inpass = inpass | (1 << me);
			must[me] = inlist; gone[me] = 0; called[me] = 0
		};
#ifndef MUT_HEAD_BEFORE_COUNT
		e = first;
#endif
		slock = 0;
		/* for (; e; e = e->next) e->callback(e->priv, ...), no lock held. */
		do
		:: e != NIL ->
			d_step { assert(!freed[e]); called[me] = called[me] | (1 << e) };	/* e->callback(e->priv, ...) */
			d_step { assert(!freed[e]); e = nxt[e] }	/* e = kvp_load_relaxed(&e->next) */
		:: else -> break
		od;
		/* Every entry linked throughout the pass was called. */
		assert((must[me] & ~gone[me] & ~called[me]) == 0);
		/* notify_pass(): count this writer out under the lock. */
#ifdef MUT_COUNT_WITHOUT_LOCK
		/* Mutant: the decrement, a load and a store, without the lock. */
		e = walkers[ph];
		d_step {
			walkers[ph] = e - 1;
			inpass = inpass & ~(1 << me);
			WAIT_BOUNDED(0); WAIT_BOUNDED(1)
		};
		e = 0
#else
		atomic { !slock -> slock = 1 };
		d_step {
#if defined(MUT_PASS_NOT_COUNTED)
			skip;
#elif defined(MUT_NOTIFY_FLAG)
			walkers[ph] = 0;
#else
			walkers[ph]--;
#endif
			inpass = inpass & ~(1 << me);
			WAIT_BOUNDED(0); WAIT_BOUNDED(1)
		};
		slock = 0
#endif
		;
		ph = 0
	fi
}

/* _kelvane_write(): publish() steps 1-5, then notify(). */
proctype writer(byte me)
{
	byte k;		/* appends done */
	byte id;	/* this append's payload (and identity) */
	byte o, n;	/* publish(): o, n */
	byte w, s;	/* publish(): w (the slot to fill), s (oldest of bank o) */
	byte nx, nold;	/* publish(): next, oldest */
	byte wn;	/* publish(): k, this write's number */
	byte e;		/* notify_pass(): e */
	bit ph;		/* notify_pass(): phase */

	k = 0;
	do
	:: k < APPENDS ->
#ifdef RING
		/* 1. kvp_spin_lock_irqsave(&c->write_lock), then the relaxed
		 * loads of bank, next_write[o], oldest[o], count[o]. Only the
		 * write_lock holder stores these, so the loads commute with every
		 * other step and are taken together with the lock. */
		atomic {
#ifndef MUT_NO_WRITE_LOCK
			!wlock -> wlock = 1;
#endif
			id = me * APPENDS + k + 1;
			o = bank;
			n = 1 - o;
			w = next_write[o];
			s = oldest[o];
			wn = cnt[o] + 1;
			/* (4., computed) bank n := bank o advanced by one entry */
			nx = (w + 1) % N;
			nold = s;
			if
			:: nx == s -> nold = (s + 1) % N	/* a full ring drops its oldest */
			:: else -> skip
			fi
		};
		/* 2. kvp_store_relaxed(&c->wnums[w], k); kvp_smp_wmb(): the slot
		 * is claimed before it changes. */
#ifndef MUT_CLAIM_AFTER_DATA
		wnum[w] = wn;
#endif
		/* 3. kvp_seq_store_bytes(slot_data(c, w), ...), word by word. */
#ifndef MUT_CLOSE_BEFORE_DATA
		pay0[w] = id;
		pay1[w] = id;
#endif
#ifdef MUT_CLAIM_AFTER_DATA
		wnum[w] = wn;	/* Mutant: the claim follows the new contents. */
#endif
		/* 4. kvp_seq_write_begin(&c->bank_seq[n]): odd. */
		SEQ_WRITE(n);
#ifdef MUT_CLOSE_BEFORE_POSITIONS
		/* Mutant: the section closes (and bank flips) before the new
		 * positions are stored: what a missing release in
		 * kvp_seq_write_end would let a weak processor show. */
		bank = n;
		SEQ_WRITE(n);
#endif
		d_step {
			next_write[n] = nx;	/* kvp_store_relaxed(&c->next_write[n], next) */
			npub++;
			pubid[npub] = id;
			bpub[n] = npub
		};
		oldest[n] = nold;		/* kvp_store_relaxed(&c->oldest[n], oldest) */
		cnt[n] = wn;			/* kvp_store_relaxed(&c->count[n], k) */
#ifndef MUT_CLOSE_BEFORE_POSITIONS
		bank = n;			/* kvp_store_release(&c->bank, n) */
		/* kvp_seq_write_end(&c->bank_seq[n]): even again. */
		SEQ_WRITE(n);
#endif
#ifdef MUT_CLOSE_BEFORE_DATA
		/* Mutant: the slot's stores become visible after the section
		 * closed (kvp_seq_write_end without its release). */
		pay0[w] = id;
		pay1[w] = id;
#endif
		d_step {
#ifndef MUT_NO_WRITE_LOCK
			wlock = 0;		/* 5. kvp_spin_unlock_irqrestore */
#endif
			id = 0; w = 0; s = 0; nx = 0; nold = 0; o = 0; n = 0; wn = 0
		};
#endif
#ifdef LISTS
		notify(e, ph);
#endif
		k++
	:: else -> break
	od
}

/* ---- store/read.cpp ---- */

/* read_one(): READS reads in one mode, each checked against the ghost
 * state when accepted. */
proctype reader(byte mode)
{
	byte r;		/* reads done */
	byte attempt;	/* passes made for this read */
	byte b, s;	/* bank_snapshot(): b, s */
	byte o, w, kc;	/* the view's oldest, next_write and count */
	byte i, want;	/* the selected position and the write number it must carry */
	byte c0, c1;	/* the payload copied into the caller's buffer */
	bool got;	/* the pass found an entry (else err_again) */
	bool fresh;	/* MUT_CHECK_BEFORE_COPY: the early check's outcome */
	byte view;	/* ghost: publications the view reflects */
	byte last;	/* ghost: the newest view accepted so far */

	r = 0;
	do
	:: r < READS ->
		attempt = 0;
pass:
		if
		:: attempt == READ_PASSES -> goto gave_up	/* err_again */
		:: else -> skip
		fi;
		/* bank_snapshot() */
		b = bank;		/* kvp_load_acquire(&c->bank) */
		s = seq[b];		/* kvp_load_acquire(&c->bank_seq[b].count) */
#ifndef MUT_ACCEPT_ODD
		if
		:: s & 1 ->
			/* bank b is being published: the other one is the state
			 * before that write. */
			b = 1 - b;
			s = seq[b];
			if
			:: s & 1 -> goto retry
			:: else -> skip
			fi
		:: else -> skip
		fi;
#endif
		o = oldest[b];
		atomic {
			w = next_write[b];
			view = bpub[b]
		};
		kc = cnt[b];
		/* kvp_seq_read_retry(): the snapshot counts only if the bank's
		 * count has not moved. */
#ifndef MUT_NO_RECHECK
		if
		:: seq[b] != s -> goto retry
		:: else -> skip
		fi;
#endif
		/* find_element(): a pure function of the view; an empty bank has
		 * no entry for any mode. */
		if
		:: o == w -> got = false; goto accept
		:: else -> skip
		fi;
		if
		:: mode == OLDEST -> i = o
		:: else -> i = (w + N - 1) % N	/* latest: just before next_write */
		fi;
		want = kc + 1 - (w + N - i) % N;	/* view_wnum() */
		got = true;
		c0 = pay0[i];
#ifdef MUT_CHECK_BEFORE_COPY
		/* Mutant: the slot's number is checked before the last payload
		 * load (what slots_intact() without its rmb would allow). */
		fresh = (wnum[i] == want);
#endif
		c1 = pay1[i];
		/* slots_intact(): the slot still carries the number the bank
		 * promised, so no later write touched it during the copy. */
#ifdef MUT_NO_SLOT_CHECK
		goto accept;	/* Mutant: the copy is trusted as it is. */
#endif
#ifdef MUT_CHECK_BEFORE_COPY
		if
		:: fresh -> goto accept
		:: else -> goto retry
		fi;
#else
		if
		:: wnum[i] == want -> goto accept
		:: else -> goto retry
		fi;
#endif
retry:
		skip;	/* what the pass read is thrown away */
		d_step {
			attempt++;
			b = 0; s = 0; o = 0; w = 0; kc = 0; i = 0; want = 0; c0 = 0; c1 = 0;
			got = false; view = 0; fresh = false
		};
		goto pass;
accept:
		if
		:: got ->
			assert(c0 == c1);	/* the payload of one write */
			if
			:: mode == OLDEST ->
				/* bank b holds its last min(view, N-1) publications */
				assert(view > 0 && c0 == pubid[(view >= N -> view - N + 2 : 1)])
			:: else ->
				assert(view > 0 && c0 == pubid[view])
			fi
		:: else ->
			assert(view == 0)	/* empty only before any write */
		fi;
		assert(view >= last);	/* never backwards */
		last = view;
gave_up:
		skip;
		d_step {
			b = 0; s = 0; o = 0; w = 0; kc = 0; i = 0; want = 0; c0 = 0; c1 = 0;
			got = false; view = 0; fresh = false
		};
		r++
	:: else -> break
	od
}

/* ---- subscription/ ---- */

/* lock_subscriber_list(): take subscriber_lock; it never waits for
 * writers. */
#define LOCK_LIST()	atomic { !slock -> slock = 1 }

/* subscriber_list_unlink(l, x). REQUIRES: subscriber_lock held. x keeps
 * its own next, so a pass standing on x goes on. */
inline unlink(x)
{
	/* Ghost first: from the first link stored on, a pass may miss x. */
	d_step {
		inlist = inlist & ~(1 << x);
		gone[0] = gone[0] | (1 << x);
		gone[1] = gone[1] | (1 << x)
	};
	if
	:: prv[x] != NIL -> nxt[prv[x]] = nxt[x]
	:: else -> first = nxt[x]
	fi;
	if
	:: nxt[x] != NIL -> prv[nxt[x]] = prv[x]
	:: else -> skip
	fi;
#ifdef MUT_UNLINK_CLEARS_NEXT
	nxt[x] = NIL;	/* Mutant: a pass standing on x stops there. */
#endif
	prv[x] = NIL
}

/* kelvane_unsubscribe() of the Handle whose entry x is in the callback
 * list, by unsubscriber u: unlink and take a ticket in one hold of the
 * lock, then wait_for_walkers(), then kvp_free(e). */
inline unsubscribe(u, x, t)
{
	LOCK_LIST();
	unlink(x);
	t = ticket;			/* take_unsubscribe_turn */
	ticket++;
	slock = 0;			/* unlock_subscriber_list */
#ifndef MUT_UNSUB_NO_WAIT
	/* wait_for_walkers(): kvp_wait_until(&serving, t), one guarded step
	 * (the code's loop re-reads and changes nothing). */
#ifndef MUT_NO_TURNS
	serving == t;
#endif
	LOCK_LIST();
	d_step {
		oldph[u] = phase;
#ifndef MUT_NO_FLIP
		phase = 1 - phase;
#endif
		atflip[u] = inpass;
		waiting[u] = true;
		WAIT_BOUNDED(u)
	};
	slock = 0;
#ifdef MUT_WAIT_NEW_PHASE
	walkers[1 - oldph[u]] == 0;	/* Mutant: the wrong count. */
#else
	walkers[oldph[u]] == 0;		/* kvp_wait_until(&walkers[old], 0) */
#endif
	waiting[u] = false;
#ifdef MUT_NO_TURNS
	serving++;	/* the mutant's turns end in any order */
#else
	serving = t + 1;		/* kvp_store_release(&serving, t + 1) */
#endif
#else
	serving++;	/* the mutant takes no turn */
#endif
	freed[x] = true			/* kvp_free(e) */
}

/* Entry 0 is subscribed before the writers start. Unsubscriber 0
 * subscribes entry 1 (subscribe_or_error: push at the head) and
 * unsubscribes it again; unsubscriber 1 unsubscribes entry 0; both while
 * the writers notify, so a pass may stand on entry 1 when it is unlinked
 * and go on to entry 0 while that one is unlinked too. */
proctype subscriber(byte u)
{
	byte t;		/* the ticket */

	if
	:: u == 0 ->
		LOCK_LIST();
		/* subscriber_list_push_front(&c->callback_subscribers, 1) */
		prv[1] = NIL;
		nxt[1] = first;
		if
		:: first != NIL -> prv[first] = 1
		:: else -> skip
		fi;
		d_step { first = 1; inlist = inlist | 2 };
		slock = 0;
		unsubscribe(0, 1, t)
	:: else ->
		unsubscribe(1, 0, t)
	fi
}

/* ---- store/registry.cpp: a channel's table of caches ---- */

/* The table part: one creator adds two caches to a channel, each add
 * replacing the full table by a larger copy (grow_table, one position more
 * each time instead of table_growth), while two searchers look caches up.
 * Arrays are numbered: array a has a positions, array 0 is the null table
 * of a new channel. Both positions are below direct_slots, so a search by
 * index (lookup_idx) reads channel::direct, and a search by name (lookup)
 * walks the table; the cache at position i is the one named i. */
#define ARRAYS		3
#define SEARCHERS	2
#define SEARCHES	2

byte table_size;		/* channel::table_size */
byte cache_table;		/* channel::cache_table: the array's number */
bool held[ARRAYS * ARRAYS];	/* held[a * ARRAYS + i]: array a's position i holds a cache */
bool tfreed[ARRAYS];		/* kvp_free(old_table) has run */
bool in_rcu[SEARCHERS];		/* between kvp_rcu_read_lock and _unlock */
byte rcu_gen[SEARCHERS];	/* read-side sections ended, per searcher */
bool direct[ARRAYS - 1];	/* channel::direct[i] holds a cache */
byte max_given;			/* channel::max_idx + 1 once a cache exists, else 0 */

/* _kelvane_find_or_create() for a new name, whose position is always the
 * full table's size here, so every add grows the table first. */
proctype creator()
{
	byte a;		/* the current array */
	byte size;	/* grow_table(): size */
	byte i;
	byte g0, g1;	/* kvp_synchronize_rcu(): sections to wait for */

	a = 0;
	do
	:: a < ARRAYS - 1 ->
		size = table_size;	/* relaxed: under ch->lock */
#ifndef MUT_COPY_AFTER_ASSIGN
		/* grow_table(): copy the positions into the new array */
		for (i : 0 .. size - 1) {
			held[(a + 1) * ARRAYS + i] = held[a * ARRAYS + i]
		};
		i = 0;
#endif
#ifdef MUT_SIZE_BEFORE_TABLE
		table_size = size + 1;	/* Mutant: the size grows first. */
#endif
		cache_table = a + 1;	/* kvp_rcu_assign_pointer(&ch->cache_table, table) */
#ifdef MUT_COPY_AFTER_ASSIGN
		/* Mutant: the copy is made once readers can see the array. */
		for (i : 0 .. size - 1) {
			held[(a + 1) * ARRAYS + i] = held[a * ARRAYS + i]
		};
		i = 0;
#endif
#ifndef MUT_NO_GRACE_PERIOD
		/* kvp_synchronize_rcu(): waits for every read-side section that
		 * had begun when it was called. */
		d_step {
			g0 = (in_rcu[0] -> rcu_gen[0] + 1 : 0);
			g1 = (in_rcu[1] -> rcu_gen[1] + 1 : 0)
		};
		(g0 == 0 || rcu_gen[0] >= g0);
		(g1 == 0 || rcu_gen[1] >= g1);
		g0 = 0;
		g1 = 0;
#endif
		tfreed[a] = true;	/* kvp_free(old_table) */
#ifndef MUT_SIZE_BEFORE_TABLE
		table_size = size + 1;	/* kvp_store_release(&ch->table_size, ...) */
#endif
#ifdef MUT_MAX_IDX_FIRST
		max_given = size + 1;	/* Mutant: max_idx names it before it is there. */
#endif
#ifdef MUT_TABLE_BEFORE_DIRECT
		/* Mutant: the table first, the direct position after. */
		held[(a + 1) * ARRAYS + size] = true;
		direct[size] = true;
#else
		direct[size] = true;	/* kvp_store_release(&ch->direct[pos], fresh) */
		held[(a + 1) * ARRAYS + size] = true;	/* kvp_store_release(&table[pos], fresh) */
#endif
#ifndef MUT_MAX_IDX_FIRST
		max_given = size + 1;	/* kvp_store_release(&ch->max_idx, pos) */
#endif
		a++
	:: else -> break
	od
}

/* SEARCHES searches, each by name (lookup: the table under the read side)
 * for one of the two names, or by the highest index (GET_MAX_IDX). A found
 * index is then looked up by index (lookup_idx: the direct position), as
 * the caller of the search does with what it was handed: it must be there.
 * A cache found once is found again. */
proctype searcher(byte me)
{
	byte k;		/* searches done */
	byte idx;	/* the position looked up */
	byte size;	/* kvp_load_acquire(&ch->table_size) */
	byte tab;	/* kvp_rcu_dereference(&ch->cache_table) */
	bool found;	/* lookup_idx_table() returned a cache */
	bool seen[ARRAYS];	/* ghost: positions found holding a cache */

	k = 0;
	do
	:: k < SEARCHES ->
		if
		:: idx = 0
		:: idx = 1
		:: true ->
			/* GET_MAX_IDX, kvp_load_acquire(&ch->max_idx) */
			if
			:: max_given > 0 ->
				idx = max_given - 1;
				assert(direct[idx])	/* the index it names is there */
			:: else
			fi;
			goto searched
		fi;
		in_rcu[me] = true;	/* kvp_rcu_read_lock() */
		size = table_size;
		if
		:: idx < size ->
			tab = cache_table;
			/* __atomic_load_n(&table[idx], __ATOMIC_ACQUIRE) */
			d_step {
				assert(!tfreed[tab]);	/* the array is still there */
				assert(idx < tab);	/* inside the array */
				found = held[tab * ARRAYS + idx]
			}
		:: else -> found = false
		fi;
		d_step {
			in_rcu[me] = false;	/* kvp_rcu_read_unlock() */
			rcu_gen[me]++
		};
		assert(found || !seen[idx]);	/* positions never lose their cache */
		seen[idx] = seen[idx] || found;
		/* The index the search handed out, by index: kvp_load_acquire(
		 * &ch->direct[idx]). */
		assert(!found || direct[idx]);
searched:
		skip;
		d_step { idx = 0; size = 0; tab = 0; found = false; k++ }
	:: else -> break
	od
}

init
{
	/* A subscription that exists before the writers start. */
	nxt[0] = NIL;
	prv[0] = NIL;
	nxt[1] = NIL;
	prv[1] = NIL;
	first = 0;
	inlist = 1;
	atomic {
#ifdef TABLE
		run creator();
		run searcher(0);
		run searcher(1);
#else
		run writer(0);
		run writer(1);
#endif
#ifdef RING
		run reader(OLDEST);
		run reader(LATEST);
#endif
#ifdef LISTS
		run subscriber(0);
		run subscriber(1)
#endif
	};
	(_nr_pr == 1);	/* everybody is done */

#ifdef RING
	/* Each append landed once, in its own slot, in publication order:
	 * bank names the state after WRITES writes, the other bank the one
	 * before, and the newest N-1 slots hold the newest publications. */
	assert(npub == WRITES && wlock == 0);
	assert((seq[0] & 1) == 0 && (seq[1] & 1) == 0);
	assert(bpub[bank] == WRITES && bpub[1 - bank] == WRITES - 1);
	assert(next_write[bank] == WRITES % N && oldest[bank] == (WRITES - N + 1) % N);
	assert(next_write[1 - bank] == (WRITES - 1) % N);
	assert(oldest[1 - bank] == (WRITES - N) % N);
	assert(pay0[(WRITES - 1) % N] == pubid[WRITES] && pay1[(WRITES - 1) % N] == pubid[WRITES]);
	assert(pay0[(WRITES - 2) % N] == pubid[WRITES - 1] &&
	       pay1[(WRITES - 2) % N] == pubid[WRITES - 1]);
#endif
#ifdef LISTS
	/* The lists are empty again, nobody is counted in, every
	 * unsubscriber had its turn. */
	assert(first == NIL && walkers[0] == 0 && walkers[1] == 0 && slock == 0);
	assert(serving == ticket && inpass == 0)
#endif
#ifdef TABLE
	/* Both caches were added and keep their positions. */
	assert(table_size == ARRAYS - 1 && cache_table == ARRAYS - 1);
	assert(held[(ARRAYS - 1) * ARRAYS] && held[(ARRAYS - 1) * ARRAYS + 1]);
	assert(direct[0] && direct[1] && max_given == ARRAYS - 1)
#endif
}
