// Retrieve-stream handle: reads one stored BLOB, named by its tag, through exactly one
// of two streams: the engine's local retrieve stream (local sessions) or a
// "StreamBLOB" transaction stream in OpenBLOB mode with ReadOnly access (remote
// sessions). The exported retrieve calls and the file copies read through it.
//
// Every operation checks the handle and dispatches on the session's type word; any
// other word asserts "Invalid handle type.". One thread at a time; returned error
// stacks are the caller's. Misuse is an assertion of module
// "sq_handle_retrieve_stream".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_retrieve_stream_request_t;
struct sq_retrieve_stream_t;
struct sq_session_handle;
struct sq_trans_stream_t;
struct tl_observe_t;

constexpr uint32_t SQ_HANDLE_RETRIEVE_STREAM_MAGIC1 = 0xD2644D1D;
constexpr uint32_t SQ_HANDLE_RETRIEVE_STREAM_MAGIC2 = 0xCE26F521;
constexpr uint32_t SQ_HANDLE_RETRIEVE_STREAM_DEAD1 = 0x2D9BB2E2;
constexpr uint32_t SQ_HANDLE_RETRIEVE_STREAM_DEAD2 = 0x31D90ADE;

// "retrieve stream handle" in the object-type registry. Fields belong to this module.
struct sq_handle_retrieve_stream {
    uint32_t magic;
    sq_session_handle *session;   // not owned
    sq_retrieve_stream_t *local;  // local sessions
    sq_trans_stream_t *stream;    // remote sessions
    int32_t colocated;            // reads go into shared memory (remote only)
    uint32_t magic2;
};

// Opens the BLOB `tag` (`tag_length` bytes, the store's tag width) for reading on
// `session` into `*out`. `buffering` is the stream's buffer mode (0 or 1); `observe`
// may be NULL. A failed open frees the handle and returns the error (a missing BLOB
// is code 5 locally; remotely the server's error shows at the first command).
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_open(sq_session_handle *session, log_t *log, const void *tag,
                                                         uint64_t tag_length, uint32_t buffering, bool colocated,
                                                         tl_observe_t *observe, sq_handle_retrieve_stream **out);
// Opens the BLOB `tag` as sq_handle_retrieve_stream_open does, gives its length and
// reads its start into `data` (room for `capacity` bytes, not 0): `*count` bytes.
// When the BLOB fits (`*count` equals `*length`) it is read whole and the handle
// serves only the hash check and the close. A longer one leaves the handle open at
// offset `*count`: 0 locally; a remote session reads the first `capacity` bytes, then
// opens a second stream for the rest. Remotely the open, the read and the close go out
// in one send and their replies come back together: one round trip for a small BLOB.
// `meanwhile` (may be NULL) runs once with `context` while the server answers (locally
// before the open; not when the request could not be sent). On failure no handle and
// the error.
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_open_whole(sq_session_handle *session, log_t *log,
                                                               const void *tag, uint64_t tag_length,
                                                               tl_observe_t *observe, void *data, uint64_t capacity,
                                                               void (*meanwhile)(void *), void *context,
                                                               sq_handle_retrieve_stream **out, uint64_t *length,
                                                               uint64_t *count);
// Asserts "Retrieve stream is NULL.", "Retrieve stream mag1.", "Retrieve stream mag2.",
// "Retrieve stream is mixed." (not exactly one stream).
void sq_handle_retrieve_stream_check(const sq_handle_retrieve_stream *handle);

uint64_t sq_handle_retrieve_stream_get_length(sq_handle_retrieve_stream *handle);
// Local only (a remote handle asserts "Invalid handle type.").
bool sq_handle_retrieve_stream_get_blob_flag(sq_handle_retrieve_stream *handle, uint32_t flag);
// Remote: a command only when the offset changes.
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_seek(sq_handle_retrieve_stream *handle, log_t *log,
                                                         uint64_t offset);
uint64_t sq_handle_retrieve_stream_tell(sq_handle_retrieve_stream *handle);
// Reads up to `length` bytes at the read offset, which advances by `*count`. A
// colocated remote handle asserts "Calling non-colocated retrieve for colocated
// retrieve.".
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_read(sq_handle_retrieve_stream *handle, log_t *log, void *data,
                                                         uint64_t length, uint64_t *count);
// Reads the rest of the BLOB into `data` (room for `length`, at least the rest);
// `*count` is what came. A remote handle's transaction ends in the same exchange (one
// round trip for the read and the close): afterwards only close is allowed.
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_read_to_end(sq_handle_retrieve_stream *handle, log_t *log,
                                                                void *data, uint64_t length, uint64_t *count);
// Local: code 7 "The shared memory interface is not supported in local mode.".
// Remote: asserts "Calling colocated retrieve for non-colocated retrieve." unless
// colocated.
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_read_shared(sq_handle_retrieve_stream *handle,
                                                                const char *segment, int32_t type, uint64_t offset,
                                                                uint64_t length, uint64_t *count);
bool sq_handle_retrieve_stream_at_end(sq_handle_retrieve_stream *handle);
// The final hash check of a whole retrieve: `hash` is the digest the reader computed
// over the data. Local: the retrieve stream's check (records the outcome on the BLOB).
// Remote: differing over `tag_length` bytes is code 6 "Final hash check failed.",
// "BLOB or chunklet data is missing or corrupt.".
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_check_hash(sq_handle_retrieve_stream *handle, log_t *log,
                                                               const void *hash, const void *tag,
                                                               uint64_t tag_length);
// Asynchronous requests (BLOB offset, length and stream buffer set): queued on the
// engine's retrieve stream, or on the server's through commands 13 to 15. An issued
// request belongs to the stream until a wait returns it; a failed issue leaves the
// requests the caller's. Remote failures follow sq_trans_stream_issue, _wait and
// _cancel.
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_issue(sq_handle_retrieve_stream *handle,
                                                          sq_retrieve_stream_request_t *const *requests,
                                                          uint64_t count);
// The next completed request in `*request` (NULL on failure), waiting up to
// `timeout_ms` (-1: no limit).
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_wait(sq_handle_retrieve_stream *handle, log_t *log,
                                                         int32_t timeout_ms, sq_retrieve_stream_request_t **request);
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_cancel(sq_handle_retrieve_stream *handle, uint64_t token);
// Closes the stream (remote: command 5 unless already closed) and frees the handle in
// every case; the close's error.
[[nodiscard]] errstack_t *sq_handle_retrieve_stream_close(sq_handle_retrieve_stream *handle, log_t *log);
