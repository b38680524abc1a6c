/*
 * Passes one failure to several waiting callers by copying it into slots they own, or logs it when
 * nobody waits. Report and merge may come in either order: slots merged first are reached by the
 * later report, and slots merged after a failure are filled during the merge.
 */
#include "maintenance/sq_work_entry_common.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "log/log.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_work_entry_common";

namespace {

// The array holds pointers to slots, so an element is read as `errstack_t ***` and dereferenced
// once; the result points at the caller's own variable.
errstack_t **slot_at(const array_t *waiters, uwide i) { return *static_cast<errstack_t ***>(array_get(waiters, i)); }

}  // namespace

void sq_work_entry_report_error(errstack_t *error, array_t *waiters, log_t *log) {
    TL_ASSERT(error != nullptr, "Error stack is NULL.");
    if (waiters == nullptr) {
        log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
        return;
    }
    TL_ASSERT(array_get_length(waiters) != 0, "Empty array.");
    for (uwide i = 0; i < array_get_length(waiters); ++i) {
        errstack_t **slot = slot_at(waiters, i);
        // Overwriting a filled slot would leak the copy its owner has yet to free.
        TL_ASSERT(*slot == nullptr, "!NULL error stack.");
        *slot = es_copy(error);
    }
}

void sq_work_entry_log_error(errstack_t *error, log_t *log) {
    log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
    es_destroy(error);
}

void sq_work_entry_merge_waiters(const array_t *added, tl_mutex_t *queued_mutex, errstack_t *const *queued_error,
                                 array_t **queued) {
    if (added == nullptr)
        return;
    TL_ASSERT(array_get_length(added) != 0, "Empty array.");
    tl_mutex_hold hold(queued_mutex);
    if (*queued == nullptr)
        *queued = array_create(sizeof(errstack_t **));
    for (uwide i = 0; i < array_get_length(added); ++i) {
        errstack_t **slot = slot_at(added, i);
        array_append(*queued, &slot);
        if (*queued_error != nullptr)
            *slot = es_copy(*queued_error);
    }
}
