# Loading and unloading kelvane.ko with several channel counts: the device
# nodes, the class attribute, the parameter and the character device appear
# and disappear with the module; refused counts leave nothing behind; an
# open node holds the module.

# expect_loaded TAG N: what a load with N channels must have made.
expect_loaded() {
	local tag=$1 n=$2 major i bad
	major=$(kelvane_major)
	check "$tag/chrdev" test -n "$major"
	check_eq "$tag/class-attr" "$n" "$(cat /sys/class/kelvane/nbr_channels 2>&1)"
	check_eq "$tag/class-attr-mode" "444" "$(stat -c %a /sys/class/kelvane/nbr_channels 2>&1)"
	check_eq "$tag/param" "$n" "$(cat /sys/module/kelvane/parameters/nbr_channels 2>&1)"
	check_eq "$tag/param-mode" "644" "$(stat -c %a /sys/module/kelvane/parameters/nbr_channels 2>&1)"
	# One check for all nodes: each must be a character device (major, i).
	bad=
	i=0
	while [ "$i" -lt "$n" ]; do
		[ -c "/dev/kelvane$i" ] &&
			[ "$(cat "/sys/class/kelvane/kelvane$i/dev" 2>/dev/null)" = "$major:$i" ] ||
			bad="$bad kelvane$i"
		i=$((i + 1))
	done
	check_eq "$tag/nodes-dev" "" "$bad"
	check_not "$tag/no-node$n" test -e "/dev/kelvane$n"
	check_eq "$tag/nodes" "$n" "$(ls /sys/class/kelvane | grep -c '^kelvane[0-9]')"
}

# expect_gone TAG: nothing of the module is left.
expect_gone() {
	check_not "$1/no-module" kelvane_loaded
	check_not "$1/no-class" test -e /sys/class/kelvane
	check_not "$1/no-chrdev" grep -q ' Kelvane$' /proc/devices
	check_not "$1/no-nodes" sh -c 'ls /dev | grep -q "^kelvane"'
}

for n in 3 0 1 256; do
	if out=$(load_kelvane "$n" 2>&1); then
		pass "load-$n"
		expect_loaded "load-$n" "$n"
		check "unload-$n" unload_kelvane
	else
		fail "load-$n" "insmod failed: $out"
	fi
	expect_gone "unload-$n"
done

# Without the parameter, one channel.
if out=$(load_kelvane 2>&1); then
	pass "load-default"
	expect_loaded "load-default" 1
	check "unload-default" unload_kelvane
else
	fail "load-default" "insmod failed: $out"
fi
expect_gone "unload-default"

# Counts the character device cannot serve, or that ask for a huge table.
# Each refusal says why in one kernel-log line per attempt (busybox's
# insmod tries finit_module, then init_module: two attempts, same line).
for n in 257 -1 -2147483648 1000000; do
	take_log >/dev/null
	check_not "refuse-$n" load_kelvane "$n"
	check_eq "refuse-$n/log" "Kelvane: nbr_channels=$n refused: it must be 0 to 256." \
		"$(take_log | sed -n 's/^.*\(Kelvane: \)/\1/p' | sort -u)"
	expect_gone "refuse-$n"
done

# Repeated cycles: whatever one load leaves behind makes a later one fail.
i=0
while [ "$i" -lt 5 ]; do
	load_kelvane 2 >/dev/null 2>&1 && unload_kelvane >/dev/null 2>&1 || break
	i=$((i + 1))
done
check_eq "cycles" 5 "$i"
expect_gone "cycles"

# An open node holds the module; the nodes have no read or write.
if load_kelvane 2 >/tmp/insmod.out 2>&1; then
	exec 3</dev/kelvane1
	check_not "busy-while-open" unload_kelvane
	check_not "no-read" dd if=/dev/kelvane0 of=/dev/null bs=1 count=1
	check_not "no-write" sh -c 'echo x >/dev/kelvane0'
	exec 3<&-
	check "unload-after-close" unload_kelvane
else
	fail "busy-load" "insmod failed: $(cat /tmp/insmod.out)"
fi
expect_gone "busy"

# Writing the parameter later does not resize the store.
if load_kelvane 2 >/tmp/insmod.out 2>&1; then
	echo 5 >/sys/module/kelvane/parameters/nbr_channels
	check_eq "param-written" 5 "$(cat /sys/module/kelvane/parameters/nbr_channels)"
	check_not "param-written-no-node" test -e /dev/kelvane2
	check "param-written-unload" unload_kelvane
else
	fail "param-load" "insmod failed: $(cat /tmp/insmod.out)"
fi
expect_gone "param"
