/*
 * Carries one StoreParsedTag exchange from both ends. The client function writes the command name
 * and three argument channels, ends its side, waits for the server's end and reads the error reply
 * before the optional statistics. The server function waits for the client's end, checks the
 * arguments in two steps through the parse function, raises the reference count on the session and
 * replies. Malformed arguments leave through the refusal path, while failures of the session or
 * the store travel in the error reply.
 */
#include "trans/sq_trans_store_parsed.h"

#include <algorithm>
#include <string>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_reference_count.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/transact.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_query.h"

namespace {

enum : uint32_t { CH_TAG = 1, CH_COUNT = 2, CH_ACCEPT_CORRUPT = 3 };
constexpr uint32_t CH_STATISTICS = 2;

}  // namespace

errstack_t *sq_trans_store_parsed_tag_client(sq_client_t *client, const void *tag, uint64_t tag_length,
                                             uint32_t count, bool accept_corrupt,
                                             sq_operation_statistics_t *statistics) {
    sq_operation_statistics_check(statistics);
    sq_operation_statistics_init(statistics);
    // Without the feature table or the feature, the statistics stay as initialised even if channel
    // 2 carries bytes.
    const bool with_statistics =
        client->features != nullptr &&
        sq_server_features_has(client->features, SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    transact_t *transaction = sq_client_get_transaction(client);
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "StoreParsedTag");
        tr_write_end(transaction, CH_TAG, tag, tag_length);
        uint8_t bytes[4];
        en_put_be(bytes, count, 4);
        tr_write_end(transaction, CH_COUNT, bytes, sizeof bytes);
        tr_write_string_end(transaction, CH_ACCEPT_CORRUPT, accept_corrupt ? "Yes" : "No");
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        // Older servers send no record; a record is at least the three BE64 values.
        if (error == nullptr && with_statistics && transact_get_available(transaction, CH_STATISTICS) > 23)
            error = sq_trans_read_operation_statistics(transaction, CH_STATISTICS, statistics);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error already read from the server outranks a transport failure that follows it, for
        // instance in tr_finish.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

const char *sq_trans_store_parsed_tag_parse(const std::string &tag, const std::string &count,
                                            const std::string &accept_corrupt, uint64_t tag_width,
                                            sq_store_parsed_tag_request_t *out) {
    *out = sq_store_parsed_tag_request_t{0, false};
    if (count.size() != 4)
        return "Error retrieving increment count.";
    // The bytes 00 00 01 00 give 256. The count is stored before the tag is checked, so a tag
    // failure still leaves it set.
    out->count = static_cast<uint32_t>(en_get_be(reinterpret_cast<const uint8_t *>(count.data()), 4));
    if (tag.size() != tag_width)
        return "The server received a malformed tag.";
    out->accept_corrupt = accept_corrupt == "Yes";
    return nullptr;
}

int32_t sq_trans_store_parsed_tag_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s.", "StoreParsedTag");
    tr_wait_end(transaction);
    // One byte more than the field may hold, so that a longer one is seen as such.
    const std::string count = sq_trans_take(transaction, CH_COUNT, 5);
    sq_store_parsed_tag_request_t request{};
    // The count is checked first, before the session is asked for the tag width.
    if (count.size() != 4)
        return sq_trans_refuse_malformed(transaction, log, sq_trans_store_parsed_tag_parse("", count, "", 0, &request));
    errstack_t *error = sq_trans_query_need_local_session(session);
    if (error == nullptr) {
        const uint64_t width = sq_session_handle_get_tag_length(session);
        // One byte beyond the width makes an overlong tag visible: with a width of 20, a result of
        // 21 bytes fails the exact comparison.
        const std::string tag = sq_trans_take(transaction, CH_TAG, width + 1);
        const char *malformed = sq_trans_store_parsed_tag_parse(tag, count, sq_trans_take(transaction, CH_ACCEPT_CORRUPT, SQ_TRANS_TEXT_MAX),
                                                    width, &request);
        if (malformed != nullptr)
            return sq_trans_refuse_malformed(transaction, log, malformed);
        // The session holds the transaction's observe value just for the increment and gets NULL
        // back right after, whether or not the increment succeeded.
        sq_session_handle_set_observe(session, transact_get_observe(transaction));
        error = sq_handle_increment_reference_count(session, log, tag.data(), tag.size(), request.count,
                                                    request.accept_corrupt, true, true, &statistics);
        sq_session_handle_set_observe(session, nullptr);
    }
    // The client looks at channel 2 after the server's end has arrived, so the statistics may go
    // out ahead of the error reply.
    if (error == nullptr && statistics.valid != 0)
        sq_trans_write_operation_statistics(transaction, CH_STATISTICS, &statistics);
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}
