/*
 * The loss count as an oracle: random sequences of writes, reads of every
 * mode, chunks, LOST and failed copy-backs, through a node's commands on
 * the stand-in, checked against what the test itself knows was written.
 *
 * Every entry carries its write number as its payload and as its seconds,
 * so each read says exactly which writes it returned. For each Handle the
 * test keeps which writes after its subscription are accounted for:
 * returned, or skipped by choice (held entries up to the point a
 * MODE_LATEST or MODE_CLOSEST read moved to). After every LOST the Handle's
 * told total must equal, exactly, the writes after its subscription that
 * are neither accounted for nor still held. A command that fails (its
 * payload, timestamps or record cannot be copied back) must change
 * nothing: the oracle does not move, so any Handle that did shows up as a
 * miscount sooner or later.
 *
 * Single-threaded, the ring's contents are known at every step and every
 * mode is used; under a concurrent writer only the modes that skip nothing
 * by choice (MODE_NEXT, MODE_OLDEST) are used and the count is checked
 * once the writer stopped.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/host.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"

namespace {

constexpr int err_fault = -14, err_again = -11;

/* A page the program may read but not write, and one it may not touch. */
struct pages {
	size_t size = (size_t)sysconf(_SC_PAGESIZE);
	void *read_only = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
	                       -1, 0);
	void *none = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	~pages()
	{
		munmap(read_only, size);
		munmap(none, size);
	}
	/* ioctl with the record in the read-only page: copied in, not back. */
	template <typename R>
	long read_only_record(int fd, unsigned long nr, const R &rec)
	{
		mprotect(read_only, size, PROT_READ | PROT_WRITE);
		memcpy(read_only, &rec, sizeof rec);
		mprotect(read_only, size, PROT_READ);
		return kelvane_host_ioctl(fd, nr, (unsigned long)read_only);
	}
};

/* What one Handle was given, and what it must have been told. */
struct reader {
	int fd = -1;
	uint64_t sub = 0;            /* writes before its subscription */
	std::set<uint64_t> accounted; /* returned or skipped by choice */
	uint64_t told = 0;
};

/* Ways a command's copy back can fail. */
enum fault { no_fault, bad_record, bad_buf, bad_stamps };

class LossOracle : public ::testing::Test {
protected:
	static constexpr uint32_t esz = sizeof(uint64_t);

	void SetUp() override { ASSERT_EQ(kelvane_host_load(1), 0); }
	void TearDown() override
	{
		for (reader &r : readers_)
			kelvane_host_close(r.fd);
		if (producer_ >= 0)
			kelvane_host_close(producer_);
		EXPECT_EQ(kelvane_host_unload(), 0);
	}

	/* A fresh load with one cache of `slots` slots and no reader. */
	void start(uint32_t slots)
	{
		for (reader &r : readers_)
			kelvane_host_close(r.fd);
		readers_.clear();
		if (producer_ >= 0) {
			kelvane_host_close(producer_);
			ASSERT_EQ(kelvane_host_unload(), 0);
			ASSERT_EQ(kelvane_host_load(1), 0);
		}
		written_.store(0);
		slots_ = slots;
		producer_ = kelvane_host_open("/dev/kelvane0");
		ASSERT_GE(producer_, 0);
		kelvane_create_record cr;
		memset(&cr, 0, sizeof cr);
		strcpy(cr.name, "oracle");
		cr.entry_size = esz;
		cr.nbr_entries = slots;
		ASSERT_EQ(kelvane_host_ioctl(producer_, KELVANE_CREATE, (unsigned long)&cr), 0);
	}
	void add_reader()
	{
		readers_.emplace_back();
		readers_.back().fd = kelvane_host_open("/dev/kelvane0");
		ASSERT_GE(readers_.back().fd, 0);
		subscribe(readers_.back());
	}
	/* A new Handle for r (the old one, if any, given back first). */
	void subscribe(reader &r)
	{
		kelvane_index_record ir = {0};
		kelvane_host_ioctl(r.fd, KELVANE_UNSUBSCRIBE, (unsigned long)&ir);
		kelvane_subscribe_record sr;
		memset(&sr, 0, sizeof sr);
		strcpy(sr.name, "oracle");
		ASSERT_EQ(kelvane_host_ioctl(r.fd, KELVANE_SUBSCRIBE, (unsigned long)&sr), 0);
		r.sub = written_.load();
		r.accounted.clear();
		r.told = 0;
	}

	/* Write number w: payload w, stamped w seconds. */
	void write_one()
	{
		uint64_t w = written_.load() + 1;
		kelvane_write_record wr = {0, &w, (uint32_t)w, 0};
		ASSERT_GE(kelvane_host_ioctl(producer_, KELVANE_WRITE, (unsigned long)&wr), 0);
		written_.store(w);
	}

	/* Writes the ring holds now (single-threaded only). */
	uint64_t oldest_held() const
	{
		uint64_t t = written_.load(), held = std::min<uint64_t>(t, slots_ - 1);
		return t - held + 1;
	}
	bool held(uint64_t w) const { return w >= oldest_held() && w <= written_.load(); }

	/* The entry MODE_CLOSEST picks for sec.usec: the nearest held stamp,
	 * ties to the newest (0 when nothing is held). */
	uint64_t closest(uint32_t sec, uint32_t usec) const
	{
		uint64_t best = 0;
		int64_t best_d = 0;
		for (uint64_t w = oldest_held(); w <= written_.load(); w++) {
			int64_t d = (int64_t)w * 1000000 - ((int64_t)sec * 1000000 + usec);
			d = d < 0 ? -d : d;
			if (!best || d <= best_d) {
				best = w;
				best_d = d;
			}
		}
		return best;
	}

	/* A successful read returned `got`; in a mode that skips by choice
	 * the held entries up to `point` were passed over deliberately. */
	void returned(reader &r, const std::vector<uint64_t> &got, bool by_choice, uint64_t point)
	{
		for (uint64_t w : got) {
			ASSERT_GE(w, 1u);
			ASSERT_LE(w, written_.load()) << "an entry never written";
			r.accounted.insert(w);
		}
		if (by_choice) {
			for (uint64_t w : got)
				point = std::max(point, w);
			for (uint64_t w = oldest_held(); w <= point; w++)
				r.accounted.insert(w);
		}
	}

	/* Writes after r's subscription that are gone without reaching it. */
	uint64_t truly_lost(const reader &r, uint64_t first_held) const
	{
		uint64_t n = 0;
		for (uint64_t w = r.sub + 1; w < first_held; w++)
			n += !r.accounted.count(w);
		return n;
	}

	long lost_cmd(reader &r, fault f)
	{
		kelvane_lost_record rec = {0, 0};
		if (f == bad_record)
			return pg_.read_only_record(r.fd, KELVANE_LOST, rec);
		long res = kelvane_host_ioctl(r.fd, KELVANE_LOST, (unsigned long)&rec);
		if (res == 0)
			r.told += rec.nbr_lost;
		return res;
	}

	/* One READ: the write numbers it returned, or the error. */
	long read_cmd(reader &r, int32_t mode, kelvane_timestamp at, fault f, std::vector<uint64_t> *got)
	{
		uint64_t v = 0;
		kelvane_read_record rec = {0, mode, f == bad_buf ? pg_.none : (void *)&v, at.sec, at.usec};
		long res = f == bad_record ? pg_.read_only_record(r.fd, KELVANE_READ, rec)
		                           : kelvane_host_ioctl(r.fd, KELVANE_READ, (unsigned long)&rec);
		if (res >= 0) {
			EXPECT_EQ(rec.sec, (uint32_t)v) << "the stamp is the payload's";
			got->push_back(v);
		}
		return res;
	}

	long chunk_cmd(reader &r, int32_t mode, kelvane_timestamp at, int32_t b, int32_t a, fault f,
	               std::vector<uint64_t> *got)
	{
		size_t n = (size_t)(std::max(b, 0) + std::max(a, 0)) + 1;
		std::vector<uint64_t> buf(n, 0);
		std::vector<kelvane_timestamp> ts(n, kelvane_timestamp{0, 0});
		ts[0] = at;
		kelvane_chunk_record rec = {0, mode, (void *)buf.data(), ts.data(), b, a};
		if (f == bad_buf)
			rec.buf = pg_.none;
		if (f == bad_stamps) {
			/* The request is read from the first stamp: a page that
			 * can be read but not written. */
			mprotect(pg_.read_only, pg_.size, PROT_READ | PROT_WRITE);
			memcpy(pg_.read_only, &at, sizeof at);
			mprotect(pg_.read_only, pg_.size, PROT_READ);
			rec.timestamps = (kelvane_timestamp *)pg_.read_only;
		}
		long res = f == bad_record ? pg_.read_only_record(r.fd, KELVANE_READ_CHUNK, rec)
		                           : kelvane_host_ioctl(r.fd, KELVANE_READ_CHUNK, (unsigned long)&rec);
		if (res >= 0) {
			int32_t from = std::max(b, 0) - rec.nbr_before;
			for (int32_t k = from; k < from + rec.nbr_before + rec.nbr_after; k++) {
				EXPECT_EQ(ts[(size_t)k].sec, (uint32_t)buf[(size_t)k]) << "slot " << k;
				got->push_back(buf[(size_t)k]);
			}
			for (size_t k = 1; k < got->size(); k++)
				EXPECT_EQ((*got)[k], (*got)[k - 1] + 1) << "a window is consecutive";
		}
		return res;
	}

	pages pg_;
	int producer_ = -1;
	uint32_t slots_ = 0;
	std::atomic<uint64_t> written_{0};
	std::vector<reader> readers_;
};

/* Single-threaded: every mode, chunks of every shape, LOST and every kind
 * of failed copy-back, and a resubscription now and then. */
TEST_F(LossOracle, EveryToldLossIsExactAfterRandomSequences)
{
	std::mt19937 rng(20270104);
	for (int round = 0; round < 60; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const uint32_t slot_choices[] = {2, 3, 4, 5, 8};
		start(slot_choices[rng() % 5]);
		ASSERT_FALSE(HasFatalFailure());
		if (rng() % 2) /* entries held at subscription are not the Handles' */
			for (int i = 0; i < 3; i++)
				write_one();
		add_reader();
		add_reader();
		ASSERT_FALSE(HasFatalFailure());

		for (int step = 0; step < 400; step++) {
			uint32_t op = rng() % 16;
			if (op < 4) {
				uint32_t n = rng() % (2 * slots_);
				for (uint32_t i = 0; i < n; i++)
					write_one();
				continue;
			}
			reader &r = readers_[rng() % readers_.size()];
			fault f = rng() % 4 ? no_fault : (fault)(1 + rng() % 3);
			if (op == 4) {
				if (lost_cmd(r, f) == 0)
					EXPECT_EQ(r.told, truly_lost(r, oldest_held())) << "step " << step;
				continue;
			}
			if (op == 5 && f == no_fault) {
				subscribe(r);
				continue;
			}
			int32_t mode = (int32_t)(rng() % 4);
			kelvane_timestamp at = {0, 0};
			if (mode == MODE_CLOSEST && rng() % 5) {
				uint64_t w = oldest_held() + rng() % (slots_ + 1);
				at = {(uint32_t)(w > 1 ? w - rng() % 2 : w), (uint32_t)(rng() % 1000000)};
			}
			uint64_t point = mode == MODE_LATEST ? written_.load()
			                 : mode == MODE_CLOSEST
			                         ? (at.sec || at.usec ? closest(at.sec, at.usec) : written_.load())
			                         : 0;
			bool by_choice = mode == MODE_LATEST || mode == MODE_CLOSEST;
			std::vector<uint64_t> got;
			long res;
			if (op < 10) {
				res = read_cmd(r, mode, at, f == bad_stamps ? bad_record : f, &got);
			} else {
				int32_t b = (int32_t)(rng() % (slots_ + 2)) - 1;
				int32_t a = (int32_t)(rng() % (slots_ + 2)) - 1;
				res = chunk_cmd(r, mode, at, b, a, f, &got);
			}
			/* A failure changed nothing. (A chunk that copies no
			 * entry succeeds whatever its arrays: nothing to copy.) */
			if (f != no_fault && res < 0) {
				EXPECT_TRUE(res == err_fault || res == err_again) << "gave " << res;
				continue;
			}
			ASSERT_TRUE(f == no_fault || got.empty());
			ASSERT_TRUE(res == 0 || res == 1 || res == err_again) << "gave " << res;
			if (res >= 0)
				returned(r, got, by_choice, point);
			ASSERT_FALSE(HasFatalFailure());
		}
		for (reader &r : readers_) {
			ASSERT_EQ(lost_cmd(r, no_fault), 0);
			EXPECT_EQ(r.told, truly_lost(r, oldest_held()));
			ASSERT_EQ(lost_cmd(r, no_fault), 0);
			EXPECT_EQ(r.told, truly_lost(r, oldest_held())) << "nothing told twice";
		}
		if (HasFailure())
			return;
	}
}

/* Under a concurrent writer: MODE_NEXT and MODE_OLDEST reads and chunks,
 * LOST and failed copy-backs; once the writer stopped, returned + told is
 * every write after the subscription but those still held, exactly. */
TEST_F(LossOracle, ReturnedPlusToldIsWrittenUnderAConcurrentWriter)
{
	const uint32_t slot_choices[] = {2, 4, 8};
	for (uint32_t slots : slot_choices) {
		SCOPED_TRACE("slots " + std::to_string(slots));
		start(slots);
		add_reader();
		ASSERT_FALSE(HasFatalFailure());
		reader &r = readers_[0];
		std::atomic<bool> stop{false};
		std::thread writer([&] {
			while (!stop.load())
				write_one();
		});
		std::mt19937 rng(slots);
		for (int step = 0; step < 20000; step++) {
			fault f = rng() % 4 ? no_fault : (fault)(1 + rng() % 3);
			uint32_t op = rng() % 8;
			if (op == 0) {
				lost_cmd(r, f);
				continue;
			}
			int32_t mode = rng() % 4 ? MODE_NEXT : MODE_OLDEST;
			std::vector<uint64_t> got;
			long res = op < 4 ? read_cmd(r, mode, {0, 0}, f == bad_stamps ? bad_record : f, &got)
			                  : chunk_cmd(r, mode, {0, 0}, (int32_t)(rng() % 3) - 1,
			                              (int32_t)(rng() % (slots + 1)) - 1, f, &got);
			if (res >= 0)
				for (uint64_t w : got)
					r.accounted.insert(w);
		}
		stop.store(true);
		writer.join();
		ASSERT_EQ(lost_cmd(r, no_fault), 0);
		EXPECT_EQ(r.told, truly_lost(r, oldest_held())) << "written " << written_.load();
		EXPECT_GT(r.told, 0u) << "the writer never lapped the reader: nothing was checked";
	}
}

} // namespace
