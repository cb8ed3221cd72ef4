#!/usr/bin/env bash
# fuzz/make-client-corpus.sh - writes the seed corpus of the client fuzzer
# (fuzz/client_fuzz.cpp) into a folder: one small input per scenario. An
# input is the open's answer, then steps: a node byte (below 4: a bad
# descriptor), an operation byte and its arguments, with the node's
# answers to each command in between, in the order the calls consume
# them (an answer byte below 248 lets the node's model answer).
#
#   fuzz/make-client-corpus.sh [DIR]     (default fuzz/client-corpus)
set -euo pipefail

dir=${1:-fuzz/client-corpus}
mkdir -p "$dir"
rm -f "$dir"/*

CREATE=0 SUB=1 FIND=2 INFO=3 READ=4 CHUNK=5 LOST=6 CLOSEST=7 UNTIL=8 WAIT=9 WINDOW=10 FIELDS=11
N=16 # a step on the open node
OK=0 # the model answers

bytes() { local b; for b in "$@"; do printf "\\x$(printf %02x "$b")"; done; }
text() { printf '%s' "$1"; }
name() { bytes ${#1}; text "$1"; }
out() { cat >"$dir/$1"; }

# Names of 20 and 21 characters: the first is created and found, the
# second refused before the node hears of it.
{ bytes $N; bytes $N $CREATE; name robot_arm_joint_temp; bytes 4 4 $OK
  bytes $N $CREATE; name robot_arm_joint_temp1; bytes 4 4
  bytes $N $FIND; name robot_arm_joint_temp; bytes $OK 8 $OK 200 0 0 0 0 0 0 0 0
  bytes $N $SUB; name ab; bytes 2 $OK; bytes $N $FIND; name abc; bytes $OK 3; } | out names
# A placeholder that gets a ring of big entries while wait_until looks.
{ bytes $N; bytes $N $SUB; name later; bytes 2 $OK
  bytes $N $UNTIL 1 0 0 0 0 10 1 $OK 200 0 0 0 0 $OK 1 4 9 0 0 0 0 0 0 0 0 $OK 1
  bytes $N $READ 0 1 0 0 0 0 0 0 0 0 $OK; } | out placeholder-grows
# Chunks and windows with fewer entries than asked, and counts no store gives.
{ bytes $N; bytes $N $CREATE; name win; bytes 4 4 $OK
  bytes $N $CHUNK 6 3 0 3 $OK 0 2 1 0 0 0 10 0 0 0 20 0 0 0 30 0 1
  bytes $N $CHUNK 6 3 0 3 $OK 0 2 1 0 0 0 10 0 0 0 20 0 0 0 30 255 4 1
  bytes $N $WINDOW 16; name win; bytes $OK 8 $OK 0 0 0 0 0 0 0 0 0 $OK $OK 5 1 $OK 0 0 0 0 20 $OK 2 1; } | out chunks
# Closest across caches, some failing, and the loss count.
{ bytes $N; bytes $N $CREATE; name a; bytes 4 4 $OK; bytes $N $CREATE; name b; bytes 4 4 $OK
  bytes $N $CLOSEST 3 0 1 9 0 0 0 50 $OK 0 0 0 0 0 0 0 0 0 250 7 $OK
  bytes $N $LOST 0 $OK 255 255 255 255; bytes $N $WAIT 1 $OK 1; } | out closest
# Field lists: a good one decoded, and bad ones.
{ bytes $N; bytes $N $FIELDS 31; text "f32 x, u16be y, u8[3] z, pad[2]"; bytes 1 2 3 4 5 6 7 8 9 10 11 12 13
  bytes $N $FIELDS 16; text "u64[99999999] x,"; bytes $N $FIELDS 9; text "char[4] s"; text "abcd"; } | out fields
# Every call on a bad descriptor, and a node that answers errors.
{ bytes $N; for op in 0 1 2 3 4 5 6 7 8 9; do bytes 0 $op 1 97 1 1 1 1; done
  for op in 2 3 4 5 6; do bytes $N $op 1 97 1 1 1 1 252 5; done; } | out errors
echo "make-client-corpus: $(ls "$dir" | wc -l) inputs in $dir"
