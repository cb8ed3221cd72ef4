/*
 * client/tests/setup.h - how a client test gets a store with two channels:
 * setup_host.c loads the user-space edition's stand-in, setup_node.c
 * checks that the VM loaded the module with two channels.
 * Both return 0, or print why not and return non-zero.
 */
#ifndef KELVANE_CLIENT_TESTS_SETUP_H
#define KELVANE_CLIENT_TESTS_SETUP_H

int client_test_setup(void);
/* Non-zero when the store cannot be unloaded (a node left open). */
int client_test_teardown(void);

#endif
