#!/usr/bin/env bash
# `make vm-shell ARCH=<vm>`: boots that test VM (any of the VM kernels:
# x86_64, mipsel, mipsel-4.9, arm64, armhf, x86_64-6.12, arm64-6.12,
# armhf-6.12) with kelvane.ko loaded, kelvanectl on PATH and node
# permissions from the module's udev rule, and leaves you at a shell on its
# console (standard input and output are this terminal). Installs what the
# architecture needs first; mipsel-4.9 builds its kernel first (cached,
# from ../shared/tools).
#
# VM_PROGS="prog other mod.ko": the user's own static programs and files
# (relative to the folder make runs in), packed by build.sh: programs into
# /usr/local/bin (on the PATH), modules and other files into /root (the
# shell's folder: insmod /root/mod.ko). Build them for the VM's
# architecture, programs -static, modules against that VM's kernel tree
# (KDIR_* in build/kernel/env.sh, KDIR_MIPS49 in build/kernel/linux-4.9/env.sh).
set -euo pipefail
arches="x86_64 mipsel mipsel-4.9 arm64 armhf x86_64-6.12 arm64-6.12 armhf-6.12"
arch=${1:?usage: shell.sh $arches}
top=$(cd "$(dirname "$0")/../.." && pwd)
logs=$top/build/vm-shell
mkdir -p "$logs"
case " $arches " in
*" $arch "*) ;;
*) echo "vm-shell: ARCH must be one of $arches, not '$arch'" >&2; exit 2 ;;
esac
# The user's files are checked before the long steps.
for f in ${VM_PROGS:-}; do
	[ -f "$f" ] || { echo "vm-shell: VM_PROGS: no file '$f' (relative paths are taken from $PWD)" >&2; exit 2; }
done
# The 6.12 VMs pack their base architecture's user space.
user_arch=${arch%-6.12}
run() { # run MESSAGE LOG COMMAND...
	local msg=$1 log=$2
	shift 2
	echo "$msg (details: ${log#"$top"/})"
	"$@" >"$log" 2>&1 || { echo "vm-shell: failed; the end of ${log#"$top"/}:" >&2; tail -n 25 "$log" >&2; exit 1; }
}
run "installing packages for $arch (once, a minute or two)…" "$logs/deps-$arch.log" \
	"$top/scripts/kernel-deps.sh" "$arch"
case $arch in
mipsel | mipsel-4.9)
	run "building the MIPS VMs' qemu (once, a few minutes)…" "$logs/qemu-mips.log" \
		"$top/scripts/vm/qemu-mips.sh"
	;;
esac
if [ "$arch" = mipsel-4.9 ]; then
	echo "building Linux 4.9 for the MIPS board (once, several minutes) (details: build/vm-shell/kernel-4.9.log)"
	rc=0
	"$top/scripts/vm/kernel-4.9.sh" >"$logs/kernel-4.9.log" 2>&1 || rc=$?
	if [ "$rc" = 2 ]; then
		echo "vm-shell: no Linux 4.9 source (../shared/tools/linux-4.9.337.tar.xz beside the clone):" >&2
		tail -n 5 "$logs/kernel-4.9.log" >&2
		exit 1
	elif [ "$rc" != 0 ]; then
		echo "vm-shell: failed; the end of build/vm-shell/kernel-4.9.log:" >&2
		tail -n 25 "$logs/kernel-4.9.log" >&2
		exit 1
	fi
fi
run "building kelvane.ko and kelvanectl for $arch${VM_PROGS:+, packing VM_PROGS}…" "$logs/build-$arch.log" \
	sh -c '"$1/tools/kelvanectl/build-static.sh" "$3" &&
		VM_STEPS_DIR="$1/scripts/vm/shell" "$1/scripts/vm/build.sh" "$2"' sh "$top" "$arch" "$user_arch"
echo "booting the $arch VM (software emulation: the shell comes up in about 10 s)…"
VM_INTERACTIVE=1 exec "$top/scripts/vm/boot.sh" "$arch"
