// Defragmentation of one BLOB sub-tree asked through a session: into the engine for a
// local session (on the session's transaction), over the "defrag" transaction for a
// remote one. Runs on the caller's thread; the returned error stack is the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;

// NULL or the engine's or the server's error. Another session type asserts "Invalid
// handle type!" (module "sq_handle_defrag").
[[nodiscard]] errstack_t *sq_session_handle_defrag(sq_session_handle *session, log_t *log, uint32_t subtree);
