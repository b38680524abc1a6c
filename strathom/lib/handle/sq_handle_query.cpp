/*
 * Answers questions about one BLOB tag, choosing the route from the session's type: a local
 * session is served by the engine on its own transaction, a remote one through its client's
 * transaction. Both queries preset their outputs before they branch, so an early return leaves
 * defined values behind. The length query has a second remote route, which asks for all the
 * attributes and keeps only what it needs.
 */
#include "handle/sq_handle_query.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_query.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "handle/sq_session_handle.h"
#include "trans/sq_trans_query.h"

static constexpr const char *AS_MODULE = "sq_handle_query";

namespace {

// A false result can be read as remote, because another type fails the assertion first.
bool is_local(const sq_session_handle *session) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return false;
}

transact_t *remote_transaction(const sq_session_handle *session) {
    return sq_client_get_transaction(sq_session_handle_get_client(session));
}

}  // namespace

errstack_t *sq_handle_query_blob(sq_session_handle *session, log_t *log, const void *tag, uint64_t tag_length,
                                 uint32_t *references, uint64_t *length, uint32_t *flags, uint32_t summary[3],
                                 uint64_t *extra) {
    *references = 0;
    *length = 0;
    *flags = 0;
    summary[0] = summary[1] = summary[2] = 0;
    *extra = UINT64_MAX;
    // The remote call carries the tag's length along, so the width comparison below applies to the
    // local route only.
    if (!is_local(session))
        return sq_trans_query_blob_client(remote_transaction(session), tag, tag_length, references, length, flags,
                                          summary, extra);
    // The engine reads exactly the store's tag width from `tag`.
    if (tag_length != sq_session_handle_get_tag_length(session))
        return es_create(SQ_ERROR_TAG_LENGTH, "BLOB tag sizes do not match.");
    return sq_query_blob_attributes(sq_session_handle_get_transaction(session), log, tag, references, length, flags,
                                    &summary[0], &summary[1], &summary[2], extra);
}

errstack_t *sq_handle_query_blob_length(sq_session_handle *session, log_t *log, const void *tag, bool *exists,
                                        uint64_t *length) {
    *exists = false;
    *length = 0;
    if (is_local(session))
        return sq_query_blob_exists(sq_session_handle_get_transaction(session), log, tag, exists, length);
    // The function takes no length, so `tag` has to point to at least this many bytes: with a
    // session width of 32, 32 bytes are passed on.
    const uint64_t width = sq_session_handle_get_tag_length(session);
    if (sq_session_handle_has_server_feature(session, SQ_SERVER_FEATURES_QUERY_BLOB_LENGTH))
        return sq_trans_query_blob_length_client(remote_transaction(session), tag, width, exists, length);
    uint32_t references = 0, flags = 0, summary[3] = {0, 0, 0};
    uint64_t extra = 0;
    errstack_t *error = sq_trans_query_blob_client(remote_transaction(session), tag, width, &references, length,
                                                   &flags, summary, &extra);
    // `*exists` is still false here; clearing the length, which the query may already have
    // written, completes the "not found" pair.
    if (error != nullptr) {
        *length = 0;
        return error;
    }
    *exists = references > 0;
    return nullptr;
}
