#!/usr/bin/env bash
# End-to-end figures through two bridges on a veth link between two network
# namespaces, beside Cyclone DDS's own ddsperf on the same link:
#   samples/s  the producer writes as fast as it can (reliable, KEEP_LAST of
#              the ring's depth); the consumer's rate from its first to its
#              last entry, and what it lost; ddsperf pub/sub at full speed
#   latency    1000 entries/s; one way, producer's write to the consumer's
#              read (one clock: the namespaces share the machine); ddsperf
#              ping/pong at 1000 Hz, whose round trip halved is the baseline;
#              and, from the same runs, the median time of each stage of
#              the way (the peers' --trace: bridge/trace.h)
# Each figure is given over the runs (RUNS, default 3) as min/median/max.
# The bridge's producer never waits (a store write does not), so flat out it
# overruns its ring: samples/s is what arrives, ring-dropped what the ring
# dropped; lossless/s is the highest paced rate of a ladder at which every
# entry arrived.
#
# usage: bridge/tests/bench.sh BUILD_DIR   (as root)
set -euo pipefail

build=${1:?usage: bench.sh BUILD_DIR}
runs=${RUNS:-3}
peer=$build/bridge/kelvane-bridge-peer
[ -x "$peer" ] || { echo "bench-bridge: $peer not built (Cyclone DDS missing?)" >&2; exit 1; }
command -v ddsperf >/dev/null || { echo "bench-bridge: ddsperf missing (cyclonedds-tools)" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
	echo "bench-bridge: SKIPPED - needs root (network namespaces, veth)"
	exit 0
fi
. "$(dirname "$0")/netns-lib.sh"

val() { sed -n "s/^$2=//p" "$1"; }
qos=(--reliable)

bridge_rate() { # size count depth -> "rate lost"
	"${in_a[@]}" timeout -k 5 60 "$peer" producer --size "$1" --depth "$3" --count "$2" --rate 0 \
		--start-delay-ms 1500 --report "$work/p" -- -e 0:samples "${qos[@]}" 2>/dev/null &
	local pa=$!
	"${in_b[@]}" timeout -k 5 40 "$peer" consumer --size "$1" --depth "$3" --count "$2" \
		--report "$work/c" -- -i 0:samples "${qos[@]}" 2>/dev/null || true
	kill -TERM $pa; wait $pa || true
	local lost=$(($2 - $(val "$work/c" received)))
	echo "$(val "$work/c" rate_per_s) $lost"
}

# The highest rate of a ladder at which 2 s of paced entries all arrive
# (0 if none does): what the bridges carry without loss.
bridge_lossless() { # size depth rate... -> entries/s
	local size=$1 depth=$2 best=0
	shift 2
	for r in "$@"; do
		local n=$((r * 2))
		"${in_a[@]}" timeout -k 5 60 "$peer" producer --size "$size" --depth "$depth" --count $n \
			--rate "$r" --start-delay-ms 1500 --report "$work/p" -- -e 0:samples "${qos[@]}" \
			2>/dev/null &
		local pa=$!
		"${in_b[@]}" timeout -k 5 30 "$peer" consumer --size "$size" --depth "$depth" --count $n \
			--report "$work/c" -- -i 0:samples "${qos[@]}" 2>/dev/null || true
		kill -TERM $pa; wait $pa || true
		[ "$(val "$work/c" received)" = $n ] || break
		best=$r
	done
	echo $best
}

# The stages of the way, in the order the columns of stages() come.
stage_names=("store write + exporter wake-up" "exporter's store read" "DDS write + flush"
	"DDS to the importer's take" "importer's store write" "consumer wake-up"
	"consumer's store read")

# Each stage's median (us) over the entries of one latency run, past the
# first 200 (discovery, warm-up): the peers' traces side by side, by seq.
stages() { # producer-trace consumer-trace -> one line, a figure per stage
	paste -d' ' "$1" "$2" | awk '$1 > 200 && $2 && $3 && $4 && $5 && $7 && $8 && $9 && $10 {
		print $3 - $2, $4 - $3, $5 - $4, $7 - $5, $8 - $7, $9 - $8, $10 - $9 }' >"$work/sd"
	local k out=""
	for k in 1 2 3 4 5 6 7; do
		out+="$(cut -d' ' -f$k "$work/sd" | sort -n |
			awk '{v[NR] = $1} END { printf "%.1f", NR ? v[int((NR + 1) / 2)] / 1000 : 0 }') "
	done
	echo "${out% }"
}

bridge_latency() { # size -> "p50 p99", the stages' medians into $work/st
	"${in_a[@]}" timeout -k 5 60 "$peer" producer --size "$1" --depth 1000 --count 5000 --rate 1000 \
		--start-delay-ms 1500 --report "$work/p" --trace "$work/pt" -- -e 0:samples "${qos[@]}" \
		2>/dev/null &
	local pa=$!
	"${in_b[@]}" timeout -k 5 40 "$peer" consumer --size "$1" --depth 1000 --count 5000 \
		--report "$work/c" --trace "$work/ct" -- -i 0:samples "${qos[@]}" 2>/dev/null || true
	kill -TERM $pa; wait $pa || true
	stages "$work/pt" "$work/ct" >>"$work/st"
	echo "$(val "$work/c" lat_p50_us) $(val "$work/c" lat_p99_us)"
}

ddsperf_rate() { # size -> samples/s, the median of the full seconds
	"${in_b[@]}" timeout -k 5 20 ddsperf -D 8 sub >"$work/sub" 2>&1 &
	local pb=$!
	"${in_a[@]}" timeout -k 5 20 ddsperf -D 7 pub size "$1" >/dev/null 2>&1 || true
	wait $pb || true
	sed -n 's/.* rate \([0-9.]*\) kS\/s.*/\1/p' "$work/sub" | awk '$1 > 1' | sort -n |
		awk '{v[NR] = $1} END { printf "%.0f\n", NR ? v[int((NR + 1) / 2)] * 1000 : 0 }'
}

ddsperf_latency() { # size -> "p50 p99" of the round trip, halved, last full second
	"${in_b[@]}" timeout -k 5 20 ddsperf -D 7 pong >/dev/null 2>&1 &
	local pb=$!
	"${in_a[@]}" timeout -k 5 20 ddsperf -D 6 ping 1000Hz size "$1" >"$work/ping" 2>&1 || true
	wait $pb || true
	grep ' 50% ' "$work/ping" | tail -2 | head -1 |
		sed 's/.* 50% \([0-9.]*\)us 90% [0-9.]*us 99% \([0-9.]*\)us.*/\1 \2/' |
		awk '{ printf "%.1f %.1f\n", $1 / 2, $2 / 2 }'
}

# min/median/max of the runs' figures
range() { sort -n | awk '{v[NR] = $1} END {printf "%s/%s/%s", v[1], v[int((NR + 1) / 2)], v[NR]}'; }

printf '%-6s %-22s %-22s %-20s %-22s %-30s %-24s %s\n' size "bridge samples/s" "ddsperf samples/s" \
	"ring-dropped" "bridge lossless/s" "bridge p50 / p99 us" "ddsperf rtt/2 p50 / p99" \
	"x ddsperf (rate, p50)"
for size in 16 4096; do
	if [ $size = 16 ]; then
		count=400000 depth=65536 ladder="25000 50000 75000 100000 150000 200000"
	else
		count=100000 depth=16384 ladder="10000 20000 30000 40000 60000"
	fi
	: >"$work/br" >"$work/dr" >"$work/bl" >"$work/dl" >"$work/lost" >"$work/bz" >"$work/st"
	for _ in $(seq "$runs"); do
		read -r rate lost < <(bridge_rate $size $count $depth)
		echo "$rate" >>"$work/br"; echo "$lost" >>"$work/lost"
		# shellcheck disable=SC2086
		bridge_lossless $size $depth $ladder >>"$work/bz"
		ddsperf_rate $size >>"$work/dr"
		bridge_latency $size >>"$work/bl"
		ddsperf_latency $size >>"$work/dl"
	done
	b_rate=$(range <"$work/br") d_rate=$(range <"$work/dr")
	b_p50=$(cut -d' ' -f1 "$work/bl" | range) b_p99=$(cut -d' ' -f2 "$work/bl" | range)
	d_p50=$(cut -d' ' -f1 "$work/dl" | range) d_p99=$(cut -d' ' -f2 "$work/dl" | range)
	ratio=$(paste -d' ' <(sort -n "$work/br" | head -1) <(sort -n "$work/dr" | tail -1) \
		<(cut -d' ' -f1 "$work/bl" | sort -n | tail -1) <(cut -d' ' -f1 "$work/dl" | sort -n | head -1) |
		awk '{ printf "%.2f, %.2f", $2 ? $1 / $2 : 0, $4 ? $3 / $4 : 0 }')
	printf '%-6s %-22s %-22s %-20s %-22s %-30s %-24s %s\n' "$size" "$b_rate" "$d_rate" \
		"$(range <"$work/lost")" "$(range <"$work/bz")" "$b_p50 / $b_p99" "$d_p50 / $d_p99" \
		"$ratio (worst run pair)"
	cp "$work/st" "$work/st$size"
done

echo
echo "bridge latency by stage, 1000 entries/s: each stage's median (us), min/median/max of the runs"
printf '%-32s %-20s %s\n' stage "16 B" "4 KiB"
for k in "${!stage_names[@]}"; do
	printf '%-32s %-20s %s\n' "${stage_names[$k]}" "$(cut -d' ' -f$((k + 1)) "$work/st16" | range)" \
		"$(cut -d' ' -f$((k + 1)) "$work/st4096" | range)"
done
