# mk/fuzz.mk - fuzzing the control commands (libFuzzer, clang, address+UB
# sanitizers), for inclusion by the top-level Makefile.
#
#   make fuzz    fuzz for FUZZ_SECONDS (default 60)

FUZZ_SECONDS ?= 60

.PHONY: fuzz
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j$(JOBS) --target kelvane_commands_fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/fuzz/kelvane_commands_fuzz -max_len=512 -max_total_time=$(FUZZ_SECONDS) \
		-print_final_stats=1 build/fuzz/corpus
