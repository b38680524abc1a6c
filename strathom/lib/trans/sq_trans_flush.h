// "Flush": flushes (or empties) a set of structures of a remote session's store. The
// client writes the flush type set (BE32) and the empty flag; the server answers with
// the error reply on channels 0 and 1.
//
// The client half runs on the caller's thread, the server half on the connection's
// server thread. Returned error stacks are the caller's. The server half raises
// tl::TransactError when the package fails.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;
struct transact_t;

// A set with a bit at or above 2048 asserts "Unknown flush type: %u." before anything
// is sent. NULL, the server's error, or 10021 when the connection failed.
[[nodiscard]] errstack_t *sq_trans_flush_client(transact_t *transaction, uint32_t types, bool empty);

// Server half: always SQ_SERVER_RESULT_OK. A type set that is not exactly 4 bytes or
// holds an unknown type is code 8 in the reply and nothing is flushed.
int32_t sq_trans_flush_server(transact_t *transaction, log_t *log, sq_session_handle *session);
