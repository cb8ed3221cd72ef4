# `make vm-shell`: the real module loaded, node permissions from the udev
# rule (mdev), kelvanectl on PATH, and an interactive shell on the console.
# Leaving the shell unloads the module and powers the VM off.
mdev -d 2>/dev/null
if ! out=$(load_kelvane 2 2>&1); then
	fail "load" "insmod kelvane failed: $out"
	exit 0
fi
pass "load"
# The user's own files (make vm-shell VM_PROGS=...): programs on the PATH,
# modules and the rest in /root, the shell's folder.
brought() {
	local p m
	p=$(ls /usr/local/bin 2>/dev/null | tr '\n' ' ')
	m=$(ls /root 2>/dev/null | tr '\n' ' ')
	[ -n "$p$m" ] || { echo "Your own programs and modules: make vm-shell VM_PROGS=\"prog mod.ko\"."; return; }
	[ -z "$p" ] || echo "Your programs, on PATH (/usr/local/bin): $p"
	[ -z "$m" ] || echo "In /root, your folder: $m(insmod /root/NAME.ko)"
}
export PATH=/usr/local/bin:$PATH HOME=/root
mkdir -p /root
cd /root
cat <<EOT

kelvane $(cat /sys/module/kelvane/version) is loaded with 2 channels: $(ls /dev | grep '^kelvane' | tr '\n' ' ')
kelvanectl is on PATH (kelvanectl --help); kelvanectl-demo runs the exchange of make demo.
Users: kmember (group kelvane, may use the nodes) and kother (may not): su kmember
The module is $KELVANE_KO (rmmod kelvane; insmod $KELVANE_KO nbr_channels=N).
$(brought)
Leave with exit or Ctrl-D (the VM powers off); Ctrl-A X stops qemu at once.

EOT
# A shell of its own session on the console, with the console as its
# controlling terminal (so Ctrl-C reaches its programs).
setsid cttyhack sh -l </dev/console >/dev/console 2>&1
kelvane_loaded && rmmod kelvane
