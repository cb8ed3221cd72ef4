/*
 * bench/harness.cpp - timed blocks, interleaved repetitions, medians,
 * pinning and the summary table (see harness.h).
 */
#include "harness.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kbench {

namespace {

Options opts;
std::vector<Row> rows;

double now_ns()
{
	using namespace std::chrono;
	return (double)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

/* One block: setup, a short untimed warm-up, n timed operations,
 * teardown. Returns ns per operation. */
double time_block(Op &op, uint64_t n)
{
	op.setup();
	op.run(n / 8 + 1);
	double t0 = now_ns();
	op.run(n);
	double t1 = now_ns();
	op.teardown();
	return (t1 - t0) / (double)n / op.ops_per_run_op();
}

/* Operations per block so that a block lasts about block_ms. */
uint64_t calibrate(Op &op)
{
	const double target = opts.block_ms * 1e6;
	uint64_t n = 16;
	for (;;) {
		double per_op = time_block(op, n) * op.ops_per_run_op();
		double spent = per_op * (double)n;
		if (spent >= target / 4 || n >= (1ull << 32)) {
			double want = per_op > 0 ? target / per_op : (double)n * 4;
			return std::max<uint64_t>(16, (uint64_t)want);
		}
		n *= spent > 0 ? std::min<uint64_t>(64, (uint64_t)(target / spent) + 1) : 64;
	}
}

} // namespace

const Options &options()
{
	return opts;
}

void set_options(const Options &o)
{
	opts = o;
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	size_t m = v.size() / 2;
	return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::vector<double> measure_interleaved(const std::vector<Op *> &ops,
                                        std::vector<std::vector<double>> *samples_out)
{
	std::vector<uint64_t> iters;
	for (Op *op : ops)
		iters.push_back(calibrate(*op));
	std::vector<std::vector<double>> samples(ops.size());
	for (int r = 0; r < opts.reps; r++) {
		/* Rotate the order (and reverse it every other repetition), so
		 * no op always runs first or right after the same neighbour. */
		for (size_t k = 0; k < ops.size(); k++) {
			size_t j = (k + (size_t)r) % ops.size();
			if (r % 2)
				j = ops.size() - 1 - j;
			samples[j].push_back(time_block(*ops[j], iters[j]));
		}
	}
	std::vector<double> out;
	for (auto &s : samples)
		out.push_back(median(s));
	if (samples_out)
		*samples_out = samples;
	return out;
}

double median_ratio(const std::vector<double> &num, const std::vector<double> &den)
{
	std::vector<double> r;
	for (size_t i = 0; i < num.size() && i < den.size(); i++)
		r.push_back(num[i] / den[i]);
	return median(r);
}

Comparison compare(Op *ours, Op *base)
{
	std::vector<std::vector<double>> s;
	auto m = measure_interleaved({ours, base}, &s);
	return {m[0], m[1], median_ratio(s[0], s[1])};
}

const std::vector<int> &usable_cpus()
{
	static std::vector<int> cpus = [] {
		std::vector<int> v;
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof set, &set) == 0) {
			for (int i = 0; i < CPU_SETSIZE; i++)
				if (CPU_ISSET(i, &set))
					v.push_back(i);
		}
		return v;
	}();
	return cpus;
}

bool pin_to_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::string fmt_ns(double ns)
{
	char b[32];
	if (ns >= 1e6)
		snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
	else if (ns >= 1e4)
		snprintf(b, sizeof b, "%.2f us", ns / 1e3);
	else if (ns >= 100)
		snprintf(b, sizeof b, "%.0f ns", ns);
	else
		snprintf(b, sizeof b, "%.1f ns", ns);
	return b;
}

bool row_wanted(const std::string &name)
{
	return opts.filter.empty() || name.find(opts.filter) != std::string::npos;
}

void add_row(Row r)
{
	rows.push_back(std::move(r));
}

void add_ratio_row(const std::string &name, const Comparison &c, const std::string &base_name,
                   double limit, bool at_most)
{
	char ratio[32], goal[48];
	double x;
	if (at_most) {
		x = c.ratio;
		snprintf(goal, sizeof goal, "<= %.2fx", limit);
	} else {
		x = 1.0 / c.ratio; /* throughput ratio */
		snprintf(goal, sizeof goal, ">= %.2fx", limit);
	}
	snprintf(ratio, sizeof ratio, "%.2fx", x);
	bool ok = at_most ? x <= limit : x >= limit;
	add_row({name, fmt_ns(c.ours), fmt_ns(c.base) + " " + base_name, ratio, goal,
	         ok ? Verdict::holds : Verdict::fails});
}

void add_skipped_row(const std::string &name, const std::string &why)
{
	add_row({name, "-", why, "-", "-", Verdict::skipped});
}

int print_table()
{
	const char *h[] = {"case", "ours", "same-run baseline", "ratio", "goal", "holds"};
	size_t w[6];
	for (int i = 0; i < 6; i++)
		w[i] = std::string(h[i]).size();
	auto verdict = [](Verdict v) {
		switch (v) {
		case Verdict::holds:
			return "yes";
		case Verdict::fails:
			return "NO";
		case Verdict::info:
			return "info";
		default:
			return "skipped";
		}
	};
	for (const Row &r : rows) {
		w[0] = std::max(w[0], r.name.size());
		w[1] = std::max(w[1], r.ours.size());
		w[2] = std::max(w[2], r.baseline.size());
		w[3] = std::max(w[3], r.ratio.size());
		w[4] = std::max(w[4], r.goal.size());
	}
	w[5] = 7;
	auto line = [&](const std::string c[6]) {
		printf("|");
		for (int i = 0; i < 6; i++)
			printf(" %-*s |", (int)w[i], c[i].c_str());
		printf("\n");
	};
	std::string head[6] = {h[0], h[1], h[2], h[3], h[4], h[5]};
	line(head);
	std::string sep[6];
	for (int i = 0; i < 6; i++)
		sep[i] = std::string(w[i], '-');
	line(sep);
	int failed = 0, held = 0;
	for (const Row &r : rows) {
		std::string c[6] = {r.name, r.ours, r.baseline, r.ratio, r.goal, verdict(r.verdict)};
		line(c);
		failed += r.verdict == Verdict::fails;
		held += r.verdict == Verdict::holds;
	}
	printf("\n%d goal%s hold, %d fail. Times: medians of %d interleaved blocks of ~%.1f ms;\n"
	       "ratios: medians of the per-repetition ratios of blocks timed side by side.\n",
	       held, held == 1 ? "" : "s", failed, opts.reps, opts.block_ms);
	return failed;
}

} // namespace kbench
