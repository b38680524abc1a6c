/*
 * Passes a failure point list, or a request to clear it, from client to server. The request name
 * travels on channel 0 and the list on channel 1; the server acts once the request has ended, then
 * answers with an error code and text on channels 0 and 1.
 */
#include "engine/sq_trans_failure.h"

#include "base/errstack.h"
#include "base/tellumarlib.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/transact.h"
#include "text/rope.h"

namespace {

// Longest failure point list read by the server.
constexpr uint64_t LIST_MAX = 65536;

// With a null list channel 1 stays unwritten, as the unset request has no argument. No error has
// been collected yet when a write throws, so the exception's error is returned alone.
errstack_t *client(transact_t *transaction, const char *name, const char *list) {
    try {
        tr_write_string_end(transaction, 0, name);
        if (list != nullptr)
            tr_write_string_end(transaction, 1, list);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return sq_trans_client_reply(transaction);
}

}  // namespace

errstack_t *sq_trans_failure_set_client(transact_t *transaction, const char *list) {
    return client(transaction, "FailureSet", list);
}

errstack_t *sq_trans_failure_unset_client(transact_t *transaction) { return client(transaction, "FailureUnSet", nullptr); }

int32_t sq_trans_failure_set_server(transact_t *transaction, log_t *log) {
    tr_wait_end(transaction);
    rope_t *list = rope_create("");
    sq_trans_read_text(transaction, 1, LIST_MAX, list);
    errstack_t *error = failure_point_set(rope_get_string(list));
    if (error == nullptr)
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s: Set active failure point list \"%s\".",
                   "FailureSet", rope_get_string(list));
    rope_destroy(list);
    // A refused list still gets its reply, end and finish before the abort result is returned.
    const bool failed = sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return failed ? SQ_SERVER_RESULT_ABORT : SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_failure_unset_server(transact_t *transaction, log_t *log) {
    tr_wait_end(transaction);
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s: Resetting failure points.", "FailureUnSet");
    failure_point_reset();
    (void)sq_trans_server_reply(transaction, log, nullptr, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
