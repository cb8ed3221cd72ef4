#!/usr/bin/env bash
# `make demo-user`: the exchange of `make demo` on the user-space edition
# (two clients on two threads of build/debug/tools/demo/kelvane-demo).
# Installs what it needs and builds the debug build first; each of those
# steps prints one line naming the log (under build/demo/) that holds its
# details, and on failure shows the end of that log and stops. Then the
# demo's own output.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
logs=$top/build/demo
mkdir -p "$logs"
step_who="make demo-user"
# shellcheck source=scripts/lib/steps.sh
. "$top/scripts/lib/steps.sh"

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
step "installing packages (once, about a minute)…" "$logs/user-deps.log" \
	"$top/scripts/install-deps.sh"
step "building the user-space edition (debug build)…" "$logs/user-build.log" \
	sh -c 'cd "$1" && cmake --preset debug && cmake --build --preset debug -j"$2" --target kelvane_demo' \
	sh "$top" "$jobs"
exec "$top/build/debug/tools/demo/kelvane-demo"
