// Querying one BLOB of a session's store: the engine's queries on the session's
// transaction for a local session, "QueryBLOB" / "QueryBLOBLength" for a remote one
// (trans/sq_trans_query.h). Runs on the caller's thread; the returned error stack is
// the caller's. Another session type asserts "Invalid handle type!" (module
// "sq_handle_query").
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;

// The attributes of the tag (`tag_length` bytes). Every output is 0 (`extra` all
// ones) unless the query succeeded. Locally a tag of another width than the store's is
// 10018 "BLOB tag sizes do not match.".
[[nodiscard]] errstack_t *sq_handle_query_blob(sq_session_handle *session, log_t *log, const void *tag,
                                               uint64_t tag_length, uint32_t *references, uint64_t *length,
                                               uint32_t *flags, uint32_t summary[3], uint64_t *extra);
// Whether the tag (of the session's tag width) exists and its length. A server without
// the length query answers through "QueryBLOB": it exists when its reference count is
// above 0.
[[nodiscard]] errstack_t *sq_handle_query_blob_length(sq_session_handle *session, log_t *log, const void *tag,
                                                      bool *exists, uint64_t *length);
