// "DeleteBLOB": lowers the references of one BLOB of a remote session's store. The
// client writes the tag, the reference count (0: every reference), the
// compaction-optional and wait flags; the server answers with the error reply on
// channels 0 and 1 and, on success, the delete's operation statistics on channel 2.
//
// The client half runs on the caller's thread, the server half on the connection's
// server thread; a transaction is used by one thread at a time. Returned error stacks
// are the caller's. The server half raises tl::TransactError when the package fails.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_client_t;
struct sq_delete_request_t;
struct sq_operation_statistics_t;
struct sq_session_handle;
struct transact_t;

// Deletes `request->count` references of the tag, or every reference with `all`.
// `statistics` is checked and cleared first; it is filled only when the server has
// the delete-statistics feature and sent the record. A lost connection is 10021.
[[nodiscard]] errstack_t *sq_trans_delete_blob_client(sq_client_t *client, bool all,
                                                      const sq_delete_request_t *request,
                                                      sq_operation_statistics_t *statistics);
[[nodiscard]] errstack_t *sq_trans_delete_blob_count_client(sq_client_t *client, const sq_delete_request_t *request,
                                                            sq_operation_statistics_t *statistics);
[[nodiscard]] errstack_t *sq_trans_delete_blob_all_client(sq_client_t *client, const sq_delete_request_t *request,
                                                          sq_operation_statistics_t *statistics);

// Server half on the connection's session: SQ_SERVER_RESULT_OK after the error reply;
// SQ_SERVER_RESULT_ABORT without any reply when the count is not 4 bytes or the tag
// is not the session's tag width (the store is not touched then).
int32_t sq_trans_delete_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session);
