/*
 * platform/linux/core_entry.h - what the module's init and exit call in the
 * core (module/), with C linkage.
 *
 * kelvane_core_load sets the store up with nbr_channels channels: character
 * device, class and attribute, channel table, one node per channel. It
 * returns 0, or a negative error number after undoing everything it did.
 * kelvane_core_unload releases all of it; it runs only when no node is open
 * and no other module holds the store's functions.
 */
#ifndef KELVANE_PLATFORM_LINUX_CORE_ENTRY_H
#define KELVANE_PLATFORM_LINUX_CORE_ENTRY_H

#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t kelvane_core_load(int32_t nbr_channels);
void kelvane_core_unload(void);

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_PLATFORM_LINUX_CORE_ENTRY_H */
