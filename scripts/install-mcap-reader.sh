#!/usr/bin/env bash
# Installs the independent MCAP reader the record/replay test checks
# kelvanectl's recordings with: the @mcap/core package from the npm
# registry (version pinned in tools/kelvanectl/tests/mcap/package.json),
# run by nodejs, into DIR (under build/, never into the source tree).
# nodejs and npm come from Debian when the machine has none.
#
# Usage: scripts/install-mcap-reader.sh DIR
# Exit status: 0 installed (or already there), 77 the npm registry cannot
# be reached (the caller skips, saying so), 1 any other failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: install-mcap-reader.sh DIR}
src=$top/tools/kelvanectl/tests/mcap

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
	# shellcheck source=lib/packages.sh
	. "$top/scripts/lib/packages.sh"
	pkg_root || { echo "install-mcap-reader: needs root for apt-get" >&2; exit 1; }
	echo "install-mcap-reader: installing nodejs npm" >&2
	pkg_install nodejs npm
fi

mkdir -p "$dir"
cp "$src/package.json" "$src/read-mcap.cjs" "$dir/"
if [ -f "$dir/node_modules/@mcap/core/package.json" ] &&
	grep -q '"version": "2.2.2"' "$dir/node_modules/@mcap/core/package.json"; then
	exit 0
fi
if ! (cd "$dir" && timeout 60 npm ping >/dev/null 2>&1); then
	echo "install-mcap-reader: the npm registry ($(npm config get registry 2>/dev/null)) cannot be reached" >&2
	exit 77
fi
(cd "$dir" && timeout 300 npm install --no-audit --no-fund --no-package-lock >/dev/null) || {
	echo "install-mcap-reader: npm install of @mcap/core failed" >&2
	exit 1
}
