#!/usr/bin/env bash
# fuzz/make-mcap-corpus.sh - writes the seed corpus of the MCAP fuzzer
# (fuzz/mcap_fuzz.cpp): recordings made by kelvanectl's own record command
# on the user-space edition, one per shape replay meets (one cache, several
# caches with a field list and so a schema, many chunks, a 20-character
# name, stamps near 2^32 s, no entries). The fuzzer mutates from there.
#
#   fuzz/make-mcap-corpus.sh KELVANECTL_HOST [DIR]   (default fuzz/mcap-corpus)
set -euo pipefail

k=${1:?usage: make-mcap-corpus.sh KELVANECTL_HOST [DIR]}
dir=${2:-fuzz/mcap-corpus}
mkdir -p "$dir"
rm -f "$dir"/*

"$k" create a 4 8 \; write a --hex 01020304 --at 1.5 \; write a --hex 05060708 --at 2.0 \; \
	record a -o "$dir/one-cache" -n 2 >/dev/null
"$k" create imu 8 4 \; create aux 2 2 \; write imu --hex 0000c03f000020c0 --at 5.0 \; \
	write aux --hex 0102 --at 5.0 \; write imu --hex 00000040000000c0 --at 6.25 \; \
	record imu aux --format 'imu=le f32 x, le f32 y' -o "$dir/two-caches-schema" -n 3 >/dev/null
args=(create many 3 64)
for i in $(seq 1 40); do args+=(\; write many --hex "$(printf '%06x' "$i")" --at "$i.000$((i % 10))"); done
"$k" "${args[@]}" \; record many -o "$dir/many-entries" -n 40 >/dev/null
"$k" create abcdefghijklmnopqrst 1 2 \; write abcdefghijklmnopqrst --hex 7f --at 4294967295.999999 \; \
	record abcdefghijklmnopqrst -o "$dir/twenty-characters-late-stamp" -n 1 >/dev/null
"$k" create none 4 4 \; record none -o "$dir/no-entries" --timeout 0 >/dev/null
ls "$dir"
