#include "platform/plat_eventlog.h"

#include <syslog.h>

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
    const char *const *s = event->strings;
    syslog(LOG_USER | syslog_priority(event->type), "%s[%u]: %s %s", event->source, event->event_id,
           s[2] != nullptr ? s[2] : "", s[4] != nullptr ? s[4] : "");
    return true;
}

void plat_eventlog_set_hook(plat_eventlog_hook_t hook, void *context) {
    g_hook = hook;
    g_hook_context = context;
}
