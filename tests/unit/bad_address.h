/*
 * tests/unit/bad_address.h - addresses that user-memory copies must refuse:
 * null, a page that cannot be accessed, a range that wraps around the address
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

/* A page that is reserved but inaccessible: unlike an unmapped one, no
 * later allocation can land on it while the tests run. */
inline void *unmapped_page()
{
	static void *page = mmap(nullptr, (size_t)sysconf(_SC_PAGESIZE), PROT_NONE,
	                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
