#include "platform/plat_eventlog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <atomic>

namespace {

plat_eventlog_hook_t g_hook = nullptr;
void *g_hook_context = nullptr;

int syslog_priority(plat_event_type type) {
    switch (type) {
    case PLAT_EVENT_WARNING:
        return LOG_WARNING;
    case PLAT_EVENT_ERROR:
        return LOG_ERR;
    default:
        return LOG_INFO;
    }
}

// The C library tries to reach the system log daemon again on every message while it
// is not connected: a host without one (no "/dev/log") would see a socket and a
// failed connect per line. Whether the daemon's socket exists is looked at once a
// minute instead.
constexpr int64_t SYSLOG_RECHECK_S = 60;
std::atomic<int64_t> g_checked_at{INT64_MIN};
std::atomic<bool> g_syslog_present{false};

bool syslog_present() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t checked = g_checked_at.load(std::memory_order_relaxed);
    if (checked != INT64_MIN && now.tv_sec - checked < SYSLOG_RECHECK_S)
        return g_syslog_present.load(std::memory_order_relaxed);
    struct stat status {};
    bool present = stat("/dev/log", &status) == 0 && S_ISSOCK(status.st_mode);
    g_syslog_present.store(present, std::memory_order_relaxed);
    g_checked_at.store(now.tv_sec, std::memory_order_relaxed);
    return present;
}

}  // namespace

bool plat_eventlog_report(const plat_event_t *event) {
    if (event->source == nullptr || event->source[0] == '\0')
        return false;
    if (g_hook != nullptr) {
        g_hook(event, g_hook_context);
        return true;
    }
    // The source travels in the message rather than through openlog(), whose ident
    // is process-wide and would race between threads reporting under other sources.
    if (!syslog_present())
        return true;
    const char *const *s = event->strings;
    syslog(LOG_USER | syslog_priority(event->type), "%s[%u]: %s %s", event->source, event->event_id,
           s[2] != nullptr ? s[2] : "", s[4] != nullptr ? s[4] : "");
    return true;
}

void plat_eventlog_set_hook(plat_eventlog_hook_t hook, void *context) {
    g_hook = hook;
    g_hook_context = context;
}
