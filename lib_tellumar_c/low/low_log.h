// Low-level event log: reports a message under an event-log source name without
// any log object, and owns the table of log levels and their codes.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

typedef uint32_t log_level;

enum : log_level {
    LOG_LEVEL_DEBUG_3 = 0,
    LOG_LEVEL_DEBUG_2 = 1,
    LOG_LEVEL_DEBUG_1 = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_INFORMATION = 4,
    LOG_LEVEL_NOTICE = 5,
    LOG_LEVEL_WARNING = 6,
    LOG_LEVEL_ERROR = 7,
    LOG_LEVEL_SEVERE = 8,
    LOG_LEVEL_FATAL = 9,
    LOG_LEVEL_ASSERT = 10,
    LOG_LEVEL_SILENCE = 11,  // no code: drops messages, silences a facility as a threshold
    LOG_LEVEL_NONE = 12,     // absence of a level
};

constexpr uint32_t LOW_LOG_EVENT_ID = 3299;
constexpr size_t LOW_LOG_MESSAGE_MAX = 511;

// Formats at most 511 characters and reports them under `source`. Returns 1 when a
// report was written, 0 when the source could not be opened. Any thread.
int low_log_printf(log_level level, const char *source, const char *format, ...) TL_PRINTF(3, 4);
int low_log_vprintf(log_level level, const char *source, const char *format, va_list args) TL_PRINTF(3, 0);

// Reports a finished text; same result as low_log_printf.
int low_log_report(const char *source, log_level level, const char *text);

// One report through an opened source (here: the name itself). Levels 0-5 are
// information, 6 warning, 7-10 error; any other asserts "Invalid log level.".
int low_log_report_event(const char *source, log_level level, const char *text);

// "D3" .. "A" for levels 0 to 10; any other asserts "Unknown log level encountered".
const char *low_log_level_code(log_level level);

// "Debug_3" .. "Silence" for levels 0 to 11, NULL otherwise.
const char *low_log_level_name(log_level level);
