#!/usr/bin/env bash
# tests/torture/run.sh - builds and runs the torture harness in one build
# folder of its own, for mk/torture.mk.
#
#   tests/torture/run.sh real   DIR [harness options...]   must find no fault
#   tests/torture/run.sh tsan   DIR [harness options...]   the same under
#                                    ThreadSanitizer (clang-14): no report
#   tests/torture/run.sh twin   DIR MUTANT [options...]    a broken twin
#                                    (store/mutants.h): must report faults
#
# DIR is configured on first use (Release; RelWithDebInfo for tsan) and only
# the kelvane_torture target is built. A twin passes when the harness exits
# with 1 (faults found) in one of up to TORTURE_TWIN_RUNS runs (default 20,
# seeds 1, 2, ...); clean exits in all of them, a crash or a hang (killed
# after TORTURE_TWIN_LIMIT seconds, default 120) fail it.
# JOBS sets the build's parallelism (default: nproc).
set -euo pipefail

mode=${1:?usage: run.sh real|tsan|twin DIR [MUTANT] [options...]}
dir=${2:?usage: run.sh real|tsan|twin DIR [MUTANT] [options...]}
shift 2
top=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

configure=(-S "$top" -B "$top/$dir" -DKELVANE_BUILD_TESTS=ON -DKELVANE_TORTURE_COUNT_LOCKS=ON)
case $mode in
real) configure+=(-DCMAKE_BUILD_TYPE=Release -DKELVANE_MUTANT=) ;;
tsan) configure+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_SANITIZER=thread
                  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKELVANE_MUTANT=) ;;
twin)
	mutant=${1:?run.sh twin DIR MUTANT}
	shift
	configure+=(-DCMAKE_BUILD_TYPE=Release "-DKELVANE_MUTANT=$mutant")
	;;
*) echo "run.sh: unknown mode '$mode'" >&2; exit 2 ;;
esac

cmake "${configure[@]}" >/dev/null
cmake --build "$top/$dir" -j"$jobs" --target kelvane_torture >/dev/null
bin=$top/$dir/tests/torture/kelvane_torture

case $mode in
real)
	"$bin" "$@"
	;;
tsan)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66" "$bin" "$@"
	;;
twin)
	# Each run stops at its first fault. Races the twins open are found
	# mostly while the threads start together, so a twin gets several short
	# runs with other seeds rather than one long one.
	start=$(date +%s%N)
	runs=${TORTURE_TWIN_RUNS:-20}
	rc=0
	for seed in $(seq 1 "$runs"); do
		rc=0
		timeout "${TORTURE_TWIN_LIMIT:-120}" "$bin" --stop-on-fault --seed "$seed" "$@" || rc=$?
		[ "$rc" = 0 ] || break
	done
	took_ms=$((($(date +%s%N) - start) / 1000000))
	took=$((took_ms / 1000)).$(printf '%03d' $((took_ms % 1000)))
	if [ "$rc" = 1 ]; then
		echo "torture twin $mutant: faults reported (as it must) in run $seed, after ${took} s"
	else
		echo "torture twin $mutant: FAILED: exit status $rc instead of 1 (faults found) after $seed runs" >&2
		exit 1
	fi
	;;
esac
