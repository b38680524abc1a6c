/*
 * Reserves a session for one operation at a time through its state field. A successful enter must
 * be paired with one leave, or the session stays refused to later operations.
 */
#include "dstx2_operation.h"

#include "handle/sq_session_handle.h"
#include "threads/tl_mutex_hold.h"

uint32_t dstx2_operation_enter(const char *name, dstx_session *session, char **text) {
    // Has to come first: the next line already reads the mutex out of the session.
    if (uint32_t status = dstx2_api_check_session(name, session, text)) return status;
    tl_mutex_hold hold(session->mutex);
    // Checked again under the mutex: two creates may race for one started session.
    if (uint32_t status = dstx2_api_check_session_started(name, session, text)) return status;
    session->state = DSTX_SESSION_IN_OPERATION;
    return 0;
}

void dstx2_operation_leave(dstx_session *session) {
    tl_mutex_hold hold(session->mutex);
    // Set without looking at the current state, so call this only after a successful enter.
    session->state = DSTX_SESSION_STARTED;
}

uint32_t dstx2_operation_check_tag(const char *name, const dstx_session *session, const dstx_tag *tag, char **text) {
    if (uint32_t status = dstx2_api_check_parameter(name, tag, "tag", text)) return status;
    const uint64_t width = sq_session_handle_get_tag_length(session->session_handle);
    if (DSTX2_TAG_LENGTH(tag) == width) return 0;
    dstx2_api_report_error(text, "%s() failed: Tag length %u does not match the repository's tag length %llu.", name,
                           static_cast<unsigned>(DSTX2_TAG_LENGTH(tag)), static_cast<unsigned long long>(width));
    return DSTX2_STATUS_INVALID_TAG_FORMAT;
}
