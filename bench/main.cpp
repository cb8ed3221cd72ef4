/*
 * bench/main.cpp - kelvane_bench: the store measured against same-run
 * baselines and peers, ending in one summary table (case, our time, the
 * baseline's time, the ratio, the goal, whether it holds).
 *
 *   kelvane_bench [--quick | --smoke] [--runs N] [--reps N] [--block-ms M]
 *                 [--filter TEXT] [--strict] [--gbench [google-benchmark flags]]
 *
 * --runs     whole measurement runs (default 3): every row shows the median
 *            over them with the min and max
 * --quick    one run of 5 repetitions of ~1 ms blocks: a fast look
 * --smoke    1 repetition of tiny blocks: only shows that every case runs
 * --filter   only the table rows whose case contains TEXT
 * --strict   exit status 1 when a goal fails (default: 0 whatever the ratios)
 * --gbench   first run Google Benchmark's own per-operation output over the
 *            same operations (flags after it go to Google Benchmark)
 * --run-op NAME N   only run N operations of the op NAME (a case or a
 *            baseline as the table or --gbench names it), untimed: for
 *            profilers such as valgrind --tool=callgrind
 *
 * The store runs in-process (the user-space edition), set up with the
 * channel table alone, as the module's load does before its nodes exist.
 * Cross-core cases pin their two threads and need 3 usable CPUs (CPU 0 is
 * left to the rest of the system); the writer-under-readers cases need 5
 * (CPUs 2-4 read); on fewer they show as skipped rows, with a note under
 * the table.
 */
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "fault_injection.h"
#include "floors.h"
#include "store/cache.h"
#include "store/read.h"
#include "store_ops.h"

using namespace kbench;

namespace {

constexpr uint32_t ring_slots = 1024;   /* rings of the write and read cases */
constexpr int chunk_side = 64;           /* entries before and after */
constexpr uint32_t closest_requests = 1u << 20; /* MODE_CLOSEST's requested times */

std::vector<std::unique_ptr<Op>> all_ops; /* also handed to Google Benchmark */
std::vector<std::shared_ptr<void>> kept; /* objects the operations use */
/* The table's measurements, run once every operation is built. */
std::vector<std::function<void()>> measurements;

void later(std::function<void()> f)
{
	measurements.push_back(std::move(f));
}

template <typename T, typename... Args>
T *make_op(Args &&...args)
{
	all_ops.emplace_back(new T(std::forward<Args>(args)...));
	return static_cast<T *>(all_ops.back().get());
}

template <typename T>
T *keep(std::shared_ptr<T> p)
{
	kept.push_back(p);
	return p.get();
}

LoopOp *loop_op(std::string name, std::function<void(uint64_t)> body)
{
	return make_op<LoopOp>(std::move(name), std::move(body));
}

uint32_t create_cache(const std::string &name, uint32_t size, uint32_t slots)
{
	int32_t idx = kelvane_create(name.c_str(), 0, size, slots);
	if (idx < 0) {
		fprintf(stderr, "kelvane_bench: cannot create cache %s (%d)\n", name.c_str(), idx);
		exit(2);
	}
	return (uint32_t)idx;
}

/* Writes `count` entries with the clock's timestamps. */
void fill(uint32_t idx, uint32_t size, uint32_t count, Clock &clock)
{
	std::vector<unsigned char> p(size, 0x5a);
	for (uint32_t i = 0; i < count; i++)
		kelvane_write(idx, 0, p.data(), clock.next());
}

void noop_callback(void *, uint32_t, kelvane_timestamp, const void *) {}

std::vector<kelvane_handle *> handles; /* released at the end */

kelvane_handle *bare_reader(const std::string &name)
{
	kelvane_handle *h = kelvane_subscribe(name.c_str(), 0, nullptr, nullptr);
	handles.push_back(h);
	return h;
}

/* ---- write ---------------------------------------------------------- */

void bench_write()
{
	for (uint32_t size : {16u, 256u}) {
		std::string sz = std::to_string(size) + " B";
		std::string now_row = "write " + sz + ", stamped now, no subscribers";
		std::string own_row = "write " + sz + ", caller's timestamp";
		if (!row_wanted(now_row) && !row_wanted(own_row))
			continue;
		uint32_t idx = create_cache("write" + std::to_string(size), size, ring_slots);
		auto payload = std::make_shared<std::vector<unsigned char>>(size, 0xa5);
		auto ring = std::make_shared<BareRing>(size, ring_slots);
		auto clock = std::make_shared<Clock>(1);
		Op *ours_now = loop_op(now_row, [=](uint64_t) {
			benchmark::DoNotOptimize(kelvane_write(idx, 0, payload->data(), {0, 0}));
		});
		Op *bare_now = loop_op("bare publish+memcpy+clock " + sz, [=](uint64_t) {
			bare_publish(*ring, payload->data(), 0, true);
		});
		Op *ours_own = loop_op(own_row, [=](uint64_t) {
			benchmark::DoNotOptimize(kelvane_write(idx, 0, payload->data(), clock->next()));
		});
		Op *bare_own = loop_op("bare publish+memcpy " + sz, [=](uint64_t i) {
			bare_publish(*ring, payload->data(), i, false);
		});
		/* The baselines take a test-and-set lock, as any ring with several
		 * writers must (the store's writers share one too); beside them,
		 * what a ring with a single writer could skip. */
		Op *unlocked_own = loop_op("bare publish+memcpy, no lock " + sz, [=](uint64_t i) {
			bare_publish_single_writer(*ring, payload->data(), i, false);
		});
		const std::string unlocked_row = "  beside: the same bare write without its lock, " + sz;
		Op *copy = make_op<CopyFloor>(size);
		Op *clk = make_op<ClockFloor>();
		if (row_wanted(now_row))
			later([=] {
				std::vector<double> f;
				Comparison c = compare(ours_now, bare_now, {clk, copy}, &f);
				add_ratio_row(now_row, c, "bare publish+memcpy+clock", 1.15, true,
				              {f[0] + f[1], "clock + copy of payload and stamp"});
			});
		if (row_wanted(own_row))
			later([=] {
				std::vector<std::vector<double>> s;
				auto m = measure_interleaved({ours_own, bare_own, unlocked_own, copy}, &s);
				add_ratio_row(own_row, {m[0], m[1], median_ratio(s[0], s[1])},
				              "bare publish+memcpy", 1.5, true,
				              {m[3], "copy of payload and stamp"});
				add_info_ratio_row(unlocked_row, m[0], m[2], median_ratio(s[0], s[2]),
				                   "bare publish+memcpy, no lock");
			});
	}
}

void callback_row(const std::string &row, const std::vector<Op *> &ops, Op *call);

const std::string first_callback_row = "first no-op data callback (write 16 B, 0 -> 1 subscriber)";
const std::string further_callback_row = "each further no-op data callback (1/4/16 subscribers)";

void bench_callbacks()
{
	const std::string row = further_callback_row;
	if (!row_wanted(first_callback_row) && !row_wanted(further_callback_row))
		return;
	const int counts[] = {0, 1, 4, 16};
	std::vector<Op *> ops;
	for (int k : counts) {
		std::string name = "callbacks" + std::to_string(k);
		uint32_t idx = create_cache(name, 16, ring_slots);
		for (int i = 0; i < k; i++)
			handles.push_back(kelvane_subscribe(name.c_str(), 0, noop_callback,
			                                    (void *)(uintptr_t)(i + 1)));
		auto payload = std::make_shared<std::vector<unsigned char>>(16, 0xa5);
		auto clock = std::make_shared<Clock>(1);
		ops.push_back(loop_op("write 16 B, " + std::to_string(k) + " no-op callbacks", [=](uint64_t) {
			benchmark::DoNotOptimize(kelvane_write(idx, 0, payload->data(), clock->next()));
		}));
	}
	Op *call = make_op<IndirectCallFloor>();
	later([=] { callback_row(row, ops, call); });
}

/* Least-squares slope of time over subscriber count. */
double slope_over(const int *counts, const double *t, size_t n)
{
	double kbar = 0, tbar = 0;
	for (size_t i = 0; i < n; i++) {
		kbar += counts[i] / (double)n;
		tbar += t[i] / (double)n;
	}
	double num = 0, den = 0;
	for (size_t i = 0; i < n; i++) {
		num += (counts[i] - kbar) * (t[i] - tbar);
		den += (counts[i] - kbar) * (counts[i] - kbar);
	}
	return num / den;
}

/* The first callback: the write with one subscriber minus the write with
 * none; each further one: the least-squares slope over 1, 4 and 16
 * subscribers. Both per repetition (its four blocks ran side by side),
 * then the median. */
void callback_row(const std::string &, const std::vector<Op *> &ops, Op *call)
{
	const int counts[] = {1, 4, 16};
	std::vector<std::vector<double>> s;
	std::vector<Op *> timed = ops;
	timed.push_back(call);
	auto m = measure_interleaved(timed, &s);
	std::vector<double> firsts, slopes;
	for (size_t r = 0; r < s[0].size(); r++) {
		firsts.push_back(s[1][r] - s[0][r]);
		double t[3] = {s[1][r], s[2][r], s[3][r]};
		slopes.push_back(slope_over(counts, t, 3));
	}
	double first = median(firsts), slope = median(slopes);
	Limit floor = {m[4], "indirect call"};
	char ours[48], base[96];
	if (row_wanted(first_callback_row)) {
		ours[0] = 0;
		snprintf(base, sizeof base, "0/1 subscribers: %s / %s", fmt_ns(m[0]).c_str(),
		         fmt_ns(m[1]).c_str());
		add_ns_row(first_callback_row, first, ours, base, 5.0, floor);
	}
	if (row_wanted(further_callback_row)) {
		snprintf(ours, sizeof ours, "/subscriber");
		snprintf(base, sizeof base, "1/4/16: %s / %s / %s", fmt_ns(m[1]).c_str(),
		         fmt_ns(m[2]).c_str(), fmt_ns(m[3]).c_str());
		add_ns_row(further_callback_row, slope, ours, base, 2.0, floor);
	}
}

/* ---- read ----------------------------------------------------------- */

void bench_read()
{
	for (uint32_t size : {16u, 256u}) {
		std::string sz = std::to_string(size) + " B";
		std::string name = "read" + std::to_string(size);
		if (!row_wanted("read oldest " + sz) && !row_wanted("read latest " + sz) &&
		    !row_wanted("read next " + sz))
			continue;
		uint32_t idx = create_cache(name, size, ring_slots);
		Clock clock;
		fill(idx, size, ring_slots * 2, clock); /* full and wrapped */
		auto ring = std::make_shared<BareRing>(size, ring_slots);
		std::vector<unsigned char> p(size, 0x5a);
		for (uint32_t i = 0; i < ring_slots * 2; i++)
			bare_publish(*ring, p.data(), i, false);
		auto buf = std::make_shared<std::vector<unsigned char>>(size);
		Op *copy = make_op<CopyFloor>(size);

		struct ModeCase {
			int32_t mode;
			const char *label;
			BarePick pick;
		};
		for (ModeCase mc : {ModeCase{MODE_OLDEST, "oldest", BarePick::oldest},
		                    ModeCase{MODE_LATEST, "latest", BarePick::latest},
		                    ModeCase{MODE_NEXT, "next", BarePick::at}}) {
			std::string row = std::string("read ") + mc.label + " " + sz;
			if (!row_wanted(row))
				continue;
			kelvane_handle *h = bare_reader(name);
			int32_t mode = mc.mode;
			Op *ours = loop_op(row, [=](uint64_t) {
				kelvane_timestamp ts = {0, 0};
				int32_t r = kelvane_read(h, mode, &ts, buf->data());
				if (mode == MODE_NEXT && r == 0)
					h->last_idx = -1; /* read the newest: go round again */
				benchmark::DoNotOptimize(r);
			});
			/* MODE_NEXT walks the whole ring; so does its baseline. */
			auto cursor = std::make_shared<uint32_t>(0);
			BarePick pick = mc.pick;
			Op *bare = loop_op(std::string("bare seqlock read ") + mc.label + " " + sz, [=](uint64_t) {
				uint64_t stamp;
				uint32_t p = bare_read(*ring, pick, *cursor, buf->data(), &stamp);
				benchmark::DoNotOptimize(stamp);
				*cursor = p + 1 == ring_slots ? 0 : p + 1;
			});
			later([=] {
				std::vector<double> f;
				Comparison c = compare(ours, bare, {copy}, &f);
				add_ratio_row(row, c, "bare seqlock read", 1.3, true,
				              {f[0], "copy of payload and stamp"});
			});
		}
	}
}

/* MODE_CLOSEST over a full, wrapped ring of ordered stamps, at several
 * sizes: the search is logarithmic, the fixed costs are not. */
void bench_closest(uint32_t closest_slots)
{
	const std::string row =
	        "read MODE_CLOSEST, full " + std::to_string(closest_slots) + "-slot ring, 16 B";
	if (!row_wanted(row))
		return;
	const std::string cache = "closest" + std::to_string(closest_slots);
	uint32_t idx = create_cache(cache, 16, closest_slots);
	Clock clock;
	fill(idx, 16, closest_slots + closest_slots / 3, clock); /* full and wrapped */
	kelvane::cache *c = kelvane::lookup_idx(idx, 0);

	/* The baseline searches the very timestamps the ring holds. */
	auto tr = std::make_shared<TimestampRing>();
	uint32_t oldest, next_write;
	kelvane::cache_positions_once(c, &oldest, &next_write);
	tr->us.resize(closest_slots);
	for (uint32_t p = 0; p < closest_slots; p++)
		tr->us[p] = to_us(kelvane::entry_timestamp(c, p));
	tr->oldest = oldest;
	tr->count = kelvane::cache_nbr_entries(c);
	uint64_t first = tr->us[oldest];
	uint64_t last = tr->us[next_write == 0 ? closest_slots - 1 : next_write - 1];

	/* Requested times spread over the ring's span: exact hits and times
	 * between entries. Far more of them than a branch predictor can learn:
	 * cycled through a few thousand, the bare search at 16 slots learned
	 * the sequence and ran 5x faster than on requests it had not seen.
	 * Both sides walk the same array in the same order, so its loads (read
	 * in sequence, which the prefetcher hides) cost both the same. */
	auto reqs = std::make_shared<std::vector<uint64_t>>();
	std::mt19937_64 rng(42);
	std::uniform_int_distribution<uint64_t> dist(first, last);
	for (uint32_t i = 0; i < closest_requests; i++)
		reqs->push_back(dist(rng));

	kelvane_handle *h = bare_reader(cache);
	auto buf = std::make_shared<std::vector<unsigned char>>(16);
	/* Both sides must pick the same entries. */
	int mismatches = 0;
	const uint32_t checked = 4096;
	for (uint32_t i = 0; i < checked; i++) {
		uint64_t r = (*reqs)[i];
		kelvane_timestamp ts = {(uint32_t)(r / 1000000), (uint32_t)(r % 1000000)};
		kelvane_read(h, MODE_CLOSEST, &ts, buf->data());
		mismatches += (uint32_t)h->last_idx != bare_closest(*tr, r);
	}
	if (mismatches)
		fprintf(stderr, "kelvane_bench: MODE_CLOSEST and the bare search disagree on %d of %u requests\n",
		        mismatches, checked);

	Op *ours = loop_op(row, [=](uint64_t i) {
		uint64_t r = (*reqs)[i & (closest_requests - 1)];
		kelvane_timestamp ts = {(uint32_t)(r / 1000000), (uint32_t)(r % 1000000)};
		benchmark::DoNotOptimize(kelvane_read(h, MODE_CLOSEST, &ts, buf->data()));
	});
	Op *bare = loop_op("bare binary search " + std::to_string(closest_slots), [=](uint64_t i) {
		benchmark::DoNotOptimize(bare_closest(*tr, (*reqs)[i & (closest_requests - 1)]));
	});
	/* A search makes one dependent load per step: at best, every one of
	 * them hits the L1 cache. */
	uint32_t steps = 0;
	while ((1ull << steps) < closest_slots)
		steps++;
	Op *chain = make_op<LoadChainFloor>(4096);
	later([=] {
		char what[64];
		snprintf(what, sizeof what, "%u dependent L1 loads", steps);
		std::vector<double> f;
		Comparison c = compare(ours, bare, {chain}, &f);
		add_ratio_row(row, c, "bare binary search", 2.0, true, {f[0] * steps, what});
	});
}

KBENCH_NOINLINE void copy_window(void *dst, const void *src, size_t bytes, void *ts_dst,
                                 const void *ts_src, size_t ts_bytes)
{
	memcpy(dst, src, bytes);
	memcpy(ts_dst, ts_src, ts_bytes);
}

void bench_chunk()
{
	const std::string row = "chunk read 64 before + 64 after, 256 B";
	if (!row_wanted(row))
		return;
	constexpr uint32_t size = 256;
	uint32_t idx = create_cache("chunk", size, ring_slots);
	Clock clock;
	fill(idx, size, ring_slots * 2, clock);
	kelvane::cache *c = kelvane::lookup_idx(idx, 0);
	uint32_t oldest, next_write;
	kelvane::cache_positions_once(c, &oldest, &next_write);
	/* A requested time between two entries in the middle of the ring. */
	uint32_t mid = (oldest + ring_slots / 2) % ring_slots;
	kelvane_timestamp req = kelvane::entry_timestamp(c, mid);
	req.usec += 500;

	const size_t n = 2 * chunk_side;
	auto ts = std::make_shared<std::vector<kelvane_timestamp>>(n);
	auto buf = std::make_shared<std::vector<unsigned char>>(n * size);
	kelvane_handle *h = bare_reader("chunk");
	Op *ours = loop_op(row, [=](uint64_t) {
		(*ts)[0] = req;
		int32_t before = chunk_side, after = chunk_side;
		benchmark::DoNotOptimize(
		    kelvane_read_chunk(h, MODE_CLOSEST, ts->data(), buf->data(), &before, &after));
	});
	{
		(*ts)[0] = req;
		int32_t before = chunk_side, after = chunk_side;
		kelvane_read_chunk(h, MODE_CLOSEST, ts->data(), buf->data(), &before, &after);
		if (before != chunk_side || after != chunk_side)
			fprintf(stderr, "kelvane_bench: chunk read got %d + %d entries\n", before, after);
	}
	/* The same bytes from a ring of the same size, same place. */
	auto src = std::make_shared<std::vector<unsigned char>>((size_t)ring_slots * size, 0x5a);
	auto src_ts = std::make_shared<std::vector<kelvane_timestamp>>(ring_slots);
	size_t first = (mid + ring_slots - chunk_side + 1) % ring_slots;
	if (first + n > ring_slots)
		first = ring_slots - n;
	Op *bare = loop_op("memcpy of the same bytes", [=](uint64_t) {
		copy_window(buf->data(), src->data() + first * size, n * size, ts->data(),
		            src_ts->data() + first, n * sizeof(kelvane_timestamp));
	});
	later([=] {
		Comparison c = compare(ours, bare);
		add_ratio_row(row, c, "memcpy of the same bytes", 1.25, true, {c.base, "the memcpy itself"});
	});
}

/* A window of all but one of the entries a full ring holds, read again
 * and again (MODE_LATEST, N-2 before) while a writer on another CPU
 * writes entries of the same size flat out. Every entry the window copies
 * is overwritten within N-1 writes, so a read that checked its copy only
 * at the end was lapped on nearly every try; copying and checking in the
 * order the writer overwrites keeps it ahead. Judged: most tries succeed. */
void bench_window_under_writer()
{
	const auto &cpus = usable_cpus();
	for (uint32_t size : {16u, 256u}) {
		constexpr uint32_t slots = 4095;
		char row[112];
		snprintf(row, sizeof row, "window of %u entries (%u slots x %u B) under a flat-out writer",
		         slots - 2, slots, size);
		if (!row_wanted(row))
			continue;
		if (cpus.size() < 3) {
			add_skipped_row(row, "cross-core: needs 3 CPUs, has " + std::to_string(cpus.size()));
			continue;
		}
		std::string name = "window-writer" + std::to_string(size);
		uint32_t idx = create_cache(name, size, slots);
		Clock clock;
		fill(idx, size, slots, clock);
		kelvane_handle *h = bare_reader(name);
		int writer_cpu = cpus[2];
		std::string label = row;
		later([=] {
			std::atomic<bool> stop{false};
			std::atomic<uint64_t> writes{0};
			std::thread writer([&] {
				pin_to_cpu(writer_cpu);
				std::vector<unsigned char> p(size, 0x3c);
				Clock wc(1);
				uint64_t n = 0;
				while (!stop.load(std::memory_order_relaxed)) {
					kelvane_write(idx, 0, p.data(), wc.next());
					n++;
				}
				writes = n;
			});
			std::vector<unsigned char> buf((size_t)slots * size);
			std::vector<kelvane_timestamp> ts(slots);
			uint64_t tries = 0, good = 0;
			auto t0 = std::chrono::steady_clock::now();
			auto until = t0 + std::chrono::milliseconds((int)(options().block_ms * 40));
			while (std::chrono::steady_clock::now() < until) {
				int32_t before = (int32_t)slots - 2, after = 0;
				int32_t r = kelvane_read_chunk(h, MODE_LATEST, ts.data(), buf.data(), &before,
				                               &after);
				tries++;
				good += r >= 0 && before == (int32_t)slots - 2;
			}
			double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			stop = true;
			writer.join();
			char ours[64], base[64], ratio[32];
			snprintf(ours, sizeof ours, "%.0f windows/s", good / secs);
			snprintf(base, sizeof base, "%.0f tries/s, writer %.1f M writes/s", tries / secs,
			         writes.load() / secs / 1e6);
			snprintf(ratio, sizeof ratio, "%.2f succeed", tries ? (double)good / tries : 0.0);
			bool most = tries && good * 2 > tries;
			add_row(text_row(label, ours, base, ratio, ">= 0.50 succeed",
			                 most ? Verdict::holds : Verdict::fails));
		});
	}
}

/* ---- registry ------------------------------------------------------- */

void *published_table[8];
void *published = published_table;

void bench_lookup()
{
	const std::string row = "index lookup of a cache (lookup_idx)";
	if (!row_wanted(row))
		return;
	uint32_t idx = create_cache("lookup", 16, 2);
	Op *ours = loop_op(row, [=](uint64_t) { benchmark::DoNotOptimize(kelvane::lookup_idx(idx, 0)); });
	Op *bare = loop_op("liburcu read-side section", [=](uint64_t) {
		benchmark::DoNotOptimize(urcu_section(&published));
	});
	Op *chain = make_op<LoadChainFloor>(4096);
	later([=] {
		std::vector<double> f;
		Comparison c = compare(ours, bare, {chain}, &f);
		add_ratio_row(row, c, "urcu-bp read-side section", 2.0, true,
		              {2 * f[0], "2 dependent L1 loads"});
	});
}

/* ---- cross-core ----------------------------------------------------- */

void bench_latency()
{
	const std::string row = "publish -> read one-way latency, 2 pinned threads, 16 B";
	const std::string mc_row = "  peer: moodycamel ConcurrentQueue, same threads";
	const std::string md_row = "  peer: mutex + deque ring, same threads";
	if (!row_wanted(row) && !row_wanted(mc_row) && !row_wanted(md_row))
		return;
	const auto &cpus = usable_cpus();
	if (cpus.size() < 3) {
		std::string why = "cross-core: needs 3 CPUs, has " + std::to_string(cpus.size());
		add_skipped_row(row, why);
		return;
	}
	int partner = cpus[2];
	auto a2b = keep(std::make_shared<StoreChannel>("pingpong-a2b", ring_slots));
	auto b2a = keep(std::make_shared<StoreChannel>("pingpong-b2a", ring_slots));
	auto sa = keep(std::make_shared<SpscChannel>()), sb = keep(std::make_shared<SpscChannel>());
	auto ma = keep(std::make_shared<MoodycamelChannel>()), mb = keep(std::make_shared<MoodycamelChannel>());
	auto da = keep(std::make_shared<MutexDequeChannel>()), db = keep(std::make_shared<MutexDequeChannel>());
	Op *ours = make_op<PingPong<StoreChannel>>(row, a2b, b2a, partner);
	Op *spsc = make_op<PingPong<SpscChannel>>("Boost spsc_queue one-way", sa, sb, partner);
	Op *mc = make_op<PingPong<MoodycamelChannel>>("moodycamel one-way", ma, mb, partner);
	Op *md = make_op<PingPong<MutexDequeChannel>>("mutex+deque one-way", da, db, partner);
	Op *line = make_op<LineTransferFloor>(partner);
	later([=] {
		std::vector<std::vector<double>> s;
		auto m = measure_interleaved({ours, spsc, mc, md, line}, &s);
		add_ratio_row(row, {m[0], m[1], median_ratio(s[0], s[1])}, "Boost spsc_queue", 1.1, true,
		              {m[4], "one cache line, one way"});
		add_info_ratio_row(mc_row, m[0], m[2], median_ratio(s[0], s[2]), "moodycamel");
		add_info_ratio_row(md_row, m[0], m[3], median_ratio(s[0], s[3]), "mutex + deque");
	});
}

void bench_readers()
{
	/* Three readers polling back to back on three other CPUs, against the
	 * bare sequence-lock ring under the same three readers. */
	struct ModeCase {
		int32_t mode;
		const char *label;
	};
	const auto &cpus = usable_cpus();
	for (ModeCase mc : {ModeCase{MODE_LATEST, "MODE_LATEST"}, ModeCase{MODE_NEXT, "MODE_NEXT"}}) {
		std::string row = std::string("writer throughput, 3 readers polling ") + mc.label + ", 16 B";
		if (!row_wanted(row))
			continue;
		if (cpus.size() < 5) {
			add_skipped_row(row, "cross-core: needs 5 CPUs, has " + std::to_string(cpus.size()));
			continue;
		}
		std::vector<int> readers = {cpus[2], cpus[3], cpus[4]};
		std::string cache = std::string("readers-") + mc.label;
		Op *loaded = make_op<WriterUnderReaders>(row, cache.c_str(), mc.mode, readers,
		                                         options().reader_pace_ns);
		Op *bare = make_op<BareWriterUnderReaders>("bare writer, 3 readers " + std::string(mc.label),
		                                           readers, options().reader_pace_ns);
		Op *line = make_op<LineTransferFloor>(cpus[2]);
		later([=] {
			std::vector<double> f;
			Comparison c = compare(loaded, bare, {line}, &f);
			add_ratio_row(row, c, "bare ring, same readers", 0.8, false,
			              {f[0], "one cache line, one way, per write"});
		});
	}

	/* Three readers doing what used to hold the writer up: MODE_CLOSEST
	 * over a full 1M-slot ring and chunk reads of the whole ring. */
	const std::string long_row = "writer throughput, 3 readers: closest on a full 1M-slot ring + whole-ring chunks";
	const std::string tail_row = "writer p99.9 per write, same readers";
	if (!row_wanted(long_row) && !row_wanted(tail_row))
		return;
	if (cpus.size() < 5) {
		add_skipped_row(long_row, "cross-core: needs 5 CPUs, has " + std::to_string(cpus.size()));
		return;
	}
	/* Throughput is timed by count over each block; the tail row times
	 * every write, in blocks of its own. */
	const std::vector<int> long_readers = {cpus[2], cpus[3], cpus[4]};
	WriterUnderLongReaders *loaded =
	        make_op<WriterUnderLongReaders>(long_row, "long-readers", long_readers, false);
	WriterUnderLongReaders *alone = make_op<WriterUnderLongReaders>(
	        "writer alone, 1M-slot ring", "long-readers", std::vector<int>{}, false);
	WriterUnderLongReaders *loaded_timed = make_op<WriterUnderLongReaders>(
	        "writer timed per write, same readers", "long-readers", long_readers, true);
	WriterUnderLongReaders *alone_timed = make_op<WriterUnderLongReaders>(
	        "writer alone timed per write, 1M-slot ring", "long-readers", std::vector<int>{}, true);
	later([=] {
		loaded->clear_counts();
		alone->clear_counts();
		loaded_timed->clear_counts();
		alone_timed->clear_counts();
		Comparison c = compare(loaded, alone);
		add_ratio_row(long_row, c, "writer alone", 0.9, false,
		              {c.base, "the writer alone (its ring is far larger than the caches)"});
		compare(loaded_timed, alone_timed);
		double pl = loaded_timed->p999_ns(), pa = alone_timed->p999_ns();
		Row r;
		r.name = tail_row;
		r.has_figure = true;
		r.figure = pa > 0 ? pl / pa : 0.0;
		r.ours_ns = pl;
		r.base_ns = pa;
		r.base_name = "writer alone";
		r.sense = 1;
		r.goal_value = 2.0;
		r.limit = {pa, "the writer alone"};
		add_row(r);
		add_row(text_row("  reads done meanwhile (closest / chunks / overtaken -11)",
		                 loaded->reads_text(), "", "", "-", Verdict::info));
	});
}

/* ---- memory --------------------------------------------------------- */

void bench_memory()
{
	struct Geometry {
		uint32_t size, slots;
	};
	for (Geometry g : {Geometry{16, 2}, Geometry{16, 4096}, Geometry{256, 4096}, Geometry{16, 65536}}) {
		char row[96];
		snprintf(row, sizeof row, "ring memory, %u slots x %u B", g.slots, g.size);
		if (!row_wanted(row))
			continue;
		std::string name = "memory" + std::to_string(g.size) + "x" + std::to_string(g.slots);
		create_cache(name, 0, 0); /* the record first, so only the ring is counted */
		long blocks0 = kvp_user_live_allocations();
		struct mallinfo2 h0 = mallinfo2();
		uint32_t idx = create_cache(name, g.size, g.slots);
		struct mallinfo2 h1 = mallinfo2();
		long blocks = kvp_user_live_allocations() - blocks0;
		kelvane::cache *c = kelvane::lookup_idx(idx, 0);
		/* What the ring asked the allocator for (kvp_zalloc_large rounds
		 * to 64 bytes), from the record's own geometry. */
		uint64_t asked = (uint64_t)c->max_entries * sizeof(kelvane::entry) +
		                 (((uint64_t)c->max_entries * c->entry_size + 63) & ~63ull);
		uint64_t heap = (h1.uordblks + h1.hblkhd) - (h0.uordblks + h0.hblkhd);
		uint64_t budget = (uint64_t)g.slots * (g.size + 16) + 256;
		char ours[96], base[96], ratio[32];
		snprintf(ours, sizeof ours, "%ld allocs, %" PRIu64 " B (heap %" PRIu64 " B)", blocks, asked, heap);
		snprintf(base, sizeof base, "budget %" PRIu64 " B", budget);
		snprintf(ratio, sizeof ratio, "%.3fx", (double)asked / (double)budget);
		describe_baseline(row, "the ring's budget: slots x (entry size + 16 B) + 256 B, against "
		                       "what the ring asked the allocator for (its stamps array and "
		                       "its payload block)");
		bool ok = blocks == 2 && asked <= budget;
		char least[64];
		snprintf(least, sizeof least, "%" PRIu64 " B: payloads and 8-byte stamps",
		         (uint64_t)g.slots * (g.size + 8));
		add_row(text_row(row, ours, base, ratio, "2 allocs, <= budget",
		                 ok ? Verdict::holds : Verdict::fails, {0, least}));
	}
}

/* Each baseline's exact definition, printed under the table. */
void describe_baselines()
{
	describe_baseline("urcu-bp read-side section",
	                  "urcu_bp_read_lock(), rcu_dereference() of one published pointer, "
	                  "urcu_bp_read_unlock(), out of line (baselines.h urcu_section)");
	describe_baseline("bare publish+memcpy",
	                  "test-and-set spin lock, sequence counter made odd, memcpy of the payload "
	                  "(run-time size) into the slot and its 8-byte stamp, two u32 positions "
	                  "moved, counter made even, lock released; one ring of the same slots, "
	                  "out of line (baselines.h bare_publish)");
	describe_baseline("bare publish+memcpy+clock",
	                  "bare publish+memcpy with its stamp from clock_gettime(CLOCK_MONOTONIC), "
	                  "as a write stamped now takes it");
	describe_baseline("bare publish+memcpy, no lock",
	                  "bare publish+memcpy without the test-and-set lock: what only a ring with "
	                  "a single writer may skip (the store's writers share a lock; shown for "
	                  "what the lock costs, not judged)");
	describe_baseline("bare seqlock read",
	                  "one sequence counter read with acquire (retried while odd), two u32 "
	                  "positions, memcpy of one slot (run-time size) and its 8-byte stamp, an "
	                  "acquire fence, the counter compared; oldest, latest, or the slot after "
	                  "the last (walking the ring as MODE_NEXT does), out of line "
	                  "(baselines.h bare_read)");
	describe_baseline("bare binary search",
	                  "bisection over a wrapped array of the ring's own timestamps in us "
	                  "(8 bytes each) for the nearest one, ties to the newer; the same 2^20 "
	                  "pseudo-random requested times in the same order as the store's reads, "
	                  "out of line (baselines.h bare_closest)");
	describe_baseline("memcpy of the same bytes",
	                  "two memcpy calls: the 128 payloads as one block and their 128 8-byte "
	                  "stamps as another, from a ring-sized source at the same place");
	describe_baseline("Boost spsc_queue",
	                  "boost::lockfree::spsc_queue ping-pong between the same two pinned "
	                  "threads; half the round trip");
	describe_baseline("moodycamel", "moodycamel::ConcurrentQueue, the same ping-pong");
	describe_baseline("mutex + deque", "std::mutex around a std::deque, the same ping-pong");
	describe_baseline("bare ring, same readers",
	                  "bare_publish on a bare ring while the same three pinned threads poll it "
	                  "with bare_read (latest); throughput as writes per block");
	describe_baseline("writer alone",
	                  "the same writer on the same 1M-slot cache with no reader running; "
	                  "throughput as writes per block (the tail row: each write timed by two "
	                  "steady_clock reads, in blocks of their own)");
	describe_baseline(first_callback_row,
	                  "the same 16 B write with 0 and with 1 no-op callback subscriber, timed "
	                  "side by side: their difference");
	describe_baseline(further_callback_row,
	                  "least-squares slope of the write's time over 1, 4 and 16 no-op callback "
	                  "subscribers");
}

std::string cpu_model()
{
	std::ifstream f("/proc/cpuinfo");
	std::string line;
	while (std::getline(f, line))
		if (line.rfind("model name", 0) == 0) {
			size_t p = line.find(':');
			return p == std::string::npos ? line : line.substr(p + 2);
		}
	return "unknown CPU";
}

void usage()
{
	fprintf(stderr, "usage: kelvane_bench [--quick | --smoke] [--runs N] [--reps N] [--block-ms M] "
	                "[--filter TEXT] [--reader-pace-ns N] [--strict] [--run-op NAME N] "
	                "[--gbench [flags]]\n");
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	std::vector<char *> gbench_args = {argv[0]};
	std::string run_op;
	uint64_t run_op_count = 0;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (o.gbench)
			gbench_args.push_back(argv[i]);
		else if (a == "--quick")
			o.reps = 5, o.block_ms = 1.0, o.runs = 1;
		else if (a == "--smoke")
			o.reps = 1, o.block_ms = 0.05, o.runs = 1;
		else if (a == "--runs" && i + 1 < argc)
			o.runs = std::max(1, atoi(argv[++i]));
		else if (a == "--reps" && i + 1 < argc)
			o.reps = std::max(1, atoi(argv[++i]));
		else if (a == "--block-ms" && i + 1 < argc)
			o.block_ms = std::max(0.01, atof(argv[++i]));
		else if (a == "--filter" && i + 1 < argc)
			o.filter = argv[++i];
		else if (a == "--run-op" && i + 2 < argc)
			run_op = argv[++i], run_op_count = strtoull(argv[++i], nullptr, 0);
		else if (a == "--reader-pace-ns" && i + 1 < argc)
			o.reader_pace_ns = strtoull(argv[++i], nullptr, 0);
		else if (a == "--strict")
			o.strict = true;
		else if (a == "--gbench")
			o.gbench = true;
		else
			usage();
	}
	set_options(o);

	const auto &cpus = usable_cpus();
	printf("kelvane_bench: %s, %zu usable CPUs", cpu_model().c_str(), cpus.size());
	if (cpus.size() >= 3 && pin_to_cpu(cpus[1]))
		printf(", measuring thread pinned to CPU %d, partner on CPU %d", cpus[1], cpus[2]);
	printf("\n");
	if (cpus.size() < 3)
		printf("fewer than 3 CPUs: the cross-core cases are skipped\n");
	else if (cpus.size() < 5)
		printf("fewer than 5 CPUs: the cases of a writer under three readers are skipped\n");
	fflush(stdout);

	if (kelvane::channels_create(1) != 0) {
		fprintf(stderr, "kelvane_bench: no memory for the channel table\n");
		return 2;
	}

	bench_memory();
	bench_lookup();
	bench_write();
	bench_callbacks();
	bench_read();
	for (uint32_t slots : {16u, 256u, 4096u, 65536u, 1u << 20})
		bench_closest(slots);
	bench_chunk();
	bench_window_under_writer();
	bench_latency();
	bench_readers();

	if (!run_op.empty()) {
		/* For profilers: n operations of one op, nothing timed. */
		for (auto &op : all_ops)
			if (op->name() == run_op) {
				op->setup();
				op->run(run_op_count);
				op->teardown();
			}
	} else if (o.gbench) {
		int gargc = (int)gbench_args.size();
		benchmark::Initialize(&gargc, gbench_args.data());
		for (auto &op : all_ops) {
			Op *p = op.get();
			benchmark::RegisterBenchmark(p->name().c_str(), [p](benchmark::State &st) {
				p->setup();
				while (st.KeepRunningBatch(64))
					p->run(64);
				p->teardown();
			});
		}
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		printf("\n");
	}

	int failed = 0;
	if (run_op.empty()) {
		/* Let the CPU leave its idle clock before the first block. */
		spin_for((uint64_t)(o.block_ms * o.reps * 4e6 < 3e8 ? o.block_ms * o.reps * 4e6 : 3e8));
		for (int run = 0; run < o.runs; run++)
			for (auto &m : measurements)
				m();
		describe_baselines();
		failed = print_table();
	}

	all_ops.clear();
	kept.clear();
	for (kelvane_handle *h : handles)
		kelvane_unsubscribe(h, nullptr, nullptr);
	for (uint32_t i = 0; i < kelvane::nbr_channels; i++)
		kelvane::channel_release_caches(&kelvane::caches[i]);
	kelvane::channels_free();
	return o.strict && failed ? 1 : 0;
}
