/* SPDX-License-Identifier: GPL-2.0 */
/*
 * tests/kernel/kelvane_limits.h - what the two ring-limit test modules
 * share (kelvane_limits_bytes.c, kelvane_limits_slots.c): each builds one
 * ring at a documented limit from kernel code and checks it byte for byte.
 * They are two modules because a ring lives until kelvane is unloaded and
 * both at once would not fit the test VM's 256 MiB; the VM loads a fresh
 * kelvane for each. Reported like every test module: one "kelvane-ktest:
 * PASS/FAIL" line per check, then "kelvane-ktest: END".
 */
#ifndef KELVANE_TESTS_KERNEL_LIMITS_H
#define KELVANE_TESTS_KERNEL_LIMITS_H

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "kelvane/kelvane.h"

#define KL_CHANNEL 1
#define KL_MIB (1u << 20)
#define KL_MAX_SLOTS (1u << 24)
#define KL_MAX_BYTES (64u * KL_MIB)

static int kl_failed;

#define KL_CHECK(name, cond, fmt, ...)                                           \
	do {                                                                     \
		if (cond) {                                                      \
			pr_info("kelvane-ktest: PASS %s\n", name);               \
		} else {                                                         \
			kl_failed++;                                             \
			pr_info("kelvane-ktest: FAIL %s: " fmt "\n", name, ##__VA_ARGS__); \
		}                                                                \
	} while (0)

/* Entry k's payload: every byte depends on its offset and on k. */
static inline u8 kl_pattern(u32 k, size_t i)
{
	return (u8)(k * 37u + i * 7u + (i >> 12));
}

static inline void kl_fill(u8 *p, u32 k, size_t size)
{
	size_t i;

	for (i = 0; i < size; i++)
		p[i] = kl_pattern(k, i);
}

/* The first offset where p does not hold entry k's payload, or -1. */
static inline long kl_first_difference(const u8 *p, u32 k, size_t size)
{
	size_t i;

	for (i = 0; i < size; i++)
		if (p[i] != kl_pattern(k, i))
			return (long)i;
	return -1;
}

static inline struct kelvane_timestamp kl_ts(u32 sec)
{
	struct kelvane_timestamp t = { sec, 0 };
	return t;
}

/*
 * Fills a ring of slots slots of size bytes with entries 1 .. slots (one
 * more than it holds), then checks the oldest and the latest by single
 * reads and a window of three entries from entry 4 by a chunk read.
 */
static inline void kl_check_ring(const char *name, u32 size, u32 slots)
{
	struct kelvane_timestamp ts, stamps[3];
	struct kelvane_handle *h;
	int32_t idx, r, before = 1, after = 2;
	u8 *p, *window;
	u32 k;

	idx = kelvane_create(name, KL_CHANNEL, size, slots);
	KL_CHECK("create", idx >= 0, "returned %d", idx);
	h = kelvane_subscribe(name, KL_CHANNEL, NULL, NULL);
	p = vmalloc(size);
	window = vmalloc(3 * (size_t)size);
	if (idx < 0 || !h || !p || !window) {
		KL_CHECK("setup", 0, "null: handle %d, buffers %d %d", !h, !p, !window);
		goto out;
	}
	for (k = 1; k <= slots && k <= 8; k++) {
		kl_fill(p, k, size);
		r = kelvane_write(idx, KL_CHANNEL, p, kl_ts(k));
		if (r < 0)
			break;
	}
	KL_CHECK("write", k > 8 || k > slots, "entry %u: returned %d", k, r);
	r = kelvane_read(h, MODE_OLDEST, &ts, p);
	k = slots <= 8 ? 2 : 1; /* a small ring lost its first entry */
	KL_CHECK("read-oldest", r == 1 && ts.sec == k && kl_first_difference(p, k, size) < 0,
		 "r %d sec %u difference at %ld", r, ts.sec, kl_first_difference(p, k, size));
	r = kelvane_read(h, MODE_LATEST, &ts, p);
	k = slots <= 8 ? slots : 8;
	KL_CHECK("read-latest", r == 0 && ts.sec == k && kl_first_difference(p, k, size) < 0,
		 "r %d sec %u difference at %ld", r, ts.sec, kl_first_difference(p, k, size));
	/* The closest entry ends the before part: entries 4, 5 and 6. */
	stamps[0] = kl_ts(4);
	r = kelvane_read_chunk(h, MODE_CLOSEST, stamps, window, &before, &after);
	KL_CHECK("chunk", r >= 0 && before == 1 && after == 2, "r %d before %d after %d", r,
		 before, after);
	for (k = 0; r >= 0 && k < 3; k++)
		KL_CHECK("chunk-entry", stamps[k].sec == 4 + k &&
			 kl_first_difference(window + (size_t)k * size, 4 + k, size) < 0,
			 "slot %u: sec %u", k, stamps[k].sec);
out:
	if (h)
		kelvane_unsubscribe(h, NULL, NULL);
	vfree(window);
	vfree(p);
}

#endif
