#include "handle/sq_handle_store.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_client.h"
#include "engine/sq_error.h"
#include "engine/sq_misc.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "handle/sq_file_description.h"
#include "handle/sq_handle_store_stream.h"
#include "handle/sq_session_handle.h"
#include "handle/sq_store_options.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_huge_pool.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/read_thread.h"

static constexpr const char *AS_MODULE = "sq_handle_store";

namespace {

constexpr uint64_t WORK_ALIGNMENT = 4096;

struct Store {
    sq_session_handle *session = nullptr;
    log_t *log = nullptr;
    sq_statistics_t *statistics = nullptr;
    const sq_file_description_t *source = nullptr;
    file_t *file = nullptr;
    read_thread_t *reader = nullptr;  // NULL: the caller's thread reads
    uint8_t *loaded = nullptr;         // the read handed over, while no reader runs
    uint32_t loaded_length = 0;
    uint8_t *buffers[2] = {nullptr, nullptr};
    sq_handle_store_stream *stream = nullptr;
    uint64_t usable = 0;   // U: bytes of a buffer in whole blocks
    uint64_t reserve = 0;  // R: room for a carried tail before the new bytes
    uint64_t known = 0;    // the bytes to store as the opened source tells them (0: unknown)
    uint64_t read = 0;     // the bytes the caller's thread has read
};

const sq_settings *settings_of(const sq_session_handle *session) {
    if (sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE)
        return sq_client_get_settings(sq_session_handle_get_client(session));
    return sq_session_handle_get_settings(session);
}

errstack_t *open_source(Store *store) {
    const sq_file_description_t *d = store->source;
    if (sq_file_description_is_console(d))
        return sq_wrap_console_open(1, &store->file);
    const uint32_t flags =
        FILE_RDONLY | FILE_BINARY | sq_file_description_open_flags(d, d->length);
    if (errstack_t *error = sq_wrap_file_open(store->statistics, store->log, false, d->path, flags, &store->file))
        return error;
    if (d->offset == 0)
        return nullptr;
    return sq_wrap_file_seek(store->statistics, store->log, false, store->file, d->offset, FILE_BEGIN);
}

// Whether the source is read ahead on a thread of its own: not when all of it fits
// one buffer, since no work would overlap the read and starting the thread costs more
// than reading a small file (milliseconds on a busy machine). `*known` is the length
// to be stored when the source tells it (0 otherwise).
bool reads_ahead(Store *store, uint64_t *known) {
    *known = 0;
    const sq_file_description_t *d = store->source;
    if (sq_file_description_is_console(d))
        return true;
    uint64_t length = 0;
    if (errstack_t *error = file_get_length(store->file, &length)) {
        es_destroy(error);
        return true;
    }
    // A pipe or socket reports no length: it may bring any number of bytes.
    if (length == 0)
        return true;
    const uint64_t left = length > d->offset ? length - d->offset : 0;
    const uint64_t wanted = d->length != 0 ? std::min(d->length, left) : left;
    *known = wanted;
    // A file that grows while being stored is still read to its end, a buffer at a time.
    return wanted >= store->usable - store->reserve;
}

// The buffer size for a source of `known` bytes that fits one buffer: its bytes and
// the carried tail's room, with a step to spare, rather than the setting's megabytes.
// A small file's store then neither maps nor touches memory it does not use, and the
// heap is not given back and faulted in again at every file.
uint64_t fitted_buffer_size(const Store *store, uint64_t known, uint64_t block) {
    constexpr uint64_t SPARE = 65536;
    const uint64_t wanted = store->reserve + known + SPARE;
    const uint64_t rounded = (wanted + block - 1) / block * block;
    return mem_aligned_usable_size(rounded, WORK_ALIGNMENT);
}

// Hands the next read of up to `length` bytes into `buffer` over.
void load_read(Store *store, uint8_t *buffer, uint32_t length) {
    if (store->reader != nullptr) {
        read_thread_load(store->reader, buffer, length);
        return;
    }
    store->loaded = buffer;
    store->loaded_length = length;
}

// The bytes of the read handed over, and whether it met the end of the file, as the
// read-ahead thread reports them.
errstack_t *next_read(Store *store, uint64_t *n, bool *end_of_file) {
    if (store->reader != nullptr)
        return sq_wrap_read_thread_next(store->statistics, store->log, store->reader, n, end_of_file);
    uint32_t count = 0;
    errstack_t *error = sq_wrap_iostat_file_read(nullptr, store->log, store->file, store->loaded,
                                                 store->loaded_length, &count);
    if (error != nullptr) {
        es_set_code(error, SQ_ERROR_FILE_IO);
        return error;
    }
    if (store->statistics != nullptr) {
        sq_statistics_add(store->statistics, store->log, SQ_STAT_READ_COUNT, 1);
        if (count != 0)
            sq_statistics_add(store->statistics, store->log, SQ_STAT_READ_BYTES, count);
    }
    // A read that stops short at the length the open found has met the end: the read
    // that would only tell so is spared. A file grown meanwhile fills the read further.
    store->read += count;
    *n = count;
    *end_of_file = count == 0 || (count < store->loaded_length && store->read == store->known);
    return nullptr;
}

errstack_t *open_store(Store *store, uint64_t buffer_size, const sq_store_attributes_t *attributes,
                       const sq_store_options_t *options, bool skip_source_compression, bool colocated, bool qnp,
                       tl_observe_t *observe) {
    log_printf_optional(store->log, LOG_LEVEL_INFORMATION, AS_MODULE, "Storing file \"%s\".", store->source->path);
    if (errstack_t *error = open_source(store))
        return error;
    uint64_t &known = store->known;
    if (reads_ahead(store, &known)) {
        if (errstack_t *error = sq_wrap_read_thread_create(store->log, store->file, &store->reader))
            return error;
    } else if (known != 0) {
        const uint64_t block = std::max<uint64_t>(store->source->block_size, 1);
        const uint64_t fitted = fitted_buffer_size(store, known, block);
        if (fitted < buffer_size && fitted / block * block > store->reserve) {
            buffer_size = fitted;
            store->usable = fitted / block * block;
        }
    }
    for (uint8_t *&buffer : store->buffers) {
        void *block = nullptr;
        if (errstack_t *error = sq_wrap_memory_allocate_huge(store->log, "4C81A2F0", buffer_size, &block))
            return error;
        buffer = static_cast<uint8_t *>(block);
    }
    return sq_handle_store_stream_open(store->session, store->log, attributes, options, skip_source_compression,
                                       colocated, qnp, observe, &store->stream);
}

// Stops the thread, cancels a store that has not ended, closes the stream and the
// file and frees the buffers; the first error is kept.
errstack_t *close_store(Store *store, errstack_t *error) {
    if (store->reader != nullptr)
        read_thread_destroy(store->reader);
    if (store->stream != nullptr) {
        if (!sq_handle_store_stream_has_ended(store->stream))
            if (errstack_t *ignored = sq_handle_store_stream_cancel(store->stream, store->log))
                es_destroy(ignored);
        error = es_keep_first(error, sq_handle_store_stream_close(store->stream, store->log));
    }
    if (store->file != nullptr)
        error = es_keep_first(error, sq_wrap_file_close_named(false, store->file));
    for (uint8_t *buffer : store->buffers)
        mem_huge_pool_free(buffer);
    return error;
}

// The copy loop: the next block from the read-ahead thread, the next read handed to
// it, the carried tail and the new bytes to the store stream, the unconsumed tail
// moved before the new bytes of the other buffer.
errstack_t *store_loop(Store *store, void *tag, uint64_t *bytes_read) {
    const uint64_t wanted = store->source->length;
    const uint64_t room = store->usable - store->reserve;
    const uint64_t R = store->reserve;
    int current = 0;
    uint64_t carried = 0;
    uint64_t total = 0;
    bool end_of_file = false;
    load_read(store, store->buffers[0] + R, static_cast<uint32_t>(wanted != 0 ? std::min(room, wanted) : room));
    for (bool more = true; more;) {
        uint64_t n = 0;
        if (errstack_t *error = next_read(store, &n, &end_of_file))
            return error;
        total += n;
        more = !end_of_file && (wanted == 0 || total < wanted);
        uint8_t *next = store->buffers[current ^ 1];
        if (more)
            load_read(store, next + R, static_cast<uint32_t>(wanted != 0 ? std::min(room, wanted - total) : room));
        const uint8_t *start = store->buffers[current] + R - carried;
        uint64_t consumed = 0;
        if (errstack_t *error = sq_handle_store_stream_write_at(store->stream, store->log, start, carried, n, false,
                                                                &consumed))
            return error;
        const uint64_t left = carried + n - consumed;
        TL_ASSERT(left <= R, "Unstored length too big.");
        std::memmove(next + R - left, start + consumed, left);
        carried = left;
        current ^= 1;
        if (errstack_t *error = sq_misc_termination_check())
            return error;
    }
    if (carried != 0 || sq_session_handle_get_type(store->session) == SQ_SESSION_HANDLE_TYPE_LOCAL) {
        uint64_t consumed = 0;
        if (errstack_t *error = sq_handle_store_stream_write_at(store->stream, store->log,
                                                                store->buffers[current] + R - carried, carried, 0,
                                                                true, &consumed))
            return error;
    }
    *bytes_read = total;
    if (errstack_t *error = sq_handle_store_stream_finish(store->stream, store->log, tag))
        return error;
    TL_ASSERT(wanted == 0 || end_of_file || total == wanted,
              "Stored BLOB segment wrong size. Expected: %llu got: %llu.", static_cast<unsigned long long>(wanted),
              static_cast<unsigned long long>(total));
    return nullptr;
}

}  // namespace

uint64_t sq_handle_store_reserve(uint64_t maximum, uint64_t block) {
    const uint64_t tail = maximum < 20 ? maximum : 3 * maximum - 38;
    block = std::max<uint64_t>(block, 1);
    return (tail + block - 1) / block * block;
}

uint64_t sq_handle_store_buffer_size(uint64_t size, int32_t filter_type, uint64_t block) {
    const uint64_t part = filter_type == SQ_STORE_FILTER_NONE ? size / 2 : size / 3;
    block = std::max<uint64_t>(block, 1);
    return mem_aligned_usable_size(part / block * block, WORK_ALIGNMENT);
}

errstack_t *sq_handle_store_file(sq_session_handle *session, log_t *log, sq_statistics_t *statistics,
                                 const sq_file_description_t *source, const sq_store_attributes_t *attributes,
                                 const sq_store_options_t *options, bool skip_source_compression, bool colocated,
                                 bool qnp, tl_observe_t *observe, void *tag, uint64_t *bytes_read,
                                 sq_store_link_statistics_t *link, sq_operation_statistics_t *operation) {
    *bytes_read = 0;
    Store store;
    store.session = session;
    store.log = log;
    store.statistics = statistics;
    store.source = source;
    const sq_settings *settings = settings_of(session);
    const uint64_t block = std::max<uint64_t>(source->block_size, 1);
    const uint64_t buffer_size = sq_handle_store_buffer_size(
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_STORE_BUFFER_SIZE)),
        attributes->filter_data_type, block);
    store.usable = buffer_size / block * block;
    store.reserve = sq_handle_store_reserve(
        static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)), block);
    errstack_t *error = nullptr;
    if (store.usable <= store.reserve)
        error = es_create(SQ_ERROR_BAD_SETTING, "The store buffer size setting is too small.");
    if (error == nullptr)
        error = open_store(&store, buffer_size, attributes, options, skip_source_compression, colocated, qnp,
                           observe);
    if (error == nullptr) {
        error = store_loop(&store, tag, bytes_read);
        if (error != nullptr && sq_error_is_terminal(es_get_code(error)) &&
            !sq_handle_store_stream_has_ended(store.stream))
            if (errstack_t *ignored = sq_handle_store_stream_cancel(store.stream, log))
                es_destroy(ignored);
    }
    if (error == nullptr && link != nullptr && sq_session_handle_get_type(session) == SQ_SESSION_HANDLE_REMOTE)
        sq_handle_store_stream_get_link_statistics(store.stream, link);
    if (error == nullptr) {
        error = sq_handle_store_stream_get_operation_statistics(store.stream, operation);
        if (error != nullptr && es_get_code(error) == SQ_ERROR_UNSUPPORTED) {
            es_destroy(error);
            error = nullptr;
        }
    }
    error = close_store(&store, error);
    if (error != nullptr)
        es_push(error, "Error storing file \"%s\".", source->path);
    return error;
}
