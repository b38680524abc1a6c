/*
 * Filters network messages by one process-wide level and passes the rest on to the caller's log,
 * with the time of day put in front of debug ones.
 */
#include "net/tl_network_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/assertion.h"
#include "log/log.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "tl_network_log";

namespace {

// Relaxed order is enough because the level guards no other data; a thread may see a change a
// moment late.
std::atomic<log_level> g_level{TL_NETWORK_LOG_DEFAULT_LEVEL};

}  // namespace

void tl_network_log_set_level(log_level level) {
    if (level > LOG_LEVEL_SILENCE) {
        TL_FAIL("Unknown log level specified.");
        return;
    }
    g_level.store(level, std::memory_order_relaxed);
}

log_level tl_network_log_get_level() { return g_level.load(std::memory_order_relaxed); }

void tl_network_log_line(log_t *log, log_level level, const char *format, ...) {
    if (level < g_level.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    if (level <= LOG_LEVEL_DEBUG_1) {
        datetime_tv_t now;
        datetime_tv_now(&now);
        char time_text[40];
        datetime_format_time(now.datetime, time_text);
        char prefixed[LOG_LINE_SIZE];
        // The prefix is joined to the format, not to a finished message, so `args` still fits;
        // 7250 microseconds give 7, shown as "007".
        std::snprintf(prefixed, sizeof prefixed, "%s.%03u- %s", time_text, now.microseconds / 1000, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        log_vprintf(log, level, nullptr, nullptr, 0, prefixed, args);
#pragma GCC diagnostic pop
    } else {
        log_vprintf(log, level, nullptr, nullptr, 0, format, args);
    }
    va_end(args);
}
