/*
 * Settles the link compression method of a connection, one function for each end. The server
 * writes its offer on channel 2, the client picks from it by its own order of preference and
 * replies on channel 1, and the server checks the pick before it accepts. In both halves `*method`
 * starts as COMPRESS_UNKNOWN and is set only on success, so a caller can't mistake a failed
 * negotiation for a chosen method.
 */
#include "engine/sq_trans_compress.h"

#include <string>

#include "base/errstack.h"
#include "compress/compress.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "log/log.h"
#include "net/transact.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "sq_trans_compress";

// The order of this loop decides, not the order of the list: "None,GZip,FastGZip" yields FastGZip.
// The match is case-sensitive.
uint32_t sq_trans_choose_compression(const rope_t *list) {
    for (uint32_t method : {COMPRESS_LZ_JB, COMPRESS_FAST_GZIP, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_RLC,
                            COMPRESS_NONE, COMPRESS_NULL})
        if (tl_string_list_contains(list, compress_name(method), TL_CASE_SENSITIVE))
            return method;
    return COMPRESS_UNKNOWN;
}

errstack_t *sq_trans_select_compression_client(transact_t *transaction, rope_t *offer, uint32_t *method) {
    *method = COMPRESS_UNKNOWN;
    errstack_t *error = nullptr;
    rope_t *list = rope_create("");
    try {
        tr_write_string_end(transaction, 0, "SelectCompression");
        sq_trans_read_text_ended(transaction, 2, UINT64_MAX, list);
        const uint32_t chosen = sq_trans_choose_compression(list);
        if (chosen == COMPRESS_UNKNOWN) {
            // "Bye" lets the server stop waiting on channel 1 and log the refusal.
            tr_write_string_end(transaction, 1, "Bye");
            error = es_create(SQ_ERROR_PROTOCOL_VERSION,
                              "The server provided the following list of compression methods.\n\"%s\".\n"
                              "Unfortunately this client software does not know any of these methods.",
                              rope_get_string(list));
        } else {
            sq_trans_client_choice(transaction, compress_name(chosen), list, offer, &error);
            if (error == nullptr)
                *method = chosen;
        }
    } catch (const tl::TransactError &) {
        // An error already recorded is kept in preference to the one describing the lost
        // connection.
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    rope_destroy(list);
    return error;
}

int32_t sq_trans_select_compression_server(transact_t *transaction, log_t *log, const char *offer,
                                           uint32_t *method) {
    *method = COMPRESS_UNKNOWN;
    const bool any = std::string(offer) == "*";
    // The client is sent the names behind "*", not the sign itself, since its choice works by
    // looking for names.
    tr_write_string_end(transaction, 2, any ? SQ_TRANS_COMPRESSION_ALL : offer);
    rope_t *name = rope_create("");
    sq_trans_read_text_ended(transaction, 1, SQ_TRANS_TEXT_MAX, name);
    const std::string chosen = rope_get_string(name);
    rope_destroy(name);
    const char *refusal = nullptr;
    uint32_t number = COMPRESS_UNKNOWN;
    if (chosen == "Bye") {
        refusal = "The client rejected all available compression methods.";
    } else {
        // The pick is checked even though the client was sent the offer. For a configured "GZip"
        // it must equal that text exactly, case included; for "*" it must be in the expanded list.
        number = compress_id_from_name(chosen.c_str());
        rope_t *all = rope_create(SQ_TRANS_COMPRESSION_ALL);
        // "*" admits only what the link can use: LZ and Playback LZ have no compressor.
        const bool offered =
            any ? tl_string_list_contains(all, chosen.c_str(), TL_CASE_SENSITIVE) : chosen == offer;
        rope_destroy(all);
        // An unknown name is reported as such first, before the test against the offer, which it
        // might also fail.
        if (number == COMPRESS_UNKNOWN)
            refusal = "The client selected an unknown compression method.";
        else if (!offered || number == COMPRESS_LZ || number == COMPRESS_PLAYBACK_LZ)
            refusal = "The client selected a compression method not offered to it.";
    }
    if (refusal == nullptr) {
        *method = number;
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "The client selected the \"%s\" network link compression method.", chosen.c_str());
    }
    // A null `refusal` means the pick was accepted; otherwise it carries the reason.
    return sq_trans_server_choice_reply(transaction, log, AS_MODULE, refusal);
}
