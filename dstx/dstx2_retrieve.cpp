// Retrieve operations: a context reads one BLOB at a time, named by its tag, through
// a retrieve-stream handle (seek, tell and reads into memory, shared-memory and file
// buffers), or copies a BLOB or a range of it into a named file in one call.
//
// Every export on a context holds the context's mutex "DSTX Retrieve" while it reads
// or changes the context; session state changes are made under the handle's mutex.
#include <algorithm>

#include "base/assertion.h"
#include "dstx2_buffer.h"
#include "dstx2_handle.h"
#include "engine/sq_client.h"
#include "engine/sq_misc.h"
#include "engine/sq_wrapper.h"
#include "blob/sq_retrieve_stream.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_retrieve.h"
#include "handle/sq_handle_retrieve_stream.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_huge_pool.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "threads/tl_mutex_hold.h"
#include "trans/sq_trans_local_blob.h"
#include "trans/sq_trans_query.h"
#include "trans/sq_trans_stream.h"

static constexpr const char *AS_MODULE = "dstx2_retrieve";

namespace {

constexpr uint32_t kRetrieveMagic1 = 0xBF218ADF;
constexpr uint32_t kRetrieveMagic2 = 0xCA5A7887;
// The dead values are the bitwise complements of the live ones, 0xBF218ADF becoming 0x40DE7520, so
// a context marked with them fails check_context.
constexpr uint32_t kRetrieveDead1 = 0x40DE7520;
constexpr uint32_t kRetrieveDead2 = 0x35A58778;

// A successful start moves CREATED to STARTED, and a failed seek or read moves STARTED to ERROR.
// Finish takes either of those through FINISHING back to CREATED. Destroy accepts CREATED and
// ERROR and ends in DESTROYED.
enum : uint32_t {
    DSTX_RETRIEVE_CREATED = 0,
    DSTX_RETRIEVE_STARTED = 1,
    DSTX_RETRIEVE_DESTROYED = 2,
    DSTX_RETRIEVE_ERROR = 3,
    DSTX_RETRIEVE_FINISHING = 4,
};

constexpr uint64_t kStartMask = DSTX2_FLAG_COLOCATED | DSTX2_FLAG_SERVER_BUFFERED;
constexpr uint64_t kFileMask = DSTX2_FLAG_COLOCATED | DSTX2_FLAG_EXCLUSIVE | DSTX2_FLAG_BLOCK_SIZE |
                               DSTX2_FLAG_SOCKET_ALLOWED | DSTX2_FLAG_SKIP_HASH_CHECK;
// One file write moves at most this much (the wrapper takes 32-bit counts).
constexpr uint64_t kLargestWrite = uint64_t{1} << 30;
// RetrieveBufferSize of a store whose settings are not at hand.
constexpr uint64_t kDefaultRetrieveBufferSize = 40u << 20;

}  // namespace

// The context owns its stream, its scratch block and its copy buffers, and destroy gives them
// back. The handle and session are only pointed at and must outlive the context. The magics
// enclose the other fields.
struct dstx_retrieve {
    uint32_t magic1;
    uint32_t state;
    // Held by value, so it must be unlocked and deinitialised before the context's memory is
    // freed.
    tl_mutex_t mutex;
    dstx_handle *handle;
    dstx_session *session;
    sq_handle_retrieve_stream *stream;  // open while started or in error
    // Set by start and cleared when the stream closes. It decides which buffer kinds
    // dstx2_retrieve_buffer takes: shared memory when set, plain memory when clear, files in both
    // cases.
    uint8_t colocated;
    uint8_t server_buffered;
    uint64_t retrieve_buffer_size;      // the store's RetrieveBufferSize
    void *scratch;                      // huge-pool block for file buffers, kept between calls
    // The size last given by prepare_scratch, kept to tell whether the block can be used again; 0
    // until the first file buffer is read.
    uint64_t scratch_size;
    sq_handle_retrieve_buffers copies;  // dstx2_retrieve_file's copy buffers, kept between calls
    uint64_t blob_length;               // taken at start
    uint32_t magic2;
};

namespace {

// Must pass before the mutex is touched, since the mutex lies inside the block being checked.
// Returns 0 when the context may be used.
uint32_t check_context(const dstx_retrieve *retrieve, char **message) {
    if (retrieve == nullptr) {
        dstx2_api_copy_error_string(message, "NULL retrieve context passed.");
        return DSTX2_STATUS_INVALID_HANDLE;
    }
    if (retrieve->magic1 != kRetrieveMagic1 || retrieve->magic2 != kRetrieveMagic2) {
        dstx2_api_copy_error_string(message, "Corrupted retrieve context passed.");
        return DSTX2_STATUS_INVALID_HANDLE;
    }
    return 0;
}

// The tag's bytes and length after checking it against the store's tag width.
uint32_t check_tag(const char *name, dstx_handle *handle, const dstx_tag *tag, char **message) {
    if (tag == nullptr)
        return dstx2_api_status_from(es_create(SQ_ERROR_INVALID_ARGUMENT, "NULL tag passed."), name, message);
    // The width belongs to the store, so it is asked for each time, and failing to get it is
    // reported as this call's failure.
    int32_t width = 0;
    if (uint32_t status = dstx2_api_get_tag_length(name, handle, &width, message)) return status;
    // A tag is one length byte followed by the tag's bytes. If the store's width is 40, a tag
    // whose first byte is 32 is refused, and one starting with 40 has its bytes at offsets 1 to
    // 40.
    const auto length = *reinterpret_cast<const uint8_t *>(tag);
    if (length != static_cast<uint32_t>(width))
        return dstx2_api_status_from(
            es_create(SQ_ERROR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %llu characters.",
                      static_cast<unsigned long long>(width)),
            name, message);
    return 0;
}

// Steps over the length byte. It does not test for null, so check_tag has to come first.
const uint8_t *tag_bytes(const dstx_tag *tag) { return reinterpret_cast<const uint8_t *>(tag) + 1; }
uint64_t tag_length(const dstx_tag *tag) { return *reinterpret_cast<const uint8_t *>(tag); }

// The refusal of `state` by an export: `refused` lists the states it refuses.
enum Refuse : uint32_t {
    // One bit per state, so that a caller can join them. R_STARTED | R_ERROR | R_FINISHING is 14
    // and lets only CREATED through; R_CREATED | R_ERROR | R_FINISHING is 13 and lets only STARTED
    // through.
    R_CREATED = 1,
    R_STARTED = 2,
    R_ERROR = 4,
    R_FINISHING = 8,
};

// Reads the state, so the caller holds the context's mutex and keeps it while relying on the
// answer. A state whose bit is not in refused gives 0.
uint32_t refuse_state(const dstx_retrieve *retrieve, uint32_t refused, const char *name, char **message) {
    switch (retrieve->state) {
    case DSTX_RETRIEVE_CREATED:
        if (refused & R_CREATED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Retrieve not started.", name);
        return 0;
    case DSTX_RETRIEVE_STARTED:
        if (refused & R_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Retrieve already started.",
                                    name);
        return 0;
    case DSTX_RETRIEVE_ERROR:
        if (refused & R_ERROR)
            return dstx2_api_refuse(message, DSTX2_STATUS_OPERATION_IN_ERROR, "%s() failed: Retrieve context in error.",
                                    name);
        return 0;
    case DSTX_RETRIEVE_FINISHING:
        if (refused & R_FINISHING)
            return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE,
                                    "%s() failed: Retrieve context is in the finish state.", name);
        return 0;
    // Reached by DESTROYED and by values outside the enum, whatever bits were passed. That is why
    // destroy can call this with 0 and refuse nothing else.
    default:
        TL_ASSERT(false, "Encountered retrieve context in DSTX_RETRIEVE_DESTROYED state");
        return DSTX2_STATUS_INTERNAL_ERROR;
    }
}

bool is_remote(const dstx_retrieve *retrieve) {
    return sq_session_handle_get_type(retrieve->session->session_handle) == SQ_SESSION_HANDLE_REMOTE;
}

// A remote stream that the server ended without an error can answer no further
// command: that read is reported as lost rather than asserting on the next one.
errstack_t *check_stream_alive(const sq_handle_retrieve_stream *stream) {
    // Without a transaction stream there is nothing a server could have ended, so such a stream
    // passes.
    if (stream->stream == nullptr || !sq_trans_stream_is_closed(stream->stream)) return nullptr;
    return es_create(SQ_ERROR_NETWORK, "The retrieve stream was ended by the server.");
}

// Works from the length taken at start and stops at 0, because the unsigned subtraction would wrap
// past the end. With a length of 100, offset 30 leaves 70, and offset 100 or more leaves 0.
uint64_t remaining_after(dstx_retrieve *retrieve) {
    const uint64_t offset = sq_handle_retrieve_stream_tell(retrieve->stream);
    return offset < retrieve->blob_length ? retrieve->blob_length - offset : 0;
}

// Closes an open stream; the close's error (the caller's).
errstack_t *close_stream(dstx_retrieve *retrieve) {
    // With no stream open this does nothing, so destroy can call it on a context that was never
    // started or is already finished.
    if (retrieve->stream == nullptr) return nullptr;
    errstack_t *error = sq_handle_retrieve_stream_close(retrieve->stream, retrieve->handle->log);
    // The pointer and the values tied to it are cleared even when the close failed, so the stream
    // can't be closed twice and the next start begins from a blank state.
    retrieve->stream = nullptr;
    retrieve->colocated = 0;
    retrieve->server_buffered = 0;
    retrieve->blob_length = 0;
    return error;
}

// Reads into the memory (or segment) of a memory or shared-memory buffer.
errstack_t *read_memory(dstx_retrieve *retrieve, dstx_buffer *buffer, uint64_t length, uint64_t *retrieved) {
    // Checked without wrapping: a position past the length is as wrong as a length
    // that reaches past it.
    if (buffer->position > buffer->length || length > buffer->length - buffer->position)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Data length exceeds buffer length.");
    // A length of 0 asks for the rest of the buffer. With a buffer of 100 at position 60, 0
    // becomes 40, a length of 40 passes the check above and 41 is refused.
    if (length == 0) length = buffer->length - buffer->position;
    uint64_t count = 0;
    errstack_t *error =
        buffer->kind == DSTX2_BUFFER_MEMORY
            ? sq_handle_retrieve_stream_read(retrieve->stream, retrieve->handle->log,
                                             static_cast<uint8_t *>(buffer->memory) + buffer->position, length, &count)
            : sq_handle_retrieve_stream_read_shared(retrieve->stream, buffer->key,
                                                    static_cast<int32_t>(buffer->segment_type), buffer->position,
                                                    length, &count);
    // A read can come back without an error although the server has ended the stream. Testing here
    // keeps that read from counting as success.
    if (error == nullptr) error = check_stream_alive(retrieve->stream);
    if (error != nullptr) return error;
    // The position moves by what arrived, not by what was asked, so the next call carries on right
    // behind the data. On an error neither the position nor *retrieved changes.
    buffer->position += count;
    *retrieved = count;
    return nullptr;
}

// Makes the scratch block fit the buffer's block size; code 8 when the setting is too
// small to give one.
errstack_t *prepare_scratch(dstx_retrieve *retrieve, uint32_t block_size) {
    // The size follows from the store's setting and this buffer's block size, so two file buffers
    // with different block sizes may need different blocks.
    const uint64_t size = sq_retrieve_stream_get_buffer_size(retrieve->retrieve_buffer_size, block_size);
    // Refused before the old block is touched, so scratch and scratch_size still agree after a
    // failure. Passing also means the scratch holds at least one whole block, which read_file
    // counts on.
    if (size < block_size || size == 0)
        return es_create(SQ_ERROR_INVALID_ARGUMENT,
                         "RetrieveBufferSize %llu is too small for reads in blocks of %u bytes.",
                         static_cast<unsigned long long>(retrieve->retrieve_buffer_size), block_size);
    // The block is kept only for an exact match; a smaller size replaces it just as a larger one
    // does. The old block is freed first, so two are not held at once.
    if (size != retrieve->scratch_size) {
        mem_huge_pool_free(retrieve->scratch);
        retrieve->scratch = mem_huge_pool_alloc(size);
        retrieve->scratch_size = size;
    }
    return nullptr;
}

// One piece into the scratch block. A colocated remote stream reads segments
// through the handle layer, which refuses plain reads: file buffers, allowed on
// colocated retrieves, read through its transaction stream directly.
errstack_t *read_scratch(dstx_retrieve *retrieve, uint64_t piece, uint64_t *count) {
    sq_handle_retrieve_stream *stream = retrieve->stream;
    // Looks at the handle stream's own fields, so a stream without a transaction stream takes the
    // ordinary read below.
    if (stream->stream != nullptr && stream->colocated != 0)
        return sq_trans_stream_read_memory(stream->stream, retrieve->scratch, piece, count);
    return sq_handle_retrieve_stream_read(stream, retrieve->handle->log, retrieve->scratch, piece, count);
}

// A block size of 0 means the buffer has none set, and the file description's default is used.
// Both prepare_scratch and read_file get their size from here and so work with the same one.
uint32_t block_size_of(const dstx_buffer *buffer) {
    return buffer->block_size != 0 ? buffer->block_size : SQ_FILE_DESCRIPTION_BLOCK_SIZE;
}

// Reads through the scratch block (prepared by the caller) into a file buffer at its
// current offset. On any failure the file offset goes back to where the call began.
errstack_t *read_file(dstx_retrieve *retrieve, dstx_buffer *buffer, uint64_t length, uint64_t *retrieved) {
    const uint32_t block = block_size_of(buffer);
    // The largest multiple of the block size that fits both the scratch block and one write. A
    // scratch of 100000 bytes and blocks of 4096 give 24 blocks, or 98304 bytes.
    const uint64_t whole_pieces = std::min(retrieve->scratch_size, kLargestWrite) / block * block;
    // A length of 0 means up to the end of the BLOB, so pieces stay at full size. With full pieces
    // of 98304, a length of 10 is read as one piece of 10, while 250000 goes as 98304, 98304 and
    // 53392.
    uint64_t piece = length != 0 && length <= whole_pieces ? length : whole_pieces;

    uint64_t began = 0;
    errstack_t *error = file_tell(buffer->file, &began);
    uint64_t total = 0;
    while (error == nullptr) {
        uint64_t count = 0;
        error = read_scratch(retrieve, piece, &count);
        // Comes before the write, so data from a stream the server has ended does not reach the
        // file.
        if (error == nullptr) error = check_stream_alive(retrieve->stream);
        if (error != nullptr) break;
        if (count != 0) {
            error = sq_wrap_iostat_file_write(nullptr, retrieve->handle->log, buffer->file, retrieve->scratch,
                                              static_cast<uint32_t>(count));
            if (error != nullptr) {
                // Gives a failed write the file I/O code, whatever code it came with, and the text
                // pushed next names the file.
                es_set_code(error, SQ_ERROR_FILE_IO);
                es_push(error, "Error retrieving BLOB to file \"%s\".", file_get_name(buffer->file));
                break;
            }
        }
        total += count;
        // Trims the last piece so that no more than length bytes are taken from the BLOB. In the
        // 250000 example, 196608 bytes are done after two pieces and 53392 remain; after the
        // third, piece becomes 0 and ends the loop.
        if (length != 0 && length - total <= whole_pieces) piece = length - total;
        // A read that moves nothing before the end would repeat for ever.
        if (piece == 0 || count == 0 || sq_handle_retrieve_stream_at_end(retrieve->stream)) break;
    }
    if (error != nullptr) {
        // Only the file offset goes back. Bytes already written stay in the file, and the BLOB
        // stream keeps its new position, so the caller has to treat the context as being in error.
        errstack_t *back = file_seek(buffer->file, began, FILE_BEGIN);
        return es_keep_first(error, back);
    }
    *retrieved = total;
    return nullptr;
}

// Whether `tag` exists on the session's store and its length.
errstack_t *query_blob_length(dstx_retrieve *retrieve, const dstx_tag *tag, bool *exists, uint64_t *length) {
    sq_session_handle *session = retrieve->session->session_handle;
    *exists = false;
    *length = 0;
    // A remote session asks its server for the length. Any other session has the BLOB opened and
    // closed again just to read it.
    if (sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE)
        return sq_trans_query_blob_length_client(sq_client_get_transaction(sq_session_handle_get_client(session)),
                                                 tag_bytes(tag), tag_length(tag), exists, length);
    sq_handle_retrieve_stream *stream = nullptr;
    errstack_t *error = sq_handle_retrieve_stream_open(session, retrieve->handle->log, tag_bytes(tag),
                                                       tag_length(tag), 0, false, nullptr, &stream);
    if (error != nullptr) {
        // A missing BLOB is an answer here, not a failure: the error is destroyed and null is
        // returned with *exists still false. Other open errors go to the caller.
        if (es_get_code(error) != SQ_ERROR_BLOB_NOT_FOUND) return error;
        es_destroy(error);
        return nullptr;
    }
    *exists = true;
    *length = sq_handle_retrieve_stream_get_length(stream);
    return sq_handle_retrieve_stream_close(stream, retrieve->handle->log);
}

// The lock belongs to the session, not to the retrieve context. Destroy calls this after letting
// go of the context's mutex, so the two are not held together there.
void set_session_state(dstx_session *session, int32_t state) {
    tl_mutex_hold hold(session->mutex);
    session->state = state;
}

}  // namespace

extern "C" uint32_t dstx2_retrieve_create(dstx_session *session, uint64_t flags, dstx_retrieve **p_dstx_retrieve,
                                          char **message) {
    static constexpr const char *kName = "dstx2_retrieve_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_retrieve, "p_dstx_retrieve", message))
            return status;
        if (uint32_t status = dstx2_api_check_session_started(kName, session, message)) return status;
        dstx_handle *handle = session->handle;
        {
            // The started check above ran without the lock: a second thread creating
            // a context on the same session loses here.
            tl_mutex_hold hold(session->mutex);
            // Test and change happen under one lock, so of two threads only one can claim the
            // session. It stays claimed until the context is destroyed, through any number of
            // starts and finishes.
            if (session->state != DSTX_SESSION_STARTED)
                return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session still in operation.",
                                        kName);
            // Nothing after this point refuses the call, so there is no path that would have to
            // hand the session back.
            session->state = DSTX_SESSION_IN_OPERATION;
        }
        auto *retrieve = static_cast<dstx_retrieve *>(mem_alloc(sizeof(dstx_retrieve)));
        *retrieve = dstx_retrieve{};
        // The assignment above has zeroed the whole context, so the stream, scratch block and copy
        // buffers start out empty. The second magic is written last, once the other fields are
        // set.
        retrieve->magic1 = kRetrieveMagic1;
        retrieve->state = DSTX_RETRIEVE_CREATED;
        tl_mutex_init(&retrieve->mutex, "DSTX Retrieve", 0);
        retrieve->handle = handle;
        retrieve->session = session;
        const sq_settings *settings = sq_handle_get_settings(handle->engine);
        // Missing settings count as 0, which the next statement turns into the default along with
        // zero and negative settings.
        const int64_t setting =
            settings != nullptr ? sq_settings_get_integer(settings, SQ_SETTINGS_RETRIEVE_BUFFER_SIZE) : 0;
        retrieve->retrieve_buffer_size = setting > 0 ? static_cast<uint64_t>(setting) : kDefaultRetrieveBufferSize;
        retrieve->magic2 = kRetrieveMagic2;
        *p_dstx_retrieve = retrieve;
        return 0;
    });
}

extern "C" uint32_t dstx2_retrieve_start(dstx_retrieve *retrieve, const dstx_tag *tag, uint64_t flags,
                                         char **message) {
    static constexpr const char *kName = "dstx2_retrieve_start";
    return dstx2_api_call(kName, message, true, flags, kStartMask, [&]() -> uint32_t {
        if (uint32_t status = check_context(retrieve, message)) return status;
        if (uint32_t status = check_tag(kName, retrieve->handle, tag, message)) return status;
        tl_mutex_hold hold(&retrieve->mutex);
        // Only a CREATED context may start. A started one would lose the pointer to its open
        // stream, and one in error has to be finished first.
        if (uint32_t status = refuse_state(retrieve, R_STARTED | R_ERROR | R_FINISHING, kName, message))
            return status;
        // Stored before the open because the open takes its arguments from these fields. The
        // refusal and the failed open below therefore both reset them.
        retrieve->colocated = (flags & DSTX2_FLAG_COLOCATED) != 0;
        retrieve->server_buffered = (flags & DSTX2_FLAG_SERVER_BUFFERED) != 0;
        if (retrieve->colocated && !is_remote(retrieve)) {
            retrieve->colocated = 0;
            retrieve->server_buffered = 0;
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: DSTX2_FLAG_COLOCATED can not be used with non-remote handles.",
                                    kName);
        }
        errstack_t *error = sq_handle_retrieve_stream_open(retrieve->session->session_handle, retrieve->handle->log,
                                                           tag_bytes(tag), tag_length(tag), retrieve->server_buffered,
                                                           retrieve->colocated != 0, nullptr, &retrieve->stream);
        // The state changes only after a successful open. On failure the context stays CREATED and
        // can be started again, with the same tag or another.
        if (error == nullptr) {
            retrieve->state = DSTX_RETRIEVE_STARTED;
            // Taken once here, so that working out the remaining bytes after each seek or read
            // needs only the stream's offset.
            retrieve->blob_length = sq_handle_retrieve_stream_get_length(retrieve->stream);
        } else {
            retrieve->colocated = 0;
            retrieve->server_buffered = 0;
        }
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_retrieve_seek(dstx_retrieve *retrieve, uint64_t offset, uint64_t flags,
                                        uint64_t *bytes_remaining, char **message) {
    static constexpr const char *kName = "dstx2_retrieve_seek";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, bytes_remaining, "bytes_remaining", message))
            return status;
        if (uint32_t status = check_context(retrieve, message)) return status;
        *bytes_remaining = 0;
        tl_mutex_hold hold(&retrieve->mutex);
        // The stream exists only from start to finish, so this refusal also keeps the calls below
        // from getting a null stream.
        if (uint32_t status = refuse_state(retrieve, R_CREATED | R_ERROR | R_FINISHING, kName, message))
            return status;
        errstack_t *error = sq_handle_retrieve_stream_seek(retrieve->stream, retrieve->handle->log, offset);
        if (error == nullptr) error = check_stream_alive(retrieve->stream);
        if (error != nullptr) {
            // After a failure the stream's position can't be relied on. From here on only finish
            // and destroy accept the context; finish makes it ready for a new start.
            retrieve->state = DSTX_RETRIEVE_ERROR;
            return dstx2_api_status_from(error, kName, message);
        }
        *bytes_remaining = remaining_after(retrieve);
        return 0;
    });
}

// Reads carry on from where the last read or seek left the stream. Both counts are zeroed before
// the context and buffer are checked, so a call refused by those checks reports nothing moved.
extern "C" uint32_t dstx2_retrieve_buffer(dstx_retrieve *retrieve, dstx_buffer *buffer, uint64_t length,
                                          uint64_t flags, uint64_t *bytes_retrieved, uint64_t *bytes_remaining,
                                          char **message) {
    static constexpr const char *kName = "dstx2_retrieve_buffer";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, bytes_retrieved, "bytes_retrieved", message))
            return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, bytes_remaining, "bytes_remaining", message))
            return status;
        *bytes_retrieved = 0;
        *bytes_remaining = 0;
        if (uint32_t status = check_context(retrieve, message)) return status;
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        tl_mutex_hold hold(&retrieve->mutex);
        // Tested before the state. A context that was never started has colocated at 0, so a
        // shared-memory buffer gets this refusal there and not the one for a retrieve that was not
        // started.
        if ((retrieve->colocated && buffer->kind == DSTX2_BUFFER_MEMORY) ||
            (!retrieve->colocated && buffer->kind == DSTX2_BUFFER_SHARED_MEMORY))
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Buffer type is incompatible with colocation.", kName);
        if (uint32_t status = refuse_state(retrieve, R_CREATED | R_ERROR | R_FINISHING, kName, message))
            return status;
        errstack_t *error = nullptr;
        switch (buffer->kind) {
        case DSTX2_BUFFER_MEMORY:
        case DSTX2_BUFFER_SHARED_MEMORY:
            error = read_memory(retrieve, buffer, length, bytes_retrieved);
            break;
        case DSTX2_BUFFER_FILE:
            // Refusals before any traffic leave the context usable.
            if (buffer->file == nullptr)
                return dstx2_api_status_from(
                    es_create(SQ_ERROR_INVALID_ARGUMENT, "The file buffer was attached without opening its file."),
                    kName, message);
            // Returns directly instead of through error, which would put the context in the ERROR
            // state although nothing has been read yet.
            if (errstack_t *refused = prepare_scratch(retrieve, block_size_of(buffer)))
                return dstx2_api_status_from(refused, kName, message);
            error = read_file(retrieve, buffer, length, bytes_retrieved);
            break;
        default:  // detached and tag buffers receive nothing
            break;
        }
        if (error != nullptr) {
            // Part of the BLOB may already have been consumed, so the context is closed to further
            // reads until it is finished.
            retrieve->state = DSTX_RETRIEVE_ERROR;
            return dstx2_api_status_from(error, kName, message);
        }
        *bytes_remaining = remaining_after(retrieve);
        return 0;
    });
}

extern "C" uint32_t dstx2_retrieve_tell(dstx_retrieve *retrieve, uint64_t flags, uint64_t *blob_offset,
                                        char **message) {
    static constexpr const char *kName = "dstx2_retrieve_tell";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, blob_offset, "blob_offset", message)) return status;
        if (uint32_t status = check_context(retrieve, message)) return status;
        *blob_offset = 0;
        tl_mutex_hold hold(&retrieve->mutex);
        // Needs a STARTED context, as the offset comes from the open stream. An error state is
        // refused too, although its stream is still open.
        if (uint32_t status = refuse_state(retrieve, R_CREATED | R_ERROR | R_FINISHING, kName, message))
            return status;
        *blob_offset = sq_handle_retrieve_stream_tell(retrieve->stream);
        return 0;
    });
}

extern "C" uint32_t dstx2_retrieve_get_length(dstx_retrieve *retrieve, uint64_t flags, uint64_t *blob_length,
                                              char **message) {
    static constexpr const char *kName = "dstx2_retrieve_get_length";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, blob_length, "blob_length", message)) return status;
        if (uint32_t status = check_context(retrieve, message)) return status;
        *blob_length = 0;
        tl_mutex_hold hold(&retrieve->mutex);
        // The length is asked of the stream, which is there only while the context is started.
        if (uint32_t status = refuse_state(retrieve, R_CREATED | R_ERROR | R_FINISHING, kName, message))
            return status;
        *blob_length = sq_handle_retrieve_stream_get_length(retrieve->stream);
        return 0;
    });
}

extern "C" uint32_t dstx2_retrieve_finish(dstx_retrieve *retrieve, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_retrieve_finish";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check_context(retrieve, message)) return status;
        {
            tl_mutex_hold hold(&retrieve->mutex);
            // Tested apart from refuse_state to give its own message. CREATED is refused next, so
            // STARTED and ERROR are what may be finished.
            if (retrieve->state == DSTX_RETRIEVE_FINISHING)
                return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE,
                                        "%s() failed: Retrieve context already finising in another thread.", kName);
            if (uint32_t status = refuse_state(retrieve, R_CREATED, kName, message)) return status;
            // The state is set before the lock is dropped for a moment. A thread that gets in
            // before the second lock finds FINISHING and is refused, so it can't use or close the
            // stream.
            retrieve->state = DSTX_RETRIEVE_FINISHING;
        }
        tl_mutex_hold hold(&retrieve->mutex);
        errstack_t *error = close_stream(retrieve);
        // Set whatever the close answered, because close_stream has dropped the stream either way.
        // The caller still gets the close's error, and the context can be started on another BLOB.
        retrieve->state = DSTX_RETRIEVE_CREATED;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_retrieve_destroy(dstx_retrieve *retrieve, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_retrieve_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = check_context(retrieve, message)) return status;
        // Copied out because the session has to be released after the context, which holds the
        // pointer, has been freed.
        dstx_session *session = nullptr;
        {
            tl_mutex_hold hold(&retrieve->mutex);
            // A started retrieve has to be finished first. One in error may be destroyed directly,
            // and its stream is closed below.
            if (retrieve->state == DSTX_RETRIEVE_STARTED)
                return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE, "%s() failed: Retrieve in use.", kName);
            if (retrieve->state == DSTX_RETRIEVE_FINISHING)
                return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE,
                                        "%s() failed: Retrieve context is in the finish state.", kName);
            (void)refuse_state(retrieve, 0, kName, message);
            // A context left in error still holds its stream: close it, so that no
            // StreamBLOB transaction stays open under the session's next call. The
            // context goes whatever the close answers, so destroy reports success.
            if (errstack_t *closed = close_stream(retrieve)) es_destroy(closed);
            retrieve->magic1 = kRetrieveDead1;
            retrieve->state = DSTX_RETRIEVE_DESTROYED;
            session = retrieve->session;
            retrieve->handle = nullptr;
            retrieve->session = nullptr;
            mem_huge_pool_free(retrieve->scratch);
            retrieve->scratch = nullptr;
            sq_handle_retrieve_buffers_release(&retrieve->copies);
            retrieve->magic2 = kRetrieveDead2;
        }
        // The inner block has ended, so the hold has unlocked the mutex. Doing this inside the
        // block would have the hold unlock a mutex that no longer exists.
        tl_mutex_deinit(&retrieve->mutex);
        mem_free(retrieve);
        // Comes last: once the session is back in STARTED, another thread may create a context on
        // it, and by then this one's stream is closed.
        set_session_state(session, DSTX_SESSION_STARTED);
        return 0u;
    });
}

// Copies without the context's own stream and leaves its state alone, so it needs a CREATED
// context and can be called again and again. range holds offset and length; position holds the
// file offset going in and a byte count coming out.
extern "C" uint32_t dstx2_retrieve_file(dstx_retrieve *retrieve, const dstx_tag *tag, const uint64_t *range,
                                        const char *file_path_name, uint64_t *position, int32_t block_size,
                                        uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_retrieve_file";
    return dstx2_api_call(kName, message, true, flags, kFileMask, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, file_path_name, "file_path_name", message))
            return status;
        if (uint32_t status = check_context(retrieve, message)) return status;
        if (uint32_t status = check_tag(kName, retrieve->handle, tag, message)) return status;

        sq_file_description_t target;
        sq_file_description_init(&target, file_path_name);
        // With a position the data goes to that offset and truncate is not set, so the file can be
        // filled in parts. Without one the file is truncated. The count is zeroed now so that
        // later failures leave 0 in it.
        if (position != nullptr) {
            target.offset = position[0];
            position[1] = 0;
        } else {
            target.truncate = true;
        }
        // Only a checked block size sizes the copy's buffers.
        if ((flags & DSTX2_FLAG_BLOCK_SIZE) != 0 && block_size > 0)
            target.block_size = static_cast<uint32_t>(block_size);
        target.direct = (flags & DSTX2_FLAG_BLOCK_SIZE) != 0;
        target.socket_allowed = (flags & DSTX2_FLAG_SOCKET_ALLOWED) != 0;
        // Handed to the colocated copy and to the copy of a whole BLOB; the ordinary range copy
        // takes no such argument.
        const bool verify = (flags & DSTX2_FLAG_SKIP_HASH_CHECK) == 0;
        const bool colocated = (flags & DSTX2_FLAG_COLOCATED) != 0;

        // Checked whenever the flag is given, zero and negative sizes included, before the target
        // file or the BLOB is touched.
        if ((flags & DSTX2_FLAG_BLOCK_SIZE) != 0) {
            if (errstack_t *error = sq_misc_check_block_size(block_size)) {
                es_push(error, "The block_size argument is not valid.");
                return dstx2_api_status_from(error, kName, message);
            }
        }
        if ((flags & DSTX2_FLAG_EXCLUSIVE) != 0) {
            bool exists = false;
            if (errstack_t *error = file_exists(file_path_name, &exists)) {
                es_destroy(error);  // an unanswered question counts as "does not exist"
                exists = false;
            }
            if (exists) {
                dstx2_api_report_error(
                    message,
                    "%1s() failed: A file called \"%1s\" as specified in the 'file_path_name' argument already exists.",
                    kName, file_path_name);
                return DSTX2_STATUS_LOCATION_EXISTS;
            }
        }
        // Without a range both values are 0, but the choice of copy below goes by the range
        // pointer, so a null range still means the whole BLOB.
        const uint64_t offset = range != nullptr ? range[0] : 0;
        const uint64_t length = range != nullptr ? range[1] : 0;

        tl_mutex_hold hold(&retrieve->mutex);
        if (uint32_t status = refuse_state(retrieve, R_STARTED | R_ERROR | R_FINISHING, kName, message))
            return status;
        sq_session_handle *session = retrieve->session->session_handle;
        log_t *log = retrieve->handle->log;
        // The length is queried only for callers who passed a position, which saves the others a
        // round trip to the store.
        if (position != nullptr) {
            bool exists = false;
            uint64_t blob_length = 0;
            if (errstack_t *error = query_blob_length(retrieve, tag, &exists, &blob_length))
                return dstx2_api_status_from(error, kName, message);
            // A missing BLOB is not refused here; the copy below is left to report it.
            if (exists) {
                if (offset > blob_length)
                    return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                            "%1s() failed: The offset specified is greater than the BLOB length.",
                                            kName);
                // The offset check above keeps the subtraction from wrapping. For a BLOB of 1000
                // bytes, a range of 300 from offset 900 gives 100, and an offset of exactly 1000
                // gives 0. The count is worked out before the copy runs.
                position[1] = std::min(length, blob_length - offset);
            }
        }
        // A colocated copy on a remote session goes through its transaction. On other sessions the
        // flag is not refused, as it is in start, but has no effect, and the copy depends only on
        // whether a range was given.
        errstack_t *error = nullptr;
        if (colocated && sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE)
            error = sq_trans_retrieve_local_blob_client(
                sq_client_get_transaction(sq_session_handle_get_client(session)), &target, tag_bytes(tag),
                tag_length(tag), range != nullptr, offset, length, verify);
        else if (range != nullptr)
            error = sq_handle_retrieve_file_range(session, log, nullptr, tag_bytes(tag), tag_length(tag), &target,
                                                  offset, length, nullptr, &retrieve->copies);
        else
            error = sq_handle_retrieve_file(session, log, nullptr, tag_bytes(tag), tag_length(tag), &target, verify,
                                            nullptr, &retrieve->copies);
        // A failed copy does not change the context's state, so it stays usable for another copy
        // or a start.
        return dstx2_api_status_from(error, kName, message);
    });
}
