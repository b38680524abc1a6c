/*
 * Routes the verify of a store, a BLOB or a cluster by the session's kind: a remote session sends
 * a request through its client's transaction, a local one runs the verify driver in the session's
 * own transaction. Each entry point first sets its output to the pessimistic value, 2 or false, so
 * an early error return leaves no stale answer behind. Only a local call checks its arguments here
 * before the work starts.
 */
#include "handle/sq_handle_verify.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "maintenance/sq_verify.h"
#include "maintenance/sq_verify_cluster.h"
#include "trans/sq_trans_verify.h"
#include "trans/sq_trans_verify2.h"
#include "trans/sq_trans_verify_cluster.h"

static constexpr const char *AS_MODULE = "sq_handle_verify";

namespace {

// sq_session_handle_get_type checks the handle first, so NULL or a bad magic asserts before any
// branch is taken.
bool is_local(const sq_session_handle *session) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return false;
}

// For remote sessions only: sq_session_handle_get_client asserts on a local one, so call this
// after is_local has returned false.
transact_t *transaction_of(const sq_session_handle *session) {
    return sq_client_get_transaction(sq_session_handle_get_client(session));
}

}  // namespace

errstack_t *sq_handle_verify(sq_session_handle *session, log_t *log, uint32_t actions, bool skip_compact,
                             const array_t *clusters, uint32_t *result) {
    *result = 2;
    if (!is_local(session)) {
        if (sq_session_handle_has_server_feature(session, SQ_SERVER_FEATURES_VERIFY2))
            return sq_trans_verify2_run(transaction_of(session), actions, skip_compact, clusters, result);
        // The older request carries neither option, so both are logged and dropped; the verify
        // still goes out with `actions` alone and the caller gets no error.
        if (skip_compact)
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "The verify skip compact flag is not supported by this server. Ignoring.");
        if (clusters != nullptr)
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "The chunklet references verify with specific clusters is not supported by this server. "
                       "Ignoring.");
        return sq_trans_verify_client(transaction_of(session), actions, result);
    }
    // The driver asserts on actions it does not know; a peer's request must be refused.
    if (!sq_verify_actions_valid(actions))
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid verify actions %u.", actions);
    // The driver reports through an int; starting at 2 keeps the answer at "error" if it fails
    // before setting one, since the value is copied out in either case.
    int status = 2;
    errstack_t *error =
        sq_verify_pool(sq_session_handle_get_transaction(session), log, actions, skip_compact, clusters, &status);
    *result = static_cast<uint32_t>(status);
    return error;
}

errstack_t *sq_handle_verify_blob(sq_session_handle *session, log_t *log, const void *tag, uint64_t tag_length,
                                  bool *valid) {
    *valid = false;
    if (!is_local(session))
        return sq_trans_verify_blob_client(transaction_of(session), tag, tag_length, valid);
    // sq_verify_blob takes no length, so the width must match here: with a session width of 32, a
    // 20-byte tag is refused and `*valid` stays false.
    const uint64_t width = sq_session_handle_get_tag_length(session);
    if (tag_length != width)
        return es_create(SQ_ERROR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %llu characters.",
                         static_cast<unsigned long long>(width));
    return sq_verify_blob(sq_session_handle_get_transaction(session), log, static_cast<const uint8_t *>(tag), valid);
}

errstack_t *sq_handle_verify_cluster(sq_session_handle *session, log_t *log, uint32_t action, uint32_t cluster,
                                     bool wait, uint32_t *result) {
    *result = 2;
    if (!is_local(session))
        return sq_trans_verify_cluster_client(transaction_of(session), action, cluster, wait, result);
    if (!sq_verify_cluster_action_valid(static_cast<int32_t>(action)))
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid or unsupported actions %u.", action);
    // With `wait` false, the 3 for a cluster that was only queued comes back this way too, so a
    // nonzero result is not always a failure.
    int status = 2;
    errstack_t *error =
        sq_verify_cluster(sq_session_handle_get_transaction(session), log, static_cast<int32_t>(action), cluster,
                          wait, &status);
    *result = static_cast<uint32_t>(status);
    return error;
}
