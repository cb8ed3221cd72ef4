# After every other step, with the module and the test modules unloaded:
# a kmemleak scan must find no block of ours. A leaked block's backtrace
# names the store's or a test module's functions while they are loaded,
# and shows bare addresses once their code is gone (an unloaded module, a
# module's init code): only our modules are ever loaded in this VM, so a
# frame without a symbol is ours too. Blocks the core kernel leaks, or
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
awk '
function flush() {
	if (text == "")
		return
	if (mine) {
		print "kmemleak: FAIL:"
		bad++
	} else {
		print "kmemleak: NOTE: not ours:"
	}
	print text
	text = ""
	mine = 0
}
/^unreferenced object/ { flush(); text = $0; next }
{
	text = text "\n" $0
	if ($0 ~ /\[kelvane[A-Za-z0-9_]*\]/ || $0 ~ /kelvane_[A-Za-z0-9_]*\+0x/ || $0 ~ /_ZN[0-9A-Za-z_]*7kelvane/ ||
	    $0 ~ /\] 0x[0-9a-f]+$/)
		mine = 1
}
END { flush(); exit bad > 0 }
' /tmp/kmemleak.txt >/tmp/kmemleak.verdict
rc=$?
notes=$(grep -c '^kmemleak: NOTE' /tmp/kmemleak.verdict)
[ "$notes" = 0 ] || echo "kelvane-kmemleak: NOTE $notes block(s) of the kernel's own reported, not judged"
if [ "$rc" = 0 ]; then
	pass "nothing-of-ours"
else
	fail "nothing-of-ours" "kmemleak reports $(grep -c '^kmemleak: FAIL' /tmp/kmemleak.verdict) block(s) of ours:"
	head -n 60 /tmp/kmemleak.verdict
fi
