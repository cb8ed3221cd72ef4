/*
 * tests/contract/dump_test.cpp - the DUMP command's exact lines in the
 * kernel log. The subscriber lines show the platform's pointer form (the
 * kernel hashes it), so they are checked for their shape and for a null
 * callback where the subscription has none.
 */
#include "suite.h"

#include <string.h>

using namespace kc;

namespace {

using lines = std::vector<std::string>;

std::string join(const lines &l)
{
	std::string s;
	for (const std::string &x : l)
		s += x;
	return s;
}

/* "    callback: <p>, priv: <v>\n"; whether <p> is a null pointer. */
bool subscriber_line(const std::string &line, bool *null_callback)
{
	static const char head[] = "    callback: ";
	size_t comma = line.find(", priv: ");
	if (line.compare(0, sizeof head - 1, head) || comma == std::string::npos ||
	    line.back() != '\n' || comma + 9 >= line.size())
		return false;
	std::string p = line.substr(sizeof head - 1, comma - (sizeof head - 1));
	*null_callback = p == "(nil)" || p == "(null)" || p == "0" || p == "0x0" ||
	                 p.find_first_not_of('0') == std::string::npos;
	return true;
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
	bool null_cb = true;
	KT_CHECK(subscriber_line(l[5], &null_cb));
	KT_CHECK(!null_cb);
}

KT_TEST(dump_of_an_allocated_ring_lists_its_entries)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(create(fd, "ring", 8, 3), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 1, 1, 1), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, 8, 2, 2, 500000), 0);
	KT_CHECK_EQ(dump(fd), 0);
	KT_CHECK_STREQ(join(log_lines()),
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
	bool null_cb = false;
	KT_CHECK(subscriber_line(l[10], &null_cb));
	KT_CHECK(!null_cb);
	KT_CHECK(subscriber_line(l[11], &null_cb));
	KT_CHECK(null_cb);
	KT_CHECK_STREQ(join(lines(l.begin() + 12, l.end())),
	               "Channel: 1 \n"
	               "Cache: 0 (other)\n"
	               "  Entry size: 0\n"
	               "  Max entries: 0\n"
	               "  Subscribers:\n");
}
