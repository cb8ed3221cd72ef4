#!/usr/bin/env bash
# `make demo`: boots the x86_64 test VM with the real module and runs the
# typical exchange between two kelvanectl processes over /dev/kelvane0,
# showing every command, what the watcher saw, and the DUMP lines from the
# kernel log. Installs what it needs first (scripts/kernel-deps.sh x86_64:
# no cross compilers, no other qemu).
#
# Each long step prints one line as it starts, naming the log that holds
# its details; the last line says what was shown (or what failed).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
logs=$top/build/demo
mkdir -p "$logs"
step_who="make demo"
# shellcheck source=scripts/lib/steps.sh
. "$top/scripts/lib/steps.sh"

step "installing packages (once, about a minute)…" "$logs/deps.log" \
	"$top/scripts/kernel-deps.sh" x86_64
step "building kelvane.ko and kelvanectl for x86_64…" "$logs/build.log" \
	sh -c '"$1/tools/kelvanectl/build-static.sh" x86_64 &&
		VM_STEPS_DIR="$1/scripts/vm/demo" "$1/scripts/vm/build.sh" x86_64' sh "$top"
console=$top/build/kernel/x86_64/console.log
echo "booting the x86_64 VM… (console: $(rel "$console"))"
status=0
VM_QUIET=1 "$top/scripts/vm/boot.sh" x86_64 >"$logs/boot.log" 2>&1 || status=$?
# The console as the VM printed it, without the kernel's boot chatter and
# the harness's own lines.
sed -n '/^KVM STEP/,/^KVM RESULT/p' "$console" |
	grep -a -v -E '^(KVM |KTEST )'
if [ "$status" = 0 ]; then
	echo "shown: kelvane.ko loaded in the x86_64 VM, a producer and a consumer (two kelvanectl processes) exchanging samples over /dev/kelvane0, then the store read back and dumped"
else
	echo "make demo: the VM run failed; see $(rel "$logs/boot.log") and $(rel "$console")" >&2
	grep -a -E '^KTEST FAIL' "$console" >&2 || true
	exit "$status"
fi
