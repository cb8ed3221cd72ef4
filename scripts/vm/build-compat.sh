#!/usr/bin/env bash
# Builds the 32-bit programs that a 64-bit VM runs against the module's
# 32-bit entry (steps/45-compat.sh): static i386 programs for the x86_64 VM,
# static armhf ones for the arm64 VM, all into OUT/compat/:
#
#   image/bin/kelvanectl, kelvane-c-reader, kelvane-cpp-reader,
#             kelvane-ioctl-numbers         (and, x86_64: kelvane-node-fuzz)
#   image/suites/client-test(.channels)     client/tests/client_test.c
#   image/suites/kelvanectl-exchange(.channels)  tools/kelvanectl/vm-test.sh
#   image/suites/kelvane-contract           tests/contract/ (kernel transport)
#
# build.sh packs image/ as /lib/vm/compat. The objects and libraries made
# on the way stay in OUT/compat/ (client/build-static.sh and
# tools/kelvanectl/build-static.sh with KELVANE_STATIC_OUT pointing there).
#
# Usage: scripts/vm/build-compat.sh x86_64|arm64 OUT
set -euo pipefail

arch=${1:?usage: build-compat.sh x86_64|arm64 OUT}
out=${2:?usage: build-compat.sh x86_64|arm64 OUT}
top=$(cd "$(dirname "$0")/../.." && pwd)
case $arch in
x86_64) cross=i686-linux-gnu- ;;
arm64) cross=arm-linux-gnueabihf- ;;
*) echo "build-compat.sh: no 32-bit programs for '$arch'" >&2; exit 1 ;;
esac
cc=${cross}gcc cxx=${cross}g++
command -v "$cc" >/dev/null && command -v "$cxx" >/dev/null ||
	{ echo "build-compat.sh: no $cc/$cxx: run scripts/kernel-deps.sh" >&2; exit 1; }
dir=$out/compat
image=$dir/image
mkdir -p "$image/bin" "$image/suites"

# The client library, its test and the reader programs, then kelvanectl and
# its exchange: the 64-bit VM's own recipes with the 32-bit compilers.
# gcc's notes on the armhf calling convention (-Wpsabi: "parameter passing
# ... changed in GCC 7.1") concern mixing objects of old compilers and are
# no fault here: the compilers' messages are shown only when they hold more.
shown() { # COMMAND...: runs it with the messages shown as described
	local r=0
	"$@" >/dev/null 2>"$dir/build.err" || r=$?
	if [ "$r" != 0 ] || grep -q -E 'warning:|error:' "$dir/build.err"; then
		cat "$dir/build.err" >&2
	fi
	return "$r"
}
export KELVANE_STATIC_OUT=$dir CC=$cc CXX=$cxx AR=${cross}ar
shown "$top/client/build-static.sh" "$arch"
shown "$top/tools/kelvanectl/build-static.sh" "$arch"
unset KELVANE_STATIC_OUT CC CXX AR
lib=$dir/client/libkelvane-client.a

newer() { # TARGET SOURCES...: TARGET is missing or older than a source
	local target=$1
	shift
	[ ! -e "$target" ] || [ -n "$(find "$@" -newer "$target" \( -name '*.[ch]' -o -name '*.cpp' -o -name '*.a' \))" ]
}

# The contract suite through the real nodes, as build.sh makes it.
contract=$top/tests/contract
bin=$dir/suites/kelvane-contract
if newer "$bin" "$contract" "$top/include" "$lib"; then
	srcs=()
	for src in "$contract"/*.cpp; do
		case $(basename "$src") in transport_*) continue ;; esac
		srcs+=("$src")
	done
	shown $cxx -std=gnu++17 -O2 -static -pthread -Wall -Wextra -I"$top" -I"$top/include" \
		-o "$bin.tmp" "${srcs[@]}" "$contract/transport_linux.cpp" "$lib"
	mv "$bin.tmp" "$bin"
fi

# The command numbers as a 32-bit program computes them.
numbers=$dir/bin/kelvane-ioctl-numbers
if newer "$numbers" "$top/scripts/vm/progs/ioctl_numbers.c" "$top/include"; then
	$cc -static -O2 -Wall -Wextra -Werror -I"$top/include" -o "$numbers" "$top/scripts/vm/progs/ioctl_numbers.c"
fi

# x86_64: the fuzz harness through the nodes, to replay the corpus.
if [ "$arch" = x86_64 ]; then
	nf=$dir/bin/kelvane-node-fuzz
	if newer "$nf" "$top/fuzz" "$top/include"; then
		$cxx -std=gnu++17 -O2 -static -Wall -Wextra -Werror -DKELVANE_REAL_NODES -I"$top" \
			-I"$top/include" -o "$nf.tmp" "$top/fuzz/commands_fuzz.cpp" "$top/fuzz/node_driver.cpp"
		mv "$nf.tmp" "$nf"
	fi
fi

rm -rf "$image"
mkdir -p "$image/bin" "$image/suites"
for p in kelvanectl kelvane-c-reader kelvane-cpp-reader kelvane-ioctl-numbers kelvane-node-fuzz; do
	[ -x "$dir/bin/$p" ] && cp "$dir/bin/$p" "$image/bin/"
done
for s in client-test kelvanectl-exchange kelvane-contract; do
	cp "$dir/suites/$s" "$image/suites/"
	[ -f "$dir/suites/$s.channels" ] && cp "$dir/suites/$s.channels" "$image/suites/"
done
echo "build-compat.sh: $image ($cc)"
