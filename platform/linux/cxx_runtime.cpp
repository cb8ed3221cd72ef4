/*
 * platform/linux/cxx_runtime.cpp - the pieces of the C++ runtime that g++
 * may reference from the core, provided over the platform's services.
 *
 * There is no C++ library in the kernel. Allocation never throws here:
 * operator new returns null when memory is short, and the core is built
 * with -fcheck-new so that a null from new is tested, not assumed away.
 * A pure virtual call is a bug; it is logged and then stops the caller in
 * the kernel's way, instead of jumping to address 0.
 */
#include "platform/platform.h"

void *operator new(size_t size)
{
	return kvp_zalloc(size, KVP_CHARGE_KERNEL);
}

void *operator new[](size_t size)
{
	return kvp_zalloc(size, KVP_CHARGE_KERNEL);
}

void operator delete(void *block) noexcept
{
	kvp_free(block);
}

void operator delete[](void *block) noexcept
{
	kvp_free(block);
}

void operator delete(void *block, size_t) noexcept
{
	kvp_free(block);
}

void operator delete[](void *block, size_t) noexcept
{
	kvp_free(block);
}

/* g++ calls it without a declaration in sight; kernels from 6.8 on warn
 * about a global function defined without one (-Wmissing-declarations). */
extern "C" void __cxa_pure_virtual(void);

extern "C" void __cxa_pure_virtual(void)
{
	kvp_log_error("kelvane: pure virtual function called\n");
	__builtin_trap();
}
