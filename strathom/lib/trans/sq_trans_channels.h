// What the server halves of the transactions in this folder share: taking a request's
// bytes from a channel, and refusing a malformed request.
#pragma once

#include <cstdint>
#include <string>

struct log_t;
struct transact_t;

// At most `max` of the bytes waiting on `channel`; the rest stays unread.
std::string sq_trans_take(transact_t *transaction, uint32_t channel, uint64_t max = UINT64_MAX);

// A malformed request gets no error reply: the text is logged (Severe), the EOT sent and
// the transaction finished. Returns SQ_SERVER_RESULT_ABORT, so the dispatcher ends the
// connection.
int32_t sq_trans_refuse_malformed(transact_t *transaction, log_t *log, const char *text);
