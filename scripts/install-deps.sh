#!/usr/bin/env bash
# Installs the Debian packages that building and testing the user-space
# edition needs (compilers, CMake, GoogleTest, Google Benchmark, liburcu,
# clang for the ThreadSanitizer and fuzz builds, the peers the benchmarks
# compare against, spin for checking the protocol model, man and groff for
# checking the manual pages, Python with pybind11, pytest, numpy and
# matplotlib for the Python package and its example, nodejs and npm for
# fetching the plotting library kelvanectl serve's page is built with).
# Idempotent:
# installs only what is missing, without recommends and without upgrading
# anything already there.
#
# Usage: scripts/install-deps.sh           (as root, or with sudo available)
#        scripts/install-deps.sh checkers  what building the weak-memory
#            checkers needs instead (GenMC: LLVM 14 and autotools; herd7:
#            OCaml; the kernel's memory model: linux-source-6.1)
set -euo pipefail

pkgs=(
	make cmake pkg-config g++ gcc
	clang-14 libclang-rt-14-dev
	libgtest-dev googletest
	libbenchmark-dev
	liburcu-dev
	libboost-dev libconcurrentqueue-dev
	spin
	man-db groff-base
	valgrind
	python3-dev python3-pybind11 pybind11-dev python3-pytest python3-numpy python3-matplotlib
)
if [ "${1:-}" = checkers ]; then
	pkgs=(
		make g++ xz-utils clang-14 llvm-14-dev libclang-14-dev autoconf automake
		libbsd-dev zlib1g-dev libzstd-dev
		ocaml ocaml-dune menhir libmenhir-ocaml-dev libzarith-ocaml-dev
		libfindlib-ocaml-dev
		linux-source-6.1
	)
fi

# shellcheck source=lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"
mapfile -t missing < <(pkg_missing "${pkgs[@]}")
# nodejs and npm by their commands: a machine may have them from
# elsewhere (a nodejs that bundles npm conflicts with Debian's npm).
if [ "${1:-}" != checkers ]; then
	command -v node >/dev/null || missing+=(nodejs)
	command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

pkg_root || { echo "install-deps: needs root for apt-get" >&2; exit 1; }
echo "install-deps: installing ${missing[*]}" >&2
pkg_install "${missing[@]}"
