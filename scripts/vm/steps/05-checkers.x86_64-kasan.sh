# The KASAN kernel's checkers are armed before the store runs: KASAN came up
# at boot, KFENCE samples, kmemleak records (and forgets what the boot
# left, so the scan at the end sees only what came after), the object
# debugger tracks, and freed pages are poisoned. A kernel whose checker
# fell silent would pass everything.

check "debugfs" mount -t debugfs debugfs /sys/kernel/debug
check "kasan-on" grep -q 'KernelAddressSanitizer initialized' /tmp/boot.log
check_eq "kfence-on" "enabled: 1" "$(grep '^enabled:' /sys/kernel/debug/kfence/stats 2>&1)"
check "kmemleak-on" sh -c 'echo clear >/sys/kernel/debug/kmemleak'
check "debug-objects-on" test -e /sys/kernel/debug/debug_objects/stats
check "page-poison-on" grep -qw page_poison=1 /proc/cmdline
