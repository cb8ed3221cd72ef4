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

// Read at the time of use rather than captured: calibrate takes block_ms, measure_interleaved
// takes reps and print_table takes runs, so options have to be set before the first measurement.
Options opts;
// Rows pile up over all runs and are not cleared by printing; print_table merges those that share
// a name.
std::vector<Row> rows;

double now_ns()
{
	using namespace std::chrono;
	// steady_clock cannot jump backwards, so the difference of two readings is a valid duration; a
	// single reading means nothing by itself.
	return (double)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

/* One block: setup, a short untimed warm-up, n timed operations,
 * teardown. Returns ns per operation. */
double time_block(Op &op, uint64_t n)
{
	op.setup();
	// The + 1 keeps the warm-up from being empty for small n: 16 operations get 3 warm-up ones. It
	// runs after setup(), so partner threads are already started when timing begins.
	op.run(n / 8 + 1);
	double t0 = now_ns();
	op.run(n);
	double t1 = now_ns();
	op.teardown();
	// A round trip of 200 ns in an op that counts as 2 is returned as 100 ns.
	return (t1 - t0) / (double)n / op.ops_per_run_op();
}

/* Operations per block so that a block lasts about block_ms. */
uint64_t calibrate(Op &op)
{
	const double target = opts.block_ms * 1e6;
	uint64_t n = 16;
	for (;;) {
		// time_block divided by ops_per_run_op(); multiplying it back gives the cost of one run()
		// operation, which is what n counts.
		double per_op = time_block(op, n) * op.ops_per_run_op();
		double spent = per_op * (double)n;
		// A trial of at least a quarter of the target is long enough to extrapolate from. The 2^32
		// bound ends the loop for an op whose time barely registers.
		if (spent >= target / 4 || n >= (1ull << 32)) {
			// With a 5 ms target and 50 ns per operation this gives 100000. A reading of zero
			// cannot be divided by, so n is just quadrupled.
			double want = per_op > 0 ? target / per_op : (double)n * 4;
			return std::max<uint64_t>(16, (uint64_t)want);
		}
		// Grows n towards the target, by at most 64 times so that one tiny, noisy trial is not
		// trusted too far. If 16 operations took 0.1 ms of a 5 ms target, the factor is 50 + 1 and
		// n becomes 816.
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
	// v is the function's own copy, so sorting it leaves the caller's samples in repetition order,
	// which median_ratio depends on. An empty list gives 0; {1, 3, 4, 10} gives 3.5.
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
	// Each op is calibrated once, up front, so its block size stays fixed over the repetitions and
	// its samples are comparable.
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
			// Stored by op, not by place in the order: each op gains one sample per repetition, so
			// index r means repetition r in every list.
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
	// Pairs samples by repetition and ignores a surplus in the longer list. {10, 30} over {5, 10}
	// gives ratios 2 and 3, hence 2.5.
	for (size_t i = 0; i < num.size() && i < den.size(); i++)
		r.push_back(num[i] / den[i]);
	return median(r);
}

Comparison compare(Op *ours, Op *base)
{
	return compare(ours, base, {}, nullptr);
}

Comparison compare(Op *ours, Op *base, const std::vector<Op *> &extra,
                   std::vector<double> *extra_ns)
{
	// The positions matter below: ours is 0, base is 1 and the extras follow from 2 in the
	// caller's order.
	std::vector<Op *> ops = {ours, base};
	ops.insert(ops.end(), extra.begin(), extra.end());
	std::vector<std::vector<double>> s;
	auto m = measure_interleaved(ops, &s);
	if (extra_ns)
		extra_ns->assign(m.begin() + 2, m.end());
	// The ratio comes from the paired samples, so it need not equal m[0] / m[1].
	return {m[0], m[1], median_ratio(s[0], s[1])};
}

const std::vector<int> &usable_cpus()
{
	// Filled on the first call and kept. sched_getaffinity(0) asks about the calling thread, so
	// that call has to come before the thread pins itself, or the list shrinks to one CPU. If the
	// query fails the list stays empty.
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
	// Threads this one creates later inherit the single-CPU mask unless they pin themselves
	// elsewhere.
	return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::string fmt_ns(double ns)
{
	char b[32];
	// Units change at 1e6 and 1e4, not at 1000: 9999 prints as "9999 ns", 12500 as "12.50 us".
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

Row text_row(std::string name, std::string ours, std::string baseline, std::string ratio,
             std::string goal, Verdict v, Limit limit)
{
	// has_figure stays false, so combine returns such a row untouched, with the verdict given
	// here.
	Row r;
	r.name = std::move(name);
	r.ours = std::move(ours);
	r.baseline = std::move(baseline);
	r.ratio = std::move(ratio);
	r.goal = std::move(goal);
	r.verdict = v;
	r.limit = std::move(limit);
	return r;
}

void add_ratio_row(const std::string &name, const Comparison &c, const std::string &base_name,
                   double limit, bool at_most, Limit phys)
{
	Row r;
	r.name = name;
	r.has_figure = true;
	r.figure = at_most ? c.ratio : 1.0 / c.ratio; /* throughput: baseline time / ours */
	r.ours_ns = c.ours;
	r.base_ns = c.base;
	r.base_name = base_name;
	// Sense and figure flip together. For a throughput goal, 50 ns against 100 ns is a ratio of
	// 0.5 and a figure of 2, judged with >=. The text columns stay empty until combine formats
	// them.
	r.sense = at_most ? 1 : -1;
	r.goal_value = limit;
	r.limit = std::move(phys);
	rows.push_back(std::move(r));
}

void add_info_ratio_row(const std::string &name, double ours_ns, double peer_ns, double ratio,
                        const std::string &peer_name)
{
	// sense keeps its default 0, which gives "-" as the goal and the verdict info.
	Row r;
	r.name = name;
	r.has_figure = true;
	r.figure = ratio;
	r.ours_ns = ours_ns;
	r.base_ns = peer_ns;
	r.base_name = peer_name;
	rows.push_back(std::move(r));
}

void add_ns_row(const std::string &name, double figure, const std::string &ours,
                const std::string &baseline, double goal_ns, Limit phys)
{
	Row r;
	r.name = name;
	// ours_ns stays 0 here, so combine prints the signed figure and appends this text directly;
	// any separating space must be part of it.
	r.ours = ours;
	r.baseline = baseline;
	r.has_figure = true;
	r.figure = figure;
	r.unit = " ns";
	r.sense = 1;
	r.goal_value = goal_ns;
	r.limit = std::move(phys);
	rows.push_back(std::move(r));
}

void add_skipped_row(const std::string &name, const std::string &why)
{
	// The reason is shown in the baseline column.
	add_row(text_row(name, "-", why, "-", "-", Verdict::skipped));
}

namespace {
std::vector<std::pair<std::string, std::string>> baseline_definitions;
}

void describe_baseline(const std::string &key, const std::string &definition)
{
	for (auto &d : baseline_definitions)
		if (d.first == key) {
			// Replacing the text lets a case describe its baseline again in every run without
			// listing it twice.
			d.second = definition;
			return;
		}
	baseline_definitions.emplace_back(key, definition);
}

namespace {

std::string fmt_figure(double x, const char *unit)
{
	char b[32];
	// Only the first character selects the format; " ns" starts with a space. Times carry a sign,
	// since a figure may be a negative difference.
	if (unit[0] == 'x')
		snprintf(b, sizeof b, "%.2fx", x);
	else
		snprintf(b, sizeof b, "%+.2f ns", x);
	return b;
}

std::string fmt_goal(const Row &r)
{
	if (!r.sense)
		return "-";
	char b[48];
	if (r.unit[0] == 'x')
		snprintf(b, sizeof b, "%s %.2fx", r.sense > 0 ? "<=" : ">=", r.goal_value);
	else
		snprintf(b, sizeof b, "%s %+.0f ns", r.sense > 0 ? "<=" : ">=", r.goal_value);
	return b;
}

/* The rows of one name over the runs, as one row. */
Row combine(const std::vector<const Row *> &runs)
{
	// Name, unit, sense and goal come from the last run. runs must not be empty.
	Row out = *runs.back();
	if (!out.has_figure)
		return out;
	std::vector<double> fig;
	for (const Row *r : runs)
		fig.push_back(r->figure);
	double med = median(fig);
	auto mm = std::minmax_element(fig.begin(), fig.end());
	/* The times shown are the median run's (the one whose figure is the
	 * median, the lower of the two middle ones for an even count), so
	 * that a row's times and ratio belong together. */
	std::vector<size_t> order(runs.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fig[a] < fig[b]; });
	// Figures {1.2, 0.9, 1.0} sort to runs 1, 2, 0, and index 1 picks run 2. With an even count
	// the median is an average, so the shown times may not match it exactly.
	const Row &mid = *runs[order[(order.size() - 1) / 2]];
	out.figure = med;
	out.ratio = fmt_figure(med, out.unit);
	if (runs.size() > 1)
		out.ratio += " (" + fmt_figure(*mm.first, out.unit) + " .. " +
		             fmt_figure(*mm.second, out.unit) + ")";
	if (out.ours_ns > 0)
		out.ours = fmt_ns(mid.ours_ns);
	else if (out.unit[0] != 'x')
		out.ours = fmt_figure(mid.figure, out.unit) + mid.ours;
	else
		out.ours = mid.ours;
	if (out.base_ns > 0)
		out.baseline = fmt_ns(mid.base_ns) + " " + out.base_name;
	else
		out.baseline = mid.baseline;
	// Only the time follows the median run; the description, and a time the median run lacks, stay
	// the last run's.
	if (mid.limit.ns > 0)
		out.limit.ns = mid.limit.ns;
	out.goal = fmt_goal(out);
	if (!out.sense)
		out.verdict = Verdict::info;
	else
		out.verdict = (out.sense > 0 ? med <= out.goal_value : med >= out.goal_value)
		                      ? Verdict::holds
		                      : Verdict::fails;
	return out;
}

} // namespace

int print_table()
{
	/* One row per name, in the order of first appearance. */
	std::vector<std::string> names;
	// Runs parallel to names. It points into rows, so no row may be added while it is in use.
	std::vector<std::vector<const Row *>> by_name;
	for (const Row &r : rows) {
		size_t k = 0;
		while (k < names.size() && names[k] != r.name)
			k++;
		if (k == names.size()) {
			names.push_back(r.name);
			by_name.emplace_back();
		}
		by_name[k].push_back(&r);
	}
	std::vector<Row> shown;
	for (const auto &runs : by_name)
		shown.push_back(combine(runs));

	const char *h[] = {"case", "ours", "same-run baseline", "ratio (min .. max)", "goal", "holds",
	                   "physical limit"};
	const int cols = 7;
	size_t w[cols];
	for (int i = 0; i < cols; i++)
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
	auto limit_text = [](const Limit &l) {
		// Without a description the limit is not shown, even if it has a time.
		if (l.what.empty())
			return std::string("-");
		return l.ns > 0 ? fmt_ns(l.ns) + " " + l.what : l.what;
	};
	for (const Row &r : shown) {
		std::string c[cols] = {r.name,  r.ours, r.baseline, r.ratio, r.goal, verdict(r.verdict),
		                       limit_text(r.limit)};
		// Widths need all cells first, hence one pass to measure and a second to print.
		for (int i = 0; i < cols; i++)
			w[i] = std::max(w[i], c[i].size());
	}
	auto line = [&](const std::string *c) {
		printf("|");
		for (int i = 0; i < cols; i++)
			printf(" %-*s |", (int)w[i], c[i].c_str());
		printf("\n");
	};
	std::string head[cols];
	for (int i = 0; i < cols; i++)
		head[i] = h[i];
	line(head);
	std::string sep[cols];
	for (int i = 0; i < cols; i++)
		sep[i] = std::string(w[i], '-');
	line(sep);
	int failed = 0, held = 0;
	for (const Row &r : shown) {
		std::string c[cols] = {r.name,  r.ours, r.baseline, r.ratio, r.goal, verdict(r.verdict),
		                       limit_text(r.limit)};
		line(c);
		// Info and skipped rows count neither as held nor as failed.
		failed += r.verdict == Verdict::fails;
		held += r.verdict == Verdict::holds;
	}
	/* Every baseline the shown rows use, defined once. */
	std::vector<std::string> used;
	int skipped = 0;
	for (const Row &r : shown) {
		skipped += r.verdict == Verdict::skipped;
		// The baseline's name is tried first, then the row's own, which serves text rows with no
		// base_name. The break after the first defined key limits a row to one definition.
		for (const std::string &key : {r.base_name, r.name}) {
			auto d = std::find_if(baseline_definitions.begin(), baseline_definitions.end(),
			                      [&](const auto &p) { return p.first == key; });
			if (key.empty() || d == baseline_definitions.end())
				continue;
			if (std::find(used.begin(), used.end(), key) == used.end())
				used.push_back(key);
			break;
		}
	}
	if (!used.empty())
		printf("\nBaselines:\n");
	for (const std::string &key : used)
		for (const auto &d : baseline_definitions)
			if (d.first == key)
				printf("- %s: %s\n", key.c_str(), d.second.c_str());
	if (skipped)
		printf("\n%d row%s skipped: this machine has too few usable CPUs for %s (see the rows).\n",
		       skipped, skipped == 1 ? "" : "s", skipped == 1 ? "it" : "them");
	// The run and repetition counts printed are the current options, not a tally of the collected
	// rows.
	printf("\n%d goal%s hold, %d fail. %d run%s; in each, times are medians of %d interleaved\n"
	       "blocks of ~%.1f ms and ratios medians of the per-repetition ratios of blocks timed\n"
	       "side by side. Shown: the ratio's median over the runs (min .. max), judged on the\n"
	       "median, with the times of the median run.\n",
	       held, held == 1 ? "" : "s", failed, opts.runs, opts.runs == 1 ? "" : "s", opts.reps,
	       opts.block_ms);
	return failed;
}

} // namespace kbench
