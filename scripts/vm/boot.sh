#!/usr/bin/env bash
# Boots the test VM of one architecture under qemu (software emulation),
# shows its console, keeps it in build/kernel/<arch>/console.log, and exits
# 0 only if the VM printed "KVM RESULT PASS". Prints the boot's wall time.
#
# Usage: scripts/vm/boot.sh x86_64|mipsel
#   VM_TIMEOUT  seconds before the VM is killed (default 600)
#   VM_QUIET=1  do not echo the console, only the result lines
set -uo pipefail

arch=${1:?usage: boot.sh x86_64|mipsel}
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$top/build/kernel/$arch
# shellcheck source=/dev/null
. "$top/build/kernel/env.sh"

initrd=$out/initramfs.cpio.gz
[ -f "$initrd" ] || { echo "boot.sh: no $initrd: run scripts/vm/build.sh $arch" >&2; exit 1; }
append="console=ttyS0 panic=-1 rdinit=/init loglevel=4"
common=(-accel tcg -m 256M -nographic -no-reboot -net none -initrd "$initrd" -append "$append")

case $arch in
# -smp 2: the store's concurrent paths only race for real on two CPUs.
x86_64) cmd=(qemu-system-x86_64 -cpu max -smp 2 -kernel "$VMLINUZ_X86" "${common[@]}") ;;
mipsel) cmd=(qemu-system-mipsel -M malta -kernel "$VMLINUX_MIPS" "${common[@]}") ;;
*) echo "boot.sh: unknown architecture '$arch'" >&2; exit 1 ;;
esac

log=$out/console.log
start=$(date +%s.%N)
if [ "${VM_QUIET:-0}" = 1 ]; then
	timeout "${VM_TIMEOUT:-600}" "${cmd[@]}" </dev/null >"$log" 2>&1
	rc=$?
	grep -a -E '^KTEST (FAIL|SKIP)|^KVM (START|SUMMARY|RESULT|UPTIME)|^KVM SUITE .* end' "$log"
else
	timeout "${VM_TIMEOUT:-600}" "${cmd[@]}" </dev/null 2>&1 | tee "$log"
	rc=${PIPESTATUS[0]}
fi
end=$(date +%s.%N)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
# The console uses CR LF.
sed -i 's/\r$//' "$log"

echo "KVM TIME $arch ${secs}s"
if [ "$rc" = 124 ]; then
	echo "boot.sh: $arch: the VM did not power off within ${VM_TIMEOUT:-600}s" >&2
	exit 1
fi
if ! grep -a -q '^KVM RESULT PASS$' "$log"; then
	if [ "${VM_QUIET:-0}" = 1 ]; then
		echo "boot.sh: $arch failed; the console from the first failure on:" >&2
		sed -n '/^KTEST FAIL/,$p' "$log" | grep -a -v '^KTEST PASS' | head -n 200 >&2
	fi
	grep -a -q '^KVM RESULT' "$log" ||
		{ echo "boot.sh: $arch: no result line; the end of the console:" >&2; tail -n 30 "$log" >&2; }
	exit 1
fi
exit 0
