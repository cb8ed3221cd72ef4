# The typical exchange on the real module, for `make demo`: two kelvanectl
# processes over /dev/kelvane0 (tools/kelvanectl/demo.sh), ending with the
# DUMP lines from the kernel log.
if out=$(load_kelvane 1 2>&1); then
	pass "load"
	take_log >/dev/null
	echo
	if kelvanectl-demo; then
		pass "exchange"
	else
		fail "exchange" "the demo script failed"
	fi
	echo
	check "unload" unload_kelvane
else
	fail "load" "insmod failed: $out"
fi
