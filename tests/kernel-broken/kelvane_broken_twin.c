// SPDX-License-Identifier: GPL-2.0
/*
 * kelvane_broken_twin - a test module with two faults on purpose, which the
 * debug-kernel run (scripts/vm/test-debug-kernel.sh) boots on its own and
 * requires to FAIL: it proves that the checkers report and that the VM and
 * the host turn their reports into a failed run. Never packed into the
 * normal VM images (it lives outside tests/kernel/).
 *
 * 1. Two kthreads, one per CPU, bump one counter with plain accesses for a
 *    while: KCSAN reports a data race whose frames are this module's.
 * 2. A mutex taken under a spin lock with interrupts off: the sleep
 *    checker reports "sleeping function called from invalid context".
 *
 * Its own checks pass ("kelvane-ktest: PASS", then END), so the failure can
 * only come from the kernel's checkers.
 */
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("deliberately broken twin of the kernel test modules");

static unsigned long kelvane_twin_counter;
static DEFINE_SPINLOCK(kelvane_twin_lock);
static DEFINE_MUTEX(kelvane_twin_mutex);

struct kelvane_twin_racer {
	struct completion done;
	unsigned long rounds;
};

/* Plain, unmarked read-modify-write of a shared word: a data race. */
static noinline void kelvane_twin_bump(void)
{
	kelvane_twin_counter++;
}

static int kelvane_twin_race(void *arg)
{
	struct kelvane_twin_racer *r = arg;
	unsigned long end = jiffies + 2 * HZ;

	while (time_before(jiffies, end)) {
		kelvane_twin_bump();
		r->rounds++;
		if ((r->rounds & 1023) == 0)
			cond_resched();
	}
	complete(&r->done);
	return 0;
}

static int __init kelvane_twin_init(void)
{
	struct kelvane_twin_racer racers[2];
	unsigned long flags;
	int cpu;

	for (cpu = 0; cpu < 2; cpu++) {
		struct task_struct *t;

		init_completion(&racers[cpu].done);
		racers[cpu].rounds = 0;
		t = kthread_create(kelvane_twin_race, &racers[cpu], "kelvane-twin/%d", cpu);
		if (IS_ERR(t)) {
			pr_info("kelvane-ktest: FAIL twin-kthread: %ld\n", PTR_ERR(t));
			complete(&racers[cpu].done);
			continue;
		}
		kthread_bind(t, cpu % num_online_cpus());
		wake_up_process(t);
	}
	for (cpu = 0; cpu < 2; cpu++)
		wait_for_completion(&racers[cpu].done);
	pr_info("kelvane-ktest: PASS twin-race-ran\n");

	/* A sleeping lock where sleeping is forbidden. */
	spin_lock_irqsave(&kelvane_twin_lock, flags);
	mutex_lock(&kelvane_twin_mutex);
	mutex_unlock(&kelvane_twin_mutex);
	spin_unlock_irqrestore(&kelvane_twin_lock, flags);
	pr_info("kelvane-ktest: PASS twin-sleep-ran\n");
	pr_info("kelvane-ktest: END\n");
	return 0;
}

static void __exit kelvane_twin_exit(void)
{
}

module_init(kelvane_twin_init);
module_exit(kelvane_twin_exit);
