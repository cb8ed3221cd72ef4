#!/usr/bin/env bash
# `make vm-shell ARCH=x86_64|mipsel`: boots that test VM with kelvane.ko
# loaded, kelvanectl on PATH and node permissions from the module's udev
# rule, and leaves you at a shell on its console (standard input and output
# are this terminal). Installs what the architecture needs first.
set -euo pipefail
arch=${1:?usage: shell.sh x86_64|mipsel}
top=$(cd "$(dirname "$0")/../.." && pwd)
logs=$top/build/vm-shell
mkdir -p "$logs"
case $arch in
x86_64 | mipsel) ;;
*) echo "vm-shell: ARCH must be x86_64 or mipsel, not '$arch'" >&2; exit 2 ;;
esac
run() { # run MESSAGE LOG COMMAND...
	local msg=$1 log=$2
	shift 2
	echo "$msg (details: ${log#"$top"/})"
	"$@" >"$log" 2>&1 || { echo "vm-shell: failed; the end of ${log#"$top"/}:" >&2; tail -n 25 "$log" >&2; exit 1; }
}
run "installing packages for $arch (once, a minute or two)…" "$logs/deps-$arch.log" \
	"$top/scripts/kernel-deps.sh" "$arch"
if [ "$arch" = mipsel ]; then
	run "building the MIPS VMs' qemu (once, a few minutes)…" "$logs/qemu-mips.log" \
		"$top/scripts/vm/qemu-mips.sh"
fi
run "building kelvane.ko and kelvanectl for $arch…" "$logs/build-$arch.log" \
	sh -c '"$1/tools/kelvanectl/build-static.sh" "$2" &&
		VM_STEPS_DIR="$1/scripts/vm/shell" "$1/scripts/vm/build.sh" "$2"' sh "$top" "$arch"
echo "booting the $arch VM (software emulation: the shell comes up in about 10 s)…"
VM_INTERACTIVE=1 exec "$top/scripts/vm/boot.sh" "$arch"
