// "VerifyCluster": verifies one cluster of a remote session's store, waiting for the
// result or only queueing it. The client sends the action (decimal text) on channel 2,
// the cluster number on channel 1 and the wait option ("Yes"/"No") on channel 3; the
// server answers the error on channels 0 and 1 and the status text ("OK", "Corrupt",
// "Error", "Requested") on channel 2.
//
// The client half runs on the caller's thread, the server half on the connection's
// server thread. Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;
struct transact_t;

// `*status` is 2 until the server answered.
[[nodiscard]] errstack_t *sq_trans_verify_cluster_client(transact_t *transaction, uint32_t action, uint32_t cluster,
                                                         bool wait, uint32_t *status);
// Server half: SQ_SERVER_RESULT_OK, SQ_SERVER_RESULT_FAILED after an error reply, or
// SQ_SERVER_RESULT_ABORT without a reply for a request it cannot read (an action other
// than Cluster or Cluster (fast), a wait option other than "Yes"/"No", a cluster
// number that is not a u32).
int32_t sq_trans_verify_cluster_server(transact_t *transaction, log_t *log, sq_session_handle *session);
