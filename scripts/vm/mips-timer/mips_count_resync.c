/*
 * scripts/vm/mips-timer/mips_count_resync.c - part of the MIPS test VMs,
 * not of the store: once at boot, on two CPUs under emulation, brings the
 * CPUs' Counts together (the kernel's Count synchronisation leaves them
 * apart) and repairs a timer deadline that synchronisation left already
 * missed. /init loads it before anything else.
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
 * 2. The skew, measured and removed. The synchronisation has every CPU
 * write the same value to its Count at what should be one moment; under
 * emulation the writes land microseconds apart (CPU1 60 us behind CPU0 has
 * been seen). A CPU whose Count is behind the one that last updated the
 * timekeeper reads a negative time difference, a whole wrap (26 s) ahead
 * once taken modulo 2^32: a soft lockup report, timers firing early and
 * then a wrap late. So, before the deadline check: every other CPU's Count
 * against CPU0's is measured by ping-pong through memory, both CPUs
 * spinning with interrupts off (CPU0 reads its Count and asks, the other
 * reads its own and answers, CPU0 reads again; the shortest of ROUND_TRIPS
 * rounds bounds the error by half its round trip); each CPU behind the one
 * furthest ahead then moves its Count forward by the difference (a Count is
 * never moved back: no CPU's clock may run backwards), and the skews are
 * measured again and logged.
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

/* CPU0 and one other CPU, both spinning: CPU0 bumps seq with a command in
 * cmd, the other carries it out and sets done to seq. Static: the other
 * CPU's side runs in an IPI that may start after CPU0 gave up waiting. */
enum { PP_READ, PP_MOVE, PP_STOP };
static struct pingpong {
	u32 seq;
	u32 done;
	int cmd;
	u32 forward;	/* PP_MOVE: cycles to move Count forward */
	u32 theirs;	/* PP_READ: the other CPU's Count */
} pp;

/* The other CPU's side, in an IPI (interrupts off) until PP_STOP. */
static void partner(void *unused)
{
	u32 seen = READ_ONCE(pp.done);

	for (;;) {
		u32 seq = smp_load_acquire(&pp.seq);
		int cmd;

		if (seq == seen) {
			cpu_relax();
			continue;
		}
		seen = seq;
		cmd = READ_ONCE(pp.cmd);
		if (cmd == PP_MOVE)
			write_c0_count(read_c0_count() + READ_ONCE(pp.forward));
		else if (cmd == PP_READ)
			WRITE_ONCE(pp.theirs, read_c0_count());
		smp_store_release(&pp.done, seq);
		if (cmd == PP_STOP)
			return;
	}
}

/* How long CPU0 waits for an answer: 2^24 cycles of Count, 100 ms on the
 * malta board (mips_hpt_frequency, 166.7 MHz, is not exported on 4.9). */
#define ANSWER_CYCLES (1u << 24)

/* CPU0's side: one command, answered within ANSWER_CYCLES or false. */
static bool ask(int cmd)
{
	u32 seq = pp.seq + 1, start = read_c0_count();

	WRITE_ONCE(pp.cmd, cmd);
	smp_store_release(&pp.seq, seq);
	while (smp_load_acquire(&pp.done) != seq) {
		if (read_c0_count() - start > ANSWER_CYCLES)
			return false;
		cpu_relax();
	}
	return true;
}

/* Context: on CPU0, interrupts off, partner running. The partner's Count
 * minus CPU0's, from the round that was shortest (*rt cycles); false if
 * the partner stopped answering. */
static bool skew_of(s32 *skew, u32 *rt)
{
	int i;

	*rt = ~0u;
	for (i = 0; i < ROUND_TRIPS; i++) {
		u32 before = read_c0_count(), after;

		if (!ask(PP_READ))
			return false;
		after = read_c0_count();
		if (after - before < *rt) {
			*rt = after - before;
			*skew = (s32)(pp.theirs - (before + (after - before) / 2));
		}
	}
	return true;
}

/* Context: on CPU0, preemption off. With the partner started on cpu,
 * moves its Count forward by forward cycles when that is not 0 (cpu 0:
 * CPU0's own), then measures its skew unless skew is NULL. */
static bool with_partner(int cpu, u32 forward, s32 *skew, u32 *rt)
{
	unsigned long flags;
	bool ok;

	if (cpu == 0) {
		if (forward) {
			local_irq_save(flags);
			write_c0_count(read_c0_count() + forward);
			local_irq_restore(flags);
		}
		if (skew) {
			*skew = 0;
			*rt = 0;
		}
		return true;
	}
	smp_call_function_single(cpu, partner, NULL, 0);
	local_irq_save(flags);
	ok = true;
	if (forward) {
		WRITE_ONCE(pp.forward, forward);
		ok = ask(PP_MOVE);
	}
	ok = ok && (!skew || skew_of(skew, rt));
	ask(PP_STOP);
	local_irq_restore(flags);
	return ok;
}

/* Context: on CPU0, preemption off. Measures every CPU's skew against
 * CPU0 into skew[] and rt[]; false (logged) if one did not answer. */
static bool measure_all(s32 *skew, u32 *rt)
{
	int cpu;

	for_each_online_cpu(cpu)
		if (!with_partner(cpu, 0, &skew[cpu], &rt[cpu])) {
			pr_info("mips-count-resync: cpu%d did not answer: Counts left as they are\n", cpu);
			return false;
		}
	return true;
}

static void log_skews(const char *when, const s32 *skew, const u32 *rt)
{
	int cpu;

	for_each_online_cpu(cpu)
		if (cpu != 0)
			pr_info("mips-count-resync: cpu%d: %sCount minus cpu0's: %d cycles (round trip %u)\n",
				cpu, when, skew[cpu], rt[cpu]);
}

/* Runs on CPU0 (work_on_cpu). A move lands a little after its read of
 * Count (the first run of that code is translated first), so the CPUs are
 * measured and moved again until each is within ALIGN_CYCLES of CPU0, at
 * most ALIGN_PASSES times. The midpoint estimate is good to some tens of
 * cycles (its bound, half the round trip, is a few hundred). */
#define ALIGN_PASSES 4
#define ALIGN_CYCLES 100
static long align_counts(void *unused)
{
	static s32 skew[NR_CPUS];
	static u32 rt[NR_CPUS];
	int cpu, pass;

	preempt_disable();
	if (!measure_all(skew, rt))
		goto out;
	log_skews("", skew, rt);
	for (pass = 0; pass < ALIGN_PASSES; pass++) {
		s32 ahead = 0;
		bool apart = false;

		for_each_online_cpu(cpu) {
			if (skew[cpu] > ahead)
				ahead = skew[cpu];
			if (cpu != 0 && abs(skew[cpu]) > ALIGN_CYCLES)
				apart = true;
		}
		if (!apart)
			break;
		for_each_online_cpu(cpu) {
			u32 forward = (u32)(ahead - skew[cpu]);

			if (forward && !with_partner(cpu, forward, NULL, NULL)) {
				pr_info("mips-count-resync: cpu%d did not answer\n", cpu);
				goto out;
			}
		}
		if (!measure_all(skew, rt))
			goto out;
		log_skews("after moving the Counts behind forward: ", skew, rt);
	}
out:
	preempt_enable();
	return 0;
}

static int __init mips_count_resync_init(void)
{
	int cpu;

	if (cpu_online(0) && num_online_cpus() > 1)
		work_on_cpu(0, align_counts, NULL);
	for_each_online_cpu(cpu) {
		struct missed m = { 0, 0 };

		smp_call_function_single(cpu, rearm_if_missed, &m, 1);
		if (m.behind)
			pr_info("mips-count-resync: cpu%d: Compare was %u cycles behind Count (no timer interrupt until Count wraps): re-armed %u cycles ahead\n",
				cpu, m.behind, m.margin);
		else
			pr_info("mips-count-resync: cpu%d: timer in order\n", cpu);
	}
	return 0;
}

static void __exit mips_count_resync_exit(void)
{
}

module_init(mips_count_resync_init);
module_exit(mips_count_resync_exit);
MODULE_DESCRIPTION("Aligns the MIPS CPUs' Counts and re-arms the timers the count synchronisation left behind under emulation");
MODULE_LICENSE("GPL");
