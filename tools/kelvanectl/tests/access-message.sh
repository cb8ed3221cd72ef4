#!/usr/bin/env bash
# tools/kelvanectl/tests/access-message.sh KELVANECTL - the real program's
# message when a node's permissions keep the caller out: it names the
# group that may open the node (the node's own group here, a stand-in
# node made for the test) instead of sending people to root.
# As root the program runs as nobody (setpriv) against a node of group
# daemon, mode 0660; as anybody else against a node of mode 0000.
set -euo pipefail

bin=${1:?usage: access-message.sh KELVANECTL}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 0755 "$dir"
node=$dir/kelvane0
: >"$node"
if [ "$(id -u)" = 0 ]; then
	getent group daemon >/dev/null || { echo "access-message: no group daemon; skipped"; exit 77; }
	chgrp daemon "$node"
	chmod 0660 "$node"
	group=daemon
	run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$bin")
else
	chmod 0000 "$node"
	group=$(id -gn)
	run=("$bin")
fi
status=0
out=$("${run[@]}" --device "$node" ls 2>&1) || status=$?
want="kelvanectl: cannot open $node: permission denied (EACCES); only root and members of group '$group' may open it"
if [ "$status" != 1 ] || [[ "$out" != "$want"* ]]; then
	printf 'access-message: status %s, said:\n%s\nexpected status 1 and a message starting:\n%s\n' "$status" "$out" "$want"
	exit 1
fi
echo "access-message: PASS"
