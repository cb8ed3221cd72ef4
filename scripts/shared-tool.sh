#!/usr/bin/env bash
# Builds one of the third-party checkers whose sources live beside the
# project in ../shared/tools/ (see its README), once: the build is kept
# under build/tools/<tool>-<key>/, where the key is derived from the
# tarball's checksum and this script, so a new tarball or a changed recipe
# builds afresh and anything else reuses the cache.
#
# Usage: scripts/shared-tool.sh genmc|herd7
#   Prints the path of the built program on stdout. Exits 0 when built (or
#   cached); 2, after saying why on stderr, when the tarball is absent (a
#   clone without ../shared): callers skip their step then. Any other
#   failure (checksum mismatch, build error) exits 1.
#   TOOL_JOBS   parallel build jobs (default 4)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
tools=${SHARED_TOOLS:-$root/../shared/tools}
jobs=${TOOL_JOBS:-4}
tool=${1:?usage: shared-tool.sh genmc|herd7}

case $tool in
genmc) tarball=genmc-0.10.3.tar.gz program=genmc ;;
herd7) tarball=herdtools7-7.57.tar.gz program=_build/install/default/bin/herd7 ;;
*)
	echo "shared-tool: unknown tool $tool" >&2
	exit 1
	;;
esac

if [ ! -f "$tools/$tarball" ]; then
	echo "shared-tool: $tools/$tarball is absent; skipping what needs $tool" >&2
	exit 2
fi
sum=$(sha256sum "$tools/$tarball" | cut -d' ' -f1)
expected=$(awk -v f="$tarball" '$2 == f || $2 == "*" f { print $1 }' "$tools/SHA256SUMS")
if [ "$sum" != "$expected" ]; then
	echo "shared-tool: $tarball has checksum $sum, SHA256SUMS says '${expected}'" >&2
	exit 1
fi
key=$( (echo "$sum"; cat "$0") | sha256sum | cut -c1-12)
dir=$root/build/tools/$tool-$key
if [ -f "$dir/built" ]; then
	echo "$dir/src/$program"
	exit 0
fi

# Build tools are Debian packages, installed by the project's own script.
"$root/scripts/install-deps.sh" checkers >&2

rm -rf "$dir"
mkdir -p "$dir/src"
tar -xzf "$tools/$tarball" -C "$dir/src" --strip-components=1
start=$(date +%s)
(
	cd "$dir/src"
	case $tool in
	genmc)
		export PATH=/usr/lib/llvm-14/bin:$PATH
		autoreconf --install
		./configure
		make -j"$jobs"
		;;
	herd7)
		# Version.ml names where herd7 would find its own model files;
		# callers pass them with -I instead, so no install is needed.
		sh ./version-gen.sh "$dir/src"
		dune build -j "$jobs" --profile release herd/herd.exe
		mkdir -p _build/install/default/bin
		ln -sf ../../../default/herd/herd.exe _build/install/default/bin/herd7
		;;
	esac
) >"$dir/build.log" 2>&1 || {
	echo "shared-tool: building $tool failed; see $dir/build.log" >&2
	tail -n 20 "$dir/build.log" >&2
	exit 1
}
echo "shared-tool: built $tool in $(($(date +%s) - start))s ($dir)" >&2
touch "$dir/built"
echo "$dir/src/$program"
