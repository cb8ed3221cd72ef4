#!/usr/bin/env bash
# Refuses a C++ object of the module that carries sections the module
# loader would silently ignore: global constructors and destructors
# (.init_array, .ctors, .fini_array, .dtors) and unwind tables (.eh_frame).
# Called by the C++ rule of platform/linux/Kbuild after each compile; on
# refusal it prints "OBJ: refused: ..." and removes OBJ.
#
# Two exceptions, only for objects compiled for a sanitizing kernel, each
# accepted only in its exact shape:
#
# SANITIZED=1, a race-detecting kernel (kbuild's KCSAN flags,
# -fsanitize=thread, reached the object): the compiler adds one constructor
# of its own at the reserved priority 99, in .init_array.00099, whose whole
# body is a jump to __tsan_init. The kernel's __tsan_init is empty and its
# own instrumented objects carry the same constructor, so the loader
# ignoring it loses nothing. Every entry of .init_array.00099 must point
# into .text.startup, and the only symbols .text.startup refers to are
# __tsan_init (and the return thunk and tracing hook kbuild may add).
#
# SANITIZED=kasan, an address-checking kernel (-fsanitize=kernel-address):
# an object with globals gets a constructor in .init_array that hands the
# table of its globals (in .data) to __asan_register_globals, so that their
# redzones are checked, and the matching destructor in .fini_array. The
# kernel (CONFIG_CONSTRUCTORS, which KASAN selects) runs a module's
# .init_array at load, as for its own C objects, which carry the same pair;
# the destructor is never run, also as for them (the module's shadow goes
# with its memory). .init_array must point into .text.startup and
# .fini_array into .text.exit, and those may refer only to
# __asan_register_globals / __asan_unregister_globals, .data sections, the
# return thunk and the tracing hook.
#
# A constructor of the program's own, at any priority, still refers to other
# code or data and is refused.
#
# Usage: check-sections.sh OBJDUMP OBJ SANITIZED(0|1|kasan)
set -euo pipefail

objdump=$1 obj=$2 sanitized=${3:-0}

refuse() {
	echo "$obj: refused: has section(s) $* (global constructor/destructor or unwind table)" >&2
	rm -f "$obj"
	exit 1
}

bad=$("$objdump" -h "$obj" | awk '$2 ~ /^\.(init_array|ctors|fini_array|dtors|eh_frame)(\.|$)/ { print $2 }')
[ -n "$bad" ] || exit 0
[ "$sanitized" != 0 ] || refuse $bad

# relocation_targets SECTION: the symbols SECTION's relocations name.
relocation_targets() {
	"$objdump" -r -j "$1" "$obj" | awk '$1 ~ /^[0-9a-fA-F]+$/ && NF >= 3 { sub(/[-+]0x[0-9a-fA-F]+$/, "", $3); print $3 }' | sort -u
}

# only_calls SECTION ALLOWED-REGEX: refuses unless SECTION's relocations
# name only ALLOWED-REGEX, .data sections, the return thunk and __fentry__.
only_calls() {
	local calls
	calls=$(relocation_targets "$1" | grep -v -x -E "$2|\.data(\..*)?|__x86_return_thunk|__fentry__" || true)
	[ -z "$calls" ] || refuse "$3 (its code refers to: $(echo $calls))"
}

others=
for sec in $bad; do
	case $sanitized:$sec in
	1:.init_array.00099)
		entries=$(relocation_targets .init_array.00099)
		[ "$entries" = .text.startup ] || refuse "$sec (entries: $(echo $entries))"
		calls=$(relocation_targets .text.startup | grep -v -x -E '__tsan_init|__x86_return_thunk|__fentry__' || true)
		[ -z "$calls" ] || refuse "$sec (its constructor calls: $(echo $calls))"
		;;
	kasan:.init_array)
		entries=$(relocation_targets .init_array)
		[ "$entries" = .text.startup ] || refuse "$sec (entries: $(echo $entries))"
		only_calls .text.startup __asan_register_globals "$sec"
		;;
	kasan:.fini_array)
		entries=$(relocation_targets .fini_array)
		[ "$entries" = .text.exit ] || refuse "$sec (entries: $(echo $entries))"
		only_calls .text.exit __asan_unregister_globals "$sec"
		;;
	*) others="$others $sec" ;;
	esac
done
[ -z "$others" ] || refuse $others
exit 0
