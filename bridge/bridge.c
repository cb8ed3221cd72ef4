/*
 * bridge/bridge.c - exports, imports and the run loop of kelvane-bridge
 * (see bridge.h for the scheme).
 *
 * Threads: one per export, which waits on its cache's node, reads every
 * new entry in order and writes it to DDS; Cyclone's own, whose
 * data-available listener writes what the readers take into the local
 * caches (a store write never sleeps, and one thread hop less is less
 * latency); and the caller's, in bridge_run, which finds new caches and
 * topics, takes the signals and prints the counters. Counters are written by their owner
 * thread and read by bridge_run under the bridge's lock.
 */
#include "bridge.h"
#include "trace.h"

#include "kelvane_entry.h"
#include "kelvane_entry_ros2.h"

#include <stddef.h>

#include <dds/dds.h>
#include <errno.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_CACHES_LISTED 256
#define MAX_WRITERS_TRACKED 8
#define TAKE_BATCH 64
#define EXPORT_FLUSH 64 /* entries an export sends at most in one batch */
#define TOPIC_LEN 64
/* A writer's user data: "key=value" lines, these keys. */
#define FORMAT_KEY "kelvane.format"
#define STORE_KEY "kelvane.store"

struct export_item {
	struct bridge *b;
	uint32_t channel;
	char name[STORE_LINK_NAME_LEN];
	char topic[TOPIC_LEN];
	struct store_follow follow;
	dds_entity_t writer;
	pthread_t thread;
	int started;
	/* owned by the thread, read under b->lock */
	uint64_t seq;
	uint64_t exported, lost, dropped, deadline_missed;
	int32_t readers; /* the writer's matched readers, as last polled */
	struct export_item *next;
};

/* One remote writer's position, to count gaps and drop repeats. A writer
 * that starts on a cache already written to (a restarted exporter resends
 * its ring) is behind until its first entry later than the newest held:
 * what comes before that is held already. */
struct writer_pos {
	dds_instance_handle_t publication;
	uint64_t last_seq;
	int behind;
	uint64_t aligned_seq; /* while behind: its seq of the newest entry held, or 0 */
};

struct import_item {
	struct bridge *b;
	uint32_t channel;
	char name[STORE_LINK_NAME_LEN];
	char topic[TOPIC_LEN];
	dds_entity_t reader;
	struct store_writer w;
	int opened, failed;
	uint32_t last_sec, last_usec; /* of the last entry written */
	int wrote_any;
	struct writer_pos writers[MAX_WRITERS_TRACKED];
	char format[BRIDGE_FORMAT_LEN]; /* the remote writer's field list, or "" */
	uint64_t imported, lost, dds_lost, rejected, duplicates, unknown_gaps;
	uint64_t deadline_missed, liveliness_lost;
	int32_t subscribers; /* the local cache's, as its last write returned */
	struct import_item *next;
};

struct bridge {
	struct bridge_config cfg;
	FILE *log;
	dds_entity_t participant, pub_reader;
	atomic_int stop;
	int failed;
	pthread_mutex_t lock; /* the lists and the counters they hold */
	struct export_item *exports;
	struct import_item *imports;
};

void bridge_topic_name(char *buf, size_t len, uint32_t channel, const char *name, int ros2)
{
	snprintf(buf, len, "%skelvane/%u/%s", ros2 ? "rt/" : "", channel, name);
}

/* Both types describe one C layout: samples of either are kelvane_Entry. */
#define SAME_FIELD(f) \
	(offsetof(kelvane_Entry, f) == offsetof(kelvane_msgs_msg_dds__Entry_, f))
_Static_assert(sizeof(kelvane_Entry) == sizeof(kelvane_msgs_msg_dds__Entry_) && SAME_FIELD(sec) &&
                       SAME_FIELD(usec) && SAME_FIELD(seq) && SAME_FIELD(entry_size) &&
                       SAME_FIELD(nbr_entries) && SAME_FIELD(payload),
               "the ROS 2 named type has the layout of kelvane::Entry");

/* ---- QoS ---------------------------------------------------------------- */

/* History KEEP_LAST of the ring's depth, so DDS holds what the cache holds
 * and drops at the oldest like the ring; reliability and durability as
 * configured. */
static dds_qos_t *entry_qos(const struct bridge_config *cfg, uint32_t depth)
{
	dds_qos_t *q = dds_create_qos();
	dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth ? (int32_t)depth : 1);
	if (cfg->reliable)
		dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_MSECS(cfg->max_blocking_ms));
	else
		dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
	dds_qset_durability(q, cfg->transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL
	                                            : DDS_DURABILITY_VOLATILE);
	/* What a writer keeps for late joiners is the durability service's
	 * history, which defaults to one sample: the ring's depth too. */
	if (cfg->transient_local)
		dds_qset_durability_service(q, 0, DDS_HISTORY_KEEP_LAST, depth ? (int32_t)depth : 1,
		                            DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED,
		                            DDS_LENGTH_UNLIMITED);
	if (cfg->deadline_ms)
		dds_qset_deadline(q, DDS_MSECS(cfg->deadline_ms));
	if (cfg->liveliness_ms)
		dds_qset_liveliness(q, DDS_LIVELINESS_AUTOMATIC, DDS_MSECS(cfg->liveliness_ms));
	/* A reader never takes its own participant's samples: no loops. */
	dds_qset_ignorelocal(q, DDS_IGNORELOCAL_PARTICIPANT);
	return q;
}

static dds_entity_t topic_of(struct bridge *b, const char *topic)
{
	return dds_create_topic(b->participant,
	                        b->cfg.ros2_names ? &kelvane_msgs_msg_dds__Entry__desc
	                                          : &kelvane_Entry_desc,
	                        topic, NULL, NULL);
}

/* ---- lookups (REQUIRES: b->lock held) ------------------------------------ */

static struct export_item *find_export(struct bridge *b, uint32_t channel, const char *name)
{
	for (struct export_item *e = b->exports; e; e = e->next)
		if (e->channel == channel && !strcmp(e->name, name))
			return e;
	return NULL;
}

static struct import_item *find_import(struct bridge *b, uint32_t channel, const char *name)
{
	for (struct import_item *i = b->imports; i; i = i->next)
		if (i->channel == channel && !strcmp(i->name, name))
			return i;
	return NULL;
}

static int rule_matches(const struct bridge_rule *rules, int nbr, uint32_t channel,
                        const char *name)
{
	for (int i = 0; i < nbr; i++)
		if (rules[i].channel == channel && !fnmatch(rules[i].pattern, name, 0))
			return 1;
	return 0;
}

/* ---- exports ------------------------------------------------------------ */

static uint64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Writes every unread entry of e's cache: the number written, or -errno.
 * Writes are batched (bridge_start): what a drain wrote goes out before it
 * reads the store again (the entries of one chunk read, at most
 * EXPORT_FLUSH, travel together), so a lone entry waits for nothing, not
 * even the read that finds the cache empty. */
static int export_drain(struct export_item *e, kelvane_Entry *s, uint64_t began_ns)
{
	int n = 0, unflushed = 0;
	uint64_t unflushed_from = 0; /* seq of the first entry not flushed */
	for (;;) {
		if (unflushed && (unflushed == EXPORT_FLUSH || store_follow_held(&e->follow) == 0)) {
			dds_write_flush(e->writer);
			bridge_trace_mark_range(BRIDGE_STAGE_EXPORT_SENT, unflushed_from, e->seq);
			unflushed = 0;
		}
		uint32_t sec, usec;
		int r = store_follow_next(&e->follow, s->payload._buffer, &sec, &usec);
		if (r <= 0) /* nothing is left unflushed: the store was read */
			return r < 0 ? r : n;
		int64_t lost = store_follow_lost(&e->follow);
		uint64_t skip = lost > 0 ? (uint64_t)lost : 0;
		s->sec = sec;
		s->usec = usec;
		s->seq = e->seq + skip + 1;
		bridge_trace_mark_at(BRIDGE_STAGE_EXPORT_WOKE, s->seq, began_ns);
		bridge_trace_mark(BRIDGE_STAGE_EXPORT_READ, s->seq);
		if (!unflushed)
			unflushed_from = s->seq;
		dds_time_t src = (dds_time_t)sec * DDS_NSECS_IN_SEC + (dds_time_t)usec * 1000;
		dds_return_t w = dds_write_ts(e->writer, s, src);
		pthread_mutex_lock(&e->b->lock);
		e->seq = s->seq;
		e->lost += skip;
		if (w == DDS_RETCODE_OK)
			e->exported++;
		else
			e->dropped++; /* the reader sees the hole in seq */
		pthread_mutex_unlock(&e->b->lock);
		n++;
		unflushed++;
	}
}

static void *export_thread(void *arg)
{
	struct export_item *e = arg;
	struct bridge *b = e->b;
	kelvane_Entry s;
	memset(&s, 0, sizeof s);
	s.entry_size = e->follow.entry_size;
	s.nbr_entries = e->follow.nbr_entries;
	s.payload._buffer = malloc(e->follow.entry_size ? e->follow.entry_size : 1);
	s.payload._length = s.payload._maximum = e->follow.entry_size;
	s.payload._release = false;
	if (!s.payload._buffer) {
		fprintf(b->log, "kelvane-bridge: %s: out of memory\n", e->topic);
		return NULL;
	}
	uint64_t began = now_ns();
	while (!atomic_load(&b->stop)) {
		int r = export_drain(e, &s, began);
		if (r < 0) {
			fprintf(b->log, "kelvane-bridge: %s: read failed: %s\n", e->topic,
			        strerror(-r));
			break;
		}
		if (b->cfg.once)
			break;
		r = store_follow_wait(&e->follow, 100);
		began = now_ns();
		if (r < 0) {
			fprintf(b->log, "kelvane-bridge: %s: poll failed: %s\n", e->topic,
			        strerror(-r));
			break;
		}
	}
	free(s.payload._buffer);
	return NULL;
}

/* Starts exporting cache name of channel. REQUIRES: b->lock held. */
static void export_add(struct bridge *b, uint32_t channel, const char *name)
{
	struct export_item *e = calloc(1, sizeof *e);
	if (!e)
		return;
	e->b = b;
	e->channel = channel;
	snprintf(e->name, sizeof e->name, "%s", name);
	bridge_topic_name(e->topic, sizeof e->topic, channel, name, b->cfg.ros2_names);
	int r = store_follow_open(channel, name, &e->follow);
	if (r < 0) {
		if (r != -EAGAIN) /* a placeholder gets its ring later */
			fprintf(b->log, "kelvane-bridge: %s: cannot follow: %s\n", e->topic,
			        strerror(-r));
		free(e);
		return;
	}
	dds_entity_t topic = topic_of(b, e->topic);
	dds_qos_t *q = entry_qos(&b->cfg, e->follow.nbr_entries);
	char ud[sizeof STORE_KEY + sizeof b->cfg.store_id + sizeof FORMAT_KEY + BRIDGE_FORMAT_LEN + 4];
	size_t udlen = 0;
	if (b->cfg.store_id[0])
		udlen += (size_t)snprintf(ud, sizeof ud, "%s=%s\n", STORE_KEY, b->cfg.store_id);
	for (int i = 0; i < b->cfg.nbr_formats; i++) {
		const struct bridge_format *f = &b->cfg.formats[i];
		if (f->cache.channel == channel && !fnmatch(f->cache.pattern, name, 0)) {
			udlen += (size_t)snprintf(ud + udlen, sizeof ud - udlen, "%s=%s\n", FORMAT_KEY,
			                          f->fields);
			break;
		}
	}
	if (udlen)
		dds_qset_userdata(q, ud, udlen);
	e->writer = topic < 0 ? topic : dds_create_writer(b->participant, topic, q, NULL);
	dds_delete_qos(q);
	if (e->writer < 0) {
		fprintf(b->log, "kelvane-bridge: %s: no DDS writer: %s\n", e->topic,
		        dds_strretcode(e->writer));
		store_follow_close(&e->follow);
		free(e);
		return;
	}
	e->next = b->exports;
	b->exports = e;
	if (b->cfg.verbose)
		fprintf(b->log, "kelvane-bridge: exporting %s (%u x %u bytes)\n", e->topic,
		        e->follow.nbr_entries, e->follow.entry_size);
	/* --once drains in bridge_run's pass; otherwise a thread follows. */
	if (!b->cfg.once)
		e->started = pthread_create(&e->thread, NULL, export_thread, e) == 0;
}

/* Exports every cache the rules name that is not exported yet and was not
 * made by an import. */
static void scan_exports(struct bridge *b)
{
	static struct store_cache_info list[MAX_CACHES_LISTED];
	for (uint32_t ch = 0; ch < 256; ch++) {
		int wanted = 0;
		for (int i = 0; i < b->cfg.nbr_exports; i++)
			wanted |= b->cfg.exports[i].channel == ch;
		if (!wanted)
			continue;
		int n = store_list(ch, list, MAX_CACHES_LISTED);
		if (n < 0)
			continue;
		if (n > MAX_CACHES_LISTED)
			n = MAX_CACHES_LISTED;
		pthread_mutex_lock(&b->lock);
		for (int i = 0; i < n; i++) {
			const char *name = list[i].name;
			if (list[i].entry_size == 0 || find_export(b, ch, name) ||
			    find_import(b, ch, name))
				continue;
			if (rule_matches(b->cfg.exports, b->cfg.nbr_exports, ch, name))
				export_add(b, ch, name);
		}
		pthread_mutex_unlock(&b->lock);
	}
}

/* ---- imports ------------------------------------------------------------ */

/* The position kept for a remote writer: its slot, or a fresh one (the
 * oldest slot is reused past MAX_WRITERS_TRACKED). *fresh says which. */
static struct writer_pos *writer_slot(struct import_item *im, dds_instance_handle_t pub,
                                      int *fresh)
{
	for (int i = 0; i < MAX_WRITERS_TRACKED; i++)
		if (im->writers[i].publication == pub) {
			*fresh = 0;
			return &im->writers[i];
		}
	memmove(&im->writers[1], &im->writers[0],
	        (MAX_WRITERS_TRACKED - 1) * sizeof im->writers[0]);
	im->writers[0].publication = pub;
	im->writers[0].last_seq = 0;
	im->writers[0].behind = im->wrote_any;
	im->writers[0].aligned_seq = 0;
	*fresh = 1;
	return &im->writers[0];
}

static int ts_after(uint32_t sec, uint32_t usec, uint32_t lsec, uint32_t lusec)
{
	return sec != lsec ? sec > lsec : usec > lusec;
}

/* One sample into the local cache. REQUIRES: b->lock held. */
static void import_sample(struct bridge *b, struct import_item *im, const kelvane_Entry *s,
                          dds_instance_handle_t pub)
{
	if (!im->opened && !im->failed) {
		int r = s->entry_size == 0 || s->nbr_entries == 0
		                ? -EINVAL
		                : store_writer_open(im->channel, im->name, s->entry_size,
		                                    s->nbr_entries, &im->w);
		if (r < 0) {
			/* Retried on the next sample: a geometry clash stays one. */
			fprintf(b->log, "kelvane-bridge: %s: cannot make the cache (%u x %u bytes): %s\n",
			        im->topic, s->nbr_entries, s->entry_size, strerror(-r));
			im->failed = r == -EEXIST;
			im->rejected++;
			return;
		}
		im->opened = 1;
		if (b->cfg.verbose)
			fprintf(b->log, "kelvane-bridge: importing %s (%u x %u bytes)\n", im->topic,
			        s->nbr_entries, s->entry_size);
	}
	if (!im->opened) {
		im->rejected++;
		return;
	}
	bridge_trace_mark(BRIDGE_STAGE_IMPORT_TAKEN, s->seq);
	/* A malformed sample still takes its place in its writer's sequence
	 * (below), so it counts once, as rejected, not again as a gap. */
	int malformed = s->entry_size != im->w.entry_size || s->payload._length != im->w.entry_size;
	int fresh;
	struct writer_pos *wp = writer_slot(im, pub, &fresh);
	if (wp->behind) {
		if (!ts_after(s->sec, s->usec, im->last_sec, im->last_usec)) {
			im->duplicates++;
			if (s->sec == im->last_sec && s->usec == im->last_usec)
				wp->aligned_seq = s->seq;
			wp->last_seq = s->seq;
			return;
		}
		/* Caught up: the first new entry. Counted from the newest entry
		 * held when this writer resent it; otherwise what lies between
		 * that entry and this one is unknown (overwritten at the far
		 * side before this writer started, or dropped by DDS). */
		if (wp->aligned_seq && s->seq > wp->aligned_seq)
			im->lost += s->seq - wp->aligned_seq - 1;
		else
			im->unknown_gaps++; /* also a seq that did not grow */
		wp->behind = 0;
	} else if (fresh) {
		/* The first writer of an empty cache: its seq starts the count. */
	} else if (s->seq <= wp->last_seq) {
		im->duplicates++;
		return;
	} else {
		im->lost += s->seq - wp->last_seq - 1;
	}
	wp->last_seq = s->seq;
	if (malformed) {
		im->rejected++;
		return;
	}
	int r = store_writer_put(&im->w, s->payload._buffer, s->sec, s->usec);
	if (r < 0) {
		im->rejected++;
		return;
	}
	bridge_trace_mark(BRIDGE_STAGE_IMPORT_STORED, s->seq);
	im->subscribers = r;
	im->imported++;
	im->wrote_any = 1;
	im->last_sec = s->sec;
	im->last_usec = s->usec;
}

static void import_take(struct bridge *b, struct import_item *im)
{
	void *samples[TAKE_BATCH];
	dds_sample_info_t infos[TAKE_BATCH];
	for (;;) {
		samples[0] = NULL;
		int n = dds_take(im->reader, samples, infos, TAKE_BATCH, TAKE_BATCH);
		if (n <= 0)
			break;
		pthread_mutex_lock(&b->lock);
		for (int i = 0; i < n; i++)
			if (infos[i].valid_data)
				import_sample(b, im, samples[i], infos[i].publication_handle);
		dds_sample_lost_status_t st;
		if (dds_get_sample_lost_status(im->reader, &st) == DDS_RETCODE_OK)
			im->dds_lost += st.total_count_change;
		pthread_mutex_unlock(&b->lock);
		dds_return_loan(im->reader, samples, n);
		if (n < TAKE_BATCH)
			break;
	}
}

static void take_all_imports(struct bridge *b)
{
	pthread_mutex_lock(&b->lock);
	struct import_item *list = b->imports;
	pthread_mutex_unlock(&b->lock);
	/* Items are only ever prepended and freed in bridge_destroy. */
	for (struct import_item *im = list; im; im = im->next)
		import_take(b, im);
}

/* Context: a Cyclone thread, when a reader has samples. */
static void on_data_available(dds_entity_t reader, void *arg)
{
	(void)reader;
	struct import_item *im = arg;
	if (!im->b->cfg.once) /* --once takes in its own pass */
		import_take(im->b, im);
}

/* Starts importing topic name of channel, its reader holding depth
 * samples. REQUIRES: b->lock held. */
static void import_add(struct bridge *b, uint32_t channel, const char *name, uint32_t depth,
                       const char *format)
{
	struct import_item *im = calloc(1, sizeof *im);
	if (!im)
		return;
	im->channel = channel;
	snprintf(im->name, sizeof im->name, "%s", name);
	bridge_topic_name(im->topic, sizeof im->topic, channel, name, b->cfg.ros2_names);
	im->w.fd = -1;
	im->b = b;
	snprintf(im->format, sizeof im->format, "%s", format);
	dds_entity_t topic = topic_of(b, im->topic);
	dds_qos_t *q = entry_qos(&b->cfg, depth);
	dds_listener_t *l = dds_create_listener(im);
	dds_lset_data_available(l, on_data_available);
	im->reader = topic < 0 ? topic : dds_create_reader(b->participant, topic, q, l);
	dds_delete_listener(l);
	dds_delete_qos(q);
	if (im->reader < 0) {
		fprintf(b->log, "kelvane-bridge: %s: no DDS reader: %s\n", im->topic,
		        dds_strretcode(im->reader));
		free(im);
		return;
	}
	im->next = b->imports;
	b->imports = im;
	if (b->cfg.verbose)
		fprintf(b->log, "kelvane-bridge: subscribed to %s (depth %u%s%s)\n", im->topic, depth,
		        im->format[0] ? ", fields " : "", im->format);
}

/* The value of line "key=value" of a writer's user data into out (NUL
 * terminated, "" when absent or too long). */
static void user_data_value(const void *ud, size_t len, const char *key, char *out,
                            size_t outlen)
{
	const char *p = ud, *end = p ? p + len : NULL;
	size_t klen = strlen(key);
	out[0] = 0;
	while (p && p < end) {
		const char *nl = memchr(p, '\n', (size_t)(end - p));
		const char *line_end = nl ? nl : end;
		size_t n = (size_t)(line_end - p);
		if (n > klen && p[klen] == '=' && !memcmp(p, key, klen)) {
			size_t v = n - klen - 1;
			if (v < outlen) {
				memcpy(out, p + klen + 1, v);
				out[v] = 0;
			}
			return;
		}
		p = nl ? nl + 1 : end;
	}
}

/* Subscribes to every newly discovered remote entry topic the import rules
 * name, unless this bridge exports that cache. */
static void scan_publications(struct bridge *b)
{
	void *samples[16];
	dds_sample_info_t infos[16];
	for (;;) {
		samples[0] = NULL;
		int n = dds_take(b->pub_reader, samples, infos, 16, 16);
		if (n <= 0)
			return;
		for (int i = 0; i < n; i++) {
			const dds_builtintopic_endpoint_t *ep = samples[i];
			unsigned ch;
			char name[BRIDGE_PATTERN_LEN];
			int end = 0;
			const char *type = b->cfg.ros2_names ? kelvane_msgs_msg_dds__Entry__desc.m_typename
			                                     : kelvane_Entry_desc.m_typename;
			const char *scheme = b->cfg.ros2_names ? "rt/kelvane/%u/%63[^/]%n"
			                                       : "kelvane/%u/%63[^/]%n";
			if (!infos[i].valid_data || !ep->topic_name || !ep->type_name ||
			    strcmp(ep->type_name, type) ||
			    sscanf(ep->topic_name, scheme, &ch, name, &end) != 2 ||
			    ep->topic_name[end] || ch > 255 || strlen(name) >= STORE_LINK_NAME_LEN)
				continue;
			int32_t depth = 1;
			dds_history_kind_t kind;
			if (ep->qos && dds_qget_history(ep->qos, &kind, &depth) &&
			    kind == DDS_HISTORY_KEEP_ALL)
				depth = 1; /* not ours; keep-last of 1 keeps the reader bounded */
			if (depth < 1)
				depth = 1;
			/* The writer's store and field list, if it gave them. */
			char format[BRIDGE_FORMAT_LEN] = "", store[sizeof b->cfg.store_id] = "";
			void *ud;
			size_t udlen;
			if (ep->qos && dds_qget_userdata(ep->qos, &ud, &udlen)) {
				user_data_value(ud, udlen, FORMAT_KEY, format, sizeof format);
				user_data_value(ud, udlen, STORE_KEY, store, sizeof store);
				dds_free(ud);
			}
			if (b->cfg.store_id[0] && !strcmp(store, b->cfg.store_id)) {
				if (rule_matches(b->cfg.imports, b->cfg.nbr_imports, ch, name))
					fprintf(b->log,
					        "kelvane-bridge: %s: another bridge exports it from this "
					        "store; not imported\n",
					        ep->topic_name);
				continue;
			}
			pthread_mutex_lock(&b->lock);
			if (rule_matches(b->cfg.imports, b->cfg.nbr_imports, ch, name) &&
			    !find_import(b, ch, name) && !find_export(b, ch, name))
				import_add(b, ch, name, (uint32_t)depth, format);
			pthread_mutex_unlock(&b->lock);
		}
		dds_return_loan(b->pub_reader, samples, n);
	}
}

/* Deadline and liveliness statuses, which come without data. Context:
 * bridge_run's thread. */
static void poll_statuses(struct bridge *b)
{
	pthread_mutex_lock(&b->lock);
	for (struct export_item *e = b->exports; e; e = e->next) {
		/* What a producer on this side may want to know: who listens. */
		dds_publication_matched_status_t pm;
		if (dds_get_publication_matched_status(e->writer, &pm) == DDS_RETCODE_OK)
			e->readers = (int32_t)pm.current_count;
	}
	if (!b->cfg.deadline_ms && !b->cfg.liveliness_ms) {
		pthread_mutex_unlock(&b->lock);
		return;
	}
	for (struct export_item *e = b->exports; e; e = e->next) {
		dds_offered_deadline_missed_status_t st;
		if (dds_get_offered_deadline_missed_status(e->writer, &st) == DDS_RETCODE_OK)
			e->deadline_missed += st.total_count_change;
	}
	for (struct import_item *im = b->imports; im; im = im->next) {
		dds_requested_deadline_missed_status_t st;
		if (dds_get_requested_deadline_missed_status(im->reader, &st) == DDS_RETCODE_OK)
			im->deadline_missed += st.total_count_change;
		dds_liveliness_changed_status_t lc;
		if (dds_get_liveliness_changed_status(im->reader, &lc) == DDS_RETCODE_OK &&
		    lc.not_alive_count_change > 0) {
			im->liveliness_lost += (uint64_t)lc.not_alive_count_change;
			fprintf(b->log, "kelvane-bridge: %s: a writer is no longer alive\n", im->topic);
		}
	}
	pthread_mutex_unlock(&b->lock);
}

/* ---- life --------------------------------------------------------------- */

struct bridge *bridge_start(const struct bridge_config *cfg,
                            FILE *err)
{
	if (bridge_config_check(cfg, err))
		return NULL;
	struct bridge *b = calloc(1, sizeof *b);
	if (!b) {
		fprintf(err, "kelvane-bridge: out of memory\n");
		return NULL;
	}
	b->cfg = *cfg;
	b->log = err;
	pthread_mutex_init(&b->lock, NULL);
	b->participant = dds_create_participant(cfg->domain, NULL, NULL);
	if (b->participant < 0) {
		fprintf(err, "kelvane-bridge: cannot join DDS domain %u: %s\n", cfg->domain,
		        dds_strretcode(b->participant));
		pthread_mutex_destroy(&b->lock);
		free(b);
		return NULL;
	}
	/* Small samples go out packed, several to a message: the exports
	 * flush what they wrote at the end of each drain (export_drain), so
	 * an entry alone waits for nothing. Cyclone applies it to the domains
	 * that exist, process-wide: every DDS writer of this program is an
	 * export. */
	dds_write_set_batch(true);
	b->pub_reader = dds_create_reader(b->participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, NULL,
	                                  NULL);
	if (b->pub_reader < 0) {
		fprintf(err, "kelvane-bridge: DDS setup failed\n");
		dds_delete(b->participant);
		pthread_mutex_destroy(&b->lock);
		free(b);
		return NULL;
	}
	scan_exports(b);
	return b;
}

void bridge_stop(struct bridge *b)
{
	atomic_store(&b->stop, 1);
}

int bridge_import_format(struct bridge *b, uint32_t channel, const char *name, char *buf,
                         size_t len)
{
	pthread_mutex_lock(&b->lock);
	struct import_item *im = find_import(b, channel, name);
	int r = im ? (int)strlen(im->format) : -1;
	if (im && len)
		snprintf(buf, len, "%s", im->format);
	pthread_mutex_unlock(&b->lock);
	return r;
}

void bridge_get_counters(struct bridge *b, struct bridge_counters *c)
{
	memset(c, 0, sizeof *c);
	pthread_mutex_lock(&b->lock);
	for (struct export_item *e = b->exports; e; e = e->next) {
		c->exported += e->exported;
		c->export_lost += e->lost;
		c->export_dropped += e->dropped;
		c->deadline_missed += e->deadline_missed;
		c->readers += (uint64_t)e->readers;
	}
	for (struct import_item *im = b->imports; im; im = im->next) {
		c->imported += im->imported;
		c->import_lost += im->lost;
		c->dds_lost += im->dds_lost;
		c->rejected += im->rejected;
		c->duplicates += im->duplicates;
		c->unknown_gaps += im->unknown_gaps;
		c->deadline_missed += im->deadline_missed;
		c->liveliness_lost += im->liveliness_lost;
		c->local_subscribers += (uint64_t)(im->subscribers > 0 ? im->subscribers : 0);
	}
	pthread_mutex_unlock(&b->lock);
}

void bridge_print_counters(struct bridge *b, FILE *out)
{
	pthread_mutex_lock(&b->lock);
	for (struct export_item *e = b->exports; e; e = e->next)
		fprintf(out,
		        "export %s exported=%llu lost=%llu dropped=%llu deadline_missed=%llu "
		        "readers=%d\n",
		        e->topic, (unsigned long long)e->exported, (unsigned long long)e->lost,
		        (unsigned long long)e->dropped, (unsigned long long)e->deadline_missed,
		        (int)e->readers);
	for (struct import_item *im = b->imports; im; im = im->next)
		fprintf(out,
		        "import %s imported=%llu lost=%llu dds_lost=%llu rejected=%llu "
		        "duplicates=%llu unknown_gaps=%llu deadline_missed=%llu liveliness_lost=%llu "
		        "local_subscribers=%d\n",
		        im->topic, (unsigned long long)im->imported, (unsigned long long)im->lost,
		        (unsigned long long)im->dds_lost, (unsigned long long)im->rejected,
		        (unsigned long long)im->duplicates, (unsigned long long)im->unknown_gaps,
		        (unsigned long long)im->deadline_missed, (unsigned long long)im->liveliness_lost,
		        (int)im->subscribers);
	pthread_mutex_unlock(&b->lock);
	struct bridge_counters c;
	bridge_get_counters(b, &c);
	fprintf(out,
	        "total exported=%llu export_lost=%llu export_dropped=%llu imported=%llu "
	        "import_lost=%llu dds_lost=%llu rejected=%llu duplicates=%llu unknown_gaps=%llu "
	        "deadline_missed=%llu liveliness_lost=%llu\n",
	        (unsigned long long)c.exported, (unsigned long long)c.export_lost,
	        (unsigned long long)c.export_dropped, (unsigned long long)c.imported,
	        (unsigned long long)c.import_lost, (unsigned long long)c.dds_lost,
	        (unsigned long long)c.rejected, (unsigned long long)c.duplicates,
	        (unsigned long long)c.unknown_gaps, (unsigned long long)c.deadline_missed,
	        (unsigned long long)c.liveliness_lost);
	fflush(out);
}

/* The counters into cfg.stats_file, replaced whole (rename). */
static void write_stats_file(struct bridge *b)
{
	if (!b->cfg.stats_file[0])
		return;
	char tmp[300];
	snprintf(tmp, sizeof tmp, "%s.tmp", b->cfg.stats_file);
	FILE *f = fopen(tmp, "w");
	if (!f)
		return;
	bridge_print_counters(b, f);
	if (fclose(f) == 0)
		rename(tmp, b->cfg.stats_file);
}

/* --once: export what the caches hold, wait for peers, take what arrived. */
static int run_once(struct bridge *b, const sigset_t *set)
{
	kelvane_Entry s;
	uint64_t until = now_ns() + (uint64_t)b->cfg.once_wait_ms * 1000000u;
	/* Discovery first: writers written before a reader matched reach it
	 * only through transient-local history. SIGTERM and SIGINT end the
	 * wait, and the pass with it. */
	while (now_ns() < until && !atomic_load(&b->stop)) {
		scan_publications(b);
		take_all_imports(b);
		struct timespec d = {0, 20 * 1000000};
		int sig = sigtimedwait(set, NULL, &d);
		if (sig == SIGTERM || sig == SIGINT)
			return 0;
		if (sig == SIGUSR1)
			bridge_print_counters(b, b->log);
	}
	for (struct export_item *e = b->exports; e; e = e->next) {
		memset(&s, 0, sizeof s);
		s.entry_size = e->follow.entry_size;
		s.nbr_entries = e->follow.nbr_entries;
		s.payload._buffer = malloc(s.entry_size ? s.entry_size : 1);
		s.payload._length = s.payload._maximum = s.entry_size;
		if (!s.payload._buffer)
			return -1;
		int r = export_drain(e, &s, now_ns());
		free(s.payload._buffer);
		if (r < 0)
			return -1;
		if (b->cfg.reliable)
			dds_wait_for_acks(e->writer, DDS_MSECS(b->cfg.once_wait_ms));
	}
	take_all_imports(b);
	return 0;
}

int bridge_run(struct bridge *b)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGUSR1);
	if (b->cfg.once)
		return run_once(b, &set);
	uint64_t next_scan = 0, next_stats = now_ns();
	while (!atomic_load(&b->stop)) {
		struct timespec wait = {0, 100 * 1000000};
		int sig = sigtimedwait(&set, NULL, &wait);
		if (sig == SIGTERM || sig == SIGINT) {
			if (b->cfg.verbose)
				fprintf(b->log, "kelvane-bridge: stopping on signal %d\n", sig);
			break;
		}
		if (sig == SIGUSR1)
			bridge_print_counters(b, b->log);
		scan_publications(b);
		poll_statuses(b);
		uint64_t t = now_ns();
		if (t >= next_scan) {
			scan_exports(b);
			next_scan = t + 1000000000u;
		}
		if (t >= next_stats) {
			write_stats_file(b);
			if (b->cfg.stats_interval_s)
				bridge_print_counters(b, b->log);
			next_stats = t + (uint64_t)(b->cfg.stats_interval_s ? b->cfg.stats_interval_s : 1) *
			                         1000000000u;
		}
	}
	atomic_store(&b->stop, 1);
	return b->failed ? -1 : 0;
}

void bridge_destroy(struct bridge *b)
{
	bridge_stop(b);
	for (struct export_item *e = b->exports; e; e = e->next)
		if (e->started)
			pthread_join(e->thread, NULL);
	write_stats_file(b);
	dds_delete(b->participant); /* every reader and writer; no listener runs after */
	while (b->exports) {
		struct export_item *e = b->exports;
		b->exports = e->next;
		store_follow_close(&e->follow);
		free(e);
	}
	while (b->imports) {
		struct import_item *im = b->imports;
		b->imports = im->next;
		store_writer_close(&im->w);
		free(im);
	}
	pthread_mutex_destroy(&b->lock);
	free(b);
}
