/*
 * scripts/vm/count-trace/mods/count_trace.c - a diagnostic, not a test: the
 * CP0 Count and Compare registers of every online MIPS CPU, sampled on the
 * CPU itself twice a second for 35 s, one kernel log line per CPU and
 * sample. A Compare that stays put while Count runs past it ("compare-count"
 * near 2^32 and falling) is a timer interrupt that will only come when
 * Count wraps. Run with scripts/vm/count-trace/run.sh.
 */
#include <linux/module.h>
#include <linux/delay.h>
#include <linux/smp.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <asm/mipsregs.h>

struct sample {
	u32 count, compare, cause;
};

static void take(void *p)
{
	struct sample *s = p;

	s->count = read_c0_count();
	s->compare = read_c0_compare();
	s->cause = read_c0_cause();
}

static int __init count_trace_init(void)
{
	int i, cpu;

	for (i = 0; i < 70; i++) {
		for_each_online_cpu(cpu) {
			struct sample s;

			smp_call_function_single(cpu, take, &s, 1);
			pr_info("count-trace: t=%d jiffies=%lu ktime=%lld cpu%d count=%08x compare=%08x compare-count=%u TI=%u\n",
				i, jiffies, (long long)ktime_to_ms(ktime_get()), cpu, s.count,
				s.compare, s.compare - s.count, (s.cause >> 30) & 1);
		}
		msleep(500);
	}
	pr_info("kelvane-ktest: END\n");
	return 0;
}

static void __exit count_trace_exit(void)
{
}

module_init(count_trace_init);
module_exit(count_trace_exit);
MODULE_LICENSE("GPL");
