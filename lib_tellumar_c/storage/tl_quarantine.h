// Quarantine: keeps the evidence of damage the storage engine meets instead of
// losing it.
//
// A quarantine (`tl_quarantine_t`) manages one directory: it limits the total bytes
// kept there (the quota) and the number of event directories (the event limit). A
// quarantine event (`tl_quarantine_event_t`) is one event directory, named
// "%s-%llu-%04d%02d%02d%02d%02d%02d-%06u-%llu" (program name, process id, local date
// and time, microseconds, uniqueness number), holding captures: a damaged file moved
// in (preserve) or a memory image written (attach), each as "%02u-%s.dat" with a
// description "%02u-%s.txt" (capture number, "preserve" or "attach").
//
// Results: NULL or an error stack owned by the caller. Quota and limit exhaustion are
// codes 50007 and 50010; file errors keep their own codes. Misuse is an assertion of
// module "tl_quarantine".
//
// Concurrency: usage and event counts are atomic and captures of different events
// may run at the same time (the quarantine's lock is only taken shared here); the
// quota is enforced by compare and swap, so concurrent reservations never exceed
// it. Description files are counted after the fact and may pass the quota. One event
// is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "files/tl_file_path.h"
#include "threads/atomic.h"

struct errstack_t;
struct log_t;
struct mutex_shared_t;
struct rope_t;

constexpr uint32_t TL_QUARANTINE_MAGIC1 = 0x6BE9A46D;
constexpr uint32_t TL_QUARANTINE_MAGIC2 = 0x982616FE;
constexpr uint32_t TL_QUARANTINE_DEAD1 = 0x94165B92;
constexpr uint32_t TL_QUARANTINE_DEAD2 = 0x67D9E901;
constexpr uint32_t TL_QUARANTINE_EVENT_MAGIC1 = 0xE9DE13D7;
constexpr uint32_t TL_QUARANTINE_EVENT_MAGIC2 = 0x3830C642;
constexpr uint32_t TL_QUARANTINE_EVENT_DEAD1 = 0x1621EC28;
constexpr uint32_t TL_QUARANTINE_EVENT_DEAD2 = 0xC7CF39BD;

// Event limit without a limit.
constexpr int64_t TL_QUARANTINE_EVENTS_UNLIMITED = -1;

// "quarantine" in the object-type registry. The fields belong to this module.
struct tl_quarantine_t {
    uint32_t magic1;
    tl_file_path_t directory;  // absolute, ending with '/'
    int64_t quota;             // byte limit
    atomic64_t usage;          // bytes held in the directory
    mutex_shared_t *lock;      // "Quarantine top-level quota."
    atomic64_t events;         // event directories found at creation plus those created
    int64_t event_limit;       // TL_QUARANTINE_EVENTS_UNLIMITED for none
    uint32_t magic2;
};

// "quarantine event" in the object-type registry. The fields belong to this module.
struct tl_quarantine_event_t {
    uint32_t magic1;
    tl_quarantine_t *quarantine;  // not owned
    rope_t *directory_name;       // the event directory's name, empty until made
    rope_t *description;          // the caller's text for the event
    uint32_t captures;            // captures begun
    uint64_t bytes;               // bytes this event added to the usage
    tl_file_path_t directory;     // the event directory, ending with '/'
    uint32_t magic2;
};

// Asserts "Quarantine is NULL.", "Quarantine MAG1.", "Quarantine MAG2.".
void tl_quarantine_check(const tl_quarantine_t *quarantine);
// Asserts "Quarantine event is NULL.", "Quarantine event MAG1.", "Quarantine event MAG2.".
void tl_quarantine_event_check(const tl_quarantine_event_t *event);

// Creates `directory` (with missing parents) when needed and measures the bytes and
// the directories already under it. Finding more event directories than
// `event_limit` logs a Warning. `event_limit` below -1 asserts "Must be non-negative
// or equal to TL_QUARANTINE_EVENTS_UNLIMITED.". On success `*quarantine` is a new
// manager (destroy it after its events); on failure the error ends with "Error
// creating quarantine manager.".
[[nodiscard]] errstack_t *tl_quarantine_create(log_t *log, const char *directory, int64_t quota,
                                               int64_t event_limit, tl_quarantine_t **quarantine);
// Frees the manager. REQUIRES: its events are destroyed.
void tl_quarantine_destroy(tl_quarantine_t *quarantine);
// The bytes held in the directory.
uint64_t tl_quarantine_get_usage(const tl_quarantine_t *quarantine);

// Makes a new event directory for `description`. Past the event limit: code 50010
// "Exceeded limit for creating quarantine events.".
[[nodiscard]] errstack_t *tl_quarantine_event_create(tl_quarantine_t *quarantine, log_t *log,
                                                     const char *description, tl_quarantine_event_t **event);
// Moves the file at `path` into the event as the next capture (within the quota) and
// writes its description. The outcome is logged at Notice.
[[nodiscard]] errstack_t *tl_quarantine_event_preserve(tl_quarantine_event_t *event, log_t *log,
                                                       const char *item_description, const char *path);
// Writes `size` bytes at `data` into the event as the next capture (within the quota)
// with its description. The outcome is logged at Notice.
[[nodiscard]] errstack_t *tl_quarantine_event_attach(tl_quarantine_event_t *event, log_t *log,
                                                     const char *item_description, const void *data, uint32_t size);
// Ends the event: a directory without captures is deleted. `*bytes` (may be NULL) is
// what the event added to the usage (0 when its directory was deleted).
void tl_quarantine_event_destroy(tl_quarantine_event_t *event, log_t *log, uint64_t *bytes);
