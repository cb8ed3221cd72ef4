/*
 * tests/contract/suite.h - what the contract cases share: the error
 * numbers the device answers with, a loaded module that each case makes
 * and tears down (checking on the way out that unload succeeds and, where
 * the transport can see it, that the store gave back every block), and
 * one-line wrappers that fill a command's record and issue it.
 */
#ifndef KELVANE_TESTS_CONTRACT_SUITE_H
#define KELVANE_TESTS_CONTRACT_SUITE_H

#include "harness.h"
#include "transport.h"

#include "kelvane/ioctl.h"

#include <stdint.h>
#include <string>
#include <vector>

namespace kc {

constexpr long e_noent = -2, e_nxio = -6, e_again = -11, e_nomem = -12, e_fault = -14,
               e_busy = -16, e_exist = -17, e_nodev = -19, e_inval = -22, e_notty = -25;
constexpr short pollin = 0x001, pollout = 0x004; /* <poll.h> values on Linux */

/* The module loaded with n channels for the life of the object. */
struct module {
	explicit module(int n);
	~module();
	/* Opens /dev/kelvane<ch>; the descriptor is closed at teardown. */
	int open(unsigned int ch = 0);
	void close(int fd);

	bool loaded = false;
	long blocks_before = -1;
	std::vector<int> fds;
};

long subscribe(int fd, const std::string &name, int notify, int create = 1);
long unsubscribe(int fd, uint32_t idx);
long create(int fd, const std::string &name, uint32_t entry_size, uint32_t nbr_entries);
long write(int fd, uint32_t idx, const void *data, uint32_t sec = 0, uint32_t usec = 0);
/* Writes a payload of `size` bytes all equal to v. */
long write_byte(int fd, uint32_t idx, uint32_t size, unsigned char v, uint32_t sec = 0,
                uint32_t usec = 0);
long read(int fd, uint32_t idx, int mode, void *buf, kelvane_timestamp *ts = nullptr);
long info(int fd, uint32_t idx, kelvane_info_record *rec);
long set_notify(int fd, uint32_t idx, int notify);
long max_idx(int fd);
long dump(int fd);

/* A sysfs file as text, or "<errno N>". */
std::string file(const std::string &path);
/* The kernel-log lines printed since the last call, each with its '\n'. */
std::vector<std::string> log_lines();
/* Lines as one text. */
std::string join(const std::vector<std::string> &lines);
/* log_lines() as one text: a check that nothing was logged shows what was. */
std::string log_text();
/* Fills a 20-byte name field; a 20-character name leaves no NUL. */
void put_name(char (&field)[KELVANE_NAME_LEN], const std::string &name);

/* Addresses no process can use: null, a page just unmapped, one whose
 * range wraps past the top, one in the kernel's half. */
struct bad_address {
	const char *what;
	void *addr;
};
std::vector<bad_address> bad_addresses();

} // namespace kc

#endif
