/*
 * Sends a set of structures to flush, and whether to empty them, to the server and returns its
 * verdict. The client checks the set, writes it as four big-endian bytes with a "Yes" or "No"
 * word, and reads the reply. The server waits for the complete request, checks the set again,
 * flushes the session when no error has come up, and replies in either case.
 */
#include "trans/sq_trans_flush.h"

#include <string>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_session_flush.h"
#include "handle/sq_session_handle.h"
#include "maintenance/sq_flush.h"
#include "net/transact.h"
#include "text/rope.h"
#include "trans/sq_trans_query.h"

namespace {

enum : uint32_t { CH_TYPES = 1, CH_EMPTY = 2 };
// Every known flush type lies below this bit.
constexpr uint32_t FLUSH_TYPES_END = 2048;

}  // namespace

errstack_t *sq_trans_flush_client(transact_t *transaction, uint32_t types, bool empty) {
    // Checked before the first write, so a bad set leaves the transaction unused.
    sq_flush_type_check(types);
    try {
        tr_write_string_end(transaction, 0, "Flush");
        uint8_t bytes[4];
        en_put_be(bytes, types, 4);
        tr_write_end(transaction, CH_TYPES, bytes, sizeof bytes);
        tr_write_string_end(transaction, CH_EMPTY, empty ? "Yes" : "No");
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return sq_trans_client_reply(transaction);
}

int32_t sq_trans_flush_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    // The size of the type set is judged below, so the whole request must have arrived.
    tr_wait_end(transaction);
    errstack_t *error = sq_trans_query_need_local_session(session);
    uint32_t types = 0;
    const uint64_t available = transact_get_available(transaction, CH_TYPES);
    if (error == nullptr && available != 4) {
        // Replying success to a set that was not understood would tell the client its
        // structures were flushed.
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "The flush type set must be 4 bytes, %llu were received.",
                          static_cast<unsigned long long>(available));
    } else if (error == nullptr) {
        uint8_t bytes[4];
        (void)transact_read_available(transaction, CH_TYPES, bytes, sizeof bytes);
        types = static_cast<uint32_t>(en_get_be(bytes, 4));
        // The set is a bit mask, so one comparison finds an unknown bit: 2047 has bits 0 to 10 and
        // passes, while 2048 or 2049 is refused.
        if (types >= FLUSH_TYPES_END)
            error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Unknown flush type: %u.", types);
    }
    rope_t *word = rope_create("");
    sq_trans_read_text(transaction, CH_EMPTY, SQ_TRANS_TEXT_MAX, word);
    // Needs the exact word: "yes" or an empty channel means a plain flush.
    const bool empty = rope_get_length(word) != 0 && std::string(rope_get_string(word)) == "Yes";
    rope_destroy(word);
    // An earlier error skips the flush but not the reply, so the client is told why nothing was
    // done.
    if (error == nullptr)
        error = sq_session_flush(session, types, empty, log);
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
