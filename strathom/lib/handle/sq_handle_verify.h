// Verification through a session: a whole store, one BLOB or one cluster. A local
// session runs the store's verify driver in its transaction; a remote one runs the
// verify transactions ("Verify2" when the server announces it, else "Verify";
// "VerifyBLOB"; "VerifyCluster"). Another session type asserts "Invalid handle type!"
// (module "sq_handle_verify"). Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_session_handle;

// `*result`: 0 OK, 1 corrupt, 2 error (set to 2 first). `clusters`: u32 numbers or NULL.
[[nodiscard]] errstack_t *sq_handle_verify(sq_session_handle *session, log_t *log, uint32_t actions,
                                           bool skip_compact, const array_t *clusters, uint32_t *result);
// `*valid` is set to false first. A tag of another length than the session's is
// code 10018.
[[nodiscard]] errstack_t *sq_handle_verify_blob(sq_session_handle *session, log_t *log, const void *tag,
                                                uint64_t tag_length, bool *valid);
// `action`: Cluster (4096) or Cluster (fast) (8192). `*result` as for a store verify,
// or 3 when the cluster was only queued (`wait` false); set to 2 first.
[[nodiscard]] errstack_t *sq_handle_verify_cluster(sq_session_handle *session, log_t *log, uint32_t action,
                                                   uint32_t cluster, bool wait, uint32_t *result);
