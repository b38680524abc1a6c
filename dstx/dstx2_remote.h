// The client side of a remote handle: its connection information and the engine
// handle that reaches the storage server. The TCP connection goes through the
// client/server connection of the transport layer; the transactions that follow it
// (greeting, "Hello", "SelectServer", "Authenticate", ..., "Open", "Close",
// "TransactionStart", "TransactionFinish", "Ping", "End") are not built yet, so
// every exchange past the TCP connection answers code 7 (feature unsupported) and a
// connection is never kept.
//
// No lock of its own: the owning handle's mutex serialises every call.
#pragma once

#include <cstdint>

#include "base/errstack.h"

struct cs_t;
struct log_t;
struct rope_t;
struct sq_credential_t;

// Engine handle types.
enum : uint32_t { DSTX2_ENGINE_LOCAL = 1, DSTX2_ENGINE_REMOTE = 2 };

// Requested differencing protocol: QNP4.
constexpr uint32_t DSTX2_DIFFERENCE_QNP4 = 4;
// Time-out of the TCP connection in milliseconds.
constexpr uint64_t DSTX2_CONNECT_TIMEOUT_MS = 180000;

// Connection information of a handle. Owns its texts, not the credential.
struct dstx2_connect_info_t {
    uint32_t type;                    // DSTX2_ENGINE_
    rope_t *server_name;
    uint16_t port;                    // 1062 until set
    rope_t *server_id;
    const sq_credential_t *credential;
    uint32_t difference_protocol;     // 0 none, 4 QNP4
};

// Engine handle: the connection while connected and what the server reported.
struct dstx2_engine_t {
    uint32_t type;          // DSTX2_ENGINE_
    log_t *log;             // named after the program (owned)
    cs_t *connection;       // NULL while not connected
    rope_t *remote_identifier;
    rope_t *reported_address;
    uint32_t tag_length;
};

// Information with type local, empty texts, port 1062, no credential, no protocol.
dstx2_connect_info_t *dstx2_connect_info_create();
// Frees the texts and the record (not the credential).
void dstx2_connect_info_destroy(dstx2_connect_info_t *info);

// A new unconnected engine handle of `type` whose log is named `log_name`.
dstx2_engine_t *dstx2_engine_create(uint32_t type, const char *log_name);
// Frees it, dropping a connection. REQUIRES: no session.
void dstx2_engine_destroy(dstx2_engine_t *engine);

// ---- Node texts ---------------------------------------------------------------------

// The parts of a node "[id][/method][:credential]@host[:port]"; the credential is
// wiped when the parts are destroyed.
struct dstx2_node_t {
    rope_t *id;
    rope_t *method;
    rope_t *domain;
    rope_t *credential;
    uint16_t port;  // 1062 unless the node names one
};

enum : uint32_t { DSTX2_NODE_PARSED = 0, DSTX2_NODE_BAD_COMMAND_LINE = 1, DSTX2_NODE_BAD_NODE = 2 };

dstx2_node_t *dstx2_node_create();
void dstx2_node_destroy(dstx2_node_t *node);
// Parses `text` as the command line "+N<text>" and interprets parameter N. On
// DSTX2_NODE_BAD_COMMAND_LINE the parser's report, with the credential masked, is
// appended to `report` (may be NULL). The node parser's own explanation is dropped.
uint32_t dstx2_node_parse(const char *text, dstx2_node_t *node, rope_t *report);
// The engine credential of a parsed node (the caller's): certificate files named by
// the credential part for TLS-SHA256-AES256, else a password. An unknown method
// gives code 8 with `unknown_method_text`.
[[nodiscard]] errstack_t *dstx2_node_make_credential(const dstx2_node_t *node, const char *unknown_method_text,
                                                     sq_credential_t **out);

// ---- Engine handle ---------------------------------------------------------------------

// Connects to the server of `info` (each attempt waits at most `timeout_ms`) and
// runs the handshake. The caller owns a
// returned stack; a failure leaves the engine unconnected.
[[nodiscard]] errstack_t *dstx2_engine_connect(dstx2_engine_t *engine, dstx2_connect_info_t *info, uint64_t timeout_ms,
                                               log_t *log);
// "End", then the connection is dropped (dropped also when "End" fails).
[[nodiscard]] errstack_t *dstx2_engine_disconnect(dstx2_engine_t *engine);
// "Open" with `mode`, and "Close" (close and save). REQUIRES: connected.
[[nodiscard]] errstack_t *dstx2_engine_open(dstx2_engine_t *engine, uint32_t mode, log_t *log);
[[nodiscard]] errstack_t *dstx2_engine_close(dstx2_engine_t *engine, log_t *log);
// "FailureSet" with `list`, or "FailureUnSet" for NULL. REQUIRES: connected.
[[nodiscard]] errstack_t *dstx2_engine_failure_set(dstx2_engine_t *engine, const char *list);
// Drops the connection without "End".
void dstx2_engine_drop(dstx2_engine_t *engine);
// "Ping"; an error when the connection is lost.
[[nodiscard]] errstack_t *dstx2_engine_ping(dstx2_engine_t *engine);
// The session of an opened engine handle and its "TransactionStart" and
// "TransactionFinish". The session handle (`*out`) is the caller's until destroyed.
[[nodiscard]] errstack_t *dstx2_engine_session_create(dstx2_engine_t *engine, log_t *log, void **out);
[[nodiscard]] errstack_t *dstx2_engine_session_start(void *session);
[[nodiscard]] errstack_t *dstx2_engine_session_finish(void *session);
[[nodiscard]] errstack_t *dstx2_engine_session_destroy(void *session, log_t *log);
