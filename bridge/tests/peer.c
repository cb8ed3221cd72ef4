/*
 * bridge/tests/peer.c - a user-space edition store of its own, a bridge on
 * it and one end of an exchange: the producer writes a cache, the consumer
 * follows the cache the bridge imported and checks every entry.
 *
 * Entries are self-describing, so the consumer needs nothing but what it
 * reads: entry i carries i and the producer's monotonic write time in its
 * first 16 bytes, then bytes (i * 31 + j) & 0xff, and is stamped
 * 1000000 + i / 10^6 seconds and i % 10^6 microseconds.
 *
 * usage: kelvane-bridge-peer producer|consumer [peer options] -- [bridge options]
 *   --cache NAME --size BYTES --depth SLOTS   the cache (producer; channel 0)
 *   --count N        producer: entries to write (then idle); consumer: stop
 *                    once entry N-1 arrived
 *   --rate R         producer: entries per second (0: as fast as possible)
 *   --start-delay-ms producer: wait before writing (for discovery)
 *   --burst B        producer: write in bursts of B back to back
 *   --report FILE    where the end report goes (default stdout)
 *   --trace FILE     where each entry's stage times go (trace.h; for
 *                    bench.sh): "seq" then, producer, its write, the
 *                    export's wake, read and send; consumer, the import's
 *                    take and store, its own wake and read (ns, 0: none).
 *                    Entry i is the exporter's seq i + 1: the exporter
 *                    starts at the cache's first entry
 *   --extra-import CH:GLOB  a second bridge on the same store (two bridges
 *                    of one machine) that imports CH:GLOB and exports
 *                    nothing, otherwise as the first; reported as extra_*
 *   --restart-at-ms T --down-ms D   stop the bridge T ms after the start
 *                    and start a new one D ms later, on the same store
 *                    (which the producer goes on writing)
 * The program ends on SIGTERM or, for the consumer, at entry N-1, and
 * prints "key=value" lines.
 */
#include "../args.h"
#include "../store_link.h"
#include "../trace.h"

#include "kelvane/host.h"
#include "kelvane/kelvane.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct peer {
	int producer;
	char cache[STORE_LINK_NAME_LEN];
	uint32_t size, depth;
	uint64_t count, rate, burst;
	int start_delay_ms;
	const char *report;
	const char *trace;
	uint64_t *write_ns, *woke_ns, *read_ns; /* by entry, with --trace */
	struct bridge *b; /* under b_lock: a restart replaces it */
	pthread_mutex_t b_lock;
	int restart_at_ms, down_ms;
	const char *extra_import;
	struct bridge *b2; /* the extra bridge */
	int restart_pending, restarts;
	struct bridge_counters prior; /* of the bridges before a restart */
	atomic_int stop;
	/* results */
	uint64_t written, received, bad, out_of_order, first, last, local_lost;
	uint8_t *seen; /* consumer: one byte per index below count */
	uint64_t *lat_ns;
	uint64_t nbr_lat;
	uint64_t t_first, t_last;
	int error;
};

/* Stores before the exact loss count lack it; the report says which this is. */
extern int32_t kelvane_lost(struct kelvane_handle *handle) __attribute__((weak));

/* Makes the running bridge's bridge_run return for good. */
static void stop_bridge(struct peer *p)
{
	pthread_mutex_lock(&p->b_lock);
	p->restart_pending = 0;
	if (p->b)
		bridge_stop(p->b);
	pthread_mutex_unlock(&p->b_lock);
}

static uint64_t mono_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void stamp_of(uint64_t i, uint32_t *sec, uint32_t *usec)
{
	*sec = 1000000u + (uint32_t)(i / 1000000u);
	*usec = (uint32_t)(i % 1000000u);
}

static void fill(uint8_t *buf, uint32_t size, uint64_t i)
{
	uint64_t t = mono_ns();
	memcpy(buf, &i, 8);
	memcpy(buf + 8, &t, 8);
	for (uint32_t j = 16; j < size; j++)
		buf[j] = (uint8_t)(i * 31 + j);
}

static void *produce(void *arg)
{
	struct peer *p = arg;
	struct store_writer w;
	uint8_t *buf = malloc(p->size);
	int r = buf ? store_writer_open(0, p->cache, p->size, p->depth, &w)
	            : -ENOMEM;
	if (r < 0) {
		fprintf(stderr, "peer: cannot make %s: %s\n", p->cache, strerror(-r));
		p->error = 1;
		free(buf);
		stop_bridge(p);
		return NULL;
	}
	usleep((useconds_t)p->start_delay_ms * 1000);
	uint64_t t0 = mono_ns();
	for (uint64_t i = 0; i < p->count && !atomic_load(&p->stop); i++) {
		if (p->rate) {
			/* Paced against the start, a burst at a time. */
			uint64_t due = t0 + (i / p->burst) * p->burst * 1000000000u / p->rate;
			while (mono_ns() < due && !atomic_load(&p->stop))
				usleep(due - mono_ns() > 2000000 ? 1000 : 50);
		}
		uint32_t sec, usec;
		stamp_of(i, &sec, &usec);
		fill(buf, p->size, i);
		if (p->write_ns)
			memcpy(&p->write_ns[i], buf + 8, 8);
		if (store_writer_put(&w, buf, sec, usec) < 0) {
			p->error = 1;
			break;
		}
		p->written = i + 1;
	}
	/* Stay up: the bridge keeps serving the ring's history. */
	while (!atomic_load(&p->stop))
		usleep(10000);
	store_writer_close(&w);
	free(buf);
	return NULL;
}

/* Whether entry buf, stamped sec.usec, is a well-formed entry; its index. */
static int check_entry(const struct peer *p, const uint8_t *buf, uint32_t sec, uint32_t usec,
                       uint64_t *index)
{
	uint64_t i;
	memcpy(&i, buf, 8);
	uint32_t s, u;
	stamp_of(i, &s, &u);
	if (s != sec || u != usec)
		return 0;
	for (uint32_t j = 16; j < p->size; j++)
		if (buf[j] != (uint8_t)(i * 31 + j))
			return 0;
	*index = i;
	return 1;
}

static void *consume(void *arg)
{
	struct peer *p = arg;
	struct store_follow f;
	/* The import makes the cache on its first sample. */
	while (!atomic_load(&p->stop)) {
		if (store_follow_open(0, p->cache, &f) == 0)
			break;
		usleep(2000);
	}
	if (atomic_load(&p->stop))
		return NULL;
	if (f.entry_size != p->size) {
		fprintf(stderr, "peer: %s has %u-byte entries, expected %u\n", p->cache,
		        f.entry_size, p->size);
		p->error = 1;
		store_follow_close(&f);
		stop_bridge(p);
		return NULL;
	}
	uint8_t *buf = malloc(f.entry_size);
	int have_last = 0;
	uint64_t woke = mono_ns();
	while (buf && !atomic_load(&p->stop)) {
		uint32_t sec, usec;
		int r = store_follow_next(&f, buf, &sec, &usec);
		if (r < 0) {
			p->error = 1;
			break;
		}
		if (r == 0) {
			store_follow_wait(&f, 50);
			woke = mono_ns();
			continue;
		}
		int64_t lost = store_follow_lost(&f);
		if (lost > 0)
			p->local_lost += (uint64_t)lost; /* this end fell behind its own ring */
		uint64_t now = mono_ns(), i, t_write;
		if (!check_entry(p, buf, sec, usec, &i)) {
			p->bad++;
			continue;
		}
		memcpy(&t_write, buf + 8, 8);
		if (p->received == 0)
			p->t_first = now;
		p->t_last = now;
		if (have_last && i <= p->last)
			p->out_of_order++;
		if (p->received == 0)
			p->first = i;
		p->last = i;
		have_last = 1;
		p->received++;
		if (i < p->count)
			p->seen[i] = 1;
		if (p->read_ns && i < p->count) {
			p->woke_ns[i] = woke;
			p->read_ns[i] = now;
		}
		if (p->nbr_lat < p->count)
			p->lat_ns[p->nbr_lat++] = now - t_write;
		if (i + 1 == p->count)
			break;
	}
	free(buf);
	store_follow_close(&f);
	stop_bridge(p);
	return NULL;
}

static void *restart_timer(void *arg)
{
	struct peer *p = arg;
	for (int ms = 0; ms < p->restart_at_ms && !atomic_load(&p->stop); ms += 10)
		usleep(10000);
	pthread_mutex_lock(&p->b_lock);
	if (!atomic_load(&p->stop) && p->b) {
		p->restart_pending = 1;
		bridge_stop(p->b);
	}
	pthread_mutex_unlock(&p->b_lock);
	return NULL;
}

/* The extra bridge's run: whichever bridge takes the stopping signal, the
 * other stops with it. */
static void *run_extra(void *arg)
{
	struct peer *p = arg;
	bridge_run(p->b2);
	stop_bridge(p);
	return NULL;
}

static void add_counters(struct bridge_counters *sum, const struct bridge_counters *c)
{
	sum->exported += c->exported;
	sum->export_lost += c->export_lost;
	sum->export_dropped += c->export_dropped;
	sum->imported += c->imported;
	sum->import_lost += c->import_lost;
	sum->dds_lost += c->dds_lost;
	sum->rejected += c->rejected;
	sum->duplicates += c->duplicates;
	sum->unknown_gaps += c->unknown_gaps;
	sum->deadline_missed += c->deadline_missed;
	sum->liveliness_lost += c->liveliness_lost;
}

static int cmp_u64(const void *a, const void *b)
{
	uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
	return x < y ? -1 : x > y;
}

static void report(struct peer *p, FILE *out)
{
	struct bridge_counters c;
	bridge_get_counters(p->b, &c);
	add_counters(&c, &p->prior);
	fprintf(out, "restarts=%d\n", p->restarts);
	if (p->producer) {
		fprintf(out, "written=%llu\n", (unsigned long long)p->written);
		/* What the ring holds now: the newest depth entries. */
		uint64_t held = p->written < p->depth ? p->written : p->depth;
		fprintf(out, "ring_first=%llu\n", (unsigned long long)(p->written - held));
	} else {
		char format[BRIDGE_FORMAT_LEN];
		if (bridge_import_format(p->b, 0, p->cache, format, sizeof format) > 0)
			fprintf(out, "format=%s\n", format);
		uint64_t missing = 0, after_first = 0, tail_missing = 0, tail_from = p->count > p->depth
		                                                        ? p->count - p->depth
		                                                        : 0;
		for (uint64_t i = 0; i < p->count; i++)
			if (!p->seen[i]) {
				missing++;
				after_first += p->received && i > p->first;
				tail_missing += i >= tail_from;
			}
		fprintf(out, "received=%llu\nbad=%llu\nout_of_order=%llu\n",
		        (unsigned long long)p->received, (unsigned long long)p->bad,
		        (unsigned long long)p->out_of_order);
		fprintf(out, "first=%llu\nlast=%llu\nmissing=%llu\nmissing_after_first=%llu\n",
		        (unsigned long long)p->first, (unsigned long long)p->last,
		        (unsigned long long)missing, (unsigned long long)after_first);
		fprintf(out, "tail_missing=%llu\nlocal_lost=%llu\n", (unsigned long long)tail_missing,
		        (unsigned long long)p->local_lost);
		/* The newest index missing: what a cut lost must be older than
		 * what the producer's ring held when the link came back. */
		uint64_t newest_missing = 0;
		for (uint64_t i = p->count; i-- > 0;)
			if (!p->seen[i]) {
				newest_missing = i + 1;
				break;
			}
		fprintf(out, "newest_missing_plus1=%llu\n", (unsigned long long)newest_missing);
		if (p->nbr_lat) {
			qsort(p->lat_ns, p->nbr_lat, sizeof *p->lat_ns, cmp_u64);
			double pct[] = {50, 90, 99, 99.9};
			const char *names[] = {"p50", "p90", "p99", "p999"};
			for (int k = 0; k < 4; k++) {
				uint64_t at = (uint64_t)(pct[k] / 100.0 * (double)(p->nbr_lat - 1));
				fprintf(out, "lat_%s_us=%.1f\n", names[k], p->lat_ns[at] / 1000.0);
			}
		}
		if (p->received > 1 && p->t_last > p->t_first)
			fprintf(out, "rate_per_s=%.0f\n",
			        (double)(p->received - 1) * 1e9 / (double)(p->t_last - p->t_first));
	}
	fprintf(out, "exported=%llu\nexport_lost=%llu\nexport_dropped=%llu\n",
	        (unsigned long long)c.exported, (unsigned long long)c.export_lost,
	        (unsigned long long)c.export_dropped);
	fprintf(out, "imported=%llu\nimport_lost=%llu\ndds_lost=%llu\nrejected=%llu\nduplicates=%llu\n"
	             "unknown_gaps=%llu\n",
	        (unsigned long long)c.imported, (unsigned long long)c.import_lost,
	        (unsigned long long)c.dds_lost, (unsigned long long)c.rejected,
	        (unsigned long long)c.duplicates, (unsigned long long)c.unknown_gaps);
	fprintf(out, "readers=%llu\nlocal_subscribers=%llu\n", (unsigned long long)c.readers,
	        (unsigned long long)c.local_subscribers);
	fprintf(out, "deadline_missed=%llu\nliveliness_lost=%llu\n",
	        (unsigned long long)c.deadline_missed, (unsigned long long)c.liveliness_lost);
	if (p->b2) {
		struct bridge_counters x;
		bridge_get_counters(p->b2, &x);
		fprintf(out, "extra_exported=%llu\nextra_imported=%llu\n",
		        (unsigned long long)x.exported, (unsigned long long)x.imported);
	}
	fprintf(out, "store_counts_losses=%d\n", kelvane_lost ? 1 : 0);
	fprintf(out, "error=%d\n", p->error);
}

static void write_trace(const struct peer *p, FILE *out)
{
	for (uint64_t i = 0; i < p->count; i++) {
		uint64_t seq = i + 1;
		if (p->producer)
			fprintf(out, "%llu %llu %llu %llu %llu\n", (unsigned long long)seq,
			        (unsigned long long)p->write_ns[i],
			        (unsigned long long)bridge_trace_get(BRIDGE_STAGE_EXPORT_WOKE, seq),
			        (unsigned long long)bridge_trace_get(BRIDGE_STAGE_EXPORT_READ, seq),
			        (unsigned long long)bridge_trace_get(BRIDGE_STAGE_EXPORT_SENT, seq));
		else
			fprintf(out, "%llu %llu %llu %llu %llu\n", (unsigned long long)seq,
			        (unsigned long long)bridge_trace_get(BRIDGE_STAGE_IMPORT_TAKEN, seq),
			        (unsigned long long)bridge_trace_get(BRIDGE_STAGE_IMPORT_STORED, seq),
			        (unsigned long long)p->woke_ns[i], (unsigned long long)p->read_ns[i]);
	}
}

static int usage(void)
{
	fprintf(stderr, "usage: kelvane-bridge-peer producer|consumer [--cache NAME] [--size B] "
	                "[--depth N] [--count N] [--rate R] [--burst B] [--start-delay-ms MS] "
	                "[--report FILE] [--trace FILE] -- [bridge options]\n");
	return 1;
}

int main(int argc, char **argv)
{
	struct peer p;
	memset(&p, 0, sizeof p);
	strcpy(p.cache, "samples");
	p.size = 16;
	p.depth = 1000;
	p.count = 1000;
	p.burst = 1;
	if (argc < 2)
		return usage();
	p.producer = !strcmp(argv[1], "producer");
	if (!p.producer && strcmp(argv[1], "consumer"))
		return usage();
	int i = 2;
	for (; i < argc && strcmp(argv[i], "--"); i += 2) {
		if (i + 1 >= argc)
			return usage();
		const char *k = argv[i], *v = argv[i + 1];
		if (!strcmp(k, "--cache") && strlen(v) < sizeof p.cache)
			strcpy(p.cache, v);
		else if (!strcmp(k, "--size"))
			p.size = (uint32_t)strtoul(v, NULL, 10);
		else if (!strcmp(k, "--depth"))
			p.depth = (uint32_t)strtoul(v, NULL, 10);
		else if (!strcmp(k, "--count"))
			p.count = strtoull(v, NULL, 10);
		else if (!strcmp(k, "--rate"))
			p.rate = strtoull(v, NULL, 10);
		else if (!strcmp(k, "--burst"))
			p.burst = strtoull(v, NULL, 10);
		else if (!strcmp(k, "--start-delay-ms"))
			p.start_delay_ms = atoi(v);
		else if (!strcmp(k, "--report"))
			p.report = v;
		else if (!strcmp(k, "--trace"))
			p.trace = v;
		else if (!strcmp(k, "--extra-import"))
			p.extra_import = v;
		else if (!strcmp(k, "--restart-at-ms"))
			p.restart_at_ms = atoi(v);
		else if (!strcmp(k, "--down-ms"))
			p.down_ms = atoi(v);
		else
			return usage();
	}
	if (p.size < 16 || p.depth == 0 || p.count == 0 || p.burst == 0)
		return usage();
	/* The bridge's own options after "--"; argv[i] becomes its argv[0]. */
	struct bridge_config cfg;
	bridge_config_init(&cfg);
	int check;
	int r = i < argc ? bridge_parse_args(&cfg, argc - i, argv + i, &check, stderr)
	                 : (check = 0, 0);
	if (r)
		return r > 0 ? 0 : 1;

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &set, NULL);

	if (kelvane_host_load(1)) {
		fprintf(stderr, "peer: cannot load the store\n");
		return 1;
	}
	if (!p.producer) {
		p.seen = calloc(p.count, 1);
		p.lat_ns = calloc(p.count, sizeof *p.lat_ns);
		if (!p.seen || !p.lat_ns)
			return 1;
	}
	if (p.trace) {
		p.write_ns = calloc(p.count, sizeof *p.write_ns);
		p.woke_ns = calloc(p.count, sizeof *p.woke_ns);
		p.read_ns = calloc(p.count, sizeof *p.read_ns);
		if (!p.write_ns || !p.woke_ns || !p.read_ns || bridge_trace_start(p.count + 1))
			return 1;
	}
	pthread_t role;
	if (p.producer) {
		/* The cache must exist before the bridge's first scan. */
		struct store_writer w;
		if (store_writer_open(0, p.cache, p.size, p.depth, &w) < 0)
			return 1;
		store_writer_close(&w);
	}
	/* This program's store: its own, whatever else runs on the machine. */
	FILE *boot = fopen("/proc/sys/kernel/random/boot_id", "r");
	char id[40] = "";
	if (boot && fscanf(boot, "%39s", id) == 1)
		snprintf(cfg.store_id, sizeof cfg.store_id, "host:%s:%d", id, (int)getpid());
	if (boot)
		fclose(boot);
	pthread_mutex_init(&p.b_lock, NULL);
	p.b = bridge_start(&cfg, stderr);
	if (!p.b)
		return 1;
	pthread_t extra;
	if (p.extra_import) {
		struct bridge_config cfg2 = cfg;
		cfg2.nbr_exports = 0;
		cfg2.nbr_imports = 1;
		if (bridge_rule_parse(&cfg2.imports[0], p.extra_import))
			return usage();
		p.b2 = bridge_start(&cfg2, stderr);
		if (!p.b2 || pthread_create(&extra, NULL, run_extra, &p))
			return 1;
	}
	pthread_create(&role, NULL, p.producer ? produce : consume, &p);
	pthread_t timer;
	int timed = p.restart_at_ms > 0 && pthread_create(&timer, NULL, restart_timer, &p) == 0;
	for (;;) {
		bridge_run(p.b);
		pthread_mutex_lock(&p.b_lock);
		struct bridge *old = p.restart_pending ? p.b : NULL;
		if (old)
			p.b = NULL;
		p.restart_pending = 0;
		pthread_mutex_unlock(&p.b_lock);
		if (!old)
			break;
		/* The store and the role go on; the bridge goes away and a new
		 * one starts from what the store holds. */
		struct bridge_counters c;
		bridge_get_counters(old, &c);
		add_counters(&p.prior, &c);
		bridge_destroy(old);
		usleep((useconds_t)p.down_ms * 1000);
		struct bridge *b = bridge_start(&cfg, stderr);
		if (!b) {
			p.error = 1;
			break;
		}
		pthread_mutex_lock(&p.b_lock);
		p.b = b;
		p.restarts++;
		pthread_mutex_unlock(&p.b_lock);
	}
	atomic_store(&p.stop, 1);
	if (p.b2) {
		bridge_stop(p.b2);
		pthread_join(extra, NULL);
	}
	pthread_join(role, NULL);
	if (timed)
		pthread_join(timer, NULL);
	if (!p.b) {
		fprintf(stderr, "peer: the bridge did not come back\n");
		return 1;
	}
	FILE *out = p.report ? fopen(p.report, "w") : stdout;
	if (!out)
		out = stdout;
	report(&p, out);
	if (out != stdout)
		fclose(out);
	bridge_destroy(p.b);
	if (p.trace) { /* after the bridge: every stage it reached is in */
		FILE *t = fopen(p.trace, "w");
		if (t) {
			write_trace(&p, t);
			fclose(t);
		}
	}
	if (p.b2)
		bridge_destroy(p.b2);
	free(p.seen);
	free(p.lat_ns);
	free(p.write_ns);
	free(p.woke_ns);
	free(p.read_ns);
	kelvane_host_unload();
	return p.error ? 2 : 0;
}
