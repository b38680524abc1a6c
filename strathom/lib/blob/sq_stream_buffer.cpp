/*
 * Presents plain memory and a client's shared segment alike, as a first-byte address plus an
 * offset, and maps nothing until the bytes are wanted. The offset is added at each address
 * request, so moving it needs no new mapping. A shared buffer takes one of two paths: its address
 * is asked for and the segment is mapped and measured, or it is staged first, filled in private
 * memory and written out afterwards. Staging must come before the first address request, since an
 * already mapped buffer fails an assertion. Destroying the buffer drops the mapping that either
 * path has made.
 */
#include "blob/sq_stream_buffer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_server_access.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "os/tl_shared_memory.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_stream_buffer";

namespace {

// Characters the platform appends to a segment's base name to make it unique.
constexpr size_t UNIQUE_CHARACTERS = 6;

sq_stream_buffer_t *new_buffer(uint32_t type, uint64_t length) {
    auto *buffer = static_cast<sq_stream_buffer_t *>(mem_alloc(sizeof(sq_stream_buffer_t)));
    // Zeroing supplies the state the other functions start from: offset 0, no segment, no staging,
    // memory not owned. The creators set just the fields that differ.
    std::memset(buffer, 0, sizeof(*buffer));
    buffer->magic1 = SQ_STREAM_BUFFER_MAGIC1;
    buffer->type = type;
    buffer->length = length;
    buffer->magic2 = SQ_STREAM_BUFFER_MAGIC2;
    return buffer;
}

void require_shared(const sq_stream_buffer_t *buffer) {
    TL_ASSERT(buffer->type == SQ_STREAM_BUFFER_SHARED, "Buffer type must be shared.");
}

// Attaches the segment (through the server access when there is one) into `*segment`.
errstack_t *map_segment(sq_stream_buffer_t *buffer, tl_shared_memory_t **segment) {
    TL_ASSERT(*segment == nullptr, "Output container in use.");
    // Only the direct attach checks the segment kind here. Through the server access the kind is
    // passed on as given, and that call decides the result.
    if (buffer->access != nullptr)
        return sq_server_access_map_segment(buffer->access, buffer->key, static_cast<int32_t>(buffer->shared_kind),
                                            segment);
    if (buffer->shared_kind != TL_SHARED_MEMORY_WINDOWS)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Shared memory segment type %u is not supported.",
                         buffer->shared_kind);
    return sq_wrap_shared_memory_attach(nullptr, SQ_ERROR_INVALID_ARGUMENT, buffer->key, buffer->shared_kind,
                                        TL_SHARED_MEMORY_ALL_ACCESS, segment);
}

// Drops the buffer's mapping; a failed unmap is the result.
errstack_t *unmap_segment(sq_stream_buffer_t *buffer) {
    TL_ASSERT(buffer->segment != nullptr, "NULL shared memory object.");
    errstack_t *error = nullptr;
    // A mapping taken through the server access is given back by key, because other connections
    // may share it; a direct one is unmapped, removed and freed here. The buffer forgets the
    // segment even when the unmap fails, so a second call would hit the assertion above.
    if (buffer->access != nullptr) {
        sq_server_access_release_segment(buffer->access, buffer->key);
    } else {
        error = tl_shared_memory_unmap(buffer->segment);
        error = es_keep_first(error, tl_shared_memory_remove(buffer->segment));
        tl_shared_memory_free(buffer->segment);
    }
    buffer->segment = nullptr;
    buffer->address = nullptr;
    return error;
}

errstack_t *too_small() {
    return es_create(SQ_ERROR_INVALID_ARGUMENT, "Buffer length exceeds shared memory segment size.");
}

errstack_t *map_buffer(sq_stream_buffer_t *buffer) {
    require_shared(buffer);
    TL_ASSERT(buffer->segment == nullptr, "Shared memory object exists without mapping.");
    tl_shared_memory_t *segment = nullptr;
    if (errstack_t *error = map_segment(buffer, &segment))
        return error;
    // Recorded before the size check, because unmap_segment works on the buffer's own field.
    buffer->segment = segment;
    // The client names the length: a segment too small for it would let the data run
    // past its end.
    if (tl_shared_memory_get_backed_size(segment) < buffer->length) {
        // The caller gets the size error; one from the unmap is destroyed so that it does not
        // leak.
        errstack_t *ignored = unmap_segment(buffer);
        if (ignored != nullptr)
            es_destroy(ignored);
        return too_small();
    }
    // Set last: a NULL address is what sq_stream_buffer_get_address takes as not mapped yet, so
    // after a refused segment the next request tries again.
    buffer->address = static_cast<uint8_t *>(tl_shared_memory_get_address(segment));
    return nullptr;
}

}  // namespace

void sq_stream_buffer_check(const sq_stream_buffer_t *buffer) {
    TL_ASSERT(buffer != nullptr, "p_stream_buffer is NULL.");
    TL_ASSERT(buffer->magic1 == SQ_STREAM_BUFFER_MAGIC1, "Magic 1.");
    TL_ASSERT(buffer->magic2 == SQ_STREAM_BUFFER_MAGIC2, "Magic 2.");
}

sq_stream_buffer_t *sq_stream_buffer_create_memory(void *address, uint64_t length) {
    sq_stream_buffer_t *buffer = new_buffer(SQ_STREAM_BUFFER_MEMORY, length);
    buffer->address = static_cast<uint8_t *>(address);
    return buffer;
}

errstack_t *sq_stream_buffer_alloc_memory(uint64_t length, sq_stream_buffer_t **out) {
    TL_ASSERT(out != nullptr, "Null output buffer.");
    *out = nullptr;
    TL_ASSERT(length != 0, "Zero buffer length.");
    // The length is a client's: memory that cannot be had is refused, never fatal.
    void *memory = mem_try_alloc_large(length);
    if (memory == nullptr)
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Unable to allocate a stream buffer of %llu bytes.",
                         static_cast<unsigned long long>(length));
    sq_stream_buffer_t *buffer = new_buffer(SQ_STREAM_BUFFER_MEMORY, length);
    buffer->address = static_cast<uint8_t *>(memory);
    buffer->owned = 1;
    *out = buffer;
    return nullptr;
}

bool sq_stream_buffer_key_is_valid(const char *key) {
    if (key == nullptr || key[0] != '/')
        return false;
    const size_t length = std::strlen(key);
    // At least 8 characters: the slash, one for the base name and the six unique ones. "/aXY12zQ"
    // passes, "/XY12zQ" is one too short, and a second slash anywhere is refused.
    if (length < 2 + UNIQUE_CHARACTERS || std::strchr(key + 1, '/') != nullptr)
        return false;
    for (size_t i = length - UNIQUE_CHARACTERS; i < length; ++i) {
        // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
        // behaviour is undefined.
        if (std::isalnum(static_cast<unsigned char>(key[i])) == 0)
            return false;
    }
    return true;
}

errstack_t *sq_stream_buffer_create_shared(sq_server_access_t *access, const rope_t *key, uint32_t kind,
                                           uint64_t length, sq_stream_buffer_t **out) {
    TL_ASSERT(out != nullptr, "Null output buffer.");
    *out = nullptr;
    TL_ASSERT(key != nullptr, "Key is NULL.");
    // The name comes from a client: only a segment name of the platform's own form may
    // reach the attach, never a path elsewhere.
    if (!sq_stream_buffer_key_is_valid(rope_get_string(key)))
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Invalid shared memory segment name \"%s\".",
                         rope_get_string(key));
    sq_stream_buffer_t *buffer = new_buffer(SQ_STREAM_BUFFER_SHARED, length);
    // Copied, as the key is needed again when the segment is mapped and when it is released, both
    // after this call has returned.
    buffer->key = rope_copy(key);
    buffer->shared_kind = kind;
    buffer->access = access;
    *out = buffer;
    return nullptr;
}

errstack_t *sq_stream_buffer_stage(sq_stream_buffer_t *buffer, uint64_t n) {
    sq_stream_buffer_check(buffer);
    require_shared(buffer);
    TL_ASSERT(buffer->staging == nullptr, "Buffer is already staged.");
    TL_ASSERT(buffer->address == nullptr, "Buffer is already mapped.");
    // A longer request is refused when served; the staging need not hold more.
    n = std::max<uint64_t>(1, std::min(n, buffer->length - buffer->offset));
    // With length 100 and offset 40, a request for 80 has been cut to 60, and one for 0 becomes 1.
    // The subtraction cannot wrap: sq_stream_buffer_set_offset keeps the offset below the length,
    // and a buffer of length 0 stays at offset 0.
    void *memory = mem_try_alloc_large(n);
    if (memory == nullptr)
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Unable to allocate a stream buffer of %llu bytes.",
                         static_cast<unsigned long long>(n));
    buffer->staging = static_cast<uint8_t *>(memory);
    buffer->staging_length = n;
    return nullptr;
}

errstack_t *sq_stream_buffer_write_staged(sq_stream_buffer_t *buffer, uint64_t n) {
    sq_stream_buffer_check(buffer);
    require_shared(buffer);
    TL_ASSERT(buffer->staging != nullptr, "Buffer is not staged.");
    TL_ASSERT(n <= buffer->staging_length, "Staged length exceeded.");
    // A mapping made here fills in the segment but not the address. It is kept for later calls,
    // even when the write below is refused, and dropped by sq_stream_buffer_destroy.
    if (buffer->segment == nullptr) {
        tl_shared_memory_t *segment = nullptr;
        if (errstack_t *error = map_segment(buffer, &segment))
            return error;
        buffer->segment = segment;
    }
    // Taken now: the client may have shrunk the segment since it was named or mapped.
    const uint64_t size = tl_shared_memory_get_backed_size(buffer->segment);
    // The remainder is computed only once an offset beyond the size is ruled out, so it cannot
    // wrap. With size and length 4096 and offset 4000, up to 96 bytes fit. The offset is read now,
    // not at staging, so it must still be the one the bytes were staged for.
    if (size < buffer->length || buffer->offset > size || n > size - buffer->offset)
        return too_small();
    // A length of 0 still goes through the mapping and the size check, but writes nothing.
    if (n != 0 && !tl_shared_memory_write_at(buffer->segment, buffer->offset, buffer->staging, n))
        return too_small();
    return nullptr;
}

errstack_t *sq_stream_buffer_get_address(sq_stream_buffer_t *buffer, void **address) {
    sq_stream_buffer_check(buffer);
    TL_ASSERT(address != nullptr, "Null output buffer.");
    TL_ASSERT(*address == nullptr, "Buffer container is in use.");
    // Tested first so that a staged buffer is not mapped here. The staged memory already begins at
    // the offset, so nothing is added to it.
    if (buffer->staging != nullptr) {
        *address = buffer->staging;
        return nullptr;
    }
    if (buffer->type == SQ_STREAM_BUFFER_SHARED && buffer->address == nullptr) {
        if (errstack_t *error = map_buffer(buffer))
            return error;
    }
    *address = buffer->address + buffer->offset;
    return nullptr;
}

uint64_t sq_stream_buffer_get_remaining(const sq_stream_buffer_t *buffer) {
    sq_stream_buffer_check(buffer);
    return buffer->length - buffer->offset;
}

uint32_t sq_stream_buffer_get_type(const sq_stream_buffer_t *buffer) {
    sq_stream_buffer_check(buffer);
    return buffer->type;
}

uint64_t sq_stream_buffer_get_offset(const sq_stream_buffer_t *buffer) {
    sq_stream_buffer_check(buffer);
    return buffer->offset;
}

uint64_t sq_stream_buffer_get_length(const sq_stream_buffer_t *buffer) {
    sq_stream_buffer_check(buffer);
    return buffer->length;
}

errstack_t *sq_stream_buffer_set_offset(sq_stream_buffer_t *buffer, uint64_t offset) {
    sq_stream_buffer_check(buffer);
    // The end itself is refused too: with length 100, 99 is the last offset taken and leaves 1
    // byte. A buffer of length 0 accepts no offset, not even 0.
    if (offset >= buffer->length)
        return es_create(SQ_ERROR_INVALID_ARGUMENT, "Offset exceeds length.");
    buffer->offset = offset;
    return nullptr;
}

const rope_t *sq_stream_buffer_get_key(const sq_stream_buffer_t *buffer) {
    sq_stream_buffer_check(buffer);
    require_shared(buffer);
    return buffer->key;
}

uint32_t sq_stream_buffer_get_shared_kind(const sq_stream_buffer_t *buffer) {
    sq_stream_buffer_check(buffer);
    require_shared(buffer);
    return buffer->shared_kind;
}

void sq_stream_buffer_destroy(sq_stream_buffer_t *buffer, log_t *log) {
    sq_stream_buffer_check(buffer);
    // The first word dies before the teardown and the second after it, so a check made in between
    // already fails.
    buffer->magic1 = SQ_STREAM_BUFFER_DEAD1;
    if (buffer->type == SQ_STREAM_BUFFER_SHARED) {
        // The segment goes before the key, because unmap_segment needs the key to release a
        // mapping of the server access.
        if (buffer->segment != nullptr) {
            // Nothing is returned that could carry the error, so it ends here: logged when there
            // is a log, destroyed either way.
            if (errstack_t *error = unmap_segment(buffer)) {
                if (log != nullptr)
                    log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
                es_destroy(error);
            }
        }
        rope_destroy(buffer->key);
        if (buffer->staging != nullptr)
            mem_free(buffer->staging);
    } else if (buffer->owned != 0) {
        // Only sq_stream_buffer_alloc_memory sets the owned mark; memory handed in by a caller is
        // left alone.
        mem_free(buffer->address);
    }
    buffer->magic2 = SQ_STREAM_BUFFER_DEAD2;
    mem_free(buffer);
}
