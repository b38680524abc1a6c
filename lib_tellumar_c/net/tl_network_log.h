// The network log: one process-wide level through which the transport and the
// servers write their traffic messages, with a time-of-day prefix on debug levels.
//
// The level is set at server start and by server administration and read without
// a lock by every thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "low/low_log.h"

struct log_t;

// The level at start: Silence (11), which drops everything.
constexpr log_level TL_NETWORK_LOG_DEFAULT_LEVEL = LOG_LEVEL_SILENCE;

// A level above 11 asserts "Unknown log level specified." (the level is unchanged).
void tl_network_log_set_level(log_level level);
log_level tl_network_log_get_level();
// Writes the message to `log` when `level` is at least the network log level.
// Levels Debug_3 to Debug_1 are prefixed with the local time "hh:mm:ss.mmm- ".
void tl_network_log_line(log_t *log, log_level level, const char *format, ...) TL_PRINTF(3, 4);
