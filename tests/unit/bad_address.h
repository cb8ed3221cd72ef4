/*
 * tests/unit/bad_address.h - addresses that user-memory copies must refuse:
 * null, a page that was unmapped, a range that wraps around the address
 * space, and one beyond where user space ends.
 */
#ifndef KELVANE_TESTS_BAD_ADDRESS_H
#define KELVANE_TESTS_BAD_ADDRESS_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

struct bad_address {
	const char *what;
	void *addr;
};

inline void *unmapped_page()
{
	static void *page = [] {
		long sz = sysconf(_SC_PAGESIZE);
		void *p = mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		munmap(p, sz);
		return p;
	}();
	return page;
}

inline const bad_address *bad_addresses(size_t *n)
{
	static const bad_address list[] = {
		{"null", nullptr},
		{"unmapped", unmapped_page()},
		{"wrapping", (void *)(uintptr_t)-8},
		{"beyond user space", (void *)(uintptr_t)0xffff900000000000ull},
	};
	*n = sizeof list / sizeof list[0];
	return list;
}

#endif
