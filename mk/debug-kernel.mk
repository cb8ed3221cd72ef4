# mk/debug-kernel.mk - the real module under a debug kernel, for inclusion
# by the top-level Makefile.
#
#   make test-debug-kernel   build Debian's linux-source-6.1 with lockdep,
#                            DEBUG_ATOMIC_SLEEP and KCSAN (trimmed config,
#                            reused when unchanged), boot kelvane.ko, the
#                            test modules and the suites in qemu -smp 2,
#                            fail on any report touching our code; then
#                            require the broken twin module's run to fail
#   make debug-kernel        only build the debug kernel
#   make debug-kernel-clean  remove the debug kernel's source, build and VMs
#
# Installs what it needs (scripts/vm/debug-kernel.sh, scripts/kernel-deps.sh).
# Outputs: build/kernel/debug/ (source, O= build, env.sh),
# build/kernel/x86_64-debug/ (module, initramfs, console.log),
# build/kernel/debug-twin/ (the broken twin's VM).

.PHONY: test-debug-kernel debug-kernel debug-kernel-clean

test-debug-kernel:
	scripts/vm/test-debug-kernel.sh

debug-kernel:
	scripts/vm/debug-kernel.sh

debug-kernel-clean:
	rm -rf build/kernel/debug build/kernel/x86_64-debug build/kernel/debug-twin
