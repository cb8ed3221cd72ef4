/*
 * client/tests/setup_node.c - a client test's store on the real module:
 * the VM loads it with two channels before the suite runs and unloads it
 * after (which fails while a node is open).
 */
#include "setup.h"

#include <stdio.h>
#include <sys/stat.h>

int client_test_setup(void)
{
	struct stat st;
	if (stat("/dev/kelvane1", &st) || !S_ISCHR(st.st_mode)) {
		printf("client-test: no /dev/kelvane1: load the module with nbr_channels=2\n");
		return 1;
	}
	return 0;
}

int client_test_teardown(void)
{
	return 0;
}
