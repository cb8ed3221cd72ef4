/*
 * client/tests/client_test.c - libkelvane-client against a store with two
 * channels: here the user-space edition's stand-in (setup_host.c), and
 * unchanged in the VMs against the real module (setup_node.c, built by
 * client/build-static.sh). Every case uses names of its own, since the
 * module keeps its caches for the whole run.
 *
 * Prints one line per failed check and "client-test: PASS" or "FAIL".
 */
#include "setup.h"

#include "kelvane/client.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int failures;

#define CHECK_EQ(expected, actual)                                                           \
	do {                                                                                     \
		long long e_ = (long long)(expected), a_ = (long long)(actual);                      \
		if (e_ != a_) {                                                                      \
			printf("client-test: %s:%d: %s is %lld, expected %s (%lld)\n", __func__,        \
			       __LINE__, #actual, a_, #expected, e_);                                    \
			failures++;                                                                      \
		}                                                                                    \
	} while (0)

static struct kelvane_timestamp at(uint32_t sec, uint32_t usec)
{
	struct kelvane_timestamp t = {sec, usec};
	return t;
}

static void sleep_ms(int ms)
{
	struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

/* A producer node with cache `name` of uint32_t entries, written with
 * value v at v seconds for each v in values. */
static int producer(const char *name, uint32_t slots, const uint32_t *values, int n,
                    int32_t *idx)
{
	int node = kelvane_client_open("/dev/kelvane0");
	CHECK_EQ(1, node >= 0);
	*idx = kelvane_client_create(node, name, sizeof(uint32_t), slots);
	CHECK_EQ(1, *idx >= 0);
	for (int i = 0; i < n; i++)
		CHECK_EQ(1, kelvane_client_write(node, (uint32_t)*idx, &values[i], at(values[i], 0)) >= 0);
	return node;
}

static void test_bad_nodes(void)
{
	CHECK_EQ(-ENOENT, kelvane_client_open("/dev/kelvane2")); /* two channels only */
	CHECK_EQ(-ENOENT, kelvane_client_open_channel(7));
	CHECK_EQ(-EINVAL, kelvane_client_open(""));
	int node = kelvane_client_open_channel(1);
	CHECK_EQ(1, node >= 0);
	CHECK_EQ(0, kelvane_client_close(node));
	/* A closed descriptor: every call says so, none crashes. */
	struct kelvane_timestamp ts = {0, 0};
	uint32_t v;
	CHECK_EQ(-EBADF, kelvane_client_close(node));
	CHECK_EQ(-EBADF, kelvane_client_create(node, "bad-node", 4, 4));
	CHECK_EQ(-EBADF, kelvane_client_read(node, 0, MODE_LATEST, &ts, &v));
	CHECK_EQ(-EBADF, kelvane_client_max_idx(node));
	CHECK_EQ(-EBADF, kelvane_client_wait(node, 10));
	/* poll(2) would skip a negative descriptor and time out. */
	CHECK_EQ(-EBADF, kelvane_client_wait(-1, 10));
	CHECK_EQ(-EBADF, kelvane_client_poll(-1, POLLIN, 10));
}

/* The typical exchange: a producer creates and writes, a consumer on
 * another node subscribes, is woken, and reads in every mode. */
static void test_exchange(void)
{
	int32_t idx;
	int prod = producer("cl-exchange", 5, NULL, 0, &idx); /* holds 4 */
	int cons = kelvane_client_open("/dev/kelvane0");
	CHECK_EQ(idx, kelvane_client_subscribe(cons, "cl-exchange", KELVANE_CLIENT_NOTIFY));
	CHECK_EQ(0, kelvane_client_wait(cons, 20)); /* nothing written yet */
	/* The producer sees its subscriber. */
	CHECK_EQ(POLLOUT, kelvane_client_poll(prod, POLLOUT, 1000));

	for (uint32_t v = 10; v <= 13; v++)
		CHECK_EQ(1, kelvane_client_write(prod, (uint32_t)idx, &v, at(v, 500000))); /* 1 subscriber */
	CHECK_EQ(1, kelvane_client_wait(cons, 1000));

	struct kelvane_timestamp ts = {0, 0};
	uint32_t v = 0;
	CHECK_EQ(0, kelvane_client_read(cons, (uint32_t)idx, MODE_OLDEST, &ts, &v) < 0);
	CHECK_EQ(10, v);
	CHECK_EQ(10, ts.sec);
	CHECK_EQ(500000, ts.usec);
	CHECK_EQ(0, kelvane_client_read(cons, (uint32_t)idx, MODE_NEXT, &ts, &v) < 0);
	CHECK_EQ(11, v);
	CHECK_EQ(0, kelvane_client_read(cons, (uint32_t)idx, MODE_LATEST, &ts, &v) < 0);
	CHECK_EQ(13, v);
	CHECK_EQ(-EAGAIN, kelvane_client_read(cons, (uint32_t)idx, MODE_NEXT, &ts, &v));
	ts = at(12, 100000);
	CHECK_EQ(0, kelvane_client_read(cons, (uint32_t)idx, MODE_CLOSEST, &ts, &v) < 0);
	CHECK_EQ(12, v);
	CHECK_EQ(12, ts.sec);
	CHECK_EQ(-EINVAL, kelvane_client_read(cons, (uint32_t)idx, 9, &ts, &v));

	/* A chunk around 11.6: the nearest entry (11.5, before that time) ends
	 * the before-entries, the after-entries follow it. */
	uint32_t vals[5] = {0};
	struct kelvane_timestamp stamps[5] = {{11, 600000}};
	int32_t before = 1, after = 2;
	CHECK_EQ(0, kelvane_client_read_chunk(cons, (uint32_t)idx, MODE_CLOSEST, stamps, vals,
	                                      &before, &after) < 0);
	CHECK_EQ(1, before);
	CHECK_EQ(2, after);
	CHECK_EQ(11, vals[0]);
	CHECK_EQ(12, vals[1]);
	CHECK_EQ(13, vals[2]);
	CHECK_EQ(13, stamps[2].sec);
	/* The whole ring from the oldest entry on. */
	before = 0;
	after = 5;
	CHECK_EQ(0, kelvane_client_read_chunk(cons, (uint32_t)idx, MODE_OLDEST, stamps, vals,
	                                      &before, &after) < 0);
	CHECK_EQ(4, after);
	CHECK_EQ(13, vals[3]);
	CHECK_EQ(-EINVAL, kelvane_client_read_chunk(cons, (uint32_t)idx, MODE_OLDEST, stamps, vals,
	                                            NULL, &after));
	/* Negative counts, either of them, are refused and read nothing:
	 * the next MODE_NEXT read still finds entry 10. */
	static const int32_t negative[][2] = {{-1, 2}, {2, -1}, {INT32_MIN, 0}, {0, INT32_MIN}};
	for (size_t i = 0; i < sizeof negative / sizeof negative[0]; i++) {
		before = negative[i][0];
		after = negative[i][1];
		CHECK_EQ(-EINVAL, kelvane_client_read_chunk(cons, (uint32_t)idx, MODE_NEXT, stamps, vals,
		                                            &before, &after));
		CHECK_EQ(negative[i][0], before);
		CHECK_EQ(negative[i][1], after);
	}

	struct kelvane_cache_info info;
	CHECK_EQ(0, kelvane_client_info(cons, (uint32_t)idx, &info));
	CHECK_EQ(0, strcmp(info.name, "cl-exchange"));
	CHECK_EQ(1, info.allocated);
	CHECK_EQ(4, info.entry_size);
	CHECK_EQ(5, info.max_entries);
	CHECK_EQ(4, info.nbr_entries);
	CHECK_EQ(1, info.nbr_subscribers);

	CHECK_EQ(0, kelvane_client_unsubscribe(cons, (uint32_t)idx));
	CHECK_EQ(-EINVAL, kelvane_client_read(cons, (uint32_t)idx, MODE_LATEST, &ts, &v));
	CHECK_EQ(0, kelvane_client_close(cons));
	CHECK_EQ(0, kelvane_client_close(prod));
}

/* Subscribing without create leaves a missing name missing; with create
 * it makes a placeholder that a later CREATE fills. */
static void test_missing_and_placeholder(void)
{
	int node = kelvane_client_open("/dev/kelvane0");
	int32_t max = kelvane_client_max_idx(node);
	CHECK_EQ(1, max >= 0);
	struct kelvane_cache_info info;
	CHECK_EQ(-ENOENT, kelvane_client_find(node, "cl-missing", &info));
	CHECK_EQ(-EINVAL, kelvane_client_subscribe(node, "cl-missing", 0));
	CHECK_EQ(-EINVAL, kelvane_client_subscribe(node, "cl-missing", 4)); /* unknown flag */
	CHECK_EQ(-EINVAL, kelvane_client_subscribe(node, "", KELVANE_CLIENT_CREATE));
	CHECK_EQ(-ENOENT, kelvane_client_find(node, "cl-missing", &info));
	CHECK_EQ(max, kelvane_client_max_idx(node));

	int32_t idx = kelvane_client_subscribe(node, "cl-missing", KELVANE_CLIENT_CREATE);
	CHECK_EQ(1, idx >= 0);
	CHECK_EQ(0, kelvane_client_find(node, "cl-missing", &info));
	CHECK_EQ(idx, info.idx);
	CHECK_EQ(0, info.allocated);
	struct kelvane_timestamp ts = {0, 0};
	uint32_t v;
	CHECK_EQ(-EAGAIN, kelvane_client_read(node, (uint32_t)idx, MODE_LATEST, &ts, &v));

	int prod = kelvane_client_open("/dev/kelvane0");
	CHECK_EQ(idx, kelvane_client_create(prod, "cl-missing", 4, 8));
	/* Once allocated, its geometry stays: another one is refused. */
	CHECK_EQ(-EEXIST, kelvane_client_create(prod, "cl-missing", 8, 16));
	CHECK_EQ(idx, kelvane_client_create(prod, "cl-missing", 4, 8));
	CHECK_EQ(0, kelvane_client_info(prod, (uint32_t)idx, &info));
	CHECK_EQ(4, info.entry_size);
	CHECK_EQ(8, info.max_entries);
	v = 42;
	CHECK_EQ(1, kelvane_client_write(prod, (uint32_t)idx, &v, at(0, 0))); /* now; 1 subscriber */
	v = 0;
	CHECK_EQ(0, kelvane_client_read(node, (uint32_t)idx, MODE_LATEST, &ts, &v) < 0);
	CHECK_EQ(42, v);
	CHECK_EQ(1, ts.sec != 0 || ts.usec != 0);
	/* Caches are per channel: channel 1 does not see it. */
	int other = kelvane_client_open_channel(1);
	CHECK_EQ(-ENOENT, kelvane_client_find(other, "cl-missing", &info));
	CHECK_EQ(0, kelvane_client_close(other));
	CHECK_EQ(0, kelvane_client_close(prod));
	CHECK_EQ(0, kelvane_client_close(node));
}

/* A name of all 20 characters that count comes back whole from a listing,
 * and finds its own cache, not one named by its first 19. */
static void test_names_of_twenty_characters(void)
{
	static const char full[] = "cl-twenty-characters"; /* 20 */
	int node = kelvane_client_open("/dev/kelvane0");
	int32_t short_idx = kelvane_client_create(node, "cl-twenty-character", 4, 4); /* 19 */
	int32_t idx = kelvane_client_create(node, full, 4, 4);
	CHECK_EQ(1, idx >= 0 && short_idx >= 0 && idx != short_idx);
	struct kelvane_cache_info info;
	CHECK_EQ(0, kelvane_client_info(node, (uint32_t)idx, &info));
	CHECK_EQ(0, strcmp(info.name, full));
	CHECK_EQ(0, kelvane_client_find(node, info.name, &info));
	CHECK_EQ(idx, info.idx);
	CHECK_EQ(0, kelvane_client_close(node));
}

/* Names longer than the store keeps are refused, never cut: two names
 * alike in their first 20 characters would meet in one cache. Nothing is
 * created, subscribed or found by them. */
static void test_names_too_long(void)
{
	int node = kelvane_client_open("/dev/kelvane0");
	int32_t max = kelvane_client_max_idx(node);
	struct kelvane_cache_info info;
	static const char *const names[] = {
		"robot_arm_joint_temp1", /* 21 */
		"robot_arm_joint_temp2",
		"cl-twenty-characters-and-more",
	};
	for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
		CHECK_EQ(-ENAMETOOLONG, kelvane_client_create(node, names[i], 4, 4));
		CHECK_EQ(-ENAMETOOLONG, kelvane_client_subscribe(node, names[i], KELVANE_CLIENT_CREATE));
		CHECK_EQ(-ENAMETOOLONG, kelvane_client_find(node, names[i], &info));
	}
	CHECK_EQ(max, kelvane_client_max_idx(node));
	CHECK_EQ(-ENOENT, kelvane_client_find(node, "robot_arm_joint_temp", &info));
	CHECK_EQ(0, kelvane_client_close(node));
}

/* find matches a whole name, never a prefix of a longer one or a longer
 * name that starts with it. */
static void test_find_whole_names(void)
{
	int node = kelvane_client_open("/dev/kelvane0");
	int32_t abc = kelvane_client_create(node, "cl-abc", 4, 4);
	CHECK_EQ(1, abc >= 0);
	struct kelvane_cache_info info;
	CHECK_EQ(-ENOENT, kelvane_client_find(node, "cl-ab", &info)); /* before cl-ab exists */
	int32_t ab = kelvane_client_create(node, "cl-ab", 4, 4);
	CHECK_EQ(1, ab >= 0 && ab != abc);
	static const struct {
		const char *name;
		int32_t result;
		int32_t idx;
	} cases[] = {
		{"cl-ab", 0, 0},  /* idx filled in below */
		{"cl-abc", 0, 1},
		{"cl-a", -ENOENT, -1},
		{"cl-abcd", -ENOENT, -1},
		{"", -EINVAL, -1},
	};
	const int32_t found[] = {ab, abc};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		memset(&info, 0, sizeof info);
		int32_t r = kelvane_client_find(node, cases[i].name, &info);
		if (r != cases[i].result || (r == 0 && (int32_t)info.idx != found[cases[i].idx])) {
			printf("client-test: find '%s' gave %d (index %u)\n", cases[i].name, r, info.idx);
			failures++;
		}
	}
	CHECK_EQ(0, kelvane_client_close(node));
}

static void test_create_refusals(void)
{
	int node = kelvane_client_open("/dev/kelvane0");
	static const struct {
		const char *name;
		uint32_t entry_size, slots;
		int32_t expected;
	} cases[] = {
		{"cl-many-slots", 4, (1u << 24) + 1, -EINVAL},
		{"cl-huge-ring", 1u << 20, 65, -EINVAL}, /* 65 MiB > 64 MiB per ring */
		{"", 4, 4, -EINVAL},
	};
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		int32_t r = kelvane_client_create(node, cases[i].name, cases[i].entry_size, cases[i].slots);
		if (r != cases[i].expected) {
			printf("client-test: create '%s' %u x %u gave %d, expected %d\n", cases[i].name,
			       cases[i].entry_size, cases[i].slots, r, cases[i].expected);
			failures++;
		}
	}
	CHECK_EQ(0, kelvane_client_close(node));
}

/* SET_NOTIFY: a producer that turned it off is not made writable by a
 * subscriber. */
static void test_set_notify(void)
{
	int32_t idx;
	int prod = producer("cl-notify", 4, NULL, 0, &idx);
	CHECK_EQ(0, kelvane_client_set_notify(prod, (uint32_t)idx, 0));
	int cons = kelvane_client_open("/dev/kelvane0");
	CHECK_EQ(idx, kelvane_client_subscribe(cons, "cl-notify", 0));
	CHECK_EQ(0, kelvane_client_poll(prod, POLLOUT, 20));
	CHECK_EQ(0, kelvane_client_set_notify(prod, (uint32_t)idx, 1));
	CHECK_EQ(POLLOUT, kelvane_client_poll(prod, POLLOUT, 1000));
	CHECK_EQ(0, kelvane_client_close(cons));
	CHECK_EQ(0, kelvane_client_close(prod));
}

/* Time alignment: the entry of each cache nearest one time. */
static void test_closest_across_caches(void)
{
	static const uint32_t cam[] = {100, 110, 120};
	static const uint32_t imu[] = {101, 102, 103, 104, 105, 106, 107, 108};
	int32_t cam_idx, imu_idx;
	int p1 = producer("cl-cam", 4, cam, 3, &cam_idx);
	int p2 = producer("cl-imu", 8, imu, 8, &imu_idx);
	int cons = kelvane_client_open("/dev/kelvane0");
	CHECK_EQ(cam_idx, kelvane_client_subscribe(cons, "cl-cam", 0));
	CHECK_EQ(imu_idx, kelvane_client_subscribe(cons, "cl-imu", 0));

	uint32_t idx[2] = {(uint32_t)cam_idx, (uint32_t)imu_idx};
	uint32_t a = 0, b = 0;
	void *bufs[2] = {&a, &b};
	struct kelvane_aligned out[2];
	CHECK_EQ(0, kelvane_client_closest(cons, idx, 2, at(106, 200000), bufs, out));
	CHECK_EQ(110, a);
	CHECK_EQ(106, b);
	CHECK_EQ(0, out[0].result);
	CHECK_EQ(3800000, out[0].distance_usec);
	CHECK_EQ(-200000, out[1].distance_usec);
	CHECK_EQ(106, out[1].timestamp.sec);

	/* A cache that fails fails alone, and the result is the first
	 * cache's error in the caller's order: a cache this node is not
	 * subscribed to (-EINVAL), a placeholder (-EAGAIN). */
	int32_t ph = kelvane_client_subscribe(cons, "cl-aligned-ph", KELVANE_CLIENT_CREATE);
	CHECK_EQ(1, ph >= 0);
	static const struct {
		int which[3]; /* 0 cam, 1 not subscribed, 2 placeholder */
		int32_t result;
		int32_t results[3];
	} orders[] = {
		{{0, 1, 2}, -EINVAL, {0, -EINVAL, -EAGAIN}},
		{{0, 2, 1}, -EAGAIN, {0, -EAGAIN, -EINVAL}},
		{{2, 0, 1}, -EAGAIN, {-EAGAIN, 0, -EINVAL}},
		{{1, 2, 0}, -EINVAL, {-EINVAL, -EAGAIN, 0}},
	};
	uint32_t c = 0;
	void *three[3] = {&a, &b, &c};
	for (size_t i = 0; i < sizeof orders / sizeof orders[0]; i++) {
		const uint32_t of[3] = {(uint32_t)cam_idx, 999, (uint32_t)ph};
		uint32_t ids[3];
		struct kelvane_aligned got[3];
		for (int k = 0; k < 3; k++)
			ids[k] = of[orders[i].which[k]];
		int32_t r = kelvane_client_closest(cons, ids, 3, at(106, 0), three, got);
		int bad = r != orders[i].result;
		for (int k = 0; k < 3; k++)
			bad |= got[k].result != orders[i].results[k];
		if (bad) {
			printf("client-test: closest over order %zu gave %d (%d, %d, %d)\n", i, r, got[0].result,
			       got[1].result, got[2].result);
			failures++;
		}
	}

	CHECK_EQ(0, kelvane_client_close(cons));
	CHECK_EQ(0, kelvane_client_close(p1));
	CHECK_EQ(0, kelvane_client_close(p2));
}

struct late_writer {
	int node;
	uint32_t idx;
	uint32_t value;
};

static void *write_late(void *arg)
{
	struct late_writer *w = arg;
	sleep_ms(100);
	kelvane_client_write(w->node, w->idx, &w->value, at(w->value, 0));
	return NULL;
}

/* Waiting until every cache has reached a time. */
static void test_wait_until(void)
{
	static const uint32_t left[] = {200, 210};
	static const uint32_t right[] = {200, 205};
	int32_t l_idx, r_idx;
	int p1 = producer("cl-left", 4, left, 2, &l_idx);
	int p2 = producer("cl-right", 4, right, 2, &r_idx);
	int cons = kelvane_client_open("/dev/kelvane0");
	CHECK_EQ(l_idx, kelvane_client_subscribe(cons, "cl-left", KELVANE_CLIENT_NOTIFY));
	CHECK_EQ(r_idx, kelvane_client_subscribe(cons, "cl-right", KELVANE_CLIENT_NOTIFY));
	uint32_t idx[2] = {(uint32_t)l_idx, (uint32_t)r_idx};

	CHECK_EQ(0, kelvane_client_wait_until(cons, idx, 2, at(205, 0), 0));
	CHECK_EQ(-ETIME, kelvane_client_wait_until(cons, idx, 2, at(208, 0), 60));

	/* The right cache reaches 208 while the caller waits. */
	struct late_writer w = {p2, (uint32_t)r_idx, 208};
	pthread_t t;
	CHECK_EQ(0, pthread_create(&t, NULL, write_late, &w));
	CHECK_EQ(0, kelvane_client_wait_until(cons, idx, 2, at(208, 0), 5000));
	pthread_join(t, NULL);

	uint32_t bad[1] = {999};
	CHECK_EQ(-EINVAL, kelvane_client_wait_until(cons, bad, 1, at(0, 0), 10));
	CHECK_EQ(0, kelvane_client_close(cons));
	CHECK_EQ(0, kelvane_client_close(p1));
	CHECK_EQ(0, kelvane_client_close(p2));
}

int main(void)
{
	if (client_test_setup())
		return 2;
	test_bad_nodes();
	test_exchange();
	test_missing_and_placeholder();
	test_names_of_twenty_characters();
	test_names_too_long();
	test_find_whole_names();
	test_create_refusals();
	test_set_notify();
	test_closest_across_caches();
	test_wait_until();
	if (client_test_teardown())
		failures++;
	printf("client-test: %s\n", failures ? "FAIL" : "PASS");
	return failures ? 1 : 0;
}
