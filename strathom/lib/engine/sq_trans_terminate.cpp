/*
 * Asks a server to end connections: the client half sends the command name on channel 0 and the
 * identifier as eight big-endian bytes on channel 1, and the server half decodes them, signals one
 * connection or all the others, and sends the outcome back.
 */
#include "engine/sq_trans_terminate.h"

#include "base/errstack.h"
#include "engine/sq_server.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/transact.h"

namespace {

// The first byte is the most significant: 00 00 00 00 00 00 01 02 gives 0x0102, which is 258.
uint64_t big_endian_u64(const uint8_t *bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | bytes[i];
    return value;
}

}  // namespace

errstack_t *sq_trans_terminate_client(transact_t *transaction, uint64_t id) {
    errstack_t *error = transact_write_string_end(transaction, 0, "Terminate");
    if (error == nullptr)
        error = transact_write_be64(transaction, 1, id);
    if (error != nullptr)
        return error;
    return sq_trans_client_reply(transaction);
}

int32_t sq_trans_terminate_server(sq_server_state_t *state, transact_t *transaction, log_t *log) {
    // A short read below is answered as an error and not retried, so the whole request is awaited
    // first.
    tr_wait_end(transaction);
    uint8_t bytes[8];
    errstack_t *error = nullptr;
    if (transact_read_available(transaction, 1, bytes, sizeof bytes) < sizeof bytes) {
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid argument length.");
    } else if (const uint64_t id = big_endian_u64(bytes); id != 0) {
        error = sq_server_terminate_connection(state, id);
        if (error == nullptr)
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "Connection identifier [%llu] has been sent a terminate signal.",
                       static_cast<unsigned long long>(id));
    } else {
        sq_server_terminate_other_connections(state, cs_get_id(transact_get_connection(transaction)));
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "All connections have been sent a terminate signal.");
    }
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    // A refused request shows only in the reply and not in this result.
    return SQ_SERVER_RESULT_OK;
}
