#!/usr/bin/env bash
# Checks the manual pages in man/: each renders without a warning under
# `man --warnings`, and each names everything it must document, taken from
# the sources themselves (so a new command or function fails here until
# its page describes it):
#   kelvane.9     every function declared in include/kelvane/kelvane.h
#   kelvane.4     every KELVANE_* command and record of include/kelvane/ioctl.h,
#                 every function of include/kelvane/host.h, the read modes
#   kelvanectl.1  every command and option kelvanectl --help lists
#   kelvane_client.3  every function, struct and KELVANE_CLIENT_* constant of
#                 include/kelvane/client.h
#   kelvane.hpp.3 every public type (declared there as class, struct or
#                 using) and free function of include/kelvane/kelvane.hpp
#   kelvane-bridge.8  every option of kelvane-bridge's usage (bridge/args.c)
#
# Usage: scripts/check-man.sh KELVANECTL   (the program whose --help counts)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ctl=${1:?usage: check-man.sh path/to/kelvanectl}
inc=$top/include/kelvane
bad=0
say() { echo "check-man: $*" >&2; bad=1; }

for page in kelvane.4 kelvane.9 kelvanectl.1 kelvane_client.3 kelvane.hpp.3 kelvane-bridge.8; do
	src=$top/man/$page
	[ -f "$src" ] || { say "man/$page is missing"; continue; }
	warn=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$src" 2>&1 >/dev/null)
	[ -z "$warn" ] || say "man/$page renders with warnings: $warn"
done

# The words of a page's source with font changes and escapes taken out.
words() {
	sed -e 's/\\f[BIRP]//g; s/\\c//g; s/\\-/-/g; s/\\(dq/"/g; s/\\&//g' "$top/man/$1"
}
# need PAGE NAME...: each NAME must appear in PAGE as a whole word.
need() {
	local page=$1 text name
	shift
	text=$(words "$page")
	for name in "$@"; do
		grep -q -e "\(^\|[^A-Za-z0-9_-]\)$name\([^A-Za-z0-9_-]\|$\)" <<<"$text" ||
			say "man/$page does not mention $name"
	done
}

mapfile -t funcs < <(grep -o -E '\bkelvane_[a-z_]+\(' "$inc/kelvane.h" | tr -d '(' | sort -u)
[ ${#funcs[@]} -ge 7 ] || say "found only ${#funcs[@]} functions in kelvane.h"
need kelvane.9 "${funcs[@]}"
mapfile -t modes < <(grep -o -E '^#define MODE_[A-Z]+' "$inc/kelvane.h" | cut -d' ' -f2)
need kelvane.9 "${modes[@]}"
need kelvane.4 "${modes[@]}"

mapfile -t cmds < <(sed -n 's/^#define \(KELVANE_[A-Z_]*\) *_IO.*/\1/p' "$inc/ioctl.h")
[ ${#cmds[@]} -ge 10 ] || say "found only ${#cmds[@]} commands in ioctl.h"
mapfile -t records < <(grep -o -E '^struct kelvane_[a-z_]+_record' "$inc/ioctl.h" | cut -d' ' -f2)
mapfile -t host < <(grep -o -E '\bkelvane_host_[a-z_]+\(' "$inc/host.h" | tr -d '(' | sort -u)
need kelvane.4 "${cmds[@]}" "${records[@]}" "${host[@]}"

# kelvanectl: the commands its usage lists, and every option of every
# command's --help.
help=$("$ctl" --help 2>&1) || say "$ctl --help failed"
mapfile -t sub < <(sed -n 's/^commands: //p' <<<"$help" | tr ' ' '\n' | grep .)
[ ${#sub[@]} -gt 0 ] || say "no command list in $ctl --help"
opts=$(
	{
		echo "$help"
		for s in "${sub[@]}"; do "$ctl" "$s" --help 2>&1; done
	} | grep -o -E '(^|[^A-Za-z0-9-])--?[a-z][a-z-]*' | sed 's/^[^-]*//' | sort -u
)
mapfile -t optlist <<<"$opts"
need kelvanectl.1 "${sub[@]}" "${optlist[@]}"

# The client library: every function, record and constant of client.h.
mapfile -t cfuncs < <(grep -o -E '\bkelvane_client_[a-z_]+\(' "$inc/client.h" | tr -d '(' | sort -u)
[ ${#cfuncs[@]} -ge 15 ] || say "found only ${#cfuncs[@]} functions in client.h"
mapfile -t cstructs < <(sed -n 's/^struct \(kelvane_[a-z_]*\) {.*/\1/p' "$inc/client.h")
mapfile -t cconsts < <(sed -n 's/^#define \(KELVANE_CLIENT_[A-Z_]*\) .*/\1/p' "$inc/client.h")
need kelvane_client.3 "${cfuncs[@]}" "${cstructs[@]}" "${cconsts[@]}"

# The C++ API: outside namespace detail, every type must be declared on the
# page (class NAME, struct NAME or using NAME) and every free function named.
hpp_public() {
	awk '/^namespace detail/ { d = 1 } d && /^} \/\/ namespace detail/ { d = 0; next } !d' "$inc/kelvane.hpp"
}
mapfile -t types < <(hpp_public | sed -n -E 's/^(class|struct|using) ([a-z_]+).*/\2/p' | sort -u)
[ ${#types[@]} -ge 8 ] || say "found only ${#types[@]} types in kelvane.hpp"
hpp_text=$(words kelvane.hpp.3)
for t in "${types[@]}"; do
	grep -q -E "(class|struct|using) $t([^A-Za-z0-9_]|\$)" <<<"$hpp_text" ||
		say "man/kelvane.hpp.3 does not declare $t (class, struct or using $t)"
done
mapfile -t hfuncs < <(hpp_public | sed -n -E 's/^(inline )?[A-Za-z_:<>]+ ([a-z_]+)\(.*/\2/p' | sort -u)
need kelvane.hpp.3 "${hfuncs[@]}"

# kelvane-bridge: every option its usage text lists.
mapfile -t bopts < <(sed -n '/^static const char usage\[\]/,/;$/p' "$top/bridge/args.c" |
	grep -o -E -- '(^|[^a-z-])--?[a-z][a-z0-9-]*' | sed 's/^[^-]*//' | sort -u)
[ ${#bopts[@]} -ge 10 ] || say "found only ${#bopts[@]} options in bridge/args.c"
need kelvane-bridge.8 "${bopts[@]}"

[ "$bad" = 0 ] && echo "check-man: the six pages render cleanly and name all ${#funcs[@]} kernel functions, ${#cmds[@]} commands, ${#optlist[@]} kelvanectl options, ${#cfuncs[@]} client functions, ${#types[@]} C++ types and ${#bopts[@]} bridge options"
exit "$bad"
