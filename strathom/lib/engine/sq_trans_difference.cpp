/*
 * Agrees on the differencing protocol of a connection by exchanging names as text. The client
 * opens with the transaction name on channel 0 and reads the server's list from channel 2. The
 * server then reads the answer from channel 1, which is either a protocol name or "Bye". Both
 * halves leave `*chosen` untouched when the negotiation is refused, so a caller must look at the
 * result before using it.
 */
#include "engine/sq_trans_difference.h"

#include <string>

#include "base/errstack.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/transact.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_trans_difference";

errstack_t *sq_trans_select_difference_client(transact_t *transaction, rope_t *offer, int32_t *chosen,
                                              int32_t requested) {
    const char *requested_name = sq_qnp_version_name(requested);
    errstack_t *error = nullptr;
    rope_t *list = rope_create("");
    try {
        tr_write_string_end(transaction, 0, "SelectDifference");
        sq_trans_read_text_ended(transaction, 2, UINT64_MAX, list);
        int32_t pick = SQ_QNP_UNKNOWN;
        // With the list "None,QNP4", a request for SQ_QNP_4 matches by name, and a version the
        // list lacks falls back to QNP4. SQ_QNP_NONE has no fallback: it needs "None" in the list,
        // because the caller asked for no differencing at all.
        if (requested != SQ_QNP_NONE) {
            if (tl_string_list_contains(list, requested_name, TL_CASE_SENSITIVE))
                pick = requested;
            else if (tl_string_list_contains(list, "QNP4", TL_CASE_SENSITIVE))
                pick = SQ_QNP_4;
            else
                error = es_create(SQ_ERROR_UNSUPPORTED,
                                  "The server provided the following list of differencing protocols.\n\"%s\".\nThe "
                                  "QNP version 4 is not in this list and is required\nin order to perform "
                                  "differencing.",
                                  rope_get_string(list));
        } else if (tl_string_list_contains(list, "None", TL_CASE_SENSITIVE)) {
            pick = SQ_QNP_NONE;
        } else {
            error = es_create(SQ_ERROR_UNSUPPORTED,
                              "The server provided the following list of differencing protocols.\n\"%s\".\nThe server "
                              "did not provide the %s differencing protocol which\nallows this transaction not to use "
                              "differencing.",
                              rope_get_string(list), "None");
        }
        // The server is waiting for an answer on channel 1, so a failed choice must still send
        // one.
        if (error != nullptr) {
            tr_write_string_end(transaction, 1, "Bye");
        } else {
            sq_trans_client_choice(transaction, sq_qnp_version_name(pick), list, offer, &error);
            if (error == nullptr)
                *chosen = pick;
        }
    } catch (const tl::TransactError &) {
        // `error` may already describe an unusable list if sending "Bye" raised, so it is passed
        // on here instead of being overwritten.
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    rope_destroy(list);
    return error;
}

int32_t sq_trans_select_difference_server(transact_t *transaction, log_t *log, const char *offer, int32_t *chosen) {
    tr_write_string_end(transaction, 2, offer);
    rope_t *name = rope_create("");
    sq_trans_read_text_ended(transaction, 1, SQ_TRANS_TEXT_MAX, name);
    // Copied out because the rope is destroyed on the next line while the text is still needed for
    // parsing and logging.
    const std::string text = rope_get_string(name);
    rope_destroy(name);
    const int32_t number = sq_qnp_version_parse(text.c_str());
    const char *refusal = nullptr;
    if (text == "Bye")
        refusal = "The client rejected all available differencing protocols.";
    else if (number == SQ_QNP_UNKNOWN)
        refusal = "The client selected an unknown differencing protocol.";
    // Only a recognised name reaches `*chosen`; a refusal goes to the reply helper, which gets a
    // null `refusal` on success.
    if (refusal == nullptr) {
        *chosen = number;
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "The client selected the \"%s\" differencing protocol.",
                            text.c_str());
    }
    return sq_trans_server_choice_reply(transaction, log, AS_MODULE, refusal);
}
