/*
 * bridge/trace.c - the stage times of trace.h: one table of nbr_seqs slots
 * per stage, each slot written by the one thread that owns its stage.
 */
#include "trace.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

static _Atomic(uint64_t) *table; /* [stage * len + seq] */
static uint64_t len;

int bridge_trace_start(uint64_t nbr_seqs)
{
	if (table || !nbr_seqs)
		return table ? 0 : -EINVAL;
	_Atomic(uint64_t) *t = calloc(nbr_seqs * BRIDGE_NBR_STAGES, sizeof *t);
	if (!t)
		return -ENOMEM;
	len = nbr_seqs;
	table = t;
	return 0;
}

void bridge_trace_mark_at(enum bridge_stage stage, uint64_t seq, uint64_t when_ns)
{
	if (table && seq < len)
		atomic_store_explicit(&table[(uint64_t)stage * len + seq], when_ns,
		                      memory_order_relaxed);
}

void bridge_trace_mark_range(enum bridge_stage stage, uint64_t from, uint64_t to)
{
	if (!table || from >= len)
		return;
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	uint64_t now = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
	for (uint64_t seq = from; seq <= to && seq < len; seq++)
		bridge_trace_mark_at(stage, seq, now);
}

void bridge_trace_mark(enum bridge_stage stage, uint64_t seq)
{
	bridge_trace_mark_range(stage, seq, seq);
}

uint64_t bridge_trace_get(enum bridge_stage stage, uint64_t seq)
{
	if (!table || seq >= len)
		return 0;
	return atomic_load_explicit(&table[(uint64_t)stage * len + seq], memory_order_relaxed);
}
