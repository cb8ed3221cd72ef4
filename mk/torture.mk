# mk/torture.mk - the torture harness (tests/torture/), for inclusion by the
# top-level Makefile.
#
#   make test-torture   short runs of the real store (release build, must
#                       find no fault): one of TORTURE_SHORT_SECONDS per seed
#                       of TORTURE_SHORT_SEEDS, the same under ThreadSanitizer (no
#                       report), and the four broken twins of
#                       store/mutants.h, each of which must report faults
#   make torture        the long run for the record: TORTURE_WRITES writes
#                       and TORTURE_READS reads (default 10^8 and 10^9),
#                       or TORTURE_SECONDS seconds if that is set first
#
# Every run has its own build folder, build/torture-*, building only the
# harness. TORTURE_SHORT_SECONDS (3 per seed) and TORTURE_TSAN_SECONDS (5)
# bound the short runs; they are timed, not counted, so a slow machine
# tortures as long as a fast one, and several seeds vary the threads' mix; a twin stops at its first fault, in one of up to
# TORTURE_TWIN_RUNS runs of TORTURE_TWIN_SECONDS (3) each.

TORTURE_SHORT_SECONDS ?= 3
TORTURE_SHORT_SEEDS ?= 1 2 3
TORTURE_TSAN_SECONDS ?= 5
TORTURE_TWIN_SECONDS ?= 3
TORTURE_TWIN_RUNS ?= 20
TORTURE_WRITES ?= 100000000
TORTURE_READS ?= 1000000000
TORTURE_SECONDS ?= 0
TORTURE_MUTANTS := reader_recheck notify_flag writer_lock reader_lock

.PHONY: test-torture torture torture-short torture-tsan $(addprefix torture-twin-,$(TORTURE_MUTANTS))

test-torture: torture-short torture-tsan $(addprefix torture-twin-,$(TORTURE_MUTANTS))

# The runs one after the other: each wants the machine's cores.
torture-short: deps
	set -e; for seed in $(TORTURE_SHORT_SEEDS); do \
		JOBS=$(JOBS) tests/torture/run.sh real build/torture-release \
			--seconds $(TORTURE_SHORT_SECONDS) --seed $$seed --quiet; \
	done

torture-tsan: deps torture-short
	JOBS=$(JOBS) tests/torture/run.sh tsan build/torture-tsan \
		--seconds $(TORTURE_TSAN_SECONDS) --stall 60 --quiet

# A twin's stall limit is short: a broken seqcount may leave readers
# spinning for good, which the harness reports as a stalled thread.
# Unserialised writers collide more often with four of them; the broken
# notification count needs two writers walking one cache's list at once,
# which one shared cache and slower callbacks make likelier (more writers,
# queued on the user platform's spin locks, make it rarer).
TORTURE_TWIN_OPTS_reader_recheck :=
TORTURE_TWIN_OPTS_notify_flag := --channels 1 --callback-ns 2000
TORTURE_TWIN_OPTS_writer_lock := --writers 4
TORTURE_TWIN_OPTS_reader_lock :=
torture-twin-reader_recheck: torture-tsan
torture-twin-notify_flag: torture-twin-reader_recheck
torture-twin-writer_lock: torture-twin-notify_flag
torture-twin-reader_lock: torture-twin-writer_lock
$(addprefix torture-twin-,$(TORTURE_MUTANTS)): torture-twin-%: deps
	JOBS=$(JOBS) TORTURE_TWIN_RUNS=$(TORTURE_TWIN_RUNS) tests/torture/run.sh twin build/torture-$* $* \
		--seconds $(TORTURE_TWIN_SECONDS) --stall 3 --quiet $(TORTURE_TWIN_OPTS_$*)

torture: deps
	JOBS=$(JOBS) tests/torture/run.sh real build/torture-release \
		--seconds $(TORTURE_SECONDS) --writes $(TORTURE_WRITES) --reads $(TORTURE_READS)
