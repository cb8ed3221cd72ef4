#!/usr/bin/env bash
# Installs the user-space edition as README.md says (an install-only
# configure: no tests, no benchmarks) into a scratch prefix, checks that
# the shared and static libraries, kelvanectl, the headers and the manual
# pages are there, and builds and runs consumers against it:
#   - the README's C example itself (the first ```c block of "### From C"),
#     with pkg-config, once against the shared library (found through the
#     -rpath the README gives for prefixes ldconfig does not know) and once
#     -static with pkg-config --static (libkelvane.a); neither is run with
#     LD_LIBRARY_PATH;
#   - a C and a C++ consumer through the CMake package.
#
# Usage: scripts/check-install.sh [BUILD_DIR]   (default build/install, made
#        with `cmake --preset install` when it is missing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/install}
work=$top/build/install-check
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in lib/libkelvane.so lib/libkelvane.a bin/kelvanectl include/kelvane/kelvane.h \
	include/kelvane/version.h share/man/man4/kelvane.4 share/man/man9/kelvane.9 \
	share/man/man1/kelvanectl.1; do
	[ -e "$prefix/$f" ] || [ -e "$prefix/${f/lib\//lib64\/}" ] || fail "$f was not installed"
done
# Nothing of the tests or benchmarks comes along.
! grep -E 'gtest|gmock|bench' "$work/install.log" || fail "test or benchmark files installed"
version=$(sed -n 's/^#define KELVANE_VERSION_STRING "\(.*\)"/\1/p' "$top/include/kelvane/version.h")
[ "$("$prefix/bin/kelvanectl" --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -n1)" = "$version" ] ||
	echo "install check: note: kelvanectl --version does not print $version yet" >&2
soname=$(objdump -p "$prefix"/lib*/libkelvane.so | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libkelvane.so.${version%%.*}" ] || fail "soname is '$soname', not libkelvane.so.${version%%.*}"

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kelvane.pc)")
[ "$(pkg-config --modversion kelvane)" = "$version" ] || fail "pkg-config version is not $version"

# The README's example, exactly as printed there.
sed -n '/^### From C$/,/^###/p' "$top/README.md" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' >"$work/app.c"
[ -s "$work/app.c" ] || fail "no C example found in README.md"
libdir=$(pkg-config --variable=libdir kelvane)
# shellcheck disable=SC2046 # pkg-config prints separate flags
cc -o "$work/app" "$work/app.c" $(pkg-config --cflags --libs kelvane) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
cc -static -o "$work/app-static" "$work/app.c" $(pkg-config --static --cflags --libs kelvane)
for app in app app-static; do
	env -u LD_LIBRARY_PATH "$work/$app" >"$work/$app.out" || fail "$app failed"
	grep -q ' 21\.5$' "$work/$app.out" || fail "$app did not print the entry it wrote: $(cat "$work/$app.out")"
done
! objdump -p "$work/app-static" | grep -q NEEDED || fail "app-static needs shared libraries"

cmake -S "$top/tests/install" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer_c"
"$work/cmake/consumer_cxx"
echo "install check: README's C example (shared and static), CMake package and pkg-config all work"
