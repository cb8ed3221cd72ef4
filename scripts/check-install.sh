#!/usr/bin/env bash
# Installs the user-space edition into a scratch prefix and builds and runs
# a small consumer against it, once through the CMake package
# (find_package(kelvane)) and once through pkg-config.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
prefix=$top/build/install-check/prefix
work=$top/build/install-check
rm -rf "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S "$top/tests/install" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
export LD_LIBRARY_PATH=$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
"$work/cmake/consumer_c"
"$work/cmake/consumer_cxx"
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kelvane.pc)")
cc -o "$work/consumer_pc" "$top/tests/install/consumer.c" $(pkg-config --cflags --libs kelvane)
"$work/consumer_pc"
# libkelvane-client and the C++ header: the examples, through pkg-config
# and through the CMake package's kelvane::client.
cc -Wall -Werror -o "$work/c_reader_pc" "$top/examples/c-reader/main.c" $(pkg-config --cflags --libs kelvane-client)
c++ -std=c++17 -Wall -Werror -o "$work/cpp_reader_pc" "$top/examples/cpp-reader/main.cpp" \
	$(pkg-config --cflags --libs kelvane-client)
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
echo "install check: CMake package and pkg-config both work"
