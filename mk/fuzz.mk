# mk/fuzz.mk - fuzzing the control commands and kelvanectl's MCAP reader
# (libFuzzer, clang, address, undefined-behaviour and unsigned-wrap
# sanitizers), for inclusion by the top-level Makefile.
#
#   make test-fuzz   for make test: builds the fuzz preset (build/fuzz),
#                    replays every input of fuzz/corpus, then fuzzes for
#                    FUZZ_TEST_SECONDS (default 30) in one process; then the
#                    same for whole MCAP files from fuzz/mcap-corpus, for
#                    MCAP_FUZZ_TEST_SECONDS (default 10). Fails on any
#                    crash, sanitizer report or failed check. New inputs
#                    go to build/fuzz/test-corpus and test-mcap-corpus
#                    (emptied each run), crash inputs to build/fuzz/artifacts/;
#                    nothing lands in the source tree.
#   make fuzz        long run: FUZZ_SECONDS (default 600) in one process,
#                    keeping what it finds in build/fuzz/corpus (seeded from
#                    fuzz/corpus, kept between runs).
#   make fuzz-corpus rewrites fuzz/corpus from fuzz/make-corpus.sh and
#                    fuzz/mcap-corpus from fuzz/make-mcap-corpus.sh.
#
# The client fuzzer (fuzz/client_fuzz.cpp: libkelvane-client, kelvane.hpp's
# node classes and kelvanectl's field lists over a node that answers
# anything) runs in test-fuzz too: fuzz/client-corpus replayed, then
# CLIENT_FUZZ_TEST_SECONDS (default 10) of fuzzing; make fuzz-client-corpus
# rewrites its corpus from fuzz/make-client-corpus.sh.
#
# FUZZ_DIR (default build/fuzz) is the build folder of the fuzz preset.
# One process, not -jobs/-workers: LeakSanitizer's check at exit was seen to
# crash libFuzzer's tracer in -jobs mode, and the harness checks leaks itself
# after every input (the store must unload and give back every block).

FUZZ_TEST_SECONDS ?= 30
MCAP_FUZZ_TEST_SECONDS ?= 10
FUZZ_SECONDS ?= 600
FUZZ_DIR ?= build/fuzz
FUZZ_BIN := $(FUZZ_DIR)/fuzz/kelvane_commands_fuzz
CLIENT_FUZZ_TEST_SECONDS ?= 10
CLIENT_FUZZ_BIN := $(FUZZ_DIR)/fuzz/kelvane_client_fuzz
CLIENT_FUZZ_FLAGS := -max_len=4096 -timeout=30 -rss_limit_mb=3072 -detect_leaks=1 \
	-artifact_prefix=$(FUZZ_DIR)/artifacts/ -print_final_stats=1
FUZZ_FLAGS := -max_len=4096 -timeout=30 -rss_limit_mb=3072 -detect_leaks=0 \
	-dict=fuzz/commands.dict \
	-artifact_prefix=$(FUZZ_DIR)/artifacts/ -print_final_stats=1
MCAP_FUZZ_BIN := $(FUZZ_DIR)/fuzz/kelvane_mcap_fuzz
MCAP_FUZZ_FLAGS := -max_len=16384 -timeout=30 -rss_limit_mb=2048 \
	-artifact_prefix=$(FUZZ_DIR)/artifacts/mcap- -print_final_stats=1

.PHONY: fuzz test-fuzz fuzz-build fuzz-corpus fuzz-client-corpus

fuzz-build: deps
	cmake --preset fuzz -B $(FUZZ_DIR) >/dev/null
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target kelvane_commands_fuzz kelvane_mcap_fuzz
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target kelvane_client_fuzz
	mkdir -p $(FUZZ_DIR)/artifacts

# fuzz_run WHAT,BIN,FLAGS,CORPUS,SECONDS,SCRATCH: replay CORPUS, then fuzz
# for SECONDS from it in a scratch corpus of its own.
define fuzz_run
	@echo "test-fuzz: replaying $(4)"
	$(2) $(3) $(4)/*
	rm -rf $(FUZZ_DIR)/$(6)
	mkdir -p $(FUZZ_DIR)/$(6)
	@echo "test-fuzz: fuzzing $(1) for $(5) s"
	$(2) $(3) -max_total_time=$(5) $(FUZZ_DIR)/$(6) $(4)
endef

test-fuzz: fuzz-build
	$(call fuzz_run,the control commands,$(FUZZ_BIN),$(FUZZ_FLAGS),fuzz/corpus,$(FUZZ_TEST_SECONDS),test-corpus)
	$(call fuzz_run,the client library,$(CLIENT_FUZZ_BIN),$(CLIENT_FUZZ_FLAGS),fuzz/client-corpus,$(CLIENT_FUZZ_TEST_SECONDS),client-test-corpus)
	$(call fuzz_run,MCAP files,$(MCAP_FUZZ_BIN),$(MCAP_FUZZ_FLAGS),fuzz/mcap-corpus,$(MCAP_FUZZ_TEST_SECONDS),test-mcap-corpus)

fuzz: fuzz-build
	mkdir -p $(FUZZ_DIR)/corpus
	$(FUZZ_BIN) $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus fuzz/corpus

fuzz-corpus: build
	fuzz/make-corpus.sh fuzz/corpus
	fuzz/make-mcap-corpus.sh build/debug/tools/kelvanectl/kelvanectl-host fuzz/mcap-corpus

fuzz-client-corpus:
	fuzz/make-client-corpus.sh fuzz/client-corpus
