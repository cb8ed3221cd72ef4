#!/usr/bin/env bash
# Builds libkelvane-client (the real-node transport) as a static archive
# for a target and, beside it, its test as a VM suite:
#
#   client/build-static.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf
#     build/kernel/<arch>/client/libkelvane-client.a  linked by kelvanectl and
#                                                    the contract suite
#     build/kernel/<arch>/suites/client-test          client/tests/client_test.c
#     build/kernel/<arch>/suites/client-test.channels its channel count (2)
#     build/kernel/<arch>/bin/kelvane-c-reader       examples/c-reader and
#     build/kernel/<arch>/bin/kelvane-cpp-reader     examples/cpp-reader, which
#                                                    kelvanectl's VM exchange runs
#
# CC overrides the compiler (default gcc, or mipsel-linux-gnu-gcc), CXX the
# C++ one for the C++ reader (g++, mipsel-linux-gnu-g++); AR
# likewise (ar, mipsel-linux-gnu-ar).
set -euo pipefail

arch=${1:?usage: build-static.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
case $arch in
x86_64 | x86_64-debug | x86_64-kasan) cc=${CC:-gcc} cxx=${CXX:-g++} ar=${AR:-ar} ;;
mipsel | mipsel-4.9) cc=${CC:-mipsel-linux-gnu-gcc} cxx=${CXX:-mipsel-linux-gnu-g++} ar=${AR:-mipsel-linux-gnu-ar} ;;
arm64) cc=${CC:-aarch64-linux-gnu-gcc} cxx=${CXX:-aarch64-linux-gnu-g++} ar=${AR:-aarch64-linux-gnu-ar} ;;
armhf) cc=${CC:-arm-linux-gnueabihf-gcc} cxx=${CXX:-arm-linux-gnueabihf-g++} ar=${AR:-arm-linux-gnueabihf-ar} ;;
*) echo "build-static.sh: unknown architecture '$arch'" >&2; exit 1 ;;
esac
out=${KELVANE_STATIC_OUT:-$top/build/kernel/$arch} # another folder: scripts/vm/build-compat.sh
lib=$out/client/libkelvane-client.a
mkdir -p "$out/client" "$out/suites"
flags=(-std=gnu99 -O2 -Wall -Wextra -Wshadow -Werror -I"$top/include")

stale() { # TARGET SOURCES...: TARGET is missing or older than a source or a header
	local target=$1
	shift
	[ ! -e "$target" ] || [ -n "$(find "$@" "$top/include" -newer "$target" \( -name '*.[ch]' -o -name '*.a' \))" ]
}

if stale "$lib" "$here"/*.c "$here"/*.h; then
	echo "build-static.sh: building libkelvane-client for $arch"
	for src in client transport_node; do
		"$cc" "${flags[@]}" -c -o "$out/client/$src.o" "$here/$src.c"
	done
	rm -f "$lib.tmp"
	"$ar" rcs "$lib.tmp" "$out/client/client.o" "$out/client/transport_node.o"
	mv "$lib.tmp" "$lib"
fi

suite=$out/suites/client-test
if stale "$suite" "$here"/tests/*.[ch] "$lib"; then
	"$cc" "${flags[@]}" -static -pthread -o "$suite.tmp" \
		"$here/tests/client_test.c" "$here/tests/setup_node.c" "$lib"
	mv "$suite.tmp" "$suite"
fi
# The README's reader programs, as a user builds them, for the VM.
mkdir -p "$out/bin"
if stale "$out/bin/kelvane-c-reader" "$top/examples/c-reader" "$lib"; then
	"$cc" "${flags[@]}" -static -o "$out/bin/kelvane-c-reader" "$top/examples/c-reader/main.c" "$lib"
fi
if [ ! -e "$out/bin/kelvane-cpp-reader" ] || [ -n "$(find "$top/examples/cpp-reader" "$top/include" "$lib" \
	-newer "$out/bin/kelvane-cpp-reader" \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.a' \))" ]; then
	"$cxx" -std=c++17 -O2 -Wall -Wextra -Werror -I"$top/include" -static -o "$out/bin/kelvane-cpp-reader" \
		"$top/examples/cpp-reader/main.cpp" "$lib"
fi
# The VM loads the module with this many channels before the suite runs.
echo 2 >"$suite.channels"
echo "build-static.sh: $lib, $suite"
