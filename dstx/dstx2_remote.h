// The client side of remote handles beyond what the handle layer gives: node texts
// ("[id][/method][:credential]@host[:port]") and their credentials, the connection
// information of a handle, a connect that never leaves a half-made connection behind,
// and the failure points of a remote server.
//
// No lock of its own: the owning handle's mutex serialises every call on a handle.
#pragma once

#include <cstdint>

#include "base/errstack.h"

struct log_t;
struct rope_t;
struct sq_connect_info_t;
struct sq_credential_t;
struct sq_handle;

// Time-out of each TCP connection attempt of a handle in milliseconds.
constexpr uint64_t DSTX2_CONNECT_TIMEOUT_MS = 180000;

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

// ---- Remote handles ------------------------------------------------------------------

// Connection information (the caller's; `sq_connect_info_destroy`) of a remote handle
// to virtual server `server_id` at `host`:`port` with `credential` (not owned),
// asking for QNP4.
sq_connect_info_t *dstx2_remote_info_create(const char *host, uint16_t port, const char *server_id,
                                            sq_credential_t *credential);
// Connects `engine` (a remote engine handle) as `info` says. A failure leaves the
// engine handle unconnected even where the handle layer keeps the connection up (a
// server without the requested protocol). The caller owns a returned stack.
[[nodiscard]] errstack_t *dstx2_remote_connect(sq_handle *engine, sq_connect_info_t *info);
// Connects to the server of `node` (each attempt waits at most `timeout_ms`), sends
// "FailureSet" with `list` ("FailureUnSet" for NULL) and ends the connection. The
// first error, the caller's.
[[nodiscard]] errstack_t *dstx2_remote_failure_points(const dstx2_node_t *node, uint64_t timeout_ms,
                                                      const char *list, log_t *log);
