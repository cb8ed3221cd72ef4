/*
 * bridge/trace.h - where an entry's time goes on its way through a bridge,
 * for the benchmark (bridge/tests/bench.sh): the monotonic time at which
 * entry seq (the exporter's numbering) reached each stage. Off unless a
 * program starts it (the benchmark's peer does; kelvane-bridge never
 * does), and then one clock reading per stage.
 */
#ifndef KELVANE_BRIDGE_TRACE_H
#define KELVANE_BRIDGE_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum bridge_stage {
	BRIDGE_STAGE_EXPORT_WOKE,   /* the export's wait ended; its drain began */
	BRIDGE_STAGE_EXPORT_READ,   /* read from the store */
	BRIDGE_STAGE_EXPORT_SENT,   /* handed to DDS, flushed */
	BRIDGE_STAGE_IMPORT_TAKEN,  /* taken from DDS by an import */
	BRIDGE_STAGE_IMPORT_STORED, /* written to the local cache */
	BRIDGE_NBR_STAGES
};

/* Records the stages of entries 1 .. nbr_seqs - 1 from now on: 0, or -ENOMEM.
 * Call once, before the bridge starts. */
int bridge_trace_start(uint64_t nbr_seqs);
/* Notes that entry seq reached stage now (a no-op unless started). */
void bridge_trace_mark(enum bridge_stage stage, uint64_t seq);
/* The same with a time taken before (CLOCK_MONOTONIC, ns). */
void bridge_trace_mark_at(enum bridge_stage stage, uint64_t seq, uint64_t when_ns);
/* Notes that entries from .. to reached stage now. */
void bridge_trace_mark_range(enum bridge_stage stage, uint64_t from, uint64_t to);
/* When entry seq reached stage (ns), 0 if not recorded. */
uint64_t bridge_trace_get(enum bridge_stage stage, uint64_t seq);

#ifdef __cplusplus
}
#endif

#endif
