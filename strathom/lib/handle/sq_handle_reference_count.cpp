/*
 * Adds references to a stored BLOB by handing the call to the engine's parsed store or to the
 * remote transaction, depending on the session's type.
 */
#include "handle/sq_handle_reference_count.h"

#include "base/assertion.h"
#include "blob/sq_store_parsed.h"
#include "engine/sq_statistics.h"
#include "handle/sq_session_handle.h"
#include "trans/sq_trans_store_parsed.h"

static constexpr const char *AS_MODULE = "sq_handle_reference_count";

errstack_t *sq_handle_increment_reference_count(sq_session_handle *session, log_t *log, const void *tag,
                                                uint64_t tag_length, uint32_t count, bool accept_corrupt, bool verbose,
                                                bool force_header, sq_operation_statistics_t *statistics) {
    const uint32_t type = sq_session_handle_get_type(session);
    // The local call takes no length, so `tag_length` matters only on the remote route; `log`,
    // `verbose` and `force_header` in turn matter only here.
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return sq_store_parsed_increment_tag(sq_session_handle_get_transaction(session), log, tag, count,
                                             accept_corrupt, verbose, force_header, statistics);
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    // The remote half carries only the count and the accept-corrupt flag; it always
    // reports into a record, so a caller without one gets a scratch.
    sq_operation_statistics_t scratch;
    // Prepared even when the caller brought a record, in which case it goes unused. Without one,
    // the figures gathered here are dropped on return.
    sq_operation_statistics_init(&scratch);
    return sq_trans_store_parsed_tag_client(sq_session_handle_get_client(session), tag, tag_length, count,
                                            accept_corrupt, statistics != nullptr ? statistics : &scratch);
}
