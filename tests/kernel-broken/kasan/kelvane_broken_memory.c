// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_broken_memory - a test module with two memory faults on purpose,
 * which the KASAN run (scripts/vm/test-debug-kernel.sh kasan) boots on its
 * own and requires to FAIL: it proves that the memory checkers report and
 * that the VM and the host turn their reports into a failed run. Never
 * packed into the normal VM images (it lives outside tests/kernel/).
 *
 * 1. A store one byte past the end of a 17-byte slab block: KASAN reports
 *    a slab-out-of-bounds write in kelvane_twin_overrun.
 * 2. Blocks whose only pointer is dropped: the kmemleak scan after the
 *    module is unloaded reports them, with this module's frames.
 *
 * Its own checks pass ("kelvane-ktest: PASS", then END), so the failure can
 * only come from the kernel's checkers.
 */
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("deliberately broken memory twin of the kernel test modules");

/* The length through a volatile, so the compiler cannot see the overrun
 * and refuse it, or drop it. */
static volatile size_t kelvane_twin_len = 17;

static noinline void kelvane_twin_overrun(void)
{
	size_t n = kelvane_twin_len;
	char *p = kmalloc(n, GFP_KERNEL);

	if (!p)
		return;
	memset(p, 'k', n);
	p[n] = 0; /* one byte past the block */
	kfree(p);
}

static noinline void kelvane_twin_leak(void)
{
	/* The pointer goes out of scope and nothing frees the block. */
	void *volatile p = kmalloc(200, GFP_KERNEL);

	(void)p;
}

/*
 * Copies of a pointer outlive its variable in the stack below the caller
 * (the allocator's and memset's frames), and a task's stack is kept for
 * the next task rather than freed, where kmemleak still finds them: the
 * block would look referenced. Overwriting that part of the stack leaves
 * the leaked blocks with no reference at all.
 */
static noinline int kelvane_twin_scrub_stack(int depth)
{
	/* 1 KiB a frame, four frames deep: past the allocator's own. */
	volatile char scratch[1024];
	size_t i;

	for (i = 0; i < sizeof(scratch); i++)
		scratch[i] = 0;
	if (depth > 0)
		return kelvane_twin_scrub_stack(depth - 1) + scratch[depth];
	return scratch[0];
}

static int __init kelvane_twin_init(void)
{
	int i;

	kelvane_twin_overrun();
	pr_info("kelvane-ktest: PASS twin-overrun-ran\n");
	for (i = 0; i < 4; i++) {
		kelvane_twin_leak();
		kelvane_twin_scrub_stack(4);
	}
	pr_info("kelvane-ktest: PASS twin-leak-ran\n");
	pr_info("kelvane-ktest: END\n");
	return 0;
}

static void __exit kelvane_twin_exit(void)
{
}

module_init(kelvane_twin_init);
module_exit(kelvane_twin_exit);
