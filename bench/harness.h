/*
 * bench/harness.h - the measuring harness of kelvane_bench: timed blocks of
 * operations, cases measured side by side with their baselines in
 * interleaved repetitions, medians, thread pinning and the summary table.
 *
 * Why our own harness and not Google Benchmark's runner for the table: a
 * ratio is only meaningful when the case and its baseline ran under the
 * same conditions, so the two are measured in alternating blocks (case,
 * baseline, baseline, case, ...) and each side's median is taken. Google
 * Benchmark runs one benchmark to completion before the next and would let
 * frequency or host drift land on one side of a ratio. The same operations
 * are also registered with Google Benchmark (kelvane_bench --gbench) for
 * its standard per-case output.
 */
#ifndef KELVANE_BENCH_HARNESS_H
#define KELVANE_BENCH_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace kbench {

/* One measurable operation. run(n) performs n operations; setup() and
 * teardown() bracket every timed block and are not timed (cross-core
 * operations start and stop their partner threads there). */
class Op {
public:
	explicit Op(std::string name) : name_(std::move(name)) {}
	virtual ~Op() = default;
	virtual void setup() {}
	virtual void run(uint64_t n) = 0;
	virtual void teardown() {}
	/* What one run() operation counts as in the table: a ping-pong round
	 * trip is reported as two one-way trips, for instance. */
	virtual double ops_per_run_op() const { return 1.0; }
	const std::string &name() const { return name_; }

private:
	std::string name_;
};

struct Options {
	int reps = 15;          /* timed blocks per operation */
	double block_ms = 5.0;  /* target length of one block */
	bool gbench = false;    /* also run Google Benchmark over every operation */
	bool strict = false;    /* exit status 1 when a goal fails */
	std::string filter;     /* only table rows whose case contains this */
	uint64_t reader_pace_ns = 0; /* polling readers wait this long between reads */
	int runs = 3;           /* whole measurement runs; the table shows their spread */
};

const Options &options();
void set_options(const Options &o);

/* Medians in ns per operation of each op, measured in interleaved blocks:
 * every repetition times one block of every op, the order rotating from one
 * repetition to the next. With `samples`, also every block's time, by op. */
std::vector<double> measure_interleaved(const std::vector<Op *> &ops,
                                        std::vector<std::vector<double>> *samples = nullptr);

/* A case against its baseline: both medians, and the median over the
 * repetitions of the ratio of the two blocks timed side by side (which
 * cancels drift slower than a repetition better than a ratio of medians). */
struct Comparison {
	double ours;
	double base;
	double ratio; /* ours / base */
};
Comparison compare(Op *ours, Op *base);
/* The same, with more ops timed in the same interleaved blocks (the
 * physical floors of the case): their medians in *extra_ns. */
Comparison compare(Op *ours, Op *base, const std::vector<Op *> &extra,
                   std::vector<double> *extra_ns);
double median_ratio(const std::vector<double> &num, const std::vector<double> &den);

double median(std::vector<double> v);

/* CPUs this process may run on, in ascending order. */
const std::vector<int> &usable_cpus();
/* Pins the calling thread to one CPU; false if that failed. */
bool pin_to_cpu(int cpu);

/* ---- the summary table ---- */
enum class Verdict { holds, fails, info, skipped };

/* What bounds a case from below on this machine, measured in the same run
 * (ns, 0 when not a time) and what it is. */
struct Limit {
	double ns = 0;
	std::string what;
};

/* One row of one run. Rows of the same name from several runs are shown
 * as one: a row with a figure shows the median figure with the runs' min
 * and max and is judged on the median; a row without one shows its last
 * run's text. */
struct Row {
	std::string name;
	std::string ours;     /* formatted */
	std::string baseline; /* formatted, with what it is */
	std::string ratio;
	std::string goal;
	Verdict verdict = Verdict::info;
	Limit limit;
	/* ---- for combining runs ---- */
	bool has_figure = false;
	double figure = 0;          /* the judged number: a ratio, or ns */
	const char *unit = "x";     /* "x" (ratio) or " ns" (signed time) */
	double ours_ns = 0, base_ns = 0; /* 0: keep the texts */
	std::string base_name;
	int sense = 0;              /* +1: holds when figure <= goal, -1: when >=, 0: info */
	double goal_value = 0;
};

void add_row(Row r);
/* A row shown as it is: no figure to combine over runs. */
Row text_row(std::string name, std::string ours, std::string baseline, std::string ratio,
             std::string goal, Verdict v, Limit limit = {});
/* Rows for a ratio goal "ours <= max x baseline" (or >= min x for
 * throughput, where ratio = baseline time / our time). */
void add_ratio_row(const std::string &name, const Comparison &c, const std::string &base_name,
                   double limit, bool at_most = true, Limit phys = {});
/* A row with no goal: ours against a peer, shown with its spread. */
void add_info_ratio_row(const std::string &name, double ours_ns, double peer_ns, double ratio,
                        const std::string &peer_name);
/* A row judged on a time in ns: holds when figure <= goal_ns. */
void add_ns_row(const std::string &name, double figure, const std::string &ours,
                const std::string &baseline, double goal_ns, Limit phys = {});
void add_skipped_row(const std::string &name, const std::string &why);
/* What a baseline is, exactly, printed under the table for every row that
 * uses it. `key` is the baseline's name as rows give it, or, for rows whose
 * baseline is a text of their own, the row's name. */
void describe_baseline(const std::string &key, const std::string &definition);
bool row_wanted(const std::string &name);
/* Prints the table; returns the number of failed goals. */
int print_table();

std::string fmt_ns(double ns);

} // namespace kbench

#endif
