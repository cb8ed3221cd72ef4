/*
 * tests/contract/suite.cpp - the shared part of the contract cases (see
 * suite.h).
 */
#include "suite.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kc {

// A case makes a module object, which loads the device, then issues commands through the wrappers
// below; these pass a command, and its record where it takes one, to ioctl_node and return its
// result unchanged, a value >= 0 or -errno. Descriptors opened through the object are kept in fds,
// so teardown can close them before it unloads. Reading the log consumes it, so the constructor
// drains it first and a case then sees just the lines printed from its own load onwards.
module::module(int n)
{
	log_lines(); /* what earlier cases or the system printed */
	// Taken before the load, so that blocks allocated by loading must also be gone after unload.
	blocks_before = kt_transport::core_live_blocks();
	loaded = KT_CHECK_EQ(kt_transport::load(n), 0);
}

// Nodes are closed first because an open one keeps the module busy and unload would fail. The
// block count is compared last, and not at all when the transport answered -1.
module::~module()
{
	for (int fd : fds)
		KT_CHECK_EQ(kt_transport::close_node(fd), 0);
	if (!loaded)
		return;
	KT_CHECK_EQ(kt_transport::unload(), 0);
	if (blocks_before >= 0)
		KT_CHECK_EQ(kt_transport::core_live_blocks(), blocks_before);
}

int module::open(unsigned int ch)
{
	std::string path = "/dev/kelvane" + std::to_string(ch);
	int fd = kt_transport::open_node(path.c_str());
	KT_CHECK_GE(fd, 0);
	if (fd >= 0)
		fds.push_back(fd);
	return fd;
}

void module::close(int fd)
{
	for (size_t i = 0; i < fds.size(); i++)
		if (fds[i] == fd) {
			// Forgotten before it is closed, so the destructor does not close the same number a
			// second time.
			fds.erase(fds.begin() + (long)i);
			KT_CHECK_EQ(kt_transport::close_node(fd), 0);
			return;
		}
	KT_CHECK(!"closing a descriptor the case did not open");
}

void put_name(char (&field)[KELVANE_NAME_LEN], const std::string &name)
{
	memset(field, 0, sizeof field);
	// Longer names are cut to the field size; shorter ones keep the zero padding from the memset.
	memcpy(field, name.data(), name.size() < sizeof field ? name.size() : sizeof field);
}

long subscribe(int fd, const std::string &name, int notify, int create)
{
	kelvane_subscribe_record r;
	put_name(r.name, name);
	r.notify = notify;
	r.create = create;
	return kt_transport::ioctl_node(fd, KELVANE_SUBSCRIBE, &r);
}

long unsubscribe(int fd, uint32_t idx)
{
	kelvane_index_record r = {idx};
	return kt_transport::ioctl_node(fd, KELVANE_UNSUBSCRIBE, &r);
}

long create(int fd, const std::string &name, uint32_t entry_size, uint32_t nbr_entries)
{
	kelvane_create_record r;
	put_name(r.name, name);
	r.entry_size = entry_size;
	r.nbr_entries = nbr_entries;
	return kt_transport::ioctl_node(fd, KELVANE_CREATE, &r);
}

long write(int fd, uint32_t idx, const void *data, uint32_t sec, uint32_t usec)
{
	kelvane_write_record r;
	memset(&r, 0, sizeof r);
	r.idx = idx;
	r.data = data;
	r.sec = sec;
	r.usec = usec;
	return kt_transport::ioctl_node(fd, KELVANE_WRITE, &r);
}

long write_byte(int fd, uint32_t idx, uint32_t size, unsigned char v, uint32_t sec,
                uint32_t usec)
{
	std::vector<unsigned char> p(size, v);
	return write(fd, idx, p.data(), sec, usec);
}

long read(int fd, uint32_t idx, int mode, void *buf, kelvane_timestamp *ts)
{
	kelvane_read_record r;
	memset(&r, 0, sizeof r);
	r.idx = idx;
	r.mode = mode;
	r.buf = buf;
	// ts works both ways: it carries the requested time in, as MODE_CLOSEST needs, and receives
	// the record's time afterwards, whatever the result.
	if (ts) {
		r.sec = ts->sec;
		r.usec = ts->usec;
	}
	long res = kt_transport::ioctl_node(fd, KELVANE_READ, &r);
	if (ts) {
		ts->sec = r.sec;
		ts->usec = r.usec;
	}
	return res;
}

long info(int fd, uint32_t idx, kelvane_info_record *rec)
{
	rec->idx = idx;
	return kt_transport::ioctl_node(fd, KELVANE_INFO, rec);
}

long set_notify(int fd, uint32_t idx, int notify)
{
	kelvane_notify_record r = {idx, notify};
	return kt_transport::ioctl_node(fd, KELVANE_SET_NOTIFY, &r);
}

long max_idx(int fd)
{
	return kt_transport::ioctl_node(fd, KELVANE_GET_MAX_IDX, nullptr);
}

long dump(int fd)
{
	return kt_transport::ioctl_node(fd, KELVANE_DUMP, nullptr);
}

std::string file(const std::string &path)
{
	char buf[4096];
	long n = kt_transport::read_file(path.c_str(), buf, sizeof buf);
	if (n < 0)
		return "<errno " + std::to_string(-n) + ">";
	return std::string(buf, (size_t)n);
}

std::vector<std::string> log_lines()
{
	std::string text;
	char buf[4096];
	long n;
	// Collected whole before splitting, since a line may straddle two 4096-byte reads.
	while ((n = kt_transport::read_log(buf, sizeof buf)) > 0)
		text.append(buf, (size_t)n);
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		// The newline stays with its line, and an unterminated tail still counts: "a\nb" gives
		// "a\n" and "b".
		size_t end = nl == std::string::npos ? text.size() : nl + 1;
		lines.push_back(text.substr(start, end - start));
		start = end;
	}
	return lines;
}

std::string join(const std::vector<std::string> &lines)
{
	std::string text;
	for (const std::string &line : lines)
		text += line;
	return text;
}

std::string log_text()
{
	return join(log_lines());
}

std::vector<bad_address> bad_addresses()
{
	long page = sysconf(_SC_PAGESIZE);
	void *p = mmap(nullptr, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
	               -1, 0);
	KT_CHECK(p != MAP_FAILED);
	munmap(p, (size_t)page);
	// The top address bit plus one page of 4 KiB: 0x80001000 with 32-bit pointers.
	uintptr_t kernel_half = ((uintptr_t)1 << (sizeof(void *) * 8 - 1)) + 0x1000;
	return {
		{"null", nullptr},
		{"unmapped", p},
		{"wrapped", (void *)(uintptr_t)-8},
		{"kernel half", (void *)kernel_half},
	};
}

} // namespace kc
