#!/usr/bin/env bash
# Builds everything one test VM needs and packs its initramfs:
#   build/kernel/<arch>/module/kelvane.ko     (platform/linux/Makefile)
#   build/kernel/<arch>/module/testmods/*.ko  (from tests/kernel/*.c, if any)
#   build/kernel/<arch>/vm-mods/*.ko          (MIPS: scripts/vm/mips-timer/)
#   build/kernel/<arch>/stage/                (kelvane installed: make install)
#   build/kernel/<arch>/consumer/kelvane_consumer.ko (examples/kernel-consumer)
#   build/kernel/<arch>/bin/kelvane-*         (static programs, scripts/vm/progs/;
#                                             x86_64: kelvane-node-fuzz, fuzz/)
#   build/kernel/<arch>/initramfs.cpio.gz
#
#   build/kernel/<arch>/suites/kelvane-contract  (tests/contract/ with its
#                                             kernel transport, if present)
#   build/kernel/<arch>/compat/image/         (x86_64, arm64, shared with their
#                                             6.12 VMs: the 32-bit
#                                             programs of build-compat.sh, packed
#                                             as /lib/vm/compat for steps/45-compat)
#
# Suites: every executable in build/kernel/<arch>/suites/ and every path in
# VM_SUITES is packed and run by steps/40-suites.sh.
#
# VM_PROGS: the user's own files, paths separated by spaces (relative to the
# current folder): each executable goes to /usr/local/bin/ (on the PATH of
# `make vm-shell`'s shell), every other file, .ko modules included, to
# /root/ (insmod /root/NAME.ko). Programs must be static: the image has no
# shared libraries.
#
# VM_STEPS_DIR replaces scripts/vm/steps/ with another folder of steps
# (scripts/vm/demo/ for `make demo`). A step named NAME.<arch>.sh runs only
# in that architecture's VM.
#
# Test module parameters: scripts/vm/testmod-args.<arch>, if present, holds
# lines "MODULE ARGS..." (e.g. "kelvane_torture duration_ms=25000"); VM_TESTMOD_ARGS
# adds more, such lines separated by ';'. steps/20-kernel-tests.sh passes
# ARGS to insmod of MODULE.ko.
#
# VM_OUT replaces build/kernel/<arch>/ as the output folder (module,
# programs, suites, initramfs; a relative path is taken from the current
# folder); VM_TESTMODS_DIR replaces tests/kernel/ as the
# folder of test modules.
#
# A variant VM (mipsel-4.9: the same board on Linux 4.9; x86_64-6.12,
# arm64-6.12, armhf-6.12: the same machines on Debian's Linux 6.12) runs the
# steps and checks of its base architecture too (step_arch), and packs that
# architecture's user space: its static programs and suites are built once,
# in build/kernel/<base>/ (bin/, suites/), for every kernel of the
# architecture; only the modules and the initramfs are the variant's own.
#
# Usage: scripts/vm/build.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf|
#                            x86_64-6.12|arm64-6.12|armhf-6.12
set -euo pipefail

arch=${1:?usage: build.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf|x86_64-6.12|arm64-6.12|armhf-6.12}
top=$(cd "$(dirname "$0")/../.." && pwd)
vm=$top/scripts/vm
out=${VM_OUT:-$top/build/kernel/$arch}
# Parts of the build run in other folders (kbuild, cpio).
case $out in /*) ;; *) out=$PWD/$out ;; esac
env_sh=$top/build/kernel/env.sh
[ -f "$env_sh" ] || { echo "build.sh: $env_sh missing: run scripts/kernel-deps.sh" >&2; exit 1; }
# shellcheck source=/dev/null
. "$env_sh"

# x86_64-debug: the x86_64 VM on the lockdep/KCSAN kernel
# (scripts/vm/debug-kernel.sh), x86_64-kasan on the KASAN/kmemleak one
# (debug-kernel.sh kasan); same user space, module built for that tree.
case $arch in
x86_64 | x86_64-debug | x86_64-kasan) cc=gcc cxx=g++ busybox=$BUSYBOX_X86 ;;
mipsel | mipsel-4.9) cc=${CROSS_MIPS}gcc cxx=${CROSS_MIPS}g++ busybox=$BUSYBOX_MIPS ;;
arm64) cc=aarch64-linux-gnu-gcc cxx=aarch64-linux-gnu-g++ busybox=$BUSYBOX_ARM64 ;;
armhf) cc=arm-linux-gnueabihf-gcc cxx=arm-linux-gnueabihf-g++ busybox=$BUSYBOX_ARMHF ;;
x86_64-6.12) cc=gcc cxx=g++ busybox=$BUSYBOX_X86_612 ;;
arm64-6.12) cc=aarch64-linux-gnu-gcc cxx=aarch64-linux-gnu-g++ busybox=$BUSYBOX_ARM64_612 ;;
armhf-6.12) cc=arm-linux-gnueabihf-gcc cxx=arm-linux-gnueabihf-g++ busybox=$BUSYBOX_ARMHF_612 ;;
*) echo "build.sh: unknown architecture '$arch'" >&2; exit 1 ;;
esac
case $arch in
mipsel-4.9) step_arch=mipsel ;;
*-6.12) step_arch=${arch%-6.12} ;;
*) step_arch=$arch ;;
esac
# Where the user space comes from: the base architecture's folder for the
# 6.12 variants (VM_OUT keeps everything in the folder it names).
user_arch=$arch
case $arch in *-6.12) user_arch=$step_arch ;; esac
uout=$out
[ -n "${VM_OUT:-}" ] || uout=$top/build/kernel/$user_arch

jobs=$(nproc 2>/dev/null || echo 2)

# ---- modules -----------------------------------------------------------
testmods=
testmods_dir=${VM_TESTMODS_DIR:-$top/tests/kernel}
if compgen -G "$testmods_dir/*.c" >/dev/null; then
	testmods=$testmods_dir
fi
# On Debian's kernels (6.1 and 6.12) the module, the test modules and the
# example consumer build without a warning: any fails the build. Their
# output is kept in module/build.log.
mkdir -p "$out/module"
modlog=$out/module/build.log
: >"$modlog"
case $arch in x86_64 | mipsel | arm64 | armhf | *-6.12) strict=1 ;; *) strict=0 ;; esac
# logged CMD...: runs CMD with its output shown and appended to modlog.
logged() {
	local rc
	"$@" 2>&1 | tee -a "$modlog"
	rc=${PIPESTATUS[0]}
	return "$rc"
}
logged make -s -C "$top/platform/linux" -j"$jobs" ARCH_NAME="$arch" KELVANE_OUT="$out/module" \
	${testmods:+KELVANE_TESTMODS=$testmods} ${KELVANE_CORE:+KELVANE_CORE=$KELVANE_CORE}

# ---- modules the VM itself needs (not tests) -------------------------------
# MIPS: the timer re-arm that /init loads first (scripts/vm/mips-timer/).
vm_mods=()
case $arch in
mipsel | mipsel-4.9)
	if [ "$arch" = mipsel-4.9 ]; then
		# shellcheck source=/dev/null
		. "$top/build/kernel/linux-4.9/env.sh"
		vm_kdir=$KDIR_MIPS49
	else
		vm_kdir=$KDIR_MIPS
	fi
	# The ll/sc assembler flag, as for the module (platform/linux/Kbuild).
	vm_asflags=
	if echo nop | "${CROSS_MIPS}as" -mno-fix-loongson3-llsc -o /dev/null - 2>/dev/null; then
		vm_asflags=-Wa,-mno-fix-loongson3-llsc
	fi
	mkdir -p "$out/vm-mods"
	cp "$vm/mips-timer/Kbuild" "$vm/mips-timer/mips_count_resync.c" "$out/vm-mods/"
	make -s -C "$vm_kdir" M="$(cd "$out/vm-mods" && pwd)" ARCH=mips CROSS_COMPILE="$CROSS_MIPS" \
		KCFLAGS="$vm_asflags" $([ -f "$vm_kdir/vmlinux" ] || echo CONFIG_DEBUG_INFO_BTF_MODULES=) \
		-j"$jobs" modules
	vm_mods+=("$out/vm-mods/mips_count_resync.ko")
	;;
esac

# ---- the example consumer, built the way README.md tells users to -------
# kelvane installed into a staging root (make module-install's recipe),
# then examples/kernel-consumer built against what was installed there.
case $arch in
x86_64) consumer_args=(KDIR="$KDIR_X86" ARCH=x86) ;;
mipsel) consumer_args=(KDIR="$KDIR_MIPS" ARCH=mips CROSS_COMPILE="$CROSS_MIPS") ;;
arm64) consumer_args=(KDIR="$KDIR_ARM64" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-) ;;
armhf) consumer_args=(KDIR="$KDIR_ARMHF" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-) ;;
x86_64-6.12) consumer_args=(KDIR="$KDIR_X86_612" ARCH=x86) ;;
arm64-6.12) consumer_args=(KDIR="$KDIR_ARM64_612" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-) ;;
armhf-6.12) consumer_args=(KDIR="$KDIR_ARMHF_612" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-) ;;
x86_64-debug)
	# shellcheck source=/dev/null
	. "$top/build/kernel/debug/env.sh"
	consumer_args=(KDIR="$KDIR_X86_DEBUG" ARCH=x86)
	;;
x86_64-kasan)
	# shellcheck source=/dev/null
	. "$top/build/kernel/kasan/env.sh"
	consumer_args=(KDIR="$KDIR_X86_KASAN" ARCH=x86)
	;;
mipsel-4.9)
	# shellcheck source=/dev/null
	. "$top/build/kernel/linux-4.9/env.sh"
	consumer_args=(KDIR="$KDIR_MIPS49" ARCH=mips CROSS_COMPILE="$CROSS_MIPS")
	;;
*) consumer_args=() ;;
esac
if [ ${#consumer_args[@]} -gt 0 ]; then
	rm -rf "$out/stage"
	make -s -C "$top/platform/linux" ARCH_NAME="$arch" KELVANE_OUT="$out/module" \
		INSTALL_MOD_PATH="$out/stage" install >/dev/null
	logged make -s -C "$top/examples/kernel-consumer" "${consumer_args[@]}" M="$out/consumer" \
		KELVANE_DIR="$out/stage/usr/src/kelvane" -j"$jobs"
fi
if [ "$strict" = 1 ] && grep -q -i 'warning' "$modlog"; then
	echo "build.sh: $arch: the kernel-side build warned (see $modlog):" >&2
	grep -i 'warning' "$modlog" | head -n 10 >&2
	exit 1
fi

# ---- static programs -----------------------------------------------------
mkdir -p "$uout/bin"
for src in "$vm"/progs/*.c; do
	[ -e "$src" ] || continue
	name=kelvane-$(basename "$src" .c | tr _ -)
	if [ ! "$uout/bin/$name" -nt "$src" ] || [ -n "$(find "$top/include" -newer "$uout/bin/$name" -name '*.h')" ]; then
		$cc -static -O2 -Wall -Wextra -Werror -I"$top/include" -o "$uout/bin/$name" "$src"
	fi
done

# ---- the command harness through the real nodes (x86_64 only) -----------
# fuzz/node_driver.cpp with fuzz/commands_fuzz.cpp, for the KASAN VM's
# steps/80-node-fuzz; the fuzz corpus goes into the image beside it.
case $arch in
x86_64*)
	nf=$uout/bin/kelvane-node-fuzz
	if [ ! -x "$nf" ] || [ -n "$(find "$top/fuzz" "$top/include" -newer "$nf" \( -name '*.cpp' -o -name '*.h' \))" ]; then
		$cxx -std=gnu++17 -O2 -static -Wall -Wextra -Werror -DKELVANE_REAL_NODES -I"$top" \
			-I"$top/include" -o "$nf.tmp" "$top/fuzz/commands_fuzz.cpp" "$top/fuzz/node_driver.cpp"
		mv "$nf.tmp" "$nf"
	fi
	;;
esac

# ---- the device contract suite, when its kernel transport exists -------
contract=$top/tests/contract
if [ -f "$contract/transport_linux.cpp" ]; then
	mkdir -p "$uout/suites"
	srcs=()
	for src in "$contract"/*.cpp; do
		case $(basename "$src") in transport_*) continue ;; esac
		srcs+=("$src")
	done
	srcs+=("$contract/transport_linux.cpp")
	# Its nodes are libkelvane-client's, built for the same target.
	CC=$cc AR=${cc%gcc}ar "$top/client/build-static.sh" "$user_arch" >/dev/null
	client_lib=$top/build/kernel/$user_arch/client/libkelvane-client.a
	bin=$uout/suites/kelvane-contract
	if [ ! -x "$bin" ] || [ "$client_lib" -nt "$bin" ] ||
		[ -n "$(find "$contract" "$top/include" -newer "$bin" \( -name '*.cpp' -o -name '*.h' \))" ]; then
		echo "build.sh: building the contract suite for $user_arch"
		$cxx -std=gnu++17 -O2 -static -pthread -Wall -Wextra -I"$top" -I"$top/include" \
			-o "$bin.tmp" "${srcs[@]}" "$client_lib"
		mv "$bin.tmp" "$bin"
	fi
fi

# ---- 32-bit programs on the 64-bit kernels (steps/45-compat.sh) -------------
# Only for the steps that run them (not for another VM_STEPS_DIR's).
compat=0
case $step_arch in x86_64 | arm64) [ -f "${VM_STEPS_DIR:-$vm/steps}/45-compat.sh" ] && compat=1 ;; esac
[ "$compat" = 0 ] || "$vm/build-compat.sh" "$step_arch" "$uout"

# ---- initramfs -----------------------------------------------------------
root=$out/initramfs
rm -rf "$root"
mkdir -p "$root/bin" "$root/lib/vm/steps" "$root/lib/vm/suites" \
	"$root/lib/modules/kelvane/test"
cp "$busybox" "$root/bin/busybox"
install -m 0755 "$vm/init" "$root/init"
cp "$vm/lib.sh" "$root/lib/vm/lib.sh"
echo "$step_arch" >"$root/lib/vm/arch"
for step in "${VM_STEPS_DIR:-$vm/steps}"/*.sh; do
	base=$(basename "$step" .sh)
	case $base in *.*) [ "${base##*.}" = "$step_arch" ] || continue ;; esac
	cp "$step" "$root/lib/vm/steps/"
done
[ -f "$vm/ioctl-numbers.$step_arch" ] && cp "$vm/ioctl-numbers.$step_arch" "$root/lib/vm/ioctl-numbers.expected"
{
	[ -f "$vm/testmod-args.$arch" ] && grep -v -E '^[[:space:]]*(#|$)' "$vm/testmod-args.$arch"
	[ -n "${VM_TESTMOD_ARGS:-}" ] && printf '%s\n' "$VM_TESTMOD_ARGS" | tr ';' '\n'
	true
} >"$root/lib/vm/testmod-args"
cp "$vm/kernel-reports.awk" "$vm/kmemleak-reports.awk" "$root/lib/vm/"
if [ -x "$uout/bin/kelvane-node-fuzz" ]; then
	mkdir -p "$root/lib/vm/fuzz-corpus"
	cp "$top"/fuzz/corpus/* "$root/lib/vm/fuzz-corpus/"
	# The random run's time and seed (steps/80-node-fuzz), when given.
	: >"$root/lib/vm/node-fuzz.env"
	[ -z "${NODE_FUZZ_SECONDS:-}" ] || echo "NODE_FUZZ_SECONDS=$NODE_FUZZ_SECONDS" >>"$root/lib/vm/node-fuzz.env"
	[ -z "${NODE_FUZZ_SEED:-}" ] || echo "NODE_FUZZ_SEED=$NODE_FUZZ_SEED" >>"$root/lib/vm/node-fuzz.env"
fi
cp "$uout"/bin/kelvane-* "$root/bin/"
# kelvanectl, when built (tools/kelvanectl/build-static.sh), and its demo
# script, for `make demo` and for use by hand in the VM.
[ -x "$uout/bin/kelvanectl" ] && cp "$uout/bin/kelvanectl" "$root/bin/"
install -m 0755 "$top/tools/kelvanectl/demo.sh" "$root/bin/kelvanectl-demo"
cp "$out/module/kelvane.ko" "$root/lib/modules/kelvane/"
mkdir -p "$root/lib/vm/mods"
for ko in ${vm_mods[@]+"${vm_mods[@]}"}; do
	cp "$ko" "$root/lib/vm/mods/"
done
[ -f "$out/consumer/kelvane_consumer.ko" ] &&
	cp "$out/consumer/kelvane_consumer.ko" "$root/lib/modules/kelvane/"
# Node permissions: the VM has busybox's mdev, not udevd, so its
# /etc/mdev.conf is made from the udev rule that make module-install
# installs; the rule stays the one place the group and mode are written.
# Two users for the permission step: kmember (in group kelvane), kother.
rule=$top/platform/linux/60-kelvane.rules
mkdir -p "$root/etc"
awk -f "$vm/udev-to-mdev.awk" "$rule" >"$root/etc/mdev.conf"
[ -s "$root/etc/mdev.conf" ] || { echo "build.sh: no device line in $rule" >&2; exit 1; }
group=$(awk '{ split($2, o, ":"); print o[2]; exit }' "$root/etc/mdev.conf")
printf 'root:x:0:0:root:/root:/bin/sh\nkmember:x:1000:1000::/tmp:/bin/sh\nkother:x:1001:1001::/tmp:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\nkmember:x:1000:\nkother:x:1001:\n%s:x:500:kmember\n' "$group" >"$root/etc/group"
if [ -d "$out/module/testmods" ]; then
	find "$out/module/testmods" -maxdepth 1 -name '*.ko' -exec cp {} "$root/lib/modules/kelvane/test/" \;
fi
[ "$compat" = 0 ] || cp -r "$uout/compat/image" "$root/lib/vm/compat"
for suite in "$uout"/suites/* ${VM_SUITES:-}; do
	[ -f "$suite" ] && [ -x "$suite" ] || continue
	cp "$suite" "$root/lib/vm/suites/"
	[ -f "$suite.channels" ] && cp "$suite.channels" "$root/lib/vm/suites/"
done
# The user's own programs and modules (VM_PROGS).
if [ -n "${VM_PROGS:-}" ]; then
	mkdir -p "$root/usr/local/bin" "$root/root"
	for f in $VM_PROGS; do
		[ -f "$f" ] || { echo "build.sh: VM_PROGS: no file '$f'" >&2; exit 1; }
		case $f in
		*.ko) cp "$f" "$root/root/" ;;
		*) if [ -x "$f" ]; then cp "$f" "$root/usr/local/bin/"; else cp "$f" "$root/root/"; fi ;;
		esac
	done
fi
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$out/initramfs.cpio.gz.tmp"
mv "$out/initramfs.cpio.gz.tmp" "$out/initramfs.cpio.gz"
echo "build.sh: $out/initramfs.cpio.gz ($(du -k "$out/initramfs.cpio.gz" | cut -f1) KiB)"
