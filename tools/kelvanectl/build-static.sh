#!/usr/bin/env bash
# Builds kelvanectl as one static program for a target and, beside it, the
# VM suite: vm-test.sh with that program appended, one self-contained file
# (the VM image packs single files from build/kernel/<arch>/suites/).
#
#   tools/kelvanectl/build-static.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf
#     build/kernel/<arch>/bin/kelvanectl              the program
#     build/kernel/<arch>/suites/kelvanectl-exchange  the suite
#     build/kernel/<arch>/suites/kelvanectl-exchange.channels  its channel count
#
# CXX overrides the compiler (default g++, or mipsel-linux-gnu-g++).
set -euo pipefail

arch=${1:?usage: build-static.sh x86_64|x86_64-debug|x86_64-kasan|mipsel|mipsel-4.9|arm64|armhf}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
case $arch in
x86_64 | x86_64-debug | x86_64-kasan) cxx=${CXX:-g++} ;;
mipsel | mipsel-4.9) cxx=${CXX:-mipsel-linux-gnu-g++} ;;
arm64) cxx=${CXX:-aarch64-linux-gnu-g++} ;;
armhf) cxx=${CXX:-arm-linux-gnueabihf-g++} ;;
*) echo "build-static.sh: unknown architecture '$arch'" >&2; exit 1 ;;
esac
out=${KELVANE_STATIC_OUT:-$top/build/kernel/$arch} # another folder: scripts/vm/build-compat.sh
mkdir -p "$out/bin" "$out/suites"

# The nodes are libkelvane-client's, built for the same target.
"$top/client/build-static.sh" "$arch" >/dev/null
lib=$out/client/libkelvane-client.a

# serve's page (the same files for every target).
assets=$out/web_assets.cpp
if [ ! -f "$assets" ] || [ -n "$(find "$here/web" "$top/scripts/build-serve-page.sh" -newer "$assets")" ]; then
	"$top/scripts/build-serve-page.sh" "$top/build/serve-page" "$assets"
fi

bin=$out/bin/kelvanectl
srcs=("$here"/args.cpp "$here"/fields.cpp "$here"/format.cpp "$here"/mcap.cpp "$here"/commands.cpp "$here"/main.cpp
	"$here"/transport_real.cpp "$here"/serve.cpp "$here"/ws.cpp "$assets")
if [ ! -x "$bin" ] || [ "$lib" -nt "$bin" ] || [ "$assets" -nt "$bin" ] ||
	[ -n "$(find "$here" "$top/include" -newer "$bin" \( -name '*.cpp' -o -name '*.h' \))" ]; then
	echo "build-static.sh: building kelvanectl for $arch"
	"$cxx" -std=c++17 -O2 -static -Wall -Wextra -Wshadow -I"$here" -I"$top/include" \
		-o "$bin.tmp" "${srcs[@]}" "$lib"
	mv "$bin.tmp" "$bin"
fi

suite=$out/suites/kelvanectl-exchange
size=$(wc -c <"$bin" | tr -d ' ')
{
	sed "s/^KELVANECTL_PAYLOAD_SIZE=0\$/KELVANECTL_PAYLOAD_SIZE=$size/" "$here/vm-test.sh"
	cat "$bin"
} >"$suite.tmp"
chmod 0755 "$suite.tmp"
mv "$suite.tmp" "$suite"
# The VM loads the module with this many channels before the suite runs.
echo 2 >"$suite.channels"
echo "build-static.sh: $bin, $suite"
