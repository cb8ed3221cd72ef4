# The only step of the count-trace VM: the trace, then the kernel's own
# reports (RCU stall lines) beside it.
insmod /lib/modules/kelvane/test/count_trace.ko
dmesg | grep -a 'count-trace\|rcu'
pass trace
