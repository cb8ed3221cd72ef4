#!/usr/bin/env bash
# Runs kelvane_bench several times spaced in time and prints, per row, the
# median ratio of every invocation and their spread. One sitting's runs
# share the host's state of the moment (its load, where it placed our
# threads): a cross-core row held at 1.0x in one sitting and read 1.25x
# in a later one. Figures worth quoting come from a series like this.
#
# Usage: bench/series.sh [-n RUNS] [-g GAP_SECONDS] [-f FILTER] [-- bench flags...]
#        defaults: 5 invocations, 60 s apart, every row, --runs 3 each
set -euo pipefail

runs=5 gap=60 filter=
while getopts n:g:f: o; do
	case $o in
	n) runs=$OPTARG ;;
	g) gap=$OPTARG ;;
	f) filter=$OPTARG ;;
	*) exit 2 ;;
	esac
done
shift $((OPTIND - 1))
bench=${KELVANE_BENCH:-build/release/bench/kelvane_bench}
[ -x "$bench" ] || { echo "bench/series.sh: no $bench (make bench builds it)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for i in $(seq "$runs"); do
	[ "$i" -gt 1 ] && sleep "$gap"
	echo "bench/series.sh: invocation $i of $runs at $(date -u +%H:%M:%S)" >&2
	"$bench" ${filter:+--filter "$filter"} "$@" >"$out/$i.txt"
done

# Table rows: | case | ours | baseline | ratio (min .. max) | ... ; keep the
# case and the median ratio (the ratio column's first figure).
for i in $(seq "$runs"); do
	awk -F'|' -v run="$i" 'NF > 7 && $5 ~ /[0-9]/ {
		c = $2; gsub(/^ +| +$/, "", c); r = $5; sub(/^ +/, "", r); sub(/ .*/, "", r)
		print c "\t" run "\t" r }' "$out/$i.txt"
done | awk -F'\t' '
	{ if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 }
	  v[$1] = v[$1] (v[$1] == "" ? "" : " ") $3
	  x = $3; sub(/x$|ns$/, "", x); x += 0
	  if (!($1 in lo) || x < lo[$1]) lo[$1] = x
	  if (!($1 in hi) || x > hi[$1]) hi[$1] = x }
	END { printf "| case | medians of each invocation | spread |\n|---|---|---|\n"
	      for (i = 1; i <= n; i++) printf "| %s | %s | %.2f .. %.2f |\n", order[i], v[order[i]], lo[order[i]], hi[order[i]] }'
