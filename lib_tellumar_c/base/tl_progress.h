// Progress reporters: count the items done of a long operation, log "%s (%llu%%
// complete)" at most once a second at level Notice, log the outcome and the
// duration, and publish "Percent Complete", "Total Items" and "Progress
// Description" in an observe object.
//
// Concurrency: the reporter's mutex ("progress mutex: %s") guards its counters; its
// observation functions take that mutex, so a refresh locks the observe object
// first and then the reporter. Misuse is an assertion of module "tl_progress".
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct rope_t;
struct tl_mutex_t;
struct tl_observe_t;

constexpr uint32_t TL_PROGRESS_MAGIC1 = 0x956F1A43;
constexpr uint32_t TL_PROGRESS_MAGIC2 = 0xD3049ADA;
constexpr uint32_t TL_PROGRESS_DEAD1 = 0x6A90E5BC;
constexpr uint32_t TL_PROGRESS_DEAD2 = 0x2CFB6525;

// Microseconds between two progress lines.
constexpr uint64_t TL_PROGRESS_LOG_INTERVAL_US = 1000000;

// "tellumar progress" in the object-type registry. The fields belong to this module.
struct tl_progress_t {
    uint32_t magic1;
    log_t *log;              // may be NULL: nothing is logged
    tl_observe_t *observe;   // published in when not NULL; not owned
    uint64_t start;          // µs of the monotonic clock
    tl_mutex_t *mutex;       // guards the counters below
    rope_t *description;
    uint64_t done;
    uint64_t percent;        // the value last logged
    uint64_t total;
    uint64_t next_log;       // µs of the monotonic clock
    uint32_t magic2;
};

// min(done, total) x 100 / total, 0 for a total of 0, at most 99.
uint64_t tl_progress_percent(uint64_t done, uint64_t total);

// A new reporter (destroy it with `tl_progress_destroy`); with an observe object,
// which must outlive it, publishes its values there.
tl_progress_t *tl_progress_create(log_t *log, const char *description, uint64_t total, tl_observe_t *observe);
tl_progress_t *tl_progress_create_printf(log_t *log, uint64_t total, tl_observe_t *observe, const char *format,
                                         ...) TL_PRINTF(4, 5);
tl_progress_t *tl_progress_create_v(log_t *log, uint64_t total, tl_observe_t *observe, const char *format,
                                    va_list args) TL_PRINTF(4, 0);

// Asserts "tl_progress_check: Progress is NULL.", "... Mag1.", "... Mag2.".
void tl_progress_check(const tl_progress_t *progress);

void tl_progress_set_total(tl_progress_t *progress, uint64_t total);
// Records the start, sets the next log time one second later, logs "%s...".
void tl_progress_start(tl_progress_t *progress);
// Sets the items done; logs a changed percentage when the next log time is reached.
void tl_progress_update(tl_progress_t *progress, uint64_t done);
// The same, then the termination check (NULL, or code 50013).
[[nodiscard]] errstack_t *tl_progress_update_checked(tl_progress_t *progress, uint64_t done);
// Adds `items` to the items done, then the termination check.
[[nodiscard]] errstack_t *tl_progress_advance_checked(tl_progress_t *progress, uint64_t items);
// Logs the outcome: without `error` the 100 percent line and "%s completed after
// %llu seconds.", with it "%s failed after %llu seconds." and the error's text. The
// error stays the caller's.
void tl_progress_finish(tl_progress_t *progress, errstack_t *error);
tl_observe_t *tl_progress_observe(tl_progress_t *progress);
// Unpublishes (errors dropped) and frees the reporter.
void tl_progress_destroy(tl_progress_t *progress);
