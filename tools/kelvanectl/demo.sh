#!/bin/sh
# tools/kelvanectl/demo.sh - the typical exchange, shown command by command
# with kelvanectl.
#
# With a loaded module (/dev/kelvane0 exists) it runs two kelvanectl
# processes against it: a producer that creates "temp" and waits for a
# subscriber, and a watcher that prints each entry as it is written. Without
# one it shows the same commands on the user-space edition, in one
# kelvanectl-host process (no watcher there: the store lives in-process).
#
# Usage: tools/kelvanectl/demo.sh [BUILD_DIR]   (default build/debug)
#   KELVANECTL  the program for the live module (default: kelvanectl on PATH,
#               else BUILD_DIR/tools/kelvanectl/kelvanectl)

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/debug}

show() {
	echo "\$ kelvanectl $*"
	"$ctl" "$@"
}

if [ -c /dev/kelvane0 ]; then
	ctl=${KELVANECTL:-$(command -v kelvanectl || echo "$build/tools/kelvanectl/kelvanectl")}
	echo "# a producer creates temp and waits; a consumer watches it"
	show create temp 16 64 --wait-subscriber --timeout 10 &
	producer=$!
	sleep 0.2
	# A shell loop, not sed: sed holds its output in a buffer while
	# writing to a pipe, and the lines must appear as the entries arrive.
	"$ctl" watch temp --create --timeout 10 -n 3 | while IFS= read -r line; do echo "[watch] $line"; done &
	watcher=$!
	wait "$producer"
	for e in "first 10.0" "second 11.0" "third 12.5"; do
		# shellcheck disable=SC2086 # "text time": split on purpose
		set -- $e
		show write temp --text "$1" --at "$2"
		sleep 0.2
	done
	wait "$watcher"
	echo "# the watcher has closed its node: nobody listens any more"
	show write temp --text "fourth" --at 13.0
	show ls
	show read temp --mode closest --at 11.2
	show chunk temp --mode latest --before 3
	show dump
	exit 0
fi

host=$build/tools/kelvanectl/kelvanectl-host
[ -x "$host" ] || { echo "demo.sh: no /dev/kelvane0 and no $host: build first" >&2; exit 1; }
echo "# no module loaded: the same commands on the user-space edition"
KELVANECTL_HOST_ECHO=1 exec "$host" create temp 16 64 \; write temp --text first --at 10.0 \
	\; write temp --text second --at 11.0 \; write temp --text third --at 12.5 \; ls \
	\; read temp --mode closest --at 11.2 \; chunk temp --mode latest --before 3 \; dump
