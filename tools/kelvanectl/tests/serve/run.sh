#!/usr/bin/env bash
# Runs one of the serve checks (protocol.cjs or page.cjs) with the
# clients installed by scripts/install-serve-check.sh into build/.
# Usage: run.sh protocol|page SERVE_HARNESS [SCREENSHOT]
# Exit status 77 (skipped) only when the npm registry cannot be reached.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../../.." && pwd)
which=${1:?usage: run.sh protocol|page SERVE_HARNESS [SCREENSHOT]}
harness=${2:?usage: run.sh protocol|page SERVE_HARNESS [SCREENSHOT]}
dir=$top/build/serve-check
# One install at a time: the checks of several builds (or a second ctest)
# share this folder, and npm rewrites node_modules while it installs.
mkdir -p "$top/build"
exec 9>"$top/build/serve-check.lock"
flock 9
"$top/scripts/install-serve-check.sh" "$dir"
rc=$?
flock -u 9
case $rc in
0) ;;
77) echo "serve-$which: SKIPPED: the npm registry cannot be reached, so the independent clients are missing" >&2; exit 77 ;;
*) echo "serve-$which: cannot install the clients" >&2; exit 1 ;;
esac
exec node "$dir/$which.cjs" "$harness" "${@:3}"
