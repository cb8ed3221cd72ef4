#!/usr/bin/env bash
# Builds and boots the test VMs and reports one result: for each
# architecture (default: both) it builds kelvane.ko, the test modules and
# programs, packs the initramfs, boots it under qemu and counts the checks
# the VM reported. Ends with the line "N passed, N failed, N skipped" and
# exits 0 only if every VM passed.
#
# mipsel-4.9 first builds its kernel (scripts/vm/kernel-4.9.sh, cached);
# without ../shared/tools (a clone on its own) it is skipped with a message
# and counted as one skip. The MIPS VMs first build their qemu
# (scripts/vm/qemu-mips.sh, cached).
#
# Usage: scripts/vm/run.sh [x86_64] [mipsel] [mipsel-4.9] [arm64] [armhf]
#   KELVANE_SKIP_DEPS=1  do not run scripts/kernel-deps.sh first
#   VM_MIPS_CPUS         CPUs of the MIPS VMs (default 2 on 6.1, 1 on 4.9), see boot.sh
#   VM_TIMEOUT, VM_QUIET  see boot.sh; VM_SUITES, KELVANE_CORE  see build.sh
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(x86_64 mipsel)

if [ "${KELVANE_SKIP_DEPS:-0}" != 1 ]; then
	"$top/scripts/kernel-deps.sh" >/dev/null || { echo "run.sh: kernel-deps.sh failed" >&2; exit 1; }
fi

passed=0 failed=0 skipped=0 status=0
for arch in "${arches[@]}"; do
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
	echo "==== $arch: boot"
	"$top/scripts/vm/boot.sh" "$arch" || status=1
	log=$top/build/kernel/$arch/console.log
	p=$(grep -a -c '^KTEST PASS' "$log")
	f=$(grep -a -c '^KTEST FAIL' "$log")
	s=$(grep -a -c '^KTEST SKIP' "$log")
	# A VM that died before its result line counts as one more failure.
	grep -a -q '^KVM RESULT' "$log" || f=$((f + 1))
	passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
	awk -v a="$t0" -v b="$t1" -v arch="$arch" 'BEGIN { printf "KVM BUILD %s %.1fs\n", arch, b - a }'
	grep -a '^KTEST FAIL' "$log" | sed "s/^/$arch: /"
done
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
