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

# The numbers a 32-bit and a 64-bit program compute: only the three
# commands whose records hold an address may differ (the node runs every
# other one as it is), and these must.
if n32=$("$compat/bin/kelvane-ioctl-numbers" 2>&1) && n64=$(/bin/kelvane-ioctl-numbers 2>&1); then
	differ= shown=
	while read -r name v32; do
		v64=$(echo "$n64" | sed -n "s/^$name //p")
		[ "$v32" = "$v64" ] || differ="$differ $name"
		shown="$shown $name $v32/$v64"
	done <<EOT
$n32
EOT
	echo "KVM NOTE 45-compat: numbers (32-bit/64-bit):$shown"
	check_eq "ioctl-numbers" " WRITE READ READ_CHUNK" "$differ"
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
