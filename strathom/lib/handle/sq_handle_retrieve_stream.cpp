/*
 * Gives callers one set of retrieve calls over two kinds of stream. An open picks the kind from
 * the session's type and stores the stream in the matching field; later calls go through is_local,
 * which validates the handle and re-reads that type, so session type and filled field must agree
 * for the handle's whole life. The session must therefore outlive the handle. Seek, tell, read and
 * the end test share the read offset kept inside the underlying stream, not in the handle. Close
 * releases the stream first and then the handle.
 */
#include "handle/sq_handle_retrieve_stream.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_error.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "trans/sq_trans_stream.h"

static constexpr const char *AS_MODULE = "sq_handle_retrieve_stream";

namespace {

// True for a local session; a remote one is false; any other type asserts.
bool is_local(const sq_handle_retrieve_stream *handle) {
    // Every dispatching call passes through here, so the magic words and the one-stream rule are
    // tested before either stream pointer is used.
    sq_handle_retrieve_stream_check(handle);
    const uint32_t type = sq_session_handle_get_type(handle->session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL)
        return true;
    TL_ASSERT(type == SQ_SESSION_HANDLE_REMOTE, "Invalid handle type.");
    return false;
}

// Releases only the handle's own memory; a stream it holds must already be closed or destroyed.
// The dead marks are written before the free so that a stale pointer fails the magic assertions
// for as long as the memory is not reused.
void free_handle(sq_handle_retrieve_stream *handle) {
    handle->magic = SQ_HANDLE_RETRIEVE_STREAM_DEAD1;
    handle->magic2 = SQ_HANDLE_RETRIEVE_STREAM_DEAD2;
    mem_free(handle);
}

}  // namespace

void sq_handle_retrieve_stream_check(const sq_handle_retrieve_stream *handle) {
    TL_ASSERT(handle != nullptr, "Retrieve stream is NULL.");
    // Keeps the field reads below from touching a null pointer should the assertion let execution
    // go on.
    if (handle == nullptr)
        return;
    TL_ASSERT(handle->magic == SQ_HANDLE_RETRIEVE_STREAM_MAGIC1, "Retrieve stream mag1.");
    TL_ASSERT(handle->magic2 == SQ_HANDLE_RETRIEVE_STREAM_MAGIC2, "Retrieve stream mag2.");
    // Each comparison counts as 0 or 1, so the sum is 0 with no stream, 1 with exactly one and 2
    // with both; only 1 passes.
    TL_ASSERT((handle->local != nullptr) + (handle->stream != nullptr) == 1, "Retrieve stream is mixed.");
}

errstack_t *sq_handle_retrieve_stream_open(sq_session_handle *session, log_t *log, const void *tag,
                                           uint64_t tag_length, uint32_t buffering, bool colocated,
                                           tl_observe_t *observe, sq_handle_retrieve_stream **out) {
    *out = nullptr;
    auto *handle = static_cast<sq_handle_retrieve_stream *>(mem_alloc(sizeof(sq_handle_retrieve_stream)));
    *handle = sq_handle_retrieve_stream{};
    handle->magic = SQ_HANDLE_RETRIEVE_STREAM_MAGIC1;
    handle->magic2 = SQ_HANDLE_RETRIEVE_STREAM_MAGIC2;
    handle->session = session;
    // The flag is only recorded: neither stream open below receives it. The read calls test it
    // later, and only for remote handles.
    handle->colocated = colocated ? 1 : 0;
    errstack_t *error = nullptr;
    // The type is read straight from the session because is_local would run the handle check,
    // which fails while neither stream is set.
    const uint32_t type = sq_session_handle_get_type(session);
    if (type == SQ_SESSION_HANDLE_TYPE_LOCAL) {
        // The local open works inside the session's transaction. It alone is given tag_length and
        // observe; the remote open gets the bare tag pointer.
        error = sq_retrieve_stream_open(sq_session_handle_get_transaction(session), log, tag, tag_length, buffering,
                                        observe, &handle->local);
    } else if (type == SQ_SESSION_HANDLE_REMOTE) {
        // A null tag is accepted only together with a zero length.
        TL_ASSERT(tag_length == 0 || tag != nullptr, "Missing BLOB tag.");
        error = sq_trans_stream_open(sq_session_handle_get_client(session), SQ_TRANS_STREAM_OPEN_BLOB,
                                     SQ_TRANS_STREAM_READ_ONLY, nullptr, nullptr, buffering, tag, log,
                                     &handle->stream);
    }
    if (error != nullptr) {
        // Freed directly and not through close, whose handle check demands exactly one stream.
        free_handle(handle);
        return error;
    }
    *out = handle;
    return nullptr;
}

errstack_t *sq_handle_retrieve_stream_open_whole(sq_session_handle *session, log_t *log, const void *tag,
                                                 uint64_t tag_length, tl_observe_t *observe, void *data,
                                                 uint64_t capacity, void (*meanwhile)(void *), void *context,
                                                 sq_handle_retrieve_stream **out, uint64_t *length,
                                                 uint64_t *count) {
    *out = nullptr;
    *length = 0;
    *count = 0;
    TL_ASSERT(capacity != 0, "Nothing to read.");
    if (sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_REMOTE) {
        // A local open has no server reply to wait for, so the callback is simply run first, and
        // it has run even if the open then fails.
        if (meanwhile != nullptr)
            meanwhile(context);
        if (errstack_t *error = sq_handle_retrieve_stream_open(session, log, tag, tag_length, 0, false, observe, out))
            return error;
        *length = sq_handle_retrieve_stream_get_length(*out);
        // Too long for the buffer: nothing is read, *count stays 0 and the caller gets an open
        // handle at the start of the BLOB. With a capacity of 4096 and a length of 5000, all 5000
        // bytes are left to the caller.
        if (*length > capacity)
            return nullptr;
        // Passing *length is within bounds because it was just found to be no more than capacity.
        // An empty BLOB reads nothing and succeeds with both counts 0.
        errstack_t *error = sq_handle_retrieve_stream_read_to_end(*out, log, data, *length, count);
        // The read loop reports an early end as success with a smaller count, so the shortfall has
        // to be turned into an error here.
        if (error == nullptr && *count != *length)
            error = es_create(SQ_ERROR_CORRUPT, "The BLOB ended before its length was retrieved.");
        if (error != nullptr) {
            // The close frees the handle whatever it returns, so *out must be cleared afterwards.
            // The read's error takes precedence over one from the close.
            error = es_keep_first(error, sq_handle_retrieve_stream_close(*out, log));
            *out = nullptr;
            *count = 0;
        }
        return error;
    }
    TL_ASSERT(tag_length == 0 || tag != nullptr, "Missing BLOB tag.");
    sq_trans_stream_t *stream = nullptr;
    // The read is bounded by capacity while *length receives the BLOB's full length, so comparing
    // the two counts below tells whether everything arrived.
    if (errstack_t *error = sq_trans_stream_open_read_close(sq_session_handle_get_client(session), 0, tag, data,
                                                            capacity, meanwhile, context, log, &stream, length,
                                                            count))
        return error;
    // With a capacity of 4096 and a length of 5000, *count is 4096: the second stream is moved to
    // offset 4096 and the caller reads the remaining 904 bytes from it.
    if (*count != *length) {
        // The rest comes on a stream of its own, from where this read ended.
        sq_trans_stream_destroy(stream, log);
        // Opened as not colocated, since a colocated remote handle would assert on the plain
        // memory reads the caller makes next.
        errstack_t *error = sq_handle_retrieve_stream_open(session, log, tag, tag_length, 0, false, observe, out);
        if (error == nullptr)
            error = sq_handle_retrieve_stream_seek(*out, log, *count);
        // The bytes already in data came from the first open and the rest will come from the
        // second, so both opens must report the same length for the parts to fit together.
        if (error == nullptr && sq_handle_retrieve_stream_get_length(*out) != *length)
            error = es_create(SQ_ERROR_CORRUPT, "The BLOB's length changed between two opens.");
        // A failed open leaves *out null, so there is only something to close when the seek or the
        // length comparison failed.
        if (error != nullptr && *out != nullptr) {
            error = es_keep_first(error, sq_handle_retrieve_stream_close(*out, log));
            *out = nullptr;
        }
        // The bytes already placed in data are disowned, so a failure never reports a partial
        // read.
        if (error != nullptr)
            *count = 0;
        return error;
    }
    // The finished stream is wrapped in a handle so that the caller does the hash check and the
    // close the same way in every case. The colocated field stays 0 from the initialisation.
    auto *handle = static_cast<sq_handle_retrieve_stream *>(mem_alloc(sizeof(sq_handle_retrieve_stream)));
    *handle = sq_handle_retrieve_stream{};
    handle->magic = SQ_HANDLE_RETRIEVE_STREAM_MAGIC1;
    handle->magic2 = SQ_HANDLE_RETRIEVE_STREAM_MAGIC2;
    handle->session = session;
    handle->stream = stream;
    *out = handle;
    return nullptr;
}

uint64_t sq_handle_retrieve_stream_get_length(sq_handle_retrieve_stream *handle) {
    return is_local(handle) ? sq_retrieve_stream_get_length(handle->local)
                            : sq_trans_stream_get_length(handle->stream);
}

bool sq_handle_retrieve_stream_get_blob_flag(sq_handle_retrieve_stream *handle, uint32_t flag) {
    TL_ASSERT(is_local(handle), "Invalid handle type.");
    // The null test makes a remote handle answer false, should the assertion let execution go on.
    return handle->local != nullptr && sq_retrieve_stream_test_blob_flag(handle->local, flag);
}

errstack_t *sq_handle_retrieve_stream_seek(sq_handle_retrieve_stream *handle, log_t *log, uint64_t offset) {
    return is_local(handle) ? sq_retrieve_stream_seek(handle->local, log, offset)
                            : sq_trans_stream_set_offset(handle->stream, offset);
}

uint64_t sq_handle_retrieve_stream_tell(sq_handle_retrieve_stream *handle) {
    return is_local(handle) ? sq_retrieve_stream_tell(handle->local) : sq_trans_stream_get_offset(handle->stream);
}

errstack_t *sq_handle_retrieve_stream_read(sq_handle_retrieve_stream *handle, log_t *log, void *data,
                                           uint64_t length, uint64_t *count) {
    *count = 0;
    if (is_local(handle))
        return sq_retrieve_stream_read(handle->local, log, data, length, count);
    // Tested after the local branch, so a local handle opened as colocated still reads into plain
    // memory.
    TL_ASSERT(handle->colocated == 0, "Calling non-colocated retrieve for colocated retrieve.");
    return sq_trans_stream_read_memory(handle->stream, data, length, count);
}

errstack_t *sq_handle_retrieve_stream_read_to_end(sq_handle_retrieve_stream *handle, log_t *log, void *data,
                                                  uint64_t length, uint64_t *count) {
    *count = 0;
    if (!is_local(handle)) {
        TL_ASSERT(handle->colocated == 0, "Calling non-colocated retrieve for colocated retrieve.");
        return sq_trans_stream_read_to_end(handle->stream, data, length, count);
    }
    // One local read may bring less than asked, so reads repeat, each placed behind the last. For
    // a length of 10, a first read of 6 leaves the next to write at data + 6 with room for 4. If a
    // later read fails, *count still holds the bytes of the earlier ones.
    while (!sq_retrieve_stream_at_end(handle->local) && *count < length) {
        uint64_t got = 0;
        if (errstack_t *error = sq_retrieve_stream_read(handle->local, log, static_cast<uint8_t *>(data) + *count,
                                                        length - *count, &got))
            return error;
        // A read that brings nothing ends the loop, which would otherwise spin when the stream
        // does not report its end. The caller must compare *count with what it expected.
        if (got == 0)
            break;
        *count += got;
    }
    return nullptr;
}

errstack_t *sq_handle_retrieve_stream_read_shared(sq_handle_retrieve_stream *handle, const char *segment,
                                                  int32_t type, uint64_t offset, uint64_t length, uint64_t *count) {
    *count = 0;
    // Answered before the colocated assertion, so a local caller gets an error it can handle,
    // whatever flag the handle was opened with.
    if (is_local(handle))
        return sq_error_not_supported("5B0D7E21", "The shared memory interface is not supported in local mode.");
    TL_ASSERT(handle->colocated != 0, "Calling colocated retrieve for non-colocated retrieve.");
    return sq_trans_stream_read_to_segment(handle->stream, segment, type, offset, length, count);
}

bool sq_handle_retrieve_stream_at_end(sq_handle_retrieve_stream *handle) {
    return is_local(handle) ? sq_retrieve_stream_at_end(handle->local) : sq_trans_stream_at_end(handle->stream);
}

errstack_t *sq_handle_retrieve_stream_check_hash(sq_handle_retrieve_stream *handle, log_t *log, const void *hash,
                                                 const void *tag, uint64_t tag_length) {
    if (is_local(handle))
        return sq_retrieve_stream_check_hash(handle->local, log, hash);
    // Remotely the tag itself serves as the expected digest, so hash and tag must both hold at
    // least tag_length bytes. The local branch uses neither tag nor tag_length.
    if (std::memcmp(hash, tag, tag_length) == 0)
        return nullptr;
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "Internal reference #5B0D7E22.");
    es_push(error, "Final hash check failed.");
    es_push(error, "BLOB or chunklet data is missing or corrupt.");
    return error;
}

errstack_t *sq_handle_retrieve_stream_issue(sq_handle_retrieve_stream *handle,
                                            sq_retrieve_stream_request_t *const *requests, uint64_t count) {
    return is_local(handle) ? sq_retrieve_stream_issue(handle->local, requests, count)
                            : sq_trans_stream_issue(handle->stream, requests, count);
}

errstack_t *sq_handle_retrieve_stream_wait(sq_handle_retrieve_stream *handle, log_t *log, int32_t timeout_ms,
                                           sq_retrieve_stream_request_t **request) {
    *request = nullptr;
    // The request was cleared above, so it does not keep a stale pointer from an earlier wait.
    // Only the remote wait takes the log.
    return is_local(handle) ? sq_retrieve_stream_wait(handle->local, timeout_ms, request)
                            : sq_trans_stream_wait(handle->stream, timeout_ms, log, request);
}

errstack_t *sq_handle_retrieve_stream_cancel(sq_handle_retrieve_stream *handle, uint64_t token) {
    return is_local(handle) ? sq_retrieve_stream_cancel(handle->local, token)
                            : sq_trans_stream_cancel(handle->stream, token);
}

errstack_t *sq_handle_retrieve_stream_close(sq_handle_retrieve_stream *handle, log_t *log) {
    errstack_t *error = nullptr;
    if (is_local(handle)) {
        sq_retrieve_stream_close(handle->local);
    } else {
        // A stream already ended, as after a remote read to the end, must not be finished a second
        // time.
        if (!sq_trans_stream_is_closed(handle->stream))
            error = sq_trans_stream_finish(handle->stream, nullptr);
        // Runs even when the finish failed, so the stream is released in either case and the
        // finish's error is still returned.
        sq_trans_stream_destroy(handle->stream, log);
    }
    free_handle(handle);
    return error;
}
