/*
 * kelvanectl's read loops with a producer forced between two of their
 * commands: the program runs in-process over libkelvane-client's hooked
 * transport (client/tests/hooked.h), whose hook writes into the
 * in-process store exactly where a race would, on every run.
 */
#include "kelvanectl.h"

#include "hooked.h"

#include "kelvane/host.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvanectl {
namespace {

struct outcome {
	int status;
	std::string out, err;
};

outcome run_line(const std::string &line)
{
	std::vector<std::string> args;
	std::istringstream words(line);
	for (std::string w; words >> w;)
		args.push_back(w);
	std::istringstream in;
	std::ostringstream out, err;
	io streams = {&in, &out, &err, false};
	int status = run(args, streams);
	return {status, out.str(), err.str()};
}

class KelvanectlRaces : public ::testing::Test {
protected:
	void SetUp() override
	{
		clear_stop();
		ASSERT_EQ(kelvane_host_load(1), 0);
	}
	void TearDown() override
	{
		kvc_set_hook(nullptr, nullptr);
		EXPECT_EQ(kelvane_host_unload(), 0) << "a command left its node open";
	}
};

/* Writes entries first..last (stamped first.0 ..) into cache 0 of
 * channel 0 just before the watcher's first READ_CHUNK. */
struct writes_before_chunk {
	uint16_t first, last;
	bool done = false;
	static void hook(void *arg, kvc_hook_when when, int, unsigned long cmd, void *, long)
	{
		auto *self = static_cast<writes_before_chunk *>(arg);
		if (when != KVC_BEFORE || cmd != KELVANE_READ_CHUNK || self->done)
			return;
		self->done = true;
		for (uint16_t v = self->first; v <= self->last; v++) {
			uint8_t payload[2] = {uint8_t(v >> 8), uint8_t(v)};
			kelvane_write(0, 0, payload, kelvane_timestamp{v, 0});
		}
	}
};

/* Five entries written into a ring of three between the watcher's look
 * at the loss count and its read (or just before its first read): 1 and 2
 * are gone unread. The watcher must say so exactly once, whichever call
 * the store's count reaches it in. */
TEST_F(KelvanectlRaces, WatchTellsEveryLossWrittenBetweenItsCalls)
{
	ASSERT_EQ(run_line("create fast 2 4").status, 0);
	writes_before_chunk producer{1, 5};
	kvc_set_hook(&writes_before_chunk::hook, &producer);
	outcome o = run_line("watch fast --timeout 0.3 --stats");
	EXPECT_TRUE(producer.done);
	ASSERT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out,
	          "fast: fell behind; lost 2 entries; resumed at the oldest entry held, 3.000000\n"
	          "fast 3.000000  00 03  |..|\n"
	          "fast 4.000000  00 04  |..|\n"
	          "fast 5.000000  00 05  |..|\n");
	EXPECT_NE(o.err.find("stats fast: 3 entries, "), std::string::npos) << o.err;
	EXPECT_NE(o.err.find(", lost 2\n"), std::string::npos) << o.err;
}

/* Gives placeholder 'later' a ring of 64 KiB entries and writes one
 * stamped 300 s just before the waiter's first poll or READ, whichever
 * comes first: after the INFO that still said "placeholder". */
struct ring_appears {
	kelvane_handle *placeholder;
	bool done = false;
	static void hook(void *arg, kvc_hook_when when, int, unsigned long cmd, void *, long)
	{
		auto *self = static_cast<ring_appears *>(arg);
		if (when != KVC_BEFORE || (cmd != KVC_HOOK_POLL && cmd != KELVANE_READ) || self->done)
			return;
		self->done = true;
		static uint8_t payload[65536];
		int32_t idx = kelvane_create("later", 0, sizeof payload, 4);
		kelvane_write(uint32_t(idx), 0, payload, kelvane_timestamp{300, 0});
	}
};

/* wait --until on a placeholder whose producer arrives with big entries
 * between the waiter's INFO and its next command: nothing is read into a
 * buffer sized for less (ASan in the asan preset), and the wait ends. */
TEST_F(KelvanectlRaces, WaitUntilAPlaceholderGrowsBigEntries)
{
	ring_appears producer{kelvane_subscribe("later", 0, nullptr, nullptr)};
	ASSERT_NE(producer.placeholder, nullptr);
	kvc_set_hook(&ring_appears::hook, &producer);
	outcome o = run_line("wait later --until 300.0 --timeout 5");
	kvc_set_hook(nullptr, nullptr);
	EXPECT_TRUE(producer.done);
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(o.out, "later 300.000000\n");
	EXPECT_EQ(kelvane_unsubscribe(producer.placeholder, nullptr, nullptr), 0);
}

} // namespace
} // namespace kelvanectl
