# After every other step, with the module and the test modules unloaded:
# a kmemleak scan must find no block of ours (the judge,
# kmemleak-reports.awk, says which are). Blocks the core kernel leaks, or
# that kmemleak cannot follow, are shown as notes and not judged.

kl=/sys/kernel/debug/kmemleak
if kelvane_loaded; then
	fail "unloaded" "kelvane is still loaded"
	exit 0
fi
# Blocks younger than 5 s are never reported: the last step's may be.
sleep 6
# Two scans: a block seen unreferenced once may still be on its way out.
if ! echo scan >"$kl" 2>/tmp/kmemleak.err || ! { sleep 1; echo scan >"$kl"; } 2>>/tmp/kmemleak.err; then
	fail "scan" "kmemleak refused to scan (disabled?): $(cat /tmp/kmemleak.err)"
	exit 0
fi
pass "scan"
cat "$kl" >/tmp/kmemleak.txt
# One verdict per reported block: FAIL when a backtrace frame is ours.
awk -f /lib/vm/kmemleak-reports.awk /tmp/kmemleak.txt >/tmp/kmemleak.verdict
rc=$?
notes=$(grep -c '^kmemleak: NOTE' /tmp/kmemleak.verdict)
[ "$notes" = 0 ] || echo "kelvane-kmemleak: NOTE $notes block(s) of the kernel's own reported, not judged"
if [ "$rc" = 0 ]; then
	pass "nothing-of-ours"
else
	fail "nothing-of-ours" "kmemleak reports $(grep -c '^kmemleak: FAIL' /tmp/kmemleak.verdict) block(s) of ours:"
	head -n 60 /tmp/kmemleak.verdict
fi
