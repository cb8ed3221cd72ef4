#!/usr/bin/env bash
# Instructions per operation of the store's read, write, closest and chunk
# calls beside their bare baselines, counted by valgrind's callgrind: the
# same binary on the same inputs gives the same count on any host, however
# busy, so a change that adds instructions shows even where timings do not.
#
# Only the instructions inside the measured function and what it calls
# are counted (callgrind --toggle-collect): the store's exported function
# on one side, the baseline's out-of-line function on the other, not the
# benchmark loop around them. Each op runs N1 and then N2 times
# (kelvane_bench --run-op, nothing timed, only the op's own row set up),
# and its count is the difference of the two totals over N2 - N1, so calls
# made while setting up cancel out.
#
# Usage: bench/callgrind.sh [path/to/kelvane_bench]   (make bench-callgrind)
set -euo pipefail

bench=${1:-build/release/bench/kelvane_bench}
command -v valgrind >/dev/null || { echo "bench-callgrind: valgrind is not installed" >&2; exit 1; }
[ -x "$bench" ] || { echo "bench-callgrind: no $bench (make bench builds it)" >&2; exit 1; }
n1=2000
n2=22000

# row (the table's case, which also sets up its ops) | our op | its function
# | bare op | its function
pairs=(
	"read oldest 16 B|read oldest 16 B|kelvane_read|bare seqlock read oldest 16 B|*bare_read*"
	"read latest 16 B|read latest 16 B|kelvane_read|bare seqlock read latest 16 B|*bare_read*"
	"read next 16 B|read next 16 B|kelvane_read|bare seqlock read next 16 B|*bare_read*"
	"read oldest 256 B|read oldest 256 B|kelvane_read|bare seqlock read oldest 256 B|*bare_read*"
	"read latest 256 B|read latest 256 B|kelvane_read|bare seqlock read latest 256 B|*bare_read*"
	"read next 256 B|read next 256 B|kelvane_read|bare seqlock read next 256 B|*bare_read*"
	"write 16 B, caller's timestamp|write 16 B, caller's timestamp|kelvane_write|bare publish+memcpy 16 B|*bare_publish*"
	"write 256 B, caller's timestamp|write 256 B, caller's timestamp|kelvane_write|bare publish+memcpy 256 B|*bare_publish*"
	"read MODE_CLOSEST, full 16-slot ring|read MODE_CLOSEST, full 16-slot ring, 16 B|kelvane_read|bare binary search 16|*bare_closest*"
	"read MODE_CLOSEST, full 256-slot ring|read MODE_CLOSEST, full 256-slot ring, 16 B|kelvane_read|bare binary search 256|*bare_closest*"
	"read MODE_CLOSEST, full 4096-slot ring|read MODE_CLOSEST, full 4096-slot ring, 16 B|kelvane_read|bare binary search 4096|*bare_closest*"
	"chunk read 64 before|chunk read 64 before + 64 after, 256 B|kelvane_read_chunk|memcpy of the same bytes|*copy_window*"
)

total() { # filter op function count -> instructions inside function
	valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$3" \
		"$bench" --filter "$1" --run-op "$2" "$4" 2>&1 >/dev/null |
		sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p'
}

per_op() { # filter op function -> instructions per operation, one decimal
	local a b
	a=$(total "$1" "$2" "$3" "$n1")
	b=$(total "$1" "$2" "$3" "$n2")
	if [ -z "$a" ] || [ -z "$b" ]; then
		echo "bench-callgrind: no count for \"$2\"" >&2
		exit 1
	fi
	awk -v a="$a" -v b="$b" -v n=$((n2 - n1)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

printf '| %-44s | %10s | %-32s | %10s | %6s |\n' case "ours (Ir)" baseline "bare (Ir)" ratio
printf '|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..46})" "$(printf -- '-%.0s' {1..12})" \
	"$(printf -- '-%.0s' {1..34})" "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..8})"
for p in "${pairs[@]}"; do
	IFS='|' read -r filter ours ours_fn bare bare_fn <<<"$p"
	o=$(per_op "$filter" "$ours" "$ours_fn")
	b=$(per_op "$filter" "$bare" "$bare_fn")
	r=$(awk -v o="$o" -v b="$b" 'BEGIN { printf "%.2fx", o / b }')
	printf '| %-44s | %10s | %-32s | %10s | %6s |\n' "$ours" "$o" "$bare" "$b" "$r"
done
echo
echo "Instructions per call of the function named in the script, and what it calls"
echo "(valgrind --tool=callgrind --toggle-collect, $n1 and $n2 operations, the difference)."
