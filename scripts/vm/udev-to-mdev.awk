# scripts/vm/udev-to-mdev.awk - turns the device lines of a udev rule file
# (KERNEL=="glob", GROUP="g", MODE="0660") into busybox mdev.conf lines
# ("SUBSYSTEM=s;regex root:g 0660"), so that a VM without udevd gives the nodes exactly
# what the rule says. Only the keys the kelvane rule uses are understood;
# a line with any other assignment is refused rather than half-applied.
function value(line, key,    m) {
	if (match(line, key "=\"[^\"]*\"")) {
		m = substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
		return m
	}
	return ""
}
/^[[:space:]]*(#|$)/ { next }
{
	subsystem = value($0, "SUBSYSTEM=")
	kernel = value($0, "KERNEL=")
	group = value($0, "GROUP")
	mode = value($0, "MODE")
	rest = $0
	gsub(/(SUBSYSTEM|KERNEL)=="[^"]*"|(GROUP|MODE)="[^"]*"|[[:space:],]/, "", rest)
	if (kernel == "" || group == "" || mode == "" || rest != "") {
		printf "udev-to-mdev.awk: %s:%d: cannot translate: %s\n", FILENAME, FNR, $0 > "/dev/stderr"
		exit 1
	}
	# udev's glob to an anchored regular expression (mdev matches whole names).
	gsub(/\./, "\\.", kernel)
	gsub(/\*/, ".*", kernel)
	gsub(/\?/, ".", kernel)
	printf "%s%s root:%s %s\n", subsystem == "" ? "" : "SUBSYSTEM=" subsystem ";", kernel, group, mode
}
