// Store operations: one BLOB at a time written through a store stream of the handle
// layer (StreamBLOB, or QNP4 which sends only the chunklets the server lacks), fed
// from memory, shared memory, a file or a byte range of a stored BLOB.
#include "dstx2_store.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "engine/sq_server_features.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "handle/sq_handle_reference_count.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_huge_pool.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "blob/sq_store_stream.h"
#include "text/misc.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "dstx2_store";

namespace {

// 30 MiB, used by dstx2_store_create when the settings are absent or hold zero or a negative size.
constexpr uint64_t kDefaultStoreBufferSize = 31457280;
// Internal codes for es_create and es_get_code, not public statuses. dstx2_api_map_error_code
// turns 7 into 62783328 (Feature unsupported), 8 into 142949813 (Invalid argument), 9 into
// 228824084 (Bad settings) and 6 into 122869033 (Data corruption detected).
constexpr int32_t kCodeNotSupported = 7;
constexpr int32_t kCodeInvalidArgument = 8;
constexpr int32_t kCodeBadSettings = 9;
constexpr int32_t kCodeDataCorrupt = 6;
// The largest single read of a file buffer (file_read takes 32 bits).
constexpr uint64_t kMaximumRead = 1u << 30;

// Reads the type through store->session, so that pointer must still be set. dstx2_store_destroy
// clears it only after close_stream, which calls this.
bool is_remote(const dstx_store *store) {
    return sq_session_handle_get_type(store->session->session_handle) == SQ_SESSION_HANDLE_REMOTE;
}

// Flushes a local stream after a data call; remote streams have nothing to flush.
errstack_t *flush_if_local(dstx_store *store, errstack_t *error) {
    // For a local stream the flush runs even when the data call has already failed; es_keep_first
    // then decides which error is handed on.
    if (is_remote(store)) return error;
    return es_keep_first(error, sq_handle_store_stream_flush(store->stream, store->handle->log));
}

// Used for a new context and again at finish, so the options of one BLOB don't linger while the
// context is idle. start_internal replaces the whole setup anyway.
void reset_setup(dstx2_store_setup_t *setup) {
    sq_store_attributes_init(&setup->attributes);
    sq_store_options_init(&setup->options);
    setup->skip_source_compression = false;
    setup->colocated = false;
    setup->qnp = false;
}

// Closes the context's stream (cancelling one that has not ended, so no transaction is
// left open under the session's next call); the first error.
errstack_t *close_stream(dstx_store *store, errstack_t *error) {
    // Without a stream this only passes the error through. dstx2_store_destroy depends on that for
    // contexts that were never started or are already finished.
    if (store->stream == nullptr) return error;
    log_t *log = store->handle->log;
    if (!sq_handle_store_stream_has_ended(store->stream))
        error = es_keep_first(error, sq_handle_store_stream_cancel(store->stream, log));
    // The counters live in the stream, so they are saved before it is closed.
    // dstx2_store_get_link_statistics answers from this copy afterwards.
    if (is_remote(store)) sq_handle_store_stream_get_link_statistics(store->stream, &store->link);
    error = es_keep_first(error, sq_handle_store_stream_close(store->stream, log));
    // Cleared even when the close reported an error, so no later call can close or use the same
    // stream again.
    store->stream = nullptr;
    return error;
}

// Fetches the stream's operation statistics into the context; "not supported" is no error.
errstack_t *fetch_statistics(dstx_store *store) {
    // The record is reset before the fetch, so figures of an earlier BLOB can't pass for those of
    // this one.
    sq_operation_statistics_init(&store->statistics);
    errstack_t *error = sq_handle_store_stream_get_operation_statistics(store->stream, &store->statistics);
    if (error != nullptr && es_get_code(error) == kCodeNotSupported) {
        es_destroy(error);
        error = nullptr;
    }
    return error;
}

// Size of the staging block for a file buffer of `block` bytes, rounded to the block
// (0 when the store buffer setting leaves no room for a block).
uint64_t staging_size_for(const dstx_store *store, uint32_t block) {
    // The result depends on the filter chosen at start as well as on the block size of the buffer,
    // so it can change between BLOBs and between buffers of one BLOB. That is why prepare_staging
    // compares sizes on each call.
    const bool halve = store->setup.attributes.filter_data_type == SQ_STORE_FILTER_NONE;
    return sq_store_stream_get_buffer_size(store->store_buffer_size, block, halve);
}

errstack_t *prepare_staging(dstx_store *store, const dstx_buffer *buffer) {
    const uint64_t size = staging_size_for(store, buffer->block_size);
    // A staging block smaller than one file block would make the read limit in store_file_buffer
    // round down to 0. Its loop would then read 0 bytes, never see a short read and never end.
    if (size == 0 || size < buffer->block_size)
        return es_create(kCodeBadSettings, "The store buffer size setting is too small.");
    // The block is kept across calls and replaced only when the size differs. Its old contents
    // needn't be carried over, since each file call fills it anew before writing from it.
    if (size != store->staging_size) {
        mem_huge_pool_free(store->staging);
        store->staging = mem_huge_pool_alloc(size);
        store->staging_size = size;
    }
    return nullptr;
}

// Memory and shared-memory buffers: `length` bytes (0: the rest) from the position on.
errstack_t *store_memory(dstx_store *store, dstx_buffer *buffer, uint64_t length) {
    // Tested first because the subtraction below is unsigned: a position past the length would
    // wrap to a huge number of available bytes.
    if (buffer->position > buffer->length)
        return es_create(kCodeInvalidArgument, "Data length exceeds buffer length.");
    const uint64_t available = buffer->length - buffer->position;
    // With a length of 100 and the position at 40, a request of 0 stores the remaining 60 bytes,
    // 60 stores the same, and 61 is refused.
    const uint64_t n = length == 0 ? available : length;
    if (n > available) return es_create(kCodeInvalidArgument, "Data length exceeds buffer length.");
    if (n == 0) return nullptr;  // the QNP4 client takes no empty write
    errstack_t *error = nullptr;
    // Private memory is passed as a pointer already moved to the position. A shared segment is
    // passed by key, segment type and offset, with no pointer and no copy made here.
    if (buffer->kind == DSTX2_BUFFER_MEMORY)
        error = sq_handle_store_stream_write(store->stream, store->handle->log,
                                             static_cast<const uint8_t *>(buffer->memory) + buffer->position, n,
                                             false);
    else
        error = sq_handle_store_stream_write_shared(store->stream, buffer->key,
                                                    static_cast<int32_t>(buffer->segment_type), buffer->position, n);
    // The position moves only after a successful write, so successive calls with a length walk
    // through the buffer piece by piece.
    if (error == nullptr) buffer->position += n;
    return error;
}

// File buffers: `length` bytes (0: to the end) from the file's own offset, through the
// staging block. A failure moves the file back to where the call began.
errstack_t *store_file_buffer(dstx_store *store, dstx_buffer *buffer, uint64_t length, bool *changed) {
    log_t *log = store->handle->log;
    if (errstack_t *error = prepare_staging(store, buffer)) return error;
    const uint64_t block = buffer->block_size;
    // Whole blocks only, and at most 1 GiB so that the cast to 32 bits below loses nothing. The
    // default 31457280 with 4096-byte blocks stays 31457280, being 7680 blocks; a staging block of
    // 2 GiB would be held to 1073741824.
    const uint64_t limit = misc_round_down(std::min(store->staging_size, kMaximumRead), block);
    // A request that fits is read in one go. Length 0 means "to the end" and always starts with
    // the full limit.
    uint64_t chunk = length > 0 && length <= limit ? length : limit;
    uint64_t start = 0;
    errstack_t *error = file_tell(buffer->file, &start);
    uint64_t total = 0;
    // With a limit of 30 MiB and a length of 70 MiB the reads are 30, 30 and 10 MiB. With length 0
    // the chunk never shrinks and only a short read ends the loop.
    while (error == nullptr) {
        uint32_t got = 0;
        error = sq_wrap_file_read(nullptr, log, true, buffer->file, store->staging, static_cast<uint32_t>(chunk), &got);
        if (error == nullptr && got > 0)
            error = sq_handle_store_stream_write(store->stream, log, store->staging, got, false);
        // A file that ends exactly on a chunk boundary takes one more read, which returns 0 bytes
        // and writes nothing. Reaching the end before `length` bytes is not an error: the call
        // stores what was there.
        if (error != nullptr || got < chunk) break;  // the end of the file
        total += got;
        if (length == 0) continue;
        const uint64_t remaining = length - total;
        if (remaining == 0) break;
        if (remaining < chunk) chunk = remaining;
    }
    if (error == nullptr) {
        // Compared after the last read, so a change made while the reads were running is noticed
        // too. It is reported through `changed` rather than as an error, so the file keeps its new
        // offset.
        dstx2_store_file_changed(buffer->file_name, buffer->expected_mtime, changed);
        return nullptr;
    }
    // A failed seek must not hide the reason the store failed: it only adds a line to the first
    // error, and its own stack is freed here.
    if (errstack_t *back = sq_wrap_file_seek(nullptr, log, true, buffer->file, start, FILE_BEGIN)) {
        es_push(error, "%s", "Unable to return the file to its offset.");
        es_destroy(back);
    }
    return error;
}

// Tag buffers: `length` bytes at the position of a stored BLOB, by reference.
errstack_t *store_tag_buffer(dstx_store *store, dstx_buffer *buffer, uint64_t length, uint64_t flags,
                             bool *corrupt) {
    const bool allow_corrupt = (flags & DSTX2_FLAG_ALLOW_CORRUPT) != 0;
    uint64_t stored = 0;
    bool corrupt_matched = false;
    // The length is passed on as it is, 0 included. `stored` comes back with the number of bytes
    // the stream took, and the position advances by that number rather than by the one requested.
    errstack_t *error = sq_handle_store_stream_write_from_tag(store->stream, store->handle->log,
                                                              DSTX2_TAG_BYTES(buffer->tag), allow_corrupt,
                                                              buffer->position, length, &stored, &corrupt_matched);
    if (error != nullptr) return error;
    // The server's answer is outside input: a corrupt match we did not allow is an error, not an assertion.
    if (corrupt_matched && !allow_corrupt)
        return es_create(kCodeDataCorrupt, "The store matched corrupt BLOB data it was told not to match.");
    // Written as a subtraction so that the test itself can't overflow. At a position of UINT64_MAX
    // - 10, a count of 10 passes and 11 is refused.
    if (stored > UINT64_MAX - buffer->position)
        return es_create(kCodeInvalidArgument, "Data length exceeds buffer length.");
    buffer->position += stored;
    *corrupt = corrupt_matched;
    return nullptr;
}

// Whether the BLOB's tag can be taken without ending it. A StreamBLOB stream cannot:
// this client does not send that command even where the server offers it.
bool can_tag_without_ending(const dstx_store *store) {
    if (store->stream->stream != nullptr) return false;
    return sq_handle_store_stream_can_tag(store->stream);
}

// Common body of both start calls. The flags are turned into a local setup before the lock is
// taken, and the context is changed only after its state has been accepted, so a refused start
// leaves the context as it was.
uint32_t start_internal(const char *name, dstx_store *store, uint32_t shift, uint64_t flags, char **message) {
    if (uint32_t status = dstx2_store_check(store, message)) return status;
    dstx2_store_setup_t setup{};
    if (uint32_t status = dstx2_store_setup_from_flags("dstx2_store_start_internal", flags, shift, &setup, message))
        return status;
    tl_mutex_hold hold(store->mutex);
    if (setup.colocated && !is_remote(store))
        return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                "%s() failed: DSTX2_FLAG_COLOCATED can not be used with non-remote handles.", name);
    // A finished context may start again, so one context can store many BLOBs in turn. The tagged,
    // ended, cancelled and error states first need dstx2_store_finish, which brings each of them
    // to FINISHED.
    switch (store->state) {
    case DSTX_STORE_CREATED:
    case DSTX_STORE_FINISHED:
        break;
    case DSTX_STORE_STARTED:
        return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Store already started.", name);
    case DSTX_STORE_TAGGED:
    case DSTX_STORE_ENDED:
    case DSTX_STORE_CANCELLED:
    case DSTX_STORE_ERROR:
        return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE, "%s() failed: Store not finished.",
                                "dstx2_store_start_internal");
    default:
        TL_ASSERT(store->state != DSTX_STORE_DESTROYED, "Encountered store context in DSTX_STORE_DESTROYED state.");
        TL_ASSERT(false, "Encountered store context in unknown state.");
        return DSTX2_STATUS_INTERNAL_ERROR;
    }
    // Kept for the rest of the BLOB: staging_size_for reads the filter type from it, and
    // dstx2_store_buffer reads check_data before accepting a tag buffer.
    store->setup = setup;
    errstack_t *error = sq_handle_store_stream_open(store->session->session_handle, store->handle->log,
                                                    &setup.attributes, &setup.options, setup.skip_source_compression,
                                                    setup.colocated, setup.qnp, nullptr, &store->stream);
    // After a failed open the state is still CREATED or FINISHED, so the caller can simply start
    // again without calling finish or cancel.
    if (error == nullptr) store->state = DSTX_STORE_STARTED;
    return dstx2_api_status_from(error, name, message);
}

}  // namespace

// ---- Shared with the whole-file stores and the stream family ----------------------------

uint32_t dstx2_store_check(const dstx_store *store, char **message) {
    // First step of the calls that take a store context. It runs before the mutex is touched,
    // because the mutex pointer is itself read from the context.
    if (store == nullptr) {
        dstx2_api_report_error(message, "NULL store context passed.");
        return DSTX2_STATUS_INVALID_HANDLE;
    }
    // Both words must match. dstx2_store_destroy overwrites them, the first before it takes the
    // context apart and the second just before freeing it.
    if (store->magic1 != DSTX2_STORE_MAGIC1 || store->magic2 != DSTX2_STORE_MAGIC2) {
        dstx2_api_report_error(message, "Corrupted store context passed.");
        return DSTX2_STATUS_INVALID_HANDLE;
    }
    return 0;
}

// Checks the combinations first and writes to `setup` only once all have passed, so a refusal
// leaves it untouched. `name` appears in the messages only.
uint32_t dstx2_store_setup_from_flags(const char *name, uint64_t flags, uint32_t shift, dstx2_store_setup_t *setup,
                                      char **message) {
    const bool qnp = (flags & DSTX2_FLAG_QNP) != 0;
    if ((flags & DSTX2_FLAG_SKIP_SOURCE_COMPRESSION) != 0 && !qnp)
        return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                "%s failed: Flag DSTX2_FLAG_SKIP_SOURCE_COMPRESSION is only supported in conjunction "
                                "with DSTX2_FLAG_QNP.",
                                name);
    // The QNP4 client checks no data and always deduplicates: refuse here rather than
    // let the handle layer assert.
    if (qnp && (flags & DSTX2_FLAG_IMMUNITY) != 0)
        return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                "%s failed: Flag DSTX2_FLAG_IMMUNITY can not be used with DSTX2_FLAG_QNP.", name);
    if (qnp && (flags & DSTX2_FLAG_SKIP_DEDUPLICATION) != 0)
        return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                "%s failed: Flag DSTX2_FLAG_SKIP_DEDUPLICATION can not be used with DSTX2_FLAG_QNP.",
                                name);
    sq_store_options_from_flags(flags, &setup->options, &setup->attributes);
    // Set after the flag conversion, which is given the same attributes struct. The unsigned word
    // is carried over as a signed one.
    setup->attributes.shift_word = static_cast<int32_t>(shift);
    setup->skip_source_compression = (flags & DSTX2_FLAG_SKIP_SOURCE_COMPRESSION) != 0;
    setup->colocated = (flags & DSTX2_FLAG_COLOCATED) != 0;
    setup->qnp = qnp;
    return 0;
}

// Moves the session from STARTED to IN_OPERATION, which limits it to one store context at a time.
// A session in operation is tested first to give the more exact message; both refusals return the
// same status. A successful claim must be paired with dstx2_store_release_session.
uint32_t dstx2_store_claim_session(const char *name, dstx_session *session, char **message) {
    tl_mutex_hold hold(session->mutex);
    // Checked again under the lock: of two threads creating contexts, one wins.
    if (session->state == DSTX_SESSION_IN_OPERATION)
        return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session still in operation.", name);
    if (session->state != DSTX_SESSION_STARTED)
        return dstx2_api_refuse(message, DSTX2_STATUS_SESSION_ERROR, "%s() failed: Session not started.", name);
    session->state = DSTX_SESSION_IN_OPERATION;
    return 0;
}

// Sets STARTED without looking at the current state, so it may be called only by the holder of the
// claim. dstx2_store_destroy calls it after the context is gone.
void dstx2_store_release_session(dstx_session *session) {
    tl_mutex_hold hold(session->mutex);
    session->state = DSTX_SESSION_STARTED;
}

uint32_t dstx2_store_tag_width(const dstx_session *session) {
    const uint64_t width = sq_session_handle_get_tag_length(session->session_handle);
    // The width has to fit in the single byte at the front of the tag that dstx2_store_create
    // allocates; 255 is the largest value that does.
    TL_ASSERT(width < 256, "Tag width too large.");
    return static_cast<uint32_t>(width);
}

// Returns an error stack, not a status, so the exported calls can run it through
// dstx2_api_status_from under their own name. Code 10018 maps to 174893151, "Invalid tag format".
errstack_t *dstx2_store_check_tag_length(const dstx_tag *tag, const dstx_session *session) {
    if (tag == nullptr) return es_create(kCodeInvalidArgument, "NULL tag passed.");
    const uint64_t width = sq_session_handle_get_tag_length(session->session_handle);
    if (DSTX2_TAG_LENGTH(tag) != width)
        return es_create(10018, "The specified tag was an incorrect length. Expected %llu characters.",
                         static_cast<unsigned long long>(width));
    return nullptr;
}

void dstx2_store_file_changed(const char *path, uint64_t expected, bool *changed) {
    TL_ASSERT(path != nullptr, "file_path == NULL.");
    TL_ASSERT(changed != nullptr, "p_file_changed == NULL.");
    *changed = false;
    // No time was recorded for the file, so there is nothing to compare with and it counts as
    // unchanged.
    if (expected == DSTX2_NO_MTIME) return;
    uint64_t now = 0;
    // A time that can't be read, for instance because the file was removed, counts as a change.
    // Any difference counts as well, so a file put back to an older time is also reported.
    if (dstx2_api_file_mtime(path, &now, nullptr) != 0) {
        *changed = true;
        return;
    }
    *changed = now != expected;
}

// ---- Exports ------------------------------------------------------------------------------

extern "C" uint32_t dstx2_store_create(dstx_session *session, uint64_t flags, dstx_store **p_dstx_store,
                                       char **message) {
    static constexpr const char *kName = "dstx2_store_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_store, "p_dstx_store", message)) return status;
        if (uint32_t status = dstx2_api_check_session_started(kName, session, message)) return status;
        // Width and settings are read before the session is claimed, which keeps the claim as the
        // last step that can refuse.
        const uint32_t width = dstx2_store_tag_width(session);
        const sq_settings *settings = sq_session_handle_get_settings(session->session_handle);
        const int64_t configured =
            settings != nullptr ? sq_settings_get_integer(settings, SQ_SETTINGS_STORE_BUFFER_SIZE) : 0;
        // No return from here on refuses, so a session is not left in operation without a store
        // context that could release it.
        if (uint32_t status = dstx2_store_claim_session(kName, session, message)) return status;
        auto *store = static_cast<dstx_store *>(mem_alloc(sizeof(dstx_store)));
        // Zeroing gives the null stream, the null staging block of size 0 and the empty link
        // counters that close_stream, prepare_staging and dstx2_store_get_link_statistics expect
        // before the first BLOB.
        std::memset(store, 0, sizeof *store);
        store->magic1 = DSTX2_STORE_MAGIC1;
        store->magic2 = DSTX2_STORE_MAGIC2;
        store->state = DSTX_STORE_CREATED;
        store->mutex = tl_mutex_create("DSTX Store", false, 0);
        store->handle = session->handle;
        store->session = session;
        reset_setup(&store->setup);
        // One byte of width followed by the tag bytes, the layout of a caller's tag. The stream
        // calls therefore write to tag + 1.
        store->tag = static_cast<uint8_t *>(mem_alloc(1 + width));
        std::memset(store->tag, 0, 1 + width);
        store->tag[0] = static_cast<uint8_t>(width);
        store->store_buffer_size = configured > 0 ? static_cast<uint64_t>(configured) : kDefaultStoreBufferSize;
        sq_operation_statistics_init(&store->statistics);
        *p_dstx_store = store;
        return 0;
    });
}

extern "C" uint32_t dstx2_store_start(dstx_store *store, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_start";
    return dstx2_api_call(kName, message, true, flags, DSTX2_STORE_START_FLAGS,
                          [&]() { return start_internal(kName, store, 0, flags, message); });
}

// Differs from dstx2_store_start only in the shift word, for which that call passes 0.
extern "C" uint32_t dstx2_store_start_shift(dstx_store *store, uint32_t shift, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_start_shift";
    return dstx2_api_call(kName, message, true, flags, DSTX2_STORE_START_FLAGS,
                          [&]() { return start_internal(kName, store, shift, flags, message); });
}

// Adds data to a started BLOB and may be called repeatedly. A refusal made before the switch on
// the buffer kind leaves the store started and usable; an error from one of the three store
// functions puts it in the error state.
extern "C" uint32_t dstx2_store_buffer(dstx_store *store, dstx_buffer *buffer, uint64_t length, uint64_t flags,
                                       char **message) {
    static constexpr const char *kName = "dstx2_store_buffer";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        // State and stream are read under the lock: a finish on another thread frees the stream.
        tl_mutex_hold hold(store->mutex);
        if (store->state != DSTX_STORE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", kName);
        // Needed before the switch below, whose default branch would otherwise treat a detached
        // buffer as memory.
        if (buffer->kind == DSTX2_BUFFER_DETACHED)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT, "%s() failed: Buffer is detached.", kName);
        // The permitted flags depend on the kind of buffer, so they are checked here and not by
        // the wrapper. Allowing corrupt data has a meaning only when an already stored BLOB is
        // referenced.
        const uint64_t mask = buffer->kind == DSTX2_BUFFER_TAG ? DSTX2_FLAG_ALLOW_CORRUPT : 0;
        if (uint32_t status = dstx2_api_check_flags(kName, flags, mask, message)) return status;
        // Only a key and an offset are sent for shared memory, so the other side has to be on the
        // same machine to attach the segment.
        if (buffer->kind == DSTX2_BUFFER_SHARED_MEMORY && !sq_handle_store_stream_is_colocated(store->stream))
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: Shared memory buffer type requires colocation.", kName);
        if (buffer->kind == DSTX2_BUFFER_FILE && buffer->file == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT, "%s() failed: Buffer has no open file.",
                                    kName);
        // Storing by tag moves no data through this process, so it can't be combined with the
        // option that checks the data. The server feature is asked for on remote sessions only.
        if (buffer->kind == DSTX2_BUFFER_TAG) {
            if (errstack_t *error = dstx2_store_check_tag_length(buffer->tag, store->session))
                return dstx2_api_status_from(error, kName, message);
            if (store->setup.options.check_data)
                return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                        "%s() failed: Invalid flag \"DSTX2_FLAG_IMMUNITY\".", kName);
            if (is_remote(store) && !sq_session_handle_has_server_feature(store->session->session_handle,
                                                                          SQ_SERVER_FEATURES_STORE_FROM_TAG))
                return dstx2_api_refuse(message, DSTX2_STATUS_FEATURE_UNSUPPORTED,
                                        "%s() failed: Buffer type is not supported.", kName);
        }
        bool changed = false;
        bool corrupt = false;
        errstack_t *error = nullptr;
        switch (buffer->kind) {
        case DSTX2_BUFFER_FILE:
            error = store_file_buffer(store, buffer, length, &changed);
            break;
        case DSTX2_BUFFER_TAG:
            error = store_tag_buffer(store, buffer, length, flags, &corrupt);
            break;
        // Takes memory and shared memory; store_memory tells them apart by kind.
        default:
            error = store_memory(store, buffer, length);
            break;
        }
        // Part of the data may already be in the stream. Further data, seek, tag and start calls
        // are refused until dstx2_store_finish has closed it.
        if (error != nullptr) store->state = DSTX_STORE_ERROR;
        error = flush_if_local(store, error);
        if (error != nullptr) return dstx2_api_status_from(error, kName, message);
        // The bytes read are already in the stream and the store is still started. It is up to the
        // caller to finish the BLOB regardless or to cancel it.
        if (changed) {
            dstx2_api_report_error(message, "%s() failed: File \"%s\" changed while reading.", kName,
                                   buffer->file_name);
            return DSTX2_STATUS_FILE_CHANGED;
        }
        if (message != nullptr) *message = nullptr;
        // Here too the data was accepted and the store can go on; the status tells the caller that
        // the match was a corrupt one.
        return corrupt ? DSTX2_STATUS_CORRUPT_BLOB_DATA : 0;
    });
}

// Delivers the tag of the BLOB. The first call on a started store gets it from the stream and
// thereby closes the BLOB to further data; later calls, including those after finish, return the
// copy kept in the context.
extern "C" uint32_t dstx2_store_tag(dstx_store *store, uint64_t flags, dstx_tag *tag, char **message) {
    static constexpr const char *kName = "dstx2_store_tag";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, tag, "p_tag", message)) return status;
        tl_mutex_hold hold(store->mutex);
        switch (store->state) {
        case DSTX_STORE_CREATED:
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", kName);
        case DSTX_STORE_CANCELLED:
            return dstx2_api_refuse(message, DSTX2_STATUS_CANCELLED, "%s() failed: Store was cancelled.", kName);
        case DSTX_STORE_ERROR:
            return dstx2_api_refuse(message, DSTX2_STATUS_OPERATION_IN_ERROR, "%s() failed: Store in error.", kName);
        case DSTX_STORE_STARTED:
        case DSTX_STORE_TAGGED:
        case DSTX_STORE_FINISHED:
        case DSTX_STORE_ENDED:
            break;
        default:
            TL_ASSERT(store->state != DSTX_STORE_DESTROYED, "Encountered store context in DSTX_STORE_DESTROYED state.");
            TL_ASSERT(false, "Encountered store context in unknown state.");
            return DSTX2_STATUS_INTERNAL_ERROR;
        }
        // Done before the stream is touched, so a tag of the wrong length can't end the BLOB and
        // then fail to be delivered. It also keeps the copy at the end within both tags.
        if (errstack_t *error = dstx2_store_check_tag_length(tag, store->session))
            return dstx2_api_status_from(error, kName, message);
        errstack_t *error = nullptr;
        if (store->state == DSTX_STORE_STARTED) {
            log_t *log = store->handle->log;
            if (can_tag_without_ending(store)) {
                // The stream stays open in the tagged state, and dstx2_store_finish still has to
                // end it.
                error = sq_handle_store_stream_tag(store->stream, log, store->tag + 1);
                if (error == nullptr) store->state = DSTX_STORE_TAGGED;
            } else {
                // Ending the BLOB here is a commit the caller relies on: close the stream
                // now so that success means the server has ended the store's transaction.
                error = sq_handle_store_stream_finish(store->stream, log, store->tag + 1);
                // Fetched while the stream exists, since close_stream drops it. The saved record
                // later answers dstx2_store_get_operation_statistics.
                if (error == nullptr) error = fetch_statistics(store);
                error = close_stream(store, error);
                // An ended context has no stream left, so it may be destroyed directly; starting
                // another BLOB still takes a finish first.
                if (error == nullptr) store->state = DSTX_STORE_ENDED;
            }
            if (error != nullptr) store->state = DSTX_STORE_ERROR;
        }
        // The first byte of the caller's tag, its width, is left alone.
        if (error == nullptr) std::memcpy(reinterpret_cast<uint8_t *>(tag) + 1, store->tag + 1, DSTX2_TAG_LENGTH(tag));
        return dstx2_api_status_from(error, kName, message);
    });
}

// Ends the BLOB if that is still to be done, closes the stream and makes the context ready for
// another start. It is also the way out of the cancelled and error states.
extern "C" uint32_t dstx2_store_finish(dstx_store *store, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_finish";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        tl_mutex_hold hold(store->mutex);
        log_t *log = store->handle->log;
        errstack_t *error = nullptr;
        switch (store->state) {
        case DSTX_STORE_CREATED:
        case DSTX_STORE_FINISHED:
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", kName);
        case DSTX_STORE_STARTED:
        case DSTX_STORE_TAGGED:
            // Also run after dstx2_store_tag left the stream open; the tag is then written to the
            // context a second time.
            error = sq_handle_store_stream_finish(store->stream, log, store->tag + 1);
            if (error != nullptr) store->state = DSTX_STORE_ERROR;
            break;
        // Ended, cancelled and failed stores have nothing more to finish and need only the
        // cleaning up below.
        default:
            TL_ASSERT(store->state != DSTX_STORE_DESTROYED, "Encountered store context in DSTX_STORE_DESTROYED state.");
            break;
        }
        if (store->stream != nullptr) {
            // A failed store yields no figures, so none are asked for and the first error stays
            // the one reported.
            if (store->state != DSTX_STORE_ERROR && error == nullptr) error = fetch_statistics(store);
            // Close: a QNP4 store's transaction ends here, and its error is the caller's.
            error = close_stream(store, error);
        }
        reset_setup(&store->setup);
        // Set even when finishing failed. The returned status is the only sign of that failure,
        // because the next start is accepted either way.
        store->state = DSTX_STORE_FINISHED;
        return dstx2_api_status_from(error, kName, message);
    });
}

// Gives up a started BLOB but keeps its stream open. The context can't be started again or
// destroyed until dstx2_store_finish has closed the stream.
extern "C" uint32_t dstx2_store_cancel(dstx_store *store, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_cancel";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        tl_mutex_hold hold(store->mutex);
        if (store->state != DSTX_STORE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", kName);
        errstack_t *error = nullptr;
        // A stream that has already ended has nothing to cancel, and the store is then simply
        // marked cancelled.
        if (!sq_handle_store_stream_has_ended(store->stream))
            error = sq_handle_store_stream_cancel(store->stream, store->handle->log);
        store->state = error == nullptr ? DSTX_STORE_CANCELLED : DSTX_STORE_ERROR;
        return dstx2_api_status_from(error, kName, message);
    });
}

extern "C" uint32_t dstx2_store_seek(dstx_store *store, uint64_t offset, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_seek";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        tl_mutex_hold hold(store->mutex);
        if (store->state != DSTX_STORE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", kName);
        // A failed seek leaves the write position in doubt, so the store goes into the error state
        // like a failed data call.
        errstack_t *error = sq_handle_store_stream_seek(store->stream, store->handle->log, offset);
        if (error != nullptr) store->state = DSTX_STORE_ERROR;
        return dstx2_api_status_from(flush_if_local(store, error), kName, message);
    });
}

namespace {

// Tell and get-length: one value of the started stream.
template <typename Read>
uint32_t read_position(const char *name, dstx_store *store, uint64_t flags, uint64_t *out, const char *parameter,
                       char **message, Read &&read) {
    return dstx2_api_call(name, message, true, flags, 0, [&]() -> uint32_t {
        // The output pointer is checked before the store context, so that it can be set to 0 at
        // once. On each later refusal or error the caller then reads 0 and not an old value.
        if (uint32_t status = dstx2_api_check_parameter(name, out, parameter, message)) return status;
        *out = 0;
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        tl_mutex_hold hold(store->mutex);
        if (store->state != DSTX_STORE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", name);
        uint64_t value = 0;
        errstack_t *error = read(store->stream, &value);
        // A failing query puts the whole store in the error state, although it adds no data.
        if (error != nullptr) store->state = DSTX_STORE_ERROR;
        else *out = value;
        return dstx2_api_status_from(error, name, message);
    });
}

}  // namespace

extern "C" uint32_t dstx2_store_tell(dstx_store *store, uint64_t flags, uint64_t *blob_offset, char **message) {
    return read_position("dstx2_store_tell", store, flags, blob_offset, "blob_offset", message,
                         [](sq_handle_store_stream *stream, uint64_t *value) {
                             return sq_handle_store_stream_tell(stream, value);
                         });
}

extern "C" uint32_t dstx2_store_get_length(dstx_store *store, uint64_t flags, uint64_t *blob_length, char **message) {
    return read_position("dstx2_store_get_length", store, flags, blob_length, "blob_length", message,
                         [](sq_handle_store_stream *stream, uint64_t *value) {
                             return sq_handle_store_stream_get_length(stream, value);
                         });
}

extern "C" uint32_t dstx2_store_get_link_statistics(dstx_store *store, uint64_t flags,
                                                    dstx2_link_statistics *p_link_statistics, char **message) {
    static constexpr const char *kName = "dstx2_store_get_link_statistics";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        if (p_link_statistics == nullptr)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: NULL link statistics argument.", kName);
        // Only remote streams keep these counters; close_stream skips them for local ones as well.
        if (!is_remote(store)) {
            dstx2_api_report_error(message, "%s() failed: %s", kName, "Strathom feature is not supported.");
            return DSTX2_STATUS_FEATURE_UNSUPPORTED;
        }
        tl_mutex_hold hold(store->mutex);
        // Begins with the copy saved when the last stream was closed, all zero before the first
        // BLOB, and replaces it with live figures while a stream is open. No particular store
        // state is required.
        sq_store_link_statistics_t link = store->link;
        if (store->stream != nullptr) sq_handle_store_stream_get_link_statistics(store->stream, &link);
        *p_link_statistics = dstx2_link_statistics{link.bytes_stored, link.spare, link.bytes_written, link.bytes_read};
        return 0;
    });
}

extern "C" uint32_t dstx2_store_get_operation_statistics(dstx_store *store, uint64_t flags,
                                                         dstx2_operation_statistics *p_operation_statistics,
                                                         char **message) {
    static constexpr const char *kName = "dstx2_store_get_operation_statistics";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        if (uint32_t status =
                dstx2_api_check_parameter(kName, p_operation_statistics, "p_operation_statistics", message))
            return status;
        *p_operation_statistics = dstx2_operation_statistics{0, 0, 0};
        tl_mutex_hold hold(store->mutex);
        if (store->state == DSTX_STORE_CREATED)
            return dstx2_api_refuse(message, DSTX2_STATUS_NOT_STARTED, "%s() failed: Store not started.", kName);
        if (store->state == DSTX_STORE_ERROR)
            return dstx2_api_refuse(message, DSTX2_STATUS_OPERATION_IN_ERROR, "%s() failed: Store in error.", kName);
        TL_ASSERT(store->state != DSTX_STORE_DESTROYED, "Encountered store context in DSTX_STORE_DESTROYED state.");
        errstack_t *error = nullptr;
        // With an open stream the figures are read afresh, so they can be followed while data is
        // being stored. Otherwise the record saved by fetch_statistics is used, along with what
        // dstx2_store_increment_reference_count has added to it.
        if (store->stream != nullptr) {
            sq_operation_statistics_init(&store->statistics);
            error = sq_handle_store_stream_get_operation_statistics(store->stream, &store->statistics);
            if (error != nullptr) store->state = DSTX_STORE_ERROR;
        }
        // A record not marked valid is never handed out. If the server offers these statistics the
        // answer is "busy", otherwise "not supported"; neither changes the state of the store.
        if (error == nullptr && store->statistics.valid == 0) {
            if (is_remote(store) && sq_session_handle_has_server_feature(store->session->session_handle,
                                                                          SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS))
                error = es_create(SQ_ERROR_BUSY, "Operation statistics have been reported as invalid by the server.");
            else
                error = es_create(kCodeNotSupported, "Strathom feature is not supported.");
        }
        if (error == nullptr)
            *p_operation_statistics =
                dstx2_operation_statistics{store->statistics.input_bytes,
                                           store->statistics.unique_bytes_before_compression,
                                           store->statistics.unique_bytes_after_compression};
        return dstx2_api_status_from(error, kName, message);
    });
}

// Adds references to a BLOB that is already stored, working on the session and not on a store
// stream. Only a started store is refused. A failure is returned to the caller and leaves the
// state alone.
extern "C" uint32_t dstx2_store_increment_reference_count(dstx_store *store, const dstx_tag *tag, int32_t count,
                                                          uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_increment_reference_count";
    return dstx2_api_call(kName, message, true, flags, DSTX2_FLAG_ALLOW_CORRUPT, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, tag, "p_tag", message)) return status;
        tl_mutex_hold hold(store->mutex);
        if (store->state == DSTX_STORE_STARTED)
            return dstx2_api_refuse(message, DSTX2_STATUS_ALREADY_STARTED, "%s() failed: Store has been started.",
                                    kName);
        if (errstack_t *error = dstx2_store_check_tag_length(tag, store->session))
            return dstx2_api_status_from(error, kName, message);
        // A negative count would reach the store as a huge unsigned one.
        if (count < 1)
            return dstx2_api_refuse(message, DSTX2_STATUS_INVALID_ARGUMENT,
                                    "%s() failed: The count must be at least 1.", kName);
        // Counted in a record of its own and merged only on success, so a failed call adds nothing
        // to the statistics of the store.
        sq_operation_statistics_t record;
        sq_operation_statistics_init(&record);
        errstack_t *error = sq_handle_increment_reference_count(
            store->session->session_handle, store->handle->log, DSTX2_TAG_BYTES(tag), DSTX2_TAG_LENGTH(tag),
            static_cast<uint32_t>(count), (flags & DSTX2_FLAG_ALLOW_CORRUPT) != 0, true, false, &record);
        if (error == nullptr) sq_operation_statistics_accumulate(&store->statistics, &record);
        return dstx2_api_status_from(error, kName, message);
    });
}

// Always answers "not supported". The five pointer parameters are unnamed because none of them is
// read.
extern "C" uint32_t dstx2_store_read_buffer(const void *, const void *, const void *, const void *, const void *,
                                            char **message) {
    static constexpr const char *kName = "dstx2_store_read_buffer";
    return dstx2_api_call(kName, message, false, 0, 0, [&]() -> uint32_t {
        dstx2_api_report_error(message, "%s() failed: %s", kName, "Strathom feature is not supported.");
        return DSTX2_STATUS_FEATURE_UNSUPPORTED;
    });
}

// Frees the context and gives the session back for another store. A failed store may be destroyed
// without a finish: close_stream then cancels and closes its stream.
extern "C" uint32_t dstx2_store_destroy(dstx_store *store, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_store_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_store_check(store, message)) return status;
        // Both pointers are copied because the context that holds them is freed inside the block,
        // while they are still needed after it.
        tl_mutex_t *mutex = store->mutex;
        dstx_session *session = store->session;
        errstack_t *error = nullptr;
        {
            tl_mutex_hold hold(mutex);
            // A store with work still open is refused, so that the caller ends it by finish and
            // sees its result.
            if (store->state == DSTX_STORE_STARTED || store->state == DSTX_STORE_CANCELLED ||
                (store->state == DSTX_STORE_TAGGED && store->stream != nullptr))
                return dstx2_api_refuse(message, DSTX2_STATUS_IN_USE, "%s() failed: Store not finished.", kName);
            TL_ASSERT(store->state != DSTX_STORE_DESTROYED, "Encountered store context in DSTX_STORE_DESTROYED state.");
            store->magic1 = DSTX2_STORE_DEAD1;
            store->state = DSTX_STORE_DESTROYED;
            // Has to come before the session pointer is cleared and the context freed, since it
            // reaches the stream, the log and the session type through the context. Its error is
            // kept and returned, but the destruction goes on.
            error = close_stream(store, nullptr);
            store->session = nullptr;
            mem_huge_pool_free(store->staging);
            mem_free(store->tag);
            store->magic2 = DSTX2_STORE_DEAD2;
            mem_free(store);
        }
        // The hold has released the mutex at the end of the block above; destroying it earlier
        // would leave the hold unlocking a dead mutex.
        tl_mutex_destroy(mutex);
        // Last, and with no store lock held, so another thread can claim the session only once
        // this context is completely gone.
        dstx2_store_release_session(session);
        return dstx2_api_status_from(error, kName, message);
    });
}
