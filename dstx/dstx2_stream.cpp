// Stream operations: a store stream held open for a producer that delivers the BLOB's
// data through shared-memory segments; the interface opens the stream, releases
// segments the producer is done with, and ends or cancels it. The tag stays inside.
#include <cstring>

#include "base/assertion.h"
#include "dstx2_store.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

// Drives one store stream through a small state machine kept in the context: create claims the
// session, start opens the stream, finish closes it, and destroy hands the session back. After the
// context check, each call on an existing context takes its mutex before it reads or changes the
// state. A finished context can be started again on the same session, and a cancelled one must be
// finished first. A context in the error state accepts only finish, which closes the stream, and
// destroy.
static constexpr const char *AS_MODULE = "dstx2_stream";

namespace {

// Destroy overwrites the live pair with the dead pair, and check accepts only the live one.
constexpr uint32_t kStreamMagic1 = 0xCF897A52;
constexpr uint32_t kStreamMagic2 = 0xFA237CB3;
constexpr uint32_t kStreamDead1 = 0x307685AD;
constexpr uint32_t kStreamDead2 = 0x05DC834C;
// Detach treats this code, like busy, as harmless to the stream: the caller gets the error but the
// state stays started.
constexpr int32_t kCodeNotFound = 50005;

// A normal run goes created, started, created; a cancelled one goes created, started, cancelled,
// created, the last step being made by finish. Nothing but destroy leads out of error.
enum : int32_t {
    DSTX_STREAM_CREATED = 0,  // created or finished
    DSTX_STREAM_STARTED = 1,
    DSTX_STREAM_TAGGED = 2,   // not set by this family; finished when no stream is open
    DSTX_STREAM_CANCELLED = 3,
    DSTX_STREAM_DESTROYED = 4,
    DSTX_STREAM_ERROR = 5,
};

}  // namespace

// The two magic words sit at either end, so an overwrite of the first or last field shows up in
// check. The context owns its mutex, tag block and open stream; handle and session are borrowed
// and are not freed here.
struct dstx_stream {
    uint32_t magic1;
    int32_t state;                   // DSTX_STREAM_
    tl_mutex_t *mutex;               // "DSTX Stream"
    dstx_handle *handle;
    dstx_session *session;
    sq_handle_store_stream *stream;  // open from start to finish
    uint8_t *tag;                    // length byte (the tag width) and the tag written at finish
    uint32_t magic2;
};

namespace {

// Runs before the mutex is taken, because the mutex pointer is itself read from the context being
// checked.
uint32_t check(const dstx_stream *stream, char **message) {
    if (stream == nullptr) {
        dstx2_api_report_error(message, "NULL stream context passed.");
        return DSTX2_STATUS_INVALID_HANDLE;
    }
    if (stream->magic1 != kStreamMagic1 || stream->magic2 != kStreamMagic2) {
        dstx2_api_report_error(message, "Corrupted stream context passed.");
        return DSTX2_STATUS_INVALID_HANDLE;
    }
    return 0;
}

// Every session type other than remote counts as local.
bool is_local(const dstx_stream *stream) {
    return sq_session_handle_get_type(stream->session->session_handle) != SQ_SESSION_HANDLE_REMOTE;
}

// Cancels a stream that has not ended and closes it; the first error.
errstack_t *close_stream(dstx_stream *stream, errstack_t *error) {
    // With no open stream the incoming error passes through unchanged, so finish and destroy can
    // call this whatever happened before.
    if (stream->stream == nullptr) return error;
    log_t *log = stream->handle->log;
    if (!sq_handle_store_stream_has_ended(stream->stream))
        error = es_keep_first(error, sq_handle_store_stream_cancel(stream->stream, log));
    error = es_keep_first(error, sq_handle_store_stream_close(stream->stream, log));
    // Cleared even when the close failed, so that a destroy after a failed finish does not close
    // the same stream twice.
    stream->stream = nullptr;
    return error;
}

}  // namespace

extern "C" uint32_t dstx2_stream_create(dstx_session *session, uint64_t flags, dstx_stream **p_dstx_stream,
                                        char **message) {
    static constexpr const char *kName = "dstx2_stream_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_stream, "p_dstx_stream", message))
            return status;
        if (uint32_t status = dstx2_api_check_session_started(kName, session, message)) return status;
        const uint32_t width = dstx2_store_tag_width(session);
        // Claimed after every check that can refuse the call; nothing after it returns a failure,
        // so a refused create never leaves the session claimed.
        if (uint32_t status = dstx2_store_claim_session(kName, session, message)) return status;
        auto *stream = static_cast<dstx_stream *>(mem_alloc(sizeof(dstx_stream)));
        std::memset(stream, 0, sizeof *stream);
        stream->magic1 = kStreamMagic1;
        stream->magic2 = kStreamMagic2;
        stream->state = DSTX_STREAM_CREATED;
        stream->mutex = tl_mutex_create("DSTX Stream", false, 0);
        stream->handle = session->handle;
        stream->session = session;
        // One length byte plus the tag: with a width of 32 this is 33 bytes, tag[0] holds 32 and
        // the tag fills bytes 1 to 32. The width fits the byte because dstx2_store_tag_width
        // asserts below 256.
        stream->tag = static_cast<uint8_t *>(mem_alloc(1 + width));
        std::memset(stream->tag, 0, 1 + width);
        stream->tag[0] = static_cast<uint8_t>(width);
        *p_dstx_stream = stream;
        return 0;
    });
}

extern "C" uint32_t dstx2_stream_start(dstx_stream *stream, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_stream_start";
    return dstx2_api_call(kName, message, true, flags, DSTX2_STREAM_START_FLAGS, [&]() -> uint32_t {
        if (uint32_t status = check(stream, message)) return status;
        tl_mutex_hold hold(stream->mutex);
        switch (stream->state) {
        case DSTX_STREAM_CREATED:
            break;
        case DSTX_STREAM_STARTED:
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Stream already started.",
                                    kName);
        case DSTX_STREAM_DESTROYED:
            TL_ASSERT(false, "Encountered stream context in DSTX_STREAM_DESTROYED state.");
            return DSTX2_STATUS_INTERNAL_ERROR;
        // Cancelled, tagged and error all land here: a cancelled stream is still open, and opening
        // another would overwrite its pointer.
        default:
            TL_ASSERT(stream->state <= DSTX_STREAM_ERROR, "Encountered stream context in unknown state.");
            return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Already in operation.", kName);
        }
        dstx2_store_setup_t setup{};
        // Refused flags return before anything is opened, so the context stays created and start
        // can be called again with other flags.
        if (uint32_t status = dstx2_store_setup_from_flags(kName, flags, 0, &setup, message)) return status;
        errstack_t *error = sq_handle_store_stream_open(stream->session->session_handle, stream->handle->log,
                                                        &setup.attributes, &setup.options,
                                                        setup.skip_source_compression, setup.colocated, setup.qnp,
                                                        nullptr, &stream->stream);
        // A failed open also leaves the state at created, which allows another start.
        if (error == nullptr) stream->state = DSTX_STREAM_STARTED;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_stream_detach_shared_memory(dstx_stream *stream, dstx_buffer *buffer, uint64_t flags,
                                                      char **message) {
    static constexpr const char *kName = "dstx2_stream_detach_shared_memory";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(stream, message)) return status;
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        tl_mutex_hold hold(stream->mutex);  // a finish on another thread frees the stream
        // Started also guarantees that stream->stream is set, since only a successful open leads
        // to this state.
        if (stream->state != DSTX_STREAM_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Stream not started.", kName);
        // Tested ahead of the general kind check, which would also refuse a detached buffer but
        // with the less precise message.
        if (buffer->kind == DSTX2_BUFFER_DETACHED)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT, "%s() failed: Buffer is detached.", kName);
        if (buffer->kind != DSTX2_BUFFER_SHARED_MEMORY)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Shared memory buffer required.", kName);
        log_t *log = stream->handle->log;
        errstack_t *error = sq_handle_store_stream_release_shared(stream->stream, log, buffer->key);
        // A busy or unknown segment is the producer's business; the stream stays usable.
        if (error != nullptr && es_get_code(error) != SQ_ERROR_BUSY && es_get_code(error) != kCodeNotFound)
            stream->state = DSTX_STREAM_ERROR;
        // The flush runs even when the release failed, for instance on a busy segment; the release
        // error is still the one reported.
        if (is_local(stream)) error = es_keep_first(error, sq_handle_store_stream_flush(stream->stream, log));
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_stream_cancel(dstx_stream *stream, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_stream_cancel";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(stream, message)) return status;
        tl_mutex_hold hold(stream->mutex);
        if (stream->state != DSTX_STREAM_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Stream not started.", kName);
        // Cancel leaves the stream open and the session claimed; finish does the closing. A second
        // cancel is refused because the state is no longer started.
        errstack_t *error = nullptr;
        // A stream that has already ended is not cancelled again, and the call still succeeds and
        // moves to cancelled.
        if (!sq_handle_store_stream_has_ended(stream->stream))
            error = sq_handle_store_stream_cancel(stream->stream, stream->handle->log);
        stream->state = error == nullptr ? DSTX_STREAM_CANCELLED : DSTX_STREAM_ERROR;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_stream_finish(dstx_stream *stream, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_stream_finish";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(stream, message)) return status;
        tl_mutex_hold hold(stream->mutex);
        errstack_t *error = nullptr;
        switch (stream->state) {
        case DSTX_STREAM_CREATED:
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Stream not started.", kName);
        case DSTX_STREAM_STARTED:
            // The tag goes behind the length byte, which keeps the width set at create.
            error = sq_handle_store_stream_finish(stream->stream, stream->handle->log, stream->tag + 1);
            stream->state = error == nullptr ? DSTX_STREAM_CREATED : DSTX_STREAM_ERROR;
            break;
        case DSTX_STREAM_TAGGED:
        // Nothing is stored here: the state returns to created and close_stream below closes the
        // stream that cancel left open.
        case DSTX_STREAM_CANCELLED:
            stream->state = DSTX_STREAM_CREATED;
            break;
        case DSTX_STREAM_DESTROYED:
            TL_ASSERT(false, "Encountered stream context in DSTX_STREAM_DESTROYED state.");
            break;
        default:
            break;  // in error it stays there
        }
        // Close: a QNP4 store's transaction ends here, so success means it was committed.
        error = close_stream(stream, error);
        // If the finish succeeds but the close fails, the state goes from created to error, so the
        // context cannot be started again. An earlier finish error has already set that state and
        // stays the one returned.
        if (error != nullptr && stream->state == DSTX_STREAM_CREATED) stream->state = DSTX_STREAM_ERROR;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_stream_destroy(dstx_stream *stream, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_stream_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check(stream, message)) return status;
        // Mutex and session are copied out because the context is freed before either is used for
        // the last time.
        tl_mutex_t *mutex = stream->mutex;
        dstx_session *session = stream->session;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(mutex);
            // Created and error pass. An error context may still hold an open stream, for example
            // after a failed detach, and close_stream below cancels it if it has not ended.
            if (stream->state == DSTX_STREAM_STARTED || stream->state == DSTX_STREAM_CANCELLED ||
                (stream->state == DSTX_STREAM_TAGGED && stream->stream != nullptr))
                return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE, "%s() failed: Stream not finished.", kName);
            TL_ASSERT(stream->state != DSTX_STREAM_DESTROYED,
                      "Encountered stream context in DSTX_STREAM_DESTROYED state.");
            stream->magic1 = kStreamDead1;
            stream->state = DSTX_STREAM_DESTROYED;
            error = close_stream(stream, nullptr);
            mem_free(stream->tag);
            stream->magic2 = kStreamDead2;
            mem_free(stream);
        }
        // Has to follow the inner block, whose end releases the hold on this mutex.
        tl_mutex_destroy(mutex);
        // The session is returned even when the close reported an error. The context is gone by
        // then, so the caller must not use it or destroy it again, whatever status comes back.
        dstx2_store_release_session(session);
        return dstx2_api_status_from(error, kName, message);
    });
}
