/*
 * Carries a whole-store verify and a single-BLOB verify as plain request-and-reply exchanges. Each
 * client half writes its request channels and hands over to client_exchange, which ends the
 * sending side, waits for the server's end and reads the error before the answer. Each server half
 * waits for the client's end, runs the check on the calling thread and replies with the error
 * first. A status crosses the wire as text, so the text and parse functions must be changed
 * together.
 */
#include "trans/sq_trans_verify.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_verify.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "maintenance/sq_verify.h"
#include "net/transact.h"
#include "text/misc.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "trans/sq_trans_channels.h"

static constexpr const char *AS_MODULE = "sq_trans_verify";

namespace {

// Channel 2 is used in both directions: the action travels to the server, the status or
// "Valid"/"Fail" comes back.
enum : uint32_t { CH_TAG = 1, CH_ACTION = 2, CH_STATUS = 2, CH_VALID = 2 };

constexpr const char *BLOB_TAG_OBSERVATION = "BLOB Tag";

// The common end of the client halves: EOT, the server's EOT, its error, then
// `reply` reads the status channel (also after an error: the server still sends it).
template <typename Reply>
errstack_t *client_exchange(transact_t *transaction, Reply reply) {
    errstack_t *error = nullptr;
    try {
        // The end must go out before the wait: the server halves start with tr_wait_end and reply
        // afterwards, so waiting first would leave both sides waiting.
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        reply();
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

}  // namespace

const char *sq_trans_verify_status_text(uint32_t status) {
    switch (status) {
    case 0:
        return "OK";
    case 1:
        return "Corrupt";
    case 3:
        return "Requested";
    default:
        return "Error";
    }
}

uint32_t sq_trans_verify_status_parse(const std::string &text, bool requested_allowed) {
    if (text == "OK")
        return 0;
    if (text == "Corrupt")
        return 1;
    if (requested_allowed && text == "Requested")
        return 3;
    // An empty or unknown text ends here, so a missing answer cannot read as "OK". "Requested"
    // does too when requested_allowed is false, as sq_trans_verify_client passes it.
    return 2;
}

bool sq_trans_verify_action_parse(const std::string &text, uint32_t *action) {
    *action = 0;
    if (text.empty())
        return true;
    uint32_t value = 0;
    // A refused text leaves *action at 0, so only the return value tells the cases apart: "" gives
    // true and 0, "abc" gives false and 0.
    if (tl_string_to_u32(text.c_str(), &value) != nullptr || !sq_verify_actions_valid(value))
        return false;
    *action = value;
    return true;
}

errstack_t *sq_trans_verify_client(transact_t *transaction, uint32_t action, uint32_t *status) {
    *status = 2;
    try {
        tr_write_string_end(transaction, 0, "Verify");
        tr_write_string_end(transaction, CH_ACTION, std::to_string(action).c_str());
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return client_exchange(transaction, [&] {
        *status = sq_trans_verify_status_parse(sq_trans_take(transaction, CH_STATUS, SQ_TRANS_TEXT_MAX), false);
    });
}

int32_t sq_trans_verify_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    // The session outlives this transaction, so the observe object is lent to it for the verify
    // and taken back on both ways out.
    sq_session_handle_set_observe(session, transact_get_observe(transaction));
    tr_wait_end(transaction);
    uint32_t action = 0;
    if (!sq_trans_verify_action_parse(sq_trans_take(transaction, CH_ACTION, SQ_TRANS_TEXT_MAX), &action)) {
        sq_session_handle_set_observe(session, nullptr);
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Invalid verify action value.");
        tr_end(transaction);
        tr_finish(transaction);
        return SQ_SERVER_RESULT_ABORT;
    }
    uint32_t status = 2;
    errstack_t *error = sq_handle_verify(session, log, action, false, nullptr, &status);
    sq_session_handle_set_observe(session, nullptr);
    // The client parses with "Requested" not allowed, so a 3 would reach it as 2.
    TL_ASSERT(status != 3, "Unexpected requested status.");
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_write_string_end(transaction, CH_STATUS, sq_trans_verify_status_text(status));
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

errstack_t *sq_trans_verify_blob_client(transact_t *transaction, const void *tag, uint64_t tag_length, bool *valid) {
    *valid = false;
    try {
        tr_write_string_end(transaction, 0, "VerifyBLOB");
        tr_write_end(transaction, CH_TAG, tag, tag_length);
    } catch (const tl::TransactError &) {
        return sq_trans_exception_error(transaction);
    }
    return client_exchange(transaction,
                           [&] { *valid = sq_trans_take(transaction, CH_VALID, SQ_TRANS_TEXT_MAX) == "Valid"; });
}

int32_t sq_trans_verify_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tr_wait_end(transaction);
    const uint64_t width = sq_session_handle_get_tag_length(session);
    // Never more than one tag's worth: a longer channel is refused by its length.
    const uint64_t available = transact_get_available(transaction, CH_TAG);
    // The take stops at width bytes, so tag.size() cannot show an overlong channel: with a width
    // of 20 and 21 bytes waiting, tag holds 20. The check below therefore compares the count read
    // before the take, 21.
    const std::string tag = sq_trans_take(transaction, CH_TAG, width);
    tl_observe_t *observe = transact_get_observe(transaction);
    errstack_t *error = nullptr;
    // Stays null on a length refusal; no text is then sent on channel 2 and the client's *valid
    // stays false. When the check itself returns an error, the text still follows it.
    const char *answer = nullptr;
    if (available != width) {
        error = es_create(SQ_ERROR_TAG_LENGTH, "Internal reference #%s.", "F3F4F5D2");
        es_push(error, "The specified tag was an incorrect length. Expected %llu characters.",
                static_cast<unsigned long long>(width));
    } else {
        rope_t *hex = rope_create("");
        misc_bintohex(tag.data(), tag.size(), hex);
        tl_observe_set_value(observe, BLOB_TAG_OBSERVATION, rope_get_string(hex), 0);
        rope_destroy(hex);
        bool valid = false;
        error = sq_handle_verify_blob(session, log, tag.data(), tag.size(), &valid);
        answer = valid ? "Valid" : "Fail";
    }
    const bool failed = sq_trans_server_reply(transaction, log, error, 0, 1);
    if (answer != nullptr)
        tr_write_string_end(transaction, CH_VALID, answer);
    // After a length refusal the value was never set, so an error from the removal is expected and
    // just freed.
    if (errstack_t *absent = tl_observe_remove(observe, BLOB_TAG_OBSERVATION, 0))
        es_destroy(absent);
    tr_end(transaction);
    tr_finish(transaction);
    return failed ? SQ_SERVER_RESULT_FAILED : SQ_SERVER_RESULT_OK;
}
