#!/usr/bin/env bash
# Installs what the kelvanectl serve tests check the server with: the
# independent WebSocket client (@foxglove/ws-protocol over ws) and the
# browser driver (playwright-core, pngjs for the screenshot) from the npm
# registry, versions pinned in tools/kelvanectl/tests/serve/package.json,
# into DIR (under build/, never into the source tree); nodejs, npm and
# Debian's chromium come from apt-get when the machine has none.
#
# Usage: scripts/install-serve-check.sh DIR
# Exit status: 0 installed (or already there), 77 the npm registry cannot
# be reached (the caller skips, saying so), 1 any other failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: install-serve-check.sh DIR}
src=$top/tools/kelvanectl/tests/serve

missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v chromium >/dev/null || missing+=(chromium)
if [ ${#missing[@]} -gt 0 ]; then
	# shellcheck source=lib/packages.sh
	. "$top/scripts/lib/packages.sh"
	pkg_root || { echo "install-serve-check: needs root for apt-get" >&2; exit 1; }
	echo "install-serve-check: installing ${missing[*]}" >&2
	pkg_install "${missing[@]}"
fi

mkdir -p "$dir"
cp "$src/package.json" "$src"/*.cjs "$dir/"
stamp=$dir/node_modules/.kelvanectl-serve-check
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package.json"; then
	exit 0
fi
if ! (cd "$dir" && timeout 30 npm ping >/dev/null 2>&1); then
	echo "install-serve-check: the npm registry ($(npm config get registry 2>/dev/null)) cannot be reached" >&2
	exit 77
fi
(cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 300 npm install --no-audit --no-fund --no-package-lock \
	>/dev/null) || {
	echo "install-serve-check: npm install failed" >&2
	exit 1
}
cp "$src/package.json" "$stamp"
