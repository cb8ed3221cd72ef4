/*
 * store/errors.h - the error numbers the store returns.
 *
 * The values are the Linux ones, fixed by the interface (they are the same
 * on every architecture the store runs on, MIPS included); operations return
 * them negated.
 */
#ifndef KELVANE_STORE_ERRORS_H
#define KELVANE_STORE_ERRORS_H

#include "platform/platform.h"

namespace kelvane {

constexpr int32_t err_again = -KVP_EAGAIN; /* no ring yet, or nothing to read */
constexpr int32_t err_nomem = -KVP_ENOMEM;
constexpr int32_t err_fault = -KVP_EFAULT; /* user memory not accessible */
constexpr int32_t err_exist = -KVP_EEXIST;
constexpr int32_t err_nodev = -KVP_ENODEV;
constexpr int32_t err_inval = -KVP_EINVAL; /* no such cache, bad argument */
constexpr int32_t err_notty = -KVP_ENOTTY; /* no such control command */

} // namespace kelvane

#endif
