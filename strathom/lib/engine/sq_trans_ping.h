// "Ping" (kind 9): a client checks that a server is alive and not terminating. The
// client writes "Ping" on channel 0; the server answers with the error reply on
// channels 0 and 1, whose only possible error is the termination check (10017).
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct transact_t;

// Client half: NULL, the server's error (10017 while it terminates), or 10021
// "Network connection lost." when the transaction package failed. Caller owns.
[[nodiscard]] errstack_t *sq_trans_ping_client(transact_t *transaction);
// Server half: SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_FAILED (the connection stays)
// after answering a termination with its error. Raises tl::TransactError when the
// transaction package fails.
int32_t sq_trans_ping_server(transact_t *transaction, log_t *log);
