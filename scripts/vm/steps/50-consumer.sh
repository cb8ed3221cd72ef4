# The example consumer module (examples/kernel-consumer), built against
# kelvane as installed by make module-install: it loads against the real
# module, subscribes with a data callback, reads with every mode and a
# chunk, and unsubscribes at rmmod. Its log lines are checked for the
# values the exchange must give.
ko=/lib/modules/kelvane/kelvane_consumer.ko
if [ ! -f "$ko" ]; then
	skip "consumer" "no example consumer in this image"
elif ! out=$(load_kelvane 1 2>&1); then
	fail "load" "insmod kelvane failed: $out"
else
	take_log >/dev/null
	check_eq "version" "0.9.0" "$(cat /sys/module/kelvane/version 2>&1)"
	check "insmod" insmod "$ko"
	check_not "holds-kelvane" rmmod kelvane
	check "rmmod" rmmod kelvane_consumer
	take_log | sed -n 's/.*kelvane_consumer: //p' >/tmp/consumer.log
	# "LINE" must appear exactly as the consumer prints it.
	while IFS= read -r want; do
		grep -qxF "$want" /tmp/consumer.log && pass "log/$want" ||
			fail "log/$want" "missing; the consumer said: $(tr '\n' '|' </tmp/consumer.log)"
	done <<'LINES'
wrote 10 at 1.000000: 1 subscriber(s)
callback channel 0 at 3.000000 value 30
oldest 1.000000 value 10 newer yes
latest 3.000000 value 30 newer no
closest to 2.4 2.000000 value 20 newer yes
next 3.000000 value 30 newer no
next: -11 once caught up
chunk slot 2 1.000000 value 10
chunk slot 3 2.000000 value 20
chunk 0 before, 2 after, newer yes
callbacks 3
unsubscribed: 0
LINES
	check "unload" unload_kelvane
fi
