# The command fuzzer's harness through the real nodes (kelvane-node-fuzz,
# fuzz/node_driver.cpp): every input of the fuzz corpus, then random
# command scripts from a printed seed for a fixed time, each input loading
# the module, driving its nodes with ioctl and poll against the harness's
# model of the store, and unloading it. The kernel log each batch caused is
# judged right after it (KASAN, KFENCE, UBSAN and the object debugger
# report there). NODE_FUZZ_SECONDS (the random part's time, default 60) and
# NODE_FUZZ_SEED come from /lib/vm/node-fuzz.env when build.sh packed one.

[ -f /lib/vm/node-fuzz.env ] && . /lib/vm/node-fuzz.env
seconds=${NODE_FUZZ_SECONDS:-60}
seed=${NODE_FUZZ_SEED:-$(date +%s)}
corpus=$(ls /lib/vm/fuzz-corpus/* 2>/dev/null)
if [ -z "$corpus" ] || ! command -v kelvane-node-fuzz >/dev/null; then
	fail "present" "no fuzz corpus or no kelvane-node-fuzz in this image"
	exit 0
fi

# judge BATCH: the kernel log since the last call must hold no report.
log_seen=$(wc -c </tmp/kmsg)
judge() {
	sleep 1 # the log reader copies once a second
	tail -c +$((log_seen + 1)) /tmp/kmsg >/tmp/node-fuzz.kmsg
	log_seen=$((log_seen + $(wc -c </tmp/node-fuzz.kmsg)))
	if awk -f /lib/vm/kernel-reports.awk /tmp/node-fuzz.kmsg >/tmp/node-fuzz.reports; then
		pass "$1/kernel-log"
	else
		fail "$1/kernel-log" "the kernel reported problems:"
		head -n 80 /tmp/node-fuzz.reports
	fi
}

# batch NAME ARGS...: one run of the driver; a failed check leaves its
# input, shown in hex to be replayed (kelvane-node-fuzz FILE).
batch() {
	local name=$1 rc
	shift
	kelvane-node-fuzz "$@" >/tmp/node-fuzz.out 2>&1
	rc=$?
	grep '^node-fuzz:' /tmp/node-fuzz.out | sed "s/^/$name: /"
	if [ "$rc" = 0 ]; then
		pass "$name"
	else
		fail "$name" "status $rc: $(grep -v '^node-fuzz:' /tmp/node-fuzz.out | tail -n 3 | tr '\n' ' ')"
		echo "---- the input that failed (hex):"
		od -An -tx1 -v /tmp/node-fuzz-input | head -n 40
		kelvane_loaded && rmmod kelvane 2>/dev/null
	fi
	judge "$name"
}

# shellcheck disable=SC2086 # one word per corpus file
batch corpus $corpus
# shellcheck disable=SC2086
batch "random" --seed "$seed" --seconds "$seconds" $corpus
