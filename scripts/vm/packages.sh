# scripts/vm/packages.sh - sourced by the kernel and qemu build scripts
# (debug-kernel.sh, kernel-4.9.sh, qemu-mips.sh): installs the Debian
# packages of a list that are not installed yet, through
# scripts/lib/packages.sh (as root, or with sudo). Uses the caller's say and
# die.

# shellcheck source=../lib/packages.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/packages.sh"

# need_packages PKG...
need_packages() {
	local missing
	mapfile -t missing < <(pkg_missing "$@")
	[ ${#missing[@]} -gt 0 ] || return 0
	pkg_root || die "needs root (or sudo) for apt-get"
	say "installing ${missing[*]}"
	pkg_install "${missing[@]}" || die "apt-get install ${missing[*]} failed"
}
