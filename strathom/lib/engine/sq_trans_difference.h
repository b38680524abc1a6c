// "SelectDifference": the differencing protocol (QNP version) of a connection. The
// server offers the storage server's list, the client picks the protocol it asked
// for or the best it knows.
//
// One connection, one thread; nothing is shared.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct transact_t;

// What this storage server offers.
constexpr const char *SQ_TRANS_DIFFERENCE_OFFER = "None,QNP4";

// Client half. `requested` is SQ_QNP_NONE, SQ_QNP_4 or SQ_QNP_UNKNOWN (the best
// available; others assert "Unrecognised QNP version"). `offer` receives the
// server's list and `*chosen` the agreed protocol. A list without a usable protocol
// sends "Bye" and fails with code 7.
[[nodiscard]] errstack_t *sq_trans_select_difference_client(transact_t *transaction, rope_t *offer, int32_t *chosen,
                                                            int32_t requested);
// Server half offering `offer`: SQ_SERVER_RESULT_OK and the protocol in `*chosen`,
// or SQ_SERVER_RESULT_ABORT after a Severe line. Raises tl::TransactError when the
// package fails.
int32_t sq_trans_select_difference_server(transact_t *transaction, log_t *log, const char *offer, int32_t *chosen);
