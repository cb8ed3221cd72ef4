/*
 * platform/user/clock.cpp - the monotonic clock of the user-space platform
 * (CLOCK_MONOTONIC, the clock the kernel's ktime_get_ts64 reads).
 */
#include "platform/platform.h"

#include <time.h>

void kvp_clock_monotonic(int64_t *sec, uint32_t *nsec)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	*sec = (int64_t)ts.tv_sec;
	*nsec = (uint32_t)ts.tv_nsec;
}
