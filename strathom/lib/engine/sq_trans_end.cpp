/*
 * Runs both halves of the two exchanges that close a connection down. Channel 0 carries the
 * request name out and the reply code back, and channel 1 carries the reply text. The close pair
 * finishes its transaction, while the end pair leaves it unfinished.
 */
#include "engine/sq_trans_end.h"

#include "base/errstack.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "net/transact.h"

errstack_t *sq_trans_close_client(transact_t *transaction) {
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "Close");
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

errstack_t *sq_trans_end_client(transact_t *transaction) {
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, "End");
        tr_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        tr_wait_end(transaction);
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

int32_t sq_trans_close_server(transact_t *transaction, log_t *log, sq_trans_close_store_t close_store, void *context) {
    // The store is closed after the client's request has ended. A refusal travels in the reply and
    // does not change the result.
    tr_wait_end(transaction);
    (void)sq_trans_server_reply(transaction, log, close_store(context), 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

int32_t sq_trans_end_server(transact_t *transaction, log_t *) {
    tr_wait_end(transaction);
    // A null error is written as the success reply.
    sq_trans_error_write(transaction, nullptr, 0, 1);
    tr_end(transaction);
    return SQ_SERVER_RESULT_OK;
}
