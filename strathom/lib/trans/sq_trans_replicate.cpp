/*
 * Both ends of the request that copies one BLOB between a storage server and the target of its
 * remote connection. The client half turns its flag word into channel texts, then reads the error
 * reply and, only on success, the new tag and the observations. The server half turns the texts
 * back into options and hands them to the push or the pull handler together with the caller's
 * session and remote client. It needs both of these open beforehand, and otherwise answers with a
 * session error. Observations gather in the transaction's own observe object, which the server
 * half clears before the transaction ends.
 */
#include "trans/sq_trans_replicate.h"

#include <string>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_replicate.h"
#include "log/log.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp_misc.h"
#include "trans/sq_trans_channels.h"

namespace {

// Limit for each option text the server half takes; the longest one it recognises,
// "DontUpdateRefcounts", has 19 characters.
constexpr uint64_t TEXT_MAX = 255;

// These words are part of the protocol as well as of the observations: the server compares
// channels 5 and 6 with "Yes" exactly.
const char *yes_no(bool flag) { return flag ? "Yes" : "No"; }

errstack_t *tag_too_long(uint64_t length) {
    return es_create(SQ_ERROR_PROTOCOL, "BLOB tag of %llu bytes is longer than %u bytes.",
                     static_cast<unsigned long long>(length), SQ_QNP4_WIDTH_MAX);
}

// `tag` must be no longer than SQ_QNP4_WIDTH_MAX, which the server half checks before it sets one.
// At 32 bytes the hex text takes 64 characters and the terminator the 65th. An empty tag has no
// hex form worth showing, hence the shorter message.
void push_failed(errstack_t *error, const sq_blob_tag_t *tag) {
    if (sq_blob_tag_get_length(tag) == 0) {
        es_push(error, "Failed to replicate.");
        return;
    }
    char text[2 * SQ_QNP4_WIDTH_MAX + 1] = {};
    sq_blob_tag_to_hex(tag, text);
    es_push(error, "Failed to replicate BLOB %s.", text);
}

}  // namespace

errstack_t *sq_trans_replicate_blob_client(transact_t *transaction, uint32_t flags, const sq_blob_tag_t *source,
                                           sq_blob_tag_t *target_tag, tl_observe_t *observe) {
    if (observe != nullptr) {
        sq_qnp_observe_start_time(observe);
        // The flag is a negative, so it is inverted for display: flag 0x1 set shows "No".
        tl_observe_set_value(observe, "Update Reference Counts on Target",
                             yes_no((flags & SQ_REPLICATE_DONT_UPDATE_REFERENCES) == 0), 0);
        tl_observe_set_value(observe, "Skip Compression", yes_no((flags & SQ_REPLICATE_DONT_COMPRESS) != 0), 0);
    }
    errstack_t *error = nullptr;
    try {
        tr_write_string_end(transaction, 0, "ReplicateBLOB");
        tr_write_end(transaction, 1, sq_blob_tag_get_data(source), sq_blob_tag_get_length(source));
        // Channels 2 to 4 signal by presence and stay empty when the option is off, while 5 and 6
        // carry a word either way. Flags 0x5 give "DontUpdateRefcounts" on 3, nothing on 4, "Yes"
        // on 5 and "No" on 6.
        if (observe != nullptr)
            tr_write_string_end(transaction, 2, "RequestObservation");
        if ((flags & SQ_REPLICATE_DONT_UPDATE_REFERENCES) != 0)
            tr_write_string_end(transaction, 3, "DontUpdateRefcounts");
        if ((flags & SQ_REPLICATE_DONT_COMPRESS) != 0)
            tr_write_string_end(transaction, 4, "DontCompress");
        tr_write_string_end(transaction, 5, yes_no((flags & SQ_REPLICATE_SKIP_COMPACTION) != 0));
        tr_write_string_end(transaction, 6, yes_no((flags & SQ_REPLICATE_PULL) != 0));
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        if (error == nullptr) {
            // The length is checked before the tag is taken, so an overlong one becomes a protocol
            // error and `target_tag` stays as it was.
            const uint64_t length = transact_get_available(transaction, 2);
            if (length > SQ_QNP4_WIDTH_MAX) {
                error = tag_too_long(length);
            } else {
                const std::string tag = sq_trans_take(transaction, 2, SQ_QNP4_WIDTH_MAX);
                sq_blob_tag_set(target_tag, tag.data(), tag.size());
            }
        }
        // Skipped after any error, including an overlong tag, as the server sends observations
        // only for a replication that succeeded.
        if (error == nullptr && observe != nullptr)
            error = sq_trans_observe_receive(transaction, 3, observe);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        error = es_keep_first(error, sq_trans_exception_error(transaction));
    }
    return error;
}

int32_t sq_trans_replicate_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                       sq_client_t *remote) {
    tl_observe_t *observe = transact_get_observe(transaction);
    sq_blob_tag_t source;
    // Initialised before the `try`, so that the handler at the end can finalise it wherever the
    // exception came from.
    sq_blob_tag_init(&source, nullptr, 0);
    errstack_t *error = nullptr;
    try {
        tr_wait_end(transaction);
        // The peer may have agreed on fewer channels than the request has: reading one
        // beyond them would assert.
        if (transact_get_channel_count(transaction) <= 6) {
            sq_blob_tag_finalise(&source);
            return sq_trans_refuse_malformed(transaction, log, "Too few transaction channels for ReplicateBLOB.");
        }
        const uint64_t length = transact_get_available(transaction, 1);
        if (length > SQ_QNP4_WIDTH_MAX) {
            // A tag the 32-byte buffers cannot hold is refused, and the connection ends.
            (void)sq_trans_server_reply(transaction, log, tag_too_long(length), 0, 1);
            tr_end(transaction);
            tr_finish(transaction);
            sq_blob_tag_finalise(&source);
            return SQ_SERVER_RESULT_ABORT;
        }
        const std::string tag = sq_trans_take(transaction, 1, SQ_QNP4_WIDTH_MAX);
        sq_blob_tag_set(&source, tag.data(), tag.size());
        // An option that is absent reads as an empty text and takes its default: no observations,
        // compression on, reference counts updated, compaction not skipped, push and not pull.
        const std::string requested = sq_trans_take(transaction, 2, TEXT_MAX);
        const bool observations = !requested.empty() && requested == "RequestObservation";
        const bool skip_compression = sq_trans_take(transaction, 4, TEXT_MAX) == "DontCompress";
        const bool update = sq_trans_take(transaction, 3, TEXT_MAX) != "DontUpdateRefcounts";
        const bool option = sq_trans_take(transaction, 5, TEXT_MAX) == "Yes";
        const bool pull = sq_trans_take(transaction, 6, TEXT_MAX) == "Yes";
        sq_qnp_observe_start_time(observe);
        // Records the protocol of the onward connection, or SQ_QNP_NONE without one; this runs
        // before the check that a remote exists.
        sq_qnp_observe_set(observe,
                           sq_qnp_version_name(remote != nullptr ? sq_client_get_difference_protocol(remote)
                                                                 : SQ_QNP_NONE),
                           SQ_QNP_OBSERVE_VERSION);
        tl_observe_set_value(observe, "Update Reference Counts on Target", yes_no(update), 0);
        tl_observe_set_value(observe, "Skip Compression", yes_no(skip_compression), 0);
        sq_blob_tag_t result;
        sq_blob_tag_init(&result, nullptr, 0);
        // The NULL test must stay first, since `sq_client_is_connected` is asked about `remote`
        // next.
        if (remote == nullptr || !sq_client_is_connected(remote) || session == nullptr)
            error = es_create(SQ_ERROR_SESSION, "No remote session is open.");
        else if (pull)
            error = sq_handle_replicate_blob_pull(session, remote, log, &source, &result, observe, update,
                                                  skip_compression, option);
        else
            error = sq_handle_replicate_blob(session, remote, log, &source, &result, observe, update,
                                             skip_compression, option);
        int32_t outcome = SQ_SERVER_RESULT_OK;
        // A network error at this point comes from the onward connection, so it gets its own code
        // to set it apart from a loss of the client's connection. Other errors leave `outcome` at
        // OK: the client is told and its connection goes on.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_NETWORK) {
            es_set_code(error, SQ_ERROR_REPLICATION_NETWORK);
            outcome = SQ_SERVER_RESULT_ABORT;
        }
        // Sent before the error reply is written, so that a failure to send them can still be
        // reported there. `outcome` is no longer changed by it.
        if (error == nullptr && observations)
            error = sq_trans_observe_send(transaction, 3, observe);
        if (error != nullptr)
            push_failed(error, &source);
        // Writes the reply but leaves `error` with us; it is logged and freed further down. A NULL
        // `error` is the success reply.
        sq_trans_error_write(transaction, error, 0, 1);
        // Observations never set are not there to remove: that is no failure of the
        // replication, whose reply already went out.
        if (errstack_t *removed = sq_qnp_observe_remove_all(observe))
            es_destroy(removed);
        if (error != nullptr) {
            sq_trans_log_error(log, error);
            es_destroy(error);
            error = nullptr;
        } else {
            // The tag goes out only on success, matching the client, which reads channel 2 only
            // after an empty error reply.
            tr_write_end(transaction, 2, sq_blob_tag_get_data(&result), sq_blob_tag_get_length(&result));
        }
        sq_blob_tag_finalise(&result);
        tr_end(transaction);
        tr_finish(transaction);
        sq_blob_tag_finalise(&source);
        return outcome;
    } catch (const tl::TransactError &) {
        // The client's connection failed: no reply can be sent, but the observations are still
        // removed from the transaction's object.
        if (errstack_t *removed = sq_qnp_observe_remove_all(observe))
            es_destroy(removed);
        // A replication error that was still pending would be lost with the reply, so it is at
        // least logged.
        if (error != nullptr) {
            push_failed(error, &source);
            sq_trans_log_error(log, error);
            es_destroy(error);
        }
        sq_blob_tag_finalise(&source);
        // Passed on after our own cleanup, so that the caller learns that the transaction broke
        // and not merely that a replication failed.
        throw;
    }
}
