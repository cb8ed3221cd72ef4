/*
 * module/module.h - starting and stopping the store: what the module's init
 * and exit call (platform/linux/glue.c in the kernel, kelvane_host_load and
 * kelvane_host_unload in the user-space edition). C linkage, so the C glue
 * can call them.
 */
#ifndef KELVANE_MODULE_MODULE_H
#define KELVANE_MODULE_MODULE_H

#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the character device "Kelvane" (256 minors), creates the class
 * "kelvane" with its "nbr_channels" attribute, the channel table and one
 * node "kelvane%d" per channel. Returns 0, or a negative error number after
 * undoing every step it made: -22 for nbr_channels negative or above 256,
 * -19 when no major number could be had, otherwise the failing step's.
 * Context: may sleep; not concurrent with itself or with unload. */
int32_t kelvane_core_load(int32_t nbr_channels);
/* Releases every cache, the nodes, the channel table, the class and the
 * character device. Context: may sleep; only after a successful load, with
 * no node open and no other user of the exported functions. */
void kelvane_core_unload(void);

#ifdef __cplusplus
}
#endif

#endif
