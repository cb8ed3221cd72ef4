#!/usr/bin/env bash
# Builds the emulator of the MIPS test VMs: Debian's qemu, from the source
# of the version installed, with scripts/vm/qemu-7.2-mips-mt.patch (its
# header says why: two faults of the emulator's multi-threading that stall
# or hang a two-CPU MIPS guest), only qemu-system-mipsel. Writes
# build/qemu-mips/env.sh (QEMU_MIPSEL for scripts/vm/boot.sh).
#
# The source comes through apt-get from the Debian archives this machine
# already takes its packages from (their source side, with a list of our
# own under build/qemu-mips/apt: the system's apt set-up is not changed);
# apt checks it against the archive's signed index. The firmware is the
# installed qemu's (seabios, qemu-system-data): a binary outside its
# install prefix does not look there by itself, so env.sh also names the
# folders for qemu's -L (QEMU_MIPSEL_FIRMWARE, colon-separated).
#
# Safe to run again: a stamp of the source version, the patch and this
# script skips everything when nothing changed.
#
# Usage: scripts/vm/qemu-mips.sh   (as root, or with sudo, to install build tools)
#   QEMU_MIPS_JOBS  parallel jobs (default: nproc)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
out=${KELVANE_BUILD:-$top/build}/qemu-mips
patch_file=$top/scripts/vm/qemu-7.2-mips-mt.patch
jobs=${QEMU_MIPS_JOBS:-$(nproc 2>/dev/null || echo 2)}
bin=$out/build/qemu-system-mipsel

say() { printf 'qemu-mips: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# ---- packages ------------------------------------------------------------------
pkgs=(qemu-system-mips dpkg-dev patch xz-utils gcc make pkg-config meson ninja-build
	libglib2.0-dev libpixman-1-dev libfdt-dev zlib1g-dev)
# shellcheck source=packages.sh
. "$top/scripts/vm/packages.sh"
need_packages "${pkgs[@]}"

version=$(dpkg-query -W -f='${source:Version}' qemu-system-mips)
case ${version#*:} in
7.2[+.-]*) ;;
*) die "$(basename "$patch_file") is for qemu 7.2; the installed qemu is $version" ;;
esac
stamp_want="$version $(cat "$patch_file" "$0" | sha256sum | cut -c1-16)"

if [ "$(cat "$out/.kelvane-stamp" 2>/dev/null)" = "$stamp_want" ] && [ -x "$bin" ]; then
	say "up to date ($bin)"
else
	rm -rf "$out/src" "$out/build" "$out/dl" "$out/.kelvane-stamp"
	mkdir -p "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/dl"

	# ---- source ----------------------------------------------------------------
	# The source side of every Debian archive the installed packages come from.
	apt-get indextargets 'Created-By: Packages' --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' |
		awk '$1 ~ /\/debian(-security)?\/$/ { print "deb-src " $0 }' | sort -u >"$out/apt/sources.list"
	[ -s "$out/apt/sources.list" ] || die "no Debian archive in apt's sources: cannot fetch qemu's source"
	# Lists and cache of its own, so nothing is installed or changed in the
	# machine's; still run through pkg_retry like every apt-get.
	apt_src=(pkg_retry apt-get "${pkg_apt_opts[@]}" -o Dir::Etc::SourceList="$out/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
		-o Dir::State::Lists="$out/apt/lists" -o Dir::Cache="$out/apt/cache")
	say "fetching Debian's source of qemu $version"
	"${apt_src[@]}" update >"$out/apt.log" 2>&1 ||
		{ tail -n 20 "$out/apt.log" >&2; die "apt-get update of the source lists failed (log: $out/apt.log)"; }
	(cd "$out/dl" && "${apt_src[@]}" source --download-only "qemu=$version") >>"$out/apt.log" 2>&1 ||
		{ tail -n 20 "$out/apt.log" >&2; die "apt-get source qemu=$version failed (log: $out/apt.log)"; }
	dpkg-source -x "$out"/dl/qemu_*.dsc "$out/src" >>"$out/apt.log" 2>&1 ||
		{ tail -n 20 "$out/apt.log" >&2; die "dpkg-source could not unpack qemu (log: $out/apt.log)"; }
	rm -rf "$out/dl"
	say "applying $(basename "$patch_file")"
	patch -d "$out/src" -p1 -s --no-backup-if-mismatch <"$patch_file" ||
		die "$(basename "$patch_file") does not apply to qemu $version"

	# ---- build -----------------------------------------------------------------
	mkdir -p "$out/build"
	say "configuring (mipsel-softmmu only)"
	(cd "$out/build" && "$out/src/configure" --target-list=mipsel-softmmu \
		--without-default-features --enable-tcg --enable-fdt=system \
		--disable-docs --disable-tools --disable-user --disable-guest-agent --disable-werror) \
		>"$out/build.log" 2>&1 ||
		{ tail -n 30 "$out/build.log" >&2; die "qemu's configure failed (log: $out/build.log)"; }
	say "building with $jobs jobs"
	t0=$(date +%s)
	ninja -C "$out/build" -j"$jobs" qemu-system-mipsel >>"$out/build.log" 2>&1 ||
		{ tail -n 30 "$out/build.log" >&2; die "qemu's build failed (log: $out/build.log)"; }
	say "built in $(($(date +%s) - t0))s"
	[ -x "$bin" ] || die "no $bin"
	echo "$stamp_want" >"$out/.kelvane-stamp"
fi

cat >"$out/env.sh.tmp" <<EOF
# Written by scripts/vm/qemu-mips.sh; source it.
QEMU_MIPSEL=$bin
QEMU_MIPSEL_FIRMWARE=/usr/share/qemu:/usr/share/seabios
EOF
mv "$out/env.sh.tmp" "$out/env.sh"
say "qemu $version with $(basename "$patch_file"): $bin"
