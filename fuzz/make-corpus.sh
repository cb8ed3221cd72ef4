#!/usr/bin/env bash
# fuzz/make-corpus.sh - writes the seed corpus of the command fuzzer
# (fuzz/commands_fuzz.cpp) into a folder: one small input per scenario,
# each a script of commands in the harness's input format (see the comment
# above LLVMFuzzerTestOneInput). The scenarios are the ordinary uses and
# the edges the store must refuse cleanly; the fuzzer mutates from there.
#
#   fuzz/make-corpus.sh [DIR]     (default fuzz/corpus; files are replaced)
#
# The files are named after their scenario, so a diff of the corpus shows
# what changed. Run it again after changing the input format.
set -euo pipefail

dir=${1:-fuzz/corpus}
mkdir -p "$dir"
rm -f "$dir"/*

# Command indices of the harness's table, and its other selector bytes.
SUB=0 UNSUB=1 WRITE=2 READ=3 CREATE=4 DUMP=5 CHUNK=6 MAXIDX=7 INFO=8 NOTIFY=9 LOST=10
UNKNOWN=11 OTHER_SIZE=12 OTHER_DIR=13 RAW=16
TEMP=0 A=1 B=2 EMPTY=3 N19=4 N20=5 N20B=6            # names of the pool
# address(): bytes below 128 pick the first three kinds, others kind % 9.
addr() { echo $((128 + ($1 + 9 - 128 % 9) % 9)); }
START=0 FIT=1 OVER=2 NUL=$(addr 3) LOW=$(addr 4) NOACC=$(addr 5) WRAP=$(addr 6)
TOP=$(addr 7) KERN=$(addr 8)
OLDEST=0 LATEST=1 NEXT=2 CLOSEST=3 BADMODE=4
# value(): bytes 200-229 pick edges[byte % 26].
edge() { echo $((200 + ($1 + 26 - 200 % 26) % 26)); }
E_2_31=$(edge 17) E_MAX=$(edge 19) E_NEG1=$(edge 19) E_2_24P1=$(edge 21)
REC=3                                                  # flags: the record's address follows
declare -A FIELDS=([$SUB]=3 [$UNSUB]=1 [$WRITE]=4 [$READ]=5 [$CREATE]=4 [$CHUNK]=8
                   [$INFO]=1 [$NOTIFY]=2 [$LOST]=1)              # field bytes of the small forms

bytes() { # the arguments as bytes
	local b
	for b in "$@"; do printf "\\x$(printf %02x "$b")"; done
}
# step CMD CLIENT FLAGS FIELD...
step() { bytes "$@"; }
sub() { step $SUB "$1" 0 "$2" "$3" 1; }                 # client name notify (create)
create() { step $CREATE "$1" 0 "$2" 0 "$3" "$4"; }      # client name size slots
write() { step $WRITE "$1" 0 "$2" $FIT "$3" "$4"; }     # client idx sec usec
read() { step $READ "$1" 0 "$2" "$3" $FIT "$4" "$5"; }  # client idx mode sec usec
chunk() { step $CHUNK "$1" 0 "$2" "$3" "$4" "$5" $START $START "$6" "$7"; }
poll_all() { step $DUMP 0 0; }

out() { cat >"$dir/$1"; }

# The typical exchange: producer creates, consumer subscribes with notify,
# writes, reads with MODE_NEXT until nothing is left.
{ bytes 0; create 0 $TEMP 16 7; sub 1 $TEMP 1; write 0 0 0 0; write 0 0 5 7
  read 1 0 $NEXT 0 0; read 1 0 $NEXT 0 0; read 1 0 $NEXT 0 0; } | out exchange
# A consumer before its producer: placeholder, then the ring.
{ bytes 0; sub 1 $A 1; write 0 0 1 1; read 1 0 $LATEST 0 0; create 0 $A 8 3
  write 0 0 1 1; write 0 0 2 2; write 0 0 3 3; read 1 0 $OLDEST 0 0; } | out placeholder
# Rings of 1, 2 and 3 slots filled past capacity.
{ bytes 0; create 0 $A 4 1; create 0 $B 4 2; create 0 $TEMP 4 3
  for i in 1 2 3 4; do write 0 0 $i 0; write 0 1 $i 0; write 0 2 $i 0; done
  step $INFO 0 0 0; step $INFO 0 0 1; step $INFO 0 0 2; step $INFO 0 0 3; } | out small-rings
# Every read mode, and a bad one, on single reads and chunks.
{ bytes 0; create 0 $TEMP 8 6; sub 0 $TEMP 0
  for i in 1 2 3 4 5 6 7; do write 0 0 $i 0; done
  for m in $OLDEST $LATEST $NEXT $CLOSEST $BADMODE; do read 0 0 $m 3 0; done
  for m in $OLDEST $LATEST $NEXT $CLOSEST $BADMODE; do chunk 0 0 $m 2 3 4 0; done
  chunk 0 0 $CLOSEST 2 2 0 0; } | out modes
# Chunks with negative, zero and huge counts.
{ bytes 0; create 0 $TEMP 4 8; sub 0 $TEMP 0; write 0 0 1 0; write 0 0 2 0
  chunk 0 0 $LATEST $E_NEG1 1 0 0; chunk 0 0 $OLDEST 1 $E_NEG1 0 0
  chunk 0 0 $LATEST 0 0 0 0; chunk 0 0 $LATEST $E_2_31 0 0 0
  chunk 0 0 $OLDEST 0 $E_2_31 0 0; } | out chunk-counts
# A ring never written: the latest slot is all zeros.
{ bytes 0; create 0 $TEMP 16 4; sub 0 $TEMP 0; read 0 0 $LATEST 0 0
  read 0 0 $CLOSEST 0 0; read 0 0 $NEXT 0 0; chunk 0 0 $LATEST 5 0 0 0; } | out never-written
# Geometry at the size limit and just over (2^24 slots, 64 MiB).
{ bytes 0
  step $CREATE 0 0 $A 160 0 0; step $CREATE 0 0 $A 161 0 1     # 2 slots of 32 MiB, +1
  step $CREATE 0 0 $B 162 5 0; step $CREATE 0 0 $B 163 5 1     # 2^24 slots of 4 bytes, +1
  step $CREATE 0 0 $N20 162 3 2                                 # 1000 slots, +2 bytes
  step $CREATE 0 0 $TEMP 164 6 0                                # 2^24 + 1 slots
  step $CREATE 0 0 $N19 255 $E_MAX $E_MAX                      # 2^32-1 x 2^32-1
  step $CREATE 0 0 $N20 255 $E_2_24P1 1; step $INFO 0 0 0; step $INFO 0 0 1; } | out geometry
# Sizes of 0, 1 and 2^31.
{ bytes 0; create 0 $A 0 4; write 0 0 1 1; create 0 $B 1 4; write 0 1 0 0
  step $CREATE 0 0 $TEMP 255 $E_2_31 2; step $CREATE 0 0 $N19 255 0 $E_2_31
  poll_all; } | out sizes
# Names: empty, 19 and 20 characters, two 20-character names INFO cannot tell apart.
{ bytes 0; create 0 $EMPTY 4 2; create 0 $N19 4 2; create 0 $N20 4 2; create 0 $N20B 4 2
  sub 1 $N20 0; sub 1 $N20B 1; step $INFO 0 0 2; step $INFO 0 0 3; step $DUMP 0 0; } | out names
# Raw name bytes without a NUL.
{ bytes 0; step $CREATE 0 0 7 $(for i in $(seq 20); do echo 255; done) 0 4 3
  step $SUB 1 0 7 $(for i in $(seq 20); do echo 255; done) 0 0; } | out raw-name
# Subscribe twice with and without notify, unsubscribe inside and past the table.
{ bytes 0; create 0 $TEMP 4 4; sub 1 $TEMP 0; sub 1 $TEMP 0; sub 1 $TEMP 1
  step $SUB 1 0 $A 0 0; step $UNSUB 1 0 0; step $UNSUB 1 0 0; step $UNSUB 1 0 5
  step $UNSUB 1 0 $E_MAX; } | out subscriptions
# A subscription at index 5 as the first one grows the table to 6.
{ bytes 0; for n in $TEMP $A $B $EMPTY $N19 $N20; do create 0 $n 4 2; done
  sub 1 $N20 1; read 1 3 $LATEST 0 0; step $UNSUB 1 0 3; step $UNSUB 1 0 6; } | out handle-table
# Nine caches: the table grows past 8 positions; indices past 63 too.
{ bytes 0; for i in $(seq 0 8); do step $CREATE 0 0 7 $((65 + i)) 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4 2; done
  step $MAXIDX 0 0; step $INFO 0 0 8; step $INFO 0 0 64; step $WRITE 0 0 64 $FIT 0 0; } | out many-caches
# Two channels with the same name, three channels, clients moving between them.
{ bytes 1; create 0 $TEMP 4 4; create 1 $TEMP 8 4; sub 2 $TEMP 1; write 0 0 1 0; write 1 0 1 0
  step $SUB $((0x80 | 0x10)) 0 $TEMP 1 0; write 2 0 2 0; step $MAXIDX 1 0; } | out channels
{ bytes 2; create 0 $A 4 4; create 1 $A 4 4; create 2 $A 4 4; sub 3 $A 1
  step $WRITE $((0x80 | 0x20)) 0 0 $FIT 1 0; write 0 0 2 0; } | out three-channels
# POLLOUT: a subscriber arrives at a created cache; SET_NOTIFY turns it off.
{ bytes 0; create 0 $TEMP 4 4; sub 1 $TEMP 0; step $NOTIFY 0 0 0 0; step $NOTIFY 0 0 0 1
  step $NOTIFY 0 0 7 1; step $UNSUB 1 0 0; create 1 $TEMP 4 4; sub 2 $TEMP 1; } | out poll-out
# Closing a producer and a consumer.
{ bytes 0; create 0 $TEMP 4 4; sub 1 $TEMP 1; sub 2 $TEMP 0; write 0 0 1 0
  step $DUMP $((0x80 | 1)) 0; write 0 0 2 0; step $DUMP 0x80 0; write 2 0 3 0; } | out close
# Bad payload and buffer addresses of every kind.
{ bytes 0; create 0 $TEMP 24 4; sub 1 $TEMP 0; write 0 0 1 0
  for k in $START $FIT $OVER $NUL $LOW $NOACC $WRAP $TOP $KERN; do
	step $WRITE 0 0 0 $k 2 0; step $READ 1 0 0 $LATEST $k 0 0
	step $CHUNK 1 0 0 $OLDEST 0 2 $k $START 0 0; step $CHUNK 1 0 0 $OLDEST 0 2 $START $k 0 0
  done; } | out addresses
# Records out of reach for every command, and one that just fits.
{ bytes 0; create 0 $TEMP 4 4; sub 0 $TEMP 0; write 0 0 1 0
  for c in $SUB $UNSUB $WRITE $READ $CREATE $CHUNK $INFO $NOTIFY $LOST; do
	for k in $FIT $OVER $NUL $NOACC $WRAP $KERN; do
		step $c 0 $REC $(for i in $(seq ${FIELDS[$c]}); do echo 0; done) $k
	done
  done; } | out records
# Memory shortage in each command that allocates.
{ bytes 0
  for n in 0 1 2 3; do
	step $CREATE 0 $((0x20 | n << 6)) $TEMP 0 16 4
	step $SUB 1 $((0x20 | n << 6)) $A 1 1
	step $WRITE 0 $((0x20 | n << 6)) 0 $FIT 1 0
	step $CHUNK 1 $((0x20 | n << 6)) 1 $OLDEST 3 3 $START $START 0 0
  done; } | out memory
# A user copy that stops halfway, in each command that copies.
{ bytes 0; create 0 $TEMP 16 4; sub 1 $TEMP 1; write 0 0 1 0
  for n in 0 1 2; do
	step $WRITE 0 $((0x10 | n << 6)) 0 $FIT 2 0; step $READ 1 $((0x10 | n << 6)) 0 $LATEST $FIT 0 0
	step $CHUNK 1 $((0x10 | n << 6)) 0 $OLDEST 1 2 $START $START 0 0
	step $CREATE 0 $((0x10 | n << 6)) $A 0 4 4; step $INFO 0 $((0x10 | n << 6)) 0
	step $LOST 1 $((0x10 | n << 6)) 0
  done; } | out copies
# Losses told by LOST while reads of every mode move on, rewind and fail
# their copy back (the second copy of a READ or LOST is its record's).
{ bytes 0; create 0 $TEMP 8 4; sub 1 $TEMP 0
  for i in 1 2 3 4 5 6; do write 0 0 $i 0; done
  step $LOST 1 0 0; read 1 0 $NEXT 0 0; read 1 0 $NEXT 0 0; read 1 0 $OLDEST 0 0
  for i in 7 8 9; do write 0 0 $i 0; done
  step $LOST 1 $((0x10 | 1 << 6)) 0; step $LOST 1 0 0
  step $READ 1 $((0x10 | 1 << 6)) 0 $NEXT $FIT 0 0; read 1 0 $NEXT 0 0
  chunk 1 0 $NEXT 1 0 0 0; read 1 0 $NEXT 0 0; read 1 0 $LATEST 0 0
  for i in 10 11 12 13 14; do write 0 0 $i 0; done
  chunk 1 0 $NEXT 0 2 0 0; read 1 0 $CLOSEST 11 0; step $LOST 1 0 0; } | out losses
# A window whose first slot lies past the end of the address space: the
# kernel-half base 0xffff900000000000 plus 0x70000000 slots of 64 KiB is
# exactly 2^64. It must fail (-14), not wrap around to address 0.
{ bytes 0; step $CREATE 0 0 $TEMP 255 240 0 0 1 0 4; sub 0 $TEMP 0; write 0 0 1 0
  step $CHUNK 0 0 0 $OLDEST 240 0 0 0 0x70 1 $KERN $START 0 0
  step $CHUNK 0 0 0 $NEXT 240 0 0 0 0x70 1 $KERN $START 0 0; } | out window-past-the-top
# The same from a base just below the top (2^64 - 8): two slots of 8 bytes
# in, the window would start at address 8.
{ bytes 0; create 0 $TEMP 8 4; sub 0 $TEMP 0; write 0 0 1 0; write 0 0 2 0
  step $CHUNK 0 0 0 $OLDEST 2 1 $WRAP $START 0 0
  step $CHUNK 0 0 0 $LATEST 2 0 $START $WRAP 0 0; } | out window-wraps
# Big payloads: past the stack bounce buffer, through the allocated one.
{ bytes 0; step $CREATE 0 0 $TEMP 255 240 0 4 0 0 3; sub 1 $TEMP 1
  write 0 0 0 0; write 0 0 0 0; read 1 0 $OLDEST 0 0; chunk 1 0 $OLDEST 0 3 0 0; } | out big-payload
# Closest reads around equal, out of order and wrapping timestamps.
{ bytes 0; create 0 $TEMP 4 8; sub 0 $TEMP 0
  write 0 0 10 0; write 0 0 12 0; write 0 0 12 0; write 0 0 3 0; write 0 0 255 $E_MAX
  read 0 0 $CLOSEST 11 0; read 0 0 $CLOSEST 0 5; read 0 0 $CLOSEST $E_MAX 0
  chunk 0 0 $CLOSEST 2 2 11 0; chunk 0 0 $CLOSEST 2 2 12 0; } | out closest
# Unknown numbers: strangers, other sizes and directions, the other platform's values.
{ bytes 0; create 0 $TEMP 4 4; step $UNKNOWN 0 0; step $OTHER_SIZE 0 0; step $OTHER_DIR 0 0
  step 14 0 0; step 15 0 0; step $RAW 0x00 0x2b 0x1c 0x40 0 0 0 0 0
  step $RAW 0x02 0x2b 0x10 0x80 0 0 0 $FIT 0 0; } | out unknown
echo "make-corpus: $(ls "$dir" | wc -l) inputs in $dir"
