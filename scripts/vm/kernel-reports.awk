# scripts/vm/kernel-reports.awk - finds the kernel's reports of faults in a
# kernel log and judges them. Reads /dev/kmsg records (in the VM, busybox
# awk) or a console log with printk times (on the host, scripts/vm/boot.sh).
#
# Every BUG:, WARNING:, Oops, call trace, general protection fault, hung
# task, RCU stall or UBSAN report fails: lockdep's splats ("possible
# circular locking dependency", "inconsistent lock state"), "sleeping
# function called from invalid context" and "scheduling while atomic" are
# all among them. A data-race report of KCSAN ("BUG: KCSAN: ...", up to its
# closing ===== line) fails only when one of its frames is the store's or a
# test module's code ("[kelvane...]" after a frame, kelvane_* or
# kelvane::*); the core kernel's own races are printed as notes, since they
# are not ours to fix and would fail every run.
#
# Prints "kernel-reports: FAIL: <title>" and the report, or
# "kernel-reports: NOTE: <title>"; exits 1 if anything failed.
#
# Usage: awk -f kernel-reports.awk LOG...

function strip(line) {
	sub(/^[0-9]+,[0-9]+,[0-9]+,[^;]*;/, "", line) # /dev/kmsg record prefix
	sub(/^\[ *[0-9]+\.[0-9]+\] /, "", line) # printk time
	return line
}

function ours(line) {
	return line ~ /\[kelvane[A-Za-z0-9_]*\]/ || line ~ /(^|[ \t(])kelvane_[A-Za-z0-9_]*\+0x/ ||
	    line ~ /_ZN[0-9A-Za-z_]*7kelvane/ || line ~ /kelvane::/
}

function trigger(line) {
	return line ~ /BUG:|WARNING:|Oops|Call Trace|general protection|INFO: task .* blocked for more than|detected stalls? on CPU|UBSAN:/
}

function end_race() {
	if (!in_race)
		return
	in_race = 0
	if (race_ours) {
		failed++
		print "kernel-reports: FAIL: " race_title " (a frame is the module's)"
		print race_text
	} else {
		notes++
		print "kernel-reports: NOTE: " race_title " (no frame of the module's; not judged)"
	}
}

BEGIN {
	failed = 0
	notes = 0
	in_race = 0
	show = 0
	shown = 0
}

{
	line = strip($0)
	# This script's own lines, copied to the console by the VM, and the
	# host's result lines are not reports.
	if (line ~ /^kernel-reports: / || line ~ /^KTEST /)
		next
	if (line ~ /BUG: KCSAN:/) {
		end_race()
		in_race = 1
		race_title = line
		race_text = line
		race_lines = 1
		race_ours = ours(line)
		next
	}
	if (in_race) {
		if (line ~ /^=+$/) {
			end_race()
			next
		}
		if (race_lines < 80) {
			race_text = race_text "\n" line
			race_lines++
		}
		if (ours(line))
			race_ours = 1
		# Another CPU's report may cut into this one.
		if (!trigger(line))
			next
	}
	if (trigger(line)) {
		failed++
		# The first three reports are shown: five lines before, forty after.
		if (show == 0 && shown < 3) {
			shown++
			print "kernel-reports: FAIL: " line
			for (i = 5; i >= 1; i--)
				if ((NR - i) in prev)
					print prev[NR - i]
			print line
			show = 41
		}
	}
	if (show > 0) {
		if (show <= 40)
			print line
		show--
	}
	prev[NR] = line
	delete prev[NR - 5]
}

END {
	end_race()
	if (failed)
		print "kernel-reports: " failed " report line(s) failed, " notes " note(s)"
	exit failed > 0
}
