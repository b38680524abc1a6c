/*
 * Flushes or empties a session's store, in the local transaction or by a request to the server,
 * after fitting the flags to what that server supports.
 */
#include "handle/sq_session_flush.h"

#include "base/assertion.h"
#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "handle/sq_session_handle.h"
#include "maintenance/sq_flush.h"
#include "trans/sq_trans_flush.h"

static constexpr const char *AS_MODULE = "sq_session_flush";

errstack_t *sq_session_flush(sq_session_handle *session, uint32_t types, bool empty, log_t *log) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return sq_flush_in_transaction(sq_session_handle_get_transaction(session), types, empty, log);
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type");
    // Only the one flag is swapped: a request for Blob Tree All plus another structure goes out as
    // Blob Tree plus that structure.
    if ((types & SQ_FLUSH_BLOB_TREE_ALL) != 0 &&
        !sq_session_handle_has_server_feature(session, SQ_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL))
        types = (types & ~SQ_FLUSH_BLOB_TREE_ALL) | SQ_FLUSH_BLOB_TREE;
    return sq_trans_flush_client(sq_client_get_transaction(sq_session_handle_get_client(session)), types, empty);
}
