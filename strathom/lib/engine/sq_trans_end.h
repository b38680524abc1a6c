// "Close" (close the store that "Open" opened on the connection) and "End" (the last
// transaction of a connection).
//
// One connection, one thread; the store close itself is the caller's and takes the
// locks it needs.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct transact_t;

// Closes the connection's store; NULL, or the reason it stays open (code 10019 while
// other connections hold it).
typedef errstack_t *(*sq_trans_close_store_t)(void *context);

// Client halves: the server's error reply, or 10021 "Network connection lost.".
// "End" leaves the transaction unfinished: the connection is about to close.
[[nodiscard]] errstack_t *sq_trans_close_client(transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_end_client(transact_t *transaction);
// Server half of "Close": runs `close_store` and replies with its result, which is
// logged; SQ_SERVER_RESULT_OK whether or not the store closed.
int32_t sq_trans_close_server(transact_t *transaction, log_t *log, sq_trans_close_store_t close_store, void *context);
// Server half of "End": an empty reply; SQ_SERVER_RESULT_OK, the transaction left
// unfinished.
int32_t sq_trans_end_server(transact_t *transaction, log_t *log);
