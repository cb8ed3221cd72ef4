# mk/model.mk - checking the Promela models of the store's concurrency
# protocol and of the node's readiness handshake (model/) with Spin, for
# inclusion by the top-level Makefile.
#
#   make test-model    the real protocol must check clean, every mutant must
#                      be caught (scripts/check-model.sh; work in build/model)

.PHONY: test-model
test-model: deps
	scripts/check-model.sh build/model
