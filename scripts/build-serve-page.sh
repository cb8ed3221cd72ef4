#!/usr/bin/env bash
# Builds the page kelvanectl serve has built in: fetches uPlot from the
# npm registry (version pinned in tools/kelvanectl/web/package.json) into
# DIR under build/, then writes OUT, the C++ file holding the page's
# files. When uPlot cannot be fetched it says so and writes OUT without
# the page (serve still speaks WebSocket; GET / tells why there is no
# page), so the build goes on.
#
# With STAMP, touches it once the page is in (a build without the page
# leaves it missing, so the next build tries the registry again).
#
# Usage: scripts/build-serve-page.sh DIR OUT [STAMP]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: build-serve-page.sh DIR OUT [STAMP]}
out=${2:?usage: build-serve-page.sh DIR OUT [STAMP]}
stamp=${3:-}
web=$top/tools/kelvanectl/web
cmake=${CMAKE:-cmake}
mkdir -p "$dir"
cp "$web/package.json" "$dir/"
uplot=$dir/node_modules/uplot
missing=
if ! [ -f "$uplot/package.json" ] || ! grep -q '"version": "1.6.32"' "$uplot/package.json"; then
	if ! command -v npm >/dev/null; then
		missing="npm is not installed (scripts/install-deps.sh installs it), so uPlot could not be fetched"
	elif ! (cd "$dir" && timeout 30 npm ping >/dev/null 2>&1); then
		missing="the npm registry ($(npm config get registry 2>/dev/null)) could not be reached, so uPlot could not be fetched"
	elif ! (cd "$dir" && timeout 120 npm install --no-audit --no-fund --no-package-lock >/dev/null 2>&1); then
		missing="npm install of uPlot failed"
	fi
fi
if [ -n "$missing" ]; then
	echo "build-serve-page: $missing; kelvanectl serve is built without its page (rebuild with the registry reachable to get it)" >&2
	[ -z "$stamp" ] || rm -f "$stamp"
	exec "$cmake" -DOUT="$out" -DMISSING="$missing" -P "$web/embed.cmake"
fi
files="/index.html=html=$web/index.html"
files+="|/app.js=js=$web/app.js"
files+="|/uPlot.iife.min.js=js=$uplot/dist/uPlot.iife.min.js"
files+="|/uPlot.min.css=css=$uplot/dist/uPlot.min.css"
"$cmake" -DOUT="$out" "-DFILES=$files" -P "$web/embed.cmake" || exit 1
[ -z "$stamp" ] || touch "$stamp"
