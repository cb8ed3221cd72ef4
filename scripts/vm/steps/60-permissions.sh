# Node permissions as installed: busybox mdev (the VM's udevd) applies
# /etc/mdev.conf, which build.sh made from the module's udev rule
# (60-kelvane.rules: group kelvane, mode 0660). A member of the group can
# use a node; another user's open fails with EACCES.
if ! command -v mdev >/dev/null || [ ! -s /etc/mdev.conf ]; then
	skip "permissions" "no mdev or no /etc/mdev.conf in this image"
	exit 0
fi
# The daemon hears the kernel's uevents through netlink; a kernel built
# without networking (the trimmed debug kernel) has none, and there the
# same rules are applied by a scan after the load instead (mdev -s, as
# udevadm trigger would).
mdev -d 2>/dev/null
sleep 1
daemon=$(pidof mdev)
if [ -z "$daemon" ] && [ -e /proc/net ]; then
	fail "mdev-daemon" "mdev -d did not start on a kernel with networking"
elif [ -z "$daemon" ]; then
	echo "kelvane-permissions: NOTE no uevent netlink here; applying the rules with mdev -s"
fi
# wait_node NODE MODE GROUP: up to 10 s for the daemon to handle the event.
wait_node() {
	local i=0
	while [ "$i" -lt 100 ]; do
		[ "$(stat -c '%a %G' "$1" 2>/dev/null)" = "$2 $3" ] && return 0
		sleep 0.1
		i=$((i + 1))
	done
	return 1
}
if out=$(load_kelvane 2 2>&1); then
	[ -n "$daemon" ] || mdev -s
	for node in /dev/kelvane0 /dev/kelvane1; do
		wait_node "$node" 660 kelvane
		check_eq "$node/mode-group" "660 kelvane root" "$(stat -c '%a %G %U' "$node" 2>&1)"
	done
	# kmember: create, write and read back as a group member, not root.
	check_eq "member-id" "1000 kelvane" "$(su -s /bin/sh kmember -c 'id -u; id -Gn' 2>&1 | tr '\n' ' ' | sed 's/ $//; s/ kmember//')"
	check "member-create" su -s /bin/sh kmember -c 'kelvanectl create perm 8 4'
	check "member-write" su -s /bin/sh kmember -c 'kelvanectl write perm --text ok --at 1.0'
	check_eq "member-read" "1.000000" \
		"$(su -s /bin/sh kmember -c 'kelvanectl read perm --mode latest' 2>&1 | sed -n 's/^timestamp *//p')"
	# kother: open(2) itself refused with EACCES ("Permission denied"), on
	# either node.
	for node in /dev/kelvane0 /dev/kelvane1; do
		out=$(su -s /bin/sh kother -c "exec 3<$node" 2>&1)
		case $out in
		*"Permission denied"*) pass "$node/other-eacces" ;;
		*) fail "$node/other-eacces" "expected Permission denied, got: ${out:-the open succeeded}" ;;
		esac
	done
	check "unload" unload_kelvane
else
	fail "load" "insmod failed: $out"
fi
[ -z "$daemon" ] || kill "$daemon" 2>/dev/null
