#include "handle/sq_handle_replicate.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_tag_width.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "handle/sq_session_handle.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_handle_replicate";

namespace {

errstack_t *no_pull() {
    return es_create(SQ_ERROR_UNSUPPORTED, "Replicate pull feature is not supported by remote server.");
}

bool has_pull(const sq_client_t *client) {
    const sq_server_features_t *features = sq_client_get_server_features(client);
    return features != nullptr && sq_server_features_has(features, SQ_SERVER_FEATURES_REPLICATE_PULL);
}

errstack_t *remote(sq_session_handle *session, bool pull) {
    if (pull && !has_pull(sq_session_handle_get_client(session)))
        return no_pull();
    return es_create(SQ_ERROR_UNSUPPORTED, "The \"ReplicateBLOB\" transaction is not available in this build.");
}

}  // namespace

errstack_t *sq_handle_replicate(sq_session_handle *session, sq_client_t *target, log_t *, const sq_blob_tag_t *source,
                                sq_blob_tag_t *, tl_observe_t *, bool pull, bool, bool) {
    const sq_settings *target_settings = sq_client_get_settings(target);
    TL_ASSERT(target_settings != nullptr, "NULL remote settings.");
    const sq_settings *settings = sq_session_handle_get_settings(session);
    if (errstack_t *error = sq_blob_tag_check_width(source, settings))
        return error;
    if (sq_settings_get_id(settings) == sq_settings_get_id(target_settings)) {
        errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #%s.", "4C0E91A7");
        es_push(error, "The source and destination strathoms must not be the same.\n");
        return error;
    }
    return es_create(SQ_ERROR_UNSUPPORTED, "QNP4 replication %s is not available in this build.",
                     pull ? "pull" : "push");
}

errstack_t *sq_handle_replicate_blob(sq_session_handle *session, sq_client_t *target, log_t *log,
                                     const sq_blob_tag_t *source, sq_blob_tag_t *target_tag, tl_observe_t *observe,
                                     bool, bool skip_compression, bool skip_compaction) {
    if (sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return sq_handle_replicate(session, target, log, source, target_tag, observe, false, skip_compression,
                                   skip_compaction);
    return remote(session, false);
}

errstack_t *sq_handle_replicate_blob_pull(sq_session_handle *session, sq_client_t *target, log_t *log,
                                          const sq_blob_tag_t *source, sq_blob_tag_t *target_tag,
                                          tl_observe_t *observe, bool, bool skip_compression, bool skip_compaction) {
    if (sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        return remote(session, true);
    if (!has_pull(target))
        return no_pull();
    return sq_handle_replicate(session, target, log, source, target_tag, observe, true, skip_compression,
                               skip_compaction);
}
