// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_limits_bytes - a ring of 64 MiB of payload in entries of 8 MiB,
 * each past the kernel's largest contiguous block, written, read and
 * chunk-read from kernel code; one more entry's worth is refused. See
 * kelvane_limits.h.
 */
#include "tests/kernel/kelvane_limits.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("kelvane: a ring at the byte limit, from kernel code");

static int __init kl_init(void)
{
	const u32 size = 8 * KL_MIB, slots = KL_MAX_BYTES / (8 * KL_MIB);
	int32_t r;

	kl_check_ring("kt-bytes", size, slots);
	r = kelvane_create("kt-past", KL_CHANNEL, size, slots + 1);
	KL_CHECK("past-the-limit", r == -22, "returned %d", r);
	pr_info("kelvane-ktest: END (%d failed)\n", kl_failed);
	return 0;
}

static void __exit kl_exit(void)
{
}

module_init(kl_init);
module_exit(kl_exit);
