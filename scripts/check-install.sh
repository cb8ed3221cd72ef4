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
echo "install check: CMake package and pkg-config both work"
