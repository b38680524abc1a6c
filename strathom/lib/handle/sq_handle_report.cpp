#include "handle/sq_handle_report.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "handle/sq_session_handle.h"
#include "text/misc.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_handle_report";

namespace {

bool is_local(const sq_session_handle *session) {
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    return false;
}

errstack_t *missing(const char *what) {
    return es_create(SQ_ERROR_UNSUPPORTED, "%s is not available in this build.", what);
}

}  // namespace

errstack_t *sq_handle_report(sq_session_handle *session, log_t *, uint32_t, sq_report_t *) {
    return missing(is_local(session) ? "The report generator of a local Strathom" : "The \"Report\" transaction");
}

errstack_t *sq_handle_report_connections(sq_session_handle *session, o_stream_t *) {
    if (is_local(session))
        return es_create(SQ_HANDLE_REPORT_NO_SERVER,
                         "Connections report should be run for DSTX server. There is no server in local mode.");
    return missing("The \"ConnectionsReport\" transaction");
}

errstack_t *sq_handle_report_blob(sq_session_handle *session, o_stream_t *, const char *tag_text, log_t *) {
    const bool local = is_local(session);
    rope_t *tag = rope_create("");
    errstack_t *error = nullptr;
    if (tag_text != nullptr && tag_text[0] != '\0')
        if (const char *message = misc_hextobin(tag_text, std::strlen(tag_text), tag))
            error = es_create(-1, "Invalid BLOB tag: [%s] -> %s", tag_text, message);
    if (error == nullptr && local && rope_get_length(tag) != 0 &&
        rope_get_length(tag) != sq_session_handle_get_tag_length(session))
        error = es_create(-1, "BLOB tag sizes do not match.");
    rope_destroy(tag);
    if (error != nullptr)
        return error;
    return missing(local ? "The BLOBs report of a local Strathom" : "The remote BLOBs report");
}
