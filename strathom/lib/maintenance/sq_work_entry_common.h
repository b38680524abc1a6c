// Common handling of the verify work entries: how an entry hands its failure to the
// callers waiting for it (waiter slots) and how a duplicate entry's waiters join the
// queued one's.
//
// Waiters: an `array_t` of `errstack_t **` slots owned by the callers; a slot is NULL
// until the entry fails, then it holds a copy of the failure (the caller's to free).
// Thread safety: report and merge are serialised by the entry's own mutex (merge takes
// it; report is called with it held). Misuse is an assertion of module
// "sq_work_entry_common".
#pragma once

struct array_t;
struct errstack_t;
struct log_t;
struct tl_mutex_t;

// Gives each waiter slot a copy of `error` (borrowed); the array must not be empty
// ("Empty array.") and each slot must still be NULL ("!NULL error stack."). Without
// waiters (NULL) the error is logged at Warning.
void sq_work_entry_report_error(errstack_t *error, array_t *waiters, log_t *log);
// Logs `error` at Warning and frees it.
void sq_work_entry_log_error(errstack_t *error, log_t *log);
// Folds the waiters of a duplicate (`added`, may be NULL; an empty array asserts
// "Empty array.") into the queued entry's `*queued` (made when NULL) under
// `queued_mutex`; when the queued entry already failed (`queued_error`, read under the
// mutex) each added slot receives a copy of its error at once.
void sq_work_entry_merge_waiters(const array_t *added, tl_mutex_t *queued_mutex, errstack_t *const *queued_error,
                                 array_t **queued);
