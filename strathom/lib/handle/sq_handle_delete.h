// Deleting BLOB references through a session: into the engine's delete on the
// session's transaction for a local session, over "DeleteBLOB" for a remote one
// (trans/sq_trans_delete.h). Runs on the caller's thread; the returned error stack is
// the caller's. Another session type asserts "Invalid handle type!" (module
// "sq_handle_delete").
#pragma once

struct errstack_t;
struct log_t;
struct sq_delete_request_t;
struct sq_operation_statistics_t;
struct sq_session_handle;

// Deletes `request->count` references of the tag. `statistics` (may be NULL locally)
// receives the delete's byte counts.
[[nodiscard]] errstack_t *sq_handle_delete_blob(sq_session_handle *session, log_t *log,
                                                const sq_delete_request_t *request,
                                                sq_operation_statistics_t *statistics);
// Deletes every reference of the tag.
[[nodiscard]] errstack_t *sq_handle_delete_blob_all(sq_session_handle *session, log_t *log,
                                                    const sq_delete_request_t *request,
                                                    sq_operation_statistics_t *statistics);
