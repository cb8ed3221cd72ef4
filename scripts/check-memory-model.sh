#!/usr/bin/env bash
# Runs the litmus tests of tests/memory-model/ against the Linux kernel
# memory model with herd7: the shapes the store's code emits through the
# kernel's primitives (sequence counter, bank flip, a slot's claim by its
# write number, ring publication, cache
# table growth under RCU, the walker counts under the subscriber lock,
# the registry's publication order), each beside broken twins. Every test
# states its expected outcome in a "Result:" line, as the kernel's own
# litmus tests do; herd7 must observe exactly that (Never: the bad outcome
# is forbidden; Sometimes: the twin is broken, as intended).
#
# herd7 is built from ../shared/tools by scripts/shared-tool.sh; the model
# (tools/memory-model) comes from Debian's linux-source-6.1 and is
# extracted once into build/tools/. When the herdtools7 tarball is absent,
# says so and exits 0.
#
# Usage: scripts/check-memory-model.sh
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rc=0
herd=$("$root/scripts/shared-tool.sh" herd7) || rc=$?
if [ "$rc" -eq 2 ]; then
	echo "check-memory-model: skipped (no herdtools7 tarball)"
	exit 0
elif [ "$rc" -ne 0 ]; then
	exit 1
fi
libdir=$(cd "$(dirname "$herd")/../../../.." && pwd)/herd/libdir

source_tar=/usr/src/linux-source-6.1.tar.xz
[ -f "$source_tar" ] || "$root/scripts/install-deps.sh" checkers
key=$( (stat -c '%s %Y' "$source_tar"; echo v1) | sha256sum | cut -c1-12)
lkmm=$root/build/tools/lkmm-$key
if [ ! -f "$lkmm/linux-kernel.cat" ]; then
	rm -rf "$lkmm" "$lkmm.tmp"
	mkdir -p "$lkmm.tmp"
	tar -xJf "$source_tar" -C "$lkmm.tmp" --strip-components=3 \
		--wildcards 'linux-source-6.1/tools/memory-model/*' || exit 1
	mv "$lkmm.tmp" "$lkmm"
fi

start=$(date +%s)
fails=0 n=0
for t in "$root"/tests/memory-model/*.litmus; do
	name=$(basename "$t" .litmus)
	n=$((n + 1))
	expect=$(sed -n 's/^ \* Result: \([A-Za-z]*\).*/\1/p' "$t" | head -1)
	out=$("$herd" -I "$lkmm" -I "$libdir" -conf "$lkmm/linux-kernel.cfg" "$t" 2>&1)
	got=$(awk '$1 == "Observation" { print $3 }' <<<"$out")
	states=$(awk '$1 == "States" { print $2 }' <<<"$out")
	if [ -z "$expect" ]; then
		echo "FAIL $name: no Result line"
		fails=$((fails + 1))
	elif [ "$got" = "$expect" ]; then
		printf 'ok   %-40s %-9s (%s states)\n' "$name" "$got" "$states"
	else
		echo "FAIL $name: expected $expect, herd7 says ${got:-nothing}:"
		sed 's/^/    /' <<<"$out"
		fails=$((fails + 1))
	fi
done
echo "check-memory-model: $n tests, $fails failed, $(($(date +%s) - start))s"
[ "$fails" -eq 0 ]
