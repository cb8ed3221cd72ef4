# scripts/vm/packages.sh - sourced by the kernel build scripts
# (debug-kernel.sh, kernel-4.9.sh): installs the Debian packages of a list
# that are not installed yet, with apt-get (as root, or with sudo). Uses the
# caller's say and die.
#
# need_packages PKG...
need_packages() {
	local p st missing=() as_root=()
	for p in "$@"; do
		st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
		[ "$st" = installed ] || missing+=("$p")
	done
	[ ${#missing[@]} -gt 0 ] || return 0
	if [ "$(id -u)" -ne 0 ]; then
		command -v sudo >/dev/null || die "needs root (or sudo) for apt-get"
		as_root=(sudo)
	fi
	say "installing ${missing[*]}"
	DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=1200 update -q >/dev/null
	DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=1200 install -y -q \
		--no-install-recommends --no-upgrade "${missing[@]}" >/dev/null
}
