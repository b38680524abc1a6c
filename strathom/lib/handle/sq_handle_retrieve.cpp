#include "handle/sq_handle_retrieve.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_client.h"
#include "engine/sq_misc.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_retrieve_stream.h"
#include "handle/sq_session_handle.h"
#include "hash/hash_thread.h"
#include "hash/signature.h"
#include "memory/mem_huge_pool.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/write_thread.h"

static constexpr const char *AS_MODULE = "sq_handle_retrieve";

namespace {

constexpr const char *DESTINATION = "Destination";
constexpr uint64_t MAX_DIGEST = 64;
// A BLOB up to this length is copied on the calling thread: restoring a tree of small
// files, a write-behind thread, a hash thread and two retrieve-sized buffers per file
// cost more than the copy itself.
constexpr uint64_t INLINE_COPY_LIMIT = uint64_t{1} << 20;

struct Copy {
    sq_handle_retrieve_stream *stream = nullptr;
    log_t *log = nullptr;
    sq_statistics_t *statistics = nullptr;
    const sq_settings *settings = nullptr;
    const sq_file_description_t *destination = nullptr;
    file_t *file = nullptr;
    write_thread_t *writer = nullptr;
    hash_thread_t *hasher = nullptr;
    void *buffers[2] = {nullptr, nullptr};
    uint64_t buffer_size = 0;  // each read asks for this much
    sq_handle_retrieve_buffers *kept = nullptr;  // the caller's buffers, may be NULL
    // What the open brought: the BLOB's length and its first `prefix_length` bytes
    // (all of it when they are equal).
    bool opened_whole = false;
    uint64_t length = 0;
    const uint8_t *prefix = nullptr;
    uint64_t prefix_length = 0;
    // The file opened while the server answered the open, and the open's error.
    bool opened_early = false;
    errstack_t *early_error = nullptr;
    // This retrieve made the file: a failed one removes it, so that no file it leaves
    // looks complete; unless the final hash check failed: the bytes as they came stay
    // for the caller to look at.
    bool created = false;
    bool hash_mismatch = false;
};

// Opens the file for `length` bytes, direct when allowed; creates it when missing.
// A restore's target is mostly new: one exclusive create tells that this retrieve made
// it, where a question for the name and an open took two calls; only a name that is
// taken costs a second open.
errstack_t *open_file(Copy *copy, uint64_t length) {
    const sq_file_description_t *d = copy->destination;
    if (sq_file_description_is_console(d))
        return sq_wrap_console_open(0, &copy->file);
    const uint32_t flags = FILE_WRONLY | FILE_CREATE | FILE_BINARY | sq_file_description_open_flags(d, length);
    errstack_t *error = file_open(&copy->file, d->path, flags | FILE_EXCL);
    if (error == nullptr) {
        copy->created = true;
        return nullptr;
    }
    es_destroy(error);  // taken, or failing: the plain open gives the error to report
    return sq_wrap_file_open(copy->statistics, copy->log, false, d->path, flags, &copy->file);
}

// Closes the file after a failure and removes it when this retrieve made it.
void drop_file(Copy *copy) {
    if (copy->file != nullptr) {
        if (errstack_t *ignored = sq_wrap_file_close_quiet(copy->file))
            es_destroy(ignored);
        copy->file = nullptr;
    }
    if (copy->created && !sq_file_description_is_console(copy->destination))
        (void)plat_file_remove(copy->destination->path);
    copy->created = false;
}

// The open file for `length` bytes: truncated when longer than needed, positioned at
// the description's offset; closed on failure.
errstack_t *place_destination(Copy *copy, uint64_t length) {
    const sq_file_description_t *d = copy->destination;
    if (sq_file_description_is_console(d))
        return nullptr;
    errstack_t *error = nullptr;
    if (d->truncate && !copy->created) {
        // The open file's length: one call, where the path's size and allocation took
        // three for every restored file; a file just made is empty.
        uint64_t size = 0;
        error = sq_wrap_file_get_length(copy->file, &size);
        if (error == nullptr && sq_file_description_needs_truncate(d, size, length))
            error = sq_wrap_file_truncate(copy->statistics, copy->log, false, d->path, d->offset + length);
    }
    if (error == nullptr && d->offset != 0)
        error = sq_wrap_file_seek(copy->statistics, copy->log, false, copy->file, d->offset, FILE_BEGIN);
    if (error != nullptr) {
        if (errstack_t *ignored = sq_wrap_file_close_quiet(copy->file))
            es_destroy(ignored);
        copy->file = nullptr;
    }
    return error;
}

errstack_t *open_destination(Copy *copy, uint64_t length) {
    if (copy->opened_early) {
        // Opened while the server answered; its length is known only now.
        errstack_t *error = copy->early_error;
        copy->early_error = nullptr;
        return error != nullptr ? error : place_destination(copy, length);
    }
    if (errstack_t *error = open_file(copy, length))
        return error;
    return place_destination(copy, length);
}

// Creating a file costs the client about as much as the server's answer to a small
// BLOB: done while the server works. Only on the whole-BLOB path, where neither direct
// I/O nor the console is in use, so the open does not depend on the BLOB's length.
void open_early(void *context) {
    auto *copy = static_cast<Copy *>(context);
    copy->early_error = open_file(copy, 0);
    copy->opened_early = true;
}

// A retrieve whose open failed after the file was opened early: the file is closed,
// and removed when the open made it.
void drop_early(Copy *copy) {
    drop_file(copy);
    if (copy->early_error != nullptr) {
        es_destroy(copy->early_error);
        copy->early_error = nullptr;
    }
}

// What one read asks for: RetrieveBufferSize in whole blocks of the destination.
uint64_t read_size(const Copy *copy) {
    const uint64_t block = std::max<uint64_t>(copy->destination->block_size, 1);
    const uint64_t size = sq_retrieve_stream_get_buffer_size(
        static_cast<uint64_t>(sq_settings_get_integer(copy->settings, SQ_SETTINGS_RETRIEVE_BUFFER_SIZE)), block);
    return std::max(size / block * block, block);
}

// The write-behind thread and the two buffers.
errstack_t *start_copy(Copy *copy) {
    if (errstack_t *error = sq_wrap_write_thread_create(copy->log, copy->file, &copy->writer))
        return error;
    copy->buffer_size = read_size(copy);
    sq_handle_retrieve_buffers *kept = copy->kept;
    if (kept != nullptr && kept->size == copy->buffer_size && kept->buffers[0] != nullptr &&
        kept->buffers[1] != nullptr) {
        // Taken over while in use: a failure frees them as its own.
        copy->buffers[0] = kept->buffers[0];
        copy->buffers[1] = kept->buffers[1];
        *kept = sq_handle_retrieve_buffers{};
        return nullptr;
    }
    sq_handle_retrieve_buffers_release(kept);
    for (void *&buffer : copy->buffers)
        if (errstack_t *error =
                sq_wrap_memory_allocate_huge(copy->log, "6D3A0F11", copy->buffer_size, &buffer))
            return error;
    return nullptr;
}

// One buffer's round: read at most `want` bytes into the current buffer, wait for the
// writer to finish the previous one, hand this one to the hash and write threads.
errstack_t *copy_step(Copy *copy, int *current, uint64_t want, bool *progressed) {
    *progressed = false;
    void *buffer = copy->buffers[*current];
    uint64_t count = 0;
    if (errstack_t *error = sq_handle_retrieve_stream_read(copy->stream, copy->log, buffer, want, &count))
        return error;
    if (errstack_t *error = sq_wrap_write_thread_wait(copy->statistics, copy->log, false, copy->writer))
        return error;
    if (count == 0)
        return nullptr;
    if (copy->hasher != nullptr)
        hash_thread_add(copy->hasher, buffer, count);
    write_thread_write(copy->writer, buffer, static_cast<uint32_t>(count));
    *current ^= 1;
    *progressed = true;
    return sq_misc_termination_check();
}

// Stops the threads, closes the file and frees the buffers; the first error is kept.
errstack_t *end_copy(Copy *copy, errstack_t *error) {
    if (copy->hasher != nullptr)
        hash_thread_wait(copy->hasher);
    if (copy->writer != nullptr) {
        error = es_keep_first(error, sq_wrap_write_thread_wait(copy->statistics, copy->log, false, copy->writer));
        write_thread_destroy(copy->writer);
        copy->writer = nullptr;
    }
    // The threads are done with the buffers: the caller keeps them for its next retrieve.
    if (copy->kept != nullptr && error == nullptr && copy->buffers[0] != nullptr && copy->buffers[1] != nullptr) {
        sq_handle_retrieve_buffers_release(copy->kept);
        copy->kept->buffers[0] = copy->buffers[0];
        copy->kept->buffers[1] = copy->buffers[1];
        copy->kept->size = copy->buffer_size;
        copy->buffers[0] = copy->buffers[1] = nullptr;
    }
    for (void *&buffer : copy->buffers) {
        mem_huge_pool_free(buffer);
        buffer = nullptr;
    }
    if (copy->hasher != nullptr) {
        hash_thread_destroy(copy->hasher);
        copy->hasher = nullptr;
    }
    if (copy->file != nullptr) {
        error = es_keep_first(error, sq_wrap_file_close_named(false, copy->file));
        copy->file = nullptr;
    }
    return error;
}

errstack_t *stalled() {
    return es_create(SQ_ERROR_CORRUPT, "The BLOB ended before its length was retrieved.");
}

// A BLOB that one read brings whole. Direct I/O needs aligned whole blocks and the
// console its own writer: both keep the threaded copy.
bool copies_inline(const Copy *copy, uint64_t length) {
    return length <= std::min(INLINE_COPY_LIMIT, read_size(copy)) && !copy->destination->direct &&
           !sq_file_description_is_console(copy->destination);
}

// The whole BLOB into one buffer of its length (a remote stream closes in the same
// exchange), digested and written on this thread. Errors and statistics are those of
// the threaded copy.
// Kept per thread: a restore of many files reuses it.
std::vector<uint8_t> &inline_buffer(uint64_t length) {
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < length)
        buffer.resize(length);
    return buffer;
}

errstack_t *copy_whole_inline(Copy *copy, uint64_t length, bool hashing, int type, uint8_t *digest) {
    const uint8_t *bytes = copy->prefix;
    if (!copy->opened_whole) {
        std::vector<uint8_t> &buffer = inline_buffer(length);
        uint64_t filled = 0;
        if (errstack_t *error = sq_handle_retrieve_stream_read_to_end(copy->stream, copy->log, buffer.data(),
                                                                      length, &filled))
            return error;
        if (filled != length)
            return stalled();
        bytes = buffer.data();
    }
    if (errstack_t *error = sq_misc_termination_check())
        return error;
    if (hashing) {
        sg_instance *instance = sg_create(type);
        sg_add_bytes(instance, bytes, length);
        sg_retrieve_to(instance, digest);
        sg_destroy(instance);
    }
    if (length == 0)
        return nullptr;
    return sq_wrap_file_write(copy->statistics, copy->log, false, copy->file, bytes, static_cast<uint32_t>(length));
}

errstack_t *copy_whole(Copy *copy, const void *tag, uint64_t tag_length, bool verify) {
    const uint64_t length =
        copy->opened_whole ? copy->length : sq_handle_retrieve_stream_get_length(copy->stream);
    if (errstack_t *error = open_destination(copy, length))
        return error;
    errstack_t *error = nullptr;
    const bool hashing = verify && sq_settings_get_integer(copy->settings, SQ_SETTINGS_BLOB_TAG) == 0;
    const int type = sq_settings_get_hash_signature_type(copy->settings);
    if (copy->opened_whole ? copy->prefix_length == length : copies_inline(copy, length)) {
        uint8_t digest[MAX_DIGEST] = {};
        error = copy_whole_inline(copy, length, hashing, type, digest);
        if (error == nullptr && hashing) {
            TL_ASSERT(sg_width_of_type(type) == tag_length, "sq_handle_retrieve.retrieve_complete_file: Hash width.");
            error = sq_handle_retrieve_stream_check_hash(copy->stream, copy->log, digest, tag, tag_length);
            copy->hash_mismatch = error != nullptr;
        }
        return end_copy(copy, error);
    }
    if (hashing)
        error = sq_wrap_hash_thread_create(copy->log, type, &copy->hasher);
    if (error == nullptr)
        error = start_copy(copy);
    // The start the open brought goes first; the stream stands after it.
    if (error == nullptr && copy->prefix_length != 0) {
        if (copy->hasher != nullptr)
            hash_thread_add(copy->hasher, copy->prefix, copy->prefix_length);
        write_thread_write(copy->writer, copy->prefix, static_cast<uint32_t>(copy->prefix_length));
    }
    int current = 0;
    while (error == nullptr && !sq_handle_retrieve_stream_at_end(copy->stream)) {
        bool progressed = false;
        error = copy_step(copy, &current, copy->buffer_size, &progressed);
        if (error == nullptr && !progressed)
            error = stalled();
    }
    if (error == nullptr && hashing) {
        TL_ASSERT(sg_width_of_type(type) == tag_length, "sq_handle_retrieve.retrieve_complete_file: Hash width.");
        uint8_t digest[MAX_DIGEST] = {};
        hash_thread_retrieve(copy->hasher, digest);
        error = sq_handle_retrieve_stream_check_hash(copy->stream, copy->log, digest, tag, tag_length);
        copy->hash_mismatch = error != nullptr;
    }
    return end_copy(copy, error);
}

errstack_t *copy_range(Copy *copy, uint64_t offset, uint64_t length) {
    const uint64_t blob_length = sq_handle_retrieve_stream_get_length(copy->stream);
    // An offset at or past the end leaves nothing to write, never a wrapped length.
    length = offset >= blob_length ? 0 : std::min(length, blob_length - offset);
    if (errstack_t *error = open_destination(copy, length))
        return error;
    errstack_t *error = start_copy(copy);
    if (error == nullptr && length != 0)
        error = sq_handle_retrieve_stream_seek(copy->stream, copy->log, offset);
    const uint64_t end = offset + length;
    int current = 0;
    while (error == nullptr && length != 0 && !sq_handle_retrieve_stream_at_end(copy->stream)) {
        const uint64_t at = sq_handle_retrieve_stream_tell(copy->stream);
        if (at >= end)
            break;
        bool progressed = false;
        error = copy_step(copy, &current, std::min(copy->buffer_size, end - at), &progressed);
        if (error == nullptr && !progressed)
            error = stalled();
    }
    return end_copy(copy, error);
}

// The store's settings: a remote store's came with the connection.
const sq_settings *settings_of(const sq_session_handle *session) {
    if (sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE)
        return sq_client_get_settings(sq_session_handle_get_client(session));
    return sq_session_handle_get_settings(session);
}

// The common frame: the observation, the stream's open and close, the file's name on
// any error.
// With `whole`, the open brings the BLOB's start too (a remote one in one exchange of
// open, read and close): a BLOB that fits is then copied without a further exchange.
template <typename Body>
errstack_t *retrieve(sq_session_handle *session, log_t *log, sq_statistics_t *statistics, const void *tag,
                     uint64_t tag_length, const sq_file_description_t *destination, tl_observe_t *observe,
                     bool whole, sq_handle_retrieve_buffers *kept, Body &&body) {
    if (observe != nullptr)
        tl_observe_set_value(observe, DESTINATION, destination->path, 0);
    Copy copy;
    copy.kept = kept;
    copy.log = log;
    copy.statistics = statistics;
    copy.settings = settings_of(session);
    copy.destination = destination;
    errstack_t *error = nullptr;
    if (whole && copies_inline(&copy, 0)) {
        const uint64_t capacity = std::min(INLINE_COPY_LIMIT, read_size(&copy));
        std::vector<uint8_t> &buffer = inline_buffer(capacity);
        error = sq_handle_retrieve_stream_open_whole(session, log, tag, tag_length, observe, buffer.data(), capacity,
                                                     open_early, &copy, &copy.stream, &copy.length,
                                                     &copy.prefix_length);
        copy.opened_whole = true;
        copy.prefix = buffer.data();
        if (error != nullptr)
            drop_early(&copy);
    } else {
        error = sq_handle_retrieve_stream_open(session, log, tag, tag_length, 0, false, observe, &copy.stream);
    }
    if (error == nullptr) {
        error = body(&copy);
        error = es_keep_first(error, sq_handle_retrieve_stream_close(copy.stream, log));
        // A file cut short by a full or failing disk or a lost server is not left
        // behind as if it were whole.
        if (error != nullptr && !copy.hash_mismatch)
            drop_file(&copy);
    }
    if (error != nullptr)
        es_push(error, "Error retrieving BLOB to file \"%s\".", destination->path);
    if (observe != nullptr)
        error = es_keep_first(error, tl_observe_remove(observe, DESTINATION, 0));
    return error;
}

}  // namespace

void sq_handle_retrieve_buffers_release(sq_handle_retrieve_buffers *kept) {
    if (kept == nullptr)
        return;
    for (void *buffer : kept->buffers)
        mem_huge_pool_free(buffer);
    *kept = sq_handle_retrieve_buffers{};
}

errstack_t *sq_handle_retrieve_file(sq_session_handle *session, log_t *log, sq_statistics_t *statistics,
                                    const void *tag, uint64_t tag_length, const sq_file_description_t *destination,
                                    bool verify, tl_observe_t *observe, sq_handle_retrieve_buffers *kept) {
    return retrieve(session, log, statistics, tag, tag_length, destination, observe, true, kept,
                    [&](Copy *copy) { return copy_whole(copy, tag, tag_length, verify); });
}

errstack_t *sq_handle_retrieve_file_range(sq_session_handle *session, log_t *log, sq_statistics_t *statistics,
                                          const void *tag, uint64_t tag_length,
                                          const sq_file_description_t *destination, uint64_t offset,
                                          uint64_t length, tl_observe_t *observe, sq_handle_retrieve_buffers *kept) {
    return retrieve(session, log, statistics, tag, tag_length, destination, observe, false, kept,
                    [&](Copy *copy) { return copy_range(copy, offset, length); });
}
