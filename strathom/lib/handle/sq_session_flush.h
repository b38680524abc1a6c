// Flushing a session's store: `sq_flush_in_transaction` on the session's transaction
// for a local session, "Flush" for a remote one (trans/sq_trans_flush.h). Runs on the
// caller's thread; the returned error stack is the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;

// Flushes (or with `empty` empties) the structures of `types` (maintenance/sq_flush.h).
// A server without the "Blob Tree All" feature flushes "Blob Tree" in its place.
// Another session type asserts "Invalid handle type" (module "sq_session_flush").
[[nodiscard]] errstack_t *sq_session_flush(sq_session_handle *session, uint32_t types, bool empty, log_t *log);
