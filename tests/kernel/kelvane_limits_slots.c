// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_limits_slots - a ring of 2^24 slots of one byte (16 MiB of
 * payload and 128 MiB of timestamps), written, read and chunk-read from
 * kernel code; one slot more is refused. See kelvane_limits.h. (With
 * 4-byte slots, both limits at once, the ring needs 192 MiB: more than the
 * x86_64 test VM has free.)
 */
#include "tests/kernel/kelvane_limits.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kelvane: a ring at the slot limit, from kernel code");

static int __init kl_init(void)
{
	int32_t r;

	kl_check_ring("kt-slots", 1, KL_MAX_SLOTS);
	r = kelvane_create("kt-past", KL_CHANNEL, 1, KL_MAX_SLOTS + 1);
	KL_CHECK("past-the-limit", r == -22, "returned %d", r);
	pr_info("kelvane-ktest: END (%d failed)\n", kl_failed);
	return 0;
}

static void __exit kl_exit(void)
{
}

module_init(kl_init);
module_exit(kl_exit);
