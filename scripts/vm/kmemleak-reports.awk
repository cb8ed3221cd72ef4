# scripts/vm/kmemleak-reports.awk - judges what /sys/kernel/debug/kmemleak
# lists after a scan: one verdict per reported block. A block fails when a
# frame of its allocation backtrace is ours: a function of the store or of
# a test module while it is loaded ("[kelvane...]", kelvane_*, kelvane::*
# mangled), or a bare address, which is what a frame shows once its code is
# gone (an unloaded module, a module's init code); only our modules are
# ever loaded in the KASAN VM, so such a frame is ours. Other blocks (the
# core kernel's own, or that kmemleak cannot follow) are notes.
#
# Prints "kmemleak: FAIL:" or "kmemleak: NOTE: not ours:" and the block;
# exits 1 if a block failed.
#
# Usage: awk -f kmemleak-reports.awk KMEMLEAK-LISTING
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
BEGIN { bad = 0 }
/^unreferenced object/ { flush(); text = $0; next }
text != "" {
	text = text "\n" $0
	if ($0 ~ /\[kelvane[A-Za-z0-9_]*\]/ || $0 ~ /kelvane_[A-Za-z0-9_]*\+0x/ || $0 ~ /_ZN[0-9A-Za-z_]*7kelvane/ ||
	    $0 ~ /\] 0x[0-9a-f]+$/)
		mine = 1
}
END { flush(); exit bad > 0 }
