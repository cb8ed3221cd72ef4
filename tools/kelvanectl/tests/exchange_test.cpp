/*
 * kelvanectl against the user-space edition, in-process: each command line
 * runs through kelvanectl::run exactly as the program runs it, on its own
 * node, with its output captured. The typical exchange (a producer creates
 * and waits for a subscriber, a watcher follows, writes, ls, every read
 * mode, chunks, dump), the watcher falling behind, and the errors users
 * see, each naming the cache and the reason.
 */
#include "kelvanectl.h"
#include "mcap.h"

#include "kelvane/version.h"

#include "kelvane/host.h"
#include "kelvane/kelvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace kelvanectl {
namespace {

// What one command left behind. out stays empty when the caller passed its own output stream,
// because the text went there instead.
struct outcome {
	int status;
	std::string out, err;
};

// Splits at white space and knows no quotes: "write temp --hex 00" gives four arguments. An
// argument with a blank in it, such as most field lists, needs the overload of run_line that takes
// a vector.
std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> w;
	std::istringstream in(line);
	for (std::string s; in >> s;)
		w.push_back(s);
	return w;
}

// Runs one command to its end on the calling thread. A command that waits or follows a cache
// therefore needs a thread of its own, with the writes made from another.
outcome run_line(const std::vector<std::string> &args, const std::string &input = "",
                 bool terminal = false, std::ostream *out_stream = nullptr)
{
	std::istringstream in(input);
	std::ostringstream out, err;
	// The streams stand in for the program's own, and the last member says whether the input
	// counts as a terminal; a write without a payload depends on it.
	io streams = {&in, out_stream ? out_stream : &out, &err, terminal};
	int status = run(args, streams);
	return {status, out.str(), err.str()};
}

outcome run_line(const std::string &line, const std::string &input = "")
{
	return run_line(words(line), input);
}

// The search goes on one character after each hit, so overlapping matches are counted too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

class Kelvanectl : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A stop request is state of the whole process and outlasts the command it was meant for.
		// One left over from an earlier test would end this test's watchers early.
		clear_stop();
		// Loads an empty store with two channels, 0 and 1. The tests depend on the number: channel
		// 5 must be missing and the message must say nbr_channels = 2.
		ASSERT_EQ(kelvane_host_load(2), 0);
	}
	void TearDown() override
	{
		clear_stop();
		// Unloading doubles as a check for leaks: it does not return 0 while a node is still open,
		// so a command that forgot to close its own fails the test that ran it.
		EXPECT_EQ(kelvane_host_unload(), 0) << "a command left its node open";
	}
};

/* A watcher's output, shared with the test thread: the test can wait for
 * lines to appear, and with hold_first the first write blocks until the
 * test lets it go, so the watcher holds an entry it has read but not yet
 * printed. */
class test_output : public std::streambuf {
public:
	// The gate starts open unless the first write is to be held.
	explicit test_output(bool hold_first = false) : open_(!hold_first) {}
	/* The waits give up after a minute so that a broken watcher fails
	 * the test instead of hanging it. */
	bool wait_until_held()
	{
		std::unique_lock<std::mutex> l(m_);
		// With a predicate, wait_for returns the predicate's last value, so running out of time
		// gives false. held_ is set by the first write and never reset; a call made after that
		// returns true at once.
		return cv_.wait_for(l, give_up, [&] { return held_; });
	}
	// The gate never closes again, so later writes pass straight through and a second call does no
	// harm. finish_thread relies on that when the test has already opened it.
	void let_go()
	{
		std::lock_guard<std::mutex> l(m_);
		open_ = true;
		cv_.notify_all();
	}
	// n is the total number of lines since the start, not the number of new ones. Only newlines
	// count, so a line that is still being written in pieces is not taken for a whole one.
	bool wait_for_lines(size_t n)
	{
		std::unique_lock<std::mutex> l(m_);
		return cv_.wait_for(l, give_up, [&] { return count_of(text_, "\n") >= n; });
	}
	// Returns a copy made under the lock, because the watcher may still be appending.
	std::string text()
	{
		std::lock_guard<std::mutex> l(m_);
		return text_;
	}

protected:
	// No buffer is ever set up, so characters arrive here or in xsputn straight away. The test
	// thread sees them without the watcher having to flush.
	int overflow(int ch) override
	{
		if (ch != traits_type::eof()) {
			char c = static_cast<char>(ch);
			append(&c, 1);
		}
		return ch;
	}
	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		append(s, static_cast<size_t>(n));
		return n;
	}

private:
	static constexpr std::chrono::seconds give_up{60};
	// Runs on the watcher's thread. It first reports that a write has arrived, then waits for the
	// gate, and only then stores the text. While the gate is shut, text() does not show what is
	// being held. Waiting releases m_, which is what lets the test thread call let_go().
	void append(const char *s, size_t n)
	{
		std::unique_lock<std::mutex> l(m_);
		held_ = true;
		// Has to come before the wait below: this wakes wait_until_held(), and the test opens the
		// gate only after that has returned.
		cv_.notify_all();
		cv_.wait(l, [&] { return open_; });
		text_.append(s, n);
		// One condition variable serves the gate, the held flag and the line count, so everybody
		// is woken and each waiter tests its own predicate again.
		cv_.notify_all();
	}
	std::mutex m_;
	std::condition_variable cv_;
	// held_ says that a write has arrived, open_ that writes may pass. They are separate because a
	// held write has arrived but must not go on yet.
	bool held_ = false, open_;
	std::string text_;
};

/* Ends a command thread when a check gave up early: stops it, lets its
 * output go, and joins it. */
struct finish_thread {
	// Both members refer to the test's own variables. The guard has to be declared after the
	// thread, its output and its outcome, so that it is destroyed first and the thread has ended
	// before they go.
	std::thread &t;
	test_output *o;
	~finish_thread()
	{
		// On the normal path the test has joined the thread itself. Nothing is done then, and
		// above all no stop request is left behind for later commands.
		if (!t.joinable())
			return;
		// The stop comes before the gate opens, so a watcher released from a held write finds the
		// request waiting. The join has to be last: a thread blocked in a write could never end
		// while the gate is shut.
		request_stop();
		if (o)
			o->let_go();
		t.join();
	}
};

/* A producer waits for its subscriber, a watcher follows three writes,
 * then every way of looking at the cache. */
TEST_F(Kelvanectl, TypicalExchange)
{
	outcome producer, watcher;
	std::thread p([&] { producer = run_line("create temp 16 64 --wait-subscriber --timeout 60"); });
	// --create lets the watcher start before the cache exists. The two threads race, and the
	// exchange has to work whichever comes first.
	std::thread w([&] { watcher = run_line("watch temp --create -n 3 --timeout 60"); });
	finish_thread guard_p{p, nullptr}, guard_w{w, nullptr};
	p.join(); /* returns once the watcher has subscribed */
	// The outcome is written by the thread and read only after the join, which is what makes this
	// access free of a race.
	ASSERT_EQ(producer.status, 0) << producer.err;
	// create prints the index of the new cache, 0 in an empty store, and then the subscriber it
	// waited for.
	EXPECT_EQ(producer.out, "0\ncache 'temp' has 1 subscriber\n");

	const char *stamps[] = {"10.0", "11.0", "12.5"};
	for (int i = 0; i < 3; i++) {
		outcome wr = run_line({"write", "temp", "--text", "t" + std::to_string(i + 1), "--at", stamps[i]});
		ASSERT_EQ(wr.status, 0) << wr.err;
		// write prints the number of subscribers.
		EXPECT_EQ(wr.out, "1\n") << "the watcher is the one subscriber";
	}
	w.join();
	ASSERT_EQ(watcher.status, 0) << watcher.err;
	// Each text has two bytes and an entry sixteen, so --text is padded with zeros. The column on
	// the right shows a zero byte as a dot.
	EXPECT_EQ(watcher.out,
	          "temp 10.000000  74 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t1..............|\n"
	          "temp 11.000000  74 32 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t2..............|\n"
	          "temp 12.500000  74 33 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t3..............|\n");

	/* The watcher has gone: nobody is counted any more. */
	outcome wr = run_line("write temp --text t4 --at 13.0");
	// The join above guarantees that the watcher's run has returned, so its subscription is gone
	// by now and the count is exactly 0.
	EXPECT_EQ(wr.out, "0\n");

	outcome ls = run_line("ls");
	ASSERT_EQ(ls.status, 0) << ls.err;
	EXPECT_NE(ls.out.find("IDX"), std::string::npos);
	// The header line is skipped and the row split into words, so column widths do not matter. The
	// last four are the entry size, the slots, the entries held (t1 to t4) and the subscribers.
	EXPECT_EQ(words(ls.out.substr(ls.out.find('\n') + 1)),
	          (std::vector<std::string>{"0", "temp", "allocated", "16", "64", "4", "0"}));
	EXPECT_EQ(run_line("ls --json").out,
	          "{\"device\":\"/dev/kelvane0\",\"channel\":0,\"caches\":[{\"index\":0,\"name\":\"temp\","
	          "\"allocated\":true,\"entry_size\":16,\"slots\":64,\"entries\":4,\"subscribers\":0}]}\n");

	/* Each read is a reader of its own: next starts at the oldest. */
	const struct {
		const char *line;
		const char *first_lines;
	} reads[] = {
		{"read temp --mode oldest", "timestamp 10.000000\nnewer     yes\n0000  74 31 00"},
		{"read 0 --mode latest", "timestamp 13.000000\nnewer     no\n0000  74 34 00"},
		{"read temp --mode next", "timestamp 10.000000\nnewer     yes\n"},
		{"read temp --mode closest --at 11.2", "timestamp 11.000000\ndistance  -200000 us from 11.200000\n"},
		/* Equally far from 11.0 and 12.5: the later entry wins. */
		{"read temp --mode closest --at 11.75", "timestamp 12.500000\ndistance  +750000 us from 11.750000\n"},
		{"read temp --mode closest --at 99", "timestamp 13.000000\ndistance  -86000000 us from 99.000000\n"},
		{"read temp --mode closest --at 0.0", "timestamp 13.000000\ndistance  none"},
	};
	for (const auto &r : reads) {
		outcome o = run_line(r.line);
		ASSERT_EQ(o.status, 0) << r.line << ": " << o.err;
		// Only the start of the output is compared; the rest of the hex dump is left out of the
		// table.
		EXPECT_EQ(o.out.rfind(r.first_lines, 0), 0u) << r.line << ":\n" << o.out;
	}
	outcome raw = run_line("read temp --mode latest --raw");
	// The fourteen zeros are built with a count because a C string literal would end at the first
	// of them.
	EXPECT_EQ(raw.out, std::string("t4") + std::string(14, '\0'));
	// 12.5 - 12.4 is 100000 us. newer is true since the entry at 13.0 follows the one found.
	EXPECT_EQ(run_line("read temp --mode closest --at 12.4 --json").out,
	          "{\"cache\":\"temp\",\"index\":0,\"mode\":\"closest\",\"timestamp\":\"12.500000\",\"sec\":12,"
	          "\"usec\":500000,\"data\":\"74330000000000000000000000000000\",\"requested\":\"12.400000\","
	          "\"distance_us\":100000,\"newer\":true}\n");

	/* Windows, in time order. */
	outcome ch = run_line("chunk temp --mode closest --at 12.0 --before 2 --after 5");
	// Two entries lie on each side of 12.0, so asking for five after it gives two: a window is cut
	// to what is held and that is no error.
	ASSERT_EQ(ch.status, 0) << ch.err;
	EXPECT_EQ(ch.out,
	          "cache 'temp' (index 0), mode closest at 12.000000: 2 before, 2 after; newer entries: no\n"
	          "before 10.000000  74 31 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t1..............|\n"
	          "before 11.000000  74 32 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t2..............|\n"
	          "after  12.500000  74 33 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t3..............|\n"
	          "after  13.000000  74 34 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |t4..............|\n");
	outcome latest = run_line("chunk temp --mode latest --before 3 --after 3 --json");
	ASSERT_EQ(latest.status, 0) << latest.err;
	// With latest, the newest entry itself counts as one of the "before" entries: three of them
	// are 11.0, 12.5 and 13.0, and "after" is empty.
	EXPECT_NE(latest.out.find("\"before\":[{\"timestamp\":\"11.000000\""), std::string::npos) << latest.out;
	EXPECT_NE(latest.out.find("{\"timestamp\":\"13.000000\",\"sec\":13,\"usec\":0,\"data\":\"7434"), std::string::npos);
	EXPECT_NE(latest.out.find("\"after\":[],\"newer\":false}"), std::string::npos) << latest.out;
	outcome oldest = run_line("chunk temp --mode oldest --before 2 --after 2 --raw");
	// With oldest it is the other way round: the oldest entry opens the "after" side, so nothing
	// comes before it and two after give t1 and t2. Raw output has nothing between the entries.
	EXPECT_EQ(oldest.out, std::string("t1") + std::string(14, '\0') + "t2" + std::string(14, '\0'));

	outcome dump = run_line("dump");
	ASSERT_EQ(dump.status, 0) << dump.err;
	// Checked in two parts, the start here and the entries below, because what is printed under
	// "Subscribers:" is left open.
	EXPECT_EQ(dump.out.rfind("Channel: 0 \nCache: 0 (temp)\n  Entry size: 16\n  Max entries: 64\n  Subscribers:\n", 0), 0u)
	        << dump.out;
	EXPECT_NE(dump.out.find("  Nbr entries: 4\n    Entry 0 timestamp 10.000000\n    Entry 1 timestamp 11.000000\n"
	                        "    Entry 2 timestamp 12.500000\n    Entry 3 timestamp 13.000000\nChannel: 1 \n"),
	          std::string::npos)
	        << dump.out;
}

TEST_F(Kelvanectl, WatchSaysWhenItFellBehind)
{
	/* 4 slots hold 3 entries. */
	ASSERT_EQ(run_line("create fast 2 4").status, 0);
	// Created with its gate shut, so the watcher will stall while printing its first entry.
	test_output gate(true);
	std::ostream gated(&gate);
	outcome watcher;
	std::thread w([&] { watcher = run_line(words("watch fast -n 4 --timeout 60 --stats"), "", false, &gated); });
	finish_thread guard{w, &gate};
	// The ring is already there with the same sizes, so this create succeeds and serves to wait
	// until the watcher has subscribed. Without it the writes could come before the watcher and
	// the loss would not be repeatable.
	ASSERT_EQ(run_line("create fast 2 4 --wait-subscriber --timeout 60").status, 0);

	ASSERT_EQ(run_line("write fast --hex 0001 --at 1.0").out, "1\n");
	// Without this wait the watcher might read its first entry only after some of the writes
	// below, and the loss would come out different.
	ASSERT_TRUE(gate.wait_until_held()); /* the watcher has read entry 1 */
	// Five more writes while the watcher is held. The ring keeps three entries, so 4, 5 and 6
	// remain and the slot the reader stood on is overwritten. Each payload is two bytes, 00 and
	// the number.
	for (int i = 2; i <= 6; i++)
		ASSERT_EQ(run_line("write fast --hex 000" + std::to_string(i) + " --at " + std::to_string(i) + ".0").status, 0);
	gate.let_go();
	// The watcher ends by itself: -n 4 counts printed entries, here 1, 4, 5 and 6, and not the
	// line about the loss.
	w.join();
	ASSERT_EQ(watcher.status, 0) << watcher.err;
	/* Entry 1's slot now holds entry 5: the store restarted the reader at
	 * entry 4, the oldest held; 2 and 3 are gone. */
	EXPECT_EQ(gate.text(),
	          "fast 1.000000  00 01  |..|\n"
	          "fast: fell behind; lost 2 entries after 1.000000; resumed at the oldest entry held, "
	          "4.000000\n"
	          "fast 4.000000  00 04  |..|\n"
	          "fast 5.000000  00 05  |..|\n"
	          "fast 6.000000  00 06  |..|\n");
	/* --stats, at the end: the exact loss, and no lag behind entry 6. */
	EXPECT_NE(watcher.err.find("stats fast: 4 entries, "), std::string::npos) << watcher.err;
	// The statistics go to the error stream, which leaves the entries on the output undisturbed.
	// Lost 2 are the entries 2 and 3.
	EXPECT_NE(watcher.err.find("/s, lag 0.000000 s, lost 2\n"), std::string::npos) << watcher.err;
}

TEST_F(Kelvanectl, WatchFollowsWithoutFalseLossReports)
{
	/* A ring of 3 slots (2 entries), read after every write, three times
	 * round: the reader's slot is reused each time round, never before it
	 * has moved on. An entry held before the watcher came is printed first. */
	ASSERT_EQ(run_line("create small 1 3").status, 0);
	// Written before the watcher exists. It is the first of the ten entries that -n 10 waits for;
	// the loop below writes the other nine.
	ASSERT_EQ(run_line("write small --hex 99 --at 0.5").status, 0);
	test_output lines;
	std::ostream shared(&lines);
	outcome watcher;
	std::thread w([&] { watcher = run_line(words("watch small -n 10 --timeout 60 --json"), "", false, &shared); });
	finish_thread guard{w, &lines};
	ASSERT_EQ(run_line("create small 1 3 --wait-subscriber --timeout 60").status, 0);
	// i stays below 10 so that "0" and the number always make one hex byte.
	for (size_t i = 1; i <= 9; i++) {
		ASSERT_EQ(run_line("write small --hex 0" + std::to_string(i) + " --at " + std::to_string(i) + ".0").status, 0);
		// Waits for the line of the early entry and those of the i writes so far. This keeps the
		// writer from lapping the reader: the ring holds two entries, and writing on without
		// waiting could cause a real loss.
		ASSERT_TRUE(lines.wait_for_lines(i + 1)) << lines.text();
	}
	w.join();
	ASSERT_EQ(watcher.status, 0) << watcher.err;
	std::string out = lines.text();
	// Looks for reports of falling behind in the JSON output. There must be none although the
	// writes have gone round the ring three times.
	EXPECT_EQ(count_of(out, "\"event\":\"behind\""), 0u) << out;
	EXPECT_EQ(count_of(out, "\"data\":"), 10u) << out;
	EXPECT_EQ(out.rfind("{\"cache\":\"small\",\"index\":0,\"timestamp\":\"0.500000\",\"sec\":0,\"usec\":500000,\"data\":\"99\"}\n"
	                    "{\"cache\":\"small\",\"index\":0,\"timestamp\":\"1.000000\",\"sec\":1,\"usec\":0,\"data\":\"01\"}\n", 0),
	          0u)
	        << out;
	EXPECT_NE(out.find("\"timestamp\":\"9.000000\",\"sec\":9,\"usec\":0,\"data\":\"09\"}\n"), std::string::npos) << out;
}

TEST_F(Kelvanectl, WatchWaitsForAProducerAndStopsOnRequest)
{
	/* A bare reader that came first left the name without a ring; it is
	 * not counted, so the producer waits for the watcher. */
	kelvane_handle *first = kelvane_subscribe("later", 0, nullptr, nullptr);
	ASSERT_NE(first, nullptr);
	test_output lines;
	std::ostream shared(&lines);
	outcome watcher;
	// No --create is needed, because the name already exists even though it has no ring. A name
	// nobody has used would be refused.
	std::thread w([&] { watcher = run_line(words("watch later"), "", false, &shared); });
	finish_thread guard{w, &lines};
	/* The producer comes second and finds its subscriber waiting. */
	outcome producer = run_line("create later 4 8 --wait-subscriber --timeout 60");
	ASSERT_EQ(producer.status, 0) << producer.err;
	EXPECT_EQ(run_line("write later --text abcd --at 3.000007").out, "1\n");
	// The line has to be there before the stop request, or the watcher could end without having
	// printed it. EXPECT lets the test go on to stop and join even if the line never came.
	EXPECT_TRUE(lines.wait_for_lines(1));
	request_stop(); /* what Ctrl-C does */
	w.join();
	// Being asked to stop is a normal end, so the status is 0.
	EXPECT_EQ(watcher.status, 0) << watcher.err;
	EXPECT_EQ(lines.text(), "later 3.000007  61 62 63 64  |abcd|\n");
	// Given the same last two arguments as the subscription. It has to happen before TearDown,
	// which expects nothing to be open any more.
	EXPECT_EQ(kelvane_unsubscribe(first, nullptr, nullptr), 0);
}

TEST_F(Kelvanectl, WatchFollowsSeveralCachesByNameAndIndex)
{
	// The order of the two creates matters: it gives a index 0 and b index 1, which the commands
	// below use.
	ASSERT_EQ(run_line("create a 1 4").status, 0);
	ASSERT_EQ(run_line("create b 1 4").status, 0);
	test_output lines;
	std::ostream shared(&lines);
	outcome watcher;
	std::thread w([&] { watcher = run_line(words("watch a 1 -n 3 --timeout 60"), "", false, &shared); });
	finish_thread guard{w, &lines};
	/* The watcher names a by name and b by its index, 1. */
	ASSERT_EQ(run_line("create b 1 4 --wait-subscriber --timeout 60").status, 0);
	// Both subscriptions have to be in place before the first write, or the counts printed by the
	// writes could be 0.
	ASSERT_EQ(run_line("create a 1 4 --wait-subscriber --timeout 60").status, 0);
	EXPECT_EQ(run_line("write b --hex 0b --at 1.0").out, "1\n");
	// Waiting for the line after each write fixes the order between the two caches. Without it,
	// entries of both could be waiting at once and be printed in another order.
	ASSERT_TRUE(lines.wait_for_lines(1));
	EXPECT_EQ(run_line("write a --hex 0a --at 2.0").out, "1\n");
	ASSERT_TRUE(lines.wait_for_lines(2));
	// This writes to b through its index. It is the third entry over both caches together, which
	// is how -n counts, so the watcher ends.
	EXPECT_EQ(run_line("write 1 --hex 0c --at 3.0").out, "1\n");
	w.join();
	ASSERT_EQ(watcher.status, 0) << watcher.err;
	// A cache followed by its index is still printed under its name.
	EXPECT_EQ(lines.text(), "b 1.000000  0b  |.|\na 2.000000  0a  |.|\nb 3.000000  0c  |.|\n");
}

// One command that must fail. input is what it finds on its standard input, and terminal says
// whether that input is to count as a terminal.
struct failure_case {
	std::string line;
	std::string input;
	bool terminal;
	int status;
	std::string message;
	std::string out; /* what it printed before it failed */
};

TEST_F(Kelvanectl, ErrorsNameTheCacheAndTheReason)
{
	// temp gets index 0 and empty gets 1; pending, below, takes 2. The table relies on this when
	// it expects "3" from the create of slow.
	ASSERT_EQ(run_line("create temp 4 8").status, 0);
	ASSERT_EQ(run_line("create empty 4 8").status, 0);
	/* A consumer that came first left a name without a ring. */
	kelvane_handle *pending = kelvane_subscribe("pending", 0, nullptr, this);
	ASSERT_NE(pending, nullptr);

	// The order of the rows matters: slow is created by its row although the wait fails, and the
	// later message about ghost lists it. Status 1 is a command that failed, status 2 a command
	// line that was refused, and those messages end with the usage. The ring rows pass one limit
	// each: 65 x 1048576 is 68157440 bytes, over 64 MiB (67108864), while 16777217 one-byte
	// entries fit that size but exceed the slot count by one.
	const failure_case cases[] = {
		{"read pending --mode latest", "", false, 1, "cache 'pending' has no ring yet (no producer created it)"},
		{"write pending --hex 00", "", false, 1, "cache 'pending' has no ring yet (no producer created it)"},
		{"chunk pending --mode oldest --after 1", "", false, 1, "cache 'pending' has no ring yet"},
		{"read nosuch --mode latest", "", false, 1, "no cache named 'nosuch' in channel 0"},
		{"write nosuch --hex 00", "", false, 1, "no cache named 'nosuch' in channel 0"},
		{"read 9 --mode latest", "", false, 1, "no cache with index 9 in channel 0"},
		{"--channel 1 read temp --mode oldest", "", false, 1, "no cache named 'temp' in channel 1"},
		{"--channel 5 ls", "", false, 1,
		 "cannot open /dev/kelvane5: no such device node (ENOENT); the module is loaded with nbr_channels = 2"},
		{"--device /tmp/nowhere ls", "", false, 1, "cannot open /tmp/nowhere: no such device node"},
		{"write temp --hex 0102", "", false, 1, "--hex gives 2 bytes but cache 'temp' takes 4-byte entries"},
		{"write temp --text abcde", "", false, 1, "--text gives 5 bytes but cache 'temp' takes 4-byte entries"},
		{"write temp", "abc", false, 1, "stdin holds 3 bytes but cache 'temp' takes 4-byte entries"},
		{"write temp -", "abcde", false, 1, "stdin holds more than 4 bytes but cache 'temp' takes 4-byte entries"},
		{"write temp", "", true, 2, "no payload: give --hex, --text or a FILE (stdin is a terminal)\nusage: kelvanectl write"},
		{"write temp /nonexistent/payload", "", false, 1, "cannot read payload file '/nonexistent/payload'"},
		{"read empty --mode latest", "", false, 1, "cache 'empty' holds no entry yet"},
		{"read empty --mode oldest", "", false, 1, "cache 'empty' holds no entry yet"},
		{"read empty --mode next", "", false, 1, "cache 'empty' holds no entry yet"},
		{"read empty --mode closest --at 1.0", "", false, 1, "cache 'empty' holds no entry yet"},
		{"chunk empty --mode latest --before 3", "", false, 1, "cache 'empty' holds no entry yet"},
		{"create huge 1048576 1048576", "", false, 1,
		 "cannot create cache 'huge' in channel 0 with 1048576-byte entries and 1048576 slots: a ring of "
		 "1099511627776 bytes is more than the 64 MiB a ring may hold"},
		{"create wide 65 1048576", "", false, 1,
		 "cannot create cache 'wide' in channel 0 with 65-byte entries and 1048576 slots: a ring of 68157440 "
		 "bytes is more than the 64 MiB a ring may hold"},
		{"create long 1 16777217", "", false, 1,
		 "cannot create cache 'long' in channel 0 with 1-byte entries and 16777217 slots: more than the "
		 "16777216 slots a ring may have"},
		{"create slow 4 8 --wait-subscriber --timeout 0.05", "", false, 1,
		 "nobody subscribed to cache 'slow' within 0.05 s", "3\n"},
		{"watch temp -n 2 --timeout 0.05", "", false, 1, "watch timed out after 0.05 s with 0 of 2 entries"},
		{"watch ghost -n 1 --timeout 0.05", "", false, 1,
		 "no cache named 'ghost' in channel 0; its caches are 'temp', 'empty', 'pending', 'slow'"},
		{"--channel 1 read x --mode latest", "", false, 1, "no cache named 'x' in channel 1; it has no cache"},
		{"watch ghost --create -n 1 --timeout 0.05", "", false, 1,
		 "note: cache 'ghost' has no ring yet; watching for a producer"},
		{"notify temp on", "", false, 1, "cannot change notification of cache 'temp' from here"},
		{"notify nosuch on", "", false, 1, "no cache named 'nosuch'"},
		{"ls --jsn", "", false, 2, "unknown option '--jsn'\nusage: kelvanectl ls [--json]"},
		{"read temp --mode latest --timeout 1", "", false, 2, "read takes no --timeout\nusage: kelvanectl read"},
		{"help frob", "", false, 2, "unknown command 'frob'\nusage: kelvanectl [--device"},
		{"read temp", "", false, 2, "missing --mode oldest|latest|next|closest\nusage: kelvanectl read NAME|IDX"},
		{"frob", "", false, 2, "unknown command 'frob'\nusage: kelvanectl [--device"},
	};
	for (const failure_case &c : cases) {
		outcome o = run_line(words(c.line), c.input, c.terminal);
		EXPECT_EQ(o.status, c.status) << c.line << ": " << o.err;
		// The text has to follow the program's name directly, so a message that starts with
		// something else is not accepted.
		EXPECT_NE(o.err.find("kelvanectl: " + c.message), std::string::npos) << c.line << ":\n" << o.err;
		// Errors must not reach the output: a script that reads it gets nothing, or only what was
		// printed before the failure.
		EXPECT_EQ(o.out, c.out) << c.line;
	}
	/* None of the failed writes reached the ring, and only watch --create
	 * made a cache (ghost, after slow). */
	std::string ls = run_line("ls").out;
	EXPECT_NE(ls.find("temp                 allocated        4        8        0"), std::string::npos);
	EXPECT_NE(ls.find("ghost"), std::string::npos) << ls;
	for (const char *refused : {"nosuch", "huge", "wide", "long", "\nx "})
		EXPECT_EQ(ls.find(refused), std::string::npos) << refused << " in\n" << ls;
	EXPECT_EQ(kelvane_unsubscribe(pending, nullptr, this), 0);
}

TEST_F(Kelvanectl, WritesFromStdinAndFilesAndKeepsOtherGeometry)
{
	ASSERT_EQ(run_line("create temp 4 8").status, 0);
	// Four bytes on standard input, exactly one entry. Nobody is subscribed, hence the 0.
	EXPECT_EQ(run_line("write temp --at 1.0", "wxyz").out, "0\n");
	std::string path = ::testing::TempDir() + "kelvanectl_payload.bin";
	{
		// The inner block ends the stream's life, so the bytes have reached the file before the
		// command opens it.
		std::ofstream f(path, std::ios::binary);
		f.write("\x01\x02\x03\x04", 4);
	}
	// Given as a vector because the temporary directory may have a blank in its path, which
	// words() would split.
	EXPECT_EQ(run_line({"write", "0", path, "--at", "2.0"}).out, "0\n");
	EXPECT_EQ(run_line("chunk temp --mode oldest --after 2 --raw").out, std::string("wxyz\x01\x02\x03\x04"));
	/* A second create with other sizes is refused; the ring stays. */
	outcome again = run_line("create temp 8 16");
	EXPECT_NE(again.status, 0);
	// create prints the index when it succeeds, so a refusal must print nothing that could be
	// taken for one.
	EXPECT_EQ(again.out, "");
	EXPECT_NE(again.err.find("EEXIST"), std::string::npos) << again.err;
	// The same check as before the refused create: both entries are still there, in their old
	// size.
	EXPECT_EQ(run_line("chunk temp --mode oldest --after 2 --raw").out, std::string("wxyz\x01\x02\x03\x04"));
}

TEST_F(Kelvanectl, HelpForEveryCommand)
{
	for (const char *cmd : {"ls", "create", "write", "read", "chunk", "watch", "wait", "record", "replay", "notify",
	                        "dump"}) {
		// The type is named because bare braces around two char pointers would also fit the
		// std::string overload, through its constructor from a pair of iterators, and the call
		// would be ambiguous.
		outcome o = run_line(std::vector<std::string>{cmd, "--help"});
		EXPECT_EQ(o.status, 0) << cmd;
		// Compares the start only, so the operands and the text that follow stay free to change.
		EXPECT_EQ(o.out.rfind(std::string("usage: kelvanectl ") + cmd, 0), 0u) << o.out;
		EXPECT_NE(o.out.find("--device PATH"), std::string::npos) << cmd;
	}
	EXPECT_EQ(run_line("--help").out.rfind("usage: kelvanectl", 0), 0u);
	EXPECT_EQ(run_line("help watch").out, run_line("watch --help").out);
	EXPECT_EQ(run_line("help").out, run_line("--help").out);
	EXPECT_NE(run_line("--help").out.find("Exit status:"), std::string::npos);
	EXPECT_EQ(run_line("--version").out, "kelvanectl " KELVANE_VERSION_STRING "\n");
}

/* --format decodes payloads in read, chunk and watch, as text, JSON and
 * CSV; a list that does not cover the entry size is refused. */
TEST_F(Kelvanectl, DecodesPayloadsByFieldList)
{
	ASSERT_EQ(run_line("create imu 12 8").status, 0);
	/* x = 1.5, y = -2.5 (little-endian f32), status 3 (be u16), raw 'AB'. */
	ASSERT_EQ(run_line("write imu --hex 0000c03f000020c000034142 --at 5.0").status, 0);
	// The second entry decodes to 2, -2 and 65535, and its last two bytes are zero, so the char[2]
	// field prints as empty text.
	ASSERT_EQ(run_line("write imu --hex 00000040000000c0ffff0000 --at 6.25").status, 0);
	// 4 + 4 + 2 + 2 bytes, exactly the 12 of an entry; a list has to cover the whole entry.
	const std::string fields = "le f32 x, le f32 y, be u16 status, char[2] raw";
	// The watch rows leave out "le" and still read 1.5 and -2.5, so little-endian is the default.
	// Bytes nobody wants are covered with pad: 8 + 2 + 1 + 1 and 2 + 10 both make 12. In CSV an
	// array is one quoted column because of its commas. A list of the wrong size is found only
	// when the cache is known and gives status 1; a malformed list gives status 2.
	const struct {
		std::vector<std::string> args;
		int status;
		const char *out_or_err;
	} cases[] = {
		{{"read", "imu", "--mode", "oldest", "--format", fields}, 0,
		 "timestamp 5.000000\nnewer     yes\nx         1.5\ny         -2.5\nstatus    3\nraw       \"AB\"\n"},
		{{"read", "imu", "--mode", "closest", "--at", "6.0", "--format", fields, "--json"}, 0,
		 "{\"cache\":\"imu\",\"index\":0,\"mode\":\"closest\",\"timestamp\":\"6.250000\",\"sec\":6,"
		 "\"usec\":250000,\"fields\":{\"x\":2,\"y\":-2,\"status\":65535,\"raw\":\"\"},"
		 "\"requested\":\"6.000000\",\"distance_us\":250000,\"newer\":false}\n"},
		{{"read", "imu", "--mode", "latest", "--format", fields, "--csv"}, 0,
		 "cache,timestamp,x,y,status,raw\nimu,6.250000,2,-2,65535,\n"},
		{{"chunk", "imu", "--mode", "oldest", "--after", "2", "--format", fields}, 0,
		 "cache 'imu' (index 0), mode oldest: 0 before, 2 after; newer entries: no\n"
		 "after  5.000000  x=1.5 y=-2.5 status=3 raw=\"AB\"\n"
		 "after  6.250000  x=2 y=-2 status=65535 raw=\"\"\n"},
		{{"chunk", "imu", "--mode", "latest", "--before", "2", "--csv"}, 0,
		 "cache,part,timestamp,data\nimu,before,5.000000,0000c03f000020c000034142\n"
		 "imu,before,6.250000,00000040000000c0ffff0000\n"},
		{{"watch", "imu", "-n", "2", "--format", "f32[2] v, u8[2] s, u8 a, pad", "--csv"}, 0,
		 "cache,timestamp,v,s,a\nimu,5.000000,\"[1.5, -2.5]\",\"[0, 3]\",65\n"
		 "imu,6.250000,\"[2, -2]\",\"[255, 255]\",0\n"},
		{{"watch", "imu", "-n", "1", "--format", "be u16 a, pad[10]", "--json"}, 0,
		 "{\"cache\":\"imu\",\"index\":0,\"timestamp\":\"5.000000\",\"sec\":5,\"usec\":0,\"fields\":{\"a\":0}}\n"},
		{{"read", "imu", "--mode", "latest", "--format", "f32 x, f32 y"}, 1,
		 "--format describes 8 bytes but cache 'imu' takes 12-byte entries"},
		{{"watch", "imu", "-n", "1", "--format", "f64 x, f64 y"}, 1,
		 "--format describes 16 bytes but cache 'imu' takes 12-byte entries"},
		{{"read", "imu", "--mode", "latest", "--format", "f32 x,, f32 y"}, 2, "--format: field 2 is empty"},
	};
	for (const auto &c : cases) {
		outcome o = run_line(c.args);
		std::string line;
		for (const std::string &a : c.args)
			line += a + " ";
		EXPECT_EQ(o.status, c.status) << line << ": " << o.err;
		// For a success the whole output has to match. For a failure a part of the error text is
		// enough.
		if (c.status == 0)
			EXPECT_EQ(o.out, c.out_or_err) << line;
		else
			EXPECT_NE(o.err.find(c.out_or_err), std::string::npos) << line << ": " << o.err;
	}
	/* --age: the age on the store's clock next to the stamp. An entry
	 * stamped now is less than a minute old when read back. */
	ASSERT_EQ(run_line("write imu --hex 000000000000000000000000").status, 0);
	// Written without --at, so the entry carries the store's own time and its age can be told.
	outcome aged = run_line("read imu --mode latest --age");
	ASSERT_EQ(aged.status, 0) << aged.err;
	// The age is the stamp minus the present time, so it is negative for an entry in the past. The
	// text starts with -0., which needs the read to come within a second of the write.
	EXPECT_NE(aged.out.find(" (-0."), std::string::npos) << aged.out;
	EXPECT_NE(aged.out.find(" s)\n"), std::string::npos) << aged.out;
	EXPECT_NE(run_line("read imu --mode latest --age --json").out.find(",\"age_us\":-"), std::string::npos);
	outcome csv = run_line("chunk imu --mode latest --before 1 --age --csv");
	// With --age the CSV gets one more column, between the timestamp and the data, and the header
	// names it.
	EXPECT_EQ(csv.out.rfind("cache,part,timestamp,age_us,data\nimu,before,", 0), 0u) << csv.out;
	EXPECT_NE(csv.out.find(",-"), std::string::npos) << csv.out;
}

/* Each cache its own field list: --format NAME=FIELDS, in watch, read
 * --at and record (which keeps each list in its channel). */
TEST_F(Kelvanectl, FieldListsPerCache)
{
	const std::string file = ::testing::TempDir() + "kelvanectl-formats.mcap";
	// Removes what an earlier run may have left, so that the file read back below is the one
	// recorded here.
	std::remove(file.c_str());
	// cam gets index 0 and imu index 1, which the second row of the table uses.
	ASSERT_EQ(run_line("create cam 8 8").status, 0);
	ASSERT_EQ(run_line("create imu 4 8").status, 0);
	// Little-endian: 07 00 00 00 is 7, 80 02 is 0x0280 or 640, and e0 01 is 0x01e0 or 480.
	ASSERT_EQ(run_line("write cam --hex 070000008002e001 --at 1.0").status, 0);
	ASSERT_EQ(run_line("write imu --hex 0000c03f --at 1.5").status, 0);
	// A list given for "imu" also applies when the cache was named by its index, and a cache
	// without a list keeps its hex dump. A list without a name serves the caches that have none of
	// their own. The stamps 1.0 and 1.5 lie -200000 and +300000 us from 1.2. CSV has one header,
	// so caches with different columns are refused with status 2.
	const struct {
		std::vector<std::string> args;
		int status;
		const char *out_or_err;
	} cases[] = {
		{{"watch", "cam", "imu", "-n", "2", "--format", "cam=u32 n, u16 w, u16 h", "--format", "imu=f32 x"}, 0,
		 "cam 1.000000  n=7 w=640 h=480\nimu 1.500000  x=1.5\n"},
		{{"watch", "cam", "1", "-n", "2", "--format", "imu=f32 x"}, 0,
		 "cam 1.000000  07 00 00 00 80 02 e0 01  |........|\nimu 1.500000  x=1.5\n"},
		{{"read", "--at", "1.2", "cam", "imu", "--format", "u32 n, u16 w, u16 h", "--format", "imu=u8[4] b",
		  "--json"},
		 0,
		 "{\"requested\":\"1.200000\",\"caches\":[{\"cache\":\"cam\",\"index\":0,\"timestamp\":\"1.000000\",\"sec\":1,"
		 "\"usec\":0,\"fields\":{\"n\":7,\"w\":640,\"h\":480},\"distance_us\":-200000},{\"cache\":\"imu\",\"index\":1,"
		 "\"timestamp\":\"1.500000\",\"sec\":1,\"usec\":500000,\"fields\":{\"b\":[0,0,192,63]},\"distance_us\":300000}]}\n"},
		{{"chunk", "imu", "--mode", "oldest", "--after", "1", "--format", "imu=f32 x", "--csv"}, 0,
		 "cache,part,timestamp,x\nimu,after,1.500000,1.5\n"},
		{{"watch", "cam", "imu", "-n", "2", "--csv", "--format", "imu=f32 x"}, 2,
		 "--csv prints one header line, but caches 'cam' and 'imu' have other columns"},
		{{"watch", "cam", "-n", "1", "--format", "nosuch=u8 x"}, 2, "cache 'nosuch' is not one this command reads"},
		{{"read", "cam", "--mode", "latest", "--format", "imu=f32 x"}, 2, "cache 'imu' is not one this command reads"},
		{{"watch", "cam", "imu", "-n", "2", "--format", "u32 x"}, 1,
		 "--format describes 4 bytes but cache 'cam' takes 8-byte entries"},
	};
	for (const auto &c : cases) {
		outcome o = run_line(c.args);
		std::string line;
		for (const std::string &a : c.args)
			line += a + " ";
		EXPECT_EQ(o.status, c.status) << line << ": " << o.err;
		if (c.status == 0)
			EXPECT_EQ(o.out, c.out_or_err) << line;
		else
			EXPECT_NE(o.err.find(c.out_or_err), std::string::npos) << line << ": " << o.err;
	}
	// A cache named only in --format must not be created by the refused command.
	EXPECT_EQ(run_line("ls").out.find("nosuch"), std::string::npos);

	outcome rec = run_line({"record", "cam", "imu", "-o", file, "-n", "2", "--format", "cam=u32 n, be u16 w, u16 h",
	                        "--format", "imu=f32 x"});
	ASSERT_EQ(rec.status, 0) << rec.err;
	std::ifstream in(file, std::ios::binary);
	// The extra parentheses around the first argument keep the line from being read as the
	// declaration of a function.
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	mcap::file f;
	std::string error;
	// The checks below index into the channels, so a file that cannot be read has to end the test
	// here.
	ASSERT_TRUE(mcap::read(bytes, &f, &error)) << error;
	ASSERT_EQ(f.channels.size(), 2u);
	EXPECT_EQ(f.channels[0].get("kelvane.format"), "u32 n, be u16 w, u16 h");
	EXPECT_EQ(f.channels[0].message_encoding, "kelvane.raw"); /* a big-endian field */
	EXPECT_EQ(f.channels[1].get("kelvane.format"), "f32 x");
	// All fields of this list are little-endian, as in a ROS 1 message, so the channel can use
	// that encoding.
	EXPECT_EQ(f.channels[1].message_encoding, "ros1");
	// Only the imu channel has a schema, since the raw one is described by its metadata alone.
	// That is why schema 0 belongs to channel 1.
	ASSERT_EQ(f.schemas.size(), 1u);
	EXPECT_EQ(f.schemas[0].data, "float32 x\n");
}

/* read --at T over several caches, and wait --until T. */
TEST_F(Kelvanectl, AlignsCachesInTime)
{
	ASSERT_EQ(run_line("create cam 2 8").status, 0);
	ASSERT_EQ(run_line("create imu 2 8").status, 0);
	ASSERT_EQ(run_line("create empty 2 8").status, 0);
	// Each string is the rest of a write command. imu gets its entries at other times than cam, so
	// the nearest entry has to be found for each cache on its own.
	for (const char *w : {"cam --hex 0001 --at 10.0", "cam --hex 0002 --at 10.5", "imu --hex 0a01 --at 10.1",
	                      "imu --hex 0a02 --at 10.3", "imu --hex 0a03 --at 10.6"})
		ASSERT_EQ(run_line(std::string("write ") + w).status, 0) << w;
	// For 10.35 cam has entries 0.35 s before and 0.15 s after, so 10.5 wins; imu has 0.05 s
	// before and 0.25 s after, so 10.3 wins. The caches are printed in the order they were named.
	// wait is content with an entry exactly at the time asked for: cam at 10.5 satisfies 10.5 but
	// not 10.55. A timeout of 0 does not wait for the empty cache.
	const struct {
		const char *line;
		int status;
		const char *out_or_err;
	} cases[] = {
		{"read --at 10.35 cam imu", 0,
		 "nearest 10.350000:\n"
		 "cam 10.500000  +150000 us  00 02  |..|\n"
		 "imu 10.300000  -50000 us  0a 02  |..|\n"},
		{"read --at 10.35 imu cam --csv --format u8[2]~b", 0,
		 "cache,timestamp,distance_us,b\nimu,10.300000,-50000,\"[10, 2]\"\ncam,10.500000,150000,\"[0, 2]\"\n"},
		{"read --at 99 cam 1 --json", 0,
		 "{\"requested\":\"99.000000\",\"caches\":[{\"cache\":\"cam\",\"index\":0,\"timestamp\":\"10.500000\","
		 "\"sec\":10,\"usec\":500000,\"data\":\"0002\",\"distance_us\":-88500000},{\"cache\":\"imu\",\"index\":1,"
		 "\"timestamp\":\"10.600000\",\"sec\":10,\"usec\":600000,\"data\":\"0a03\",\"distance_us\":-88400000}]}\n"},
		{"read --at 10.0 cam empty", 1, "cache 'empty' holds no entry yet"},
		{"read --at 10.0 cam nosuch", 1, "no cache named 'nosuch' in channel 0; its caches are 'cam', 'imu', 'empty'"},
		{"read --at 10.0 cam imu --format u32~v", 1, "--format describes 4 bytes but cache 'cam' takes 2-byte entries"},
		{"wait --until 10.5 cam imu", 0, "cam 10.500000\nimu 10.600000\n"},
		{"wait --until 10.55 cam imu --timeout 0.05", 1,
		 "timed out after 0.05 s before every cache reached 10.550000: cache 'cam' is at 10.500000"},
		{"wait --until 1 cam empty --timeout 0", 1, "cache 'empty' holds no entry"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = words(c.line);
		for (std::string &a : args) /* '~' stands for a space inside a word */
			std::replace(a.begin(), a.end(), '~', ' ');
		outcome o = run_line(args);
		EXPECT_EQ(o.status, c.status) << c.line << ": " << o.err;
		if (c.status == 0)
			EXPECT_EQ(o.out, c.out_or_err) << c.line;
		else
			EXPECT_NE(o.err.find(c.out_or_err), std::string::npos) << c.line << ": " << o.err;
	}
	/* A waiter wakes when the last cache catches up. */
	outcome waiter;
	// Whether the waiter starts before or after the writes is left open. Both ways have to give
	// the same result.
	std::thread t([&] { waiter = run_line("wait --until 20.0 cam imu --timeout 60"); });
	finish_thread guard{t, nullptr};
	// This reaches 20.0 exactly, but the waiter may not return yet: cam is still at 10.5.
	ASSERT_EQ(run_line("write imu --hex 0a04 --at 20.0").status, 0);
	ASSERT_EQ(run_line("write cam --hex 0003 --at 20.25").status, 0);
	t.join();
	EXPECT_EQ(waiter.status, 0) << waiter.err;
	// The newest stamp of each cache is printed, not the time that was waited for, so cam shows
	// 20.25.
	EXPECT_EQ(waiter.out, "cam 20.250000\nimu 20.000000\n");
}

/* record and replay refuse what they cannot do, and change nothing then. */
TEST_F(Kelvanectl, RecordAndReplayRefusals)
{
	const std::string file = ::testing::TempDir() + "kelvanectl-refusals.mcap";
	// Two rows below expect that the .n and .f files do not exist, so files left by an earlier run
	// have to go first.
	for (const char *suffix : {"", ".f", ".n", ".bad"})
		std::remove((file + suffix).c_str());
	ASSERT_EQ(run_line("create cam 16 8").status, 0);
	ASSERT_EQ(run_line("create aux 4 4").status, 0);
	ASSERT_EQ(run_line("write cam --text one --at 1.0").status, 0);
	ASSERT_EQ(run_line("write aux --text two --at 2.0").status, 0);
	// -n counts over both caches together, so one entry from each ends the recording.
	outcome rec = run_line({"record", "cam", "aux", "-o", file, "-n", "2"});
	ASSERT_EQ(rec.status, 0) << rec.err;
	EXPECT_EQ(rec.out, "recorded 2 entries of 2 caches into " + file + "\n");
	/* Replayed into the same store, caches of those names are reused. */
	EXPECT_EQ(run_line({"replay", file, "--as-fast-as-possible"}).out, "replayed 2 entries into 2 caches\n");

	// The last two rows depend on the record rows above them: they show that a refused record left
	// no file behind. /dev/zero would never end if it were read, so it must be refused for not
	// being a regular file.
	const struct {
		std::vector<std::string> args;
		const char *err;
	} cases[] = {
		{{"record", "cam", "-o", "/nonexistent-dir/x.mcap"}, "cannot create /nonexistent-dir/x.mcap"},
		{{"record", "cam", "-o", file + ".f", "-n", "1", "--format", "u32 a"},
		 "--format describes 4 bytes but cache 'cam' takes 16-byte entries"},
		{{"record", "nosuch", "-o", file + ".n"}, "no cache named 'nosuch'"},
		{{"replay", "/nonexistent-dir/x.mcap"}, "cannot open /nonexistent-dir/x.mcap"},
		{{"replay", "/dev/zero"}, "/dev/zero is not a file"},
		{{"replay", file + ".n"}, "cannot open"}, /* the refused records made no file */
		{{"replay", file + ".f"}, "cannot open"},
	};
	for (const auto &c : cases) {
		outcome o = run_line(c.args);
		// The message prints the first two arguments, so a row added here needs at least two.
		EXPECT_EQ(o.status, 1) << c.args[0] << " " << c.args[1];
		EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
	}
	EXPECT_EQ(run_line("ls").out.find("nosuch"), std::string::npos) << "record created a cache";
	{
		// The inner block closes the file, so the text is written before replay opens it.
		std::ofstream bad(file + ".bad");
		bad << "not a recording";
	}
	outcome o = run_line({"replay", file + ".bad"});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("not an MCAP file"), std::string::npos) << o.err;

	/* A fresh store whose aux has other entries: refused before anything
	 * changes (cam, which comes first in the file, is not created). */
	ASSERT_EQ(kelvane_host_unload(), 0);
	ASSERT_EQ(kelvane_host_load(2), 0);
	// The name from the recording, with 8-byte entries where the recording has 4.
	ASSERT_EQ(run_line("create aux 8 4").status, 0);
	o = run_line({"replay", file});
	EXPECT_EQ(o.status, 1);
	EXPECT_NE(o.err.find("cache 'aux' in channel 0 has 8-byte entries but the recording's have 4"), std::string::npos)
	        << o.err;
	outcome ls = run_line("ls");
	EXPECT_NE(ls.out.find("aux                  allocated        8        4        0"), std::string::npos) << ls.out;
	// Shows that replay checks all the caches of a recording before it creates the first one.
	EXPECT_EQ(ls.out.find("cam"), std::string::npos) << ls.out;
	/* Into another channel of a fresh store: both caches, as recorded. */
	ASSERT_EQ(kelvane_host_unload(), 0);
	ASSERT_EQ(kelvane_host_load(2), 0);
	// --channel sends the entries to channel 1 although they were recorded from channel 0.
	o = run_line({"replay", file, "--channel", "1"});
	EXPECT_EQ(o.status, 0) << o.err;
	EXPECT_EQ(run_line("read --channel 1 cam --mode latest --raw").out, std::string("one") + std::string(13, '\0'));
	EXPECT_EQ(run_line("read --channel 1 aux --mode latest --raw").out, std::string("two") + std::string(1, '\0'));
}

/* A recording of one channel, written by our own writer. */
void write_recording(const std::string &path, const std::string &topic, const mcap::metadata &meta,
                     const std::vector<std::pair<uint64_t, std::vector<uint8_t>>> &messages)
{
	std::ofstream f(path, std::ios::binary);
	mcap::writer w(f, "test", 256);
	// The topic becomes the name of the cache on replay, and meta can carry kelvane.entry_size and
	// kelvane.slots. Tests leave these out to see what replay does without them.
	uint16_t ch = w.add_channel(0, topic, "kelvane.raw", meta);
	for (const auto &m : messages)
		w.add_message(ch, m.first, m.second.data(), m.second.size());
	// Completes the recording and has to come while the stream is still open. The stream closes
	// when the function returns, so the caller can replay the file at once.
	w.finish();
}

/* What replay takes and refuses at the edges of a recording: each row in
 * a fresh store, with the caches it makes first. */
TEST_F(Kelvanectl, ReplayEdgesTable)
{
	const std::string file = ::testing::TempDir() + "kelvanectl-edges.mcap";
	using msgs = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
	// Message times are in nanoseconds, so this is one second.
	const uint64_t s = 1000000000ull;
	const std::vector<uint8_t> four = {1, 2, 3, 4};
	msgs equal; /* 40 entries stamped alike, then an earlier one */
	// Byte 0x63 is expected first although it is written last: its stamp is 1 s against 5 s for
	// the others, and replay goes by time. The value is 99, outside the 0 to 39 of the rest.
	std::string equal_raw = std::string(1, '\x63');
	// Many equal stamps, so that a sort that does not keep the order of equal elements is likely
	// to show.
	for (uint8_t i = 0; i < 40; i++) {
		equal.push_back({5 * s, {i}});
		equal_raw += static_cast<char>(i);
	}
	equal.push_back({1 * s, {0x63}});
	// The two rows around 2^32 s test the limit from both sides: one nanosecond less has the
	// seconds 4294967295 and the fraction .999999999, which is cut to .999999, since rounding up
	// would overflow the seconds. The 41 equal and early entries fit the 64 slots recorded for
	// them. A ring already there must have the recorded slots, 4 and 16 are both refused against
	// 8, but when the recording names no size it is used as it is.
	const struct {
		const char *what;
		std::string before; /* commands run first, ';'-separated */
		std::string topic;
		mcap::metadata meta;
		msgs messages;
		std::string err;        /* refused with this, or "" */
		std::string check, out; /* then this command's output */
	} rows[] = {
		{"a message shorter than the entry", "", "x", {{"kelvane.entry_size", "4"}}, {{s, {1, 2, 3}}},
		 "a message of 3 bytes on 'x', whose entries have 4", "", ""},
		{"a stamp at 2^32 s", "", "x", {}, {{4294967296ull * s, four}}, "beyond the store's 32-bit seconds", "", ""},
		{"the last stamp below 2^32 s", "", "x", {}, {{4294967296ull * s - 1, four}}, "",
		 "read x --mode latest --json", "\"timestamp\":\"4294967295.999999\""},
		{"equal stamps keep the file's order", "", "x", {{"kelvane.slots", "64"}}, equal, "",
		 "chunk x --mode oldest --after 41 --raw", equal_raw},
		{"a 20-character name beside one that shares 19", "create abcdefghijklmnopqrsX 8 4", "abcdefghijklmnopqrst",
		 {}, {{s, four}}, "", "read abcdefghijklmnopqrst --mode latest --raw", "\x01\x02\x03\x04"},
		{"a 21-character name", "", "abcdefghijklmnopqrstu", {}, {{s, four}}, "is not a cache name", "", ""},
		{"a smaller ring than recorded", "create x 4 4", "x", {{"kelvane.slots", "8"}}, {{s, four}},
		 "cache 'x' in channel 0 has a ring of 4 slots but the recording's had 8", "ls", "x                    allocated        4        4        0"},
		{"a larger ring than recorded", "create x 4 16", "x", {{"kelvane.slots", "8"}}, {{s, four}},
		 "has a ring of 16 slots but the recording's had 8", "", ""},
		{"no ring size recorded: the ring there", "create x 4 4", "x", {}, {{s, four}}, "",
		 "read x --mode latest --raw", "\x01\x02\x03\x04"},
	};
	for (const auto &row : rows) {
		// Every row gets an empty store, because a cache left by the row before would change what
		// replay finds.
		ASSERT_EQ(kelvane_host_unload(), 0);
		ASSERT_EQ(kelvane_host_load(2), 0);
		if (!row.before.empty())
			ASSERT_EQ(run_line(row.before).status, 0) << row.what;
		write_recording(file, row.topic, row.meta, row.messages);
		outcome o = run_line({"replay", file, "--as-fast-as-possible"});
		if (row.err.empty()) {
			EXPECT_EQ(o.status, 0) << row.what << ": " << o.err;
		} else {
			EXPECT_EQ(o.status, 1) << row.what;
			EXPECT_NE(o.err.find(row.err), std::string::npos) << row.what << ": " << o.err;
		}
		// Runs after a refusal as well. The row with the smaller ring uses it to show that the
		// cache still has 4 slots and no entry.
		if (!row.check.empty()) {
			std::string got = run_line(row.check).out;
			// Searches for the text instead of comparing the whole output, so a row can give one
			// member of a JSON object or one line of ls.
			EXPECT_NE(got.find(row.out), std::string::npos) << row.what << ": " << got;
		}
	}
	std::remove(file.c_str());
}

/* A stop request (Ctrl-C) ends a recording with a whole file: what was
 * recorded replays. A name recorded with --create gets its channel once a
 * producer gives it a ring (before or after the recorder subscribed). */
TEST_F(Kelvanectl, RecordStopsOnRequestWithAWholeFile)
{
	const std::string file = ::testing::TempDir() + "kelvanectl-stopped.mcap";
	const std::string late = ::testing::TempDir() + "kelvanectl-late.mcap";
	std::remove(file.c_str());
	std::remove(late.c_str());
	ASSERT_EQ(run_line("create held 4 8").status, 0);
	ASSERT_EQ(run_line("write held --text abcd --at 7.5").status, 0);
	/* Asked to stop before it starts: it records what is held, then ends. */
	request_stop();
	// The stop request is already there, so this call returns by itself and needs no thread and no
	// -n.
	outcome stopped = run_line({"record", "held", "-o", file});
	// The request stays until it is cleared. Without this the recorder started below would stop at
	// once too.
	clear_stop();
	ASSERT_EQ(stopped.status, 0) << stopped.err;
	EXPECT_EQ(stopped.out, "recorded 1 entry of 1 cache into " + file + "\n");

	outcome recorder;
	// Nobody has made "later" yet, so --create is needed; -n 1 ends the recording after its one
	// entry.
	std::thread r([&] { recorder = run_line({"record", "later", "-o", late, "--create", "-n", "1"}); });
	finish_thread guard{r, nullptr};
	// Returns when the recorder has subscribed, whichever of the two reached the name first.
	ASSERT_EQ(run_line("create later 2 4 --wait-subscriber --timeout 60").status, 0);
	ASSERT_EQ(run_line("write later --hex 0102 --at 9.0").status, 0);
	r.join();
	ASSERT_EQ(recorder.status, 0) << recorder.err;

	// Starts again with an empty store, so the caches and entries found below can only have come
	// from the two files.
	ASSERT_EQ(kelvane_host_unload(), 0);
	ASSERT_EQ(kelvane_host_load(2), 0);
	EXPECT_EQ(run_line({"replay", file, "--as-fast-as-possible"}).out, "replayed 1 entry into 1 cache\n");
	EXPECT_EQ(run_line({"replay", late, "--as-fast-as-possible"}).out, "replayed 1 entry into 1 cache\n");
	EXPECT_EQ(run_line("read held --mode latest --raw").out, "abcd");
	EXPECT_EQ(run_line("read later --mode latest --raw").out, "\x01\x02");
	// 2-byte entries, 4 slots and 1 entry: the size of the ring came along in the recording, even
	// though the channel was added only after the recorder had started.
	EXPECT_NE(run_line("ls").out.find("later                allocated        2        4        1"), std::string::npos);
}

/* Names made of digits are names when asked: name:NAME or --name NAME. */
TEST_F(Kelvanectl, NamesThatLookLikeNumbers)
{
	// create takes a plain name, so digits need no prefix here. Name and index differ on purpose:
	// a command that mixed them up would look for index 123 and fail.
	ASSERT_EQ(run_line("create 123 4 8").status, 0); /* index 0 */
	ASSERT_EQ(run_line("write name:123 --hex 01020304 --at 5.0").status, 0);
	// Both spellings, --name 123 and name:123, reach the cache, and so does its index 0. A bare
	// 123 is taken as an index and is not tried as a name afterwards. In the last row --name and
	// the operand count as two caches, so the read is refused for want of --at.
	struct {
		const char *line;
		int status;
		const char *out_or_err;
	} cases[] = {
		{"read --name 123 --mode latest --raw", 0, "\x01\x02\x03\x04"},
		{"read name:123 --mode latest --raw", 0, "\x01\x02\x03\x04"},
		{"chunk --name 123 --mode oldest --after 1 --raw", 0, "\x01\x02\x03\x04"},
		{"read 0 --mode latest --raw", 0, "\x01\x02\x03\x04"},
		{"read 123 --mode latest", 1, "no cache with index 123 in channel 0"},
		{"read --name 123 123 --mode latest", 2, "several caches are read at one time: give --at"},
	};
	for (const auto &c : cases) {
		outcome o = run_line(c.line);
		EXPECT_EQ(o.status, c.status) << c.line << ": " << o.err;
		if (c.status == 0)
			EXPECT_EQ(o.out, c.out_or_err) << c.line;
		else
			EXPECT_NE(o.err.find(c.out_or_err), std::string::npos) << c.line << ": " << o.err;
	}
}

} // namespace
} // namespace kelvanectl
