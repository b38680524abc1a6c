/*
 * Passes a sub-tree defragmentation to the BLOB tree code for a local session or to the server for
 * a remote one.
 */
#include "handle/sq_handle_defrag.h"

#include "base/assertion.h"
#include "blob/sq_blob_tree.h"
#include "engine/sq_client.h"
#include "engine/sq_trans_status.h"
#include "handle/sq_session_handle.h"

static constexpr const char *AS_MODULE = "sq_handle_defrag";

errstack_t *sq_session_handle_defrag(sq_session_handle *session, log_t *log, uint32_t subtree) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return sq_blob_tree_defrag_sub_tree(sq_session_handle_get_transaction(session), log, subtree);
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    // The remote request carries the sub-tree number as a signed 32-bit value; `log` is not used
    // on this path.
    return sq_trans_defrag(sq_client_get_transaction(sq_session_handle_get_client(session)),
                           static_cast<int32_t>(subtree));
}
