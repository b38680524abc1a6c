// Verification through a session: a whole store, one BLOB or one cluster. Neither the
// verify driver of a local Strathom nor the remote verify transactions are part of this
// build yet: every branch answers code 7 naming what is missing, never success, and
// leaves its result cleared. Another session type asserts "Invalid handle type!"
// (module "sq_handle_verify"). Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_session_handle;

// `*result` is set to 0 first.
[[nodiscard]] errstack_t *sq_handle_verify(sq_session_handle *session, log_t *log, uint32_t actions,
                                           bool skip_compact, const array_t *clusters, uint32_t *result);
// `*valid` is set to false first.
[[nodiscard]] errstack_t *sq_handle_verify_blob(sq_session_handle *session, log_t *log, const void *tag,
                                                uint64_t tag_length, bool *valid);
// `*result` is set to 0 first.
[[nodiscard]] errstack_t *sq_handle_verify_cluster(sq_session_handle *session, log_t *log, uint32_t cluster,
                                                   bool first_flag, bool second_flag, uint32_t *result);
