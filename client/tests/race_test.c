/*
 * client/tests/race_test.c - libkelvane-client's waits with a producer
 * forced between two of the library's commands (hooked.h), on the
 * user-space edition: the same interleaving on every run, under ASan in
 * the asan preset.
 *
 * Prints one line per failed check and "race-test: PASS" or "FAIL".
 */
#include "hooked.h"

#include "kelvane/client.h"
#include "kelvane/host.h"
#include "kelvane/ioctl.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int failures;

#define CHECK_EQ(expected, actual)                                                           \
	do {                                                                                     \
		long long e_ = (long long)(expected), a_ = (long long)(actual);                      \
		if (e_ != a_) {                                                                      \
			printf("race-test: %s:%d: %s is %lld, expected %s (%lld)\n", __func__, __LINE__, \
			       #actual, a_, #expected, e_);                                              \
			failures++;                                                                      \
		}                                                                                    \
	} while (0)

/* A wait that never ends is a failure, not a hung run. */
static void give_up(int sig)
{
	(void)sig;
	static const char msg[] = "race-test: a wait did not end within 20 s\nrace-test: FAIL\n";
	if (write(1, msg, sizeof msg - 1) < 0)
		_exit(1);
	_exit(1);
}

/* The producer the hook plays: on the consumer's first poll, or just
 * before it reads the cache, it gives the cache a ring of big entries (or
 * writes to an allocated one) and writes one entry stamped `sec`. */
struct producer {
	int consumer, node;
	const char *name;
	uint32_t idx, entry_size, sec;
	int done;
	unsigned char payload[65536];
};

static void produce(struct producer *p)
{
	if (p->done)
		return;
	p->done = 1;
	int32_t idx = kelvane_client_create(p->node, p->name, p->entry_size, 4);
	CHECK_EQ(p->idx, idx);
	struct kelvane_timestamp t = {p->sec, 0};
	CHECK_EQ(1, kelvane_client_write(p->node, p->idx, p->payload, t) >= 0);
}

/* Every READ the consumer issues must have room for the ring's entries. */
static void check_room(struct producer *p, struct kelvane_read_record *rec)
{
	int fd = kelvane_host_open("/dev/kelvane0");
	struct kelvane_info_record info;
	memset(&info, 0, sizeof info);
	info.idx = rec->idx;
	CHECK_EQ(0, kelvane_host_ioctl(fd, KELVANE_INFO, (unsigned long)&info));
	kelvane_host_close(fd);
	if (info.allocated && malloc_usable_size(rec->buf) < info.entry_size) {
		printf("race-test: READ into %zu bytes from a ring of %u-byte entries\n",
		       malloc_usable_size(rec->buf), info.entry_size);
		failures++;
	}
	(void)p;
}

static void hook(void *arg, enum kvc_hook_when when, int node, unsigned long cmd, void *record,
                 long result)
{
	struct producer *p = arg;
	(void)result;
	if (node != p->consumer || when != KVC_BEFORE)
		return;
	if (cmd == KVC_HOOK_POLL) {
		produce(p);
	} else if (cmd == KELVANE_READ) {
		struct kelvane_read_record *rec = record;
		if (rec->idx == p->idx)
			produce(p);
		check_room(p, rec);
	}
}

struct wait_case {
	const char *what;
	const char *name;
	int placeholder;   /* subscribe to a name nobody created yet */
	unsigned int flags; /* the consumer's subscription */
	uint32_t entry_size;
	int timeout_ms;
};

/* wait_until while a producer acts between the library's commands:
 *   a placeholder gets a ring of 64 KiB entries between the INFO that
 *   said "placeholder" and the next command: nothing is read into a
 *   buffer smaller than an entry;
 *   a cache subscribed without notifications is written while the caller
 *   sleeps: the periodic look finds it, with no timeout to end the wait. */
static const struct wait_case wait_cases[] = {
	{"placeholder grows big entries", "race-big", 1, KELVANE_CLIENT_NOTIFY, 65536, 5000},
	{"placeholder, no notifications", "race-big-quiet", 1, 0, 65536, -1},
	{"allocated, no notifications", "race-quiet", 0, 0, 4, -1},
};

static void test_wait_until(void)
{
	for (size_t i = 0; i < sizeof wait_cases / sizeof wait_cases[0]; i++) {
		const struct wait_case *c = &wait_cases[i];
		static struct producer p;
		memset(&p, 0, sizeof p);
		p.name = c->name;
		p.entry_size = c->entry_size;
		p.sec = 300;
		p.node = kelvane_client_open("/dev/kelvane0");
		p.consumer = kelvane_client_open("/dev/kelvane0");
		if (!c->placeholder) {
			int32_t idx = kelvane_client_create(p.node, c->name, c->entry_size, 4);
			struct kelvane_timestamp early = {100, 0};
			CHECK_EQ(0, kelvane_client_write(p.node, (uint32_t)idx, p.payload, early));
		}
		int32_t idx = kelvane_client_subscribe(p.consumer, c->name,
		                                       c->flags | KELVANE_CLIENT_CREATE);
		CHECK_EQ(1, idx >= 0);
		p.idx = (uint32_t)idx;
		kvc_set_hook(hook, &p);
		alarm(20);
		struct kelvane_timestamp t = {300, 0};
		int r = kelvane_client_wait_until(p.consumer, &p.idx, 1, t, c->timeout_ms);
		alarm(0);
		kvc_set_hook(NULL, NULL);
		if (r != 0) {
			printf("race-test: %s: wait_until gave %d, expected 0\n", c->what, r);
			failures++;
		}
		CHECK_EQ(1, p.done);
		CHECK_EQ(0, kelvane_client_close(p.consumer));
		CHECK_EQ(0, kelvane_client_close(p.node));
	}
}

int main(void)
{
	signal(SIGALRM, give_up);
	if (kelvane_host_load(2)) {
		printf("race-test: kelvane_host_load(2) failed\n");
		return 2;
	}
	test_wait_until();
	if (kelvane_host_unload()) {
		printf("race-test: kelvane_host_unload failed (a node left open?)\n");
		failures++;
	}
	printf("race-test: %s\n", failures ? "FAIL" : "PASS");
	return failures ? 1 : 0;
}
