/*
 * tests/contract/lifecycle_test.cpp - load and unload: the nodes, the class
 * attribute, the module parameter and the cache markers appear and go; bad
 * channel counts are refused leaving nothing; a node keeps the module
 * loaded; a node of a minor past nbr_channels is refused; unload after a
 * workload gives everything back.
 */
#include "suite.h"

#include <algorithm>
#include <iterator>
#include <string.h>

using namespace kc;

namespace {

const char attr[] = "/sys/class/kelvane/nbr_channels";
const char param[] = "/sys/module/kelvane/parameters/nbr_channels";

std::string node(int i)
{
	return "/dev/kelvane" + std::to_string(i);
}

bool marker_exists(int ch, const std::string &name)
{
	std::string path = "/sys/class/kelvane/kelvane" + std::to_string(ch) + "/" + name;
	return kt_transport::file_exists(path.c_str());
}

/* Opening a node that should not exist is -ENOENT; closes it otherwise. */
bool node_absent(int i)
{
	int fd = kt_transport::open_node(node(i).c_str());
	if (fd >= 0)
		kt_transport::close_node(fd);
	return fd == e_noent;
}

std::string joined(const std::vector<std::string> &names)
{
	std::string s;
	for (const std::string &n : names)
		s += n + " ";
	return s;
}

bool nothing_loaded()
{
	return node_absent(0) && !kt_transport::file_exists(attr) &&
	       !kt_transport::file_exists(param);
}

} // namespace

KT_TEST(load_makes_one_node_per_channel_and_the_attribute)
{
	KT_REQUIRE(nothing_loaded());
	{
		module m(3);
		KT_REQUIRE(m.loaded);
		for (int i = 0; i < 3; i++) {
			int fd = m.open((unsigned)i);
			KT_CHECK_EQ(max_idx(fd), 0);
		}
		KT_CHECK(node_absent(3));
		KT_CHECK_STREQ(file(attr), "3\n");
		KT_CHECK_STREQ(file(param), "3\n");
		KT_CHECK_EQ(kt_transport::load(3), -17); /* already loaded */
	}
	KT_CHECK(nothing_loaded());
	for (int i = 0; i < 3; i++)
		KT_CHECK(node_absent(i));
}

KT_TEST(load_with_zero_channels_has_no_nodes)
{
	module m(0);
	KT_REQUIRE(m.loaded);
	KT_CHECK(node_absent(0));
	KT_CHECK_STREQ(file(attr), "0\n");
	KT_CHECK_STREQ(file(param), "0\n");
}

KT_TEST(load_with_all_256_channels)
{
	module m(256);
	KT_REQUIRE(m.loaded);
	int fd = m.open(255);
	KT_CHECK_EQ(create(fd, "last", 4, 2), 0);
	KT_CHECK(node_absent(256));
	KT_CHECK_STREQ(file(attr), "256\n");
}

KT_TEST(bad_channel_counts_are_refused_leaving_nothing)
{
	for (int n : {-1, -256, 257, 1000, -2147483647 - 1}) {
		long before = kt_transport::core_live_blocks();
		if (!KT_CHECK_EQ(kt_transport::load(n), e_inval)) {
			kt::fail(__FILE__, __LINE__, "nbr_channels " + std::to_string(n));
			kt_transport::unload();
			continue;
		}
		KT_CHECK(nothing_loaded());
		KT_CHECK_EQ(kt_transport::core_live_blocks(), before);
	}
	/* And the module loads normally afterwards. */
	module m(1);
	KT_CHECK(m.loaded);
}

KT_TEST(an_open_node_keeps_the_module_loaded)
{
	module m(2);
	int fd = m.open(1);
	KT_CHECK_EQ(kt_transport::unload(), e_busy);
	KT_CHECK_EQ(max_idx(fd), 0); /* still fully working */
	KT_CHECK_STREQ(file(attr), "2\n");
	m.close(fd);
	KT_CHECK_EQ(kt_transport::close_node(fd), -9); /* EBADF: closed once */
}

KT_TEST(a_minor_past_nbr_channels_is_refused_at_open)
{
	module m(2);
	int fd = kt_transport::open_minor(1);
	if (fd == -38) { /* ENOSYS */
		kt::skip("the transport cannot make a node by number");
		return;
	}
	KT_CHECK_GE(fd, 0);
	if (fd >= 0)
		KT_CHECK_EQ(kt_transport::close_node(fd), 0);
	for (unsigned int minor : {2u, 3u, 255u})
		KT_CHECK_EQ(kt_transport::open_minor(minor), e_nodev);
	KT_CHECK_EQ(kt_transport::open_minor(256), e_nxio); /* not the device's minor */
}

KT_TEST(markers_name_allocated_caches_under_their_node)
{
	{
		module m(2);
		int a = m.open(0), b = m.open(1);
		KT_REQUIRE_EQ(create(a, "temp", 4, 4), 0);
		KT_REQUIRE_EQ(create(b, "pressure", 4, 4), 0);
		KT_REQUIRE_EQ(subscribe(a, "waiting", 0), 1); /* a placeholder */
		KT_CHECK(marker_exists(0, "temp"));
		KT_CHECK(marker_exists(1, "pressure"));
		KT_CHECK(!marker_exists(1, "temp"));
		KT_CHECK(!marker_exists(0, "waiting"));
		/* The placeholder gets its marker when a producer allocates it. */
		KT_REQUIRE_EQ(create(b, "waiting", 4, 4), 1);
		KT_REQUIRE_EQ(create(a, "waiting", 4, 4), 1);
		KT_CHECK(marker_exists(0, "waiting"));
		KT_CHECK(marker_exists(1, "waiting"));
		char buf[16];
		long n = kt_transport::read_file("/sys/class/kelvane/kelvane0/temp", buf, sizeof buf);
		KT_CHECK(n == 0 || n == -13); /* no data: empty, or unreadable (mode 0) */
	}
	KT_CHECK(!marker_exists(0, "temp"));
	KT_CHECK(!marker_exists(1, "pressure"));
	KT_CHECK(!marker_exists(0, "waiting"));
}

KT_TEST(unload_after_a_workload_releases_everything)
{
	long before = kt_transport::core_live_blocks();
	for (int round = 0; round < 2; round++) {
		module m(3);
		KT_REQUIRE(m.loaded);
		int fds[3][2];
		for (int ch = 0; ch < 3; ch++)
			for (int k = 0; k < 2; k++)
				fds[ch][k] = m.open((unsigned)ch);
		for (int ch = 0; ch < 3; ch++) {
			int prod = fds[ch][0], cons = fds[ch][1];
			for (int i = 0; i < 10; i++) {
				std::string name = "c" + std::to_string(i);
				/* Some allocated with markers, some placeholders. */
				KT_CHECK_EQ(i % 3 ? create(prod, name, 8, 4) : subscribe(prod, name, 1), i);
				KT_CHECK_EQ(subscribe(cons, name, i % 2), i);
				if (i % 3)
					KT_CHECK_EQ(write_byte(prod, (uint32_t)i, 8, (unsigned char)i), 1);
			}
			KT_CHECK_EQ(dump(cons), 0);
		}
		log_lines();
		/* Close one channel's clients, keep the rest open until the
		 * fixture closes them just before unload. */
		m.close(fds[1][0]);
		m.close(fds[1][1]);
		KT_CHECK(marker_exists(2, "c1"));
	}
	KT_CHECK(nothing_loaded());
	KT_CHECK(!marker_exists(2, "c1"));
	KT_CHECK_EQ(kt_transport::core_live_blocks(), before);
}

KT_TEST(names_the_node_already_holds_get_no_marker)
{
	const char dir[] = "/sys/class/kelvane/kelvane0";
	/* Every entry the kernel may give a node's folder ("power" only with
	 * power management, which the debug kernel leaves out). */
	const std::vector<std::string> owned = {"dev", "power", "subsystem", "uevent"};
	module m(1);
	int fd = m.open();
	std::vector<std::string> listed;
	int r = kt_transport::list_dir(dir, &listed);
	if (r != -38) { /* ENOSYS: the stand-in cannot list */
		KT_REQUIRE_EQ(r, 0);
		std::sort(listed.begin(), listed.end());
		std::vector<std::string> others, always = {"dev", "subsystem", "uevent"};
		std::set_difference(listed.begin(), listed.end(), owned.begin(), owned.end(),
		                    std::back_inserter(others));
		KT_CHECK_STREQ(joined(others), ""); /* nothing the list misses */
		KT_CHECK(std::includes(listed.begin(), listed.end(), always.begin(), always.end()));
	}
	std::vector<std::string> before;
	for (const std::string &name : owned)
		before.push_back(file(std::string(dir) + "/" + name));
	KT_CHECK_STREQ(before[3].substr(0, 6), "MAJOR=");
	/* Each owned name makes a working cache without a marker; the entry
	 * stays the kernel's. Names next to them get one. */
	uint32_t idx = 0;
	for (size_t k = 0; k < owned.size(); k++, idx++) {
		KT_REQUIRE_EQ(create(fd, owned[k], 4, 4), idx);
		KT_CHECK_EQ(write_byte(fd, idx, 4, (unsigned char)(k + 1)), 0);
		KT_CHECK_STREQ(file(std::string(dir) + "/" + owned[k]), before[k]);
	}
	/* So do names no file can have: a working cache, no marker. */
	for (const char *name : {"a/b", "/", ".", ".."}) {
		KT_REQUIRE_EQ(create(fd, name, 4, 4), idx);
		KT_CHECK_EQ(write_byte(fd, idx++, 4, 9), 0);
	}
	KT_CHECK(!marker_exists(0, "a"));
	for (const char *name : {"uevents", "Dev", "device", "power2", "subsystem_", "a.b", "..."}) {
		KT_REQUIRE_EQ(create(fd, name, 4, 4), idx++);
		KT_CHECK(marker_exists(0, name));
	}
	int reader = m.open();
	for (size_t k = 0; k < owned.size(); k++) {
		unsigned char b[4] = {0};
		KT_CHECK_EQ(subscribe(reader, owned[k], 0), (long)k);
		KT_CHECK_EQ(read(reader, (uint32_t)k, MODE_LATEST, b), 0);
		KT_CHECK_EQ(b[3], k + 1);
	}
	KT_CHECK_STREQ(log_text(), ""); /* no duplicate-name warning */
}
