# After every other step: lockdep turns itself off at its first report, or
# when its tables overflow; either way the run before was only partly
# checked, so the debug kernel's run fails here too.

check_eq "lockdep-still-on" 1 "$(sed -n 's/^ *debug_locks: *\([0-9]*\)$/\1/p' /proc/lockdep_stats 2>&1)"
check_eq "kcsan-still-on" "enabled: 1" "$(grep '^enabled:' /sys/kernel/debug/kcsan 2>&1)"
