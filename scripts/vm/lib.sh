# scripts/vm/lib.sh - helpers for the test steps inside the VM (busybox sh).
#
# init sources this file, then runs each step of /lib/vm/steps in a
# subshell of its own. A step reports every check it makes on one line of
# the console, which the host counts:
#   KTEST PASS <step>/<check>
#   KTEST FAIL <step>/<check>: <why>
#   KTEST SKIP <step>/<check>: <why>
# A step that dies before reporting its checks is reported as a failure by
# init (its exit status is not 0).

KELVANE_KO=/lib/modules/kelvane/kelvane.ko
TESTMOD_DIR=/lib/modules/kelvane/test

pass() { echo "KTEST PASS $STEP/$1"; }
fail() { echo "KTEST FAIL $STEP/$1: $2"; }
skip() { echo "KTEST SKIP $STEP/$1: $2"; }

# check NAME COMMAND...: passes when COMMAND succeeds.
check() {
	local name=$1 out
	shift
	if out=$("$@" 2>&1); then
		pass "$name"
	else
		fail "$name" "'$*' failed${out:+: $(echo "$out" | head -n 3 | tr '\n' ' ')}"
	fi
}

# check_not NAME COMMAND...: passes when COMMAND fails.
check_not() {
	local name=$1
	shift
	if "$@" >/dev/null 2>&1; then
		fail "$name" "'$*' succeeded"
	else
		pass "$name"
	fi
}

# check_eq NAME EXPECTED ACTUAL
check_eq() {
	if [ "$2" = "$3" ]; then
		pass "$1"
	else
		fail "$1" "expected '$2', got '$3'"
	fi
}

# Loading and unloading the store. load_kelvane prints insmod's error.
load_kelvane() {
	if [ $# -gt 0 ]; then
		insmod "$KELVANE_KO" "nbr_channels=$1"
	else
		insmod "$KELVANE_KO"
	fi
}

unload_kelvane() {
	rmmod kelvane
}

kelvane_loaded() {
	grep -q '^kelvane ' /proc/modules
}

# Major number the character device got, or nothing.
kelvane_major() {
	sed -n 's/^ *\([0-9][0-9]*\) Kelvane$/\1/p' /proc/devices
}

# The kernel log since the last call (like dmesg -c).
take_log() {
	dmesg -c
}
