// "Status" (the observation objects of the connections on the caller's virtual
// server, and whether its store is open and the server terminating), "SetSettings"
// (run-time settings of the session's store) and "defrag" (defragment one BLOB
// sub-tree through the session; its reply is one packed error record on channel 0).
//
// Client halves run on the caller's thread, server halves on the connection's
// thread. The Status server half holds "sq_server mutex" while it walks the
// connection list. Results are NULL or an error stack owned by the caller.
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_server_state_t;
struct sq_session_handle;
struct sq_settings_array;
struct sq_virtual_server;
struct transact_t;

// Entries the Status server half sets on the requesting connection's object.
constexpr const char *SQ_STATUS_STORE_OPEN = "Strathom Open?";
constexpr const char *SQ_STATUS_SERVER_STATE = "Server State";

// Client half of "Status": appends one new observation object (tl_observe_t *, the
// caller's) per listed connection to `list`. Errors: the server's reply, -1 for a
// server that answers in the old form on channel 5, 10021 for a lost connection.
[[nodiscard]] errstack_t *sq_trans_status(transact_t *transaction, array_t *list);
// Server half: SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT after an error.
int32_t sq_trans_status_server(sq_server_state_t *state, transact_t *transaction, log_t *log,
                               const sq_virtual_server *server);

// Client half of "SetSettings": asks the server to change the settings of `array`
// in the session's store. Errors: the server's reply (code 7 "%s can only be changed
// locally." for a setting that is not a run-time one, code 9 "The settings provided
// are invalid." for a refused value; the store's settings then stay as they were),
// 10021 for a lost connection.
[[nodiscard]] errstack_t *sq_trans_set_settings(transact_t *transaction, const sq_settings_array *array);
// Server half: the array applied to the store of the connection's local session (a
// connection without one answers 10010), the outcome in the error reply. Always
// SQ_SERVER_RESULT_OK.
int32_t sq_trans_set_settings_server(transact_t *transaction, log_t *log, sq_session_handle *session);

// Client half of "defrag": the first failure of the exchange, else the server's
// packed error.
[[nodiscard]] errstack_t *sq_trans_defrag(transact_t *transaction, int32_t subtree);
// Server half: the engine defragments the sub-tree on the connection's local session
// and its error goes back packed on channel 0 (10010 without a local session),
// SQ_SERVER_RESULT_OK; a transport failure or a missing sub-tree number gives
// SQ_SERVER_RESULT_ABORT without a reply.
int32_t sq_trans_defrag_server(transact_t *transaction, log_t *log, sq_session_handle *session);
