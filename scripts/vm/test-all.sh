#!/usr/bin/env bash
# Every kernel-side test: installs what they need (scripts/kernel-deps.sh),
# checks the module's C++ build rules on both architectures, then builds
# and boots the x86_64 and mipsel VMs (scripts/vm/run.sh). Closes with one
# "N passed, N failed, N skipped" line over all of it; exits 0 only if
# everything passed.
#
#   VM_VERBOSE=1  show the whole console of each VM (default: results only)
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
"$top/scripts/kernel-deps.sh" >/dev/null || { echo "test-all.sh: kernel-deps.sh failed" >&2; exit 1; }

[ "${VM_VERBOSE:-0}" = 1 ] || export VM_QUIET=1
kb=$("$top/scripts/vm/test-kbuild.sh" 2>&1)
kb_rc=$?
echo "$kb"
vm=$(KELVANE_SKIP_DEPS=1 "$top/scripts/vm/run.sh" 2>&1 | tee /dev/stderr | tail -n 1)
vm_rc=${PIPESTATUS[0]}

kb_last=$(echo "$kb" | tail -n 1)
p=$(( $(echo "$kb_last" | awk '{ print $1 + 0 }') + $(echo "$vm" | awk '{ print $1 + 0 }') ))
f=$(( $(echo "$kb_last" | awk '{ print $3 + 0 }') + $(echo "$vm" | awk '{ print $3 + 0 }') ))
s=$(echo "$vm" | awk '{ print $5 + 0 }')
echo "$p passed, $f failed, $s skipped"
[ "$kb_rc" = 0 ] && [ "$vm_rc" = 0 ]
