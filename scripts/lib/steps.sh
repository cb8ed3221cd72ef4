# scripts/lib/steps.sh - the long steps of the demo scripts (sourced): each
# prints one line as it starts, naming the log that holds its details, and
# on failure shows the end of that log and stops.
#
# The sourcing script sets `top` (the repository) and `step_who` (how the
# user started it, e.g. "make demo").

# A path relative to the repository, for messages.
rel() { printf '%s\n' "${1#"$top"/}"; }

# step MESSAGE LOG COMMAND...: runs COMMAND with its output in LOG; on
# failure shows the end of LOG (without make's directory lines) and stops.
step() {
	local msg=$1 log=$2
	shift 2
	echo "$msg (details: $(rel "$log"))"
	if ! "$@" >"$log" 2>&1; then
		echo "$step_who: failed; the end of $(rel "$log"):" >&2
		grep -v -E 'make\[[0-9]+\]: (Entering|Leaving) directory' "$log" | tail -n 25 >&2
		exit 1
	fi
}
