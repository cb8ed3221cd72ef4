// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_consumer.c - an example kernel module that uses kelvane's exported
 * functions: it subscribes to a cache with a data callback, reads it with
 * every mode and as a chunk, and unsubscribes when it is unloaded.
 *
 * So that it shows something on its own it also plays the producer: it
 * creates the cache and writes three samples (a real consumer would leave
 * that to another module or to a user program). Every result goes to the
 * kernel log, one line each, prefixed "kelvane_consumer:".
 *
 * Build it as README.md ("Kernel consumers") shows, against an installed
 * kelvane (make module-install) or its build folder:
 *   make -C examples/kernel-consumer KDIR=... KELVANE_DIR=/usr/src/kelvane
 * Load kelvane.ko first (insmod kelvane.ko), then this module:
 *   insmod kelvane_consumer.ko [cache=NAME] [channel=N]
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/atomic.h>
#include <linux/kernel.h>

#include <kelvane/kelvane.h>

static char *cache = "example";
module_param(cache, charp, 0444);
MODULE_PARM_DESC(cache, "name of the cache to use (default \"example\")");
static uint channel;
module_param(channel, uint, 0444);
MODULE_PARM_DESC(channel, "channel of the cache (default 0)");

static struct kelvane_handle *handle;
static atomic_t nbr_seen = ATOMIC_INIT(0);

/*
 * Data callback: runs in the writer's context right after each write, with
 * no store lock held. It must not sleep if writers may not (kelvane_write
 * may be called with interrupts off) and must not subscribe to, unsubscribe
 * from or write to this cache. Context: the writer's.
 */
static void on_data(void *priv, uint32_t chan, struct kelvane_timestamp ts, const void *data)
{
	atomic_t *seen = priv;

	atomic_inc(seen);
	pr_info("kelvane_consumer: callback channel %u at %u.%06u value %u\n", chan, ts.sec,
		ts.usec, *(const u32 *)data);
}

static void show(const char *what, int32_t r, struct kelvane_timestamp ts, u32 v)
{
	if (r < 0)
		pr_info("kelvane_consumer: %s: error %d\n", what, r);
	else
		pr_info("kelvane_consumer: %s %u.%06u value %u newer %s\n", what, ts.sec, ts.usec, v,
			r ? "yes" : "no");
}

static int __init consumer_init(void)
{
	static const u32 samples[] = {10, 20, 30};
	struct kelvane_timestamp ts, stamps[4];
	u32 v, chunk[4];
	int32_t idx, r, before, after, i;

	/* The producer's part: a ring of 8 slots of one u32 each. */
	idx = kelvane_create(cache, channel, sizeof(u32), 8);
	if (idx < 0) {
		pr_err("kelvane_consumer: kelvane_create(\"%s\", %u) failed: %d\n", cache, channel, idx);
		return idx;
	}
	/* The consumer's part. Subscribing may sleep: module init may. */
	handle = kelvane_subscribe(cache, channel, on_data, &nbr_seen);
	if (!handle) {
		pr_err("kelvane_consumer: kelvane_subscribe(\"%s\", %u) failed\n", cache, channel);
		return -ENOMEM;
	}
	for (i = 0; i < 3; i++) {
		struct kelvane_timestamp at = {1 + i, 0};

		r = kelvane_write(idx, channel, &samples[i], at);
		pr_info("kelvane_consumer: wrote %u at %u.000000: %d subscriber(s)\n", samples[i],
			at.sec, r);
	}

	/* Single reads; the result says whether newer entries exist. */
	r = kelvane_read(handle, MODE_OLDEST, &ts, &v);
	show("oldest", r, ts, v);
	r = kelvane_read(handle, MODE_LATEST, &ts, &v);
	show("latest", r, ts, v);
	ts = (struct kelvane_timestamp){2, 400000}; /* in: the time; out: the entry's */
	r = kelvane_read(handle, MODE_CLOSEST, &ts, &v);
	show("closest to 2.4", r, ts, v);
	/* MODE_NEXT follows the Handle: after the closest read, the entry at 3.0. */
	while ((r = kelvane_read(handle, MODE_NEXT, &ts, &v)) >= 0)
		show("next", r, ts, v);
	pr_info("kelvane_consumer: next: %d once caught up\n", r);

	/* A chunk: room for before + after slots in both arrays. */
	before = 2;
	after = 2;
	stamps[0] = (struct kelvane_timestamp){0, 0};
	r = kelvane_read_chunk(handle, MODE_OLDEST, stamps, chunk, &before, &after);
	if (r < 0) {
		pr_info("kelvane_consumer: chunk: error %d\n", r);
	} else {
		for (i = 2 - before; i < 2 + after; i++)
			pr_info("kelvane_consumer: chunk slot %d %u.%06u value %u\n", i, stamps[i].sec,
				stamps[i].usec, chunk[i]);
		pr_info("kelvane_consumer: chunk %d before, %d after, newer %s\n", before, after,
			r ? "yes" : "no");
	}
	pr_info("kelvane_consumer: callbacks %d\n", atomic_read(&nbr_seen));
	return 0;
}

static void __exit consumer_exit(void)
{
	/* The same callback and priv as at subscribe: they pick the entry of
	 * the cache's callback list to remove. Never sleeps. */
	int32_t r = kelvane_unsubscribe(handle, on_data, &nbr_seen);

	pr_info("kelvane_consumer: unsubscribed: %d\n", r);
}

module_init(consumer_init);
module_exit(consumer_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Example consumer of kelvane's exported functions");
