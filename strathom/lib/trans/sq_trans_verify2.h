// "Verify2": a store verify run on a thread of the server while its connection thread
// watches for the client's cancellation. The client sends the skip-compaction option
// ("Yes"/"No") on channel 3, the cluster list ("%u," ... "%u") on channel 4 only when it
// has one, and the action set as decimal text on channel 1; a single 'C' on channel 2
// cancels. The server ends channel 2 after the status text, the error travels on
// channels 0 and 1.
//
// The client half runs on the caller's thread. The server half runs on the
// connection's server thread and starts one thread "Verify" per request, joined before
// it returns. Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_session_handle;
struct transact_t;

// The whole client: request, polling every 250 ms until the server ended channel 2,
// cancellation when the library starts terminating, then the result. `*status` is 2
// until the server answered.
[[nodiscard]] errstack_t *sq_trans_verify2_run(transact_t *transaction, uint32_t action, bool skip_compact,
                                               const array_t *clusters, uint32_t *status);
// The request alone (no EOT). `clusters`: u32 numbers, may be NULL or empty.
[[nodiscard]] errstack_t *sq_trans_verify2_client(transact_t *transaction, uint32_t action, bool skip_compact,
                                                  const array_t *clusters);
// True while the server has not ended channel 2. Raises tl::TransactError.
bool sq_trans_verify2_running(transact_t *transaction);
// Sends the cancel byte.
[[nodiscard]] errstack_t *sq_trans_verify2_cancel(transact_t *transaction);
// EOT, the server's EOT, its error and status text.
[[nodiscard]] errstack_t *sq_trans_verify2_finish(transact_t *transaction, uint32_t *status);

// Server half: SQ_SERVER_RESULT_OK after a verify; SQ_SERVER_RESULT_ABORT after
// refusing an action or cluster list it cannot read (answered with code 8 and status
// "Error").
int32_t sq_trans_verify2_server(transact_t *transaction, log_t *log, sq_session_handle *session);
