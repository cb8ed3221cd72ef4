#!/usr/bin/env bash
# Checks that `make vm-shell VM_PROGS=...` packs the user's own files where
# the shell finds them: builds the x86_64 shell image (its own output
# folder, build/kernel/progs-test/) with a static program, a module and a
# data file, and reads the initramfs's listing: the program executable in
# /usr/local/bin, the module and the data file in /root. A path that does
# not exist fails the build with its name. No VM is booted.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$top/build/kernel/progs-test
work=$out/user
rm -rf "$work"
mkdir -p "$work"
printf '#include <stdio.h>\nint main(void) { puts("hello from the user"); return 0; }\n' >"$work/hello.c"
gcc -static -O2 -o "$work/hello-user" "$work/hello.c"
# Only its place in the image is checked here: any bytes do.
printf 'not a real module\n' >"$work/user_mod.ko"
printf 'settings\n' >"$work/user.conf"

status=0
fail() { echo "test-progs: FAIL: $*" >&2; status=1; }

log=$out/build.log
if ! VM_OUT=$out VM_STEPS_DIR=$top/scripts/vm/shell \
	VM_PROGS="$work/hello-user $work/user_mod.ko $work/user.conf" \
	"$top/scripts/vm/build.sh" x86_64 >"$log" 2>&1; then
	tail -n 25 "$log" >&2
	fail "build.sh with VM_PROGS failed"
	exit 1
fi
listing=$(zcat "$out/initramfs.cpio.gz" | cpio -t -v --quiet)
# entry PATH MODE: the listing holds PATH with that mode (ls -l's letters).
entry() {
	awk -v p="$1" -v m="$2" '$NF == p && substr($1, 1, length(m)) == m { found = 1 } END { exit !found }' \
		<<<"$listing" || fail "no $1 with mode $2 in the initramfs"
}
entry usr/local/bin/hello-user -rwx
entry root/user_mod.ko -rw-
entry root/user.conf -rw-
# The shell's step puts /usr/local/bin on the PATH and starts in /root.
entry lib/vm/steps/10-shell.sh -rw

if VM_OUT=$out VM_STEPS_DIR=$top/scripts/vm/shell VM_PROGS="$work/no-such-prog" \
	"$top/scripts/vm/build.sh" x86_64 >"$log" 2>&1; then
	fail "build.sh accepted a VM_PROGS path that does not exist"
elif ! grep -q "VM_PROGS: no file '$work/no-such-prog'" "$log"; then
	fail "a missing VM_PROGS path failed without naming it: $(tail -n 3 "$log")"
fi
[ "$status" = 0 ] && echo "test-progs: VM_PROGS packed into the x86_64 shell image: passed"
exit "$status"
