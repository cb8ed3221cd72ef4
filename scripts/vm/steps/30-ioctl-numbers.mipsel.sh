# The control command numbers, as user programs compute them from
# <kelvane/ioctl.h> with this platform's macros, against the fixed table of
# the 32-bit MIPS ABI (/lib/vm/ioctl-numbers.expected).

if ! out=$(kelvane-ioctl-numbers 2>&1); then
	fail "run" "kelvane-ioctl-numbers failed: $out"
	exit 0
fi
while read -r name value; do
	case $name in '' | '#'*) continue ;; esac
	got=$(echo "$out" | sed -n "s/^$name //p")
	check_eq "$name" "$value" "$got"
done </lib/vm/ioctl-numbers.expected
