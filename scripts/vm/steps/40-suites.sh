# User-space suites against the real device nodes: every program in
# /lib/vm/suites runs with kelvane loaded (SUITE_CHANNELS channels, 4 by
# default; /lib/vm/suites/NAME.channels overrides it) and its exit status is
# its result. Its own output goes to the console. The module must unload
# afterwards (a suite that leaks an open node fails here), and the kernel
# log it caused is shown when the suite fails.
#
# A suite may load and unload the module itself: KELVANE_KO names it and
# KELVANE_PRELOADED=1 says it is loaded on entry.

found=0
for suite in /lib/vm/suites/*; do
	[ -x "$suite" ] || continue
	found=1
	name=$(basename "$suite")
	channels=4
	[ -f "$suite.channels" ] && channels=$(cat "$suite.channels")
	if ! out=$(load_kelvane "$channels" 2>&1); then
		fail "$name/load" "insmod kelvane failed: $out"
		continue
	fi
	take_log >/dev/null
	echo "KVM SUITE $name begin"
	KELVANE_KO=$KELVANE_KO KELVANE_PRELOADED=1 timeout "${SUITE_TIMEOUT:-600}" "$suite"
	rc=$?
	echo "KVM SUITE $name end (status $rc)"
	if [ "$rc" = 0 ]; then
		pass "$name"
	else
		fail "$name" "exit status $rc"
		take_log | tail -n 40
	fi
	if kelvane_loaded; then
		check "$name/unload" unload_kelvane
	fi
done
[ "$found" = 1 ] || skip "suites" "no suite in this image"
