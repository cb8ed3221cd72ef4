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

missing=()
for p in "${pkgs[@]}"; do
	st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
	[ "$st" = installed ] || missing+=("$p")
done
# nodejs and npm by their commands: a machine may have them from
# elsewhere (a nodejs that bundles npm conflicts with Debian's npm).
if [ "${1:-}" != checkers ]; then
	command -v node >/dev/null || missing+=(nodejs)
	command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
	command -v sudo >/dev/null || { echo "install-deps: needs root for apt-get" >&2; exit 1; }
	as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# The lock timeout covers dpkg's lock, not the package lists' lock, which
# another job's update may hold (it then fails at once): wait for it here.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for try in $(seq 60); do
	"${as_root[@]}" apt-get update -q -o DPkg::Lock::Timeout=1200 >/dev/null 2>"$log" && break
	if [ "$try" -eq 60 ] || ! grep -q 'Could not get lock' "$log"; then
		cat "$log" >&2
		exit 1
	fi
	sleep 20
done
"${as_root[@]}" apt-get install -y -q --no-install-recommends --no-upgrade -o DPkg::Lock::Timeout=1200 "${missing[@]}" >/dev/null
