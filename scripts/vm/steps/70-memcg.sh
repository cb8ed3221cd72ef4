# What a node's user makes the kernel hold is charged to its memory cgroup:
# a process in a cgroup v2 group limited to 16 MiB creates a 4 MiB ring
# (the group's usage grows by it, and keeps it after the process is gone),
# is refused a 32 MiB one with -12 while the store stays usable, and gets
# its charge back when the module is unloaded. Rings that kernel code
# creates are the kernel's: a test module loaded from inside the same group
# builds a 64 MiB ring, four times the limit, without charging the group.
# Kernels without memory cgroups (the trimmed kcsan and 4.9 kernels) skip.

cg=/sys/fs/cgroup
if [ ! -e "$cg/cgroup.controllers" ]; then
	mkdir -p "$cg" 2>/dev/null
	mount -t cgroup2 none "$cg" 2>/dev/null
fi
if ! grep -qw memory "$cg/cgroup.controllers" 2>/dev/null; then
	skip "memcg" "this kernel has no cgroup v2 memory controller"
	exit 0
fi
check "enable-memory" sh -c "echo +memory >$cg/cgroup.subtree_control"
grp=$cg/kelvane-limited
mkdir -p "$grp"
limit=$((16 << 20))
check "limit" sh -c "echo $limit >$grp/memory.max"
# No swap in the VM, but a kernel with swap accounting would let the
# group's own pages out instead of failing: none.
[ -e "$grp/memory.swap.max" ] && echo 0 >"$grp/memory.swap.max"

# in_group COMMAND...: runs COMMAND in a child shell that moved itself into
# the group first; the group is empty again when it returns.
in_group() {
	sh -c 'echo $$ >'"$grp"'/cgroup.procs && exec "$@"' in-group "$@"
}
usage() {
	cat "$grp/memory.current"
}
# The group's usage stays near a few pages of slack once its processes are
# gone (per-CPU charge batches are returned lazily).
slack=$((1 << 20))

if ! out=$(load_kelvane 2 2>&1); then
	fail "load" "insmod kelvane failed: $out"
	rmdir "$grp" 2>/dev/null
	exit 0
fi
base=$(usage)

# A 4 MiB ring (1024 slots of 4 KiB) from inside the group: charged to it.
check "create-in-group" in_group kelvanectl create small 4096 1024
after_small=$(usage)
grew=$((after_small - base))
if [ "$grew" -ge $((4 << 20)) ] && [ "$grew" -le $(((4 << 20) + slack)) ]; then
	pass "ring-charged"
else
	fail "ring-charged" "the group grew by $grew bytes for a 4 MiB ring (from $base to $after_small)"
fi

# 32 MiB more is past the limit: -12, and nothing of it stays.
out=$(in_group kelvanectl create big 4096 8192 2>&1)
rc=$?
case "$rc:$out" in
1:*"(ENOMEM)"*) pass "past-limit-enomem" ;;
*) fail "past-limit-enomem" "status $rc: $out" ;;
esac
# The ring is allocated before the name is entered: no record either.
check_eq "past-limit-no-cache" "" "$(kelvanectl ls 2>&1 | awk '$2 == "big"')"
now=$(usage)
if [ "$now" -le $((after_small + slack)) ]; then
	pass "past-limit-uncharged"
else
	fail "past-limit-uncharged" "the group holds $now bytes after the refusal, $after_small before"
fi

# The store stays usable, from the group and from outside it.
check "write-in-group" in_group kelvanectl write small --text in-group --at 1.0
check_eq "read-outside" "1.000000" \
	"$(kelvanectl read small --mode latest 2>&1 | sed -n 's/^timestamp *//p')"
# The refused name takes a ring from a process outside the limit.
check "create-outside" kelvanectl create big 4096 8192
check_eq "created-outside" "allocated 4096 8192" \
	"$(kelvanectl ls 2>&1 | awk '$2 == "big" { print $3, $4, $5 }')"
check_eq "outside-not-charged" 1 "$([ "$(usage)" -le $((after_small + slack)) ] && echo 1 || echo 0)"

# Kernel code's rings are not the group's: kelvane_limits_bytes builds a
# 64 MiB ring from its init, run by insmod inside the group.
ko=$TESTMOD_DIR/kelvane_limits_bytes.ko
if [ -f "$ko" ]; then
	take_log >/dev/null
	check "kernel-ring-in-group" in_group insmod "$ko"
	take_log >/tmp/memcg-ktest.log
	check_eq "kernel-ring-checks" "" \
		"$(sed -n 's/.*kelvane-ktest: FAIL \(.*\)$/\1/p' /tmp/memcg-ktest.log | tr '\n' ' ')"
	check "kernel-ring-end" grep -q 'kelvane-ktest: END' /tmp/memcg-ktest.log
	now=$(usage)
	if [ "$now" -le $((after_small + slack)) ]; then
		pass "kernel-ring-not-charged"
	else
		fail "kernel-ring-not-charged" "the group holds $now bytes after a kernel caller's ring, $after_small before"
	fi
	rmmod kelvane_limits_bytes
else
	skip "kernel-ring" "no kelvane_limits_bytes.ko in this image"
fi

# Unload: the group gets back everything it was charged.
check "unload" unload_kelvane
now=$(usage)
if [ "$now" -le $((base + slack)) ]; then
	pass "unload-uncharges"
else
	fail "unload-uncharges" "the group still holds $now bytes after the unload ($base before the rings)"
fi
check "rmdir" rmdir "$grp"
