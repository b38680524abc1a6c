/*
 * Runs the "Ping" exchange from both ends: the server waits for the client's end, asks
 * sq_misc_termination_check() for an error, answers on channels 0 and 1, and afterwards logs and
 * frees the error.
 */
#include "engine/sq_trans_ping.h"

#include "base/errstack.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/transact.h"

errstack_t *sq_trans_ping_client(transact_t *transaction) {
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, "Ping");
        tr_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error already read from the server outranks a later failure of the package.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

int32_t sq_trans_ping_server(transact_t *transaction, log_t *log) {
    tr_wait_end(transaction);
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "Ping.");
    errstack_t *error = sq_misc_termination_check();
    try {
        sq_trans_error_write(transaction, error, 0, 1);
        tr_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // The exception leaves this function, so the error must be freed first.
        if (error != nullptr)
            es_destroy(error);
        throw;
    }
    if (error == nullptr)
        return SQ_SERVER_RESULT_OK;
    sq_trans_log_error(log, error);
    es_destroy(error);
    return SQ_SERVER_RESULT_FAILED;
}
