#!/usr/bin/env bash
# Two "machines" on this one: network namespaces joined by a veth pair, each
# with its own user-space edition store and bridge (kelvane-bridge-peer).
# A producer in one exports a cache, the consumer in the other imports it;
# then the faults: the link cut by nftables for a few seconds and restored,
# the consuming bridge killed and restarted, a burst larger than the ring.
# Every process runs under timeout; the namespaces go away at exit.
#
# usage: bridge/tests/netns.sh BUILD_DIR     (as root)
set -euo pipefail

build=${1:?usage: netns.sh BUILD_DIR}
peer=$build/bridge/kelvane-bridge-peer
[ -x "$peer" ] || { echo "netns: $peer not built (Cyclone DDS missing?)" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
	echo "netns: SKIPPED - needs root (network namespaces, veth, nftables)"
	exit 0
fi

. "$(dirname "$0")/netns-lib.sh"
fails=0

# key=value from a report file.
val() { sed -n "s/^$2=//p" "$1"; }

check() { # description condition...
	local what=$1
	shift
	if "$@"; then
		echo "  ok   $what"
	else
		echo "  FAIL $what"
		fails=$((fails + 1))
	fi
}

cut_link() {
	ip netns exec "$nsa" nft -f - <<-NFT
	table inet ${tag}cut {
		chain in { type filter hook input priority 0; policy drop; iifname "lo" accept; }
		chain out { type filter hook output priority 0; policy drop; oifname "lo" accept; }
	}
	NFT
}
restore_link() { ip netns exec "$nsa" nft delete table inet "${tag}cut"; }

qos=(--reliable --transient-local)

# ---- 1. clean link: every entry arrives, in order, with its timestamp ----
echo "netns: clean exchange (reliable, transient-local)"
n=20000
"${in_a[@]}" timeout 40 "$peer" producer --size 64 --depth 1000 --count $n --rate 10000 \
	--start-delay-ms 1500 --report "$work/p1" -- -e 0:samples "${qos[@]}" 2>"$work/p1.err" &
pa=$!
"${in_b[@]}" timeout 30 "$peer" consumer --size 64 --depth 1000 --count $n --report "$work/c1" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c1.err" || true
kill -TERM $pa; wait $pa || true
check "all $n entries received" [ "$(val "$work/c1" received)" = $n ]
check "none missing, none malformed, in order" \
	[ "$(val "$work/c1" missing)$(val "$work/c1" bad)$(val "$work/c1" out_of_order)" = 000 ]
check "no loss counted" [ "$(val "$work/c1" import_lost)$(val "$work/c1" dds_lost)" = 00 ]

# ---- 2. link cut for 3 s, then restored ----------------------------------
echo "netns: link cut for 3 s"
n=40000 depth=2000
"${in_a[@]}" timeout 60 "$peer" producer --size 64 --depth $depth --count $n --rate 5000 \
	--start-delay-ms 1500 --report "$work/p2" -- -e 0:samples "${qos[@]}" 2>"$work/p2.err" &
pa=$!
"${in_b[@]}" timeout 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c2" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c2.err" &
pb=$!
sleep 3.5
cut_link
sleep 3
restore_link
kill -USR1 "$(pgrep -P $pa)" # the producer's bridge prints what it exported so far
sleep 0.2
at_restore=$(sed -n 's/^export kelvane\/0\/samples exported=\([0-9]*\).*/\1/p' "$work/p2.err" |
	tail -1)
at_restore=${at_restore:-0}
wait $pb || true
kill -TERM $pa; wait $pa || true
missing=$(val "$work/c2" missing)
lost=$(( $(val "$work/c2" import_lost) ))
echo "  (cut lost $missing entries; $at_restore written when the link came back)"
check "the cut lost entries" [ "$missing" -gt 0 ]
check "loss count = entries missing ($lost)" [ "$lost" = "$missing" ]
check "received + lost = written" [ $(( $(val "$work/c2" received) + lost )) = $n ]
check "every entry the ring held at restore arrived" \
	[ "$(val "$work/c2" newest_missing_plus1)" -le $((at_restore - depth)) ]

# ---- 3. the consuming bridge killed and restarted -------------------------
echo "netns: consumer killed and restarted"
n=30000 depth=1000
"${in_a[@]}" timeout 60 "$peer" producer --size 64 --depth $depth --count $n --rate 5000 \
	--start-delay-ms 1500 --report "$work/p3" -- -e 0:samples "${qos[@]}" 2>"$work/p3.err" &
pa=$!
"${in_b[@]}" timeout 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c3a" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c3a.err" &
pb=$!
sleep 3
kill -KILL "$(pgrep -P $pb)"; wait $pb || true # the peer itself, no goodbye
sleep 1
"${in_b[@]}" timeout 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c3" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c3.err" || true
kill -TERM $pa; wait $pa || true
first=$(val "$work/c3" first)
echo "  (restarted consumer began at entry $first)"
check "the restart got history from before it (transient-local)" [ "$first" -lt 20000 ]
check "nothing missing after its first entry" [ "$(val "$work/c3" missing_after_first)" = 0 ]
check "to the last entry" [ "$(val "$work/c3" last)" = $((n - 1)) ]
check "no loss counted" [ "$(val "$work/c3" import_lost)" = 0 ]

# ---- 4. a burst larger than the ring --------------------------------------
echo "netns: burst of 20000 into a ring of 500 (best effort)"
n=20000 depth=500
"${in_a[@]}" timeout 40 "$peer" producer --size 64 --depth $depth --count $n --rate 0 \
	--start-delay-ms 2000 --report "$work/p4" -- -e 0:samples 2>"$work/p4.err" &
pa=$!
"${in_b[@]}" timeout 12 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c4" \
	-- -i 0:samples 2>"$work/c4.err" || true
kill -TERM $pa; wait $pa || true
recv=$(val "$work/c4" received)
echo "  (received $recv of $n; counted lost: store $(val "$work/p4" export_lost)," \
	"network $(val "$work/c4" import_lost), dds $(val "$work/c4" dds_lost))"
check "the newest entry arrived" [ "$(val "$work/c4" last)" = $((n - 1)) ]
check "nothing malformed or out of order" \
	[ "$(val "$work/c4" bad)$(val "$work/c4" out_of_order)" = 00 ]
# The sequence gaps the consumer's bridge counts include what the producing
# bridge lost before it read it, where the store has a loss count; the
# consumer's own lag behind its ring is its store's count. A writer that
# laps the reader between the count and the read it belongs to makes
# entries go uncounted: no more may be counted than went missing, and the
# gaps must carry every loss the producing bridge counted.
counted=$((recv + $(val "$work/c4" import_lost) + $(val "$work/c4" local_lost) + $(val "$work/c4" first)))
check "no more counted than written" [ $counted -le $n ]
if [ "$(val "$work/p4" store_counts_losses)" = 1 ]; then
	echo "  (uncounted: $((n - counted)) of $n)"
	check "the exporter's losses reach the consumer's count" \
		[ "$(val "$work/c4" import_lost)" -ge "$(val "$work/p4" export_lost)" ]
else
	echo "  skip the store's losses: this store has no loss count"
fi

if [ $fails -ne 0 ]; then
	echo "netns: $fails check(s) FAILED; logs:"
	for f in "$work"/*; do echo "== $f"; cat "$f"; done
	exit 1
fi
echo "netns: all passed"
