// "Open": opens the store of the connection's virtual server on the server and tells
// the client the store's parameters it needs to produce data the store accepts (chunk
// parser, chunklet lengths, hash function, BLOB tag algorithm, buffer sizes,
// compression, identity), the number of settings the server knows, the store's
// directory and the compression algorithms the server can decompress.
//
// Client halves run on the caller's thread, server halves on the connection's server
// thread; the server access registry takes its own lock.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_handle;
struct sq_server_state_t;
struct sq_settings;
struct sq_virtual_server;
struct transact_t;

// Settings count of a server that did not send one.
constexpr uint32_t SQ_TRANS_OPEN_COUNT_UNKNOWN = 0xFFFFFFFF;

// The mode's wire text: "RecoverForeground" for SQ_OPEN_RECOVER_FOREGROUND, else
// "RecoverBackground".
const char *sq_trans_open_mode_text(uint32_t mode);
// The mode of a received text: SQ_OPEN_RECOVER_FOREGROUND only for exactly
// "RecoverForeground", else SQ_OPEN_RECOVER_BACKGROUND.
uint32_t sq_trans_open_mode_from_text(const char *text);

// Client half. Stores each received value into `settings` as soon as it passed its
// check; `*count` receives the server's settings count (SQ_TRANS_OPEN_COUNT_UNKNOWN
// when it sent none), `*compression_set` the algorithms it decompresses (0 on entry)
// and `directory` the store's directory on the server. Errors: the server's reply;
// code 9 for the first value this client cannot use (the reading stops there, the
// values before it stay stored); 10021 for an unreadable settings count (the other
// values are still read) or a lost connection. The transaction is finished whenever
// the package did not fail, so the connection stays usable.
[[nodiscard]] errstack_t *sq_trans_open_client(transact_t *transaction, uint32_t mode, sq_settings *settings,
                                               uint32_t *count, uint64_t *compression_set, rope_t *directory);
// Server half: opens (or finds open) the store of `server` through the registry of
// `state` in the mode received, without taking a reference, and replies with its
// parameters or the failure (logged). `*handle` is the registry's handle, NULL on
// failure. SQ_SERVER_RESULT_OK in both cases. Raises tl::TransactError when the
// transaction package fails.
int32_t sq_trans_open_server(transact_t *transaction, log_t *log, const sq_virtual_server *server,
                             sq_server_state_t *state, sq_handle **handle);
