/*
 * tests/contract/limits_test.cpp - rings at the documented limits, reached
 * through a node: entries of several MiB written, read and chunk-read back
 * byte for byte, a ring of 64 MiB of payload and one of 2^24 slots, and the
 * first sizes past each limit refused. Every block involved is past the
 * kernel's largest contiguous allocation (4 MiB), so this is where a
 * backend that only hands out contiguous memory fails; the kernel log must
 * stay empty all the while.
 */
#include "suite.h"

#include <string.h>

using namespace kc;

namespace {

constexpr uint32_t mib = 1u << 20;
constexpr uint32_t max_slots = 1u << 24;
constexpr uint32_t max_bytes = 64 * mib;

/* Entry k's payload: every byte depends on its offset and on k, so a
 * shifted, truncated or foreign copy shows. */
unsigned char pattern(uint32_t k, size_t i)
{
	return (unsigned char)(k * 37u + i * 7u + (i >> 12));
}

std::vector<unsigned char> payload(uint32_t k, size_t size)
{
	std::vector<unsigned char> p(size);
	for (size_t i = 0; i < size; i++)
		p[i] = pattern(k, i);
	return p;
}

/* The first offset where bytes do not hold entry k's payload, or -1. */
long first_difference(const unsigned char *bytes, uint32_t k, size_t size)
{
	for (size_t i = 0; i < size; i++)
		if (bytes[i] != pattern(k, i))
			return (long)i;
	return -1;
}

} // namespace

KT_TEST(entries_of_several_mib_fill_a_64_mib_ring)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	const uint32_t size = 8 * mib, slots = max_bytes / size; /* exactly 64 MiB */
	KT_REQUIRE_EQ(create(producer, "big", size, slots), 0);
	KT_REQUIRE_EQ(subscribe(fd, "big", 0), 0);
	/* One more entry than the ring holds: the first is overwritten. */
	for (uint32_t k = 1; k <= slots; k++) {
		std::vector<unsigned char> p = payload(k, size);
		KT_REQUIRE_EQ(write(producer, 0, p.data(), k, 0), 1);
	}

	std::vector<unsigned char> buf(size);
	kelvane_timestamp ts = {0, 0};
	KT_CHECK_EQ(read(fd, 0, MODE_OLDEST, buf.data(), &ts), 1);
	KT_CHECK_EQ(ts.sec, 2u);
	KT_CHECK_EQ(first_difference(buf.data(), 2, size), -1);
	KT_CHECK_EQ(read(fd, 0, MODE_LATEST, buf.data(), &ts), 0);
	KT_CHECK_EQ(ts.sec, slots);
	KT_CHECK_EQ(first_difference(buf.data(), slots, size), -1);

	/* A window of three entries from the fourth (the closest entry ends
	 * the before part): 24 MiB copied out. */
	const int32_t before = 1, after = 2;
	std::vector<unsigned char> window((before + after) * (size_t)size);
	kelvane_timestamp stamps[before + after] = {{4, 0}};
	kelvane_chunk_record r;
	memset(&r, 0, sizeof r);
	r.idx = 0;
	r.mode = MODE_CLOSEST;
	r.buf = window.data();
	r.timestamps = stamps;
	r.nbr_before = before;
	r.nbr_after = after;
	KT_CHECK_GE(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), 0);
	KT_REQUIRE_EQ(r.nbr_before, before);
	KT_REQUIRE_EQ(r.nbr_after, after);
	for (uint32_t j = 0; j < (uint32_t)(before + after); j++) {
		KT_CHECK_EQ(stamps[j].sec, 4u + j);
		KT_CHECK_EQ(first_difference(window.data() + (size_t)j * size, 4 + j, size), -1);
	}
	KT_CHECK_STREQ(log_text(), "");
}

KT_TEST(a_ring_of_the_most_slots_works_at_both_ends)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	kelvane_info_record info_rec;
	uint32_t slots = max_slots;
	int32_t created = create(producer, "wide", 1, slots);
	if (created == e_nomem && sizeof(long) == 4) {
		/* This ring takes 208 MiB of kernel memory. The 32-bit MIPS test
		 * board has 256 MiB of low memory and no high memory, so beside
		 * the kernel and the suites it may not fit: then it is refused
		 * and leaves nothing behind, and half as many slots must fit. */
		memset(&info_rec, 0, sizeof info_rec);
		KT_CHECK_EQ(info(fd, 0, &info_rec), 0);
		KT_CHECK_EQ(info_rec.exists, 0);
		slots = max_slots / 2;
		created = create(producer, "wide", 1, slots);
	}
	KT_REQUIRE_EQ(created, 0);
	KT_REQUIRE_EQ(subscribe(fd, "wide", 0), 0);
	memset(&info_rec, 0, sizeof info_rec);
	KT_REQUIRE_EQ(info(fd, 0, &info_rec), 0);
	KT_CHECK_EQ(info_rec.max_entries, slots);
	for (unsigned char v = 1; v <= 5; v++)
		KT_REQUIRE_EQ(write_byte(producer, 0, 1, v, v, 0), 1);
	unsigned char b = 0;
	KT_CHECK_EQ(read(fd, 0, MODE_OLDEST, &b), 1);
	KT_CHECK_EQ(b, 1);
	KT_CHECK_EQ(read(fd, 0, MODE_LATEST, &b), 0);
	KT_CHECK_EQ(b, 5);
	unsigned char window[8];
	kelvane_timestamp stamps[8] = {{3, 0}};
	kelvane_chunk_record r;
	memset(&r, 0, sizeof r);
	r.mode = MODE_CLOSEST;
	r.buf = window;
	r.timestamps = stamps;
	r.nbr_before = 4;
	r.nbr_after = 4;
	KT_CHECK_GE(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), 0);
	KT_CHECK_EQ(r.nbr_before, 3); /* 1 .. 3, ending at the closest */
	KT_CHECK_EQ(r.nbr_after, 2);
	for (int k = 0; k < 5; k++)
		KT_CHECK_EQ(window[1 + k], 1 + k);
	KT_CHECK_STREQ(log_text(), "");
}

KT_TEST(rings_past_the_limits_are_refused)
{
	module m(1);
	int fd = m.open();
	const struct {
		uint32_t size, slots;
	} refused[] = {
		{1, max_slots + 1},
		{8 * mib, max_bytes / (8 * mib) + 1},
		{max_bytes + 1, 2},
		{max_bytes / 2 + 1, 2},
		{0xffffffffu, 0xffffffffu},
	};
	for (const auto &t : refused)
		KT_CHECK_EQ(create(fd, "past", t.size, t.slots), e_inval);
	KT_CHECK_EQ(max_idx(fd), 0);
	kelvane_info_record r;
	memset(&r, 0, sizeof r);
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.exists, 0); /* a refused ring leaves no placeholder */
	/* The same geometries asked of an allocated cache: refused as well,
	 * and the cache keeps its ring. */
	KT_REQUIRE_EQ(create(fd, "held", 8, 4), 0);
	for (const auto &t : refused)
		KT_CHECK_EQ(create(fd, "held", t.size, t.slots), e_inval);
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.entry_size, 8);
	KT_CHECK_EQ(r.max_entries, 4);
	KT_CHECK_EQ(max_idx(fd), 0);
	KT_CHECK_STREQ(log_text(), "");
}
