// Run-time administration of the server: "ServerSet" (log thresholds, the network
// log level and the client limit of the server; the client limit of the caller's
// virtual server), "ServerGet" (the configuration's text of the server part) and
// "ServerReopenLogs" (reopen the server log's file).
//
// A settings text is items separated by ':', each a name, '=' and a value (names
// compared ignoring case); the first bad item ends the parse and nothing after it
// is applied, while the items before it stay applied. A rejected "ServerSet" closes
// the connection after its reply. The server-wide text of "ServerSet" and
// "ServerReopenLogs" act on every virtual server, so only a client on the server's
// own host may send them (10024 otherwise, and the connection ends).
//
// Client halves run on the caller's thread, server halves on the connection's
// thread. The client limit goes through the server's own setter; a virtual server's
// limit is stored under its "virtual server access" mutex. Results are NULL or an
// error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct server_t;
struct sq_server_state_t;
struct sq_virtual_server;
struct transact_t;

// Checks (`apply` false; `server` and `log` may be NULL) or applies the server text.
// Code 9: "Invalid single setting \"%s\".", "The settings provided are invalid.",
// MaxClients' "Value must be greater than 0." / "Maximum number of clients must not
// be greater than %u." (with "MaxClients setting invalid."), "%s is not a run time
// setting.".
[[nodiscard]] errstack_t *sq_trans_server_set_apply(const char *text, server_t *server, log_t *log, bool apply);
// The same for the virtual-server text ("MaxClients": "Unlimited" or a decimal u32).
[[nodiscard]] errstack_t *sq_trans_server_set_apply_vserver(const char *text, sq_virtual_server *server, log_t *log,
                                                            bool apply);

// Client halves: both texts are checked before anything is sent.
[[nodiscard]] errstack_t *sq_trans_server_set(transact_t *transaction, const char *server_text,
                                              const char *vserver_text);
// `text` receives the server's reply text (empty in this system).
[[nodiscard]] errstack_t *sq_trans_server_get(transact_t *transaction, rope_t *text, bool flag);
[[nodiscard]] errstack_t *sq_trans_server_reopen_logs(transact_t *transaction);

// Server halves. "ServerSet": SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT after
// any error reply. "ServerGet": always SQ_SERVER_RESULT_OK. "ServerReopenLogs":
// SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT after refusing another host.
int32_t sq_trans_server_set_server(transact_t *transaction, server_t *server, sq_virtual_server *vserver, log_t *log);
int32_t sq_trans_server_get_server(transact_t *transaction, server_t *server, sq_server_state_t *state, log_t *log);
int32_t sq_trans_server_reopen_logs_server(transact_t *transaction, server_t *server, log_t *log);
