/*
 * tests/contract/commands_test.cpp - the control commands through a node:
 * each command's main path and its errors, the Handle table's growth, the
 * 20-byte names, and unknown command numbers (-ENOTTY).
 */
#include "suite.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace kc;

namespace {

constexpr uint32_t esz = 8;

std::string info_name(int fd, uint32_t idx)
{
	kelvane_info_record r;
	memset(&r, 0, sizeof r);
	if (info(fd, idx, &r) != 0 || !r.exists)
		return "<none>";
	return std::string(r.name, strnlen(r.name, sizeof r.name));
}

/* LOST for idx: the result, and the count copied back into *lost. */
long lost(int fd, uint32_t idx, uint32_t *nbr_lost)
{
	kelvane_lost_record rec = {idx, 0xdeadu};
	long r = kt_transport::ioctl_node(fd, KELVANE_LOST, &rec);
	*nbr_lost = rec.nbr_lost;
	return r;
}

} // namespace

KT_TEST(subscribe_missing_name_needs_create)
{
	module m(1);
	int fd = m.open();
	KT_CHECK_EQ(subscribe(fd, "temp", 0, 0), e_inval);
	KT_CHECK_EQ(max_idx(fd), 0);
	kelvane_info_record r;
	memset(&r, 0, sizeof r);
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.exists, 0); /* nothing was created */

	KT_CHECK_EQ(subscribe(fd, "temp", 0, 1), 0);
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.exists, 1);
	KT_CHECK_EQ(r.allocated, 0);
	KT_CHECK_EQ(r.nbr_subscribers, 1); /* a plain subscription counts */
}

KT_TEST(subscribe_twice_depends_on_notify)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(create(fd, "temp", esz, 4), 0);
	KT_CHECK_EQ(subscribe(fd, "temp", 0), 0);
	KT_CHECK_EQ(subscribe(fd, "temp", 0), 0);      /* returns the index again */
	KT_CHECK_EQ(subscribe(fd, "temp", 1), e_exist); /* refused */
	kelvane_info_record r;
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.nbr_subscribers, 1); /* neither changed anything */
}

KT_TEST(subscribe_grows_the_handle_table_to_the_index)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	for (int i = 0; i < 6; i++)
		KT_REQUIRE_EQ(create(producer, "c" + std::to_string(i), esz, 4), i);
	KT_CHECK_EQ(subscribe(fd, "c5", 0), 5);
	unsigned char buf[esz];
	KT_CHECK_EQ(read(fd, 3, MODE_OLDEST, buf), e_inval); /* inside the table, empty */
	KT_CHECK_EQ(read(fd, 6, MODE_OLDEST, buf), e_inval); /* past it */
	KT_CHECK_EQ(unsubscribe(fd, 6), e_fault);            /* past the table */
	KT_CHECK_EQ(unsubscribe(fd, 3), e_inval);            /* inside, not subscribed */
	KT_CHECK_EQ(unsubscribe(fd, 5), 0);
	KT_CHECK_EQ(unsubscribe(fd, 5), e_inval); /* the entry was cleared */
	kelvane_info_record r;
	KT_CHECK_EQ(info(fd, 5, &r), 0);
	KT_CHECK_EQ(r.nbr_subscribers, 0);
	/* A subscription on a new name lands past the table and grows it. */
	KT_CHECK_EQ(subscribe(fd, "fresh", 1), 6);
	KT_CHECK_EQ(unsubscribe(fd, 6), 0);
}

KT_TEST(names_count_twenty_characters_and_info_gives_back_a_name_that_finds_the_cache)
{
	module m(1);
	int fd = m.open();
	const std::string twenty = "abcdefghijklmnopqrst";
	const std::string nineteen = "0123456789abcdefghi";
	KT_REQUIRE_EQ(create(fd, twenty, esz, 4), 0); /* no NUL in the record */
	KT_REQUIRE_EQ(create(fd, nineteen, esz, 4), 1);
	KT_CHECK_STREQ(info_name(fd, 0), twenty);
	KT_CHECK_STREQ(info_name(fd, 1), nineteen);
	/* The same 20 characters name the same cache; a longer name counts
	 * its first 20. */
	KT_CHECK_EQ(subscribe(fd, twenty, 0, 0), 0);
	KT_CHECK_EQ(create(fd, twenty + "uvw", esz, 4), 0);
	KT_CHECK_EQ(max_idx(fd), 1);
	/* The field INFO fills, passed back as it is, finds the cache it
	 * describes, without creating a second one: 20 bytes with no NUL for
	 * a 20-character name, NUL-padded for shorter ones. */
	for (uint32_t idx : {0u, 1u}) {
		kelvane_info_record r;
		memset(&r, 0x5a, sizeof r);
		KT_REQUIRE_EQ(info(fd, idx, &r), 0);
		kelvane_subscribe_record s;
		memcpy(s.name, r.name, sizeof s.name);
		s.notify = 0;
		s.create = 1;
		int other = m.open();
		KT_CHECK_EQ(kt_transport::ioctl_node(other, KELVANE_SUBSCRIBE, &s), (long)idx);
		m.close(other);
	}
	KT_CHECK_EQ(max_idx(fd), 1);
	kelvane_info_record r;
	memset(&r, 0x5a, sizeof r);
	KT_CHECK_EQ(info(fd, 1, &r), 0);
	KT_CHECK_EQ(r.name[19], 0); /* shorter names stay NUL-padded */
}

KT_TEST(create_of_an_allocated_cache_answers_only_its_own_geometry)
{
	module m(2);
	int fd = m.open(), other = m.open(1), squatter = m.open();
	KT_REQUIRE_EQ(create(fd, "a", 16, 4), 0);
	KT_REQUIRE_EQ(create(fd, "b", 4, 1), 1);
	KT_CHECK_EQ(create(other, "a", 8, 3), 0); /* another channel, another cache */
	/* Another entry size or slot count is refused and changes nothing: a
	 * producer writing 8-byte entries into 16-byte slots would publish the
	 * memory behind its buffer. 0 slots still finds, whatever the size. */
	const struct {
		const char *name;
		uint32_t size, slots;
		long want;
	} rows[] = {
		{"a", 16, 4, 0},       {"a", 64, 100, e_exist}, {"a", 8, 4, e_exist},
		{"a", 16, 5, e_exist}, {"a", 16, 3, e_exist},   {"a", 16, 0, 0},
		{"a", 0, 0, 0},        {"a", 4096, 0, 0},       {"b", 4, 2, 1}, /* 1 slot is 2 */
		{"b", 4, 1, 1},        {"b", 4, 3, e_exist},    {"b", 8, 2, e_exist},
	};
	for (const auto &row : rows)
		KT_CHECK_EQ(create(squatter, row.name, row.size, row.slots), row.want);
	kelvane_info_record r;
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.entry_size, 16);
	KT_CHECK_EQ(r.max_entries, 4);
	KT_CHECK_EQ(info(fd, 1, &r), 0);
	KT_CHECK_EQ(r.entry_size, 4);
	KT_CHECK_EQ(r.max_entries, 2); /* one slot asked, two made */
	KT_CHECK_EQ(info(other, 0, &r), 0);
	KT_CHECK_EQ(r.entry_size, 8);
	KT_CHECK_EQ(max_idx(fd), 1);
	KT_CHECK_EQ(max_idx(other), 0);
	/* A ring the store refuses to make is -22, and nothing is left. */
	KT_CHECK_EQ(create(fd, "huge", 1u << 20, 1u << 20), e_inval);
	KT_CHECK_EQ(max_idx(fd), 1);
}

KT_TEST(names_with_control_characters_make_no_cache)
{
	module m(1);
	int fd = m.open();
	/* Such a name would start lines of its own in the dump and be a
	 * sysfs file name. Only the 20 characters that count are judged. */
	const std::string refused[] = {"temp\nBUG: forged", "\x01",     "tab\there",
	                               "del\x7f",           "\x1f_unit", "0123456789012345678\x1b"};
	for (const std::string &name : refused) {
		KT_CHECK_EQ(create(fd, name, 8, 4), e_inval);
		KT_CHECK_EQ(create(fd, name, 8, 0), e_inval);
		KT_CHECK_EQ(subscribe(fd, name, 0, 1), e_inval);
		KT_CHECK_EQ(subscribe(fd, name, 1, 1), e_inval);
		KT_CHECK_EQ(subscribe(fd, name, 0, 0), e_inval);
	}
	kelvane_info_record r;
	memset(&r, 0, sizeof r);
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.exists, 0);
	/* Bytes from 0x80 up, and anything past the 20th character, pass. */
	KT_CHECK_EQ(create(fd, "temp\xc2\xb0" "C", 8, 4), 0);
	KT_CHECK_EQ(create(fd, "01234567890123456789\n", 8, 4), 1);
	KT_CHECK_EQ(subscribe(fd, "01234567890123456789", 0, 0), 1);
	KT_CHECK_EQ(dump(fd), 0);
	for (const std::string &line : log_lines())
		KT_CHECK(line.find("BUG") == std::string::npos);
}

KT_TEST(entries_of_no_bytes_carry_their_timestamps)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	KT_REQUIRE_EQ(create(producer, "tick", 0, 4), 0);
	KT_REQUIRE_EQ(subscribe(fd, "tick", 0), 0);
	/* Nothing is read from the writer, so no address is needed. */
	kelvane_write_record w = {0, nullptr, 7, 5};
	KT_CHECK_EQ(kt_transport::ioctl_node(producer, KELVANE_WRITE, &w), 1);
	unsigned char b = 0;
	KT_CHECK_EQ(write(producer, 0, &b, 8, 6), 1);
	kelvane_timestamp ts = {0, 0};
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, &b, &ts), 1);
	KT_CHECK_EQ(ts.sec, 7);
	KT_CHECK_EQ(ts.usec, 5);
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, &b, &ts), 0);
	KT_CHECK_EQ(ts.sec, 8);
	kelvane_info_record r;
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.entry_size, 0);
	KT_CHECK_EQ(r.nbr_entries, 2);
}

KT_TEST(write_returns_the_subscriber_count_or_the_error)
{
	module m(1);
	int producer = m.open(), a = m.open(), b = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 1), 0);
	KT_CHECK_EQ(subscribe(a, "temp", 0), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 2), 1);
	KT_CHECK_EQ(subscribe(b, "temp", 1), 0);
	KT_CHECK_EQ(write_byte(producer, 0, esz, 3), 2);
	KT_CHECK_EQ(write_byte(a, 0, esz, 4), 2); /* any client of the channel may write */
	KT_CHECK_EQ(write_byte(producer, 1, esz, 5), e_inval); /* no such cache */
	KT_CHECK_EQ(subscribe(a, "placeholder", 0), 1);
	KT_CHECK_EQ(write_byte(producer, 1, esz, 6), e_again); /* no ring yet */
	kelvane_info_record r;
	KT_CHECK_EQ(info(producer, 0, &r), 0);
	KT_CHECK_EQ(r.nbr_entries, 3); /* four writes, a ring of four holds three */
}

KT_TEST(read_follows_the_writes_and_copies_the_record_back)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 8), 0);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 0), 0);
	unsigned char buf[esz];
	kelvane_timestamp ts = {0, 0};
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf, &ts), e_again); /* empty */
	for (unsigned char v = 1; v <= 3; v++)
		KT_CHECK_EQ(write_byte(producer, 0, esz, v, 10 + v, 500), 1);
	for (unsigned char v = 1; v <= 3; v++) {
		memset(buf, 0, sizeof buf);
		KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf, &ts), v < 3 ? 1 : 0);
		KT_CHECK_EQ(buf[0], v);
		KT_CHECK_EQ(buf[esz - 1], v);
		KT_CHECK_EQ(ts.sec, 10u + v);
		KT_CHECK_EQ(ts.usec, 500);
	}
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf, &ts), e_again);
	ts = {12, 400};
	KT_CHECK_EQ(read(fd, 0, MODE_CLOSEST, buf, &ts), 1);
	KT_CHECK_EQ(buf[0], 2);
	KT_CHECK_EQ(ts.sec, 12); /* the entry's own time replaces the request */
	KT_CHECK_EQ(ts.usec, 500);
	KT_CHECK_EQ(read(fd, 0, 4, buf, &ts), e_inval); /* no such mode */
	KT_CHECK_EQ(read(fd, 0, -1, buf, &ts), e_inval);
	KT_CHECK_EQ(read(fd, 0, MODE_LATEST, nullptr, &ts), e_inval); /* no buffer */
}

/* Entries overwritten before the Handle read them, counted by write number
 * (the stamps here all repeat): LOST says how many, asked before or after
 * the MODE_NEXT read that restarts at the oldest entry, and tells them
 * once. */
KT_TEST(lost_counts_entries_overwritten_unread)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	uint32_t n = 0;
	KT_CHECK_EQ(lost(fd, 0, &n), e_inval); /* not subscribed */
	KT_REQUIRE_EQ(subscribe(fd, "temp", 0), 0);
	KT_CHECK_EQ(lost(fd, 0, &n), e_again); /* a placeholder: no ring */
	KT_CHECK_EQ(n, 0xdeadu);
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0); /* 3 entries */
	unsigned char buf[esz];
	kelvane_timestamp ts;
	KT_CHECK_EQ(write_byte(producer, 0, esz, 1, 100, 0), 1);
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf, &ts), 0);
	struct {
		unsigned writes;
		uint32_t lost;
		bool lost_first;
	} cases[] = {{3, 0, true}, {4, 1, true}, {9, 6, true}, {3, 0, false}, {4, 1, false},
	             {9, 6, false}};
	unsigned char v = 1;
	for (const auto &tc : cases) {
		for (unsigned k = 0; k < tc.writes; k++)
			KT_CHECK_EQ(write_byte(producer, 0, esz, ++v, 100, 0), 1);
		if (tc.lost_first) {
			KT_CHECK_EQ(lost(fd, 0, &n), 0);
			KT_CHECK_EQ(n, tc.lost);
		}
		KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf, &ts), 1);
		KT_CHECK_EQ(buf[0], (unsigned char)(v - tc.writes + 1 + tc.lost));
		KT_CHECK_EQ(lost(fd, 0, &n), 0);
		KT_CHECK_EQ(n, tc.lost_first ? 0u : tc.lost);
		KT_CHECK_EQ(lost(fd, 0, &n), 0);
		KT_CHECK_EQ(n, 0u);
		KT_CHECK_EQ(read(fd, 0, MODE_LATEST, buf, &ts), 0);
	}
	KT_CHECK_EQ(lost(fd, 7, &n), e_inval);
}

KT_TEST(read_chunk_fills_slots_around_the_point)
{
	module m(1);
	int producer = m.open(), fd = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 16), 0);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 0), 0);
	for (unsigned char v = 1; v <= 10; v++)
		KT_REQUIRE_EQ(write_byte(producer, 0, esz, v, v, 0), 1);

	unsigned char buf[8 * esz];
	kelvane_timestamp ts[8];
	memset(buf, 0xee, sizeof buf);
	memset(ts, 0, sizeof ts);
	kelvane_chunk_record r;
	memset(&r, 0, sizeof r);
	r.idx = 0;
	r.mode = MODE_LATEST;
	r.buf = buf;
	r.timestamps = ts;
	r.nbr_before = 3;
	r.nbr_after = 5;
	KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), 0);
	KT_CHECK_EQ(r.nbr_before, 3);
	KT_CHECK_EQ(r.nbr_after, 0);
	for (int k = 0; k < 3; k++) {
		KT_CHECK_EQ(buf[k * esz], 8 + k); /* the three newest, in time order */
		KT_CHECK_EQ(ts[k].sec, 8u + k);
	}
	KT_CHECK_EQ(buf[3 * esz], 0xee); /* unfilled slots are not written */

	/* MODE_NEXT then continues after the newest: nothing. */
	r.mode = MODE_NEXT;
	r.nbr_before = 2;
	r.nbr_after = 2;
	KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), e_again);
	KT_CHECK_EQ(r.nbr_before, 2); /* a failed read copies nothing back */

	r.mode = MODE_OLDEST;
	r.nbr_before = 2;
	r.nbr_after = 4;
	KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), 1);
	KT_CHECK_EQ(r.nbr_before, 0);
	KT_CHECK_EQ(r.nbr_after, 4);
	KT_CHECK_EQ(buf[2 * esz], 1);
	KT_CHECK_EQ(buf[5 * esz], 4);

	r.idx = 1; /* not subscribed */
	KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), e_inval);
	r.idx = 0;
	r.nbr_before = -1; /* nothing before: the after slots start at slot 0 */
	KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), 1);
	KT_CHECK_EQ(r.nbr_before, 0);
	KT_CHECK_EQ(r.nbr_after, 4);
	KT_CHECK_EQ(buf[0], 1);
}

KT_TEST(info_fills_only_what_exists)
{
	module m(1);
	int fd = m.open(), consumer = m.open();
	KT_REQUIRE_EQ(create(fd, "ring", esz, 5), 0);
	KT_REQUIRE_EQ(subscribe(consumer, "placeholder", 1), 1);
	KT_REQUIRE_EQ(subscribe(consumer, "ring", 0), 0);
	KT_REQUIRE_EQ(write_byte(fd, 0, esz, 1), 1);
	KT_REQUIRE_EQ(write_byte(fd, 0, esz, 2), 1);

	kelvane_info_record r;
	memset(&r, 0xab, sizeof r);
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.exists, 1);
	KT_CHECK_STREQ(std::string(r.name), "ring");
	KT_CHECK_EQ(r.name[5], 0); /* zero-padded */
	KT_CHECK_EQ(r.entry_size, esz);
	KT_CHECK_EQ(r.max_entries, 5);
	KT_CHECK_EQ(r.allocated, 1);
	KT_CHECK_EQ(r.nbr_entries, 2);
	KT_CHECK_EQ(r.nbr_subscribers, 1);

	memset(&r, 0xab, sizeof r);
	KT_CHECK_EQ(info(fd, 1, &r), 0);
	KT_CHECK_EQ(r.exists, 1);
	KT_CHECK_EQ(r.allocated, 0);
	KT_CHECK_EQ(r.nbr_subscribers, 1);
	KT_CHECK_EQ(r.entry_size, 0xabababab); /* a placeholder's geometry is left alone */
	KT_CHECK_EQ(r.max_entries, 0xabababab);
	KT_CHECK_EQ(r.nbr_entries, 0xabababab);

	auto absent = [&](uint32_t idx) {
		kelvane_info_record before;
		memset(&before, 0xab, sizeof before);
		before.idx = idx;
		before.exists = 1;
		r = before;
		KT_CHECK_EQ(info(fd, idx, &r), 0);
		KT_CHECK_EQ(r.exists, 0);
		before.exists = 0;
		KT_CHECK(memcmp(&r, &before, sizeof r) == 0); /* nothing else written */
	};
	/* Empty positions, the table's size (8), the first position past the
	 * ones every channel keeps at hand (64), and far beyond. */
	for (uint32_t idx : {2u, 7u, 8u, 63u, 64u, 1000u, 0xffffffffu})
		absent(idx);
	/* Past 64 caches the table alone holds them: 65 caches make a table
	 * of 72, and 72 is one past its end. */
	for (uint32_t i = 2; i <= 64; i++)
		KT_REQUIRE_EQ(create(fd, "c" + std::to_string(i), esz, 0), i);
	KT_CHECK_STREQ(info_name(fd, 64), "c64");
	for (uint32_t idx : {65u, 71u, 72u, 73u, 79u, 80u})
		absent(idx);
}

KT_TEST(get_max_idx_is_the_highest_index)
{
	module m(2);
	int fd = m.open(), other = m.open(1);
	KT_CHECK_EQ(max_idx(fd), 0);
	for (int i = 0; i < 10; i++)
		KT_REQUIRE_EQ(create(fd, "c" + std::to_string(i), esz, i % 2 ? 0 : 3), i);
	KT_CHECK_EQ(max_idx(fd), 9); /* the ninth cache grew the channel's table */
	KT_CHECK_EQ(max_idx(other), 0);
	KT_CHECK_STREQ(info_name(fd, 8), "c8");
}

KT_TEST(unknown_command_numbers_return_enotty_and_change_nothing)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(create(fd, "temp", esz, 4), 0);
	kelvane_subscribe_record rec;
	put_name(rec.name, "other");
	rec.notify = 1;
	rec.create = 1;
	const unsigned int cmds[] = {
		_IO(KELVANE_IOC_TYPE, 10),
		_IO(KELVANE_IOC_TYPE, 0xff),
		_IOR(KELVANE_IOC_TYPE, 0, struct kelvane_index_record), /* SUBSCRIBE's nr, wrong size */
		_IOW(KELVANE_IOC_TYPE, 0, struct kelvane_subscribe_record), /* wrong direction */
		_IOR(KELVANE_IOC_TYPE, 4, struct kelvane_subscribe_record) + 1,
		_IOR('x', 0, struct kelvane_subscribe_record),
		_IO(KELVANE_IOC_TYPE, 5) | 0x1000u,
		0,
	};
	for (unsigned int cmd : cmds) {
		KT_CHECK_EQ(kt_transport::ioctl_node(fd, cmd, &rec), e_notty);
		KT_CHECK_EQ(kt_transport::ioctl_node(fd, cmd, nullptr), e_notty);
	}
	KT_CHECK_EQ(max_idx(fd), 0); /* nothing subscribed or created */
	KT_CHECK_STREQ(log_text(), ""); /* and nothing dumped */
}

KT_TEST(set_notify_matches_by_index)
{
	module m(1);
	int fd = m.open();
	KT_REQUIRE_EQ(create(fd, "temp", esz, 4), 0);
	KT_CHECK_EQ(set_notify(fd, 0, 0), 0);
	KT_CHECK_EQ(set_notify(fd, 5, 1), 0); /* no Registration: still 0 */
	KT_CHECK_EQ(set_notify(fd, 0xffffffffu, 1), 0);
}

/* Every record pointer, and every address field inside a record, that no
 * process can use gives -14 and leaves the store as it was. */
KT_TEST(bad_record_addresses_give_efault)
{
	module m(1);
	int fd = m.open(), producer = m.open();
	KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 1), 0);
	KT_REQUIRE_EQ(write_byte(producer, 0, esz, 7, 3, 0), 1);
	KT_REQUIRE_EQ(kt_transport::poll_node(fd, pollin, 0), pollin);
	const unsigned int cmds[] = {KELVANE_SUBSCRIBE, KELVANE_UNSUBSCRIBE, KELVANE_WRITE,
	                             KELVANE_READ,      KELVANE_CREATE,      KELVANE_READ_CHUNK,
	                             KELVANE_INFO,      KELVANE_SET_NOTIFY,  KELVANE_LOST};
	for (const bad_address &bad : bad_addresses()) {
		for (unsigned int cmd : cmds) {
			if (!KT_CHECK_EQ(kt_transport::ioctl_node(fd, cmd, bad.addr), e_fault))
				kt::fail(__FILE__, __LINE__, std::string("record at ") + bad.what);
		}
	}
	/* Nothing moved: still one subscription, one entry, nothing unread
	 * beyond it, no new cache, no readiness. */
	kelvane_info_record r;
	KT_CHECK_EQ(info(fd, 0, &r), 0);
	KT_CHECK_EQ(r.nbr_subscribers, 1);
	KT_CHECK_EQ(r.nbr_entries, 1);
	KT_CHECK_EQ(max_idx(fd), 0);
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), 0);
	unsigned char buf[esz];
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf), 0);
	KT_CHECK_EQ(buf[0], 7);
}

KT_TEST(bad_payload_addresses_give_efault)
{
	module m(1);
	int fd = m.open(), producer = m.open();
	constexpr uint32_t big = 64; /* large enough for -8 to wrap */
	KT_REQUIRE_EQ(create(producer, "temp", big, 4), 0);
	KT_REQUIRE_EQ(subscribe(fd, "temp", 1), 0);
	KT_REQUIRE_EQ(write_byte(producer, 0, big, 7, 3, 0), 1);
	KT_REQUIRE_EQ(write_byte(producer, 0, big, 8, 4, 0), 1);
	KT_REQUIRE_EQ(kt_transport::poll_node(fd, pollin, 0), pollin);
	unsigned char buf[2 * big];
	kelvane_timestamp ts[2];

	for (const bad_address &bad : bad_addresses()) {
		std::string where = std::string(" with ") + bad.what;
		/* WRITE's payload: nothing published, nobody notified. */
		if (!KT_CHECK_EQ(write(producer, 0, bad.addr, 9, 0), e_fault))
			kt::fail(__FILE__, __LINE__, "write data" + where);
		/* READ's buffer: null is "no buffer" (-22), the rest -14. */
		long want = bad.addr ? e_fault : e_inval;
		if (!KT_CHECK_EQ(read(fd, 0, MODE_LATEST, bad.addr), want))
			kt::fail(__FILE__, __LINE__, "read buf" + where);
		/* READ_CHUNK's payload buffer and timestamp array. */
		kelvane_chunk_record r;
		memset(&r, 0, sizeof r);
		r.mode = MODE_OLDEST;
		r.nbr_after = 2;
		r.buf = bad.addr;
		r.timestamps = ts;
		if (!KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), want))
			kt::fail(__FILE__, __LINE__, "chunk buf" + where);
		r.buf = buf;
		r.timestamps = (kelvane_timestamp *)bad.addr;
		if (!KT_CHECK_EQ(kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &r), e_fault))
			kt::fail(__FILE__, __LINE__, "chunk timestamps" + where);
		KT_CHECK_EQ(r.nbr_after, 2); /* not copied back */
	}
	KT_CHECK_EQ(kt_transport::poll_node(fd, pollin, 0), 0); /* no write got through */
	/* The Handle did not move: MODE_NEXT still starts at the oldest. */
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf), 1);
	KT_CHECK_EQ(buf[0], 7);
	KT_CHECK_EQ(read(fd, 0, MODE_NEXT, buf), 0);
	KT_CHECK_EQ(buf[0], 8);
	kelvane_info_record info_rec;
	KT_CHECK_EQ(info(fd, 0, &info_rec), 0);
	KT_CHECK_EQ(info_rec.nbr_entries, 2);
}

namespace {

/* The command with its record in a page the program may read but not
 * write: the node copies the record in, and its copy back fails. */
template <typename R>
long with_read_only_record(int fd, unsigned long nr, const R &rec)
{
	long page = sysconf(_SC_PAGESIZE);
	void *p = mmap(nullptr, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
	               -1, 0);
	if (p == MAP_FAILED)
		return -9999;
	memcpy(p, &rec, sizeof rec);
	mprotect(p, (size_t)page, PROT_READ);
	long r = kt_transport::ioctl_node(fd, nr, p);
	munmap(p, (size_t)page);
	return r;
}

} // namespace

/* A READ, READ_CHUNK or LOST whose record cannot be copied back fails with
 * -14 and leaves the Handle as it was: the entry is read again, the loss
 * is told by the next LOST. Writes 1 .. 6 on a 4-slot ring (3 held). */
KT_TEST(copy_back_failure_leaves_the_handle)
{
	enum command { read_cmd, chunk_cmd, lost_cmd };
	struct {
		const char *what;
		command c;
		int writes;
		long want_then; /* what the same command gives afterwards */
		unsigned char entry;
	} cases[] = {
		{"READ", read_cmd, 2, 1, 1},
		{"READ after a loss", read_cmd, 6, 1, 4},
		{"READ_CHUNK", chunk_cmd, 2, 1, 1},
		{"READ_CHUNK after a loss", chunk_cmd, 6, 1, 4},
		{"LOST", lost_cmd, 6, 3, 0},
	};
	for (const auto &tc : cases) {
		module m(1);
		int fd = m.open(), producer = m.open();
		KT_REQUIRE_EQ(create(producer, "temp", esz, 4), 0);
		KT_REQUIRE_EQ(subscribe(fd, "temp", 0), 0);
		for (int v = 1; v <= tc.writes; v++)
			KT_REQUIRE_EQ(write_byte(producer, 0, esz, (unsigned char)v), 1);
		unsigned char buf[esz];
		kelvane_timestamp ts[1] = {{0, 0}};
		kelvane_read_record rr = {0, MODE_NEXT, buf, 0, 0};
		kelvane_chunk_record cr = {0, MODE_NEXT, buf, ts, 0, 1};
		kelvane_lost_record lr = {0, 0};
		long r = tc.c == read_cmd    ? with_read_only_record(fd, KELVANE_READ, rr)
		         : tc.c == chunk_cmd ? with_read_only_record(fd, KELVANE_READ_CHUNK, cr)
		                             : with_read_only_record(fd, KELVANE_LOST, lr);
		KT_CHECK_EQ(r, e_fault);
		uint32_t n = 99;
		if (tc.c == lost_cmd) {
			KT_CHECK_EQ(lost(fd, 0, &n), 0);
			KT_CHECK_EQ(n, (uint32_t)tc.want_then);
		} else {
			memset(buf, 0, sizeof buf);
			KT_CHECK_EQ(tc.c == read_cmd ? kt_transport::ioctl_node(fd, KELVANE_READ, &rr)
			                             : kt_transport::ioctl_node(fd, KELVANE_READ_CHUNK, &cr),
			            tc.want_then);
			KT_CHECK_EQ(buf[0], tc.entry);
			KT_CHECK_EQ(lost(fd, 0, &n), 0);
			KT_CHECK_EQ(n, tc.writes > 3 ? 3u : 0u); /* the read's loss, told once */
		}
		KT_CHECK_EQ(lost(fd, 0, &n), 0);
		KT_CHECK_EQ(n, 0u);
	}
}
