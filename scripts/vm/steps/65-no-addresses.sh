# No kernel address reaches a node's user: DUMP's subscriber lines name a
# node subscription's callback (the module's own function) and context
# (the client, a slab block) by a hashed value, never by the address
# /proc/kallsyms gives for the function, and on 64-bit kernels by a 32-bit
# hash (zero-padded), never a kernel-half address.

if ! out=$(load_kelvane 1 2>&1); then
	fail "load" "insmod kelvane failed: $out"
	exit 0
fi
kelvanectl create temp 8 4 >/dev/null
kelvanectl watch temp --timeout 30 >/dev/null 2>&1 &
watcher=$!
# Until the watcher's notifying subscription shows in INFO.
i=0
while [ "$i" -lt 100 ] && [ "$(kelvanectl ls 2>/dev/null | awk '$2 == "temp" { print $7 }')" != 1 ]; do
	sleep 0.1
	i=$((i + 1))
done
line=$(kelvanectl dump 2>&1 | grep -m1 '^    callback: ')
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
cb=$(echo "$line" | sed -n 's/^    callback: \([^,]*\), priv: \(.*\)$/\1/p')
priv=$(echo "$line" | sed -n 's/^    callback: \([^,]*\), priv: \(.*\)$/\2/p')
if [ -z "$cb" ] || [ -z "$priv" ]; then
	fail "subscriber-line" "no subscriber line in the dump: '$line'"
else
	pass "subscriber-line"
	# The module's functions as kallsyms shows them to root.
	real=$(awk '$4 == "[kelvane]" && $1 !~ /^0+$/ { print $1 }' /proc/kallsyms | sort -u)
	check "kallsyms-shows-the-module" test -n "$real"
	check_eq "callback-not-an-address" "" "$(echo "$real" | grep -i -x -F -e "$cb" -e "${cb#0x}")"
	check_eq "priv-not-an-address" "" "$(echo "$real" | grep -i -x -F -e "$priv" -e "${priv#0x}")"
	# 64-bit: 16 digits, of which a hash fills the low 8 only.
	for what in callback priv; do
		[ "$what" = callback ] && v=$cb || v=$priv
		case $v in
		# Before the kernel's hash key exists (no entropy yet), %p
		# prints this placeholder, 16 characters too.
		"(____ptrval____)") pass "$what-hashed" ;;
		????????????????)
			case $v in
			00000000*) pass "$what-hashed" ;;
			*) fail "$what-hashed" "'$v' is not a 32-bit hash" ;;
			esac
			;;
		esac
	done
fi
check "unload" unload_kelvane
