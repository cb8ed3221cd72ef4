/*
 * store/bounce.h - a private buffer for payloads that cross the user
 * boundary. User memory is copied only outside every lock (a copy may fault
 * and sleep), so writes from and reads to user memory go through one of
 * these: on the stack for small payloads, allocated for larger ones,
 * charged to the calling process.
 */
#ifndef KELVANE_STORE_BOUNCE_H
#define KELVANE_STORE_BOUNCE_H

#include "platform/platform.h"

namespace kelvane {

struct bounce_buffer {
	static constexpr uint32_t stack_bytes = 256;

	/* data is null when size needs an allocation and memory is short.
	 * Context: may sleep. */
	explicit bounce_buffer(uint32_t size)
	    : data(size <= stack_bytes ? on_stack
	                               : (unsigned char *)kvp_zalloc(size, KVP_CHARGE_CALLER))
	{
	}
	~bounce_buffer()
	{
		if (data != on_stack)
			kvp_free(data);
	}
	bounce_buffer(const bounce_buffer &) = delete;
	bounce_buffer &operator=(const bounce_buffer &) = delete;

	unsigned char on_stack[stack_bytes];
	unsigned char *data;
};

} // namespace kelvane

#endif
