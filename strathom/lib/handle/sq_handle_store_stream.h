// Store-stream handle: the one object through which a BLOB is written, whatever the
// store behind the session. It wraps exactly one of three streams, chosen at open, and
// forwards every operation to it: the engine's local store stream (local sessions),
// a "StreamBLOB" transaction stream in CreateBLOB mode with WriteOnly access (remote,
// differencing protocol 0), or the QNP4 client store stream, which sends chunklet
// hashes first and data only for chunklets the server lacks (remote, QNP version 4).
//
// A QNP4 store runs in a transaction of its own, which close ends. A local store
// with a data shift is given a shifted copy of the caller's bytes.
//
// Every operation checks the handle and switches on the session's type word ("Invalid
// handle type." for neither kind) and, for remote sessions, on the QNP version
// ("Invalid QNP Version" for a version other than 0 and 4). One thread at a time.
// Returned error stacks are the caller's. Misuse is an assertion of module
// "sq_handle_store_stream".
#pragma once

#include <cstdint>

#include "handle/sq_store_options.h"

struct errstack_t;
struct log_t;
struct sq_operation_statistics_t;
struct sq_qnp4_client_t;
struct sq_session_handle;
struct sq_store_stream_t;
struct sq_trans_stream_t;
struct tl_observe_t;

constexpr uint32_t SQ_HANDLE_STORE_STREAM_MAGIC1 = 0xE8849DD3;
constexpr uint32_t SQ_HANDLE_STORE_STREAM_MAGIC2 = 0xD39827AA;
constexpr uint32_t SQ_HANDLE_STORE_STREAM_DEAD1 = 0x177B622C;
constexpr uint32_t SQ_HANDLE_STORE_STREAM_DEAD2 = 0x2C67D855;

// Initial buffer capacity of a QNP4 client store stream.
constexpr uint64_t SQ_HANDLE_STORE_STREAM_QNP4_BUFFER = 0xC00000;

// "store stream handle" in the object-type registry. Fields belong to this module.
struct sq_handle_store_stream {
    uint32_t magic;
    sq_session_handle *session;  // not owned
    sq_store_stream_t *local;    // local sessions
    sq_trans_stream_t *stream;   // remote sessions, QNP version 0
    sq_qnp4_client_t *qnp4;      // remote sessions, QNP version 4
    bool colocated;              // the caller's colocation flag
    int32_t qnp_version;         // 0 or 4: the session's protocol when the QNP flag was given
    uint64_t bytes_stored;       // bytes accepted by the stream since open (remote)
    uint64_t spare;              // always 0; the second link statistic
    uint64_t bytes_written;      // bytes written to the server connection since open
    uint64_t bytes_read;         // bytes read from the server connection since open
    uint64_t written_at_open;    // the client's counters at open
    uint64_t read_at_open;
    uint32_t magic2;
};

// Link statistics of a remote store, in this order.
struct sq_store_link_statistics_t {
    uint64_t bytes_stored;
    uint64_t spare;
    uint64_t bytes_written;
    uint64_t bytes_read;
};

// Opens a store of a new BLOB on `session` into `*out`. With `qnp`, store options
// asking to check data, an initial reference count other than 1 or skipping
// deduplication assert ("Cannot specify both QNP and check data.", "QNP currently does
// not support this feature.", "Cannot specify both QNP and skip de-dupe."), and a
// remote session's agreed protocol becomes the QNP version (so a connection that
// agreed version 0 stores through StreamBLOB). A failed open frees the handle and
// returns the error.
[[nodiscard]] errstack_t *sq_handle_store_stream_open(sq_session_handle *session, log_t *log,
                                                      const sq_store_attributes_t *attributes,
                                                      const sq_store_options_t *options,
                                                      bool skip_source_compression, bool colocated, bool qnp,
                                                      tl_observe_t *observe, sq_handle_store_stream **out);
// Asserts "Store stream handle is NULL.", "Store stream handle mag1.", "Store stream
// handle mag2.", "Store stream is NULL." (no stream), "Store stream is mixed." (more
// than one) in this order.
void sq_handle_store_stream_check(const sq_handle_store_stream *handle);

// Writes `length` bytes (`final`: the last ones). Remote: on success bytes stored grows
// by `length` and the link statistics are brought up to date; a failure changes
// neither.
[[nodiscard]] errstack_t *sq_handle_store_stream_write(sq_handle_store_stream *handle, log_t *log, const void *data,
                                                       uint64_t length, bool final);
// Code 7 "The shared memory interface is not supported in local mode." (local) or
// "... in a QNP store." (QNP4); the stream stays usable.
// The store-file form: `buffer` holds `carried` bytes the previous call did not
// consume, then `length` new ones; `*consumed` tells how many were. Remote stores
// consume every new byte and take no carried ones (asserts "Not supported.").
[[nodiscard]] errstack_t *sq_handle_store_stream_write_at(sq_handle_store_stream *handle, log_t *log,
                                                          const void *buffer, uint64_t carried, uint64_t length,
                                                          bool final, uint64_t *consumed);
// Stores `length` bytes at `offset` of the held BLOB named by `source` (the store's
// tag width) by reference; `*stored` and `*corrupt_matched` are the store's answer.
[[nodiscard]] errstack_t *sq_handle_store_stream_write_from_tag(sq_handle_store_stream *handle, log_t *log,
                                                                const void *source, bool accept_corrupt,
                                                                uint64_t offset, uint64_t length, uint64_t *stored,
                                                                bool *corrupt_matched);
[[nodiscard]] errstack_t *sq_handle_store_stream_write_shared(sq_handle_store_stream *handle, const char *segment,
                                                              int32_t type, uint64_t offset, uint64_t length);
[[nodiscard]] errstack_t *sq_handle_store_stream_release_shared(sq_handle_store_stream *handle, log_t *log,
                                                                const char *segment);
// Code 7 "Seeking in a QNP store is not supported." on a QNP4 store.
[[nodiscard]] errstack_t *sq_handle_store_stream_seek(sq_handle_store_stream *handle, log_t *log, uint64_t offset);
// Code 7 "The tell operation is not supported in a QNP store." with `*offset` 0 on a
// QNP4 store.
[[nodiscard]] errstack_t *sq_handle_store_stream_tell(sq_handle_store_stream *handle, uint64_t *offset);
// The BLOB's length so far (`*length` 0 on failure).
[[nodiscard]] errstack_t *sq_handle_store_stream_get_length(sq_handle_store_stream *handle, uint64_t *length);
// Local: the local stream's flush; remote: nothing, NULL.
[[nodiscard]] errstack_t *sq_handle_store_stream_flush(sq_handle_store_stream *handle, log_t *log);
// Ends the store without a BLOB. Remote: link statistics brought up to date, bytes
// stored and the spare count set to 0 (bytes written keeps what crossed).
[[nodiscard]] errstack_t *sq_handle_store_stream_cancel(sq_handle_store_stream *handle, log_t *log);
// Whether a tag without finish exists: local always; remote when the server has the
// tag-and-finish feature.
bool sq_handle_store_stream_can_tag(const sq_handle_store_stream *handle);
// The tag without finishing (where sq_handle_store_stream_can_tag); `tag` receives
// the store's tag width of bytes.
[[nodiscard]] errstack_t *sq_handle_store_stream_tag(sq_handle_store_stream *handle, log_t *log, void *tag);
// Tags and commits the BLOB; `tag` receives the store's tag width of bytes. Remote:
// link statistics brought up to date.
[[nodiscard]] errstack_t *sq_handle_store_stream_finish(sq_handle_store_stream *handle, log_t *log, void *tag);
[[nodiscard]] errstack_t *sq_handle_store_stream_get_operation_statistics(sq_handle_store_stream *handle,
                                                                          sq_operation_statistics_t *record);
// Remote only (a local store asserts "Link statistics are only available on remote
// stores.").
void sq_handle_store_stream_get_link_statistics(const sq_handle_store_stream *handle,
                                                sq_store_link_statistics_t *record);
// Stored, cancelled or failed: no further command goes to the stream.
bool sq_handle_store_stream_has_ended(const sq_handle_store_stream *handle);
bool sq_handle_store_stream_is_colocated(const sq_handle_store_stream *handle);
// Frees the handle in every case (the stream must have been finished or cancelled).
// A QNP4 store's close ends its transaction; a failure there is returned.
[[nodiscard]] errstack_t *sq_handle_store_stream_close(sq_handle_store_stream *handle, log_t *log);
// Bytes written and read = the client's counters minus their values at open.
void sq_handle_store_stream_update_link_statistics(sq_handle_store_stream *handle);
