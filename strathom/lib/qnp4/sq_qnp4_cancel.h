// Cancelling a QNP4 store on channel 4: the source's cancel request (301, a packed
// error counted as n: the reason or the empty record) and the target's cancel reply
// (302, empty body).
//
// Error stacks returned are the caller's. One thread drives a transaction at a time.
#pragma once

#include <cstdint>

struct errstack_t;
struct transact_t;

// How long the source waits for the cancel reply.
constexpr int64_t SQ_QNP4_CANCEL_WAIT_US = 90000000;

// Sends 301 carrying `reason` (the caller's; NULL for none), flushes, waits up to
// `wait_us` for input: none is 10031 "Timeout waiting for cancel reply."; then the
// channel must hold a 302 of body length 0, else 10031 "Unexpected command
// received." (also when nothing waits on the channel).
[[nodiscard]] errstack_t *sq_qnp4_cancel_request(transact_t *transaction, uint32_t channel, const errstack_t *reason,
                                                 int64_t wait_us);
// Sends 302 and flushes.
[[nodiscard]] errstack_t *sq_qnp4_cancel_reply_write(transact_t *transaction, uint32_t channel);
// The body of a 301 whose frame the caller read: `*reason` becomes the carried
// error (the caller's; NULL for none).
[[nodiscard]] errstack_t *sq_qnp4_cancel_request_read(transact_t *transaction, uint32_t channel, uint32_t declared,
                                                      errstack_t **reason);
