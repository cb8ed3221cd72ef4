# shellcheck shell=bash
# scripts/lib/packages.sh - sourced by every script that installs Debian
# packages (install-deps.sh, kernel-deps.sh, bridge-deps.sh, the kernel and
# qemu builders under scripts/vm/, the npm installers). Each caller keeps its
# own package list and messages; this file holds how apt-get is run.
#
# apt-get waits for dpkg's lock (DPkg::Lock::Timeout) but fails at once when
# another apt holds the package lists' lock ("Could not get lock"), which on
# a shared machine another job's update often does: every apt-get call here
# is retried while that is the failure, up to PKG_LOCK_TRIES times,
# PKG_LOCK_SLEEP seconds apart.
#
#   pkg_missing PKG...   prints each PKG not installed (dpkg-query), one a line
#   pkg_root             as root or through sudo; fails when neither is there
#   pkg_retry CMD...     runs CMD, again while it fails on a lock
#   pkg_update           apt-get update, once per run
#   pkg_install PKG...   pkg_update, then installs PKG... without recommends
#                        and without upgrading anything already there
#   pkg_download PKG...  apt-get download into the current folder
#
# Callers check pkg_missing first, so nothing touches apt when everything is
# installed.

PKG_LOCK_TRIES=${PKG_LOCK_TRIES:-60}
PKG_LOCK_SLEEP=${PKG_LOCK_SLEEP:-20}
pkg_apt_opts=(-q -o DPkg::Lock::Timeout=1200)
pkg_sudo=()
pkg_updated=0

pkg_missing() {
	local p st
	for p in "$@"; do
		st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
		[ "$st" = installed ] || printf '%s\n' "$p"
	done
}

pkg_root() {
	pkg_sudo=()
	[ "$(id -u)" -eq 0 ] && return 0
	command -v sudo >/dev/null || return 1
	pkg_sudo=(sudo)
}

# The command's standard error is shown, except for the attempts that met
# the lock.
pkg_retry() {
	local log try=1 rc
	log=$(mktemp)
	while :; do
		rc=0
		"$@" 2>"$log" || rc=$?
		if [ "$rc" -ne 0 ] && [ "$try" -lt "$PKG_LOCK_TRIES" ] && grep -q 'Could not get lock' "$log"; then
			try=$((try + 1))
			sleep "$PKG_LOCK_SLEEP"
			continue
		fi
		cat "$log" >&2
		rm -f "$log"
		return "$rc"
	done
}

pkg_update() {
	[ "$pkg_updated" = 1 ] && return 0
	pkg_retry "${pkg_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${pkg_apt_opts[@]}" update >/dev/null ||
		return
	pkg_updated=1
}

pkg_install() {
	[ $# -gt 0 ] || return 0
	pkg_update || return
	pkg_retry "${pkg_sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${pkg_apt_opts[@]}" install -y \
		--no-install-recommends --no-upgrade "$@" >/dev/null
}

# Runs as the caller (the archives land in the current folder); apt's
# sandbox user is root so that it may write there.
pkg_download() {
	pkg_retry apt-get "${pkg_apt_opts[@]}" -o APT::Sandbox::User=root download "$@" >/dev/null
}
