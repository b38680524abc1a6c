/*
 * Replicates one BLOB from a session's store to a target strathom and reports the tag it has
 * there. A remote session turns the options into flags and sends them to its server in one
 * exchange; a local session runs the QNP4 exchange from here on the target client's transaction.
 * The local run checks its preconditions, then creates a request that carries the options in and
 * brings the error, the outcome and the target tag back, then closes the transaction and logs the
 * result. Push and pull share this path and differ mainly in how the exchange is opened.
 */
#include "handle/sq_handle_replicate.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_tag_width.h"
#include "engine/sq_client.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "engine/sq_trans.h"
#include "handle/sq_replicate_request.h"
#include "handle/sq_session_handle.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_client.h"
#include "qnp4/sq_qnp4_replicate.h"
#include "settings/sq_settings.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_replicate_log.h"

static constexpr const char *AS_MODULE = "sq_handle_replicate";

namespace {

errstack_t *no_pull() {
    return es_create(SQ_ERROR_UNSUPPORTED, "Replicate pull feature is not supported by remote server.");
}

// A client with no feature set counts as lacking the feature, so a pull is refused and not
// attempted.
bool has_pull(const sq_client_t *client) {
    const sq_server_features_t *features = sq_client_get_server_features(client);
    return features != nullptr && sq_server_features_has(features, SQ_SERVER_FEATURES_REPLICATE_PULL);
}

errstack_t *remote(sq_session_handle *session, sq_blob_tag_t *target_tag, tl_observe_t *observe, const sq_blob_tag_t *source,
                   bool pull, bool update_references, bool skip_compression, bool skip_compaction) {
    // For a remote session the pull feature is looked up on the session's own server, which
    // receives the request; a local session looks it up on the target.
    if (pull && !has_pull(sq_session_handle_get_client(session)))
        return no_pull();
    // `update_references` is inverted on its way into the flags, while the other options map
    // directly. A pull with `update_references` false, `skip_compression` false and
    // `skip_compaction` true gives DONT_UPDATE_REFERENCES, SKIP_COMPACTION and PULL.
    uint32_t flags = 0;
    if (!update_references)
        flags |= SQ_REPLICATE_DONT_UPDATE_REFERENCES;
    if (skip_compression)
        flags |= SQ_REPLICATE_DONT_COMPRESS;
    if (skip_compaction)
        flags |= SQ_REPLICATE_SKIP_COMPACTION;
    if (pull)
        flags |= SQ_REPLICATE_PULL;
    return sq_trans_replicate_blob_client(sq_client_get_transaction(sq_session_handle_get_client(session)), flags,
                                          source, target_tag, observe);
}

}  // namespace

// Runs the exchange for a local session. It does not test for the pull feature itself, so a caller
// that passes `pull` as true must have done so, as sq_handle_replicate_blob_pull does.
errstack_t *sq_handle_replicate(sq_session_handle *session, sq_client_t *target, log_t *log, const sq_blob_tag_t *source,
                                sq_blob_tag_t *target_tag, tl_observe_t *observe, bool pull, bool update_references,
                                bool skip_compression, bool skip_compaction) {
    const sq_settings *target_settings = sq_client_get_settings(target);
    TL_ASSERT(target_settings != nullptr, "NULL remote settings.");
    const sq_settings *settings = sq_session_handle_get_settings(session);
    if (errstack_t *error = sq_blob_tag_check_width(source, settings))
        return error;
    // The ids are compared, not the connections, so a client that leads back to the session's own
    // strathom is caught as well.
    if (sq_settings_get_id(settings) == sq_settings_get_id(target_settings)) {
        errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #%s.", "4C0E91A7");
        es_push(error, "The source and destination strathoms must not be the same.\n");
        return error;
    }
    // These refusals come before the request is created, so they can return directly; from its
    // creation on, the code must run through to the destroy call at the end.
    const int32_t protocol = sq_client_get_difference_protocol(target);
    if (protocol != SQ_QNP_4)
        return es_create(SQ_ERROR_UNSUPPORTED, "Replication needs the QNP4 differencing protocol with the target.");
    transact_t *transaction = sq_client_get_transaction(target);
    const sq_server_features_t *features = sq_client_get_server_features(target);
    const bool patterns = features != nullptr && sq_server_features_has(features, SQ_SERVER_FEATURES_PATTERN_CHUNKLETS);
    // The request receives the complement of the target's compression set: a bit that is 0 in the
    // set arrives as 1, so low bits 0101 become 1010.
    sq_replicate_request *request =
        sq_replicate_request_create(sq_blob_tag_get_data(source), sq_blob_tag_get_length(source),
                                    ~sq_client_get_compression_set(target), skip_compression ? 1 : 0,
                                    update_references ? 1 : 0, patterns ? 1 : 0);
    errstack_t *error = nullptr;
    try {
        // No result is taken from the open calls. A failure is read from the request afterwards or
        // arrives as a TransactError.
        if (pull)
            sq_qnp4_client_open_pull(session, target, request, skip_compaction, log, observe);
        else
            sq_qnp4_client_open_for_replicate(session, target, request, skip_compaction, log, observe);
        error = sq_replicate_request_get_error(request);
        // A push can come back without an error and still not have started; without this test it
        // would go on to close the transaction and be logged as a success. A pull is not held to
        // it.
        if (error == nullptr && !pull && !sq_replicate_request_started(request))
            error = es_create(SQ_ERROR_SESSION, "Unable to start replication");
        // The QNP4 transaction ends here on both sides once the exchange is over.
        if (error == nullptr)
            error = transact_end(transaction);
        // End, wait and finish run in this order, and each is skipped once an earlier step has
        // failed, so the first error is the one kept.
        if (error == nullptr)
            error = transact_wait_end(transaction);
        if (error == nullptr)
            error = transact_finish(transaction);
    } catch (const tl::TransactError &) {
        // Handling the exception here turns it into an error stack and lets control reach the
        // release of the request below.
        error = es_keep_first(error, sq_trans_exception_error(transaction));
        es_push(error, "Unhanded exception.");
    }
    // A failure of the connection to the target is a lost connection, whatever the
    // step that met it.
    if (error != nullptr && transact_has_error(transaction) && es_get_code(error) != SQ_ERROR_NETWORK)
        sq_trans_network_error(&error);
    // `target_tag` is written only on success, so after a failure it holds what the caller put
    // there. The tag and the outcome are read from the request, which is why this block must come
    // before its destruction.
    if (error == nullptr) {
        const sq_blob_tag_t *result = sq_replicate_request_get_target_tag(request);
        sq_blob_tag_set(target_tag, sq_blob_tag_get_data(result), sq_blob_tag_get_length(result));
        sq_trans_replicate_log_blob(sq_session_handle_get_host_strathom(session), log, transaction, pull, false,
                                    request->outcome != SQ_REPLICATE_SETTLED_BY_TAG, sq_blob_tag_get_data(source),
                                    sq_blob_tag_get_data(result), target_settings, nullptr);
    }
    sq_replicate_request_destroy(request);
    return error;
}

errstack_t *sq_handle_replicate_blob(sq_session_handle *session, sq_client_t *target, log_t *log,
                                     const sq_blob_tag_t *source, sq_blob_tag_t *target_tag, tl_observe_t *observe,
                                     bool update_references, bool skip_compression, bool skip_compaction) {
    // With a remote session `target` and `log` go unused: the exchange runs on the session's own
    // client connection.
    if (sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return sq_handle_replicate(session, target, log, source, target_tag, observe, false, update_references,
                                   skip_compression, skip_compaction);
    return remote(session, target_tag, observe, source, false, update_references, skip_compression, skip_compaction);
}

errstack_t *sq_handle_replicate_blob_pull(sq_session_handle *session, sq_client_t *target, log_t *log,
                                          const sq_blob_tag_t *source, sq_blob_tag_t *target_tag,
                                          tl_observe_t *observe, bool update_references, bool skip_compression,
                                          bool skip_compaction) {
    if (sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        return remote(session, target_tag, observe, source, true, update_references, skip_compression,
                      skip_compaction);
    // Tested before any exchange with the target starts, and on the target's client, since a local
    // session has no server of its own to ask.
    if (!has_pull(target))
        return no_pull();
    return sq_handle_replicate(session, target, log, source, target_tag, observe, true, update_references,
                               skip_compression, skip_compaction);
}
