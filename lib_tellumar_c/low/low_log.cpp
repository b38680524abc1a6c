/*
 * Turns a level and a text into one platform event report. Formatted messages pass through
 * low_log_vprintf, which builds the text in a stack buffer, then low_log_report, which drops calls
 * without a source name, and then low_log_report_event, which chooses the event type and fills the
 * strings. The functions share only constant tables.
 */
#include "low/low_log.h"

#include <cstdio>
#include <iterator>

#include "base/assertion.h"
#include "platform/plat_eventlog.h"

static constexpr const char *AS_MODULE = "low/low_log";

namespace {

constexpr const char *kNames[] = {"Debug_3",     "Debug_2", "Debug_1", "Debug",  "Information", "Notice",
                                  "Warning",     "Error",   "Severe",  "Fatal",  "Assert",      "Silence"};
// One entry shorter than kNames: level 11 has a name but no code, so low_log_level_code asserts on
// it.
constexpr const char *kCodes[] = {"D3", "D2", "D1", "D", "I", "N", "W", "E", "S", "F", "A"};

}  // namespace

const char *low_log_level_code(log_level level) {
    if (level < std::size(kCodes))
        return kCodes[level];
    TL_FAIL("Unknown log level encountered");
    return nullptr;
}

const char *low_log_level_name(log_level level) { return level < std::size(kNames) ? kNames[level] : nullptr; }

int low_log_report_event(const char *source, log_level level, const char *text) {
    const char *code = low_log_level_code(level);
    // Levels 7 to 10 match no branch below and keep this type.
    plat_event_type type = PLAT_EVENT_ERROR;
    if (level <= LOG_LEVEL_NOTICE)
        type = PLAT_EVENT_INFORMATION;
    else if (level == LOG_LEVEL_WARNING)
        type = PLAT_EVENT_WARNING;
    else if (level > LOG_LEVEL_ASSERT)
        TL_FAIL("Invalid log level.");

    plat_event_t event{source, type, LOW_LOG_EVENT_ID, {source, "", code != nullptr ? code : "", "", text, "", "", "", ""}};
    return plat_eventlog_report(&event) ? 1 : 0;
}

int low_log_report(const char *source, log_level level, const char *text) {
    if (source == nullptr || source[0] == '\0')
        return 0;
    return low_log_report_event(source, level, text);
}

int low_log_vprintf(log_level level, const char *source, const char *format, va_list args) {
    char text[LOW_LOG_MESSAGE_MAX + 1];
    // vsnprintf cuts longer text to 511 characters and still terminates it.
    vsnprintf(text, sizeof text, format, args);
    return low_log_report(source, level, text);
}

int low_log_printf(log_level level, const char *source, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = low_log_vprintf(level, source, format, args);
    va_end(args);
    return result;
}
