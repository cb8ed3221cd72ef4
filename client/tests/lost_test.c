/*
 * client/tests/lost_test.c - kelvane_client_lost against a store that
 * counts missed entries (KELVANE_LOST): nothing lost while a reader keeps
 * up, the exact number overwritten when it falls behind, the count reset
 * by a read, and the errors. Built with setup_host.c or setup_node.c like
 * client_test.c.
 */
#include "setup.h"

#include "kelvane/client.h"

#include <errno.h>
#include <stdio.h>

static int failures;

#define CHECK_EQ(expected, actual)                                                           \
	do {                                                                                     \
		long long e_ = (long long)(expected), a_ = (long long)(actual);                      \
		if (e_ != a_) {                                                                      \
			printf("lost-test: %s:%d: %s is %lld, expected %s (%lld)\n", __func__, __LINE__, \
			       #actual, a_, #expected, e_);                                              \
			failures++;                                                                      \
		}                                                                                    \
	} while (0)

static void write_n(int node, uint32_t idx, uint32_t *next, int n)
{
	for (int i = 0; i < n; i++, (*next)++) {
		struct kelvane_timestamp t = {*next, 0};
		CHECK_EQ(1, kelvane_client_write(node, idx, next, t) >= 0);
	}
}

static void test_lost(void)
{
	int prod = kelvane_client_open("/dev/kelvane0");
	int cons = kelvane_client_open("/dev/kelvane0");
	int32_t idx = kelvane_client_create(prod, "lost-ring", 4, 5); /* holds 4 */
	CHECK_EQ(idx, kelvane_client_subscribe(cons, "lost-ring", 0));
	uint32_t next = 1, v;
	struct kelvane_timestamp ts = {0, 0};

	CHECK_EQ(0, kelvane_client_lost(cons, (uint32_t)idx));
	write_n(prod, (uint32_t)idx, &next, 3);
	CHECK_EQ(0, kelvane_client_lost(cons, (uint32_t)idx)); /* all still held */
	CHECK_EQ(0, kelvane_client_read(cons, (uint32_t)idx, MODE_LATEST, &ts, &v) < 0);
	/* 10 more into a ring of 4: the 6 oldest of them go unread. */
	write_n(prod, (uint32_t)idx, &next, 10);
	CHECK_EQ(6, kelvane_client_lost(cons, (uint32_t)idx));
	CHECK_EQ(0, kelvane_client_read(cons, (uint32_t)idx, MODE_NEXT, &ts, &v) < 0);
	CHECK_EQ(10, v);
	CHECK_EQ(0, kelvane_client_lost(cons, (uint32_t)idx));

	CHECK_EQ(-EINVAL, kelvane_client_lost(cons, 999)); /* not subscribed */
	int32_t ph = kelvane_client_subscribe(cons, "lost-placeholder", KELVANE_CLIENT_CREATE);
	CHECK_EQ(-EAGAIN, kelvane_client_lost(cons, (uint32_t)ph));
	CHECK_EQ(0, kelvane_client_close(cons));
	CHECK_EQ(0, kelvane_client_close(prod));
}

int main(void)
{
	if (client_test_setup())
		return 2;
	test_lost();
	if (client_test_teardown())
		failures++;
	printf("lost-test: %s\n", failures ? "FAIL" : "PASS");
	return failures ? 1 : 0;
}
