#!/usr/bin/env bash
# Builds an x86_64 debug kernel for the VMs: Debian's linux-source-6.1,
# configured as `make allnoconfig` plus scripts/vm/debug-kernel.config (what
# the VM needs) and the flavour's checkers, scripts/vm/debug-kernel.<flavour>.config:
#   kcsan (default)  lockdep (PROVE_LOCKING), DEBUG_ATOMIC_SLEEP and the
#                    KCSAN data-race detector: the x86_64-debug VM;
#                    writes build/kernel/debug/env.sh (KDIR_X86_DEBUG for
#                    the module build, VMLINUZ_X86_DEBUG for qemu)
#   kasan            KASAN (generic, vmalloc too), UBSAN, KFENCE, kmemleak,
#                    DEBUG_OBJECTS, PAGE_POISONING and memory cgroups: the
#                    x86_64-kasan VM; writes build/kernel/kasan/env.sh
#                    (KDIR_X86_KASAN, VMLINUZ_X86_KASAN)
#
#   build/kernel/debug/linux-source-6.1/   the unpacked source (never built
#                                          in), shared by the flavours
#   build/kernel/debug/linux/              kcsan's out-of-tree build (O=)
#   build/kernel/kasan/linux/              kasan's
#
# Installs the source package and the kernel build tools first (apt-get,
# only what is missing). Safe to run again: a stamp of the source version,
# this script and the config fragments skips everything when nothing
# changed; a changed fragment reconfigures and rebuilds incrementally.
#
# Usage: scripts/vm/debug-kernel.sh [kcsan|kasan]   (as root, or with sudo)
#   DEBUG_KERNEL_JOBS   parallel jobs (default: nproc)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
flavour=${1:-kcsan}
case $flavour in
kcsan) name=debug var=DEBUG ;;
kasan) name=kasan var=KASAN ;;
*) echo "debug-kernel: unknown flavour '$flavour' (kcsan or kasan)" >&2; exit 2 ;;
esac
build=${KELVANE_BUILD:-$top/build}/kernel
out=$build/$name
frags=("$top/scripts/vm/debug-kernel.config" "$top/scripts/vm/debug-kernel.$flavour.config")
src=$build/debug/linux-source-6.1
obj=$out/linux
jobs=${DEBUG_KERNEL_JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf 'debug-kernel: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# ---- packages ------------------------------------------------------------------
# bison/flex: Kconfig and dtc parsers; libelf-dev: objtool (ORC unwinder);
# bc: the timer constants. Signing is off, so no OpenSSL headers.
pkgs=(linux-source-6.1 make gcc bc bison flex libelf-dev cpio xz-utils
	qemu-system-x86 busybox-static)
# shellcheck source=packages.sh
. "$top/scripts/vm/packages.sh"
need_packages "${pkgs[@]}"
tarball=$(dpkg -L linux-source-6.1 | grep -m1 '/linux-source-6\.1\.tar\.xz$') ||
	die "linux-source-6.1 ships no tarball"
version=$(dpkg-query -W -f='${Version}' linux-source-6.1)

# ---- source --------------------------------------------------------------------
mkdir -p "$out" "$build/debug"
if [ "$(cat "$src/.kelvane-unpacked" 2>/dev/null)" != "$version" ]; then
	say "unpacking linux-source-6.1 $version"
	rm -rf "$src" "$build/debug/linux" "$build/kasan/linux"
	tar -C "$build/debug" -xf "$tarball"
	[ -f "$src/Makefile" ] || die "the tarball did not unpack to $src"
	echo "$version" >"$src/.kelvane-unpacked"
fi

# ---- configuration and build ---------------------------------------------------
frag=$out/kelvane.config
cat "${frags[@]}" >"$frag"
stamp_want="$version $(cat "$frag" "$0" | sha256sum | cut -c1-16)"
bzimage=$obj/arch/x86/boot/bzImage
kmake=(make -s -C "$src" O="$obj" ARCH=x86 -j"$jobs")

if [ "$(cat "$obj/.kelvane-stamp" 2>/dev/null)" = "$stamp_want" ] && [ -f "$bzimage" ] &&
	[ -f "$obj/Module.symvers" ]; then
	say "up to date ($obj)"
else
	mkdir -p "$obj"
	rm -f "$obj/.kelvane-stamp"
	say "configuring ($flavour): allnoconfig + debug-kernel.config + debug-kernel.$flavour.config"
	"${kmake[@]}" KCONFIG_ALLCONFIG="$frag" allnoconfig >/dev/null
	# Every line of the fragment must have survived Kconfig's dependency
	# resolution: an option it dropped silently would make a weaker kernel.
	lost=
	while IFS= read -r line; do
		case $line in
		CONFIG_*=*)
			grep -qxF "$line" "$obj/.config" || lost="$lost ${line%%=*}(got: $(grep -m1 "^${line%%=*}=" "$obj/.config" || echo unset))" ;;
		'# CONFIG_'*' is not set')
			opt=${line#\# }
			opt=${opt%% *}
			! grep -q "^$opt=" "$obj/.config" || lost="$lost $opt(set)" ;;
		esac
	done <"$frag"
	[ -z "$lost" ] || die "the configuration lost:$lost"
	say "checkers: $(grep -E '^CONFIG_(PROVE_LOCKING|LOCKDEP|DEBUG_ATOMIC_SLEEP|KCSAN|PROVE_RCU|DEBUG_PREEMPT|KASAN|KASAN_VMALLOC|UBSAN|KFENCE|DEBUG_KMEMLEAK|DEBUG_OBJECTS|PAGE_POISONING|MEMCG)=' "$obj/.config" | tr '\n' ' ')"
	! grep -qE '^CONFIG_MODULE_SIG=' "$obj/.config" || die "MODULE_SIG is set"
	say "building with $jobs jobs (bzImage, module symbols)"
	t0=$(date +%s)
	# "modules" with no module configured only runs modpost over vmlinux:
	# it writes Module.symvers, which external module builds need.
	"${kmake[@]}" bzImage modules >"$out/build.log" 2>&1 ||
		{ tail -n 40 "$out/build.log" >&2; die "kernel build failed (log: $out/build.log)"; }
	say "built in $(($(date +%s) - t0))s"
	[ -f "$bzimage" ] && [ -f "$obj/Module.symvers" ] || die "no bzImage or Module.symvers in $obj"
	echo "$stamp_want" >"$obj/.kelvane-stamp"
fi

release=$("${kmake[@]}" kernelrelease)
cat >"$out/env.sh.tmp" <<EOF
# Written by scripts/vm/debug-kernel.sh $flavour; source it.
KDIR_X86_$var=$obj
KVER_X86_$var=$release
VMLINUZ_X86_$var=$bzimage
EOF
mv "$out/env.sh.tmp" "$out/env.sh"
say "kernel $release: $bzimage"
