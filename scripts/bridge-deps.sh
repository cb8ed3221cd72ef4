#!/usr/bin/env bash
# Installs what kelvane-bridge and its tests need: Cyclone DDS (library,
# idlc, ddsperf), Fast DDS and its code generator for the interop peers,
# nftables, iproute2 and procps (pgrep) for the two-namespace tests.
# Idempotent: installs only what is missing, without recommends and without
# upgrading.
#
# Usage: scripts/bridge-deps.sh   (as root, or with sudo available)
set -euo pipefail

pkgs=(cyclonedds-dev cyclonedds-tools libfastrtps-dev libfastcdr-dev fastddsgen nftables iproute2 procps)

# shellcheck source=lib/packages.sh
. "$(dirname "$0")/lib/packages.sh"
mapfile -t missing < <(pkg_missing "${pkgs[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

pkg_root || { echo "bridge-deps: needs root for apt-get" >&2; exit 1; }
echo "bridge-deps: installing ${missing[*]}" >&2
pkg_install "${missing[@]}"
