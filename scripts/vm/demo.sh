#!/usr/bin/env bash
# `make demo`: boots the x86_64 test VM with the real module and runs the
# typical exchange between two kelvanectl processes over /dev/kelvane0,
# showing every command, what the watcher saw, and the DUMP lines from the
# kernel log. Installs what it needs first (scripts/kernel-deps.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/kernel-deps.sh" >/dev/null 2>"$top/build/kernel-deps.log" ||
	{ cat "$top/build/kernel-deps.log" >&2; exit 1; }
"$top/tools/kelvanectl/build-static.sh" x86_64 >/dev/null
VM_STEPS_DIR=$top/scripts/vm/demo "$top/scripts/vm/build.sh" x86_64 >/dev/null
# The console as the VM prints it, without the kernel's own boot chatter.
VM_QUIET=1 "$top/scripts/vm/boot.sh" x86_64 >/dev/null || status=$?
sed -n '/^KVM STEP/,/^KVM RESULT/p' "$top/build/kernel/x86_64/console.log" |
	grep -a -v -E '^(KVM STEP|KVM UPTIME|KVM SUMMARY|KTEST )'
exit "${status:-0}"
