/*
 * tests/unit/compat_test.cpp - the node's 32-bit entry (a 32-bit program
 * on a 64-bit kernel, kelvane_host_compat_ioctl) against the native one.
 *
 * One script of commands runs twice on a freshly loaded store: once with
 * the native records and numbers, once with the 32-bit records of
 * device/compat.h through the 32-bit entry. Every result, every field
 * copied back and every byte the store wrote to the caller's buffers must
 * be the same both times. The script covers each command, and for the three
 * records with an address field the good cases, the bad fields (null and
 * inaccessible buffers, a bad index or mode) and records that cannot be
 * reached (in an inaccessible page, or running into one). Every record
 * lies at the very end of an accessible page, before an inaccessible one,
 * so a copy back wider than the record it came from fails instead of
 * passing unseen. Buffers and records live below 4 GiB, where a 32-bit
 * address can name them.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device/compat.h"
#include "kelvane/host.h"
#include "kelvane/ioctl.h"
#include "kelvane/kelvane.h"

namespace {

constexpr long err_again = -11, err_fault = -14, err_inval = -22, err_notty = -25;

/* Pages below 4 GiB: [0] buffers, [1] records, [2] inaccessible. */
struct low_pages {
	unsigned char *base = nullptr;
	size_t page = 0;

	bool map()
	{
		page = (size_t)sysconf(_SC_PAGESIZE);
		for (uintptr_t hint = 0x30000000u; hint < 0xe0000000u; hint += 0x10000000u) {
			void *p = mmap((void *)hint, 3 * page, PROT_READ | PROT_WRITE,
			               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
			if (p == MAP_FAILED)
				continue;
			if ((uintptr_t)p + 3 * page > 0x100000000ull) {
				munmap(p, 3 * page);
				continue;
			}
			base = (unsigned char *)p;
			return mprotect(base + 2 * page, page, PROT_NONE) == 0;
		}
		return false;
	}
	~low_pages()
	{
		if (base)
			munmap(base, 3 * page);
	}
	unsigned char *buffers() const { return base; }
	unsigned char *guard() const { return base + 2 * page; }
};

uint32_t addr32(const void *p)
{
	return (uint32_t)(uintptr_t)p;
}

/* Where a command's record lies. */
enum where { at_page_end, in_guard, into_guard };

/* The script's view of one open node: each command built as the program
 * kind (32- or 64-bit) would build it, at the place asked for. */
struct node {
	int fd;
	bool compat;
	const low_pages &mem;

	/* The record's address: ending exactly where the guard page begins,
	 * inside the guard, or starting 4 bytes before it. */
	unsigned char *place(size_t size, where w) const
	{
		switch (w) {
		case in_guard:
			return mem.guard();
		case into_guard:
			return mem.guard() - 4;
		default:
			return mem.guard() - size;
		}
	}

	long ioctl(unsigned int cmd, const void *rec) const
	{
		return compat ? kelvane_host_compat_ioctl(fd, cmd, addr32(rec))
		              : kelvane_host_ioctl(fd, cmd, (unsigned long)rec);
	}

	/* A record that is the same for both kinds, copied to its place. */
	template <typename R>
	long plain(unsigned int cmd, R *rec, where w = at_page_end) const
	{
		unsigned char *at = place(sizeof *rec, w);
		if (w == at_page_end)
			memcpy(at, rec, sizeof *rec);
		long r = ioctl(cmd, at);
		if (w == at_page_end)
			memcpy(rec, at, sizeof *rec);
		return r;
	}

	long write(uint32_t idx, const void *data, uint32_t sec, uint32_t usec,
	           where w = at_page_end) const
	{
		if (compat) {
			kelvane_write_record32 r = {idx, addr32(data), sec, usec};
			return plain(KELVANE_WRITE32, &r, w);
		}
		kelvane_write_record r = {idx, data, sec, usec};
		return plain(KELVANE_WRITE, &r, w);
	}

	/* READ; *out gets the fields as copied back (the address as a number). */
	long read(uint32_t idx, int32_t mode, void *buf, uint32_t sec, uint32_t usec,
	          std::string *out, where w = at_page_end) const
	{
		long r;
		char text[128];
		if (compat) {
			kelvane_read_record32 rec = {idx, mode, addr32(buf), sec, usec};
			r = plain(KELVANE_READ32, &rec, w);
			snprintf(text, sizeof text, "idx %u mode %d buf %#x at %u.%06u", rec.idx, rec.mode,
			         rec.buf, rec.sec, rec.usec);
		} else {
			kelvane_read_record rec = {idx, mode, buf, sec, usec};
			r = plain(KELVANE_READ, &rec, w);
			snprintf(text, sizeof text, "idx %u mode %d buf %#x at %u.%06u", rec.idx, rec.mode,
			         addr32(rec.buf), rec.sec, rec.usec);
		}
		*out = text;
		return r;
	}

	long chunk(uint32_t idx, int32_t mode, void *buf, kelvane_timestamp *stamps, int32_t before,
	           int32_t after, std::string *out, where w = at_page_end) const
	{
		long r;
		char text[128];
		if (compat) {
			kelvane_chunk_record32 rec = {idx, mode, addr32(buf), addr32(stamps), before, after};
			r = plain(KELVANE_READ_CHUNK32, &rec, w);
			snprintf(text, sizeof text, "idx %u mode %d buf %#x stamps %#x %d before %d after",
			         rec.idx, rec.mode, rec.buf, rec.timestamps, rec.nbr_before, rec.nbr_after);
		} else {
			kelvane_chunk_record rec = {idx, mode, buf, stamps, before, after};
			r = plain(KELVANE_READ_CHUNK, &rec, w);
			snprintf(text, sizeof text, "idx %u mode %d buf %#x stamps %#x %d before %d after",
			         rec.idx, rec.mode, addr32(rec.buf), addr32(rec.timestamps), rec.nbr_before,
			         rec.nbr_after);
		}
		*out = text;
		return r;
	}

	/* The numbers of the other kind of program for the three records. */
	long foreign(unsigned int nr) const
	{
		static const unsigned int native[] = {KELVANE_WRITE, KELVANE_READ, KELVANE_READ_CHUNK};
		static const unsigned int narrow[] = {KELVANE_WRITE32, KELVANE_READ32,
		                                      KELVANE_READ_CHUNK32};
		unsigned char *at = place(32, at_page_end);
		memset(at, 0, 32);
		return ioctl(compat ? native[nr] : narrow[nr], at);
	}
};

std::string hex(const void *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, "%02x", ((const unsigned char *)p)[i]);
		s += b;
	}
	return s;
}

/* Runs the script on a fresh store through one kind of entry; one line per
 * step: its result and what came back. */
std::vector<std::string> run_script(const low_pages &mem, bool compat)
{
	std::vector<std::string> log;
	auto note = [&log](const char *what, long r, const std::string &back = "") {
		log.push_back(std::string(what) + " -> " + std::to_string(r) + (back.empty() ? "" : ": ") +
		              back);
	};
	EXPECT_EQ(kelvane_host_load(1), 0);
	int pfd = kelvane_host_open("/dev/kelvane0");
	int cfd = kelvane_host_open("/dev/kelvane0");
	EXPECT_GE(pfd, 0);
	EXPECT_GE(cfd, 0);
	node prod = {pfd, compat, mem}, cons = {cfd, compat, mem};

	unsigned char *buf = mem.buffers(); /* payloads in, payloads and stamps out */
	kelvane_timestamp *stamps = (kelvane_timestamp *)(buf + 1024);
	unsigned char *payload_out = buf + 2048;
	memset(buf, 0, mem.page);
	memcpy(buf, "AAAAAAAABBBBBBBBCCCCCCCC", 24);

	/* The records without an address field go through the 32-bit entry
	 * unchanged. */
	kelvane_create_record cr = {"c", 8, 4};
	note("create", prod.plain(KELVANE_CREATE, &cr));
	kelvane_subscribe_record sr = {"c", 1, 0};
	note("subscribe", cons.plain(KELVANE_SUBSCRIBE, &sr));
	kelvane_subscribe_record sr2 = {"c", 1, 0};
	note("subscribe again", cons.plain(KELVANE_SUBSCRIBE, &sr2));
	note("subscribe, record out of reach", cons.plain(KELVANE_SUBSCRIBE, &sr, into_guard));

	note("write A", prod.write(0, buf, 1, 1));
	note("write B", prod.write(0, buf + 8, 2, 500000));
	note("write C", prod.write(0, buf + 16, 3, 0));
	note("write, no such cache", prod.write(7, buf, 3, 0));
	note("write, null data", prod.write(0, nullptr, 3, 0));
	note("write, data inaccessible", prod.write(0, mem.guard(), 3, 0));
	note("write, data runs into the guard", prod.write(0, mem.guard() - 4, 3, 0));
	note("write, record inaccessible", prod.write(0, buf, 3, 0, in_guard));
	note("write, record runs into the guard", prod.write(0, buf, 3, 0, into_guard));

	std::string back;
	long r;
	r = cons.read(0, MODE_OLDEST, payload_out, 0, 0, &back);
	note("read oldest", r, back + " " + hex(payload_out, 8));
	for (int i = 0; i < 4; i++) {
		memset(payload_out, 0, 8);
		r = cons.read(0, MODE_NEXT, payload_out, 0, 0, &back);
		note("read next", r, r >= 0 ? back + " " + hex(payload_out, 8) : "");
	}
	r = cons.read(0, MODE_CLOSEST, payload_out, 2, 400000, &back);
	note("read closest", r, back + " " + hex(payload_out, 8));
	r = cons.read(0, 9, payload_out, 0, 0, &back);
	note("read, bad mode", r);
	r = cons.read(0, MODE_LATEST, nullptr, 0, 0, &back);
	note("read, null buffer", r);
	r = cons.read(0, MODE_LATEST, mem.guard() - 4, 0, 0, &back);
	note("read, buffer runs into the guard", r);
	r = cons.read(0, MODE_LATEST, payload_out, 0, 0, &back, in_guard);
	note("read, record inaccessible", r);
	r = cons.read(0, MODE_LATEST, payload_out, 0, 0, &back, into_guard);
	note("read, record runs into the guard", r);
	r = cons.read(3, MODE_LATEST, payload_out, 0, 0, &back);
	note("read, not subscribed", r);

	memset(stamps, 0, 64);
	memset(payload_out, 0, 64);
	r = cons.chunk(0, MODE_LATEST, payload_out, stamps, 2, 0, &back);
	note("chunk latest", r, back + " " + hex(payload_out, 16) + " " + hex(stamps, 16));
	memset(stamps, 0, 64);
	stamps[0] = {1, 500000};
	r = cons.chunk(0, MODE_CLOSEST, payload_out, stamps, 1, 1, &back);
	note("chunk closest", r, back + " " + hex(payload_out, 16) + " " + hex(stamps, 16));
	r = cons.chunk(0, MODE_OLDEST, payload_out, nullptr, 1, 1, &back);
	note("chunk, null stamps", r);
	r = cons.chunk(0, MODE_OLDEST, mem.guard() - 8, stamps, 0, 2, &back);
	note("chunk, buffer runs into the guard", r);
	r = cons.chunk(0, MODE_OLDEST, payload_out, stamps, 0, 2, &back, in_guard);
	note("chunk, record inaccessible", r);
	r = cons.chunk(0, MODE_OLDEST, payload_out, stamps, 0, 2, &back, into_guard);
	note("chunk, record runs into the guard", r);
	r = cons.chunk(2, MODE_OLDEST, payload_out, stamps, 0, 2, &back);
	note("chunk, not subscribed", r);

	kelvane_info_record info;
	memset(&info, 0xa5, sizeof info);
	info.idx = 0;
	r = cons.plain(KELVANE_INFO, &info);
	note("info", r, hex(&info, sizeof info));
	kelvane_lost_record lost = {0, 99};
	r = cons.plain(KELVANE_LOST, &lost);
	note("lost", r, std::to_string(lost.nbr_lost));
	kelvane_notify_record nr = {0, 0};
	note("set notify", prod.plain(KELVANE_SET_NOTIFY, &nr));
	note("get max idx", prod.ioctl(KELVANE_GET_MAX_IDX, nullptr));
	note("dump", prod.ioctl(KELVANE_DUMP, nullptr));
	char log_text[4096];
	while (kelvane_host_log(log_text, sizeof log_text) > 0) {
	}
	for (unsigned int i = 0; i < 3 && sizeof(void *) == 8; i++)
		note("the other kind's number", prod.foreign(i));
	kelvane_index_record ir = {0};
	note("unsubscribe", cons.plain(KELVANE_UNSUBSCRIBE, &ir));
	note("write after", prod.write(0, buf, 9, 0));

	EXPECT_EQ(kelvane_host_close(cfd), 0);
	EXPECT_EQ(kelvane_host_close(pfd), 0);
	EXPECT_EQ(kelvane_host_unload(), 0);
	return log;
}

TEST(Compat, EveryCommandGivesWhatTheNativeEntryGives)
{
	low_pages mem;
	if (!mem.map())
		GTEST_SKIP() << "no memory below 4 GiB to be had";
	std::vector<std::string> native = run_script(mem, false);
	std::vector<std::string> narrow = run_script(mem, true);
	ASSERT_EQ(native.size(), narrow.size());
	for (size_t i = 0; i < native.size(); i++)
		EXPECT_EQ(narrow[i], native[i]) << "step " << i;
}

/* The script's answers themselves, so that both entries agreeing on a
 * wrong answer (or both refusing everything) cannot pass. */
TEST(Compat, TheScriptGivesTheDocumentedAnswers)
{
	low_pages mem;
	if (!mem.map())
		GTEST_SKIP() << "no memory below 4 GiB to be had";
	std::vector<std::string> log = run_script(mem, true);
	auto line = [&log](const char *prefix) -> std::string {
		for (const std::string &l : log)
			if (l.compare(0, strlen(prefix), prefix) == 0 && l[strlen(prefix)] == ' ')
				return l;
		return "(missing " + std::string(prefix) + ")";
	};
	char b[32];
	snprintf(b, sizeof b, "%#x", addr32(mem.buffers() + 2048));
	const std::string out = b;
	snprintf(b, sizeof b, "%#x", addr32(mem.buffers() + 1024));
	const std::string st = b;
	EXPECT_EQ(line("write A"), "write A -> 1");
	EXPECT_EQ(line("write, no such cache"), "write, no such cache -> " + std::to_string(err_inval));
	EXPECT_EQ(line("write, null data"), "write, null data -> " + std::to_string(err_fault));
	EXPECT_EQ(line("write, record runs into the guard"),
	          "write, record runs into the guard -> " + std::to_string(err_fault));
	EXPECT_EQ(line("read oldest"),
	          "read oldest -> 1: idx 0 mode 0 buf " + out + " at 1.000001 4141414141414141");
	EXPECT_EQ(line("read closest"),
	          "read closest -> 1: idx 0 mode 3 buf " + out + " at 2.500000 4242424242424242");
	EXPECT_EQ(line("read, record runs into the guard"),
	          "read, record runs into the guard -> " + std::to_string(err_fault));
	EXPECT_EQ(line("read, not subscribed"), "read, not subscribed -> " + std::to_string(err_inval));
	EXPECT_EQ(line("chunk closest"),
	          "chunk closest -> 1: idx 0 mode 3 buf " + out + " stamps " + st +
	                  " 1 before 1 after 41414141414141414242424242424242"
	                  " 0100000001000000" "0200000020a10700");
	EXPECT_EQ(line("chunk, record inaccessible"),
	          "chunk, record inaccessible -> " + std::to_string(err_fault));
	for (const std::string &l : log)
		if (l.compare(0, 23, "the other kind's number") == 0)
			EXPECT_EQ(l, "the other kind's number -> " + std::to_string(err_notty));
	(void)err_again;
}

} // namespace
