// Progress wrappers: the one way a long engine operation reports progress and
// notices that it should stop (a termination request of the library, or a client's
// cancel request published as the observed value "Cancel Transaction").
//
// Each wrapper forwards to the base progress reporter (base/tl_progress.h) and keeps
// no state of its own; the reporter's own locking applies.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct tl_observe_t;
struct tl_progress_t;

// The observed value whose text "TRUE" asks a cancellable operation to stop.
constexpr const char *SQ_PROGRESS_CANCEL_VALUE = "Cancel Transaction";

// A new reporter (the caller's, `sq_progress_destroy`); `log` and `observe` may be
// NULL; an observe object must outlive the reporter.
tl_progress_t *sq_progress_create(log_t *log, const char *name, uint64_t total, tl_observe_t *observe);
tl_progress_t *sq_progress_create_format(log_t *log, uint64_t total, tl_observe_t *observe, const char *format, ...)
    TL_PRINTF(4, 5);
void sq_progress_set_total(tl_progress_t *progress, uint64_t total);
// Records the start and logs "%s...".
void sq_progress_start(tl_progress_t *progress);
// Sets the items done.
void sq_progress_update(tl_progress_t *progress, uint64_t position);
// Sets the items done, then: a termination request gives code 10017; an observed
// "Cancel Transaction" of exactly "TRUE" gives code 10017 "Transaction has been
// canceled."; else NULL. The error is the caller's.
[[nodiscard]] errstack_t *sq_progress_update_cancellable(tl_progress_t *progress, uint64_t position);
// Logs completion, or failure with `error` (which stays the caller's).
void sq_progress_finish(tl_progress_t *progress, errstack_t *error);
void sq_progress_destroy(tl_progress_t *progress);
void sq_progress_check(const tl_progress_t *progress);
