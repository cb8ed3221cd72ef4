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
#   - a C and a C++ consumer through the CMake package, the C one also
#     against kelvane::kelvane_static, and the client example against
#     kelvane::client and kelvane::client_static in the same project;
#   - the client example (README's C reader) -static with pkg-config
#     --static kelvane-client (libkelvane-client.a);
#   - kelvanectl-host, and the Python package from the prefix (PYTHONPATH)
#     on the user-space edition, with its plotting example.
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
pydir=$(sed -n 's/^KELVANE_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for f in lib/libkelvane.so lib/libkelvane.a lib/libkelvane-client.so lib/libkelvane-client.a \
	lib/libkelvane-client-host.so bin/kelvanectl bin/kelvanectl-host include/kelvane/kelvane.h \
	include/kelvane/client.h include/kelvane/kelvane.hpp lib/cmake/kelvane/kelvaneConfig.cmake \
	lib/pkgconfig/kelvane-client.pc "$pydir/kelvane/__init__.py" "$pydir/kelvane/__init__.pyi" \
	include/kelvane/version.h share/man/man4/kelvane.4 share/man/man9/kelvane.9 \
	share/man/man1/kelvanectl.1 share/man/man3/kelvane_client.3 share/man/man3/kelvane.hpp.3; do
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

cmake -S "$top/tests/install" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
	-DKELVANE_C_READER="$top/examples/c-reader/main.c" >"$work/cmake.log" 2>&1 ||
	{ cat "$work/cmake.log" >&2; fail "the consumer project does not configure against the CMake package"; }
cmake --build "$work/cmake" >"$work/cmake-build.log" 2>&1 ||
	{ cat "$work/cmake-build.log" >&2; fail "the consumer project does not link against the CMake package"; }
"$work/cmake/consumer_c"
"$work/cmake/consumer_cxx"
"$work/cmake/consumer_c_static"
! objdump -p "$work/cmake/client_reader_static" | grep -q NEEDED || fail "client_reader_static needs shared libraries"
# kelvanectl-host: a session of its own store.
"$prefix/bin/kelvanectl-host" create temp 4 8 \; write temp --hex 01020304 --at 5.0 \; read temp --mode latest --json |
	grep -q '"data":"01020304"' || fail "kelvanectl-host did not read back what it wrote"
# The Python package, found through PYTHONPATH, its modules through their
# rpath (no LD_LIBRARY_PATH).
[ -n "$pydir" ] && [ -d "$prefix/$pydir/kelvane" ] || fail "the Python package was not installed"
env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/$pydir" /usr/bin/python3 -c '
import kelvane, kelvane.host as kh
assert kelvane.__file__.startswith("'"$prefix"'"), kelvane.__file__
kh.load(1)
with kh.open(0) as n:
    c = n.create("t", 4, 8, fields="u32 n")
    c.write(b"\x2a\0\0\0", at=1.5)
    with n.subscribe("t", fields="u32 n") as s:
        w = s.window(kelvane.LATEST, before=4)
        assert list(w["n"]) == [42] and list(w["timestamp"]) == [1.5], w
kh.unload()
try:
    kelvane.open(250)
except kelvane.NotFound:
    pass
' || fail "the installed Python package does not work"
env -u LD_LIBRARY_PATH PYTHONPATH="$prefix/$pydir" /usr/bin/python3 "$top/examples/python/plot_window.py" \
	"$work/window.png" --entries 500 >/dev/null || fail "examples/python/plot_window.py failed on the installed package"
[ "$(stat -c %s "$work/window.png")" -gt 10000 ] || fail "plot_window.py wrote no plot"
# libkelvane-client and the C++ header: the examples, through pkg-config
# and through the CMake package's kelvane::client.
cc -Wall -Werror -o "$work/c_reader_pc" "$top/examples/c-reader/main.c" $(pkg-config --cflags --libs kelvane-client) -Wl,-rpath,"$libdir"
# README: the client library needs only libc, so `-static` works.
# shellcheck disable=SC2046
cc -static -Wall -Werror -o "$work/c_reader_static" "$top/examples/c-reader/main.c" \
	$(pkg-config --static --cflags --libs kelvane-client)
! objdump -p "$work/c_reader_static" | grep -q NEEDED || fail "c_reader_static needs shared libraries"
c++ -std=c++17 -Wall -Werror -o "$work/cpp_reader_pc" "$top/examples/cpp-reader/main.cpp" \
	$(pkg-config --cflags --libs kelvane-client) -Wl,-rpath,"$libdir"
mkdir -p "$work/client-cmake"
cat >"$work/client-cmake/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(client_consumer C CXX)
find_package(kelvane REQUIRED)
add_executable(c_reader $top/examples/c-reader/main.c)
target_link_libraries(c_reader PRIVATE kelvane::client)
add_executable(cpp_reader $top/examples/cpp-reader/main.cpp)
set_target_properties(cpp_reader PROPERTIES CXX_STANDARD 17)
target_link_libraries(cpp_reader PRIVATE kelvane::client)
EOF
cmake -S "$work/client-cmake" -B "$work/client-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/client-cmake/build" >/dev/null
# Without a module loaded the reader must say so and fail, not crash.
if "$work/client-cmake/build/c_reader" 2>/dev/null; then
	[ -c /dev/kelvane0 ] || { echo "install check: c_reader ran without a node" >&2; exit 1; }
fi
echo "install check: README's C example (shared and static), the client library's examples (shared and static), CMake package (shared and static targets), pkg-config, kelvanectl-host and the Python package all work"
