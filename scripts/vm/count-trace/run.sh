#!/usr/bin/env bash
# Boots a MIPS VM on two CPUs with only the Count/Compare trace
# (mods/count_trace.c) and keeps its console in build/kernel/count-trace-<arch>/
# (or VM_OUT, absolute or relative to the current folder).
# The VM's kernel-log check fails whenever the stall shows; that is the point.
#
# Usage: scripts/vm/count-trace/run.sh mipsel|mipsel-4.9   (after make vm-test-<arch>)
set -uo pipefail
arch=${1:?usage: run.sh mipsel|mipsel-4.9}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
out=${VM_OUT:-$top/build/kernel/count-trace-$arch}
case $out in /*) ;; *) out=$PWD/$out ;; esac
VM_OUT=$out VM_STEPS_DIR=$here/steps VM_TESTMODS_DIR=$here/mods "$top/scripts/vm/build.sh" "$arch" || exit 1
VM_MIPS_CPUS=2 VM_OUT=$out VM_TIMEOUT=200 "$top/scripts/vm/boot.sh" "$arch"
grep -a 'count-trace\|rcu' "$out/console.log"
