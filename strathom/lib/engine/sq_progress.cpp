/*
 * Forwards progress calls to the base reporter. Only the cancellable update adds logic: it also
 * polls for termination and for a client's cancel request.
 */
#include "engine/sq_progress.h"

#include <cstdarg>
#include <cstring>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "base/tl_progress.h"
#include "engine/sq_misc.h"

[[maybe_unused]] static constexpr const char *AS_MODULE = "sq_progress";

tl_progress_t *sq_progress_create(log_t *log, const char *name, uint64_t total, tl_observe_t *observe) {
    return tl_progress_create(log, name, total, observe);
}

tl_progress_t *sq_progress_create_format(log_t *log, uint64_t total, tl_observe_t *observe, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The `_v` form takes the started va_list, and the result waits in a local so that va_end runs
    // before the return.
    tl_progress_t *progress = tl_progress_create_v(log, total, observe, format, args);
    va_end(args);
    return progress;
}

void sq_progress_set_total(tl_progress_t *progress, uint64_t total) { tl_progress_set_total(progress, total); }

void sq_progress_start(tl_progress_t *progress) { tl_progress_start(progress); }

void sq_progress_update(tl_progress_t *progress, uint64_t position) { tl_progress_update(progress, position); }

errstack_t *sq_progress_update_cancellable(tl_progress_t *progress, uint64_t position) {
    tl_progress_update(progress, position);
    // Termination is checked first, so it wins over a cancel request pending at the same moment.
    // The position has been recorded either way.
    errstack_t *error = sq_misc_termination_check();
    if (error != nullptr)
        return error;
    tl_observe_t *observe = tl_progress_observe(progress);
    // With no observe object there is nowhere to read a cancel request from.
    if (observe == nullptr)
        return nullptr;
    tl_observe_value_t value;
    tl_observe_get_value(observe, SQ_PROGRESS_CANCEL_VALUE, 0, &value);
    // The comparison is exact: "true" or "TRUE " does not cancel.
    if (std::strcmp(value.value, "TRUE") == 0)
        return es_create(SQ_ERROR_CANCELLED, "Transaction has been canceled.");
    return nullptr;
}

void sq_progress_finish(tl_progress_t *progress, errstack_t *error) { tl_progress_finish(progress, error); }

void sq_progress_destroy(tl_progress_t *progress) { tl_progress_destroy(progress); }

void sq_progress_check(const tl_progress_t *progress) { tl_progress_check(progress); }
