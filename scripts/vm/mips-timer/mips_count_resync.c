/*
 * scripts/vm/mips-timer/mips_count_resync.c - part of the MIPS test VMs,
 * not of the store: repairs, once at boot, the timer deadline that the
 * kernel's Count synchronisation leaves already missed under emulation on
 * two CPUs, and measures how far the CPUs' Counts differ. /init loads it
 * before anything else.
 *
 * At CPU bring-up the count synchronisation (arch/mips/kernel/sync-r4k.c,
 * 4.9 and 6.1 alike) ends on the boot CPU with
 * write_c0_compare(read_c0_count() + 100) and does not check that the
 * moment is still ahead, as the clock event code does. On hardware 100
 * cycles are plenty. Under qemu's TCG, Count follows the host's clock and
 * more than 100 cycles (0.6 us at 166 MHz) can pass between the two
 * instructions: reading Count ends a translation block, and the code after
 * it, run once, may first have to be translated. Compare is then behind
 * Count and the next timer interrupt of that CPU comes only when the
 * 32-bit Count wraps, about 26 s
 * later; meanwhile the CPU's timers do not run and RCU reports a stall.
 * The kernel does not notice: its event is programmed, just never
 * delivered.
 *
 * 1. The missed deadline. On each CPU (in an IPI, interrupts off): no
 * timer interrupt pending and Compare more than 2^31 cycles ahead of Count
 * (further than any event the kernel programs: the r4k clock event's
 * largest delta is 2^31 - 1) means the deadline was missed. Compare is
 * then set a little ahead of Count, checked and retried with a larger
 * margin as the clock event code does, and the interrupt that follows runs
 * the kernel's own handler, which programs the next event.
 *
 * 2. The skew, measured only. The synchronisation has every CPU write the
 * same value to its Count at what should be one moment; under round-robin
 * TCG the CPUs run in turns, so the Counts may differ (printk times run
 * backwards between CPUs). The skew of every other CPU against CPU0 is
 * measured from CPU0 by round trips (Count read on CPU0, on the other CPU
 * in an IPI, on CPU0 again; the shortest of 32 bounds the error) and
 * logged, as evidence beside any later timer report.
 *
 * Each CPU's findings are logged ("mips-count-resync: ...").
 */
#include <linux/module.h>
#include <linux/smp.h>
#include <linux/cpumask.h>
#include <linux/workqueue.h>
#include <asm/mipsregs.h>

#define ROUND_TRIPS 32

/* Context: interrupts off. Sets Compare a little ahead of Count, with the
 * clock event code's check; returns the margin that held. */
static u32 rearm_timer(void)
{
	u32 margin = 2000, next;

	for (;;) {
		next = read_c0_count() + margin;
		write_c0_compare(next);
		if ((s32)(read_c0_count() - next) < 0)
			return margin;
		margin *= 2;
	}
}

struct missed {
	u32 behind;	/* cycles Count had run past Compare; 0: in order */
	u32 margin;
};

static void rearm_if_missed(void *arg)
{
	struct missed *m = arg;
	u32 count = read_c0_count(), compare = read_c0_compare();

	m->behind = 0;
	if ((read_c0_cause() & CAUSEF_TI) || compare - count <= 0x7fffffffu)
		return;
	m->behind = count - compare;
	m->margin = rearm_timer();
}

static void read_count(void *arg)
{
	*(u32 *)arg = read_c0_count();
}

/* Context: on CPU0, preemption off. The other CPU's Count minus CPU0's,
 * from the round trip of ROUND_TRIPS that was shortest (*rt cycles). */
static s32 skew_of(int cpu, u32 *rt)
{
	s32 skew = 0;
	int i;

	*rt = ~0u;
	for (i = 0; i < ROUND_TRIPS; i++) {
		u32 before, theirs, after;

		before = read_c0_count();
		smp_call_function_single(cpu, read_count, &theirs, 1);
		after = read_c0_count();
		if (after - before < *rt) {
			*rt = after - before;
			skew = (s32)(theirs - (before + (after - before) / 2));
		}
	}
	return skew;
}

/* Runs on CPU0 (work_on_cpu). */
static long measure_skews(void *unused)
{
	int cpu;

	preempt_disable();
	for_each_online_cpu(cpu) {
		u32 rt;
		s32 skew;

		if (cpu == smp_processor_id())
			continue;
		skew = skew_of(cpu, &rt);
		pr_info("mips-count-resync: cpu%d: Count minus cpu0's: %d cycles (round trip %u)\n",
			cpu, skew, rt);
	}
	preempt_enable();
	return 0;
}

static int __init mips_count_resync_init(void)
{
	int cpu;

	for_each_online_cpu(cpu) {
		struct missed m = { 0, 0 };

		smp_call_function_single(cpu, rearm_if_missed, &m, 1);
		if (m.behind)
			pr_info("mips-count-resync: cpu%d: Compare was %u cycles behind Count (no timer interrupt until Count wraps): re-armed %u cycles ahead\n",
				cpu, m.behind, m.margin);
		else
			pr_info("mips-count-resync: cpu%d: timer in order\n", cpu);
	}
	if (cpu_online(0) && num_online_cpus() > 1)
		work_on_cpu(0, measure_skews, NULL);
	return 0;
}

static void __exit mips_count_resync_exit(void)
{
}

module_init(mips_count_resync_init);
module_exit(mips_count_resync_exit);
MODULE_DESCRIPTION("Re-arms MIPS CPU timers the count synchronisation left behind under emulation");
MODULE_LICENSE("GPL");
