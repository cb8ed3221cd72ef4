# Test modules: each /lib/modules/kelvane/test/NAME.ko calls the store's
# exported functions from its init, with kelvane loaded (4 channels), and
# reports through the kernel log, one line per check:
#   kelvane-ktest: PASS <check>
#   kelvane-ktest: FAIL <check>: <why>
# and last "kelvane-ktest: END". Its init returns 0; it is unloaded after.
# Parameters for a module come from /lib/vm/testmod-args, lines
# "NAME ARGS..." (scripts/vm/build.sh writes it per architecture).

found=0
for ko in "$TESTMOD_DIR"/*.ko; do
	[ -e "$ko" ] || continue
	found=1
	name=$(basename "$ko" .ko)
	if ! out=$(load_kelvane 4 2>&1); then
		fail "$name/load" "insmod kelvane failed: $out"
		continue
	fi
	take_log >/dev/null
	args=$(sed -n "s/^$name[[:space:]][[:space:]]*//p" /lib/vm/testmod-args 2>/dev/null | head -n 1)
	# shellcheck disable=SC2086 # ARGS are separate module parameters
	if out=$(insmod "$ko" $args 2>&1); then
		take_log >/tmp/ktest.log
		sed -n 's/.*kelvane-ktest: PASS \(.*\)$/KTEST PASS '"$STEP\/$name"'\/\1/p;
			s/.*kelvane-ktest: FAIL \(.*\)$/KTEST FAIL '"$STEP\/$name"'\/\1/p' /tmp/ktest.log
		if grep -q 'kelvane-ktest: END' /tmp/ktest.log; then
			pass "$name/end"
		else
			fail "$name/end" "no END line; last lines: $(tail -n 5 /tmp/ktest.log | tr '\n' ' ')"
		fi
		check "$name/unload" rmmod "$name"
	else
		fail "$name/insmod" "$out"
	fi
	check "$name/unload-kelvane" unload_kelvane
done
[ "$found" = 1 ] || skip "modules" "no test module in this image"
