// The text greeting that opens every connection to a storage server. The server
// greets, offers a small command session for people at a terminal and switches to
// the binary transaction protocol when the client sends "QNTP-V1"; the client checks
// the greeting and sends the switch command.
//
// One thread per connection; nothing is shared.
#pragma once

#include <cstdint>

struct cs_t;
struct errstack_t;
struct log_t;

// Most bytes a peer may send in the text phase before it is dropped.
constexpr uint64_t SQ_TRANS_INTERACTIVE_INPUT_LIMIT = 65536;
// Longest greeting the client accepts after "QNIP-V1".
constexpr uint64_t SQ_TRANS_GREETING_MAX = 2000;

// Client: reads the greeting up to the prompt, sends "QNTP-V1" and expects "OK".
// Errors: 10022 (not a compatible server, unknown QNIP version, no "OK", an
// implausibly long greeting, the connection ended), 10023 for "QNIP-EXHAUSTED", or
// the connection's recorded read or write error.
[[nodiscard]] errstack_t *sq_trans_check_greeting(cs_t *connection);
// Server: greets and answers commands until "QNTP-V1" (SQ_SERVER_RESULT_OK, the
// transaction protocol begins) or a quit command, the end of input or more than
// SQ_TRANS_INTERACTIVE_INPUT_LIMIT bytes of input (SQ_SERVER_RESULT_ABORT).
int32_t sq_trans_interactive_session(cs_t *connection, log_t *log);
