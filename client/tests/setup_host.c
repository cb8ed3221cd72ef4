/*
 * client/tests/setup_host.c - a client test's store: the user-space
 * edition loaded in-process with two channels, unloaded at the end (which
 * fails while a node is open).
 */
#include "setup.h"

#include "kelvane/host.h"

#include <stdio.h>

int client_test_setup(void)
{
	int r = kelvane_host_load(2);
	if (r)
		printf("client-test: kelvane_host_load(2) gave %d\n", r);
	return r;
}

int client_test_teardown(void)
{
	int r = kelvane_host_unload();
	if (r)
		printf("client-test: kelvane_host_unload gave %d (a node left open?)\n", r);
	return r;
}
