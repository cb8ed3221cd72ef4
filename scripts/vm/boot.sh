#!/usr/bin/env bash
# Boots the test VM of one architecture under qemu (software emulation),
# shows its console, keeps it in build/kernel/<arch>/console.log, and exits
# 0 only if the VM printed "KVM RESULT PASS" and the console holds no
# kernel report that scripts/vm/kernel-reports.awk fails (the VM checks its
# own log the same way; this also covers the boot before init). Prints the
# boot's wall time.
#
# Usage: scripts/vm/boot.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf|
#                           x86_64-6.12|arm64-6.12|armhf-6.12
#   VM_TIMEOUT  seconds before the VM is killed (default 600; 1200 for
#               x86_64-debug and x86_64-kasan, whose checkers slow
#               everything down)
#   VM_QUIET=1  do not echo the console, only the result lines
#   VM_MIPS_CPUS  CPUs of the MIPS VMs (default 2; both run under the qemu
#               that scripts/vm/qemu-mips.sh builds; README.md, "Two CPUs on
#               MIPS")
#   VM_QEMU_MIPSEL  another qemu-system-mipsel for the MIPS VMs (e.g.
#               qemu-system-mipsel, Debian's own, to compare)
#   VM_OUT      the output folder (default build/kernel/<arch>; relative to
#               the current folder), as build.sh
#   VM_INTERACTIVE=1  console on this terminal, no timeout (make vm-shell)
#   VM_LOGLEVEL the console's loglevel (default 4: warnings and worse)
#   VM_QEMU_ARGS  more qemu options, appended (e.g. to try another clock)
#   VM_ACCEL    qemu's -accel (default tcg: one host thread per CPU on every
#               board here; tcg,thread=single runs all CPUs in one)
set -uo pipefail

arch=${1:?usage: boot.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf|x86_64-6.12|arm64-6.12|armhf-6.12}
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${VM_OUT:-$top/build/kernel/$arch}
case $out in /*) ;; *) out=$PWD/$out ;; esac
# shellcheck source=/dev/null
. "$top/build/kernel/env.sh"

initrd=$out/initramfs.cpio.gz
[ -f "$initrd" ] || { echo "boot.sh: no $initrd: run scripts/vm/build.sh $arch" >&2; exit 1; }
loglevel=${VM_LOGLEVEL:-4} mem=256M timeout_s=${VM_TIMEOUT:-600}
case $arch in
x86_64 | x86_64-6.12)
	# The ring at the slot limit takes 208 MiB of kernel memory (12 bytes
	# per slot beside its payload); the 64-bit kernel itself leaves too
	# little of 256M for it.
	mem=512M
	;;
x86_64-debug)
	# shellcheck source=/dev/null
	. "$top/build/kernel/debug/env.sh"
	# lockdep's tables and KCSAN's watchpoints want memory; loglevel 5
	# puts lockdep's splats (printed as warnings) on the console too.
	loglevel=5 mem=1G timeout_s=${VM_TIMEOUT:-1200}
	;;
x86_64-kasan)
	# shellcheck source=/dev/null
	. "$top/build/kernel/kasan/env.sh"
	# KASAN's shadow takes an eighth of memory, kmemleak and the quarantine
	# of freed blocks more. page_poison=1 arms PAGE_POISONING; KFENCE
	# samples an allocation every 10 ms instead of 100. A larger log keeps
	# up with the fuzz step's DUMP lines.
	loglevel=5 mem=1G timeout_s=${VM_TIMEOUT:-1200}
	extra_append=" page_poison=1 kfence.sample_interval=10 log_buf_len=4M"
	;;
mipsel-4.9)
	# shellcheck source=/dev/null
	. "$top/build/kernel/linux-4.9/env.sh"
	;;
# As on x86_64: room for the ring at the slot limit (208 MiB).
arm64 | armhf | arm64-6.12 | armhf-6.12) mem=512M ;;
esac
# The MIPS VMs run under qemu built with the fixes for two CPUs.
case $arch in
mipsel | mipsel-4.9)
	[ -f "$top/build/qemu-mips/env.sh" ] ||
		{ echo "boot.sh: no build/qemu-mips/env.sh: run scripts/vm/qemu-mips.sh" >&2; exit 1; }
	# shellcheck source=/dev/null
	. "$top/build/qemu-mips/env.sh"
	;;
esac
console=ttyS0
case $arch in arm64 | armhf | arm64-6.12 | armhf-6.12) console=ttyAMA0 ;; esac
append="console=$console panic=-1 rdinit=/init loglevel=$loglevel${extra_append:-}"
common=(-accel "${VM_ACCEL:-tcg}" -m "$mem" -nographic -no-reboot -net none -initrd "$initrd" -append "$append")

case $arch in
# -smp 2: the store's concurrent paths only race for real on two CPUs.
x86_64) cmd=(qemu-system-x86_64 -cpu max -smp 2 -kernel "$VMLINUZ_X86" "${common[@]}") ;;
x86_64-6.12) cmd=(qemu-system-x86_64 -cpu max -smp 2 -kernel "$VMLINUZ_X86_612" "${common[@]}") ;;
x86_64-debug) cmd=(qemu-system-x86_64 -cpu max -smp 2 -kernel "$VMLINUZ_X86_DEBUG" "${common[@]}") ;;
x86_64-kasan) cmd=(qemu-system-x86_64 -cpu max -smp 2 -kernel "$VMLINUZ_X86_KASAN" "${common[@]}") ;;
# MIPS: only the 34Kf (multi-threading SMP) brings up two CPUs on malta.
mipsel) cmd=("${VM_QEMU_MIPSEL:-$QEMU_MIPSEL}" -M malta -cpu 34Kf -smp "${VM_MIPS_CPUS:-2}" -kernel "$VMLINUX_MIPS" "${common[@]}") ;;
# 4.9 takes its first entropy from the host's virtio-rng (kernel-4.9.config).
mipsel-4.9) cmd=("${VM_QEMU_MIPSEL:-$QEMU_MIPSEL}" -M malta -cpu 34Kf -smp "${VM_MIPS_CPUS:-2}" -kernel "$VMLINUX_MIPS49"
	-device virtio-rng-pci "${common[@]}") ;;
# Arm: the virt board, two CPUs, the PL011 UART as console.
arm64) cmd=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 2 -kernel "$VMLINUZ_ARM64" "${common[@]}") ;;
armhf) cmd=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -kernel "$VMLINUZ_ARMHF" "${common[@]}") ;;
arm64-6.12) cmd=(qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 2 -kernel "$VMLINUZ_ARM64_612" "${common[@]}") ;;
armhf-6.12) cmd=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -kernel "$VMLINUZ_ARMHF_612" "${common[@]}") ;;
*) echo "boot.sh: unknown architecture '$arch'" >&2; exit 1 ;;
esac
case $arch in
mipsel | mipsel-4.9)
	IFS=: read -ra firmware <<<"$QEMU_MIPSEL_FIRMWARE"
	for d in "${firmware[@]}"; do cmd+=(-L "$d"); done
	;;
esac
# shellcheck disable=SC2206
[ -n "${VM_QEMU_ARGS:-}" ] && cmd+=($VM_QEMU_ARGS)

# VM_INTERACTIVE=1 (make vm-shell): the console is this terminal, no
# timeout, nothing judged.
if [ "${VM_INTERACTIVE:-0}" = 1 ]; then
	exec "${cmd[@]}"
fi

log=$out/console.log
start=$(date +%s.%N)
if [ "${VM_QUIET:-0}" = 1 ]; then
	timeout "$timeout_s" "${cmd[@]}" </dev/null >"$log" 2>&1
	rc=$?
	grep -a -E '^KTEST (FAIL|SKIP)|^KVM (START|NOTE|SUMMARY|RESULT|UPTIME)|^KVM SUITE .* end' "$log"
else
	timeout "$timeout_s" "${cmd[@]}" </dev/null 2>&1 | tee "$log"
	rc=${PIPESTATUS[0]}
fi
end=$(date +%s.%N)
secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
# The console uses CR LF.
sed -i 's/\r$//' "$log"

echo "KVM TIME $arch ${secs}s"
# The host's own look at the console: what the kernel printed before init
# started, or what a VM that died or hung could not judge any more.
if ! awk -f "$top/scripts/vm/kernel-reports.awk" "$log" >"$out/reports.txt"; then
	# Into the log as well, where scripts/vm/run.sh counts the checks.
	echo "KTEST FAIL host/console-clean: the console holds kernel reports:" | tee -a "$log"
	head -n 160 "$out/reports.txt"
	host_bad=1
fi
grep -a '^kernel-reports: NOTE' "$out/reports.txt" | sed "s/^/$arch: /" | head -n 20
if [ "$rc" = 124 ]; then
	echo "boot.sh: $arch: the VM did not power off within ${timeout_s}s" >&2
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
[ -z "${host_bad:-}" ] || exit 1
exit 0
