# 32-bit programs on the 64-bit kernel (x86_64: i386, arm64: armhf, from
# scripts/vm/build-compat.sh in /lib/vm/compat): the command numbers they
# compute, the suites of steps/40-suites.sh built for 32 bits (the client
# library's test, kelvanectl's exchange, the contract suite) and, where
# packed, the fuzz corpus replayed through the nodes. Every command of
# theirs goes through the module's 32-bit entry. Other VMs have none.

compat=/lib/vm/compat
t_start=$(cut -d" " -f1 /proc/uptime)
if [ ! -d "$compat" ]; then
	case $(cat /lib/vm/arch) in
	x86_64 | arm64) fail "present" "no 32-bit programs in this image" ;;
	esac
	exit 0
fi
PATH=$compat/bin:$PATH
export PATH

# The numbers, beside the 64-bit program's, for the record.
if n32=$("$compat/bin/kelvane-ioctl-numbers" 2>&1) && n64=$(/bin/kelvane-ioctl-numbers 2>&1); then
	echo "$n32" | while read -r name value; do
		echo "KVM NOTE ioctl $(uname -m) $name 64-bit $(echo "$n64" | sed -n "s/^$name //p") 32-bit $value"
	done
	pass "ioctl-numbers"
else
	fail "ioctl-numbers" "kelvane-ioctl-numbers failed: $n32 $n64"
fi

SUITES_DIR=$compat/suites
. /lib/vm/steps/40-suites.sh

t_fuzz=$(cut -d" " -f1 /proc/uptime)
# The fuzz corpus through the 32-bit entry: replay only, as steps/80-node-fuzz.
corpus=$(ls /lib/vm/fuzz-corpus/* 2>/dev/null)
if [ -x "$compat/bin/kelvane-node-fuzz" ]; then
	if [ -z "$corpus" ]; then
		fail "fuzz-corpus" "no fuzz corpus in this image"
	elif "$compat/bin/kelvane-node-fuzz" $corpus >/tmp/compat-fuzz.out 2>&1; then
		grep '^node-fuzz:' /tmp/compat-fuzz.out
		pass "fuzz-corpus"
	else
		fail "fuzz-corpus" "$(tail -n 3 /tmp/compat-fuzz.out | tr '\n' ' ')"
		echo "---- the input that failed (hex):"
		od -An -tx1 -v /tmp/node-fuzz-input | head -n 40
		kelvane_loaded && rmmod kelvane 2>/dev/null
	fi
fi
awk -v a="$t_start" -v f="$t_fuzz" -v b="$(cut -d" " -f1 /proc/uptime)" \
	'BEGIN { printf "KVM NOTE 45-compat: %.1f s (suites %.1f s, corpus %.1f s)\n", b - a, f - a, b - f }'
