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

constexpr int32_t err_again = -11; /* EAGAIN: no ring yet, or nothing to read */
constexpr int32_t err_nomem = -12; /* ENOMEM */
constexpr int32_t err_fault = -14; /* EFAULT: user memory not accessible */
constexpr int32_t err_exist = -17; /* EEXIST */
constexpr int32_t err_nodev = -19; /* ENODEV */
constexpr int32_t err_inval = -22; /* EINVAL: no such cache, bad argument */
constexpr int32_t err_notty = -25; /* ENOTTY: no such control command */

} // namespace kelvane

#endif
