// The first two transactions of every connection: "Hello" (protocol name, program
// banners, server features and session parameters, which fix the channel count and
// label the transaction with the peer's connection identifier) and "SelectServer"
// (the choice of a virtual server by ID or domain, the address checks and the
// admission against the virtual server's client limit).
//
// Client halves run on the connecting thread; server halves on the connection's
// server thread. No lock is taken here (admission takes the virtual server's own).
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_config;
struct sq_server_features_t;
struct sq_virtual_server;
struct transact_t;

// Client half of "Hello". On success `banner` holds the server's program banner,
// `*features` a new set (the caller's) and `address` the client's address as the
// server sees it. Errors: the server's reply, 10022 for a banner without a version,
// the session parameter errors, and 10021 "Network connection lost." for a lost
// connection.
[[nodiscard]] errstack_t *sq_trans_hello_client(transact_t *transaction, log_t *log, rope_t *banner,
                                                sq_server_features_t **features, rope_t *address);
// Server half of "Hello": SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT after
// replying with the error (an unknown protocol, an unreadable client version).
// Raises tl::TransactError when the transaction package fails.
int32_t sq_trans_hello_server(transact_t *transaction, log_t *log);
// The same announcing this server's features without those whose bits are set in
// `withheld` (bit n = feature n).
int32_t sq_trans_hello_server_withholding(transact_t *transaction, log_t *log, uint32_t withheld);

// The longest virtual server ID or domain "SelectServer" sends: both must fit, with
// the credential, in what a server reads from a client before it has logged on.
constexpr uint64_t SQ_TRANS_SELECT_TEXT_MAX = 16384;

// Client half of "SelectServer": `domain` (the host connected to) and `id` (may be
// empty) travel; the server's error reply is the result. A longer text than
// SQ_TRANS_SELECT_TEXT_MAX is refused before anything is sent.
[[nodiscard]] errstack_t *sq_trans_select_server_client(transact_t *transaction, const char *domain,
                                                        const char *id);
// Server half: chooses and admits a virtual server of `config` into `*server` (NULL
// on failure). SQ_SERVER_RESULT_OK, or SQ_SERVER_RESULT_ABORT after the error reply.
// The caller releases the admission (sq_config_disconnect) when the connection ends.
int32_t sq_trans_select_server_server(transact_t *transaction, log_t *log, sq_config *config,
                                      sq_virtual_server **server);
