#!/usr/bin/env bash
# Checks the manual pages in man/: each renders without a warning under
# `man --warnings`, and each names everything it must document, taken from
# the sources themselves (so a new command or function fails here until
# its page describes it):
#   kelvane.9     every function declared in include/kelvane/kelvane.h
#   kelvane.4     every KELVANE_* command and record of include/kelvane/ioctl.h,
#                 every function of include/kelvane/host.h, the read modes
#   kelvanectl.1  every command and option kelvanectl --help lists
#
# Usage: scripts/check-man.sh KELVANECTL   (the program whose --help counts)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
ctl=${1:?usage: check-man.sh path/to/kelvanectl}
inc=$top/include/kelvane
bad=0
say() { echo "check-man: $*" >&2; bad=1; }

for page in kelvane.4 kelvane.9 kelvanectl.1; do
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

[ "$bad" = 0 ] && echo "check-man: kelvane.4, kelvane.9 and kelvanectl.1 render cleanly and name all ${#funcs[@]} functions, ${#cmds[@]} commands and ${#optlist[@]} kelvanectl options"
exit "$bad"
