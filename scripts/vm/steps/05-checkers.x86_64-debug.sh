# The debug kernel's checkers are armed before the store runs: lockdep
# validates (debug_locks 1), KCSAN watches, and the sleep checker is built
# in. A kernel whose checker fell silent would pass everything.

check_eq "lockdep-on" 1 "$(sed -n 's/^ *debug_locks: *\([0-9]*\)$/\1/p' /proc/lockdep_stats 2>&1)"
check "debugfs" mount -t debugfs debugfs /sys/kernel/debug
check_eq "kcsan-on" "enabled: 1" "$(grep '^enabled:' /sys/kernel/debug/kcsan 2>&1)"
