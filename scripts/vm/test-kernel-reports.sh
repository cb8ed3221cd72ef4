#!/usr/bin/env bash
# Checks scripts/vm/kernel-reports.awk, the judge of kernel logs in the VMs
# and on the host, on small logs shaped as the kernel prints them: which
# reports fail a run and which are only noted; and kmemleak-reports.awk,
# the judge of the KASAN VM's leak scan, on kmemleak listings. Runs in a fraction of a
# second; the debug-kernel run (scripts/vm/test-debug-kernel.sh) calls it
# before booting anything.
#
# Usage: scripts/vm/test-kernel-reports.sh
#   AWK  the awk to run it with (default awk; "busybox awk" as in the VM)
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
awk_script=$top/scripts/vm/kernel-reports.awk
read -r -a judge <<<"${AWK:-awk}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0

sep='=================================================================='
race_core="$sep
BUG: KCSAN: data-race in hrtimer_interrupt / tick_nohz_stop_tick

write to 0xffff88803fc1c6c8 of 8 bytes by interrupt on cpu 1:
 hrtimer_interrupt+0x1f0/0x3a0
 __sysvec_apic_timer_interrupt+0x7c/0x1d0

read to 0xffff88803fc1c6c8 of 8 bytes by task 0 on cpu 0:
 tick_nohz_stop_tick+0x14a/0x340

Reported by Kernel Concurrency Sanitizer on:
CPU: 0 PID: 0 Comm: swapper/0 Not tainted 6.1.195-kelvane-debug #1
$sep"
race_ours="$sep
BUG: KCSAN: data-race in _ZN7kelvane5writeEjjPKv17kelvane_timestamp [kelvane] / hrtimer_run_queues

write to 0xffff8880050ad040 of 4 bytes by task 71 on cpu 1:
 _ZN7kelvane5writeEjjPKv17kelvane_timestamp+0x1a/0x80 [kelvane]
 kelvane_write+0x10/0x20 [kelvane]

read to 0xffff8880050ad040 of 4 bytes by interrupt on cpu 0:
 hrtimer_run_queues+0x20/0x100

Reported by Kernel Concurrency Sanitizer on:
$sep"
# Only the callee deep in the stack is ours: still our race.
race_deep="$sep
BUG: KCSAN: data-race in copy_page / memcpy

read to 0xffff8880050ad040 of 8 bytes by task 72 on cpu 0:
 memcpy+0x10/0x20
 kt_reader_thread+0x44/0x90 [kelvane_exported_test]
$sep"
lockdep='WARNING: possible circular locking dependency detected
6.1.195-kelvane-debug #1 Not tainted
------------------------------------------------------
insmod/80 is trying to acquire lock:'
sleep_bug='BUG: sleeping function called from invalid context at kernel/locking/mutex.c:580
in_atomic(): 1, irqs_disabled(): 1, non_block: 0, pid: 90, name: insmod'
atomic_bug='BUG: scheduling while atomic: kworker/0:1/12/0x00000002'
inconsistent='WARNING: inconsistent lock state
inconsistent {HARDIRQ-ON-W} -> {IN-HARDIRQ-W} usage.'
clean='Linux version 6.1.195-kelvane-debug
kelvane: loading out-of-tree module taints kernel.
kcsan: enabled early
kcsan: selftest: 3/3 tests passed'

# case NAME EXPECTED(pass|fail) TEXT [FORMAT: console|kmsg]
case_() {
	local name=$1 want=$2 text=$3 form=${4:-console} got
	if [ "$form" = kmsg ]; then
		printf '%s\n' "$text" | awk '{ printf "4,%d,%d,-;%s\n", NR, NR * 1000, $0 }' >"$tmp/log"
	else
		printf '%s\n' "$text" | awk '{ printf "[%5d.%06d] %s\n", NR, NR, $0 }' >"$tmp/log"
	fi
	if "${judge[@]}" -f "$awk_script" "$tmp/log" >"$tmp/out"; then got=pass; else got=fail; fi
	if [ "$got" = "$want" ]; then
		echo "PASS $name"
		passed=$((passed + 1))
	else
		echo "FAIL $name: expected $want, got $got:"
		sed 's/^/    /' "$tmp/out"
		failed=$((failed + 1))
	fi
}

case_ clean pass "$clean"
case_ core-race-noted pass "$clean
$race_core
$clean"
case_ our-race-fails fail "$race_ours"
case_ our-race-fails-kmsg fail "$race_ours" kmsg
case_ test-module-frame-fails fail "$race_deep"
case_ core-race-then-ours fail "$race_core
$race_ours"
case_ lockdep-circular fail "$lockdep"
case_ lockdep-inconsistent fail "$inconsistent" kmsg
case_ sleep-in-atomic fail "$sleep_bug"
case_ scheduling-while-atomic fail "$atomic_bug"
# A lockdep splat printed inside a core race report (another CPU) still counts.
case_ splat-inside-race fail "$sep
BUG: KCSAN: data-race in a / b
$sleep_bug
$sep"
# The VM's own summary lines, copied to the console, are not reports.
case_ own-lines-ignored pass "kernel-reports: NOTE: BUG: KCSAN: data-race in a / b (no frame of the module's; not judged)
KTEST PASS kernel-log/clean"

# The memory checkers of the KASAN kernel: each report fails.
case_ kasan-overrun fail "$sep
BUG: KASAN: slab-out-of-bounds in kelvane_twin_overrun+0x5a/0x73 [kelvane_broken_memory]
Write of size 1 at addr ffff888003a1c011 by task insmod/63
$sep"
case_ kfence-overrun fail "$sep
BUG: KFENCE: out-of-bounds write in kelvane_twin_overrun+0x5a/0x73 [kelvane_broken_memory]
$sep" kmsg
case_ ubsan-shift fail "$sep
UBSAN: shift-out-of-bounds in store/select.cpp:42:17
shift exponent 64 is too large for 64-bit type 'long unsigned int'
$sep"
case_ odebug-free-active fail "ODEBUG: free active (active state 0) object type: timer_list hint: 0x0
WARNING: CPU: 1 PID: 70 at lib/debugobjects.c:502 debug_print_object+0xb0/0xe0" kmsg

# The kmemleak judge (kmemleak-reports.awk) on listings shaped as
# /sys/kernel/debug/kmemleak prints them.
leak() { # leak FRAME...: one reported block with these backtrace frames
	echo "unreferenced object 0xffff888002d66a00 (size 256):"
	echo '  comm "insmod", pid 63, jiffies 4294894296'
	echo "  hex dump (first 32 bytes):"
	echo "    aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa aa  ................"
	echo "  backtrace:"
	local f
	for f in "$@"; do echo "    [<(____ptrval____)>] $f"; done
}
leak_case() { # leak_case NAME EXPECTED(pass|fail) LISTING
	local got
	printf '%s\n' "$3" >"$tmp/kmemleak"
	if "${judge[@]}" -f "$top/scripts/vm/kmemleak-reports.awk" "$tmp/kmemleak" >"$tmp/out"; then got=pass; else got=fail; fi
	if [ "$got" = "$2" ]; then
		echo "PASS kmemleak/$1"
		passed=$((passed + 1))
	else
		echo "FAIL kmemleak/$1: expected $2, got $got:"
		sed 's/^/    /' "$tmp/out"
		failed=$((failed + 1))
	fi
}
core_leak=$(leak kmalloc_trace+0x1f/0x40 tty_buffer_alloc+0x5c/0x90 tty_insert_flip_string+0x2c/0x80)
leak_case empty pass ""
leak_case core-noted pass "$core_leak"
leak_case loaded-module-frame fail "$(leak kmalloc_trace+0x1f/0x40 'kvp_zalloc+0x21/0x60 [kelvane]' do_one_initcall+0xa1/0x210)"
leak_case mangled-frame fail "$(leak __kmalloc+0x4a/0x90 _ZN7kelvane14ring_allocEPNS_4ringEjj+0x1c/0x70)"
leak_case bare-address-frame fail "$(leak kmalloc_trace+0x1f/0x40 0xffffffffa002801c do_one_initcall+0xa1/0x210)"
leak_case ours-after-core fail "$core_leak
$(leak kmalloc_trace+0x1f/0x40 0xffffffffa002801c)"

# The notes name the race that was not judged.
printf '%s\n' "$race_core" >"$tmp/log"
if "${judge[@]}" -f "$awk_script" "$tmp/log" | grep -q '^kernel-reports: NOTE: BUG: KCSAN: data-race in hrtimer_interrupt'; then
	echo "PASS core-race-note-printed"
	passed=$((passed + 1))
else
	echo "FAIL core-race-note-printed: no NOTE line"
	failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
