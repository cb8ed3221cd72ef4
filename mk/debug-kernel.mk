# mk/debug-kernel.mk - the real module under a debug kernel, for inclusion
# by the top-level Makefile.
#
#   make test-debug-kernel   build Debian's linux-source-6.1 with lockdep,
#                            DEBUG_ATOMIC_SLEEP and KCSAN (trimmed config,
#                            reused when unchanged), boot kelvane.ko, the
#                            test modules and the suites in qemu -smp 2,
#                            fail on any report touching our code; then
#                            require the broken twin module's run to fail
#   make test-kasan-kernel   the same with Debian's linux-source-6.1 under
#                            KASAN, UBSAN, KFENCE, kmemleak, DEBUG_OBJECTS
#                            and PAGE_POISONING (x86_64-kasan VM: the suites,
#                            kelvanectl's exchange, the fuzz corpus through
#                            the node, a kmemleak scan after the unload);
#                            then its broken twin (an overrun, a leak) must fail
#   make debug-kernel        only build the debug kernel (kasan-kernel: that one)
#   make debug-kernel-clean  remove the debug kernels' source, builds and VMs
#
# Installs what it needs (scripts/vm/debug-kernel.sh, scripts/kernel-deps.sh).
# Outputs: build/kernel/debug/ (source, O= build, env.sh),
# build/kernel/x86_64-debug/ (module, initramfs, console.log),
# build/kernel/debug-twin/ (the broken twin's VM); build/kernel/kasan/,
# build/kernel/x86_64-kasan/ and build/kernel/kasan-twin/ for the kasan run.

.PHONY: test-debug-kernel test-kasan-kernel debug-kernel kasan-kernel debug-kernel-clean

test-debug-kernel:
	scripts/vm/test-debug-kernel.sh kcsan

test-kasan-kernel:
	scripts/vm/test-debug-kernel.sh kasan

debug-kernel:
	scripts/vm/debug-kernel.sh kcsan

kasan-kernel:
	scripts/vm/debug-kernel.sh kasan

debug-kernel-clean:
	rm -rf build/kernel/debug build/kernel/x86_64-debug build/kernel/debug-twin \
		build/kernel/kasan build/kernel/x86_64-kasan build/kernel/kasan-twin
