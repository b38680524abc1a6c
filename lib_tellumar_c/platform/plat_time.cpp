/*
 * Reads the host's clocks and converts between broken-down local time and epoch seconds. The
 * results go to out-parameters, and the return value tells whether the system calls succeeded.
 */
#include "platform/plat_time.h"

#include <time.h>

bool plat_time_monotonic_ns(int64_t *nanoseconds) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    *nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

// The milliseconds are cut off, not rounded: 999999999 ns gives 999, so they stay below 1000.
bool plat_time_local_now(struct tm *local, uint32_t *milliseconds) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    if (localtime_r(&now.tv_sec, local) == nullptr)
        return false;
    *milliseconds = static_cast<uint32_t>(now.tv_nsec / 1000000);
    return true;
}

bool plat_time_make(struct tm *local, int64_t *seconds) {
    // mktime answers -1 both for failure and for one second before the epoch; a
    // successful call always rewrites tm_wday, so that tells them apart.
    local->tm_wday = -1;
    time_t result = mktime(local);
    if (result == static_cast<time_t>(-1) && local->tm_wday == -1)
        return false;
    *seconds = static_cast<int64_t>(result);
    return true;
}

bool plat_time_utc_offset(int64_t *seconds) {
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1))
        return false;
    struct tm local;
    // tm_gmtoff is the offset in force at this moment, daylight saving included: 7200 for a zone
    // two hours east of UTC.
    if (localtime_r(&now, &local) == nullptr)
        return false;
    *seconds = local.tm_gmtoff;
    return true;
}
