// Remote connections of a storage server: "RemoteConnect" makes the server connect,
// as a client itself, to a target server; "OpenRemoteSession" and
// "CloseRemoteSession" start and finish a session there; "RemoteDisconnect" ends the
// remote connection. Replication transactions later run over that connection.
// Client and server halves; all four use error channels 0 and 1.
//
// RemoteConnect, client to server: 0 the name (ended), 1 target virtual server ID,
// 2 target host, 3 target port (BE32), 4 security method name, 5 credential text
// (password, or the certificate string "CA:certificate:key[:CRL]" of the TLS
// method), 6 differencing protocol ("None" or "QNP4"). Server to client: the error
// reply, then on success 2 the target's feature names (rope value) and 3 the agreed
// protocol's name.
//
// The server names no file the client did not put beneath its virtual server's
// FileWriteRoot: the certificate files of a TLS credential are opened there as any
// client-named file is. A target that is this server's own store (same address and
// port, a virtual server of the same SQRootDir, canonical paths compared) is
// refused. A password handed onward over a connection that neither enciphers nor
// runs TLS is logged as a warning.
//
// Server halves run on the connection's thread and return SQ_SERVER_RESULT_*;
// client halves return NULL or the caller's error stack (10021 when the connection
// failed).
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_client_t;
struct sq_config;
struct sq_credential_t;
struct sq_settings;
struct sq_virtual_server;
struct transact_t;

// Client halves. `features` (may be NULL) receives the target's feature names and
// `agreed` (may be NULL) the protocol agreed with it (SQ_QNP_*).
[[nodiscard]] errstack_t *sq_trans_remote_connect_client(transact_t *transaction, const char *server_id,
                                                         const char *host, uint16_t port,
                                                         const char *method_name, const char *credential_text,
                                                         const char *protocol, rope_t *features, int32_t *agreed);
[[nodiscard]] errstack_t *sq_trans_remote_disconnect_client(transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_open_remote_session_client(transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_close_remote_session_client(transact_t *transaction);

// The client's refusal of a replication onto its source before any transaction: the
// target host resolving to the source connection's peer address, the same port and
// the same virtual server ID are code 7 "The source server's IP, port and virtual
// server must not be identical\nto the destination server's IP, port and virtual
// server.". A host that does not resolve is code 8.
[[nodiscard]] errstack_t *sq_trans_replicate_check_source(transact_t *source, const char *source_id,
                                                          const char *target_id, const char *host, uint16_t port);
// Refuses a target that is the store of the connection's virtual server: code 7
// "The source and destination virtual servers must not refer to the\nsame
// strathom.". A host that does not resolve is code 8 "Source server IP address can
// not be processed.".
[[nodiscard]] errstack_t *sq_trans_replicate_check_target(transact_t *transaction, const sq_virtual_server *server,
                                                          const sq_config *config, const char *target_id,
                                                          const char *host, uint16_t port);

// Server halves. `*remote` is the connection's remote client: set by a successful
// connect, destroyed and cleared by a disconnect (and by a failed connect).
int32_t sq_trans_remote_connect_server(transact_t *transaction, uint64_t timeout_ms, log_t *log,
                                       const sq_virtual_server *server, const sq_config *config,
                                       const sq_settings *settings, sq_client_t **remote);
int32_t sq_trans_remote_disconnect_server(transact_t *transaction, log_t *log, sq_client_t **remote);
int32_t sq_trans_open_remote_session_server(transact_t *transaction, log_t *log, sq_client_t *remote);
int32_t sq_trans_close_remote_session_server(transact_t *transaction, log_t *log, sq_client_t *remote);

// The connection's remote client when it ends: closed without waiting for the
// target's answer, then destroyed; `*remote` is cleared.
void sq_trans_remote_connect_drop(sq_client_t **remote);
