/*
 * client/tests/transport_hooked.c - libkelvane-client's transport on the
 * user-space edition's node with a test's hook around every command
 * (hooked.h). Linked only into tests.
 */
#include "../transport.h"
#include "hooked.h"

#include "kelvane/host.h"

#include <errno.h>
#include <poll.h>

static kvc_hook_fn hook;
static void *hook_arg;
static _Thread_local int in_hook; /* the hook's own commands pass straight through */

void kvc_set_hook(kvc_hook_fn fn, void *arg)
{
	hook_arg = arg;
	hook = fn;
}

static void run_hook(enum kvc_hook_when when, int node, unsigned long cmd, void *record, long result)
{
	if (!hook || in_hook)
		return;
	in_hook = 1;
	hook(hook_arg, when, node, cmd, record, result);
	in_hook = 0;
}

int kvc_open(const char *path)
{
	return kelvane_host_open(path);
}

int kvc_close(int node)
{
	return kelvane_host_close(node);
}

long kvc_ioctl(int node, unsigned long cmd, void *record)
{
	run_hook(KVC_BEFORE, node, cmd, record, 0);
	long r = kelvane_host_ioctl(node, (unsigned int)cmd, (unsigned long)record);
	run_hook(KVC_AFTER, node, cmd, record, r);
	return r;
}

int kvc_poll(int node, short events, int timeout_ms)
{
	run_hook(KVC_BEFORE, node, KVC_HOOK_POLL, 0, 0);
	int r = kelvane_host_poll(node, events, timeout_ms);
	r = r < 0 ? r : (r & (events | POLLERR | POLLHUP));
	run_hook(KVC_AFTER, node, KVC_HOOK_POLL, 0, r);
	return r;
}
