#!/usr/bin/env bash
# Builds and boots the test VMs and reports one result: for each
# architecture (default: x86_64 and mipsel) it builds kelvane.ko, the test
# modules and programs, packs the initramfs, boots it under qemu and counts
# the checks the VM reported. Ends with the line "N passed, N failed, N
# skipped" and exits 0 only if every VM passed.
#
# Builds run one after the other, in the order given (each uses every
# core, and VMs of one architecture share its user-space folder); each VM
# boots as soon as its build is done, up to VM_JOBS of them at once. A
# boot's output is kept in build/kernel/<arch>/boot.out (its console in
# console.log beside it) and shown in one piece when the VM ends, under
# "==== <arch>: boot".
#
# mipsel-4.9 first builds its kernel (scripts/vm/kernel-4.9.sh, cached);
# without ../shared/tools (a clone on its own) it is skipped with a message
# and counted as one skip. The MIPS VMs first build their qemu
# (scripts/vm/qemu-mips.sh, cached).
#
# Usage: scripts/vm/run.sh [x86_64] [mipsel] [mipsel-4.9] [arm64] [armhf]
#                          [x86_64-6.12] [arm64-6.12] [armhf-6.12]
#   VM_JOBS              VMs booted at once (default: one per core this
#                        process may use: a VM has two CPUs but keeps
#                        about one busy; on two cores, two at once took
#                        the three 6.12 VMs from 164 s to 93 s)
#   KELVANE_SKIP_DEPS=1  do not run scripts/kernel-deps.sh first
#   VM_MIPS_CPUS         CPUs of the MIPS VMs (default 2 on 6.1, 1 on 4.9), see boot.sh
#   VM_TIMEOUT, VM_QUIET  see boot.sh; VM_SUITES, KELVANE_CORE  see build.sh
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(x86_64 mipsel)
cores=$(nproc 2>/dev/null || echo 2)
jobs=${VM_JOBS:-$cores}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1

if [ "${KELVANE_SKIP_DEPS:-0}" != 1 ]; then
	"$top/scripts/kernel-deps.sh" >/dev/null || { echo "run.sh: kernel-deps.sh failed" >&2; exit 1; }
fi

passed=0 failed=0 skipped=0 status=0
declare -A boot_arch=() # pid -> architecture of the boots running

# finish_boot PID RC: shows a finished boot's output and counts its checks.
finish_boot() {
	local arch=${boot_arch[$1]} rc=$2 log p f s
	unset "boot_arch[$1]"
	log=$top/build/kernel/$arch/console.log
	echo "==== $arch: boot"
	cat "$top/build/kernel/$arch/boot.out"
	[ "$rc" = 0 ] || status=1
	p=$(grep -a -c '^KTEST PASS' "$log")
	f=$(grep -a -c '^KTEST FAIL' "$log")
	s=$(grep -a -c '^KTEST SKIP' "$log")
	# A VM that died before its result line counts as one more failure.
	grep -a -q '^KVM RESULT' "$log" || f=$((f + 1))
	passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
	grep -a '^KTEST FAIL' "$log" | sed "s/^/$arch: /"
}

# wait_boot: waits for one running boot to end and finishes it.
wait_boot() {
	local pid rc
	wait -n -p pid "${!boot_arch[@]}"
	rc=$?
	finish_boot "$pid" "$rc"
}

# Interrupted (or stopped by a failure of this script), the VMs still
# running stop too: each boot's children (timeout, which passes the signal
# on to qemu, and tee) first, then the boot.
stop_boots() {
	local pid
	for pid in "${!boot_arch[@]}"; do
		pkill -TERM -P "$pid" 2>/dev/null
		kill -TERM "$pid" 2>/dev/null
	done
}
trap stop_boots EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# reap_finished: finishes the boots that have ended, without waiting for
# the others (a finished boot stays a zombie until waited for).
reap_finished() {
	local pid state rc
	for pid in "${!boot_arch[@]}"; do
		state=$(sed -n 's/^[0-9]* (.*) \(.\) .*/\1/p' "/proc/$pid/stat" 2>/dev/null)
		[ -n "$state" ] && [ "$state" != Z ] && continue
		wait "$pid"
		rc=$?
		finish_boot "$pid" "$rc"
	done
}

for arch in "${arches[@]}"; do
	reap_finished
	echo "==== $arch: build"
	t0=$(date +%s.%N)
	case $arch in
	mipsel | mipsel-4.9)
		if ! "$top/scripts/vm/qemu-mips.sh"; then
			echo "run.sh: $arch: the qemu build failed" >&2
			failed=$((failed + 1)) status=1
			continue
		fi
		;;
	esac
	if [ "$arch" = mipsel-4.9 ]; then
		"$top/scripts/vm/kernel-4.9.sh"
		rc=$?
		if [ "$rc" = 2 ]; then
			echo "==== $arch: skipped: no Linux 4.9 source in ../shared/tools"
			skipped=$((skipped + 1))
			continue
		elif [ "$rc" != 0 ]; then
			echo "run.sh: $arch: the 4.9 kernel build failed" >&2
			failed=$((failed + 1)) status=1
			continue
		fi
	fi
	if ! "$top/scripts/vm/build.sh" "$arch"; then
		echo "run.sh: $arch: build failed" >&2
		failed=$((failed + 1)) status=1
		continue
	fi
	t1=$(date +%s.%N)
	awk -v a="$t0" -v b="$t1" -v arch="$arch" 'BEGIN { printf "KVM BUILD %s %.1fs\n", arch, b - a }'
	reap_finished
	while [ ${#boot_arch[@]} -ge "$jobs" ]; do
		wait_boot
	done
	echo "==== $arch: booting ($((${#boot_arch[@]} + 1)) of at most $jobs at once)"
	"$top/scripts/vm/boot.sh" "$arch" >"$top/build/kernel/$arch/boot.out" 2>&1 &
	boot_arch[$!]=$arch
done
while [ ${#boot_arch[@]} -gt 0 ]; do
	wait_boot
done
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
