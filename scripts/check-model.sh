#!/usr/bin/env bash
# Checks the Promela models of the store's concurrency protocol
# (model/kelvane.pml) and of the node's readiness handshake
# (model/poll.pml) with Spin: every part of the real protocol must come
# out clean over its whole state space, and every mutant (a -DMUT_* switch
# that breaks one rule the code relies on) must be caught with at least one
# error. Prints one line per case and a summary; exits non-zero when a clean
# case reports an error or an incomplete search, or a mutant survives.
#
# Each case runs in its own directory under the work directory (default
# build/model): the model is copied there, spin -a writes pan.c, gcc builds
# pan (safety checks only: assertions and invalid end states; states stored
# collapsed), and pan's output (pan.out) and any error trail stay there. To
# replay a mutant's trail: cd build/model/<case> && spin <defines> -t -p <model>
# (the model and the defines are in the case's "defines" file).
#
# Usage: scripts/check-model.sh [work-dir]
#   MODEL_JOBS     cases run at once (default 2; the two largest need about
#                  2.9 and 0.7 GB of memory)
#   MODEL_MEMLIM   memory bound of one pan in MB (default 4096)
#   MODEL_TIMEOUT  seconds one case may take (default 900)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build/model}
jobs=${MODEL_JOBS:-2}
memlim=${MODEL_MEMLIM:-4096}
limit=${MODEL_TIMEOUT:-900}
models=$root/model

for tool in spin gcc timeout; do
	command -v "$tool" >/dev/null || {
		echo "check-model: $tool not found (scripts/install-deps.sh installs spin)" >&2
		exit 1
	}
done

# name | part | expected outcome | extra defines
# "clean": 0 errors over the full state space; "caught": at least 1 error.
# Part POLL is model/poll.pml, the others parts of model/kelvane.pml.
# ring-1-pass gives a read a single pass, so that writes make readers give
# up (and report no entry) as often as the search can arrange. A fault
# planted in other harnesses too has the same name there (the torture
# twins of store/mutants.h, scripts/check-weak-memory.sh).
cases=(
	"ring|RING|clean|"
	"ring-1-pass|RING|clean|-DREAD_PASSES=1"
	"lists|LISTS|clean|"
	"table|TABLE|clean|"
	"poll|POLL|clean|"
	"snapshot-skips-recheck|RING|caught|-DMUT_NO_RECHECK"
	"snapshot-accepts-odd-count|RING|caught|-DMUT_ACCEPT_ODD"
	"no-rmb-before-wnum-check|RING|caught|-DMUT_CHECK_BEFORE_COPY"
	"reader-skips-recheck|RING|caught|-DMUT_NO_SLOT_CHECK"
	"no-wmb-before-slot|RING|caught|-DMUT_CLAIM_AFTER_DATA"
	"section-closes-before-slot-written|RING|caught|-DMUT_CLOSE_BEFORE_DATA"
	"section-closes-before-positions|RING|caught|-DMUT_CLOSE_BEFORE_POSITIONS"
	"writers-not-serialised|RING|caught|-DMUT_NO_WRITE_LOCK"
	"walker-count-is-a-flag|LISTS|caught|-DMUT_NOTIFY_FLAG"
	"walker-count-dropped-without-lock|LISTS|caught|-DMUT_COUNT_WITHOUT_LOCK"
	"head-read-before-count|LISTS|caught|-DMUT_HEAD_BEFORE_COUNT"
	"unsubscribe-does-not-wait|LISTS|caught|-DMUT_UNSUB_NO_WAIT"
	"pass-not-counted|LISTS|caught|-DMUT_PASS_NOT_COUNTED"
	"walker-phase-not-flipped|LISTS|caught|-DMUT_NO_FLIP"
	"unsubscriber-waits-on-new-phase|LISTS|caught|-DMUT_WAIT_NEW_PHASE"
	"unsubscribers-take-no-turns|LISTS|caught|-DMUT_NO_TURNS"
	"unlink-clears-next|LISTS|caught|-DMUT_UNLINK_CLEARS_NEXT"
	"size-grows-before-new-table|TABLE|caught|-DMUT_SIZE_BEFORE_TABLE"
	"table-copied-after-publication|TABLE|caught|-DMUT_COPY_AFTER_ASSIGN"
	"no-grace-period|TABLE|caught|-DMUT_NO_GRACE_PERIOD"
	"table-before-direct|TABLE|caught|-DMUT_TABLE_BEFORE_DIRECT"
	"max-idx-stored-relaxed|TABLE|caught|-DMUT_MAX_IDX_FIRST"
	"wake-up-before-ready-mark|POLL|caught|-DMUT_WAKE_BEFORE_MARK"
	"ready-mark-cleared-after-check|POLL|caught|-DMUT_CLEAR_AFTER_CHECK"
	"poll-waits-after-looking|POLL|caught|-DMUT_WAIT_AFTER_LOOK"
	"ready-mark-before-publication|POLL|caught|-DMUT_MARK_BEFORE_PUBLISH"
	"subscriber-wake-up-before-count|POLL|caught|-DMUT_SUBSCRIBER_WAKE_FIRST"
)

# Runs one case in $work/<name> and writes its one-line verdict to
# $work/<name>/verdict ("ok ..." or "FAIL ...").
run_case() {
	local name=$1 part=$2 expect=$3 defines=$4
	local dir=$work/$name
	rm -rf "$dir"
	mkdir -p "$dir"
	cd "$dir"
	local model=kelvane.pml
	[ "$part" != POLL ] || model=poll.pml
	cp "$models/$model" .
	echo "$model -D$part $defines" >defines
	local verdict
	# shellcheck disable=SC2086 # the defines are separate words
	if ! spin -D"$part" $defines -a "$model" >spin.out 2>&1; then
		echo "FAIL $name: spin -a failed (see $dir/spin.out)" >verdict
		return
	fi
	if ! gcc -O2 -DSAFETY -DCOLLAPSE -DMEMLIM="$memlim" -o pan pan.c >gcc.out 2>&1; then
		echo "FAIL $name: pan does not compile (see $dir/gcc.out)" >verdict
		return
	fi
	local start end rc=0
	start=$(date +%s.%N)
	# -m: search depth (the deepest path is a few hundred steps); -n: no
	# list of unreached states, except where a clean case checks it.
	timeout "$limit" ./pan -m100000 >pan.out 2>&1 || rc=$?
	end=$(date +%s.%N)
	local secs states errors
	secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
	states=$(awk '/states, stored/ { print $1; exit }' pan.out)
	errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' pan.out | head -1)
	if [ "$rc" -eq 124 ]; then
		verdict="FAIL $name: no result within ${limit}s"
	elif [ -z "$errors" ]; then
		verdict="FAIL $name: pan gave no result (exit $rc, see $dir/pan.out)"
	elif [ "$expect" = clean ]; then
		if [ "$errors" -ne 0 ]; then
			verdict="FAIL $name: $errors error(s): $(grep -m1 -E 'pan:1:' pan.out || true)"
		elif grep -q -e 'Search not completed' -e 'max search depth too small' \
		        -e 'out of memory' pan.out; then
			verdict="FAIL $name: search incomplete: $(grep -m1 -e 'Search not completed' \
			        -e 'max search depth too small' -e 'out of memory' pan.out)"
		else
			verdict="ok   $name: 0 errors, full search of $states states, ${secs}s"
		fi
	elif [ "$errors" -gt 0 ]; then
		verdict="ok   $name: caught: $(grep -m1 -E 'pan:1:' pan.out | sed 's/^pan:1: //; s/ (at depth.*//')"
	else
		verdict="FAIL $name: survived (0 errors over $states states)"
	fi
	echo "$verdict" >verdict
}

mkdir -p "$work"
names=()
running=0
for c in "${cases[@]}"; do
	IFS='|' read -r name part expect defines <<<"$c"
	names+=("$name")
	if [ "$running" -ge "$jobs" ]; then
		wait -n || true
		running=$((running - 1))
	fi
	(run_case "$name" "$part" "$expect" "$defines") &
	running=$((running + 1))
done
wait

failed=0
for name in "${names[@]}"; do
	if [ -f "$work/$name/verdict" ]; then
		line=$(cat "$work/$name/verdict")
	else
		line="FAIL $name: no verdict (see $work/$name)"
	fi
	echo "model: $line"
	case $line in FAIL*) failed=$((failed + 1)) ;; esac
done
if [ "$failed" -ne 0 ]; then
	echo "model: $failed of ${#names[@]} cases FAILED" >&2
	exit 1
fi
echo "model: all ${#names[@]} cases as expected (real protocol clean, every mutant caught)"
