#include "handle/sq_handle_verify.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "handle/sq_session_handle.h"

static constexpr const char *AS_MODULE = "sq_handle_verify";

namespace {

errstack_t *missing(const sq_session_handle *session, const char *remote) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return es_create(SQ_ERROR_UNSUPPORTED, "The verify driver of a local Strathom is not available in this build.");
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type!");
    return es_create(SQ_ERROR_UNSUPPORTED, "The \"%s\" transaction is not available in this build.", remote);
}

}  // namespace

errstack_t *sq_handle_verify(sq_session_handle *session, log_t *, uint32_t, bool, const array_t *, uint32_t *result) {
    *result = 0;
    return missing(session, "Verify");
}

errstack_t *sq_handle_verify_blob(sq_session_handle *session, log_t *, const void *, uint64_t, bool *valid) {
    *valid = false;
    return missing(session, "VerifyBLOB");
}

errstack_t *sq_handle_verify_cluster(sq_session_handle *session, log_t *, uint32_t, bool, bool, uint32_t *result) {
    *result = 0;
    return missing(session, "VerifyCluster");
}
