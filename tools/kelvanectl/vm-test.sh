#!/bin/sh
# tools/kelvanectl/vm-test.sh - the typical exchange with two kelvanectl
# processes against the real module, checked line by line: a producer
# creates a cache and waits for a subscriber, a watcher follows three
# writes, then ls, every read mode, chunks, dump, errors and Ctrl-C, then
# payloads as fields, reads and waits across caches, and a recording
# replayed into the second channel, and serve followed by a WebSocket
# subscriber made of printf and busybox nc.
#
# Needs a freshly loaded module (no caches yet) with at least one channel,
# or $KELVANE_KO to load (with 2 channels) and unload, and kelvanectl: $KELVANECTL, else the program appended to this file by
# build-static.sh, else kelvanectl on the PATH. POSIX sh (busybox ash).
# Prints one line per check and ends with "kelvanectl-exchange: PASS" or
# "... FAIL"; the exit status is 0 only when every check passed.

# Set by build-static.sh when it appends the program to this script.
KELVANECTL_PAYLOAD_SIZE=0

tmp=$(mktemp -d /tmp/kelvanectl.XXXXXX) || exit 1
if [ -n "${KELVANECTL:-}" ]; then
	ctl=$KELVANECTL
elif [ "$KELVANECTL_PAYLOAD_SIZE" -gt 0 ]; then
	ctl=$tmp/kelvanectl
	tail -c "$KELVANECTL_PAYLOAD_SIZE" "$0" >"$ctl" && chmod 0755 "$ctl" || exit 1
else
	ctl=kelvanectl
fi

loaded_here=0
if [ ! -c /dev/kelvane0 ] && [ -n "${KELVANE_KO:-}" ]; then
	insmod "$KELVANE_KO" nbr_channels=2 || exit 1
	loaded_here=1
fi

passed=0
failed=0
ok() {
	passed=$((passed + 1))
	echo "kelvanectl-exchange: ok   $1"
}
bad() {
	failed=$((failed + 1))
	echo "kelvanectl-exchange: FAIL $1"
	shift
	for line in "$@"; do echo "    $line"; done
}

# same NAME EXPECTED ACTUAL
same() {
	if [ "$2" = "$3" ]; then
		ok "$1"
	else
		bad "$1" "expected:" "$2" "got:" "$3"
	fi
}

# has NAME TEXT PATTERN: TEXT contains the fixed string PATTERN.
has() {
	case $2 in
	*"$3"*) ok "$1" ;;
	*) bad "$1" "no '$3' in:" "$2" ;;
	esac
}

# run NAME STATUS CMD...: CMD exits with STATUS; its output is in $out and
# its messages in $err afterwards.
run() {
	name=$1 want=$2
	shift 2
	"$@" >"$tmp/out" 2>"$tmp/err"
	status=$?
	out=$(cat "$tmp/out")
	err=$(cat "$tmp/err")
	if [ "$status" = "$want" ]; then
		ok "$name (status $status)"
	else
		bad "$name" "'$*' exited $status, expected $want" "$err"
	fi
}

nl='
'
row16() { # TIME TEXT2: one watch/chunk line of a 16-byte payload "TEXT2" then zeros
	echo "$1  $(printf '%s' "$2" | od -An -tx1 | tr -s ' ' | sed 's/^ //;s/ $//') 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |$2..............|"
}

# ---- 1. producer and watcher meet -----------------------------------------
"$ctl" create temp 16 64 --wait-subscriber --timeout 30 >"$tmp/create.out" 2>"$tmp/create.err" &
producer=$!
"$ctl" watch temp --create -n 3 --timeout 30 >"$tmp/watch.out" 2>"$tmp/watch.err" &
watcher=$!
wait "$producer"
same "create waits for the subscriber (status)" 0 "$?"
same "create prints the index, then the subscriber" "0${nl}cache 'temp' has 1 subscriber" "$(cat "$tmp/create.out")"

# ---- 2. writes reach the watcher ------------------------------------------
i=1
for at in 10.0 11.0 12.5; do
	run "write t$i" 0 "$ctl" write temp --text "t$i" --at "$at"
	same "write t$i counts the watcher" 1 "$out"
	i=$((i + 1))
done
wait "$watcher"
same "watch stops after -n 3 (status)" 0 "$?"
same "watch prints each entry as it arrives" \
	"$(row16 "temp 10.000000" t1)${nl}$(row16 "temp 11.000000" t2)${nl}$(row16 "temp 12.500000" t3)" \
	"$(cat "$tmp/watch.out")"
run "write after the watcher left" 0 "$ctl" write temp --text t4 --at 13.0
same "nobody is counted any more" 0 "$out"

# ---- 3. ls ----------------------------------------------------------------
run "ls" 0 "$ctl" ls
same "ls shows the cache" "0 temp allocated 16 64 4 0" "$(echo "$out" | sed -n 2p | tr -s ' ')"
run "ls --json" 0 "$ctl" ls --json
same "ls --json" '{"device":"/dev/kelvane0","channel":0,"caches":[{"index":0,"name":"temp","allocated":true,"entry_size":16,"slots":64,"entries":4,"subscribers":0}]}' "$out"

# ---- 4. every read mode ---------------------------------------------------
run "read oldest" 0 "$ctl" read temp --mode oldest
same "read oldest" "timestamp 10.000000${nl}newer     yes" "$(echo "$out" | sed -n 1,2p)"
run "read latest by index" 0 "$ctl" read 0 --mode latest
same "read latest" "timestamp 13.000000${nl}newer     no" "$(echo "$out" | sed -n 1,2p)"
has "read shows the payload" "$out" "0000  74 34 00 00"
run "read next (a new reader starts at the oldest)" 0 "$ctl" read temp --mode next
same "read next" "timestamp 10.000000" "$(echo "$out" | sed -n 1p)"
run "read closest" 0 "$ctl" read temp --mode closest --at 11.2
same "read closest: entry and distance" "timestamp 11.000000${nl}distance  -200000 us from 11.200000" "$(echo "$out" | sed -n 1,2p)"
run "read closest, a tie" 0 "$ctl" read temp --mode closest --at 11.75
same "read closest: the later entry wins a tie" "timestamp 12.500000${nl}distance  +750000 us from 11.750000" "$(echo "$out" | sed -n 1,2p)"
run "read --json" 0 "$ctl" read temp --mode closest --at 12.4 --json
same "read --json" '{"cache":"temp","index":0,"mode":"closest","timestamp":"12.500000","sec":12,"usec":500000,"data":"74330000000000000000000000000000","requested":"12.400000","distance_us":100000,"newer":true}' "$out"
"$ctl" read temp --mode latest --raw >"$tmp/raw"
same "read --raw gives the bytes" "74340000000000000000000000000000" "$(od -An -tx1 "$tmp/raw" | tr -d ' \n')"

# ---- 5. chunks ------------------------------------------------------------
run "chunk closest" 0 "$ctl" chunk temp --mode closest --at 12.0 --before 2 --after 5
same "chunk closest: before and after, in time order" \
	"cache 'temp' (index 0), mode closest at 12.000000: 2 before, 2 after; newer entries: no${nl}$(row16 "before 10.000000" t1)${nl}$(row16 "before 11.000000" t2)${nl}$(row16 "after  12.500000" t3)${nl}$(row16 "after  13.000000" t4)" \
	"$out"
run "chunk latest" 0 "$ctl" chunk temp --mode latest --before 3 --after 3
same "chunk latest: the three newest" \
	"$(row16 "before 11.000000" t2)${nl}$(row16 "before 12.500000" t3)${nl}$(row16 "before 13.000000" t4)" \
	"$(echo "$out" | sed 1d)"
run "chunk next" 0 "$ctl" chunk temp --mode next --after 2
has "chunk next starts at the oldest" "$out" "0 before, 2 after; newer entries: yes"

# ---- 6. dump --------------------------------------------------------------
run "dump" 0 "$ctl" dump
has "dump shows the cache" "$out" "Cache: 0 (temp)${nl}  Entry size: 16${nl}  Max entries: 64${nl}  Subscribers:"
has "dump shows the entries" "$out" "  Nbr entries: 4${nl}    Entry 0 timestamp 10.000000${nl}    Entry 1 timestamp 11.000000${nl}    Entry 2 timestamp 12.500000${nl}    Entry 3 timestamp 13.000000"

# ---- 7. errors name the cache and the reason --------------------------------
channels=$(cat /sys/class/kelvane/nbr_channels 2>/dev/null)
run "a channel beyond the module's" 1 "$ctl" --channel "${channels:-1}" ls
has "... says how many channels there are" "$err" "cannot open /dev/kelvane${channels:-1}: no such device node (ENOENT); the module is loaded with nbr_channels = $channels"
run "an unknown name" 1 "$ctl" read nosuch --mode latest
has "... names it" "$err" "no cache named 'nosuch' in channel 0"
run "a payload of the wrong size" 1 "$ctl" write temp --hex 0102
has "... says the entry size" "$err" "--hex gives 2 bytes but cache 'temp' takes 16-byte entries"
printf 'abc' >"$tmp/short"
run "a short payload file" 1 "$ctl" write temp "$tmp/short"
has "... says its size" "$err" "holds 3 bytes but cache 'temp' takes 16-byte entries"
run "bad arguments" 2 "$ctl" read temp --mode sideways
has "... get a usage line" "$err" "usage: kelvanectl read NAME|IDX"
run "watch of a missing name" 1 "$ctl" watch nosuch --timeout 1
has "... names the channel's caches" "$err" "no cache named 'nosuch' in channel 0; its caches are 'temp'"
run "... and creates nothing" 0 "$ctl" ls
case $out in *nosuch*) bad "watch created a cache" "$out" ;; *) ok "watch created no cache" ;; esac
run "a refused create" 1 "$ctl" create huge 1048576 1048576
has "... names the limit" "$err" "more than the 64 MiB a ring may hold"
run "notify from a process of its own" 1 "$ctl" notify temp on
has "... says why it cannot work" "$err" "SET_NOTIFY acts only on caches created through the same open node"
"$ctl" watch later --create --timeout 30 >"$tmp/later.out" 2>"$tmp/later.err" &
waiter=$!
n=0
until "$ctl" ls | grep -q '^1 *later *placeholder'; do
	n=$((n + 1))
	[ "$n" -lt 100 ] || break
	sleep 0.1
done
run "a cache without a ring" 1 "$ctl" read later --mode latest
has "... says no producer created it" "$err" "cache 'later' has no ring yet (no producer created it)"

# ---- 8. Ctrl-C ends watch cleanly ------------------------------------------
kill -INT "$waiter"
wait "$waiter"
same "watch ends on SIGINT with status 0" 0 "$?"
has "watch said it waits for a producer" "$(cat "$tmp/later.err")" "cache 'later' has no ring yet; watching for a producer"

# ---- 9. fields, alignment across caches, record and replay -------------------
# imu: x, y as little-endian floats, a status, a two-letter tag.
run "create imu" 0 "$ctl" create imu 12 16
run "write imu 1" 0 "$ctl" write imu --hex 0000c03f000020c003004142 --at 11.1
run "write imu 2" 0 "$ctl" write imu --hex 00000040000000c0ffff0000 --at 12.4
run "read --format" 0 "$ctl" read imu --mode oldest --format 'f32 x, f32 y, u16 status, char[2] tag'
same "read --format shows the fields" "x         1.5${nl}y         -2.5${nl}status    3${nl}tag       \"AB\"" "$(echo "$out" | sed 1,2d)"
run "chunk --format --csv" 0 "$ctl" chunk imu --mode oldest --after 2 --csv --format 'f32 x, f32 y, be u16 status, u8[2] tag'
same "chunk --csv of the fields" "cache,part,timestamp,x,y,status,tag${nl}imu,after,11.100000,1.5,-2.5,768,\"[65, 66]\"${nl}imu,after,12.400000,2,-2,65535,\"[0, 0]\"" "$out"
run "a field list of the wrong size" 1 "$ctl" read imu --mode latest --format 'f32 x'
has "... says both sizes" "$err" "--format describes 4 bytes but cache 'imu' takes 12-byte entries"
run "read --at over two caches" 0 "$ctl" read --at 12.0 temp imu
same "... the entry of each nearest the time" "nearest 12.000000:${nl}$(row16 "temp 12.500000  +500000 us" t3)${nl}imu 12.400000  +400000 us  00 00 00 40 00 00 00 c0 ff ff 00 00  |...@........|" "$out"
run "wait --until a time both reached" 0 "$ctl" wait --until 12.4 temp imu
same "... prints the newest stamps" "temp 13.000000${nl}imu 12.400000" "$out"
run "wait --until a time not reached" 1 "$ctl" wait --until 50 temp imu --timeout 0.2
has "... names the caches behind" "$err" "cache 'temp' is at 13.000000; cache 'imu' is at 12.400000"
"$ctl" wait --until 14.0 imu --timeout 30 >"$tmp/wait.out" 2>"$tmp/wait.err" &
waiting=$!
sleep 0.2
run "a write the waiter waits for" 0 "$ctl" write imu --hex 000000000000000000000000 --at 14.5
wait "$waiting"
same "wait wakes on the write (status)" 0 "$?"
same "... and prints its stamp" "imu 14.500000" "$(cat "$tmp/wait.out")"
run "watch --stats" 0 "$ctl" watch imu -n 3 --stats
has "... counts, lag and loss on stderr" "$err" "stats imu: 3 entries, "
has "... nothing lost, not behind" "$err" "/s, lag 0.000000 s, lost 0"

run "record two caches" 0 "$ctl" record temp imu -o "$tmp/rec.mcap" -n 7
same "record says what it wrote" "recorded 7 entries of 2 caches into $tmp/rec.mcap" "$out"
run "chunk temp (recorded)" 0 "$ctl" chunk temp --mode oldest --after 64 --csv
held_temp=$out
run "chunk imu (recorded)" 0 "$ctl" chunk imu --mode oldest --after 16 --csv
held_imu=$out
run "replay into channel 1" 0 "$ctl" --channel 1 replay "$tmp/rec.mcap" --as-fast-as-possible
same "replay says what it wrote" "replayed 7 entries into 2 caches" "$out"
run "chunk temp (replayed)" 0 "$ctl" --channel 1 chunk temp --mode oldest --after 64 --csv
same "replayed temp: the same entries" "$held_temp" "$out"
run "chunk imu (replayed)" 0 "$ctl" --channel 1 chunk imu --mode oldest --after 16 --csv
same "replayed imu: the same entries" "$held_imu" "$out"
run "ls channel 1" 0 "$ctl" --channel 1 ls
same "replay kept the geometry" "0 temp allocated 16 64 4 0${nl}1 imu allocated 12 16 3 0" "$(echo "$out" | sed 1d | tr -s ' ')"
run "a damaged recording" 1 "$ctl" replay "$tmp/short"
has "... is refused" "$err" "not an MCAP file"

# ---- 10. the README's reader programs, through libkelvane-client -------------
if command -v kelvane-c-reader >/dev/null && command -v kelvane-cpp-reader >/dev/null; then
	run "the C reader" 0 kelvane-c-reader temp 2
	same "... prints the entries from the oldest" "temp 10.000000 74 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00${nl}temp 11.000000 74 32 00 00 00 00 00 00 00 00 00 00 00 00 00 00" "$out"
	# cam: frame 7, 640x480 (u32, u16, u16); imu: three floats.
	run "create cam" 0 "$ctl" create cam 8 8
	run "write cam" 0 "$ctl" write cam --hex 070000008002e001 --at 12.1
	run "the C++ reader" 0 kelvane-cpp-reader cam imu 12.0
	same "... aligns the two caches at one time" "frame 7 (640x480) at +100000 us, accel 2.00 -2.00 0.00 at +400000 us" "$out"
	run "the C reader on a missing cache" 1 kelvane-c-reader nosuch 1
	has "... says so" "$err" "no cache 'nosuch' with a ring"
else
	bad "the reader programs are missing from this image (client/build-static.sh builds them)"
fi

# ---- 11. serve on the real node: a WebSocket subscriber gets a written entry --
# (the debug kernels are built without networking: there it says so and
# moves on)
if [ -e /proc/net/tcp ]; then
	busybox ip link set lo up 2>/dev/null || busybox ifconfig lo 127.0.0.1 up 2>/dev/null
	run "create wave" 0 "$ctl" create wave 8 16
	"$ctl" serve --listen 127.0.0.1:18765 "wave:u32 i, u32 j" >"$tmp/serve.out" 2>"$tmp/serve.err" &
	serve_pid=$!
	sleep 1
	sub='{"op":"subscribe","subscriptions":[{"id":7,"channelId":1}]}'
	{
		printf 'GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: foxglove.websocket.v1\r\n\r\n'
		sleep 1
		# a text frame, masked with the key 0 (the bytes as they are)
		printf "\\201\\$(printf %o $((128 + ${#sub})))\\0\\0\\0\\0%s" "$sub"
		sleep 1
		"$ctl" write wave --hex 0700000009000000 --at 20.000001 >/dev/null
		sleep 1
	} | busybox nc 127.0.0.1 18765 >"$tmp/ws.out" 2>&1 &
	nc_pid=$!
	sleep 4
	kill "$nc_pid" 2>/dev/null
	kill -INT "$serve_pid"
	wait "$serve_pid"
	same "serve stops on SIGINT with status 0" 0 "$?"
	has "serve says where it listens" "$(cat "$tmp/serve.out")" "listening on 127.0.0.1:18765 as asked with --listen"
	ws=$(tr -d '\000' <"$tmp/ws.out")
	has "serve: the handshake's accept key" "$ws" "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
	has "serve: the cache advertised" "$ws" '"topic":"wave","encoding":"json"'
	has "serve: the entry as decoded JSON" "$ws" '{"i":7,"j":9,"_time":20.000001,"_lost":0}'
else
	echo "kelvanectl-exchange: NOTE serve not checked: this kernel has no TCP/IP (no /proc/net/tcp)"
fi

rm -rf "$tmp"
[ "$loaded_here" = 1 ] && rmmod kelvane
if [ "$failed" = 0 ]; then
	echo "kelvanectl-exchange: PASS ($passed checks)"
	exit 0
fi
echo "kelvanectl-exchange: FAIL ($failed of $((passed + failed)) checks failed)"
exit 1
