/*
 * Turns a delete request on a session into an engine call for a local session or a client request
 * for a remote one. Both remote deletes share one helper and differ only in its `all` flag.
 */
#include "handle/sq_handle_delete.h"

#include "base/assertion.h"
#include "blob/sq_delete.h"
#include "engine/sq_statistics.h"
#include "handle/sq_session_handle.h"
#include "trans/sq_trans_delete.h"

static constexpr const char *AS_MODULE = "sq_handle_delete";

namespace {

// False means remote, since any other type asserts first.
bool is_local(const sq_session_handle *session) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return false;
}

// The remote half always reports into a record; a caller without one gets a scratch.
errstack_t *remote(sq_session_handle *session, bool all, const sq_delete_request_t *request,
                   sq_operation_statistics_t *statistics) {
    // Lives on the stack for the length of the call; its counts are dropped when the caller passed
    // a record of its own or none.
    sq_operation_statistics_t scratch;
    sq_operation_statistics_init(&scratch);
    return sq_trans_delete_blob_client(sq_session_handle_get_client(session), all, request,
                                       statistics != nullptr ? statistics : &scratch);
}

}  // namespace

errstack_t *sq_handle_delete_blob(sq_session_handle *session, log_t *log, const sq_delete_request_t *request,
                                  sq_operation_statistics_t *statistics) {
    // `statistics` is passed on unchanged here, so it may reach the engine as NULL, unlike on the
    // remote path.
    if (is_local(session))
        return sq_delete_blob_references(sq_session_handle_get_transaction(session), log, request, statistics);
    return remote(session, false, request, statistics);
}

errstack_t *sq_handle_delete_blob_all(sq_session_handle *session, log_t *log, const sq_delete_request_t *request,
                                      sq_operation_statistics_t *statistics) {
    if (is_local(session))
        return sq_delete_blob_all(sq_session_handle_get_transaction(session), log, request, statistics);
    return remote(session, true, request, statistics);
}
