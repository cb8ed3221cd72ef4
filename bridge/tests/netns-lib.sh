# bridge/tests/netns-lib.sh - two network namespaces A and B joined by a
# veth pair, with Cyclone DDS told to use that link and to find the other
# side by address. Sourced by the bridge tests and the benchmark; sets
# in_a/in_b (command prefixes), addr_a/addr_b and work (a scratch folder),
# and removes everything at exit.

tag=kv$$
nsa=${tag}a nsb=${tag}b
addr_a=10.231.$(($$ % 200)).1 addr_b=10.231.$(($$ % 200)).2
work=$(mktemp -d)

netns_cleanup() {
	set +e
	jobs -p | xargs -r kill 2>/dev/null
	wait 2>/dev/null
	ip netns del "$nsa" 2>/dev/null
	ip netns del "$nsb" 2>/dev/null
	rm -rf "$work"
}
trap netns_cleanup EXIT

ip netns add "$nsa"
ip netns add "$nsb"
ip link add "${tag}x" netns "$nsa" type veth peer name "${tag}y" netns "$nsb"
ip -n "$nsa" addr add "$addr_a/24" dev "${tag}x"
ip -n "$nsb" addr add "$addr_b/24" dev "${tag}y"
for ns in "$nsa" "$nsb"; do
	ip -n "$ns" link set lo up
done
ip -n "$nsa" link set "${tag}x" up
ip -n "$nsb" link set "${tag}y" up

# DDS on the veth only, peers named (no reliance on multicast routes).
dds_conf() { # interface peer-address
	echo "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"$1\"/></Interfaces></General><Discovery><Peers><Peer address=\"$2\"/></Peers><ParticipantIndex>auto</ParticipantIndex></Discovery></Domain></CycloneDDS>"
}
conf_a=$(dds_conf "${tag}x" "$addr_b")
conf_b=$(dds_conf "${tag}y" "$addr_a")

# Prefixes that run a command in A or B; each part execs the next, so $!
# of a background run is the program's own timeout, which passes signals on.
in_a=(ip netns exec "$nsa" env "CYCLONEDDS_URI=$conf_a")
in_b=(ip netns exec "$nsb" env "CYCLONEDDS_URI=$conf_b")

