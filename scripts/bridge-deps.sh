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

missing=()
for p in "${pkgs[@]}"; do
	st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
	[ "$st" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
	command -v sudo >/dev/null || { echo "bridge-deps: needs root for apt-get" >&2; exit 1; }
	as_root=(sudo)
fi
echo "bridge-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=1200 update -q >/dev/null
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=1200 install -y -q --no-install-recommends \
	--no-upgrade "${missing[@]}" >/dev/null
