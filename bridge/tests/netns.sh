#!/usr/bin/env bash
# Two "machines" on this one: network namespaces joined by a veth pair, each
# with its own user-space edition store and bridge (kelvane-bridge-peer).
# A producer in one exports a cache, the consumer in the other imports it;
# then the faults: the link cut by nftables for a few seconds and restored,
# the consuming side killed and restarted, the producing bridge restarted,
# a burst larger than the ring; last, Fast DDS at one end.
# Every process runs under timeout; the namespaces go away at exit.
#
# usage: bridge/tests/netns.sh BUILD_DIR     (as root)
set -euo pipefail

build=${1:?usage: netns.sh BUILD_DIR}
peer=$build/bridge/kelvane-bridge-peer
fastdds=$build/bridge/kelvane-bridge-fastdds
[ -x "$peer" ] || { echo "netns: $peer not built (Cyclone DDS missing?)" >&2; exit 1; }
[ -x "$fastdds" ] || { echo "netns: $fastdds not built (Fast DDS missing?)" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
	echo "netns: SKIPPED - needs root (network namespaces, veth, nftables)"
	exit 0
fi

# A container without the right to make network namespaces cannot run this.
probe=kvprobe$$
if ! ip netns add "$probe" 2>/dev/null; then
	echo "netns: SKIPPED - this machine does not allow network namespaces (ip netns add failed)"
	exit 0
fi
ip netns del "$probe"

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
fields="u64 index, u64 written_ns, u8[48] pattern"
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 64 --depth 1000 --count $n --rate 10000 \
	--start-delay-ms 1500 --report "$work/p1" -- -e 0:samples "${qos[@]}" \
	--format "0:samp*=$fields" 2>"$work/p1.err" &
pa=$!
"${in_b[@]}" timeout -k 5 30 "$peer" consumer --size 64 --depth 1000 --count $n --report "$work/c1" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c1.err" || true
kill -TERM $pa; wait $pa || true
check "all $n entries received" [ "$(val "$work/c1" received)" = $n ]
check "none missing, none malformed, in order" \
	[ "$(val "$work/c1" missing)$(val "$work/c1" bad)$(val "$work/c1" out_of_order)" = 000 ]
check "no loss counted" [ "$(val "$work/c1" import_lost)$(val "$work/c1" dds_lost)" = 00 ]
check "the payload's field list reached the importer" [ "$(val "$work/c1" format)" = "$fields" ]
check "the import's writes saw the consumer subscribed" [ "$(val "$work/c1" local_subscribers)" = 1 ]

# ---- 1b. two bridges that import each other's exports ---------------------
# Both export and import every cache of channel 0: the import must not go
# back out, nor the export come back in.
echo "netns: both bridges export and import 0:*"
n=5000
both=(-e '0:*' -i '0:*' "${qos[@]}")
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 64 --depth 1000 --count $n --rate 5000 \
	--start-delay-ms 1500 --report "$work/p1b" -- "${both[@]}" 2>"$work/p1b.err" &
pa=$!
"${in_b[@]}" timeout -k 5 30 "$peer" consumer --size 64 --depth 1000 --count $n --report "$work/c1b" \
	-- "${both[@]}" 2>"$work/c1b.err" || true
sleep 1.5 # a loop, if any, has had a scan of each side's caches to show
kill -TERM $pa; wait $pa || true
check "all $n entries once, in order" \
	[ "$(val "$work/c1b" received):$(val "$work/c1b" missing)$(val "$work/c1b" out_of_order)$(val "$work/c1b" duplicates)" = "$n:000" ]
check "the importing side exported nothing, the exporting side imported nothing" \
	[ "$(val "$work/c1b" exported):$(val "$work/p1b" imported)" = 0:0 ]

# ---- 1c. two bridges on one store ---------------------------------------
# A second bridge on the producer's store imports every cache of channel 0:
# it must not take in what the first exports from that same store (which
# the first would export again), while the far side gets each entry once.
echo "netns: a second bridge on the producer's store imports 0:*"
n=5000
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 64 --depth 1000 --count $n --rate 5000 \
	--start-delay-ms 1500 --extra-import '0:*' --report "$work/p1c" \
	-- -e 0:samples "${qos[@]}" 2>"$work/p1c.err" &
pa=$!
"${in_b[@]}" timeout -k 5 30 "$peer" consumer --size 64 --depth 1000 --count $n --report "$work/c1c" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c1c.err" || true
sleep 1
kill -TERM $pa; wait $pa || true
check "the second bridge imported nothing from its own store, and said why" \
	[ "$(val "$work/p1c" extra_imported)" = 0 ] && grep -q "from this store; not imported" "$work/p1c.err"
check "the far side got all $n entries once, in order" \
	[ "$(val "$work/c1c" received):$(val "$work/c1c" out_of_order)$(val "$work/c1c" duplicates)" = "$n:00" ]
check "and exported no more than were written" [ "$(val "$work/p1c" exported)" = $n ]

# ---- 2. link cut for 3 s, then restored ----------------------------------
# With a deadline of 500 ms and a liveliness lease of 1 s both ways: the
# consumer's side misses deadlines and sees the writer go, the producer's
# writer, which goes on writing, misses none.
echo "netns: link cut for 3 s"
n=40000 depth=2000
watch=(--deadline-ms 500 --liveliness-ms 1000)
"${in_a[@]}" timeout -k 5 60 "$peer" producer --size 64 --depth $depth --count $n --rate 5000 \
	--start-delay-ms 1500 --report "$work/p2" -- -e 0:samples "${qos[@]}" "${watch[@]}" \
	2>"$work/p2.err" &
pa=$!
"${in_b[@]}" timeout -k 5 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c2" \
	-- -i 0:samples "${qos[@]}" "${watch[@]}" 2>"$work/c2.err" &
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
readers=$(sed -n 's/^export kelvane\/0\/samples .* readers=\([0-9]*\).*/\1/p' "$work/p2.err" | tail -1)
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
check "the producer's bridge knew its one remote reader (publication matched)" [ "$readers" = 1 ]
check "deadlines missed across the cut, none by the writer" \
	[ "$(val "$work/c2" deadline_missed)" -ge 2 -a "$(val "$work/p2" deadline_missed)" = 0 ]
check "the consumer's side saw the writer's liveliness lost" \
	[ "$(val "$work/c2" liveliness_lost)" -ge 1 ]

# ---- 3. the consuming bridge killed and restarted -------------------------
# Killed mid-stream; restarted once the producer is done, so what it gets
# is exactly the producer's ring, through transient-local history.
echo "netns: consumer killed, restarted after the producer's last entry"
n=15000 depth=1000
"${in_a[@]}" timeout -k 5 60 "$peer" producer --size 64 --depth $depth --count $n --rate 5000 \
	--start-delay-ms 1500 --report "$work/p3" -- -e 0:samples "${qos[@]}" 2>"$work/p3.err" &
pa=$!
"${in_b[@]}" timeout -k 5 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c3a" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c3a.err" &
pb=$!
sleep 3
kill -KILL "$(pgrep -P $pb)"; wait $pb 2>/dev/null || true # the peer itself, no goodbye
sleep 3.5 # the producer wrote its last entry 4.5 s after its start
"${in_b[@]}" timeout -k 5 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c3" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c3.err" || true
kill -TERM $pa; wait $pa || true
echo "  (restarted consumer began at entry $(val "$work/c3" first))"
check "the restart got the producer's ring, all $depth entries (transient-local)" \
	[ "$(val "$work/c3" first):$(val "$work/c3" received)" = "$((n - depth)):$depth" ]
check "nothing missing after its first entry, to the last" \
	[ "$(val "$work/c3" missing_after_first):$(val "$work/c3" last)" = "0:$((n - 1))" ]
check "no loss counted" [ "$(val "$work/c3" import_lost)" = 0 ]

# ---- 3b. the exporting bridge stopped and restarted, its store writing on -
# The new bridge resends the ring (transient-local, 2.5 s of entries); the
# importer must keep what it holds once, and lose nothing written while the
# bridge was down.
echo "netns: producer's bridge restarted, 0.5 s down, its store writing on"
n=12000 depth=5000
"${in_a[@]}" timeout -k 5 60 "$peer" producer --size 64 --depth $depth --count $n --rate 2000 \
	--start-delay-ms 1500 --restart-at-ms 3500 --down-ms 500 --report "$work/p3b" \
	-- -e 0:samples "${qos[@]}" 2>"$work/p3b.err" &
pa=$!
"${in_b[@]}" timeout -k 5 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c3b" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c3b.err" || true
kill -TERM $pa; wait $pa || true
echo "  (restarts $(val "$work/p3b" restarts); resent entries dropped: $(val "$work/c3b" duplicates))"
check "the bridge was restarted" [ "$(val "$work/p3b" restarts)" = 1 ]
check "all $n entries, once each, in order" \
	[ "$(val "$work/c3b" received):$(val "$work/c3b" missing)$(val "$work/c3b" out_of_order)" = "$n:00" ]
check "the resent ring recognised" [ "$(val "$work/c3b" duplicates)" -gt 0 ]
check "no loss counted, none unknown" \
	[ "$(val "$work/c3b" import_lost)$(val "$work/c3b" unknown_gaps)" = 00 ]

# ---- 3c. the same with the bridge down longer than the ring lasts --------
# Entries are lost at the far side while no bridge reads them; the new
# bridge cannot know how many, and the importer must say so rather than
# count none.
echo "netns: producer's bridge down 1 s, its ring 0.2 s deep"
n=10000 depth=1000
"${in_a[@]}" timeout -k 5 60 "$peer" producer --size 64 --depth $depth --count $n --rate 5000 \
	--start-delay-ms 1500 --restart-at-ms 2500 --down-ms 1000 --report "$work/p3c" \
	-- -e 0:samples "${qos[@]}" 2>"$work/p3c.err" &
pa=$!
"${in_b[@]}" timeout -k 5 50 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c3c" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c3c.err" || true
kill -TERM $pa; wait $pa || true
echo "  (missing $(val "$work/c3c" missing); unknown gaps $(val "$work/c3c" unknown_gaps))"
check "entries were lost while the bridge was down" [ "$(val "$work/c3c" missing)" -gt 0 ]
check "the importer reports an unknown gap, and counts nothing it cannot know" \
	[ "$(val "$work/c3c" unknown_gaps):$(val "$work/c3c" import_lost)" = 1:0 ]
check "in order, to the last entry" \
	[ "$(val "$work/c3c" out_of_order):$(val "$work/c3c" last)" = "0:$((n - 1))" ]

# ---- 4. a burst larger than the ring --------------------------------------
# Reliable, volatile: the link drops nothing unseen (best effort may lose
# the burst's tail with no later sample to show the gap), so what goes
# missing is the rings' doing, at either end, and DDS's KEEP_LAST.
echo "netns: burst of 20000 into a ring of 500 (reliable, volatile)"
n=20000 depth=500
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 64 --depth $depth --count $n --rate 0 \
	--start-delay-ms 2000 --report "$work/p4" -- -e 0:samples --reliable 2>"$work/p4.err" &
pa=$!
"${in_b[@]}" timeout -k 5 12 "$peer" consumer --size 64 --depth $depth --count $n --report "$work/c4" \
	-- -i 0:samples --reliable 2>"$work/c4.err" || true
kill -TERM $pa; wait $pa || true
recv=$(val "$work/c4" received)
echo "  (received $recv of $n; counted lost: store $(val "$work/p4" export_lost)," \
	"network $(val "$work/c4" import_lost), dds $(val "$work/c4" dds_lost))"
check "the newest entry arrived" [ "$(val "$work/c4" last)" = $((n - 1)) ]
check "nothing malformed or out of order" \
	[ "$(val "$work/c4" bad)$(val "$work/c4" out_of_order)" = 00 ]
# The sequence gaps the consumer's bridge counts include what the producing
# bridge lost before it read it, where the store has a loss count; the
# consumer's own lag behind its ring is its store's count; those before the
# consumer's first entry are in its offset (a first sample says nothing of
# what came before it, a late joiner's too). The store tells every lost
# entry once, whatever the writer does between a read and the count, so
# received and counted add up to the burst exactly.
counted=$((recv + $(val "$work/c4" import_lost) + $(val "$work/c4" local_lost) + $(val "$work/c4" first)))
if [ "$(val "$work/p4" store_counts_losses)" = 1 ]; then
	check "received + counted lost = written ($counted of $n)" [ $counted = $n ]
	check "the exporter's losses reach the consumer's count (or precede its first entry)" \
		[ $(( $(val "$work/c4" import_lost) + $(val "$work/c4" first) )) -ge "$(val "$work/p4" export_lost)" ]
else
	check "no more counted than written" [ $counted -le $n ]
	echo "  skip the store's losses: this store has no loss count"
fi

# ---- 4b. --once: take what arrives, then exit by itself ------------------
echo "netns: an importing bridge with --once"
n=2000
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 64 --depth $n --count $n --rate 0 \
	--report "$work/p4b" -- -e 0:samples "${qos[@]}" 2>"$work/p4b.err" &
pa=$!
sleep 1.5
rc=0
"${in_b[@]}" timeout -k 5 20 "$peer" consumer --size 64 --depth $n --count $n --report "$work/c4b" \
	-- -i 0:samples "${qos[@]}" --once --once-wait-ms 3000 2>"$work/c4b.err" || rc=$?
kill -TERM $pa; wait $pa || true
check "it exited by itself, cleanly (status $rc)" [ $rc = 0 ]
check "with the whole ring imported" [ "$(val "$work/c4b" imported)" = $n ]

# ---- 5. a second DDS implementation: Fast DDS on the other side ----------
# Its type comes from the same IDL through fastddsgen; it knows nothing of
# the bridge. The subscriber joins late, after every entry was written, so
# what it reads is the export's transient-local history.
echo "netns: Fast DDS reads an export (late joiner) and writes an import"
n=3000
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 4096 --depth $n --count $n --rate 0 \
	--report "$work/p5" -- -e 0:samples "${qos[@]}" 2>"$work/p5.err" &
pa=$!
sleep 2
"${in_b[@]}" timeout -k 5 30 "$fastdds" sub --size 4096 --depth $n --count $n --address "$addr_b" \
	--peer "$addr_a" --timeout-s 20 >"$work/f5" 2>"$work/f5.err" || true
kill -TERM $pa; wait $pa || true
check "Fast DDS got all $n entries of the ring" [ "$(val "$work/f5" received)" = $n ]
check "payloads, stamps (in the sample and as source timestamp) and seq intact" \
	[ "$(val "$work/f5" bad)$(val "$work/f5" bad_stamp)$(val "$work/f5" bad_geometry)$(val "$work/f5" seq_gaps)" = 0000 ]
check "the ring's depth in the type" [ "$(val "$work/f5" nbr_entries)" = $n ]

n=5000
"${in_b[@]}" timeout -k 5 40 "$fastdds" pub --size 256 --depth 1000 --count $n --rate 5000 \
	--address "$addr_b" --peer "$addr_a" --timeout-s 30 >"$work/f6" 2>"$work/f6.err" &
pb=$!
"${in_a[@]}" timeout -k 5 30 "$peer" consumer --size 256 --depth 1000 --count $n --report "$work/c6" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c6.err" || true
kill -TERM $pb; wait $pb || true
check "the bridge imported all $n of Fast DDS's samples" [ "$(val "$work/c6" received)" = $n ]
check "none missing, none malformed, in order, no loss counted" \
	[ "$(val "$work/c6" missing)$(val "$work/c6" bad)$(val "$work/c6" out_of_order)$(val "$work/c6" import_lost)" = 0000 ]
check "Fast DDS's writer saw the bridge's reader (publication matched)" \
	[ "$(val "$work/f6" matched)" = 1 ]

# A writer that sends malformed samples (one byte short, or entry_size 0)
# every 10th: those are refused, counted once, and the rest imported. The
# last entry is a good one, which ends the consumer.
n=2001
"${in_b[@]}" timeout -k 5 40 "$fastdds" pub --size 256 --depth 1000 --count $n --rate 2000 \
	--bad-every 10 --address "$addr_b" --peer "$addr_a" --timeout-s 30 >"$work/f9" 2>"$work/f9.err" &
pb=$!
"${in_a[@]}" timeout -k 5 30 "$peer" consumer --size 256 --depth 1000 --count $n --report "$work/c9" \
	-- -i 0:samples "${qos[@]}" 2>"$work/c9.err" || true
kill -TERM $pb; wait $pb || true
check "malformed samples refused and counted once, the rest imported" \
	[ "$(val "$work/c9" received):$(val "$work/c9" rejected):$(val "$work/c9" import_lost):$(val "$work/c9" bad)" = "$((n - n / 10)):$((n / 10)):0:0" ]

# ---- 5b. ROS 2 names: what a ROS 2 node's DDS layer asks for -------------
# ROS 2 topic /kelvane/0/samples of kelvane_msgs/msg/Entry is DDS topic
# rt/kelvane/0/samples of type kelvane_msgs::msg::dds_::Entry_.
echo "netns: --ros2-names, Fast DDS asking by ROS 2's names"
ros=(--topic rt/kelvane/0/samples --type-name kelvane_msgs::msg::dds_::Entry_)
n=1000
"${in_a[@]}" timeout -k 5 40 "$peer" producer --size 64 --depth $n --count $n --rate 0 \
	--report "$work/p7" -- -e 0:samples "${qos[@]}" --ros2-names 2>"$work/p7.err" &
pa=$!
sleep 1.5
"${in_b[@]}" timeout -k 5 30 "$fastdds" sub "${ros[@]}" --size 64 --depth $n --count $n \
	--address "$addr_b" --peer "$addr_a" --timeout-s 20 >"$work/f7" 2>"$work/f7.err" || true
kill -TERM $pa; wait $pa || true
check "the export reached a reader of the ROS 2 names, all $n entries intact" \
	[ "$(val "$work/f7" received):$(val "$work/f7" bad)$(val "$work/f7" bad_stamp)$(val "$work/f7" seq_gaps)" = "$n:000" ]
"${in_b[@]}" timeout -k 5 40 "$fastdds" pub "${ros[@]}" --size 64 --depth 1000 --count $n --rate 2000 \
	--address "$addr_b" --peer "$addr_a" --timeout-s 30 >"$work/f8" 2>"$work/f8.err" &
pb=$!
"${in_a[@]}" timeout -k 5 30 "$peer" consumer --size 64 --depth 1000 --count $n --report "$work/c8" \
	-- -i 0:samples "${qos[@]}" --ros2-names 2>"$work/c8.err" || true
kill -TERM $pb; wait $pb || true
check "a writer of the ROS 2 names imported, all $n entries" \
	[ "$(val "$work/c8" received):$(val "$work/c8" missing)$(val "$work/c8" bad)" = "$n:00" ]

if [ $fails -ne 0 ]; then
	echo "netns: $fails check(s) FAILED; logs:"
	for f in "$work"/*; do echo "== $f"; cat "$f"; done
	exit 1
fi
echo "netns: all passed"
