/*
 * Runs a store verify that the client can follow and cancel while it works. The client half comes
 * in steps: sq_trans_verify2_client sends the request and leaves the transaction open, running is
 * polled, cancel may send a byte, and finish comes last to collect the result;
 * sq_trans_verify2_run drives them all. On the server a second thread does the verify while the
 * connection thread watches the cancel channel. Both use one verify_job on the connection thread's
 * stack, so the thread must be joined before that frame is left.
 */
#include "trans/sq_trans_verify2.h"

#include <atomic>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_misc.h"
#include "engine/sq_progress.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_verify.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "text/rope.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_verify.h"

static constexpr const char *AS_MODULE = "sq_trans_verify2";

namespace {

// Channel 2 serves both directions: the cancel byte goes to the server, the status text comes
// back.
enum : uint32_t { CH_ACTION = 1, CH_CANCEL = 2, CH_STATUS = 2, CH_SKIP = 3, CH_CLUSTERS = 4 };

// Longest single wait in both polling loops. The client looks for a termination and the server for
// `done` between waits, so this bounds how late either is noticed when no input arrives.
constexpr int64_t POLL_US = 250000;

// What the "Verify" thread needs and hands back; read by the connection thread only
// after the join, except `done`.
struct verify_job {
    sq_session_handle *session;
    log_t *log;
    uint32_t action;
    bool skip_compact;
    const array_t *clusters;
    uint8_t *stop_flag;  // the connection thread's: a stopping server stops the verify too
    uint32_t status;
    errstack_t *error;
    std::atomic<bool> done;
};

void run_verify(void *argument) {
    auto *job = static_cast<verify_job *>(argument);
    // The stop flag is set per thread, so the connection thread's flag is carried over in the job
    // and installed here before the verify starts.
    ms_set_thread_stop_flag(job->stop_flag);
    job->error = sq_handle_verify(job->session, job->log, job->action, job->skip_compact, job->clusters, &job->status);
    ms_set_thread_stop_flag(nullptr);
    job->done.store(true);
}

// Reads the request's action and cluster list; a refusal is code 8 naming the value.
errstack_t *read_request(transact_t *transaction, uint32_t *action, bool *skip_compact, array_t *clusters) {
    // An empty action is refused: it would verify nothing and answer "OK".
    const std::string text = sq_trans_take(transaction, CH_ACTION, SQ_TRANS_TEXT_MAX);
    // The parse accepts an empty text as 0, hence the separate test. Bytes left after the take
    // mean the text was longer than SQ_TRANS_TEXT_MAX; it is refused rather than parsed from its
    // cut-off front.
    if (text.empty() || transact_get_available(transaction, CH_ACTION) != 0 ||
        !sq_trans_verify_action_parse(text, action))
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid verify action value.");
    *skip_compact = sq_trans_take(transaction, CH_SKIP, SQ_TRANS_TEXT_MAX) == "Yes";
    const std::string list = sq_trans_take(transaction, CH_CLUSTERS);
    if (list.empty())
        return nullptr;
    if (errstack_t *error = sq_trans_parse_u32_list(list.c_str(), clusters)) {
        es_push(error, "Invalid cluster list value.");
        return error;
    }
    return nullptr;
}

}  // namespace

errstack_t *sq_trans_verify2_client(transact_t *transaction, uint32_t action, bool skip_compact,
                                    const array_t *clusters) {
    try {
        tr_write_string_end(transaction, 0, "Verify2");
        tr_write_string_end(transaction, CH_SKIP, skip_compact ? "Yes" : "No");
        if (clusters != nullptr && array_get_length(clusters) != 0) {
            rope_t *list = rope_create("");
            sq_trans_format_u32_list(clusters, list);
            tr_write_end(transaction, CH_CLUSTERS, rope_get_data(list), rope_get_length(list));
            rope_destroy(list);
        }
        // The action goes last because the server waits for the end of channels 0 and 1 only, and
        // then reads channels 3 and 4 at once. No tr_end follows: the sending side must stay open
        // for a later cancel.
        tr_write_string_end(transaction, CH_ACTION, std::to_string(action).c_str());
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return nullptr;
}

bool sq_trans_verify2_running(transact_t *transaction) {
    // The server ends the status channel before its transaction, so that is the usual sign of a
    // finished run; the peer's end covers a server that ended without a status.
    return !transact_channel_ended(transaction, CH_STATUS) && !transact_peer_ended(transaction);
}

errstack_t *sq_trans_verify2_cancel(transact_t *transaction) {
    try {
        tr_write_end(transaction, CH_CANCEL, "C", 1);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return nullptr;
}

errstack_t *sq_trans_verify2_finish(transact_t *transaction, uint32_t *status) {
    *status = 2;
    errstack_t *error = nullptr;
    try {
        // The server holds back its own end until this one arrives. Called while the verify still
        // runs and without a cancel, finish blocks until the run is over.
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        *status = sq_trans_verify_status_parse(sq_trans_take(transaction, CH_STATUS, SQ_TRANS_TEXT_MAX), false);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

errstack_t *sq_trans_verify2_run(transact_t *transaction, uint32_t action, bool skip_compact, const array_t *clusters,
                                 uint32_t *status) {
    *status = 2;
    if (errstack_t *error = sq_trans_verify2_client(transaction, action, skip_compact, clusters))
        return error;
    try {
        while (sq_trans_verify2_running(transaction)) {
            bool ready = false;
            if (errstack_t *error = transact_wait_input(transaction, POLL_US, &ready)) {
                es_destroy(error);
                return sq_trans_exception_error(transaction);
            }
            errstack_t *terminating = sq_misc_termination_check();
            if (terminating == nullptr)
                continue;
            // Only SQ_ERROR_CANCELLED is turned into a cancel byte and goes on to finish; another
            // termination is returned at once, with *status still 2.
            if (es_get_code(terminating) != SQ_ERROR_CANCELLED)
                return terminating;
            // The server's verify is cancelled; its result is still collected.
            es_destroy(terminating);
            if (errstack_t *error = sq_trans_verify2_cancel(transaction))
                return error;
            break;
        }
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return sq_trans_verify2_finish(transaction, status);
}

int32_t sq_trans_verify2_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tl_observe_t *observe = transact_get_observe(transaction);
    tr_wait_channel_end(transaction, 0);
    // Waiting for single channels is essential: the client ends its side only in finish, after the
    // status has come, so a tr_wait_end here would leave both sides waiting.
    tr_wait_channel_end(transaction, CH_ACTION);

    // The status starts at 2, so a refused request or a thread that did not start is answered with
    // "Error", which the client parses back to 2.
    verify_job job{session, log, 0, false, nullptr, ms_get_thread_stop_flag(), 2, nullptr, {false}};
    array_t *clusters = array_create(sizeof(uint32_t));
    errstack_t *error = read_request(transaction, &job.action, &job.skip_compact, clusters);
    const bool refused = error != nullptr;
    if (!refused) {
        job.clusters = clusters;
        sq_session_handle_set_observe(session, observe);
        tl_thread_t *thread = tl_thread_create(run_verify, &job, "Verify");
        if (thread == nullptr) {
            // Nothing ran: the client must not read a verify that never happened as one.
            error = es_create(SQ_ERROR_OUT_OF_RESOURCES, "The verify thread could not be started.");
        } else {
            // The cancel byte may have come with the request, or together with the
            // client's end: look before asking whether the client ended, and before
            // each wait. A failed wait cancels the run too.
            errstack_t *wait_error = nullptr;
            while (!job.done.load()) {
                const std::string bytes = sq_trans_take(transaction, CH_CANCEL, SQ_TRANS_TEXT_MAX);
                const bool cancelled = !bytes.empty() && bytes.back() == 'C';
                if (!cancelled) {
                    // A client that has ended can send no more cancel. Polling stops without
                    // setting the cancel value, and the join below waits for the verify to end by
                    // itself.
                    if (transact_peer_ended(transaction))
                        break;
                    bool ready = false;
                    wait_error = transact_wait_input(transaction, POLL_US, &ready);
                    if (wait_error == nullptr)
                        continue;
                }
                // Reached on a cancel byte or a failed wait. The request passes to the verify
                // thread through the observe object, which the session was given before the thread
                // started.
                tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "TRUE", 0);
                break;
            }
            // The join comes before job.error and job.status are read, before the observe object
            // is taken from the session and before the cluster array is destroyed, since the
            // thread uses them all.
            tl_thread_join(thread);
            if (errstack_t *absent = tl_observe_remove(observe, SQ_PROGRESS_CANCEL_VALUE, 0))
                es_destroy(absent);
            // One error fits in the reply. A failed wait takes precedence, and the verify's own
            // error is freed so that it does not leak.
            if (wait_error != nullptr) {
                if (job.error != nullptr)
                    es_destroy(job.error);
                error = wait_error;
            } else {
                error = job.error;
            }
        }
        sq_session_handle_set_observe(session, nullptr);
    }
    array_destroy(clusters);
    TL_ASSERT(job.status != 3, "Unexpected requested status.");
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_write_string_end(transaction, CH_STATUS, sq_trans_verify_status_text(job.status));
    // Must follow the status: sq_trans_verify2_run ends its side only after it sees the status
    // channel end.
    tr_wait_end(transaction);
    tr_end(transaction);
    tr_finish(transaction);
    // A refused request still gets the full reply before the abort. A failed verify or thread
    // start counts as answered and returns SQ_SERVER_RESULT_OK.
    return refused ? SQ_SERVER_RESULT_ABORT : SQ_SERVER_RESULT_OK;
}
