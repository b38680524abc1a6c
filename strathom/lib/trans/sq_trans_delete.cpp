/*
 * Carries one delete of a blob's references from a client to the server that owns the store, in a
 * single request and reply. The client writes the tag, count and two word flags, ends its side and
 * waits for the server's end before it reads the reply. The server waits for the whole request,
 * checks the count and tag lengths, runs the delete on the session and answers with an error
 * reply, preceded on success by statistics if they are valid. A count of 0 stands for all
 * references.
 */
#include "trans/sq_trans_delete.h"

#include <algorithm>
#include <string>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_delete.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_delete.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_query.h"

namespace {

// Channel 2 is used in both directions: the count goes to the server and the operation statistics
// come back. Channel 1 likewise takes the tag out and brings part of the error reply.
enum : uint32_t { CH_TAG = 1, CH_COUNT = 2, CH_COMPACTION = 3, CH_WAIT = 4 };

}  // namespace

errstack_t *sq_trans_delete_blob_client(sq_client_t *client, bool all, const sq_delete_request_t *request,
                                        sq_operation_statistics_t *statistics) {
    sq_operation_statistics_check(statistics);
    // Cleared before the exchange, so a failed delete or a server without the feature leaves no
    // numbers from an earlier operation.
    sq_operation_statistics_init(statistics);
    const bool with_statistics =
        client->features != nullptr &&
        sq_server_features_has(client->features, SQ_SERVER_FEATURES_DELETE_OPERATION_STATISTICS);
    transact_t *transaction = sq_client_get_transaction(client);
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "DeleteBLOB");
        tr_write_end(transaction, CH_TAG, sq_blob_tag_get_data(request->tag), sq_blob_tag_get_length(request->tag));
        uint8_t count[4];
        // `all` is not sent as such: it travels as count 0. A `request->count` of 0 therefore has
        // the same effect on the server even when `all` is false.
        en_put_be(count, all ? 0 : request->count, 4);
        tr_write_end(transaction, CH_COUNT, count, sizeof count);
        tr_write_string_end(transaction, CH_COMPACTION, request->no_compaction != 0 ? "Yes" : "No");
        tr_write_string_end(transaction, CH_WAIT, request->wait != 0 ? "Yes" : "No");
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        // Older servers send no record; a record is at least the three BE64 values.
        if (error == nullptr && with_statistics && transact_get_available(transaction, CH_COUNT) > 23)
            error = sq_trans_read_operation_statistics(transaction, CH_COUNT, statistics);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // A server error that was already read is kept when the finish fails; otherwise the
        // connection's error is returned.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

errstack_t *sq_trans_delete_blob_count_client(sq_client_t *client, const sq_delete_request_t *request,
                                              sq_operation_statistics_t *statistics) {
    return sq_trans_delete_blob_client(client, false, request, statistics);
}

errstack_t *sq_trans_delete_blob_all_client(sq_client_t *client, const sq_delete_request_t *request,
                                            sq_operation_statistics_t *statistics) {
    return sq_trans_delete_blob_client(client, true, request, statistics);
}

int32_t sq_trans_delete_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s.", "DeleteBLOB");
    // The length checks below compare exact sizes, which are final once the client's end has
    // arrived.
    tr_wait_end(transaction);
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    // The four bytes 00 00 00 02 mean two references. A different length is refused here, before
    // the session is used.
    if (transact_get_available(transaction, CH_COUNT) != 4)
        return sq_trans_refuse_malformed(transaction, log, "Error retrieving reference count.");
    const std::string count_bytes = sq_trans_take(transaction, CH_COUNT, 4);
    const auto count = static_cast<uint32_t>(en_get_be(reinterpret_cast<const uint8_t *>(count_bytes.data()), 4));
    // Only the exact words count: "yes" does not make the delete compaction-optional,
    // and only "No" lets it fail at once on a busy tag.
    const bool compaction_optional = sq_trans_take(transaction, CH_COMPACTION, SQ_TRANS_TEXT_MAX) == "Yes";
    const bool wait = sq_trans_take(transaction, CH_WAIT, SQ_TRANS_TEXT_MAX) != "No";
    errstack_t *error = sq_trans_query_need_local_session(session);
    if (error == nullptr) {
        // The expected width comes from the session, so this check has to follow the one for a
        // local session.
        const uint64_t width = sq_session_handle_get_tag_length(session);
        if (transact_get_available(transaction, CH_TAG) != width)
            return sq_trans_refuse_malformed(transaction, log, "The server received a malformed tag.");
        const std::string tag_bytes = sq_trans_take(transaction, CH_TAG, width);
        // The request refers to this tag, so the tag is destroyed after the delete has returned.
        sq_blob_tag_t *tag = sq_blob_tag_create(tag_bytes.data(), tag_bytes.size());
        const sq_delete_request_t request{tag, count, static_cast<uint8_t>(compaction_optional ? 1 : 0),
                                          static_cast<uint8_t>(wait ? 1 : 0)};
        sq_session_handle_set_observe(session, transact_get_observe(transaction));
        error = count == 0 ? sq_handle_delete_blob_all(session, log, &request, &statistics)
                           : sq_handle_delete_blob(session, log, &request, &statistics);
        // The session outlives this request, so it must not keep the transaction's observation.
        sq_session_handle_set_observe(session, nullptr);
        sq_blob_tag_destroy(tag);
    }
    // The record has its own channel beside the error reply, but it must be written before tr_end
    // closes the server's side.
    if (error == nullptr && statistics.valid != 0)
        sq_trans_write_operation_statistics(transaction, CH_COUNT, &statistics);
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
