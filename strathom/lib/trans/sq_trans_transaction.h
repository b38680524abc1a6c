// "TransactionStart" (kind 19) and "TransactionFinish" (kind 20): the server keeps one
// session handle per connection, with a reference on the virtual server's open store,
// between the two; every data transaction runs inside. The client writes the wire
// name on channel 0 and ends the transaction; the reply is the error reply on
// channels 0 and 1.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread (the storage server's dispatcher calls them); the server access registry
// takes its own lock. Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_handle;
struct sq_server_access_t;
struct sq_session_handle;
struct sq_virtual_server;
struct transact_t;

// Client halves: NULL, the server's error, or 10021 "Network connection lost." when
// the transaction package failed. A failed finish also gets "Unable to finish the
// current transaction.".
[[nodiscard]] errstack_t *sq_trans_transaction_start_client(transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_transaction_finish_client(transact_t *transaction);

// Server half of "TransactionStart". A connection that already has a session gets
// 10010 "Attempt to create a handle when one is already created.". Otherwise the
// store of `server` is acquired with one more reference (opened in background
// recovery mode when no connection has it open; the acquired engine handle replaces
// `handle`, which may be NULL when the connection never ran "Open") and a session is
// made on it in `*session`; a failed creation releases the reference again. The
// error reply follows; an error is logged and freed and SQ_SERVER_RESULT_FAILED
// returned (the connection's state is unchanged), else SQ_SERVER_RESULT_OK. Raises
// tl::TransactError when the transaction package fails.
int32_t sq_trans_transaction_start_server(transact_t *transaction, log_t *log, sq_server_access_t *access,
                                          const sq_virtual_server *server, sq_handle **handle,
                                          sq_session_handle **session);
// Server half of "TransactionFinish": destroys the connection's session, clears the
// slot and releases the store reference (also when the destroy failed, whose error
// is the reply's); without a session 10010 "Attempt to destroy a handle when none is
// create.". SQ_SERVER_RESULT_OK in every case. Raises tl::TransactError when the
// transaction package fails.
int32_t sq_trans_transaction_finish_server(transact_t *transaction, log_t *log, sq_server_access_t *access,
                                           const sq_virtual_server *server, sq_session_handle **session);
// What a server does with a session still present when a connection ends: destroys
// it (its error logged), clears the slot and releases the store reference. Nothing
// without a session.
void sq_trans_transaction_drop_session(log_t *log, sq_server_access_t *access, const sq_virtual_server *server,
                                       sq_session_handle **session);
