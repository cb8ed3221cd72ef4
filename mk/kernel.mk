# mk/kernel.mk - kernel module and VM targets, for inclusion by the
# top-level Makefile (include mk/kernel.mk).
#
#   make kernel-deps          install/unpack toolchains, kernels, qemu (root)
#                             (kernel-deps-<arch>: one architecture's only)
#   make kernel-modules       kelvane.ko for every VM kernel
#   make vm-test              build, boot and check every VM (pass/fail)
#                             (every target runs kernel-deps first: it is
#                             idempotent and takes seconds once done)
#   make vm-test-x86_64       one architecture only (also vm-test-mipsel:
#                             Debian's 6.1 on two CPUs, -cpu 34Kf -smp 2;
#                             vm-test-mipsel-4.9: Linux 4.9.337 built from
#                             ../shared/tools, on two CPUs too, skipped
#                             without it; VM_MIPS_CPUS=1 boots either MIPS
#                             kernel on one CPU)
#                             vm-test-arm64: Debian's arm64 kernel, qemu -M virt
#                             -cpu cortex-a57 -smp 2; vm-test-armhf: the armmp
#                             kernel, -cpu cortex-a15 -smp 2
#                             vm-test-x86_64-6.12, vm-test-arm64-6.12,
#                             vm-test-armhf-6.12: the same three machines on
#                             Debian 12's Linux 6.12, with the 6.1 VM's user
#                             space
#                             (VM_JOBS=N boots N VMs at once; default: one
#                             per core, see scripts/vm/run.sh)
#   make kernel-test-kbuild   check the module's C++ build rules (both arches)
#   make vm-test-progs        make vm-shell's VM_PROGS packed into the image
#   make kernel-clean         remove the kernel build folders
#
# Static programs for the VMs: a user-space suite that should run against
# the real nodes is built once per architecture with the compilers below,
# linked -static, and placed in $(KERNEL_SUITES_<arch>)/; vm-test packs every
# executable found there (NAME.channels beside it sets the channel count).
# Give each suite as a prerequisite of vm-suites-<arch>, e.g.
#   vm-suites-mipsel: $(KERNEL_SUITES_mipsel)/device-suite

# Linux 6.12 beside 6.1 on x86_64, arm64 and armhf: each VM has its own
# module and initramfs, and packs its base architecture's static programs
# and suites (build/kernel/<base>/).
KERNEL_612 := x86_64-6.12 arm64-6.12 armhf-6.12
KERNEL_ARCHES := x86_64 mipsel mipsel-4.9 arm64 armhf $(KERNEL_612)
KERNEL_CC_x86_64 := gcc
KERNEL_CXX_x86_64 := g++
KERNEL_CC_mipsel := mipsel-linux-gnu-gcc
KERNEL_CXX_mipsel := mipsel-linux-gnu-g++
KERNEL_SUITES_x86_64 := build/kernel/x86_64/suites
KERNEL_SUITES_mipsel := build/kernel/mipsel/suites
KERNEL_SUITES_mipsel-4.9 := build/kernel/mipsel-4.9/suites
KERNEL_CC_arm64 := aarch64-linux-gnu-gcc
KERNEL_CXX_arm64 := aarch64-linux-gnu-g++
KERNEL_CC_armhf := arm-linux-gnueabihf-gcc
KERNEL_CXX_armhf := arm-linux-gnueabihf-g++
KERNEL_SUITES_arm64 := build/kernel/arm64/suites
KERNEL_SUITES_armhf := build/kernel/armhf/suites
$(foreach v,$(KERNEL_612),$(eval KERNEL_SUITES_$(v) := $(KERNEL_SUITES_$(v:-6.12=))))

.PHONY: kernel-deps kernel-modules kernel-clean kernel-test-kbuild vm-test vm-test-progs \
	$(addprefix kernel-module-,$(KERNEL_ARCHES)) \
	$(addprefix vm-test-,$(KERNEL_ARCHES)) $(addprefix kernel-deps-,$(KERNEL_ARCHES)) \
	$(addprefix vm-suites-,$(KERNEL_ARCHES))

kernel-deps:
	scripts/kernel-deps.sh

$(addprefix kernel-deps-,$(KERNEL_ARCHES)): kernel-deps-%:
	scripts/kernel-deps.sh $*

kernel-modules: $(addprefix kernel-module-,$(KERNEL_ARCHES))

$(addprefix kernel-module-,$(filter-out mipsel-4.9,$(KERNEL_ARCHES))): kernel-module-%: kernel-deps-%
	$(MAKE) -C platform/linux ARCH_NAME=$*

# The 4.9 kernel is built first (cached); without its source, skipped.
kernel-module-mipsel-4.9: kernel-deps-mipsel
	@scripts/vm/kernel-4.9.sh; rc=$$?; [ $$rc = 2 ] && exit 0; [ $$rc = 0 ] || exit $$rc; \
		$(MAKE) -C platform/linux ARCH_NAME=mipsel-4.9

# Builds run one after the other, boots side by side (scripts/vm/run.sh).
# Only results and failures are shown; VM_VERBOSE=1 shows whole consoles.
vm_env = KELVANE_SKIP_DEPS=1 $(if $(filter 1,$(VM_VERBOSE)),,VM_QUIET=1)

vm-test: kernel-deps $(addprefix vm-suites-,$(KERNEL_ARCHES))
	$(vm_env) scripts/vm/run.sh $(KERNEL_ARCHES)

$(addprefix vm-test-,$(KERNEL_ARCHES)): vm-test-%: kernel-deps-% vm-suites-%
	$(vm_env) scripts/vm/run.sh $*

# Arm: Debian's arm64 and armmp kernels under qemu -M virt, two CPUs.
vm-suites-arm64: build/kernel/arm64/suites/client-test build/kernel/arm64/suites/kelvanectl-exchange
vm-suites-armhf: build/kernel/armhf/suites/client-test build/kernel/armhf/suites/kelvanectl-exchange
$(addprefix vm-suites-,$(KERNEL_ARCHES)): vm-suites-%:
	mkdir -p $(KERNEL_SUITES_$*)
# A 6.12 VM packs its base architecture's suites.
$(addprefix vm-suites-,$(KERNEL_612)): vm-suites-%-6.12: vm-suites-%

kernel-test-kbuild: kernel-deps
	scripts/vm/test-kbuild.sh

# make vm-shell VM_PROGS=...: the user's files land in the shell image
# (its initramfs listing; no VM booted).
vm-test-progs: kernel-deps-x86_64
	scripts/vm/test-progs.sh

kernel-clean:
	rm -rf $(addprefix build/kernel/,$(addsuffix /module,$(KERNEL_ARCHES))) \
		$(addprefix build/kernel/,$(addsuffix /initramfs,$(KERNEL_ARCHES)))

# libkelvane-client for the VMs: the static archive kelvanectl and the
# contract suite link, and the library's own test as a suite.
CLIENT_DEPS := $(wildcard client/*.c client/*.h client/tests/*.c client/tests/*.h include/kelvane/*.h \
	include/kelvane/*.hpp examples/c-reader/*.c examples/cpp-reader/*.cpp) \
	client/build-static.sh
vm-suites-x86_64: build/kernel/x86_64/suites/client-test
vm-suites-mipsel: build/kernel/mipsel/suites/client-test
vm-suites-mipsel-4.9: build/kernel/mipsel-4.9/suites/client-test
build/kernel/%/suites/client-test build/kernel/%/client/libkelvane-client.a: $(CLIENT_DEPS)
	client/build-static.sh $*

# kelvanectl for the VMs: the static program and its exchange suite.
KELVANECTL_DEPS := $(wildcard tools/kelvanectl/*.cpp tools/kelvanectl/*.h include/kelvane/*.h) \
	tools/kelvanectl/vm-test.sh tools/kelvanectl/build-static.sh $(CLIENT_DEPS)
vm-suites-x86_64: build/kernel/x86_64/suites/kelvanectl-exchange
vm-suites-mipsel: build/kernel/mipsel/suites/kelvanectl-exchange
vm-suites-mipsel-4.9: build/kernel/mipsel-4.9/suites/kelvanectl-exchange
build/kernel/%/suites/kelvanectl-exchange: $(KELVANECTL_DEPS) build/kernel/env.sh
	tools/kelvanectl/build-static.sh $*
