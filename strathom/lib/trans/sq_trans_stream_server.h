// The server half of "StreamBLOB": serves one BLOB stream for a client connection. The
// open exchange chooses a retrieve stream of a stored BLOB (mode "OpenBLOB", read
// access) or a store stream of a new BLOB (mode "CreateBLOB", write access) on the
// connection's local session; then the client sends one command byte after another
// on channel 6 (read, write, seek, end, close, store from tag, tag, statistics) until
// it closes or ends the stream or an error ends it. Written data gathers in a 1 MiB
// buffer and reaches the store stream in pieces of up to 1 MiB; read data travels on
// channel 3, compressed with the connection's compression.
//
// A client on this machine (the peer's address is the server's own) may name
// shared-memory segments instead (7 read into one, 8 write from one, 9 remove one):
// the server maps them through the server access, one mapping kept while the key
// stays the same, and moves the bytes in place. Another client gets 10024 and the
// connection ends; a segment too small for its offset and count ends the connection
// without a reply. A retrieve also serves asynchronous requests (13 issue, 14 wait,
// 15 cancel) through the retrieve stream's request queue; their errors travel in the
// reply and the connection stays.
//
// Runs on the connection's server thread; the state belongs to one call and needs no
// lock. A retrieve's read commands take their bytes from a read-ahead thread
// (sq_trans_read_ahead), which has the retrieve stream to itself while it reads.
#pragma once

#include <cstdint>

struct log_t;
struct sq_config;
struct sq_server_access_t;
struct sq_session_handle;
struct transact_t;

// Size of the write buffer and of the pieces a read takes from the retrieve stream.
constexpr uint64_t SQ_TRANS_STREAM_SERVER_BUFFER = 2097152;
// Most asynchronous requests one issue may carry; more break the exchange.
constexpr uint32_t SQ_TRANS_STREAM_SERVER_REQUESTS_MAX = 65536;

// Serves one "StreamBLOB" transaction whose name was read from channel 0. `access`
// (may be NULL: shared-memory commands then get an error reply) maps the segments;
// `config` is not used; `compression`
// is the connection's agreed compression (0 none). SQ_SERVER_RESULT_OK when the
// connection stays (the transaction has ended), SQ_SERVER_RESULT_ABORT when it is to
// be dropped. A missing or non-local session is answered with 10010 and the
// connection stays. Transaction-package failures are logged and give
// SQ_SERVER_RESULT_ABORT; nothing is raised.
int32_t sq_trans_stream_blob_server(transact_t *transaction, log_t *log, sq_session_handle *session,
                                    sq_server_access_t *access, const sq_config *config, uint32_t compression);
