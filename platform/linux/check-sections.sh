#!/usr/bin/env bash
# Refuses a C++ object of the module that carries sections the module
# loader would silently ignore: global constructors and destructors
# (.init_array, .ctors, .fini_array, .dtors) and unwind tables (.eh_frame).
# Called by the C++ rule of platform/linux/Kbuild after each compile; on
# refusal it prints "OBJ: refused: ..." and removes OBJ.
#
# One exception, only for objects compiled for a race-detecting kernel
# (SANITIZED=1: kbuild's KCSAN flags, -fsanitize=thread, reached them): the
# compiler adds to every such object one constructor of its own at the
# reserved priority 99, in .init_array.00099, whose whole body is a jump to
# __tsan_init. The kernel's __tsan_init is empty and its own instrumented
# objects carry the same constructor, so the loader ignoring it loses
# nothing. It is accepted only in exactly that shape: every entry of
# .init_array.00099 points into .text.startup, and the only symbols
# .text.startup refers to are __tsan_init (and the return thunk and
# tracing hook kbuild may add). A constructor of the program's own, at any
# priority, still refers to other code or data and is refused.
#
# Usage: check-sections.sh OBJDUMP OBJ SANITIZED(0|1)
set -euo pipefail

objdump=$1 obj=$2 sanitized=${3:-0}

refuse() {
	echo "$obj: refused: has section(s) $* (global constructor/destructor or unwind table)" >&2
	rm -f "$obj"
	exit 1
}

bad=$("$objdump" -h "$obj" | awk '$2 ~ /^\.(init_array|ctors|fini_array|dtors|eh_frame)(\.|$)/ { print $2 }')
[ -n "$bad" ] || exit 0
[ "$sanitized" = 1 ] || refuse $bad

# relocation_targets SECTION: the symbols SECTION's relocations name.
relocation_targets() {
	"$objdump" -r -j "$1" "$obj" | awk '$1 ~ /^[0-9a-fA-F]+$/ && NF >= 3 { sub(/[-+]0x[0-9a-fA-F]+$/, "", $3); print $3 }' | sort -u
}

others=
for sec in $bad; do
	if [ "$sec" != .init_array.00099 ]; then
		others="$others $sec"
		continue
	fi
	entries=$(relocation_targets .init_array.00099)
	[ "$entries" = .text.startup ] || refuse "$sec (entries: $(echo $entries))"
	calls=$(relocation_targets .text.startup | grep -v -x -E '__tsan_init|__x86_return_thunk|__fentry__' || true)
	[ -z "$calls" ] || refuse "$sec (its constructor calls: $(echo $calls))"
done
[ -z "$others" ] || refuse $others
exit 0
