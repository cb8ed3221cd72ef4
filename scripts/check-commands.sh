#!/usr/bin/env bash
# Checks that every control command of include/kelvane/ioctl.h (each
# `#define KELVANE_<NAME> _IO...`) has its place everywhere a command must
# be handled, tested or described, so a new command fails here until it
# has them all:
#   fuzz/commands_fuzz.cpp         the command fuzzer issues it
#   scripts/vm/ioctl-numbers.mipsel  its number on the 32-bit MIPS ABI
#   scripts/vm/progs/ioctl_numbers.c the in-VM printer of those numbers
#   device/compat.h                a command with a record: a 32-bit
#                                  number (KELVANE_<NAME>32) or its record
#                                  in the list of records shared by both
#   client/client.c                the client library sends it
#   tests/contract/                the contract suite exercises it
#   man/kelvane.4                  its manual page describes it
#
# Usage: scripts/check-commands.sh   (make test-man runs it)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bad=0
say() { echo "check-commands: $*" >&2; bad=1; }

# has FILE... -- WORD: WORD appears in one of the files as a whole word.
has() {
	local word=${*: -1}
	grep -q -w -e "$word" -- "${@:1:$#-1}" 2>/dev/null
}

ioctl=$top/include/kelvane/ioctl.h
mapfile -t lines < <(sed -n 's/^#define \(KELVANE_[A-Z0-9_]*\) *\(_IO[RW]*\)(\(.*\)).*/\1|\3/p' "$ioctl")
[ ${#lines[@]} -ge 10 ] || say "found only ${#lines[@]} commands in include/kelvane/ioctl.h"

# The words of kelvane(4) with font changes and escapes taken out.
page=$(sed -e 's/\\f[BIRP]//g; s/\\c//g; s/\\-/-/g; s/\\&//g' "$top/man/kelvane.4")

mapfile -t contract < <(find "$top/tests/contract" -type f \( -name '*.cpp' -o -name '*.h' \))
[ ${#contract[@]} -gt 0 ] || say "tests/contract/ has no sources"

for line in "${lines[@]}"; do
	cmd=${line%%|*}
	name=${cmd#KELVANE_}
	# The record, when the command has one: "type, number, struct kelvane_x_record".
	record=$(sed -n 's/.*struct \(kelvane_[a-z0-9_]*\).*/\1/p' <<<"${line#*|}")

	has "$top/fuzz/commands_fuzz.cpp" "$cmd" || say "$cmd is missing from fuzz/commands_fuzz.cpp"
	grep -q "^$name 0x[0-9A-Fa-f]\{8\}$" "$top/scripts/vm/ioctl-numbers.mipsel" ||
		say "$cmd is missing from scripts/vm/ioctl-numbers.mipsel (a line \"$name 0x...\")"
	grep -q "SHOW($name)" "$top/scripts/vm/progs/ioctl_numbers.c" ||
		say "$cmd is missing from scripts/vm/progs/ioctl_numbers.c (SHOW($name))"
	if [ -n "$record" ]; then
		has "$top/device/compat.h" "${cmd}32" ||
			grep -q "sizeof(struct $record)" "$top/device/compat.h" ||
			say "$cmd is missing from device/compat.h (neither ${cmd}32 nor struct $record among the shared records)"
	fi
	has "$top/client/client.c" "$cmd" || say "$cmd is missing from client/client.c"
	has "${contract[@]}" "$cmd" || say "$cmd is missing from the contract suite (tests/contract/)"
	grep -q -w -e "$cmd" <<<"$page" || say "$cmd is missing from man/kelvane.4"
done

[ $bad -eq 0 ] && echo "check-commands: all ${#lines[@]} commands are in the fuzzer, the number checks, the client, the contract suite and kelvane(4)"
exit $bad
