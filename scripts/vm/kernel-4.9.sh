#!/usr/bin/env bash
# Builds the oldest kernel the module supports, plain Linux 4.9.337, for the
# 32-bit little-endian MIPS Malta board (two CPUs under qemu with
# -cpu 34Kf), from ../shared/tools/linux-4.9.337.tar.xz, and writes
# build/kernel/linux-4.9/env.sh (KDIR_MIPS49 for the module build,
# VMLINUX_MIPS49 for qemu).
#
#   build/kernel/linux-4.9/linux-4.9.337/  the unpacked source (never built in)
#   build/kernel/linux-4.9/linux/          the out-of-tree build (O=)
#
# Configuration: malta_defconfig plus scripts/vm/kernel-4.9.config; every
# line of the fragment must survive Kconfig.
#
# Debian's binutils puts a `sync` before every `ll` (a Loongson 3 erratum
# fix) unless told -mno-fix-loongson3-llsc; 4.9 does not say so, and the
# extra instruction moves the futex code away from its exception table
# entries (the kernel oopses in futex_init). The flag is given when the
# assembler knows it, found by asking the assembler.
#
# Two patches are applied to the source (their headers say why):
# kernel-4.9.qemu-count.patch, for qemu only (bring-up leaves the CPUs'
# Count registers as qemu started them and arms the first timer interrupt
# checked; real boards keep the kernel's own code), and
# kernel-4.9.min-delta.patch (a clock event that cannot be programmed is
# retried at growing distances, as later kernels do, instead of being left
# behind Count until it wraps).
#
# The tarball's checksum is checked against ../shared/tools/SHA256SUMS.
# Safe to run again: a stamp of the tarball's checksum, this script, the
# fragment and the patches skips everything when nothing changed; changed
# patches are applied to a fresh source and rebuild only what they touch.
#
# Usage: scripts/vm/kernel-4.9.sh   (after scripts/kernel-deps.sh; as root,
#                                   or with sudo, to install build tools)
#   KERNEL49_JOBS  parallel jobs (default: nproc)
# Exits 2, with a message, when ../shared/tools holds no tarball (a clone
# without the shared folder): callers skip the 4.9 runs then.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
out=${KELVANE_BUILD:-$top/build}/kernel/linux-4.9
frag=$top/scripts/vm/kernel-4.9.config
patches=("$top/scripts/vm/kernel-4.9.qemu-count.patch" "$top/scripts/vm/kernel-4.9.min-delta.patch")
tools=$top/../shared/tools
name=linux-4.9.337
tarball=$tools/$name.tar.xz
src=$out/$name
obj=$out/linux
jobs=${KERNEL49_JOBS:-$(nproc 2>/dev/null || echo 2)}
cross=mipsel-linux-gnu-

say() { printf 'kernel-4.9: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

if [ ! -f "$tarball" ]; then
	say "no $tarball (a clone without ../shared): the 4.9 kernel is not built"
	exit 2
fi

# ---- packages ------------------------------------------------------------------
pkgs=(make bc bison flex libelf-dev xz-utils patch gcc-mipsel-linux-gnu)
# shellcheck source=packages.sh
. "$top/scripts/vm/packages.sh"
need_packages "${pkgs[@]}"

# ---- source --------------------------------------------------------------------
sum_want=$(awk -v f="$name.tar.xz" '$2 == f { print $1 }' "$tools/SHA256SUMS" 2>/dev/null || true)
[ -n "$sum_want" ] || die "$tools/SHA256SUMS lists no $name.tar.xz"
mkdir -p "$out"
if [ "$(cat "$src/.kelvane-unpacked" 2>/dev/null)" != "$sum_want" ]; then
	sum=$(sha256sum "$tarball" | cut -d' ' -f1)
	[ "$sum" = "$sum_want" ] || die "$tarball: checksum $sum, SHA256SUMS says $sum_want"
	say "unpacking $name"
	rm -rf "$src" "$obj"
	tar -C "$out" -xf "$tarball"
	[ -f "$src/Makefile" ] || die "the tarball did not unpack to $src"
	echo "$sum_want" >"$src/.kelvane-unpacked"
fi

# The patches go onto a pristine source. .kelvane-patched holds their
# checksum and then the files they changed: when the patches change, the
# source is unpacked again (tar keeps the tarball's file times, so the build
# stays incremental) and every file the old or new patches touch is marked
# newer than its object.
patch_sum=$(cat "${patches[@]}" | sha256sum | cut -c1-16)
if [ "$(head -n1 "$src/.kelvane-patched" 2>/dev/null)" != "$patch_sum" ]; then
	touched=()
	if [ -f "$src/.kelvane-patched" ]; then
		mapfile -t touched < <(tail -n +2 "$src/.kelvane-patched")
		say "patches changed: unpacking $name again"
		rm -rf "$src"
		tar -C "$out" -xf "$tarball"
		echo "$sum_want" >"$src/.kelvane-unpacked"
	fi
	for p in "${patches[@]}"; do
		say "applying $(basename "$p")"
		patch -d "$src" -p1 -s --no-backup-if-mismatch <"$p" ||
			{ rm -f "$src/.kelvane-unpacked"; die "$p does not apply to $name"; }
		mapfile -t -O "${#touched[@]}" touched < <(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$p")
	done
	(cd "$src" && touch "${touched[@]}")
	{ echo "$patch_sum"; printf '%s\n' "${touched[@]}" | sort -u; } >"$src/.kelvane-patched"
fi

# ---- configuration and build ---------------------------------------------------
asflags=
if echo nop | "${cross}as" -mno-fix-loongson3-llsc -o /dev/null - 2>/dev/null; then
	asflags=-Wa,-mno-fix-loongson3-llsc
fi
stamp_want="$sum_want $asflags $(cat "$frag" "$0" "${patches[@]}" | sha256sum | cut -c1-16)"
vmlinux=$obj/vmlinux
kmake=(make -s -C "$src" O="$obj" ARCH=mips CROSS_COMPILE="$cross"
	KCFLAGS="$asflags" KAFLAGS="$asflags" -j"$jobs")

if [ "$(cat "$obj/.kelvane-stamp" 2>/dev/null)" = "$stamp_want" ] && [ -f "$vmlinux" ] &&
	[ -f "$obj/Module.symvers" ]; then
	say "up to date ($obj)"
else
	mkdir -p "$obj"
	rm -f "$obj/.kelvane-stamp"
	say "configuring: malta_defconfig + $(basename "$frag")"
	"${kmake[@]}" malta_defconfig >/dev/null
	"$src/scripts/kconfig/merge_config.sh" -m -O "$obj" "$obj/.config" "$frag" >/dev/null
	"${kmake[@]}" olddefconfig >/dev/null
	lost=
	while IFS= read -r line; do
		case $line in
		CONFIG_*=*)
			grep -qxF "$line" "$obj/.config" || lost="$lost ${line%%=*}(got: $(grep -m1 "^${line%%=*}=" "$obj/.config" || echo unset))" ;;
		esac
	done <"$frag"
	[ -z "$lost" ] || die "the configuration lost:$lost"
	say "building with $jobs jobs (vmlinux, modules)"
	t0=$(date +%s)
	"${kmake[@]}" vmlinux modules >"$out/build.log" 2>&1 ||
		{ tail -n 40 "$out/build.log" >&2; die "kernel build failed (log: $out/build.log)"; }
	say "built in $(($(date +%s) - t0))s"
	[ -f "$vmlinux" ] && [ -f "$obj/Module.symvers" ] || die "no vmlinux or Module.symvers in $obj"
	echo "$stamp_want" >"$obj/.kelvane-stamp"
fi

release=$("${kmake[@]}" kernelrelease)
cat >"$out/env.sh.tmp" <<EOF
# Written by scripts/vm/kernel-4.9.sh; source it.
KDIR_MIPS49=$obj
KVER_MIPS49=$release
VMLINUX_MIPS49=$vmlinux
EOF
mv "$out/env.sh.tmp" "$out/env.sh"
say "kernel $release: $vmlinux"
