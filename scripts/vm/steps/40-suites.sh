# User-space suites against the real device nodes: every program in
# /lib/vm/suites (or $SUITES_DIR: steps/45-compat.sh) runs once and its
# exit status is its result; its own output goes to the console, its time
# to the end line. A suite loads and unloads the module itself
# (KELVANE_KO and KELVANE_MODULE name it; insmod and rmmod are on PATH), unless NAME.channels
# beside it gives a channel count: then it starts with the module loaded
# with that count (KELVANE_PRELOADED=1) and is unloaded after. Either way
# the module must be unloadable afterwards (a suite that leaks an open node
# fails here), and the kernel log it caused is shown when it fails.

found=0
for suite in "${SUITES_DIR:-/lib/vm/suites}"/*; do
	[ -x "$suite" ] && [ -f "$suite" ] || continue
	found=1
	name=$(basename "$suite")
	preloaded=0
	if [ -f "$suite.channels" ]; then
		if ! out=$(load_kelvane "$(cat "$suite.channels")" 2>&1); then
			fail "$name/load" "insmod kelvane failed: $out"
			continue
		fi
		preloaded=1
	fi
	take_log >/dev/null
	echo "KVM SUITE $name begin"
	t0=$(cut -d" " -f1 /proc/uptime)
	KELVANE_KO=$KELVANE_KO KELVANE_MODULE=$KELVANE_KO KELVANE_PRELOADED=$preloaded timeout "${SUITE_TIMEOUT:-900}" "$suite"
	rc=$?
	echo "KVM SUITE $name end (status $rc, $(awk -v a="$t0" -v b="$(cut -d" " -f1 /proc/uptime)" 'BEGIN { printf "%.1f", b - a }') s)"
	if [ "$rc" = 0 ]; then
		pass "$name"
	else
		fail "$name" "exit status $rc"
		echo "---- kernel log during $name (last 40 lines):"
		take_log | tail -n 40
	fi
	if kelvane_loaded; then
		check "$name/unload" unload_kelvane
	fi
done
[ "$found" = 1 ] || skip "suites" "no suite in this image"
