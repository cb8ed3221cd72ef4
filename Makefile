# kelvane - top-level entry points. Each target installs what it needs.
#
#   make test    every test: user-space edition (debug, ThreadSanitizer,
#                Address/UB/Leak sanitizers, install check, Python), the protocol
#                model, the memory ordering under weak-memory models (GenMC
#                on the real sources, the kernel memory model's litmus
#                tests), the short torture and its broken twins, the fuzz
#                replay, kelvane-bridge across two network namespaces
#                (with Fast DDS on one side), then the real module in qemu
#                on x86_64, mipsel (Linux 6.1 and 4.9), arm64 and armhf, and
#                under a lockdep/KCSAN debug kernel
#   make demo    the typical producer/consumer exchange: two kelvanectl
#                processes over /dev/kelvane0 of the real module in the
#                x86_64 VM (make demo-user: on the user-space edition)
#   make bench   benchmarks against same-run baselines (release build),
#                the Python window read against C (bench-python), then
#                the bridge's table beside ddsperf (bench-bridge);
#                make bench-callgrind: instructions per operation beside
#                the bare baselines, exact on any host
#   make fuzz    fuzz the control commands for FUZZ_SECONDS (default 600)
#   make torture the long torture run (10^8 writes, 10^9 reads)
#   make module [KDIR=...] [ARCH=... CROSS_COMPILE=...] [KELVANE_CXX=...]
#                kelvane.ko for your kernel or board, in
#                build/kernel/external/<ARCH or uname -m>/module/
#   make module-install [INSTALL_MOD_PATH=/]  the same, installed with its
#                header, symbol versions and udev rule (see README)
#   make vm-shell [ARCH=<vm>] [VM_PROGS="prog mod.ko ..."]  a shell in that
#                VM (any of the VM kernels: x86_64 (default), mipsel,
#                mipsel-4.9, arm64, armhf, x86_64-6.12, arm64-6.12,
#                armhf-6.12), module loaded; VM_PROGS brings your own
#                static programs (into /usr/local/bin, on the PATH) and
#                modules and other files (into /root: insmod /root/mod.ko)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Short timed phases under ThreadSanitizer, which slows everything ~10x.
TSAN_STRESS_MS ?= 100

.PHONY: all deps build test test-user test-debug test-tsan test-asan test-install test-man test-python bench-python \
        test-reliability test-vm demo demo-user bench bench-series bench-callgrind module module-install vm-shell \
        dkms-source clean

all: build

include mk/kernel.mk
# Reliability harnesses: torture, protocol model, weak-memory checks,
# fuzzing, debug kernel.
include mk/torture.mk mk/model.mk mk/weak-memory.mk mk/fuzz.mk mk/debug-kernel.mk
# kelvane-bridge: test-bridge, bench-bridge.
include mk/bridge.mk

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j$(JOBS)

# Cheap and user-space first, the qemu runs last.
test: test-user test-reliability test-bridge test-vm test-debug-kernel test-kasan-kernel

test-reliability: test-model test-memory-model test-weak-memory test-torture test-fuzz

# Last, the installers' use of apt-get against stand-ins (scripts/tests/).
test-user: test-debug test-tsan test-asan test-install test-man test-python
	scripts/tests/test-packages.sh

# The Python package (python/tests) on the debug build, with Debian's
# python3 and pytest; any exit status but 0, also pytest's 5 (no tests
# collected), fails the target.
PYTHON ?= /usr/bin/python3
test-python: build
	PYTHONPATH=$(CURDIR)/build/debug/python $(PYTHON) -m pytest -q -p no:cacheprovider python/tests

# The manual pages render cleanly and document every function, command and
# kelvanectl option (scripts/check-man.sh); every control command has its
# place in the fuzzer, the number checks, the client, the contract suite and
# kelvane(4) (scripts/check-commands.sh).
test-man: build
	scripts/check-man.sh build/debug/tools/kelvanectl/kelvanectl
	scripts/check-commands.sh

test-debug: build
	ctest --preset debug -j$(JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j$(JOBS)
	KELVANE_STRESS_MS=$(TSAN_STRESS_MS) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --preset tsan -j$(JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j$(JOBS)
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
		ctest --preset asan -j$(JOBS)

# As README.md installs: the install preset (no tests, no benchmarks).
test-install: deps
	cmake --preset install >/dev/null
	cmake --build --preset install -j$(JOBS)
	scripts/check-install.sh build/install

test-vm: kernel-test-kbuild vm-test vm-test-progs

demo:
	@scripts/vm/demo.sh

# The same exchange on the user-space edition, two clients on two threads;
# the package and build steps print one line each, their logs in build/demo/.
demo-user:
	@JOBS=$(JOBS) scripts/demo-user.sh

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target kelvane_bench
	build/release/bench/kelvane_bench
	$(MAKE) --no-print-directory bench-python
	$(MAKE) --no-print-directory bench-bridge

# The bench several times spaced in time (bench/series.sh; BENCH_SERIES
# passes its options, e.g. BENCH_SERIES="-n 5 -g 120 -f latency").
bench-series: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target kelvane_bench
	bench/series.sh $(BENCH_SERIES)

# Instructions per read, write, closest and chunk beside their bare
# baselines (bench/callgrind.sh): exact from run to run on any host.
bench-callgrind: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target kelvane_bench
	bench/callgrind.sh build/release/bench/kelvane_bench

# A 4096-entry window read into numpy against the same read from C.
bench-python: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target kelvane_python
	PYTHONPATH=$(CURDIR)/build/release/python $(PYTHON) bench/python_window.py

# KDIR defaults to the running kernel's tree; a relative KDIR is taken
# from the repository root. ARCH, CROSS_COMPILE, KELVANE_CXX and
# INSTALL_MOD_PATH pass through (platform/linux/Makefile).
module_args = $(if $(KDIR),KDIR=$(abspath $(KDIR))) $(if $(ARCH),ARCH=$(ARCH)) \
	$(if $(CROSS_COMPILE),CROSS_COMPILE=$(CROSS_COMPILE)) $(if $(KELVANE_CXX),KELVANE_CXX=$(KELVANE_CXX))
module:
	@$(MAKE) --no-print-directory -C platform/linux external $(module_args)

# The module's sources and dkms.conf in $(DESTDIR)/usr/src/kelvane-VERSION,
# for `dkms install kelvane/VERSION` (rebuilds for every new kernel).
KELVANE_VERSION := $(shell sed -n 's/^\#define KELVANE_VERSION_STRING "\(.*\)"/\1/p' include/kelvane/version.h)
dkms_src = $(DESTDIR)/usr/src/kelvane-$(KELVANE_VERSION)
dkms-source:
	rm -rf $(dkms_src)
	mkdir -p $(dkms_src)/platform
	cp -R include store subscription device module $(dkms_src)/
	cp -R platform/platform.h platform/linux $(dkms_src)/platform/
	rm -f $(dkms_src)/platform/linux/dkms.conf.in
	sed 's/@VERSION@/$(KELVANE_VERSION)/' platform/linux/dkms.conf.in >$(dkms_src)/dkms.conf
	@echo "now: dkms install kelvane/$(KELVANE_VERSION)"

# A shell in the VM of ARCH (x86_64 or mipsel) with the module loaded.
# MAKEFLAGS is cleared: the VM's own builds must not inherit ARCH.
vm-shell:
	@MAKEFLAGS= VM_PROGS="$(VM_PROGS)" scripts/vm/shell.sh $(or $(ARCH),x86_64)

module-install:
	@$(MAKE) --no-print-directory -C platform/linux external-install $(module_args) \
		INSTALL_MOD_PATH=$(INSTALL_MOD_PATH)

clean:
	rm -rf build
