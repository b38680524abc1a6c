// System event log: the host's stand-in for an event-log source (syslog).
#pragma once

#include <cstdint>

enum plat_event_type : uint32_t {
    PLAT_EVENT_INFORMATION = 0,
    PLAT_EVENT_WARNING = 1,
    PLAT_EVENT_ERROR = 2,
};

constexpr int PLAT_EVENT_STRING_COUNT = 9;

// One report as the event log receives it.
struct plat_event_t {
    const char *source;
    plat_event_type type;
    uint32_t event_id;
    const char *strings[PLAT_EVENT_STRING_COUNT];
};

// Receives every report in place of syslog while installed (tests capture reports with it).
typedef void (*plat_eventlog_hook_t)(const plat_event_t *event, void *context);

// Writes one report. Returns false when the source cannot be opened (NULL or empty name).
// Safe from any thread: no state is kept between calls.
bool plat_eventlog_report(const plat_event_t *event);

// Installs a hook (NULL restores syslog). Not synchronised with concurrent reports.
void plat_eventlog_set_hook(plat_eventlog_hook_t hook, void *context);
