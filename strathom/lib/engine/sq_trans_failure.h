// "FailureSet" and "FailureUnSet": arm and clear the server's failure points (named
// places where a build with failure points fails an operation on purpose). This
// system's failure-point package does nothing, so the server mostly logs.
//
// Client halves run on the caller's thread (the exported interface opens a
// temporary connection for them), server halves on the connection's thread.
// Results are NULL or an error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct transact_t;

[[nodiscard]] errstack_t *sq_trans_failure_set_client(transact_t *transaction, const char *list);
[[nodiscard]] errstack_t *sq_trans_failure_unset_client(transact_t *transaction);
// SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT when the list was refused.
int32_t sq_trans_failure_set_server(transact_t *transaction, log_t *log);
// Always SQ_SERVER_RESULT_OK.
int32_t sq_trans_failure_unset_server(transact_t *transaction, log_t *log);
