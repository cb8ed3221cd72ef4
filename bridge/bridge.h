/*
 * bridge/bridge.h - kelvane-bridge's core: caches of a store exported as
 * DDS topics and DDS topics imported as caches.
 *
 * Topic of a cache: "kelvane/<channel>/<cache>", type kelvane::Entry
 * (kelvane_entry.idl), one sample per entry. Exports follow matching
 * caches of the store; imports discover matching remote topics and create
 * the cache with the remote geometry on the first sample. A bridge never
 * imports a cache it exports nor exports one it imports, readers ignore
 * their own participant's samples, and a bridge does not import what
 * another bridge exports from the same store (each writer's user data
 * names its store), so two bridges that import each other's exports do not
 * loop, on two stores or on one.
 *
 * Queues are bounded everywhere: the store's ring ahead of an exporter,
 * KEEP_LAST histories of the ring's depth in the writer and the reader.
 * What falls out is counted (bridge_counters).
 */
#ifndef KELVANE_BRIDGE_BRIDGE_H
#define KELVANE_BRIDGE_BRIDGE_H

#include "store_link.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRIDGE_MAX_RULES 32
#define BRIDGE_PATTERN_LEN 64

struct bridge_rule {
	uint32_t channel;
	char pattern[BRIDGE_PATTERN_LEN]; /* a cache name or a glob (fnmatch) */
};

#define BRIDGE_FORMAT_LEN 200

/* A field list (kelvanectl's --format syntax, "f32 x, f32 y, u16 status")
 * that describes the payload of the exported caches a rule names. It goes
 * out in the DDS writer's user data, a line "kelvane.format=" and the list,
 * which every participant sees in the writer's discovery data. */
struct bridge_format {
	struct bridge_rule cache;
	char fields[BRIDGE_FORMAT_LEN];
};

struct bridge_config {
	struct bridge_rule exports[BRIDGE_MAX_RULES];
	int nbr_exports;
	struct bridge_rule imports[BRIDGE_MAX_RULES];
	int nbr_imports;
	struct bridge_format formats[BRIDGE_MAX_RULES];
	int nbr_formats;
	uint32_t domain;         /* DDS domain id */
	int reliable;            /* 0: best effort (the default) */
	int transient_local;     /* 0: volatile (the default) */
	int max_blocking_ms;     /* a reliable write waits this long for room, then drops */
	int deadline_ms;         /* 0: none; else an entry at least this often, or counted */
	int liveliness_ms;       /* 0: none; else automatic liveliness with this lease */
	int stats_interval_s;    /* 0: counters only at the end and on SIGUSR1 */
	char stats_file[256];    /* "": none */
	char store_id[80];       /* names the store this bridge serves ("": unnamed); set by the
	                            program, not by settings */
	int ros2_names;          /* topics "rt/kelvane/...", type kelvane_msgs::msg::dds_::Entry_ */
	int once;                /* export what the caches hold, take what arrives, stop */
	int once_wait_ms;        /* how long --once waits for peers */
	int verbose;
};

/* Defaults: domain 0, best effort, volatile, 100 ms blocking, 1 s wait. */
void bridge_config_init(struct bridge_config *cfg);
/* Reads a config file into cfg (see kelvane-bridge.conf). 0, or -1 after
 * printing "file:line: reason" to err. */
int bridge_config_load(struct bridge_config *cfg, const char *path, FILE *err);
/* One rule "CHANNEL:PATTERN" (export/import flags and config lines). */
int bridge_rule_parse(struct bridge_rule *rule, const char *text);
/* One field list "CHANNEL:PATTERN=FIELDS" (the format flag and config
 * lines): 0, or -1 (bad rule, empty or overlong list, a control character). */
int bridge_format_parse(struct bridge_format *f, const char *text);
/* Every rule and value sane: 0, or -1 after printing why. */
int bridge_config_check(const struct bridge_config *cfg, FILE *err);

/* Exact counters, over the bridge's life. */
struct bridge_counters {
	uint64_t exported;      /* samples written to DDS */
	uint64_t export_lost;   /* entries the store overwrote before the exporter read them */
	uint64_t export_dropped;/* writes DDS refused (no room within max_blocking_ms) */
	uint64_t imported;      /* entries written to local caches */
	uint64_t import_lost;   /* entries missing between the samples of one writer */
	uint64_t dds_lost;      /* the readers' sample-lost status */
	uint64_t rejected;      /* samples of a wrong size or for a cache that cannot be made */
	uint64_t duplicates;    /* samples already held (a restarted exporter resends its ring) */
	uint64_t deadline_missed; /* periods without an entry, offered (export) and requested (import) */
	uint64_t liveliness_lost; /* remote writers that stopped being alive */
	/* Now, not totals: */
	uint64_t readers;           /* DDS readers matched by the exports (publication matched) */
	uint64_t local_subscribers; /* subscribers of the imported caches at their last write */
	uint64_t unknown_gaps;  /* writers that began past the newest entry held, with no
	                           way to tell how many entries lay between (see bridge.c) */
};

struct bridge;

/* Starts a bridge: NULL and a message on err on failure. */
struct bridge *bridge_start(const struct bridge_config *cfg,
                            FILE *err);
/* Runs until bridge_stop, SIGTERM or SIGINT (which the caller must have
 * blocked in every thread), or, with cfg->once, until one pass is done.
 * SIGUSR1 prints the counters. 0, or -1 if it stopped on an error. */
int bridge_run(struct bridge *b);
/* Makes bridge_run return. Context: any thread, async-signal-unsafe. */
void bridge_stop(struct bridge *b);
void bridge_get_counters(struct bridge *b, struct bridge_counters *out);
/* Prints one line per export and import and the totals. */
void bridge_print_counters(struct bridge *b, FILE *out);
/* Stops every thread and frees everything. */
void bridge_destroy(struct bridge *b);

/* The field list the remote writer of imported cache name of channel
 * gave, into buf: its length, 0 when it gave none, -1 when the cache is
 * not imported (yet). */
int bridge_import_format(struct bridge *b, uint32_t channel, const char *name, char *buf,
                         size_t len);

/* The topic name of a cache: "kelvane/<channel>/<name>", with ROS 2 names
 * "rt/kelvane/<channel>/<name>" (ROS 2 topic /kelvane/<channel>/<name>). */
void bridge_topic_name(char *buf, size_t len, uint32_t channel, const char *name, int ros2);

#ifdef __cplusplus
}
#endif

#endif
