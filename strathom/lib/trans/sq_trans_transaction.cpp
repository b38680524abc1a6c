/*
 * Opens and closes the span in which a connection holds a session, on both ends of the wire. The
 * client halves both go through run_client and differ in the wire name and in the message pushed
 * on a failed finish. On the server, start acquires the store and then creates the session on it;
 * finish and drop share end_session, which undoes the two in reverse order. The caller's session
 * slot links them: start demands a null slot, finish a filled one.
 */
#include "trans/sq_trans_transaction.h"

#include "base/errstack.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"

namespace {

// The common client steps: the wire name on channel 0, the EOT, the error reply on
// channels 0 and 1, the server's EOT and the finish.
errstack_t *run_client(transact_t *transaction, const char *name) {
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, name);
        tr_end(transaction);
        // An error read here is kept when a later step raises, so the caller sees the server's
        // reason; the exception error is used only while no error is in hand.
        error = sq_trans_error_read(transaction, 0, 1);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

// Destroys the session, clears the slot and gives the store reference back; the
// destroy's error.
errstack_t *end_session(log_t *log, sq_server_access_t *access, const sq_virtual_server *server,
                        sq_session_handle **session) {
    // The session goes before the store reference it was made on. The reference is given back even
    // when the destroy fails, so start's acquire is matched either way.
    errstack_t *error = sq_session_handle_destroy(*session, log);
    *session = nullptr;
    sq_server_access_release_store(access, server);
    return error;
}

}  // namespace

errstack_t *sq_trans_transaction_start_client(transact_t *transaction) {
    return run_client(transaction, "TransactionStart");
}

errstack_t *sq_trans_transaction_finish_client(transact_t *transaction) {
    errstack_t *error = run_client(transaction, "TransactionFinish");
    if (error != nullptr)
        es_push(error, "Unable to finish the current transaction.");
    return error;
}

int32_t sq_trans_transaction_start_server(transact_t *transaction, log_t *log, sq_server_access_t *access,
                                          const sq_virtual_server *server, sq_handle **handle,
                                          sq_session_handle **session) {
    tr_wait_end(transaction);
    errstack_t *error = nullptr;
    if (*session != nullptr) {
        error = es_create(SQ_ERROR_SESSION, "Attempt to create a handle when one is already created.");
    } else {
        sq_handle *acquired = nullptr;
        error = sq_server_access_acquire_store(access, transaction, server, &acquired);
        if (error == nullptr) {
            *handle = acquired;
            error = sq_session_handle_create(acquired, log, session);
            if (error != nullptr)
                sq_server_access_release_store(access, server);
        }
    }
    // Called on success too, with a null error, because the client reads channels 0 and 1 in
    // either case.
    const bool failed = sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return failed ? SQ_SERVER_RESULT_FAILED : SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_transaction_finish_server(transact_t *transaction, log_t *log, sq_server_access_t *access,
                                           const sq_virtual_server *server, sq_session_handle **session) {
    tr_wait_end(transaction);
    errstack_t *error = nullptr;
    if (*session != nullptr)
        error = end_session(log, access, server, session);
    else
        error = es_create(SQ_ERROR_SESSION, "Attempt to destroy a handle when none is create.");
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

void sq_trans_transaction_drop_session(log_t *log, sq_server_access_t *access, const sq_virtual_server *server,
                                       sq_session_handle **session) {
    if (*session == nullptr)
        return;
    // There is no transaction to reply on here, so the error is logged and freed instead of being
    // sent.
    if (errstack_t *error = end_session(log, access, server, session)) {
        sq_trans_log_error(log, error);
        es_destroy(error);
    }
}
