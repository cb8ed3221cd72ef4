/*
 * tests/contract/dump_test.cpp - the DUMP command's exact lines in the
 * kernel log. A subscriber line shows its two pointers as 2 * sizeof(void *)
 * lowercase hex digits of the store's pointers (a 64-bit kernel's for a
 * 32-bit program too), zeros for null, on every kernel and in the user
 * edition; the kernel shows a hash (never the address), the user edition
 * the value. The cases check that shape, null where a subscription has no
 * callback, one text per pointer, and, on a kernel, that the address of the
 * device's callback appears nowhere in the dump.
 */
#include "suite.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

using namespace kc;

namespace {

using lines = std::vector<std::string>;

/* Whether p is a pointer's text: 2 * sizeof(void *) digits of [0-9a-f]. */
bool pointer_text(const std::string &p)
{
	return p.size() == 2 * kt_transport::store_pointer_size() &&
	       p.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool null_text(const std::string &p)
{
	return p == std::string(2 * kt_transport::store_pointer_size(), '0');
}

/* "    callback: <P>, priv: <P>\n" split into its two pointer texts. */
bool subscriber_line(const std::string &line, std::string *callback, std::string *priv)
{
	static const char head[] = "    callback: ", mid[] = ", priv: ";
	size_t at = sizeof head - 1, comma = line.find(mid);
	if (line.compare(0, at, head) || comma == std::string::npos || line.back() != '\n')
		return false;
	*callback = line.substr(at, comma - at);
	*priv = line.substr(comma + sizeof mid - 1, line.size() - 1 - (comma + sizeof mid - 1));
	return pointer_text(*callback) && pointer_text(*priv);
}

} // namespace

KT_TEST(dump_of_a_placeholder_with_a_notifying_subscriber)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(subscribe(fd, "temp", 1), 0);
	KT_CHECK_EQ(dump(fd), 0);
	lines l = log_lines();
	KT_REQUIRE_EQ(l.size(), 6);
	KT_CHECK_STREQ(join(lines(l.begin(), l.begin() + 5)),
	               "Channel: 0 \n"
	               "Cache: 0 (temp)\n"
	               "  Entry size: 0\n"
	               "  Max entries: 0\n"
	               "  Subscribers:\n");
	std::string cb, priv;
	KT_CHECK(subscriber_line(l[5], &cb, &priv));
	KT_CHECK(!null_text(cb));
	KT_CHECK(!null_text(priv));
}

KT_TEST(dump_of_an_allocated_ring_lists_its_entries)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(create(fd, "ring", 8, 3), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 1, 1, 1), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 2, 2, 500000), 0);
	KT_CHECK_EQ(dump(fd), 0);
	KT_CHECK_STREQ(log_text(),
	               "Channel: 0 \n"
	               "Cache: 0 (ring)\n"
	               "  Entry size: 8\n"
	               "  Max entries: 3\n"
	               "  Subscribers:\n"
	               "  Nbr entries: 2\n"
	               "    Entry 0 timestamp 1.000001\n"
	               "    Entry 1 timestamp 2.500000\n");
	/* A third write fills the ring: the oldest moves and positions wrap. */
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 3, 3, 30), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 4, 4, 4), 0);
	KT_CHECK_EQ(dump(fd), 0);
	lines l = log_lines();
	KT_REQUIRE_EQ(l.size(), 8);
	KT_CHECK_STREQ(l[5], "  Nbr entries: 2\n");
	KT_CHECK_STREQ(l[6], "    Entry 2 timestamp 3.000030\n");
	KT_CHECK_STREQ(l[7], "    Entry 0 timestamp 4.000004\n");
}

KT_TEST(dump_prints_timestamps_unsigned)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(create(fd, "late", 8, 4), 0);
	/* Past 2^31 s, the largest stamp, and one just below 2^31 s. */
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 1, 3000000000u, 999999), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 2, 0xffffffffu, 0xffffffffu), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 3, 0x7fffffffu, 7), 0);
	KT_CHECK_EQ(dump(fd), 0);
	lines l = log_lines();
	KT_REQUIRE_EQ(l.size(), 9);
	KT_CHECK_STREQ(l[6], "    Entry 0 timestamp 3000000000.999999\n");
	KT_CHECK_STREQ(l[7], "    Entry 1 timestamp 4294967295.4294967295\n");
	KT_CHECK_STREQ(l[8], "    Entry 2 timestamp 2147483647.000007\n");
}

KT_TEST(dump_walks_every_channel_and_subscriber)
{
	module m(2);
	int a = m.open(0), b = m.open(0), c = m.open(1);
	KT_REQUIRE_EQ(create(a, "first", 4, 2), 0);
	KT_REQUIRE_EQ(subscribe(a, "second", 0), 1);
	KT_REQUIRE_EQ(subscribe(b, "second", 1), 1);
	KT_REQUIRE_EQ(create(c, "other", 16, 0), 0); /* a placeholder by CREATE */
	KT_CHECK_EQ(dump(c), 0);
	lines l = log_lines();
	KT_REQUIRE_EQ(l.size(), 17);
	KT_CHECK_STREQ(join(lines(l.begin(), l.begin() + 10)),
	               "Channel: 0 \n"
	               "Cache: 0 (first)\n"
	               "  Entry size: 4\n"
	               "  Max entries: 2\n"
	               "  Subscribers:\n"
	               "  Nbr entries: 0\n"
	               "Cache: 1 (second)\n"
	               "  Entry size: 0\n"
	               "  Max entries: 0\n"
	               "  Subscribers:\n");
	/* Subscribers with a callback first, then the plain ones. */
	std::string cb, priv;
	KT_CHECK(subscriber_line(l[10], &cb, &priv));
	KT_CHECK(!null_text(cb));
	KT_CHECK(subscriber_line(l[11], &cb, &priv));
	KT_CHECK(null_text(cb));
	KT_CHECK_STREQ(join(lines(l.begin() + 12, l.end())),
	               "Channel: 1 \n"
	               "Cache: 0 (other)\n"
	               "  Entry size: 0\n"
	               "  Max entries: 0\n"
	               "  Subscribers:\n");
}

/* One pointer, one text: a client's two subscriptions show the same priv,
 * two clients different ones, and both notifying subscribers the same
 * callback (the device's). On a kernel, the callback's address appears in
 * no line of the dump, in any width. */
KT_TEST(dump_shows_each_pointer_one_way_and_no_kernel_address)
{
	module m(1);
	int a = m.open(), b = m.open();
	KT_REQUIRE_EQ(subscribe(a, "x", 1), 0);
	KT_REQUIRE_EQ(subscribe(b, "x", 1), 0);
	KT_REQUIRE_EQ(subscribe(a, "y", 0), 1);
	KT_CHECK_EQ(dump(a), 0);
	lines l = log_lines();
	KT_REQUIRE_EQ(l.size(), 12);
	KT_CHECK_STREQ(l[7], "Cache: 1 (y)\n");
	std::string cb1, priv1, cb2, priv2, cb3, priv3;
	KT_REQUIRE(subscriber_line(l[5], &cb1, &priv1));
	KT_REQUIRE(subscriber_line(l[6], &cb2, &priv2));
	KT_REQUIRE(subscriber_line(l[11], &cb3, &priv3));
	KT_CHECK_STREQ(cb1, cb2);
	KT_CHECK(!null_text(cb1));
	KT_CHECK(priv1 != priv2);
	KT_CHECK(null_text(cb3));
	/* The subscription of y is a's: its priv is one of x's two. */
	KT_CHECK(priv3 == priv1 || priv3 == priv2);
	KT_CHECK(!null_text(priv3));

	unsigned long long raw = 0;
	long got = kt_transport::kernel_address("user_cb", &raw);
	if (got == -ENOSYS)
		return; /* the user edition shows plain values */
	if (got < 0)
		return kt::skip("the kernel lists no address for the device's callback (" +
		                std::to_string(got) + ")");
	char plain[32], padded[32];
	snprintf(plain, sizeof plain, "%llx", raw);
	snprintf(padded, sizeof padded, "%0*llx", (int)(2 * kt_transport::store_pointer_size()), raw);
	std::string all = join(l);
	KT_CHECK(all.find(plain) == std::string::npos);
	KT_CHECK(all.find(padded) == std::string::npos);
	KT_CHECK(cb1 != padded);
}
