#!/usr/bin/env bash
# kelvane-bridge's settings from flags and a config file: what it refuses
# and how it says so, --check on a machine without the module's nodes, and
# SIGTERM.
# Each case: expected exit status, a text stderr or stdout must hold, the
# arguments ("@conf" stands for the case's config file, whose lines follow
# the arguments after "--").
#
# usage: bridge/tests/args.sh PATH/TO/kelvane-bridge
set -uo pipefail

bridge=${1:?usage: args.sh KELVANE_BRIDGE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

case_() { # status text args... [-- config lines...]
	local want=$1 text=$2
	shift 2
	local args=() conf=()
	while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
	[ $# -gt 0 ] && shift && conf=("$@")
	printf '%s\n' "${conf[@]}" >"$work/conf"
	args=("${args[@]//@conf/$work/conf}")
	local out rc
	out=$("$bridge" "${args[@]}" 2>&1)
	rc=$?
	if [ $rc -eq "$want" ] && grep -qF -- "$text" <<<"$out"; then
		echo "  ok   ${args[*]}"
	else
		echo "  FAIL ${args[*]}: status $rc (want $want), output:"
		sed 's/^/       /' <<<"$out"
		fails=$((fails + 1))
	fi
}

case_ 0 "usage: kelvane-bridge" --help
case_ 0 "kelvane-bridge " --version
case_ 1 "nothing to do" --check
case_ 1 "bad rule 'imu'" -e imu
case_ 1 "bad rule '0:a/b'" -i 0:a/b
case_ 1 "bad rule '256:x'" -e 256:x
case_ 1 "bad value '233'" -d 233 -e 0:x
case_ 1 "unexpected argument 'extra'" -e 0:x extra
case_ 1 "cache 0:imu is both exported and imported" --check -e 0:imu -i 0:imu
case_ 1 "conf:2: frobnicate: unknown setting" --check -c @conf -- "domain 1" "frobnicate 3"
case_ 1 "conf:1: domain: bad value" --check -c @conf -- "domain many"
case_ 1 "conf:1: reliability: bad value" --check -c @conf -- "reliability sometimes"
case_ 1 "conf:1: naming: bad value" --check -c @conf -- "naming ros3"
case_ 1 "conf:3: export: expected CHANNEL:NAME-OR-GLOB" --check -c @conf -- "# rules" "" "export imu"
case_ 1 "conf:1: durability: expected \"key value\"" --check -c @conf -- "durability volatile extra"
case_ 1 "/nonexistent.conf: No such file or directory" --check -c /nonexistent.conf
case_ 1 "bad format '0:imu'" -e 0:imu --format 0:imu
case_ 1 "bad format '0:imu= '" -e 0:imu --format "0:imu= "
case_ 1 "conf:1: format: expected CHANNEL:NAME-OR-GLOB=FIELDS" --check -c @conf -- "format imu=u8 x"
# The shipped example loads; the store's node is what is missing here.
case_ 1 "channel 0: no node" --check -c "$(dirname "$0")/../kelvane-bridge.conf"
# Valid settings from file and flags; the store's node is what is missing.
case_ 1 "channel 0: no node" --check -c @conf --reliable --format "0:imu*=f32 x, f32 y" -- \
	"export 0:imu*" "deadline-ms 50" "format 0:imu* = f32 x, f32 y, u16 status # trailing comment"
# SIGTERM stops a running bridge cleanly, also while --once waits for peers
# (an import-only bridge touches no node before a sample arrives; a domain
# of its own keeps it apart from other DDS users of this machine).
for mode in "" --once; do
	"$bridge" -d 231 -i 0:argstest $mode --once-wait-ms 60000 >"$work/out" 2>&1 &
	pid=$!
	sleep 0.5
	t0=$(date +%s%N)
	kill -TERM $pid
	rc=0
	wait $pid || rc=$?
	ms=$((($(date +%s%N) - t0) / 1000000))
	if [ $rc = 0 ] && [ $ms -lt 5000 ] && grep -q "^total exported=0" "$work/out"; then
		echo "  ok   SIGTERM ${mode:-(running)}: status 0 after $ms ms, counters printed"
	else
		echo "  FAIL SIGTERM ${mode:-(running)}: status $rc after $ms ms, output:"
		sed 's/^/       /' "$work/out"
		fails=$((fails + 1))
	fi
done

if [ $fails -ne 0 ]; then echo "args: $fails case(s) FAILED"; exit 1; fi
echo "args: all passed"
