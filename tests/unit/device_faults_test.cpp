/*
 * tests/unit/device_faults_test.cpp - the device and the load when memory
 * runs out, on the user-space edition (the fault injection of the user
 * platform makes a chosen allocation fail): a command that cannot allocate
 * fails with -12 leaving the client as it was, and a load that fails at any
 * step undoes every earlier one.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>

#include <string>

#include "fault_injection.h"
#include "kelvane/host.h"
#include "kelvane/ioctl.h"

namespace {

long ioctl(int fd, unsigned int cmd, void *arg)
{
	return kelvane_host_ioctl(fd, cmd, (unsigned long)arg);
}

long subscribe(int fd, const char *name, int notify)
{
	kelvane_subscribe_record r;
	memset(&r, 0, sizeof r);
	strncpy(r.name, name, sizeof r.name);
	r.notify = notify;
	r.create = 1;
	return ioctl(fd, KELVANE_SUBSCRIBE, &r);
}

long create(int fd, const char *name)
{
	kelvane_create_record r;
	memset(&r, 0, sizeof r);
	strncpy(r.name, name, sizeof r.name);
	r.entry_size = 8;
	r.nbr_entries = 4;
	return ioctl(fd, KELVANE_CREATE, &r);
}

long unsubscribe(int fd, uint32_t idx)
{
	kelvane_index_record r = {idx};
	return ioctl(fd, KELVANE_UNSUBSCRIBE, &r);
}

kelvane_info_record info(int fd, uint32_t idx)
{
	kelvane_info_record r;
	memset(&r, 0, sizeof r);
	r.idx = idx;
	EXPECT_EQ(ioctl(fd, KELVANE_INFO, &r), 0);
	return r;
}

std::string take_log()
{
	char buf[4096];
	long n = kelvane_host_log(buf, sizeof buf);
	return std::string(buf, n > 0 ? (size_t)n : 0);
}

class DeviceFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		before_ = kvp_user_live_allocations();
		ASSERT_EQ(kelvane_host_load(1), 0);
	}
	void TearDown() override
	{
		kvp_user_fail_allocation_after(-1);
		for (int fd : fds_)
			EXPECT_EQ(kelvane_host_close(fd), 0);
		EXPECT_EQ(kelvane_host_unload(), 0);
		EXPECT_EQ(kvp_user_live_allocations(), before_);
	}
	int open_node()
	{
		int fd = kelvane_host_open("/dev/kelvane0");
		EXPECT_GE(fd, 0);
		fds_.push_back(fd);
		return fd;
	}

private:
	long before_ = 0;
	std::vector<int> fds_;
};

} // namespace

TEST_F(DeviceFaults, OpenWithoutMemoryForTheClientFails)
{
	long live = kvp_user_live_allocations();
	kvp_user_fail_allocation_after(0);
	EXPECT_EQ(kelvane_host_open("/dev/kelvane0"), -12);
	kvp_user_fail_allocation_after(-1);
	EXPECT_EQ(kvp_user_live_allocations(), live);
	EXPECT_EQ(kelvane_host_unload(), 0) << "a failed open must not hold the module";
	ASSERT_EQ(kelvane_host_load(1), 0);
	open_node();
}

TEST_F(DeviceFaults, SubscribeWithoutRoomInTheHandleTableChangesNothing)
{
	int producer = open_node(), fd = open_node();
	for (int i = 0; i < 6; i++)
		ASSERT_EQ(create(producer, ("c" + std::to_string(i)).c_str()), i);

	/* The table's growth fails: nothing subscribed, the table as it was. */
	kvp_user_fail_allocation_after(0);
	EXPECT_EQ(subscribe(fd, "c5", 1), -12);
	kvp_user_fail_allocation_after(-1);
	EXPECT_EQ(info(fd, 5).nbr_subscribers, 0);
	EXPECT_EQ(unsubscribe(fd, 5), -14) << "the Handle table grew";

	/* The store's own allocation fails: out of memory too, and the
	 * client still has no subscription at that index. */
	kvp_user_fail_allocation_after(1);
	EXPECT_EQ(subscribe(fd, "c5", 1), -12);
	kvp_user_fail_allocation_after(-1);
	EXPECT_EQ(info(fd, 5).nbr_subscribers, 0);
	EXPECT_EQ(unsubscribe(fd, 5), -14);

	EXPECT_EQ(subscribe(fd, "c5", 1), 5);
	EXPECT_EQ(info(fd, 5).nbr_subscribers, 1);
	EXPECT_EQ(kelvane_host_poll(producer, POLLOUT, 0), POLLOUT);
}

TEST_F(DeviceFaults, CreateWithoutMemoryForTheRegistrationChangesNothing)
{
	int producer = open_node(), consumer = open_node();
	kvp_user_fail_allocation_after(0);
	EXPECT_EQ(create(producer, "temp"), -12);
	kvp_user_fail_allocation_after(-1);
	EXPECT_EQ(info(producer, 0).exists, 0u) << "no cache may be created";

	ASSERT_EQ(create(producer, "temp"), 0);
	ASSERT_EQ(subscribe(consumer, "temp", 0), 0);
	EXPECT_EQ(kelvane_host_poll(producer, POLLOUT, 0), POLLOUT);
}

/* A load that fails at any of its allocations (the character device, the
 * class, its attribute, the channel table, each node) leaves nothing. */
TEST(LoadFaults, EveryFailingStepUndoesTheEarlierOnes)
{
	const long before = kvp_user_live_allocations();
	take_log();
	int failures = 0;
	for (long k = 0;; k++) {
		kvp_user_fail_allocation_after(k);
		int r = kelvane_host_load(3);
		kvp_user_fail_allocation_after(-1);
		if (r == 0) {
			EXPECT_EQ(kelvane_host_unload(), 0);
			break;
		}
		failures++;
		if (k == 0) {
			EXPECT_EQ(r, -19);
			EXPECT_EQ(take_log(), "Kelvane: Couldn't get a major number.\n");
		} else {
			EXPECT_EQ(r, -12) << "allocation " << k;
			EXPECT_EQ(take_log(), "");
		}
		char c;
		EXPECT_EQ(kelvane_host_open("/dev/kelvane0"), -2) << "allocation " << k;
		EXPECT_EQ(kelvane_host_read_file("/sys/class/kelvane/nbr_channels", &c, 1), -2);
		EXPECT_EQ(kelvane_host_read_file("/sys/module/kelvane/parameters/nbr_channels", &c, 1),
		          -2);
		EXPECT_EQ(kvp_user_live_allocations(), before) << "allocation " << k;
		ASSERT_LT(k, 100);
	}
	/* Character device, class, attribute, table, three nodes. */
	EXPECT_EQ(failures, 7);
	EXPECT_EQ(kvp_user_live_allocations(), before);
}
