#!/usr/bin/env bash
# Checks how the installers run apt-get (scripts/lib/packages.sh), against
# stand-ins for apt-get, dpkg-query and sudo on the PATH, so nothing on the
# machine is installed or changed: nothing reaches apt-get when every
# package is there; a missing one is installed after one update, without
# recommends and upgrades; an update that meets the package lists' lock is
# retried until it gets through, and any other failure is not.
#
# Usage: scripts/tests/test-packages.sh
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0
ok() { echo "PASS $1"; passed=$((passed + 1)); }
ko() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

mkdir -p "$tmp/bin"
# apt-get: logs each call; the first STUB_LOCK_FAILS calls meet the lists'
# lock, then every call fails with STUB_OTHER_FAIL when that is set.
cat >"$tmp/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
n=$(wc -l <"$STUB_LOG")
if [ "$n" -le "${STUB_LOCK_FAILS:-0}" ]; then
	echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
	exit 100
fi
if [ -n "${STUB_OTHER_FAIL:-}" ]; then
	echo "E: $STUB_OTHER_FAIL" >&2
	exit 100
fi
exit 0
SH
# dpkg-query: every package is installed but those in STUB_MISSING.
cat >"$tmp/bin/dpkg-query" <<'SH'
#!/bin/sh
for p; do :; done
case " ${STUB_MISSING:-} " in *" $p "*) exit 1 ;; esac
printf installed
SH
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
for c in node npm chromium; do printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/$c"; done
chmod +x "$tmp/bin"/*

# run NAME CMD...: runs CMD with the stand-ins; sets rc and calls (the
# apt-get command lines, one a line).
run() {
	local name=$1
	shift
	: >"$tmp/$name.log"
	PATH=$tmp/bin:$PATH STUB_LOG=$tmp/$name.log PKG_LOCK_SLEEP=0 "$@" >"$tmp/$name.out" 2>&1
	rc=$?
	calls=$(cat "$tmp/$name.log")
	verbs=$(grep -o -E ' (update|install)( |$)' "$tmp/$name.log" | tr -d ' ' | paste -sd, -)
}
# install_ok: every install line installs only nftables, without
# recommends, without upgrading, waiting for dpkg's lock.
install_ok() {
	local line
	while read -r line; do
		case " $line " in *" install "*) ;; *) continue ;; esac
		case " $line " in *" --no-install-recommends "*) ;; *) return 1 ;; esac
		case " $line " in *" --no-upgrade "*) ;; *) return 1 ;; esac
		case " $line " in *" -y "*) ;; *) return 1 ;; esac
		case " $line " in *" DPkg::Lock::Timeout="*) ;; *) return 1 ;; esac
		case $line in *" nftables") ;; *) return 1 ;; esac
		case " $line " in *" make "* | *" gcc "* | *libc6-dev*) return 1 ;; esac
	done <<<"$calls"
}
need_packages_of() {
	bash -c '. "$1/scripts/vm/packages.sh"; say() { echo "test: $*" >&2; }; die() { say "error: $*"; exit 1; }
		set -e; need_packages make nftables gcc' _ "$top"
}

# Every package there: apt-get is never called.
for installer in install-deps.sh "install-deps.sh checkers" bridge-deps.sh need_packages; do
	case $installer in
	need_packages) cmd=(need_packages_of) ;;
	*) read -ra cmd <<<"$top/scripts/$installer" ;;
	esac
	run present "${cmd[@]}"
	if [ "$rc" -eq 0 ] && [ -z "$calls" ]; then
		ok "all present: $installer"
	else
		ko "all present: $installer" "exit $rc, apt-get called: $calls"
	fi
done

# One package missing (nftables), apt-get meeting the lists' lock on its
# first calls or failing otherwise. Table: name, lock failures, other
# failure, tries allowed, expected exit (0 or not), expected apt-get calls.
while IFS='|' read -r name locks other tries want_ok want; do
	[ -n "$name" ] || continue
	for installer in bridge-deps.sh need_packages; do
		case $installer in
		need_packages) cmd=(need_packages_of) ;;
		*) cmd=("$top/scripts/$installer") ;;
		esac
		STUB_MISSING=nftables STUB_LOCK_FAILS=$locks STUB_OTHER_FAIL=$other PKG_LOCK_TRIES=$tries \
			run "$name" "${cmd[@]}"
		if { [ "$want_ok" = yes ] && [ "$rc" -ne 0 ]; } || { [ "$want_ok" = no ] && [ "$rc" -eq 0 ]; }; then
			ko "$name: $installer" "exit $rc: $(tail -n 3 "$tmp/$name.out" | tr '\n' ' ')"
		elif [ "$verbs" != "$want" ] || ! install_ok; then
			ko "$name: $installer" "apt-get called: $(printf '%s' "$calls" | tr '\n' ';'), wanted: $want"
		else
			ok "$name: $installer"
		fi
	done
done <<'TABLE'
missing one, no lock|0||60|yes|update,install
lists locked twice|2||60|yes|update,update,update,install
locked for every try|3||3|no|update,update,update
other failure not retried|0|Unable to locate package nftables|60|no|update
TABLE
if grep -q 4242 "$tmp/locked for every try.out"; then
	ok "the last lock failure is shown"
else
	ko "the last lock failure is shown" "$(cat "$tmp/locked for every try.out")"
fi

echo "test-packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
