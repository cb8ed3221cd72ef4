#!/usr/bin/env bash
# record -> independent reader -> replay -> identical entries, with the
# user-space edition's kelvanectl-host (one store per process):
#   1. a store gets caches of two geometries (one ring wrapped) and
#      entries with known stamps; `record` writes them to MCAP;
#   2. @mcap/core (scripts/install-mcap-reader.sh) reads each file front to
#      back and through its index: every entry must be there, stamp and
#      bytes, each cache one channel with its geometry and field list;
#   3. `replay` into a fresh store must give the same entries, the same
#      geometry, and (with the recorded spacing) take at least as long as
#      the recording spans.
#
# Usage: record-replay.sh KELVANECTL_HOST WORKDIR
# The reader is installed once into build/mcap-reader, for every build.
# Exit status 77 (skipped) only when the npm registry cannot be reached.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
host=${1:?usage: record-replay.sh KELVANECTL_HOST WORKDIR}
work=${2:?usage: record-replay.sh KELVANECTL_HOST WORKDIR}
mkdir -p "$work"
bad=0
say() { echo "record-replay: $*" >&2; bad=1; }

readers=$top/build/mcap-reader
"$top/scripts/install-mcap-reader.sh" "$readers"
case $? in
0) ;;
77) echo "record-replay: SKIPPED: the npm registry cannot be reached, so the independent MCAP reader is missing" >&2; exit 77 ;;
*) echo "record-replay: cannot install the MCAP reader" >&2; exit 1 ;;
esac
reader=("node" "$readers/read-mcap.cjs")

# cam: 16-byte entries in 8 slots, written 10 times (the first three are
# gone); imu: 12-byte entries, x/y as little-endian floats and a status.
setup=(create cam 16 8 \; create imu 12 32)
for i in 0 1 2 3 4 5 6 7 8 9; do
	setup+=(\; write cam --text "frame $i" --at "$((100 + i)).$((i * 111111))")
done
setup+=(\; write imu --hex 0000c03f000020c003004142 --at 100.05
	\; write imu --hex 00000040000000c0ffff0000 --at 100.25
	\; write imu --hex 000080bf0000803f01007a7a --at 100.45)
dump=(\; chunk cam --mode oldest --after 100 --csv \; chunk imu --mode oldest --after 100 --csv \; ls)

# 1. Record both caches raw, and imu alone with its field list.
before=$("$host" "${setup[@]}" \; record cam imu -o "$work/both.mcap" -n 10 \
	\; record imu -o "$work/imu.mcap" -n 3 --format 'f32 x, f32 y, u16 status, char[2] tag' \
	\; record imu -o "$work/be.mcap" -n 1 --format 'be f32 x, f32 y, u8 s, pad, u8[2] tag' "${dump[@]}") ||
	{ say "recording failed"; exit 1; }
grep -q "recorded 10 entries of 2 caches into $work/both.mcap" <<<"$before" || say "record said: $before"
rows() { grep -E '^(cam|imu),after,' | sed 's/,after,/,/'; }
want=$(rows <<<"$before")
[ "$(wc -l <<<"$want")" = 10 ] || say "expected 10 entries held, got: $want"

# 2. The independent reader sees every entry.
got=$("${reader[@]}" "$work/both.mcap") || say "@mcap/core refused both.mcap"
[ "$(grep -v '^channel ' <<<"$got")" = "$want" ] || say "both.mcap read back as
$got
instead of
$want"
grep -q '^channel 1 topic=cam encoding=kelvane.raw schema=none kelvane.cache=cam kelvane.channel=0 kelvane.entry_size=16 kelvane.slots=8$' <<<"$got" ||
	say "cam's channel: $(grep '^channel 1' <<<"$got")"
grep -q '^channel 2 topic=imu .*kelvane.entry_size=12 kelvane.slots=32$' <<<"$got" || say "imu's channel: $(grep '^channel 2' <<<"$got")"
got=$("${reader[@]}" "$work/imu.mcap") || say "@mcap/core refused imu.mcap"
grep -qF 'channel 1 topic=imu encoding=ros1 schema=ros1msg:"float32 x\nfloat32 y\nuint16 status\nchar[2] tag\n" kelvane.cache=imu kelvane.channel=0 kelvane.entry_size=12 kelvane.format=f32 x, f32 y, u16 status, char[2] tag kelvane.slots=32' <<<"$got" ||
	say "imu.mcap's channel: $(grep '^channel' <<<"$got")"
[ "$(grep -v '^channel ' <<<"$got")" = "$(grep '^imu,' <<<"$want")" ] || say "imu.mcap read back as $got"
# A big-endian field cannot be said in that schema: raw, the list kept.
got=$("${reader[@]}" "$work/be.mcap") || say "@mcap/core refused be.mcap"
grep -qF 'channel 1 topic=imu encoding=kelvane.raw schema=none kelvane.cache=imu kelvane.channel=0 kelvane.entry_size=12 kelvane.format=be f32 x, f32 y, u8 s, pad, u8[2] tag kelvane.slots=32' <<<"$got" ||
	say "be.mcap's channel: $(grep '^channel' <<<"$got")"

# 3. Replay into a fresh store: the same entries and geometry. cam's
# recording spans 100.333333 .. 109.999999 s: as fast as possible here;
# imu's 0.4 s with the recorded spacing, and at twice the speed.
after=$("$host" replay "$work/both.mcap" --as-fast-as-possible "${dump[@]}") || say "replay failed: $after"
grep -q '^replayed 10 entries into 2 caches$' <<<"$after" || say "replay said: $after"
[ "$(rows <<<"$after")" = "$want" ] || say "replayed entries differ:
$(rows <<<"$after")"
[ "$(grep -E '^[0-9]+ +(cam|imu) ' <<<"$after")" = "$(grep -E '^[0-9]+ +(cam|imu) ' <<<"$before")" ] || say "replayed geometry differs:
$after"
for rate in 1 2; do
	start=$(date +%s%N)
	out=$("$host" replay "$work/imu.mcap" --rate $rate \; chunk imu --mode oldest --after 10 --csv) || say "replay --rate $rate: $out"
	ms=$((($(date +%s%N) - start) / 1000000))
	[ "$(rows <<<"$out")" = "$(grep '^imu,' <<<"$want")" ] || say "replay --rate $rate gave $out"
	[ "$ms" -ge $((400 / rate)) ] || say "replay --rate $rate took $ms ms, less than the recorded $((400 / rate)) ms"
done

[ "$bad" = 0 ] && echo "record-replay: 10 entries of 2 caches recorded, read by @mcap/core, replayed identically"
exit "$bad"
