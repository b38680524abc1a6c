// Clocks and local-time conversion of the host (clock_gettime, localtime_r, mktime).
// Every function is safe from any thread; failures leave errno set.
#pragma once

#include <cstdint>
#include <ctime>

// Monotonic clock in nanoseconds (CLOCK_MONOTONIC); false when the clock fails.
bool plat_time_monotonic_ns(int64_t *nanoseconds);

// Current wall-clock time broken down as local time, with the milliseconds within
// the second taken from the same reading. False when the clock or conversion fails.
bool plat_time_local_now(struct tm *local, uint32_t *milliseconds);

// Converts broken-down local time (as given, including tm_isdst) to seconds since
// the epoch, normalising `tm`. False when the time cannot be represented.
bool plat_time_make(struct tm *local, int64_t *seconds);

// Offset of local time from UTC at the current time, in seconds east of UTC.
// False when it cannot be found.
bool plat_time_utc_offset(int64_t *seconds);
