// "Terminate" (local-only): ends one connection of the server, or every connection
// but the caller's, by giving it the server's terminate deadline. The requesting
// connection itself stays open.
//
// The client half runs on the caller's thread, the server half on the connection's
// thread and takes "sq_server mutex" to walk the connection list. Results are NULL or
// an error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_server_state_t;
struct transact_t;

// `id` 0 asks for every connection but the caller's.
[[nodiscard]] errstack_t *sq_trans_terminate_client(transact_t *transaction, uint64_t id);
// Replies code 8 "Invalid argument length." for fewer than 8 bytes, code 8
// "Connection identifier [%llu] not found." for an unknown connection; always
// SQ_SERVER_RESULT_OK.
int32_t sq_trans_terminate_server(sq_server_state_t *state, transact_t *transaction, log_t *log);
