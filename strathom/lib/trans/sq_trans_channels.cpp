/*
 * Reads waiting channel bytes into a string, and ends transactions whose request is malformed.
 */
#include "trans/sq_trans_channels.h"

#include <algorithm>

#include "engine/sq_server_transaction.h"
#include "log/log.h"
#include "net/transact.h"

std::string sq_trans_take(transact_t *transaction, uint32_t channel, uint64_t max) {
    std::string bytes(std::min(transact_get_available(transaction, channel), max), '\0');
    // Trims to the count actually read, so a short read leaves no zero padding at the end.
    bytes.resize(transact_read_available(transaction, channel, bytes.data(), bytes.size()));
    return bytes;
}

int32_t sq_trans_refuse_malformed(transact_t *transaction, log_t *log, const char *text) {
    log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "%s", text);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_ABORT;
}
