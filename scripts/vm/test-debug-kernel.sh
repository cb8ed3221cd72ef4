#!/usr/bin/env bash
# A debug-kernel run: the real module under a flavour of checkers.
#   kcsan (`make test-debug-kernel`): lockdep, the sleep checker and KCSAN,
#         in the x86_64-debug VM;
#   kasan (`make test-kasan-kernel`): KASAN, UBSAN, KFENCE, kmemleak,
#         DEBUG_OBJECTS and PAGE_POISONING, in the x86_64-kasan VM, whose
#         steps add kelvanectl's exchange, the fuzz corpus and random
#         command sequences through the real node, and a kmemleak scan after
#         the last unload.
# Builds the flavour's kernel (scripts/vm/debug-kernel.sh, reused when
# nothing changed), then
#   1. checks the judge of kernel logs on its fixtures, with the host's awk
#      and with busybox's (scripts/vm/test-kernel-reports.sh);
#   2. checks the module's C++ build rules against the debug tree: KCSAN's
#      flags reach the C++ objects, constructors are still refused
#      (scripts/vm/test-kbuild.sh for x86_64-debug);
#   3. boots the VM (-smp 2) with kelvane.ko, the test modules of
#      tests/kernel/ and the user-space suites, and fails on any failed
#      check or kernel report (lockdep splat, sleeping in atomic context,
#      KCSAN report with a frame of ours; KASAN, KFENCE, UBSAN or object
#      debugger report, a leak of ours) (scripts/vm/run.sh), after checking
#      that every core object of that kelvane.ko calls the checker's hooks;
#   4. boots the flavour's deliberately broken twin (kcsan:
#      tests/kernel-broken/, a race and a sleep in atomic context; kasan:
#      tests/kernel-broken/kasan/, a one-byte overrun and a leaked block) and
#      requires that run to FAIL on both of its faults, in the VM and on the
#      host: proof that the checks above can fail.
# Ends with "N passed, N failed"; exits 0 only if all of it held.
#
# Usage: scripts/vm/test-debug-kernel.sh [kcsan|kasan]   (as root, or with sudo)
#   VM_VERBOSE=1   show whole consoles
#   DEBUG_KERNEL_JOBS, VM_TIMEOUT   see debug-kernel.sh and boot.sh
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
vm=$top/scripts/vm
flavour=${1:-kcsan}
case $flavour in
kcsan)
	arch=x86_64-debug tag=debug-kernel twin_out=$top/build/kernel/debug-twin
	twin_mods=$top/tests/kernel-broken hook=__tsan_
	;;
kasan)
	arch=x86_64-kasan tag=kasan-kernel twin_out=$top/build/kernel/kasan-twin
	twin_mods=$top/tests/kernel-broken/kasan hook=__asan_
	;;
*) echo "test-debug-kernel.sh: unknown flavour '$flavour' (kcsan or kasan)" >&2; exit 2 ;;
esac
out=$top/build/kernel/$arch
passed=0 failed=0
ok() { echo "PASS $tag/$1"; passed=$((passed + 1)); }
ko() { echo "FAIL $tag/$1: $2"; failed=$((failed + 1)); }
# tally OUTPUT: adds the "N passed, N failed" of a sub-run's last line.
tally() {
	local last
	last=$(printf '%s\n' "$1" | tail -n 1)
	passed=$((passed + $(echo "$last" | awk '{ print $1 + 0 }')))
	failed=$((failed + $(echo "$last" | awk '{ print $3 + 0 }')))
}
finish() {
	echo "$passed passed, $failed failed"
	[ "$failed" = 0 ]
	exit
}

t0=$(date +%s)
mkdir -p "$top/build"
"$top/scripts/kernel-deps.sh" >"$top/build/kernel-deps-$tag.log" 2>&1 ||
	{ cat "$top/build/kernel-deps-$tag.log" >&2; ko deps "scripts/kernel-deps.sh failed"; finish; }
if "$vm/debug-kernel.sh" "$flavour"; then
	ok kernel-build
else
	ko kernel-build "scripts/vm/debug-kernel.sh $flavour failed"
	finish
fi
t1=$(date +%s)

# ---- 1. the judge of kernel logs ------------------------------------------
for judge in awk "busybox awk"; do
	res=$(AWK=$judge "$vm/test-kernel-reports.sh" 2>&1)
	echo "$res" | grep -v '^PASS' | sed "s/^/[$judge] /"
	tally "$res"
done

# ---- 2. build rules against the debug tree ---------------------------------
res=$(TEST_ARCHES=$arch "$vm/test-kbuild.sh" 2>&1)
echo "$res" | grep -v '^PASS'
tally "$res"

# ---- 3. the real module under the checkers ------------------------------------
"$top/tools/kelvanectl/build-static.sh" "$arch" >/dev/null ||
	{ ko kelvanectl "tools/kelvanectl/build-static.sh $arch failed"; finish; }
[ "${VM_VERBOSE:-0}" = 1 ] || export VM_QUIET=1
steps_env=()
if [ "$flavour" = kasan ]; then
	# The usual steps, kelvanectl's exchange of `make demo` among them.
	rm -rf "$out/steps"
	mkdir -p "$out/steps"
	cp "$vm"/steps/*.sh "$out/steps/"
	cp "$vm/demo/10-exchange.sh" "$out/steps/45-exchange.sh"
	steps_env=(VM_STEPS_DIR="$out/steps")
fi
t2=$(date +%s)
res=$(env "${steps_env[@]}" KELVANE_SKIP_DEPS=1 "$vm/run.sh" "$arch" 2>&1)
vm_rc=$?
t3=$(date +%s)
echo "$res"
tally "$res"
[ "$vm_rc" = 0 ] || [ "$failed" -gt 0 ] || ko vm "scripts/vm/run.sh $arch exited $vm_rc"
# The checkers see only what the compiler instrumented.
plain=
for o in $(find "$out/module" -name '*.o' ! -name '*.mod.o' ! -name kelvane.o ! -path '*/testmods/*'); do
	nm -u "$o" | grep -q " $hook" || plain="$plain ${o#"$out/module/"}"
done
if [ ! -f "$out/module/kelvane.ko" ]; then
	ko instrumented "no $out/module/kelvane.ko"
elif [ -n "$plain" ]; then
	ko instrumented "objects without $hook hooks:$plain"
else
	ok instrumented
fi

# ---- 4. the broken twin must fail ------------------------------------------------
mkdir -p "$twin_out"
rm -rf "$twin_out/steps"
mkdir -p "$twin_out/steps"
cp "$vm/steps/05-checkers.$arch.sh" "$vm/steps/20-kernel-tests.sh" "$twin_out/steps/"
[ "$flavour" = kcsan ] || cp "$vm/steps/90-kmemleak.$arch.sh" "$twin_out/steps/"
# The twin runs no suite: the one just built, with its time kept, spares
# build.sh compiling the contract suite again.
if [ -x "$out/suites/kelvane-contract" ]; then
	mkdir -p "$twin_out/suites"
	cp -p "$out/suites/kelvane-contract" "$twin_out/suites/"
fi
t4=$(date +%s)
if VM_OUT=$twin_out VM_TESTMODS_DIR=$twin_mods VM_STEPS_DIR=$twin_out/steps \
	"$vm/build.sh" "$arch" >"$twin_out/build.log" 2>&1; then
	VM_OUT=$twin_out VM_QUIET=1 "$vm/boot.sh" "$arch" >"$twin_out/boot.out" 2>&1
	twin_rc=$?
	log=$twin_out/console.log
	[ "$twin_rc" != 0 ] && ok twin-run-fails || ko twin-run-fails "the broken twin's run passed"
	twin_name=$(basename "$(ls "$twin_mods"/*.c | head -n 1)" .c)
	grep -a -q "^KTEST PASS 20-kernel-tests/$twin_name/end\$" "$log" &&
		ok twin-ran || ko twin-ran "the twin did not run to its END line"
	grep -a -q '^KTEST FAIL kernel-log/clean' "$log" &&
		ok twin-vm-check-fails || ko twin-vm-check-fails "the VM's kernel-log check passed"
	grep -a -q '^KTEST FAIL host/console-clean' "$log" &&
		ok twin-host-check-fails || ko twin-host-check-fails "the host's console check passed"
	if [ "$flavour" = kcsan ]; then
		grep -a -q '^kernel-reports: FAIL: BUG: sleeping function called from invalid context' "$twin_out/reports.txt" &&
			ok twin-sleep-reported || ko twin-sleep-reported "no failing report of the sleep in atomic context"
		grep -a -q '^kernel-reports: FAIL: BUG: KCSAN: data-race in kelvane_twin_bump' "$twin_out/reports.txt" &&
			ok twin-race-reported || ko twin-race-reported "no failing KCSAN report in the twin's code"
	else
		# KFENCE catches it instead when it sampled that allocation.
		grep -a -q -E '^kernel-reports: FAIL: BUG: (KASAN: slab-out-of-bounds|KFENCE: out-of-bounds write) in kelvane_twin_overrun' "$twin_out/reports.txt" &&
			ok twin-overrun-reported || ko twin-overrun-reported "no failing KASAN report of the overrun"
		grep -a -q '^KTEST FAIL 90-kmemleak/nothing-of-ours' "$log" &&
			ok twin-leak-reported || ko twin-leak-reported "the kmemleak scan found no block of ours"
	fi
else
	ko twin-build "$(tail -n 5 "$twin_out/build.log")"
fi
t5=$(date +%s)

echo "KVM ${flavour^^} times: kernel $((t1 - t0))s, module run $((t3 - t2))s, twin $((t5 - t4))s"
finish
