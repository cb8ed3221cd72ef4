#!/usr/bin/env bash
# Installs and unpacks everything the kernel-module build and the qemu boots
# need, for x86_64 and for 32-bit little-endian MIPS (Malta), then records
# the paths it found in build/kernel/env.sh for scripts/vm/ to source.
#
# Host packages go through apt-get.  Kernels and the MIPS headers are not
# installed: installing a kernel image runs update-initramfs and may pull in
# upgrades, and the MIPS headers conflict with the host's gcc under
# multi-arch.  They are fetched with `apt-get download` and unpacked with
# `dpkg-deb -x` into build/kernel/.  Kernel versions are discovered from the
# meta packages' dependencies, never written down here.
#
# Safe to run again: installed packages, downloaded archives and unpacked
# trees are reused; only a changed kernel version triggers new work.
#
# Only what the named architectures need is installed (default: both); the
# paths of each prepared architecture are kept in build/kernel/env-<arch>.sh,
# and env.sh joins those of every architecture prepared so far.
#
# Usage: scripts/kernel-deps.sh [x86_64] [mipsel] [arm] [arm64] [armhf]
#                               [x86_64-6.12] [arm64-6.12] [armhf-6.12]   (as root, or with sudo)
#   arm: only the arm cross compilers, for the kbuild check of the barriers
#   arm64, armhf: Debian's arm64 and armmp kernels, headers and busybox for
#   the arm VMs (qemu -M virt)
#   x86_64-6.12, arm64-6.12, armhf-6.12: Debian 12's Linux 6.12 packages
#   (linux-headers-6.12-<flavour>) for the same three VMs, with the 6.12
#   kbuild they were built with; user space (busybox, the static programs)
#   is the 6.1 VMs' of the same architecture
set -euo pipefail

want_x86=0 want_mips=0 want_arm=0 want_arm64=0 want_armhf=0
want_x86_612=0 want_arm64_612=0 want_armhf_612=0
[ $# -gt 0 ] || set -- x86_64 mipsel arm arm64 armhf x86_64-6.12 arm64-6.12 armhf-6.12
for a in "$@"; do
	case $a in
	x86_64) want_x86=1 ;;
	mipsel | mipsel-4.9) want_mips=1 ;;
	arm) want_arm=1 ;;
	arm64) want_arm64=1 want_arm=1 ;;
	armhf) want_armhf=1 want_arm=1 ;;
	x86_64-6.12) want_x86_612=1 ;;
	arm64-6.12) want_arm64_612=1 want_arm=1 ;;
	armhf-6.12) want_armhf_612=1 want_arm=1 ;;
	*) printf 'kernel-deps: unknown architecture %s (x86_64, mipsel, arm, arm64, armhf, x86_64-6.12, arm64-6.12 or armhf-6.12)\n' "$a" >&2; exit 2 ;;
	esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
out=${KELVANE_BUILD:-$top/build}/kernel

say() { printf 'kernel-deps: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# shellcheck source=lib/packages.sh
. "$top/scripts/lib/packages.sh"
pkg_root || die "needs root (or sudo) for apt-get"

# Host packages.  libc6-dev is deliberately absent: naming it lets apt
# upgrade glibc; g++ brings the headers it needs at the installed version.
# The host's kbuild (from linux-headers-amd64) also builds the mipsel module.
host_pkgs=(make gcc g++ binutils cpio gzip linux-headers-amd64 busybox-static)
[ "$want_x86$want_x86_612" != 00 ] && host_pkgs+=(qemu-system-x86)
# 32-bit programs on the 64-bit VMs: i386 for x86_64 (armhf's compilers, for
# arm64, come with the arm ones below).
[ "$want_x86$want_x86_612" != 00 ] && host_pkgs+=(gcc-i686-linux-gnu g++-i686-linux-gnu libc6-dev-i386-cross)
[ "$want_mips" = 1 ] && host_pkgs+=(qemu-system-mips gcc-mipsel-linux-gnu g++-mipsel-linux-gnu libc6-dev-mipsel-cross)
# The arm cross compilers: the kbuild check compiles the barriers for arm.
[ "$want_arm" = 1 ] && host_pkgs+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
[ "$want_arm64$want_armhf$want_arm64_612$want_armhf_612" != 0000 ] && host_pkgs+=(qemu-system-arm libc6-dev-arm64-cross libc6-dev-armhf-cross)
# 6.12's kbuild wants pahole (its package depends on it): its header
# packages carry vmlinux, so modules in C get their BTF (BPF type
# information); the example consumer does.
[ "$want_x86_612$want_arm64_612$want_armhf_612" != 000 ] && host_pkgs+=(pahole)

apt_update() {
	[ "$pkg_updated" = 1 ] && return 0
	say "apt-get update"
	pkg_update || die "apt-get update failed"
}

# First dependency of a package whose name starts with $2 (as apt-cache
# reports it, without the architecture suffix or the <virtual> brackets).
dep_of() {
	apt-cache depends "$1" 2>/dev/null |
		sed -n 's/^ *Depends: <\{0,1\}\([^ >:]*\).*/\1/p' |
		grep -m1 "^$2" || true
}

# Same, for an installed package (its version, not the archive's newest).
installed_dep() {
	dpkg-query -W -f='${Depends}' "$1" 2>/dev/null | tr ',' '\n' |
		sed -n 's/^ *\([^ :]*\).*/\1/p' | grep -m1 "^$2" || true
}

if [ "$want_mips" = 1 ]; then
	if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
		say "adding the mipsel architecture"
		"${pkg_sudo[@]}" dpkg --add-architecture mipsel
		pkg_updated=0
		apt_update
	fi
	# The meta packages name the current ABI; the headers package names the
	# kbuild it was built with.  Both can only be asked after an update.
	[ -n "$(apt-cache policy linux-image-4kc-malta:mipsel 2>/dev/null | grep Candidate: | grep -v none)" ] ||
		apt_update
fi
for foreign in arm64 armhf; do
	eval "want=\$want_$foreign\$want_${foreign}_612"
	[ "$want" != 00 ] || continue
	if ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
		say "adding the $foreign architecture"
		"${pkg_sudo[@]}" dpkg --add-architecture "$foreign"
		pkg_updated=0
		apt_update
	fi
done
mapfile -t need < <(pkg_missing "${host_pkgs[@]}")
if [ "${#need[@]}" -gt 0 ]; then
	apt_update
	say "installing: ${need[*]}"
	pkg_install "${need[@]}" || die "apt-get install ${need[*]} failed"
fi
# The x86_64 kernel to boot is the one the installed headers were built
# for (the module's version magic must match it), whatever the archive's
# newest is; so is the kbuild that comes with them.
hdr_x86=$(installed_dep linux-headers-amd64 linux-headers-)
[ -n "$hdr_x86" ] || die "cannot resolve linux-headers-amd64"
kbuild_pkg=$(installed_dep "$hdr_x86" linux-kbuild-)
[ -n "$kbuild_pkg" ] || die "cannot find the kbuild package of $hdr_x86"
img_x86=linux-image-${hdr_x86#linux-headers-}

mkdir -p "$out/debs"

# fetch NAME[:ARCH] -> prints the path of its .deb in $out/debs
fetch() {
	local pkg=$1 name=${1%%:*} arch deb
	arch=${1#*:}
	[ "$arch" = "$pkg" ] && arch=$(dpkg --print-architecture)
	deb=$(find "$out/debs" -maxdepth 1 -name "${name}_*_${arch}.deb" -o -maxdepth 1 -name "${name}_*_all.deb" | head -n1)
	if [ -z "$deb" ]; then
		say "downloading $pkg"
		(cd "$out/debs" && pkg_download "$pkg") || die "apt-get download $pkg failed"
		deb=$(find "$out/debs" -maxdepth 1 -name "${name}_*_${arch}.deb" -o -maxdepth 1 -name "${name}_*_all.deb" | head -n1)
	fi
	[ -n "$deb" ] || die "no archive for $pkg"
	printf '%s\n' "$deb"
}

# unpack DEB DIR: unpacks once; a stamp names the archive that was unpacked
unpack() {
	local deb=$1 dir=$2
	if [ "$(cat "$dir/.unpacked" 2>/dev/null)" != "$(basename "$deb")" ]; then
		say "unpacking $(basename "$deb")"
		rm -rf "$dir"
		mkdir -p "$dir"
		dpkg-deb -x "$deb" "$dir"
		basename "$deb" >"$dir/.unpacked"
	fi
}

# Each architecture's paths, as NAME=value lines readable by sh and make.
# write_env ARCH LINES: env-ARCH.sh, then env.sh from every env-*.sh.
write_env() {
	printf '# Written by scripts/kernel-deps.sh for %s; source env.sh.\n%s\n' "$1" "$2" >"$out/env-$1.sh.tmp"
	mv "$out/env-$1.sh.tmp" "$out/env-$1.sh"
}

kdir_x86=/usr/src/$hdr_x86
abi_x86=${img_x86#linux-image-}
for f in "$kdir_x86/Makefile" "/usr/lib/$kbuild_pkg/scripts/mod/modpost"; do
	[ -e "$f" ] || die "missing $f"
done
# The host's tree and kbuild: also what `make module` and the kbuild rule
# check build against.
write_env host "KDIR_X86=$kdir_x86
KVER_X86=$abi_x86
KBUILD_DIR=/usr/lib/$kbuild_pkg"

if [ "$want_x86" = 1 ]; then
	x86_root=$out/x86_64
	unpack "$(fetch "$img_x86")" "$x86_root/image"
	vmlinuz_x86=$x86_root/image/boot/vmlinuz-$abi_x86
	busybox_x86=/bin/busybox
	for f in "$vmlinuz_x86" "$busybox_x86"; do
		[ -e "$f" ] || die "missing $f"
	done
	write_env x86_64 "VMLINUZ_X86=$vmlinuz_x86
BUSYBOX_X86=$busybox_x86"
fi

# The kbuild a header tree was built with, as a folder: the host's when
# installed (linux-kbuild-6.1, with linux-headers-amd64), else the host
# architecture's package of that name unpacked under build/kernel/kbuild/
# (its programs, modpost among them, read either endianness and word size).
# kbuild_dir PKG: prints the folder.
kbuild_dir() {
	local pkg=$1 root
	if [ -x "/usr/lib/$pkg/scripts/mod/modpost" ]; then
		printf '%s\n' "/usr/lib/$pkg"
		return
	fi
	root=$out/kbuild/$pkg
	unpack "$(fetch "$pkg")" "$root" >&2
	[ -x "$root/usr/lib/$pkg/scripts/mod/modpost" ] || die "no modpost in $pkg"
	printf '%s\n' "$root/usr/lib/$pkg"
}

# A Debian kernel that is not the host's headers: the image, busybox-static
# (of a foreign architecture), and the flavour and common header trees side
# by side under one root, as they would be under /, so the relative links
# between them hold.
# debian_kernel ARCH FLAVOUR [VM]: ARCH is Debian's (amd64, arm64, ...),
# FLAVOUR the headers meta package's suffix (arm64, 6.12-arm64, ...), VM
# the folder under build/kernel (default ARCH). Sets kf_root
# (build/kernel/VM), kf_kdir (the flavour tree), kf_abi (the image's
# release) and kf_busybox (build/kernel/ARCH/busybox/bin/busybox, shared by
# every kernel of ARCH; the host's for amd64).
debian_kernel() {
	local arch=$1 flavour=$2 vm=${3:-$1} hdr img common kbuild hroot fdeb cdeb stamp cdir dir link
	hdr=$(dep_of "linux-headers-$flavour:$arch" linux-headers-)
	[ -n "$hdr" ] || die "cannot resolve linux-headers-$flavour:$arch"
	img=linux-image-${hdr#linux-headers-}
	common=$(dep_of "$hdr:$arch" linux-headers-)
	[ -n "$common" ] || die "cannot find the common headers of $hdr"
	kbuild=$(dep_of "$hdr:$arch" linux-kbuild-)
	[ -n "$kbuild" ] || die "cannot find the kbuild package of $hdr"
	kbuild=$(kbuild_dir "$kbuild")
	kf_root=$out/$vm
	unpack "$(fetch "$img:$arch")" "$kf_root/image"
	if [ "$arch" = "$(dpkg --print-architecture)" ]; then
		kf_busybox=/bin/busybox
	else
		unpack "$(fetch "busybox-static:$arch")" "$out/$arch/busybox"
		kf_busybox=$out/$arch/busybox/bin/busybox
	fi
	hroot=$kf_root/headers
	fdeb=$(fetch "$hdr:$arch")
	cdeb=$(fetch "$common")
	stamp="$(basename "$fdeb") $(basename "$cdeb")"
	if [ "$(cat "$hroot/.unpacked" 2>/dev/null)" != "$stamp" ]; then
		say "unpacking the $vm headers"
		rm -rf "$hroot"
		mkdir -p "$hroot"
		dpkg-deb -x "$fdeb" "$hroot"
		dpkg-deb -x "$cdeb" "$hroot"
		echo "$stamp" >"$hroot/.unpacked"
	fi
	# Fix-ups, repeated on every run (each is idempotent):
	kf_kdir=$hroot/usr/src/$hdr
	cdir=$hroot/usr/src/$common
	[ -f "$kf_kdir/Makefile" ] || die "no Makefile in $kf_kdir"
	# - the flavour Makefile includes the common tree by absolute path;
	sed -i "s|^include /usr/src/|include $hroot/usr/src/|" "$kf_kdir/Makefile"
	grep -q "^include $cdir/Makefile" "$kf_kdir/Makefile" ||
		die "unexpected include line in $kf_kdir/Makefile"
	# - in both trees scripts/ and tools/ point at the target's own kbuild
	#   package, which is not installed; the host's kbuild of the same
	#   version has a modpost that reads either endianness.
	for dir in "$kf_kdir" "$cdir"; do
		for link in scripts tools; do
			ln -sfn "$kbuild/$link" "$dir/$link"
		done
	done
	kf_abi=${img#linux-image-}
	[ -e "$kf_busybox" ] || die "missing $kf_busybox"
}

if [ "$want_mips" = 1 ]; then
	debian_kernel mipsel 4kc-malta
	# Debian names the MIPS kernel vmlinuz, but it is a plain ELF image, which
	# is what qemu -M malta loads.
	vmlinux_mips=$kf_root/image/boot/vmlinuz-$kf_abi
	[ -e "$vmlinux_mips" ] || die "missing $vmlinux_mips"
	write_env mipsel "KDIR_MIPS=$kf_kdir
KVER_MIPS=$kf_abi
VMLINUX_MIPS=$vmlinux_mips
BUSYBOX_MIPS=$kf_busybox
CROSS_MIPS=mipsel-linux-gnu-"
fi

# arm64 and armhf: Debian's arm64 and armmp kernels, for qemu -M virt;
# x86_64-6.12, arm64-6.12, armhf-6.12: Debian 12's Linux 6.12 of the same
# flavours (its meta packages name the current release).
# vm_kernel VM ARCH FLAVOUR VAR: VAR is the env.sh suffix (ARM64, X86_612).
vm_kernel() {
	debian_kernel "$2" "$3" "$1"
	[ -e "$kf_root/image/boot/vmlinuz-$kf_abi" ] || die "missing $kf_root/image/boot/vmlinuz-$kf_abi"
	write_env "$1" "KDIR_$4=$kf_kdir
KVER_$4=$kf_abi
VMLINUZ_$4=$kf_root/image/boot/vmlinuz-$kf_abi
BUSYBOX_$4=$kf_busybox"
}
[ "$want_arm64" = 1 ] && vm_kernel arm64 arm64 arm64 ARM64
[ "$want_armhf" = 1 ] && vm_kernel armhf armhf armmp ARMHF
[ "$want_x86_612" = 1 ] && vm_kernel x86_64-6.12 amd64 6.12-amd64 X86_612
[ "$want_arm64_612" = 1 ] && vm_kernel arm64-6.12 arm64 6.12-arm64 ARM64_612
[ "$want_armhf_612" = 1 ] && vm_kernel armhf-6.12 armhf 6.12-armmp ARMHF_612

cat "$out"/env-*.sh >"$out/env.sh.tmp"
mv "$out/env.sh.tmp" "$out/env.sh"
say "wrote $out/env.sh"
cat "$out/env.sh" >&2
