// "Verify" and "VerifyBLOB": a store verify that the client waits for, and the verify
// of one BLOB. "Verify" sends the action set as decimal text on channel 2 and receives
// the status text ("OK", "Corrupt", "Error") on channel 2; "VerifyBLOB" sends the raw
// tag on channel 1 and receives "Valid" or "Fail" on channel 2. Errors travel on
// channels 0 and 1.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread. Returned error stacks are the caller's. A broken connection is code 10021
// with "Network connection lost.". Server halves raise tl::TransactError when the
// package fails.
#pragma once

#include <cstdint>
#include <string>

struct errstack_t;
struct log_t;
struct sq_session_handle;
struct transact_t;

// The status text of a verify status (0..3); another value is "Error".
const char *sq_trans_verify_status_text(uint32_t status);
// The status of a received text: "OK" 0, "Corrupt" 1, "Requested" 3 when
// `requested_allowed`, anything else 2.
uint32_t sq_trans_verify_status_parse(const std::string &text, bool requested_allowed);
// Reads a verify action from decimal text: false when the text does not parse as a
// u32 or holds a bit outside the store verify's actions. An empty text is 0.
bool sq_trans_verify_action_parse(const std::string &text, uint32_t *action);

// `*status` is 2 until the server answered.
[[nodiscard]] errstack_t *sq_trans_verify_client(transact_t *transaction, uint32_t action, uint32_t *status);
// Server half: SQ_SERVER_RESULT_OK after a reply; SQ_SERVER_RESULT_ABORT without one
// for an action that does not parse or is not valid.
int32_t sq_trans_verify_server(transact_t *transaction, log_t *log, sq_session_handle *session);

// `*valid` is false unless the server answered "Valid".
[[nodiscard]] errstack_t *sq_trans_verify_blob_client(transact_t *transaction, const void *tag, uint64_t tag_length,
                                                      bool *valid);
// Server half: SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_FAILED after an error reply.
int32_t sq_trans_verify_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session);
