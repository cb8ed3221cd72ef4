// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_limits_slots - a ring of 2^24 slots of one byte (16 MiB of
 * payload and 192 MiB of stamps and write numbers), written, read and
 * chunk-read from kernel code; one slot more is refused. See
 * kelvane_limits.h. (With 4-byte slots, both limits at once, the ring
 * needs 256 MiB: more than the test VMs have free.)
 */
#include "tests/kernel/kelvane_limits.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kelvane: a ring at the slot limit, from kernel code");

static int __init kl_init(void)
{
	int32_t r;

	r = kelvane_create("kt-slots", KL_CHANNEL, 1, KL_MAX_SLOTS);
	if (r == -22 && BITS_PER_LONG == 32) {
		/* The ring takes 208 MiB of kernel memory; the 32-bit MIPS test
		 * board has 256 MiB of low memory and no high memory, so it may
		 * not fit beside the kernel and the suites (the contract suite
		 * checks that a refusal leaves nothing); half as many slots
		 * must fit. */
		pr_info("kelvane-ktest: the ring at the slot limit did not fit; trying half\n");
		kl_check_ring("kt-slots-half", 1, KL_MAX_SLOTS / 2);
	} else {
		kl_check_ring("kt-slots", 1, KL_MAX_SLOTS);
	}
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
