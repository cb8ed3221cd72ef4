# mk/weak-memory.mk - the store's memory ordering under weak-memory models,
# for inclusion by the top-level Makefile.
#
#   make test-weak-memory   GenMC on the store's real sources (RC11, IMM;
#                           the kernel's barrier mapping and the user
#                           edition's), every mutant of an ordering caught or
#                           shown redundant (scripts/check-weak-memory.sh;
#                           work in build/weak-memory)
#   make test-memory-model  the litmus tests of tests/memory-model/ under the
#                           Linux kernel memory model with herd7, broken
#                           twins included (scripts/check-memory-model.sh)
#
# Both build their checker once from ../shared/tools (cached in
# build/tools/ by the tarball's checksum); without ../shared they say so and
# are skipped. WEAK_MEMORY_JOBS cases run at once (2), each bounded by
# WEAK_MEMORY_TIMEOUT seconds (600).

WEAK_MEMORY_JOBS ?= 2
WEAK_MEMORY_TIMEOUT ?= 600

.PHONY: test-weak-memory test-memory-model

test-weak-memory:
	WEAK_MEMORY_JOBS=$(WEAK_MEMORY_JOBS) WEAK_MEMORY_TIMEOUT=$(WEAK_MEMORY_TIMEOUT) \
		TOOL_JOBS=$(JOBS) scripts/check-weak-memory.sh

test-memory-model:
	TOOL_JOBS=$(JOBS) scripts/check-memory-model.sh
