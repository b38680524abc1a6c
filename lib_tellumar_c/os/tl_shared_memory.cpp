/*
 * Creates named shared memory segments, attaches to them, and copies, measures and releases them,
 * on top of the plat_shm calls. The creating side keeps only a name: create closes its own
 * descriptor, and the name is later passed to unlink. The attaching side receives a record that
 * holds a descriptor, a mapped view and its own name rope. That record is taken down in a fixed
 * order, unmap, remove, free, because remove does nothing while a view exists and free releases
 * neither the view nor the descriptor. The record's magic words are checked before its other
 * fields are used.
 */
#include "os/tl_shared_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "memory/mem_thin.h"
#include "platform/plat_shm.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_shared_memory";

namespace {

// The name's prefix: this platform's counterpart of the session-local namespace.
constexpr const char *NAME_PREFIX = "/";
constexpr uwide UNIQUE_CHARACTERS = 6;
constexpr uint64_t DIGIT_BASE = 62;
// Each retry adds 62 and so keeps the first character, which leaves 62^5 = 916,132,832 different
// names. This bound is higher, so the names run out before the attempts do.
constexpr uint64_t MAX_ATTEMPTS = 0x7FFFFFFF;
constexpr const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

const char *const NOT_MAPPED = "Shared memory segment is not mapped.";

// Writes the six base-62 digits of `value`, least significant first.
void write_candidate(char *place, uint64_t value) {
    // A value of 1000 gives "IQAAAA": 1000 % 62 = 8 is 'I', 1000 / 62 = 16 is 'Q', and the rest
    // are zeros, written as 'A'. Digits above the sixth are dropped. No terminator is written,
    // since the place lies inside an existing string.
    for (uwide i = 0; i < UNIQUE_CHARACTERS; ++i) {
        place[i] = DIGITS[value % DIGIT_BASE];
        value /= DIGIT_BASE;
    }
}

// The types that the create and attach operations refuse on this platform.
void refuse_create_type(uint32_t type) {
    if (type == TL_SHARED_MEMORY_POSIX)
        TL_FAIL("Attempted to use invalid shared memory type: %d on OS_W32 build.", static_cast<int>(type));
    else if (type == TL_SHARED_MEMORY_XSI)
        TL_FAIL("Invalid shared memory type on OS_UNX build.");
    else
        TL_FAIL("Invalid shared memory type.");
}

// The caller has already handled TL_SHARED_MEMORY_WINDOWS. The caller also builds the returned
// error itself, so this only raises the assertion.
void refuse_attach_type(uint32_t type) {
    if (type == TL_SHARED_MEMORY_POSIX || type == TL_SHARED_MEMORY_XSI)
        TL_FAIL("Incompatible OS. This function must be called on Unix-like systems.");
    else
        TL_FAIL("Invalid shared memory type.");
}

// The magic words come first, so that a NULL or damaged record is reported as such and not as an
// unmapped one.
void require_mapped(const tl_shared_memory_t *memory) {
    tl_shared_memory_check(memory, TL_CHECK_MEDIUM);
    TL_ASSERT(memory->address != nullptr, "%s", NOT_MAPPED);
}

}  // namespace

// One message at most is raised, for the first test that fails. magic1 is the first field of the
// record and magic2 the last, so an overwrite that runs in from either end changes one of them.
// Free stamps other values into both.
void tl_shared_memory_check(const tl_shared_memory_t *memory, uint32_t strength) {
    (void)strength;
    if (memory == nullptr)
        TL_FAIL("Is NULL.");
    else if (memory->magic1 != TL_SHARED_MEMORY_MAGIC1)
        TL_FAIL("MAG1.");
    else if (memory->magic2 != TL_SHARED_MEMORY_MAGIC2)
        TL_FAIL("MAG2.");
}

const char *tl_shared_memory_type_text(uint32_t type) {
    switch (type) {
    case TL_SHARED_MEMORY_POSIX: return "Posix Realtime shared memory";
    case TL_SHARED_MEMORY_WINDOWS: return "Windows shared memory";
    case TL_SHARED_MEMORY_XSI: return "XSI shared memory";
    default: TL_FAIL("Unknown shared memory type"); return "Unknown shared memory type";
    }
}

// Unlike tl_shared_memory_get_type, this needs no mapped view, so it still works between unmap and
// free.
const char *tl_shared_memory_type_name(const tl_shared_memory_t *memory) {
    tl_shared_memory_check(memory, TL_CHECK_MEDIUM);
    return tl_shared_memory_type_text(memory->type);
}

errstack_t *tl_shared_memory_create(const char *base_name, uint64_t size, uint32_t unused, uint32_t type,
                                    rope_t *name) {
    (void)unused;
    TL_ASSERT(rope_is_empty(name), "Rope not empty.");
    TL_ASSERT(base_name != nullptr, "Base name is NULL.");
    TL_ASSERT(std::strchr(base_name, '\\') == nullptr, "Name contains one or more \\ characters.");
    if (type != TL_SHARED_MEMORY_WINDOWS) {
        // The assertion is followed by an ordinary error result, so the caller gets an error and
        // an unchanged rope if the assertion returns.
        refuse_create_type(type);
        return es_create(TL_ERROR_INVALID_ARGUMENT, "Invalid shared memory type.");
    }

    rope_t *full = rope_create_printf("%s%sXXXXXX", NAME_PREFIX, base_name);
    // Points at the six X characters inside the rope's own text, so each candidate is written in
    // place. The rope must not change length while this pointer is in use.
    char *unique = rope_get_string(full) + rope_get_length(full) - UNIQUE_CHARACTERS;
    int fd = -1;
    // Starting from the process id makes processes running side by side begin at different names.
    // With id 1000 the first try ends in "IQAAAA" and the next, 1062, in "IRAAAA".
    uint64_t candidate = ms_get_process_id();
    for (uint64_t attempt = 0; attempt < MAX_ATTEMPTS; ++attempt, candidate += DIGIT_BASE) {
        write_candidate(unique, candidate);
        fd = plat_shm_create(rope_get_string(full), size);
        // Only a name that is already taken is worth another try. Any other error would come back
        // for each candidate, so it ends the loop and is reported.
        if (fd != -1 || os_error_get() != EEXIST)
            break;
    }
    errstack_t *error = nullptr;
    // Also reached when the attempts run out; the error then names the last candidate tried.
    if (fd == -1) {
        error = es_create_os("Error creating %s.", rope_get_string(full));
    } else {
        // The object lives on by its name; the creator unlinks it when done.
        plat_shm_close(fd);
        rope_set_rope(name, full);
    }
    rope_destroy(full);
    return error;
}

errstack_t *tl_shared_memory_unlink(const rope_t *name) {
    TL_ASSERT(name != nullptr, "Name rope is NULL.");
    // Works on the name alone, so a creator that never attached to its segment can still remove
    // it.
    if (!plat_shm_unlink(rope_get_string(name)))
        return es_create_os("Error unlinking shared memory segment \"%s\".", rope_get_string(name));
    return nullptr;
}

errstack_t *tl_shared_memory_attach(const rope_t *name, uint32_t type, uint32_t access,
                                    tl_shared_memory_t **memory) {
    TL_ASSERT(memory != nullptr, "Output pointer is NULL.");
    *memory = nullptr;
    TL_ASSERT(name != nullptr, "Name rope is NULL.");
    // The record is built before the arguments are checked, so that all the failures below share
    // one exit, which needs the name for its message and the record for its cleanup.
    auto *object = static_cast<tl_shared_memory_t *>(mem_alloc(sizeof(tl_shared_memory_t)));
    object->magic1 = TL_SHARED_MEMORY_MAGIC1;
    // With -1 here and NULL in address, the failure exit can tell whether a descriptor was opened.
    object->mapping = -1;
    object->size = 0;
    object->name = rope_copy(name);
    object->address = nullptr;
    object->access = access;
    object->type = type;
    object->magic2 = TL_SHARED_MEMORY_MAGIC2;

    errstack_t *error = nullptr;
    // The mode must equal one of the two values exactly; a combination of bits is refused.
    if (access != TL_SHARED_MEMORY_READ && access != TL_SHARED_MEMORY_ALL_ACCESS) {
        TL_FAIL("Invalid attach mode flags.");
        error = es_create(TL_ERROR_INVALID_ARGUMENT, "Invalid attach mode flags.");
    } else if (type != TL_SHARED_MEMORY_WINDOWS) {
        refuse_attach_type(type);
        error = es_create(TL_ERROR_INVALID_ARGUMENT, "Invalid shared memory type.");
    } else {
        const char *key = rope_get_string(object->name);
        bool writable = access == TL_SHARED_MEMORY_ALL_ACCESS;
        uint64_t length = 0;
        object->mapping = plat_shm_open(key, writable);
        if (object->mapping == -1) {
            error = es_create_os("Error opening shared memory segment.");
        } else if (!plat_shm_size(object->mapping, &length)) {
            // The length comes from the open descriptor, not from the caller, so the whole segment
            // is mapped.
            error = es_create_os("Error getting %s size.", key);
        } else {
            object->address = plat_shm_map(object->mapping, length, writable);
            if (object->address == nullptr) {
                // The code is saved at once, because the calls that build the message may change
                // the system's last error. Text longer than 255 bytes is cut.
                int saved = os_error_get();
                char text[256];
                std::snprintf(text, sizeof text, "%s", os_error_text(saved));
                error = es_create_os_code(saved, "%s. Error mapping shared memory segment \"%s\".", text,
                                          tl_shared_memory_type_text(type));
            } else {
                // The view covers whole pages, as the system's region query reports it.
                uint64_t page = plat_shm_page_size();
                // With 4096-byte pages a length of 10000 gives (10000 + 4095) / 4096 = 3 pages, so
                // 12288; an exact 8192 stays 8192.
                object->size = (length + page - 1) / page * page;
            }
        }
    }
    if (error != nullptr) {
        // The type is tested here because tl_shared_memory_type_text asserts on an unknown one,
        // and that type has already been reported above.
        es_push(error, "Error attaching to %s with key %s.",
                type == TL_SHARED_MEMORY_POSIX || type == TL_SHARED_MEMORY_WINDOWS || type == TL_SHARED_MEMORY_XSI
                    ? tl_shared_memory_type_text(type)
                    : "Unknown shared memory type",
                rope_get_string(object->name));
        // Free does not close the descriptor, so it is closed here. No view can exist at this
        // point, since mapping is the last step that can fail.
        if (object->mapping != -1)
            plat_shm_close(object->mapping);
        object->mapping = -1;
        tl_shared_memory_free(object);
        return error;
    }
    *memory = object;
    return nullptr;
}

errstack_t *tl_shared_memory_unmap(tl_shared_memory_t *memory) {
    require_mapped(memory);
    // Leaves nothing to unmap if the assertion above returns.
    if (memory->address == nullptr)
        return nullptr;
    errstack_t *error = nullptr;
    if (!plat_shm_unmap(memory->address, memory->size))
        error = es_create_os("Error unmapping %s segment.", tl_shared_memory_type_text(memory->type));
    // Cleared even after a failure, since a non-NULL address would make tl_shared_memory_remove
    // skip closing the descriptor.
    memory->address = nullptr;
    memory->size = 0;
    return error;
}

const rope_t *tl_shared_memory_get_key(const tl_shared_memory_t *memory) {
    require_mapped(memory);
    // The rope lasts until tl_shared_memory_free; a caller that needs the name longer must copy
    // it.
    return memory->name;
}

uint32_t tl_shared_memory_get_type(const tl_shared_memory_t *memory) {
    require_mapped(memory);
    return memory->type;
}

uint64_t tl_shared_memory_get_size(const tl_shared_memory_t *memory) {
    require_mapped(memory);
    return memory->size;
}

uint64_t tl_shared_memory_get_backed_size(const tl_shared_memory_t *memory) {
    require_mapped(memory);
    uint64_t length = 0;
    if (memory->mapping == -1 || !plat_shm_size(memory->mapping, &length))
        return 0;
    const uint64_t page = plat_shm_page_size();
    // With 4096-byte pages, a segment cut to 5000 bytes gives 4096 + 4096 = 8192. The minimum
    // matters when the segment has grown, as the view has not. The result is a snapshot and can be
    // out of date as soon as it is returned.
    const uint64_t whole = length / page * page + (length % page != 0 ? page : 0);
    return std::min(whole, memory->size);
}

bool tl_shared_memory_read_at(const tl_shared_memory_t *memory, uint64_t offset, void *data, uint64_t n) {
    require_mapped(memory);
    // Goes through the descriptor, yet still requires a view: after unmap this asserts, even
    // though the descriptor is open until remove.
    return memory->mapping != -1 && plat_shm_read_at(memory->mapping, offset, data, n);
}

bool tl_shared_memory_write_at(const tl_shared_memory_t *memory, uint64_t offset, const void *data, uint64_t n) {
    require_mapped(memory);
    // The descriptor was opened as writable only when the attach asked for
    // TL_SHARED_MEMORY_ALL_ACCESS.
    return memory->mapping != -1 && plat_shm_write_at(memory->mapping, offset, data, n);
}

void *tl_shared_memory_get_address(const tl_shared_memory_t *memory) {
    require_mapped(memory);
    return memory->address;
}

errstack_t *tl_shared_memory_remove(tl_shared_memory_t *memory) {
    tl_shared_memory_check(memory, TL_CHECK_MEDIUM);
    if (memory->address != nullptr || memory->mapping == -1)
        return nullptr;
    int fd = memory->mapping;
    // Forgotten before the close, so a failed close is not tried again on a number that the system
    // may have given to another file by then.
    memory->mapping = -1;
    if (!plat_shm_close(fd))
        return es_create_os("Error removing %s segment.", tl_shared_memory_type_text(memory->type));
    return nullptr;
}

void tl_shared_memory_free(tl_shared_memory_t *memory) {
    tl_shared_memory_check(memory, TL_CHECK_MEDIUM);
    // Stamped before the memory is released, so that a stale pointer fails the check as long as
    // the memory has not been reused.
    memory->magic1 = TL_SHARED_MEMORY_DEAD1;
    memory->magic2 = TL_SHARED_MEMORY_DEAD2;
    rope_destroy(memory->name);
    memory->name = nullptr;
    mem_free(memory);
}
