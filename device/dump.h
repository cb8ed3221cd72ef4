/*
 * device/dump.h - the DUMP command's picture of the whole store in the
 * kernel log.
 */
#ifndef KELVANE_DEVICE_DUMP_H
#define KELVANE_DEVICE_DUMP_H

namespace kelvane {

/* Prints every channel, cache, subscriber and entry timestamp. Changes
 * nothing. Context: any that may take a spin lock; holds each cache's
 * subscriber lock while printing its subscribers (never waits for a
 * writer's notification pass). */
void dump_state(void);

} // namespace kelvane

#endif
