# mk/bridge.mk - kelvane-bridge (bridge/), for inclusion by the top-level
# Makefile.
#
#   make test-bridge    the settings' checks, then two network namespaces, a
#                       store and a bridge in each: the clean exchange, a cut
#                       link, a killed consumer, a restarted bridge, a burst
#                       past the ring, and the Fast DDS peers (root; skipped
#                       with a message otherwise)
#   make bench-bridge   latency and samples/s through two bridges beside
#                       ddsperf on the same veth link (release build, root)

.PHONY: bridge-deps test-bridge bench-bridge
bridge-deps: deps
	@scripts/bridge-deps.sh

test-bridge: bridge-deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j$(JOBS) --target kelvane-bridge kelvane-bridge-peer \
		kelvane-bridge-fastdds
	ctest --preset debug -R '^bridge_'
	timeout -k 10 600 bridge/tests/netns.sh build/debug

bench-bridge: bridge-deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS) --target kelvane-bridge-peer
	timeout -k 10 900 bridge/tests/bench.sh build/release
