// Buffers: where the bytes of a store or retrieve come from or go to (caller memory,
// a file, a shared-memory segment or a stored BLOB named by a tag).
#include "dstx2_buffer.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "engine/sq_misc.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "memory/mem_thin.h"

// Manages a buffer object that describes one source or target of bytes at a time and records how
// to reach it. A buffer starts detached, is bound by one of the attach calls, and must be detached
// before it can be bound again; the kind field holds this state and decides which other fields
// count. The public calls run their work as a lambda through dstx2_api_call and return 0 for
// success or a status code. Detach and destroy share dstx2_buffer_release, which frees what the
// buffer owns and puts the fields back to their detached defaults.
static constexpr const char *AS_MODULE = "dstx2_buffer";

namespace {

// A live buffer carries both markers. The dead values are their bitwise complements (0x9144E882
// becomes 0x6EBB177D), so a destroyed buffer differs from a live one in every marker bit.
constexpr uint32_t kBufferMagic1 = 0x9144E882;
constexpr uint32_t kBufferMagic2 = 0xAD2EAC20;
constexpr uint32_t kBufferDead1 = 0x6EBB177D;
constexpr uint32_t kBufferDead2 = 0x52D153DF;
constexpr uint32_t kDefaultBlockSize = 512;
// Value stored in segment_type. It is kept apart from DSTX2_SHARED_MEMORY_POSIX, the constant
// callers pass in to choose the type.
constexpr uint32_t kPosixSharedMemory = 2;

// Copies the text with its terminator ("abc" takes 4 bytes) into memory from mem_alloc, so the
// result must go back through mem_free. The text must not be null; callers check that first.
char *copy_text(const char *text) {
    size_t n = std::strlen(text);
    auto *copy = static_cast<char *>(mem_alloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Overwrites the pointers without freeing them, so anything the buffer owns must be released
// before this runs. The markers are left alone, which lets a detached buffer be attached again.
void reset(dstx_buffer *buffer) {
    buffer->kind = DSTX2_BUFFER_DETACHED;
    buffer->tag = nullptr;
    buffer->file_name = nullptr;
    buffer->file = nullptr;
    buffer->block_size = kDefaultBlockSize;
    buffer->direct = 0;
    buffer->position = 0;
    buffer->memory = nullptr;
    buffer->length = 0;
    buffer->key = nullptr;
    buffer->segment_type = 0;
    buffer->error_class = 1;
    buffer->expected_mtime = DSTX2_NO_MTIME;
}

// A new kind has to be added here as well, or dstx2_buffer_check will reject every buffer that
// carries it as corrupted.
bool is_valid_kind(uint32_t kind) {
    return kind == DSTX2_BUFFER_DETACHED || kind == DSTX2_BUFFER_MEMORY || kind == DSTX2_BUFFER_FILE ||
           kind == DSTX2_BUFFER_TAG || kind == DSTX2_BUFFER_SHARED_MEMORY;
}

// Attaching never replaces an existing attachment: the caller gets DSTX2_STATUS_IN_USE and has to
// detach first. This keeps an owned file, name or key from being overwritten and leaked.
uint32_t require_detached(const dstx_buffer *buffer, const char *name, char **message) {
    if (buffer->kind == DSTX2_BUFFER_DETACHED) return 0;
    return dstx2_api_refuse_because(message, DSTX2_STATUS_IN_USE, name, "Buffer is still attached.");
}

// Turns an error stack into the status and message that the public calls hand back.
uint32_t from_stack(errstack_t *error, const char *name, char **message) {
    uint32_t status = 0;
    dstx2_api_error_from_stack(error, name, &status, message);
    return status;
}

}  // namespace

// Returns 0 for a usable buffer, otherwise the status to pass on. The name is that of the public
// call, so the message points at what the user called. A detached buffer passes, so calls that
// need an attachment must test for it themselves.
uint32_t dstx2_buffer_check(const dstx_buffer *buffer, const char *name, char **message) {
    if (buffer == nullptr)
        return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, name, "NULL buffer passed.");
    if (buffer->magic1 != kBufferMagic1 || buffer->magic2 != kBufferMagic2 || !is_valid_kind(buffer->kind))
        return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, name, "Corrupted buffer passed.");
    return 0;
}

// Needs an attached buffer; both callers test the kind first. Whatever the close returns, the
// owned memory is freed and the buffer ends up detached, so an error here reports a failed close
// and not a buffer that is still attached.
errstack_t *dstx2_buffer_release(dstx_buffer *buffer) {
    TL_ASSERT(buffer->kind != DSTX2_BUFFER_DETACHED, "Buffer already detached.");
    errstack_t *error = nullptr;
    if (buffer->kind == DSTX2_BUFFER_FILE) {
        // The file is null when it was attached with DSTX2_FLAG_NO_OPEN; the copied name exists in
        // both cases and is freed either way.
        if (buffer->file != nullptr) error = sq_wrap_file_close(true, buffer->file);
        mem_free(buffer->file_name);
    }
    // The key is a private copy. Caller memory and tags are not freed, because the buffer merely
    // points at them.
    if (buffer->kind == DSTX2_BUFFER_SHARED_MEMORY) mem_free(buffer->key);
    reset(buffer);
    return error;
}

extern "C" uint32_t dstx2_buffer_create(uint64_t flags, dstx_buffer **p_dstx_buffer, char **message) {
    static constexpr const char *kName = "dstx2_buffer_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, p_dstx_buffer, "p_dstx_buffer", message)) return status;
        auto *buffer = static_cast<dstx_buffer *>(mem_alloc(sizeof(dstx_buffer)));
        // Zeroes the whole structure first, so fields that reset does not set also start with a
        // known value.
        std::memset(buffer, 0, sizeof *buffer);
        buffer->magic1 = kBufferMagic1;
        buffer->magic2 = kBufferMagic2;
        reset(buffer);
        *p_dstx_buffer = buffer;
        return 0;
    });
}

// Detaches first if needed, then frees the buffer. A status from a failed file close still means
// the buffer is gone, so the caller must not retry with the same pointer.
extern "C" uint32_t dstx2_buffer_destroy(dstx_buffer *buffer, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_buffer_destroy";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        errstack_t *error = buffer->kind != DSTX2_BUFFER_DETACHED ? dstx2_buffer_release(buffer) : nullptr;
        // Replaces the markers before the memory is given back, so that these bytes no longer pass
        // dstx2_buffer_check.
        buffer->magic1 = kBufferDead1;
        buffer->magic2 = kBufferDead2;
        mem_free(buffer);
        return from_stack(error, kName, message);
    });
}

extern "C" uint32_t dstx2_buffer_detach(dstx_buffer *buffer, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_buffer_detach";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        // A second detach is refused here, before it could reach the assertion in
        // dstx2_buffer_release.
        if (buffer->kind == DSTX2_BUFFER_DETACHED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName, "Buffer is detached.");
        return from_stack(dstx2_buffer_release(buffer), kName, message);
    });
}

// Binds the buffer to a file, opening it at once unless DSTX2_FLAG_NO_OPEN is given. The kind is
// set last, after the open has succeeded, so a failed attach leaves the buffer detached.
extern "C" uint32_t dstx2_buffer_attach_file(dstx_buffer *buffer, const char *file_name, int32_t mode,
                                             int32_t block_size, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_buffer_attach_file";
    return dstx2_api_call(kName, message, true, flags, 0x600C, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, file_name, "file_name", message)) return status;
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        // A plain file attach carries no expected time. dstx2_buffer_attach_file_mtime relies on
        // this order and stores its value after this call returns.
        buffer->expected_mtime = DSTX2_NO_MTIME;
        // The block size is validated only when the flag says the caller means it; the same flag
        // turns on direct access further down.
        if ((flags & DSTX2_FLAG_BLOCK_SIZE) != 0) {
            if (errstack_t *error = sq_misc_check_block_size(block_size)) {
                es_push(error, "The block_size argument is not valid.");
                return from_stack(error, kName, message);
            }
        }
        // This comes before the test for an attached buffer, so when both apply the caller sees
        // DSTX2_STATUS_LOCATION_EXISTS and not DSTX2_STATUS_IN_USE.
        if ((flags & DSTX2_FLAG_EXCLUSIVE) != 0) {
            bool exists = false;
            if (errstack_t *error = file_exists(file_name, &exists)) {
                es_destroy(error);  // a failed question counts as absent
                exists = false;
            }
            if (exists) {
                dstx2_api_report_error(
                    message, "%1s() failed: A file called \"%1s\" as specified in the 'file_name' argument already exists.",
                    kName, file_name);
                return DSTX2_STATUS_LOCATION_EXISTS;
            }
        }
        if (uint32_t status = require_detached(buffer, kName, message)) return status;
        uint32_t file_flags = 0;
        errstack_t *error = nullptr;
        // A bad mode does not return at once: the error is held, the open is skipped, and the
        // shared cleanup below frees the copied name and reports it.
        if (mode == DSTX2_BUFFER_MODE_READ) file_flags = FILE_RDONLY | FILE_BINARY;
        else if (mode == DSTX2_BUFFER_MODE_WRITE) file_flags = FILE_WRONLY | FILE_CREATE | FILE_BINARY;
        else error = es_create(8, "Invalid buffer mode specified.");
        if ((flags & DSTX2_FLAG_BLOCK_SIZE) != 0) {
            buffer->direct = 1;
            file_flags |= FILE_DIRECT;
        }
        // Zero keeps the default of 512. With the flag and 4096, the buffer records 4096 and the
        // file is opened with FILE_DIRECT; without the flag, 4096 is recorded but FILE_DIRECT is
        // not added.
        if (block_size != 0) buffer->block_size = static_cast<uint32_t>(block_size);
        char *name = copy_text(file_name);
        file_t *file = nullptr;
        // With DSTX2_FLAG_NO_OPEN just the name and settings are kept and file stays null, which
        // release and seek both allow for.
        if (error == nullptr && (flags & DSTX2_FLAG_NO_OPEN) == 0) {
            if ((flags & DSTX2_FLAG_SOCKET_ALLOWED) != 0) file_flags |= FILE_SOCKET_ALLOWED;
            error = sq_wrap_file_open(nullptr, nullptr, true, name, file_flags, &file);
        }
        // The buffer does not own the name yet, so it has to be freed here.
        if (error != nullptr) {
            mem_free(name);
            return from_stack(error, kName, message);
        }
        buffer->file_name = name;
        buffer->file = file;
        buffer->position = 0;
        buffer->kind = DSTX2_BUFFER_FILE;
        return 0;
    });
}

// Attaches a file and records the modification time expected of it. DSTX2_NO_MTIME is refused
// because that value marks a buffer with no expectation.
extern "C" uint32_t dstx2_buffer_attach_file_mtime(dstx_buffer *buffer, const char *file_name, uint64_t file_mtime,
                                                   int32_t mode, int32_t block_size, uint64_t flags, char **message) {
    if (file_mtime == DSTX2_NO_MTIME) {
        dstx2_api_report_error(message, "Invalid file_mtime supplied.");
        return DSTX2_STATUS_INVALID_ARGUMENT;
    }
    uint32_t status = dstx2_buffer_attach_file(buffer, file_name, mode, block_size, flags, message);
    // Must follow the attach, which clears expected_mtime. The check guards the write against a
    // null or corrupted buffer and gets no message pointer, so the message from the attach stays
    // as it is.
    if (dstx2_buffer_check(buffer, "dstx2_buffer_attach_file_mtime", nullptr) == 0) buffer->expected_mtime = file_mtime;
    return status;
}

// Records the caller's pointer without copying, so the memory must outlive the attachment. The
// range test allows a length up to the distance from the address to UINTPTR_MAX: with 64-bit
// pointers and address 0xFFFFFFFFFFFFF000, a length of 0xFFF passes and 0x1000 is refused.
extern "C" uint32_t dstx2_buffer_attach_memory(dstx_buffer *buffer, void *blk_addr, uint64_t length, uint64_t flags,
                                               char **message) {
    static constexpr const char *kName = "dstx2_buffer_attach_memory";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, blk_addr, "blk_addr", message)) return status;
        if (uint32_t status = require_detached(buffer, kName, message)) return status;
        // The memory is only recorded here; a range past the end of the address space
        // would be read or written blindly by the next store or retrieve.
        if (length > UINTPTR_MAX - reinterpret_cast<uintptr_t>(blk_addr))
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName,
                                            "The memory range wraps the address space (length too large).");
        buffer->kind = DSTX2_BUFFER_MEMORY;
        buffer->position = 0;
        buffer->memory = blk_addr;
        buffer->length = length;
        return 0;
    });
}

// Records the segment without opening it, so a wrong key is not noticed here. The length is taken
// as the caller states it and later limits dstx2_buffer_seek.
extern "C" uint32_t dstx2_buffer_attach_shared_memory_type(dstx_buffer *buffer, const char *key, int32_t type,
                                                           uint64_t length, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_buffer_attach_shared_memory_type";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, key, "key", message)) return status;
        if (uint32_t status = require_detached(buffer, kName, message)) return status;
        if (type != DSTX2_SHARED_MEMORY_POSIX)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName, "Invalid type specified.");
        buffer->segment_type = kPosixSharedMemory;
        // Copied so the caller may reuse its string; dstx2_buffer_release frees the copy.
        buffer->key = copy_text(key);
        buffer->position = 0;
        buffer->length = length;
        buffer->kind = DSTX2_BUFFER_SHARED_MEMORY;
        return 0;
    });
}

// Attaches the platform's one kind of segment (POSIX shared memory).
extern "C" uint32_t dstx2_buffer_attach_shared_memory(dstx_buffer *buffer, const char *key, uint64_t length,
                                                      uint64_t flags, char **message) {
    return dstx2_buffer_attach_shared_memory_type(buffer, key, DSTX2_SHARED_MEMORY_POSIX, length, flags, message);
}

extern "C" uint32_t dstx2_buffer_attach_tag(dstx_buffer *buffer, const dstx_tag *p_tag, uint64_t flags,
                                            char **message) {
    static constexpr const char *kName = "dstx2_buffer_attach_tag";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_tag, "p_tag", message)) return status;
        if (uint32_t status = require_detached(buffer, kName, message)) return status;
        buffer->kind = DSTX2_BUFFER_TAG;
        // Just the pointer is kept, so the caller's tag must stay valid and unchanged while
        // attached. The position needs no setting, since a detached buffer already has 0 there.
        buffer->tag = p_tag;
        return 0;
    });
}

// How the offset is checked depends on the kind: memory and shared memory have a known length to
// compare with, while tags and unopened files accept any offset.
extern "C" uint32_t dstx2_buffer_seek(dstx_buffer *buffer, uint64_t offset, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_buffer_seek";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        switch (buffer->kind) {
        case DSTX2_BUFFER_DETACHED:
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName, "Buffer is detached.");
        case DSTX2_BUFFER_FILE:
            if (buffer->file != nullptr)
                return from_stack(sq_wrap_file_seek(nullptr, nullptr, true, buffer->file, offset, FILE_BEGIN), kName,
                                  message);
            // Reached for a file attached by name only; with no file object to move, the offset is
            // remembered in the buffer.
            buffer->position = offset;
            return 0;
        case DSTX2_BUFFER_TAG:
            buffer->position = offset;
            return 0;
        // The check above has ruled out unknown kinds, so this covers memory and shared memory.
        // Seeking exactly to the end is allowed: with length 100, offset 100 passes and 101 is
        // refused.
        default:
            if (offset > buffer->length) {
                // The casts make the arguments match %llu, since uint64_t is unsigned long on some
                // platforms.
                dstx2_api_report_error(message, "%s() failed: Seek (%llu) exceeds buffer length (%llu).", kName,
                                       static_cast<unsigned long long>(offset),
                                       static_cast<unsigned long long>(buffer->length));
                return DSTX2_STATUS_INVALID_ARGUMENT;
            }
            buffer->position = offset;
            return 0;
        }
    });
}

extern "C" uint32_t dstx2_buffer_tell(const dstx_buffer *buffer, uint64_t flags, uint64_t *p_offset, char **message) {
    static constexpr const char *kName = "dstx2_buffer_tell";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_offset, "p_offset", message)) return status;
        // Refused instead of answered with the 0 that reset leaves behind, which would look like a
        // real position.
        if (buffer->kind == DSTX2_BUFFER_DETACHED)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName, "Buffer is detached.");
        *p_offset = buffer->position;
        return 0;
    });
}

// A detached buffer succeeds too, because dstx2_buffer_check accepts that kind.
extern "C" uint32_t dstx2_buffer_sync(dstx_buffer *buffer, uint64_t flags, char **message) {
    static constexpr const char *kName = "dstx2_buffer_sync";
    // The file wrapper's sync only checks the file object on this platform.
    return dstx2_api_call(kName, message, true, flags, 0,
                          [&]() -> uint32_t { return dstx2_buffer_check(buffer, kName, message); });
}

// Answers for memory and shared memory, with the length given at attach time. The other kinds hold
// no length of their own, and each is refused with its own message.
extern "C" uint32_t dstx2_buffer_get_length(const dstx_buffer *buffer, uint64_t flags, uint64_t *p_length,
                                            char **message) {
    static constexpr const char *kName = "dstx2_buffer_get_length";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_length, "p_length", message)) return status;
        switch (buffer->kind) {
        case DSTX2_BUFFER_FILE:
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName,
                                            "Buffer is attached to a file.");
        case DSTX2_BUFFER_TAG:
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName,
                                            "Buffer is attached to a BLOB tag.");
        case DSTX2_BUFFER_DETACHED:
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName, "Buffer is detached.");
        default:
            *p_length = buffer->length;
            return 0;
        }
    });
}

// Detached is a valid answer here, so this call can be used to find out whether a buffer is
// attached. The kind is returned as stored, which makes its numeric values part of the public
// interface.
extern "C" uint32_t dstx2_buffer_get_type(const dstx_buffer *buffer, uint64_t flags, int32_t *p_type, char **message) {
    static constexpr const char *kName = "dstx2_buffer_get_type";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_type, "p_type", message)) return status;
        *p_type = static_cast<int32_t>(buffer->kind);
        return 0;
    });
}

// Returns the start address given to dstx2_buffer_attach_memory, not moved by any seek. The memory
// still belongs to whoever attached it.
extern "C" uint32_t dstx2_buffer_get_memory_buffer(const dstx_buffer *buffer, uint64_t flags, void **p_buffer,
                                                   char **message) {
    static constexpr const char *kName = "dstx2_buffer_get_memory_buffer";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_buffer_check(buffer, kName, message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, p_buffer, "p_buffer", message)) return status;
        if (buffer->kind != DSTX2_BUFFER_MEMORY)
            return dstx2_api_refuse_because(message, DSTX2_STATUS_INVALID_ARGUMENT, kName,
                                            "Buffer is not attached to memory.");
        *p_buffer = buffer->memory;
        return 0;
    });
}
