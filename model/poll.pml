/*
 * model/poll.pml - the readiness handshake of a channel's node between the
 * data callback and poll, for Spin (spin -DPOLL).
 *
 * device/client.cpp: user_cb (a writer's context, after its publication)
 * marks the client ready and wakes its wait queue; user_subsrciber_cb (a
 * subscriber's context, after the subscriber count was raised) only wakes
 * it; kelvane_poll registers with the queue first, then takes the ready
 * mark in one exchange (POLLIN) and looks at the subscriber count
 * (POLLOUT). Around kelvane_poll runs the kernel's poll loop (fs/select.c
 * do_poll): a pass that reports nothing sleeps unless a wake-up came since
 * the poller registered, then polls again; a pass that reports something
 * ends the call (the poller leaves the queue).
 *
 * The poller is an application that polls for POLLIN (and for POLLOUT
 * until it has seen it) and, on POLLIN, reads every entry the store holds
 * (MODE_NEXT until "nothing"); it stops once it has read every write and
 * seen POLLOUT. Two writers each publish WRITES_PER_WRITER entries and call
 * user_cb; a subscriber subscribes once. A wake-up the poller misses leaves
 * it asleep with an entry or the subscriber unseen: an invalid end state,
 * which the search reports (every process does a bounded amount of work
 * otherwise, so this is the check that the poller always learns of the
 * last entry and of the subscriber).
 *
 * Each MUT_* switch breaks one rule of the handshake; scripts/check-model.sh
 * expects every one of them to be caught.
 */

#define WRITERS			2
#define WRITES_PER_WRITER	2
#define WRITES			(WRITERS * WRITES_PER_WRITER)

/* ---- device/client.h: struct client ---- */
bit  ready;		/* client::data_ready */
bit  registered;	/* the poller is on client::wq (kvp_poll_wait) */
bit  triggered;		/* a wake-up reached it since it registered (do_poll) */
byte nbr_subscribers;	/* cache::nbr_subscribers */

/* ---- the store, as far as the handshake sees it ---- */
byte npub;		/* entries published (store/write.cpp publish()) */

/* kvp_wake_up(&cl->wq): wakes the poller when it is on the queue. */
#define WAKE_UP()	atomic { if :: registered -> triggered = 1 :: else -> skip fi }

/* _kelvane_write(): publish(), then notify() calls user_cb. */
proctype writer()
{
	byte k = 0;
	do
	:: k < WRITES_PER_WRITER ->
#ifndef MUT_MARK_BEFORE_PUBLISH
		npub++;			/* publish() */
#endif
		/* user_cb(): kvp_store_release(&cl->data_ready, 1u);
		 * kvp_wake_up(&cl->wq) */
#ifdef MUT_WAKE_BEFORE_MARK
		WAKE_UP();		/* Mutant: the wake-up first. */
		ready = 1;
#else
		ready = 1;
		WAKE_UP();
#endif
#ifdef MUT_MARK_BEFORE_PUBLISH
		npub++;			/* Mutant: the callback runs before the entry is there. */
#endif
		k++
	:: else -> break
	od
}

/* kelvane_subscribe(): the count raised, then user_subsrciber_cb. */
proctype subscriber()
{
#ifdef MUT_SUBSCRIBER_WAKE_FIRST
	WAKE_UP();			/* Mutant: the wake-up before the count. */
	nbr_subscribers++;
#else
	nbr_subscribers++;
	WAKE_UP();			/* user_subsrciber_cb() */
#endif
}

/* poll(2) on the node: do_poll()'s loop around kelvane_poll(), then the
 * application's reads. */
proctype poller()
{
	byte got = 0;		/* entries read so far */
	bit saw_out = 0;	/* POLLOUT reported once */
	bit in, out;		/* this pass's mask */
	bit was;		/* the exchanged mark */
	bit polling;		/* inside one poll(2) call */

	do
	:: got == WRITES && saw_out -> break
	:: else ->
		/* One poll(2) call. */
		polling = 1;
		do
		:: polling ->
			/* kelvane_poll(): kvp_poll_wait(pt, &cl->wq) first */
#ifndef MUT_WAIT_AFTER_LOOK
			registered = 1;
#endif
			/* kvp_exchange_acq_rel(&cl->data_ready, 0u) */
#ifdef MUT_CLEAR_AFTER_CHECK
			was = ready;	/* Mutant: a load, then a separate clear. */
			ready = 0;
#else
			atomic { was = ready; ready = 0 };
#endif
			in = was;
			/* POLLOUT: kvp_load_relaxed(&r->c->nbr_subscribers) > 0 */
			out = (!saw_out && nbr_subscribers > 0);
#ifdef MUT_WAIT_AFTER_LOOK
			registered = 1;	/* Mutant: registered after the look. */
#endif
			if
			:: in || out ->
				/* poll_freewait(): off the queue, the call returns. */
				atomic { registered = 0; triggered = 0; polling = 0 }
			:: else ->
				/* poll_schedule_timeout(): sleep unless woken since
				 * registering, then poll again. */
				atomic { triggered -> triggered = 0 }
			fi
		:: else -> break
		od;
		if
		:: in ->
			/* kelvane_read(MODE_NEXT) until -11: what is published now
			 * is read; a POLLIN without new entries reads none. */
			got = npub
		:: else -> skip
		fi;
		saw_out = saw_out || out;
		in = 0; out = 0; was = 0
	od;
	assert(got == WRITES)
}

init
{
	atomic {
		run writer();
		run writer();
		run subscriber();
		run poller()
	}
}
