/*
 * Carries a heap file through its life: it creates, loads, flushes, mends, verifies and closes it,
 * and leaves span and free-list work to the tl_dheap helpers. Control follows the `state` field: a
 * load moves the heap from unavailable through readable to writable, and a close takes it back.
 * The header lives in the heap's fields and reaches the file only by a header write, so the
 * counters in memory can be newer than the disk. Flush and close mend a failed heap before they
 * write anything else. Code here that swaps the file handle or rewrites bytes calls
 * `note_content_changed`, so that read windows taken before turn stale.
 */
#include "storage/tl_disk_heap.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_progress.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/o_stream.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap_internal.h"
#include "storage/tl_disk_heap_stats.h"
#include "storage/tl_file_parallel.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_disk_heap";

// The heap's shared helpers (storage/tl_disk_heap_internal.h).
using namespace tl_dheap;

namespace {

// Shared by creation, load and the reopen after a rebuild, so a heap's handle has the same access
// however it was opened.
constexpr uint32_t OPEN_FLAGS = FILE_RDWR | FILE_BINARY | FILE_RANDOM;  // 0x181
constexpr uint32_t DEFAULT_SPAN_BLOCKS = 100;

// ---- Sizes --------------------------------------------------------------------------------

uint32_t default_growth(uint32_t block_size) { return 10 * ((0x100000u - 1) / block_size + 1); }

// Caps one extension at the default growth, while `growth_blocks` itself keeps the larger value
// for the header. With 4096-byte blocks the default is 10 x (1048575 / 4096 + 1) = 10 x 256 = 2560
// blocks: a growth of 5000 gives a step of 2560, a growth of 100 stays 100.
void compute_extension(tl_disk_heap_t *heap) {
    heap->extension_step = std::min(heap->growth_blocks, default_growth(heap->block_size));
}

}  // namespace

// ---- Checks ---------------------------------------------------------------------------------

void tl_disk_heap_check(const tl_disk_heap_t *heap) {
    // NULL is tested before any field is read. `magic1` is the first field and `magic2` the last,
    // so an overwrite from either end of the struct can show here; destroy sets both to the DEAD
    // values.
    TL_ASSERT(heap != nullptr, "Disk heap NULL.");
    TL_ASSERT(heap->magic1 == TL_DISK_HEAP_MAGIC1, "Disk heap MAG1 incorrect.");
    TL_ASSERT(heap->magic2 == TL_DISK_HEAP_MAGIC2, "Disk heap MAG2 incorrect.");
    TL_ASSERT(heap->state == TL_DISK_HEAP_UNAVAILABLE || heap->state == TL_DISK_HEAP_READABLE ||
                  heap->state == TL_DISK_HEAP_WRITABLE,
              "Bad state value %d", static_cast<int>(heap->state));
}

bool tl_disk_heap_is_readable(const tl_disk_heap_t *heap) {
    tl_disk_heap_check(heap);
    // Writable includes readable: a heap gets its free list only after its header was accepted.
    return heap->state == TL_DISK_HEAP_READABLE || heap->state == TL_DISK_HEAP_WRITABLE;
}

bool tl_disk_heap_is_writable(const tl_disk_heap_t *heap) {
    tl_disk_heap_check(heap);
    return heap->state == TL_DISK_HEAP_WRITABLE;
}

namespace tl_dheap {

void writable_or_fail(const tl_disk_heap_t *heap, const char *message) {
    tl_disk_heap_check(heap);
    // The message goes through "%s", so a percent sign in it is not taken for a format.
    TL_ASSERT(heap->state == TL_DISK_HEAP_WRITABLE, "%s", message);
}

}  // namespace tl_dheap

// ---- Header -----------------------------------------------------------------------------------

namespace {

void serialise_header(const tl_disk_heap_t *heap, uint8_t *p) {
    // The last field ends at byte 91 and the digest starts at 108. The buffer from `write_header`
    // is uninitialised, so without the clearing bytes 92 to 107 would carry stack contents into
    // the digest and the file.
    memset(p, 0, HEADER);
    put32(p, TL_DISK_HEAP_MAGIC1);
    put32(p + 4, heap->version);
    put32(p + 8, heap->block_size);
    put32(p + 12, heap->growth_blocks);
    put64(p + 16, heap->file_size);
    put64(p + 24, heap->first_data_list);
    put64(p + 32, heap->current_free_list);
    put64(p + 40, heap->allocated_blocks);
    put64(p + 48, heap->initial_data_lists);
    put64(p + 56, heap->subsequent_data_lists);
    put64(p + 64, heap->user_data_bytes);
    put64(p + 72, heap->unused_space);
    put64(p + 80, heap->free_lists);
    put32(p + 88, TL_DISK_HEAP_MAGIC2);
    // Has to come last: it seals bytes 0 to 107 as they stand and puts the 16 digest bytes at 108
    // to 123, which fills the 124-byte header.
    sf_md5_digest_buffer(p, 108, p + 108);
}

// Reads and checks the header; on success the fields are taken into `*stored`.
struct StoredHeader {
    // Kept apart from the heap, so that `load_header` can compare block size and file size before
    // any stored value replaces one of the heap's own.
    uint32_t version, block_size, growth_blocks;
    uint64_t file_size, first_data_list, current_free_list, allocated_blocks, initial, subsequent, user_bytes,
        unused, free_lists;
};

// Tests the length, then the digest, then the magics, and fills `*stored` only when all three
// pass. The heap's header fields are not touched here. The bytes read belong to this function and
// are freed on the way out of each test.
errstack_t *read_header(tl_disk_heap_t *heap, log_t *log, StoredHeader *stored) {
    uint8_t *bytes = nullptr;
    uint64_t got = 0;
    errstack_t *error = raw_read(heap, log, 0, HEADER, false, Kind::header, &bytes, &got, nullptr);
    if (error != nullptr)
        return error;
    // A file cut below 124 bytes must be caught before the digest test, which looks at bytes 108
    // to 123.
    if (got < HEADER) {
        mem_free(bytes);
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Disk heap header is short.");
    }
    // Both this failure and the magic mismatch below give code 121 and the same outer message;
    // only the inner reference tells which test rejected the header.
    if (!sf_md5_matches(bytes, 108, bytes + 108)) {
        mem_free(bytes);
        error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Internal reference #ED281674.");
        es_push(error, "Corrupt disk heap header.");
        return error;
    }
    if (get32(bytes) != TL_DISK_HEAP_MAGIC1 || get32(bytes + 88) != TL_DISK_HEAP_MAGIC2) {
        mem_free(bytes);
        error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Internal reference #F515FB8E.");
        es_push(error, "Corrupt disk heap header.");
        return error;
    }
    // The offsets mirror `serialise_header`; a field moved there must move here as well, or the
    // digest still matches while the values are wrong.
    stored->version = get32(bytes + 4);
    stored->block_size = get32(bytes + 8);
    stored->growth_blocks = get32(bytes + 12);
    stored->file_size = get64(bytes + 16);
    stored->first_data_list = get64(bytes + 24);
    stored->current_free_list = get64(bytes + 32);
    stored->allocated_blocks = get64(bytes + 40);
    stored->initial = get64(bytes + 48);
    stored->subsequent = get64(bytes + 56);
    stored->user_bytes = get64(bytes + 64);
    stored->unused = get64(bytes + 72);
    stored->free_lists = get64(bytes + 80);
    mem_free(bytes);
    return nullptr;
}

}  // namespace

namespace tl_dheap {

// The request is counted before the write and the write only after success, so the difference
// between the two counters is the number of header writes that failed.
errstack_t *write_header(tl_disk_heap_t *heap, log_t *log) {
    uint8_t bytes[HEADER];
    serialise_header(heap, bytes);
    tally(heap, TL_DHS_HEADER_WRITE_REQUESTS, 1);
    errstack_t *error = raw_write(heap, log, 0, Kind::header, bytes, HEADER);
    if (error == nullptr)
        tally(heap, TL_DHS_HEADER_WRITES, 1);
    return error;
}

}  // namespace tl_dheap

errstack_t *tl_disk_heap_write_header(tl_disk_heap_t *heap, log_t *log) { return write_header(heap, log); }

// Leaves `block_size`, `file_size` and the loaded free list as they are; a caller that needs
// another file size sets it afterwards, as `remake_header` does.
void tl_disk_heap_reset_header(tl_disk_heap_t *heap) {
    heap->version = TL_DISK_HEAP_VERSION;
    // A negative growth counts as not given, just as 0 does.
    heap->growth_blocks =
        heap->growth_given > 0 ? static_cast<uint32_t>(heap->growth_given) : default_growth(heap->block_size);
    // Reads `growth_blocks`, so it has to follow the assignment above.
    compute_extension(heap);
    heap->first_data_list = 0;
    heap->current_free_list = 0;
    heap->allocated_blocks = 0;
    heap->initial_data_lists = 0;
    heap->subsequent_data_lists = 0;
    heap->user_data_bytes = 0;
    heap->unused_space = 0;
    heap->free_lists = 0;
}

// ---- Object and file ------------------------------------------------------------------------

tl_disk_heap_t *tl_disk_heap_create(const char *description_text, uint32_t block_size, int32_t growth_blocks,
                                    uint32_t span_blocks, iostat_t *io, const char *path) {
    // The block size is a divisor in `default_growth`, which the header reset below may call.
    TL_ASSERT(block_size != 0, "Disk block size is 0.");
    auto *heap = static_cast<tl_disk_heap_t *>(mem_alloc(sizeof(tl_disk_heap_t)));
    // `mem_alloc` gives raw memory, while the struct holds mutexes, a vector and atomics that must
    // be constructed. The empty braces also start the pointers at NULL and the counters at 0.
    // Destroy pairs this with an explicit destructor call.
    new (heap) tl_disk_heap_t{};
    heap->magic1 = TL_DISK_HEAP_MAGIC1;
    heap->magic2 = TL_DISK_HEAP_MAGIC2;
    heap->version = TL_DISK_HEAP_VERSION;
    heap->path = rope_create(path);
    heap->state = TL_DISK_HEAP_UNAVAILABLE;
    heap->statistics = tl_disk_heap_stats_create();
    heap->description = rope_create(description_text);
    heap->block_size = block_size;
    heap->growth_given = growth_blocks;
    heap->free_list_span_blocks = span_blocks != 0 ? span_blocks : DEFAULT_SPAN_BLOCKS;
    heap->io = io;
    heap->buffers = array_create(sizeof(tl_disk_heap_buffer_t *));
    mutex_shared_init(&heap->buffer_lock, "Disk Heap Buffer Array", 0);
    // Needs `block_size` and `growth_given` in place, since the growth and the extension step are
    // worked out from them.
    tl_disk_heap_reset_header(heap);
    // Gives the heap its first content version. The count is process-wide, so a window left over
    // from a destroyed heap at the same address does not match this one.
    note_content_changed(heap);
    return heap;
}

namespace {

// Drops the close error because its callers have something more important in hand: `load_header`
// is about to return the block size mismatch, and the flush already holds a fresh handle.
void close_file_quietly(tl_disk_heap_t *heap) {
    if (heap->file != nullptr) {
        errstack_t *ignored = sq_wrap_parallel_file_close(heap->file);
        if (ignored != nullptr)
            es_destroy(ignored);
        heap->file = nullptr;
        note_content_changed(heap);
    }
}

}  // namespace

// Goes through to the end whatever fails: the first error makes the remaining writes be skipped,
// but the handle is still closed, the free list freed and the state set to unavailable.
errstack_t *tl_disk_heap_close(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    errstack_t *error = nullptr;
    // Only a writable heap is written back. A readable one may hold a header remade with zero
    // counters after a rejected load, and writing that would replace what the file still has.
    if (heap->state == TL_DISK_HEAP_WRITABLE) {
        // A failed heap is mended first: the pages a failure lost are not written again
        // by anyone after the close.
        error = tl_disk_heap_mend(heap, log);
        if (error == nullptr)
            error = write_header(heap, log);
        // A list of 0 blocks has no span in the file, so there is no place to write it.
        if (error == nullptr && heap->loaded != nullptr && heap->loaded->blocks != 0)
            error = list_write(heap, log, heap->loaded);
    }
    if (heap->file != nullptr) {
        errstack_t *closing = sq_wrap_parallel_file_close(heap->file);
        if (closing != nullptr) {
            es_push(closing, "Unable to close disk heap file.");
            closing = recode(closing, TL_DISK_HEAP_ERROR_WRITE);
        }
        // An error from the writes above takes precedence over one from the closing.
        error = es_keep_first(error, closing);
        heap->file = nullptr;
        note_content_changed(heap);
    }
    list_destroy(heap->loaded);
    // Destroy frees `loaded` again after calling this function, so the pointer must not be left
    // dangling.
    heap->loaded = nullptr;
    heap->state = TL_DISK_HEAP_UNAVAILABLE;
    return error;
}

void tl_disk_heap_destroy(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    // Tests the handle, not the state: a load that fails while asking for the file's length leaves
    // the file open and the state still unavailable.
    if (heap->file != nullptr) {
        errstack_t *error = tl_disk_heap_close(heap, log);
        if (error != nullptr) {
            if (log != nullptr)
                log_printf_error_stack(log, LOG_LEVEL_INFORMATION, error, AS_MODULE, "", __LINE__, "Error closing %s",
                                       description(heap));
            es_destroy(error);
        }
    }
    list_destroy(heap->loaded);
    heap->magic1 = TL_DISK_HEAP_DEAD1;
    heap->magic2 = TL_DISK_HEAP_DEAD2;
    rope_destroy(heap->path);
    rope_destroy(heap->description);
    tl_disk_heap_stats_destroy(heap->statistics);
    // Frees the records of buffers still registered. The memory they point to is the caller's and
    // is left alone.
    uwide n = array_get_length(heap->buffers);
    for (uwide i = 0; i < n; ++i) {
        auto *buffer = *static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i));
        mutex_shared_deinit(&buffer->lock);
        buffer->~tl_disk_heap_buffer_t();
        mem_free(buffer);
    }
    array_destroy(heap->buffers);
    mutex_shared_deinit(&heap->buffer_lock);
    // Ends the lifetime of the members built by the placement new in create; `mem_free` alone
    // would not release the storage of the `written` vector.
    heap->~tl_disk_heap_t();
    mem_free(heap);
}

errstack_t *tl_disk_heap_close_and_delete(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    rope_t *name = rope_copy(heap->path);
    errstack_t *error = tl_disk_heap_close(heap, log);
    // Tried even when the close failed. The heap object itself survives as unavailable, and the
    // caller still has to destroy it.
    errstack_t *deleting = file_delete(rope_get_string(name), rope_get_length(name), FT_FILE);
    if (deleting != nullptr)
        es_destroy(deleting);
    rope_destroy(name);
    return error;
}

errstack_t *tl_disk_heap_file_create(const char *path, iostat_t *io, uint32_t block_size, int32_t growth_blocks,
                                     uint32_t span_blocks, log_t *log, uint64_t *file_size) {
    TL_ASSERT(block_size >= 84, "Block data size too small.");
    TL_ASSERT(block_size % 4 == 0, "Block data size must be a multiple of %llu.", 4ull);
    TL_ASSERT(file_size != nullptr, "Heap size pointer NULL.");
    *file_size = 0;
    // A temporary heap serves the creation only. Its state stays unavailable throughout, so
    // closing it never writes a header or a free list by itself; the steps below do that
    // explicitly.
    tl_disk_heap_t *heap = tl_disk_heap_create("Disk Heap File Creation", block_size, growth_blocks, span_blocks,
                                               io, path);
    heap->loaded = list_create(block_size, 0, 0, 0);
    bool exists = false;
    errstack_t *error = sq_wrap_iostat_file_exists(io, log, path, &exists);
    // A failed existence test is treated like an existing file: both end with code 141 before
    // anything is created or opened.
    if (error != nullptr || exists) {
        error = es_push_or_create(error, TL_DISK_HEAP_ERROR_EXISTS, "Disk heap create failed - file %s exists.",
                                  path);
        es_set_code(error, TL_DISK_HEAP_ERROR_EXISTS);
        tl_disk_heap_destroy(heap, log);
        return error;
    }
    error = recode(sq_wrap_iostat_file_create_allocated(io, log, path, 0, FT_FILE, false, false),
                   TL_DISK_HEAP_ERROR_OPEN);
    if (error == nullptr)
        error = recode(sq_wrap_iostat_parallel_file_open(io, log, path, OPEN_FLAGS, &heap->file),
                       TL_DISK_HEAP_ERROR_OPEN);
    note_content_changed(heap);
    if (error == nullptr) {
        // The order matters. Zeros first reserve the 124 header bytes, then `file_size` is set so
        // that the first blocks follow them, then the free list is made, and the real header goes
        // last because it records the resulting size and list address. A file left half made has a
        // zero header, which `read_header` rejects.
        error = tl_disk_heap_write_zeros(heap, log, 0, HEADER);
        if (error == nullptr) {
            heap->file_size = HEADER;
            error = tl_disk_heap_first_free_list(heap, log);
        }
        if (error == nullptr)
            error = write_header(heap, log);
        if (error == nullptr)
            *file_size = heap->file_size;
        // Closed here and not left to destroy, which would only log a close failure instead of
        // returning it. With the handle set to NULL, destroy then skips its own close.
        errstack_t *closing = recode(sq_wrap_parallel_file_close(heap->file), TL_DISK_HEAP_ERROR_WRITE);
        heap->file = nullptr;
        note_content_changed(heap);
        error = es_keep_first(error, closing);
    }
    tl_disk_heap_destroy(heap, log);
    return error;
}

bool tl_disk_heap_file_absent(const char *path) {
    bool exists = true;
    errstack_t *error = file_exists(path, &exists);
    if (error != nullptr) {
        es_destroy(error);
        return false;
    }
    return !exists;
}

errstack_t *tl_disk_heap_file_get_size(const char *path, iostat_t *io, log_t *log, uint64_t *size) {
    TL_ASSERT(size != nullptr, "NULL p_size supplied.");
    *size = 0;
    errstack_t *error = sq_wrap_iostat_file_get_size(io, log, path, strlen(path), true, size);
    // The not-found code has to be tested before `recode`, which replaces it with one of the
    // module's codes.
    if (error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND) {
        es_destroy(error);
        *size = 0;
        return nullptr;
    }
    return recode(error, TL_DISK_HEAP_ERROR_READ);
}

namespace {

// Makes the in-memory header again from the file's length.
void remake_header(tl_disk_heap_t *heap, uint64_t length) {
    // Used when the stored header is rejected: none of its values are kept, and the real length
    // takes the place of the recorded one, which the reset leaves alone.
    tl_disk_heap_reset_header(heap);
    heap->file_size = length;
}

// Opening and header: unavailable or readable -> readable (or back to unavailable).
errstack_t *load_header(tl_disk_heap_t *heap, log_t *log) {
    // A heap left readable by an earlier failed load still has its file open; a new load reuses
    // that handle.
    if (heap->file == nullptr) {
        errstack_t *error = sq_wrap_iostat_parallel_file_open(heap->io, log, path_of(heap), OPEN_FLAGS, &heap->file);
        note_content_changed(heap);
        if (error != nullptr) {
            heap->file = nullptr;
            note_content_changed(heap);
            // A missing file is reported as structure damage (121), other open failures as 151
            // unless `recode` maps them to disk full or resources.
            return recode(error, es_get_code(error) == TL_ERROR_NOT_FOUND ? TL_DISK_HEAP_ERROR_STRUCTURE
                                                                          : TL_DISK_HEAP_ERROR_OPEN);
        }
    }
    TL_ASSERT(heap->file != nullptr, "Disk heap file shall be open on success.");
    uint64_t length = 0;
    errstack_t *error = recode(sq_wrap_parallel_file_get_length(heap->file, &length), TL_DISK_HEAP_ERROR_READ);
    if (error != nullptr)
        return error;
    // Length and state are set before the header is read, so that a header rejected below still
    // leaves a readable heap with the true length.
    heap->file_size = length;
    heap->state = TL_DISK_HEAP_READABLE;
    StoredHeader stored{};
    error = read_header(heap, log, &stored);
    if (error != nullptr) {
        remake_header(heap, length);
        return error;
    }
    // Block k lies at 124 + k x B, so a wrong B would misplace the blocks after the first. This is
    // the one header rejection that also closes the file and makes the heap unavailable again.
    if (stored.block_size != heap->block_size) {
        error = es_create(TL_DISK_HEAP_ERROR_BLOCK_SIZE, "Disk block size mismatches. Stored size %u, expected %u.",
                          stored.block_size, heap->block_size);
        remake_header(heap, length);
        close_file_quietly(heap);
        heap->state = TL_DISK_HEAP_UNAVAILABLE;
        return error;
    }
    // The digest cannot show that a file was cut or extended after its header was written; this
    // comparison does. With 1048700 recorded and 1052796 found, the load fails with 121 and the
    // heap keeps 1052796 as its size.
    if (stored.file_size != length) {
        remake_header(heap, length);
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE,
                         "Disk heap size mismatch. disk file size %llu, recorded file size %llu.",
                         static_cast<ull>(length), static_cast<ull>(stored.file_size));
    }
    heap->version = stored.version;
    // A growth of 0 would make the file unable to grow: the default replaces it.
    heap->growth_blocks = heap->growth_given > 0 ? static_cast<uint32_t>(heap->growth_given)
                          : stored.growth_blocks != 0 ? stored.growth_blocks
                                                      : default_growth(heap->block_size);
    heap->file_size = stored.file_size;
    heap->first_data_list = stored.first_data_list;
    heap->current_free_list = stored.current_free_list;
    heap->allocated_blocks = stored.allocated_blocks;
    heap->initial_data_lists = stored.initial;
    heap->subsequent_data_lists = stored.subsequent;
    heap->user_data_bytes = stored.user_bytes;
    heap->unused_space = stored.unused;
    heap->free_lists = stored.free_lists;
    return nullptr;
}

}  // namespace

// Can be called again after a failure: a readable heap goes through the header once more, and a
// writable one returns at once with its state in memory untouched.
errstack_t *tl_disk_heap_load(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    if (heap->state == TL_DISK_HEAP_WRITABLE)
        return nullptr;
    TL_ASSERT(heap->state == TL_DISK_HEAP_UNAVAILABLE || heap->state == TL_DISK_HEAP_READABLE,
              "Disk heap state not unavailable or readable.");
    errstack_t *error = load_header(heap, log);
    TL_ASSERT(heap->state == TL_DISK_HEAP_READABLE || heap->state == TL_DISK_HEAP_UNAVAILABLE, "Unexpected state %d",
              static_cast<int>(heap->state));
    if (error != nullptr)
        return error;
    TL_ASSERT(heap->state == TL_DISK_HEAP_READABLE, "Inconsistent disk heap state.");
    TL_ASSERT(heap->file != nullptr, "Disk heap is readable but file isn't open.");
    // The growth may have come from the stored header, so the step worked out at creation no
    // longer holds.
    compute_extension(heap);
    // An earlier load that met a damaged free list left an empty one here; it is freed before a
    // new one takes its place.
    list_destroy(heap->loaded);
    heap->loaded = nullptr;
    // Address 0 means the file has no free list. The heap is then writable with an empty list that
    // has no span of its own.
    if (heap->current_free_list == 0) {
        heap->loaded = list_create(heap->block_size, 0, 0, 0);
        heap->state = TL_DISK_HEAP_WRITABLE;
        return nullptr;
    }
    error = list_load(heap, log, heap->current_free_list, &heap->loaded);
    if (error == nullptr) {
        heap->state = TL_DISK_HEAP_WRITABLE;
        return nullptr;
    }
    TL_ASSERT(es_get_code(error) != TL_DISK_HEAP_ERROR_DATA,
              "Reading/Updating disk heap header/free_list shall not return user data corruption");
    // Only structure damage replaces the list by an empty one and clears the count. After a read
    // failure `free_lists` is kept, since the list in the file may be whole. In both cases the
    // heap stays readable.
    if (es_get_code(error) == TL_DISK_HEAP_ERROR_STRUCTURE) {
        heap->free_lists = 0;
        heap->loaded = list_create(heap->block_size, 0, 0, 0);
    }
    return error;
}

uint64_t tl_disk_heap_get_file_size(const tl_disk_heap_t *heap) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for get file size.");
    return heap->file_size;
}

uint64_t tl_disk_heap_get_initial_count(const tl_disk_heap_t *heap) {
    writable_or_fail(heap, "Not writable for initial data list count.");
    return heap->initial_data_lists;
}

errstack_t *tl_disk_heap_flush(tl_disk_heap_t *heap, log_t *log, bool write_free_list) {
    writable_or_fail(heap, "Not writable for flush.");
    // Comes first because a sync fails as long as the heap is marked failed.
    errstack_t *mended = tl_disk_heap_mend(heap, log);
    if (mended != nullptr)
        return mended;
    bool rebuilt = false;
    errstack_t *error = recode(tl_file_parallel_reconstruct(heap->file, &rebuilt), TL_DISK_HEAP_ERROR_WRITE);
    if (error != nullptr)
        return error;
    if (rebuilt) {
        // The new handle is opened before the old one is closed, so a failed open leaves the heap
        // with the handle it had.
        tl_file_parallel_t *fresh = nullptr;
        error = recode(sq_wrap_iostat_parallel_file_open(heap->io, log, path_of(heap), OPEN_FLAGS, &fresh),
                       TL_DISK_HEAP_ERROR_WRITE);
        if (error != nullptr)
            return error;
        close_file_quietly(heap);
        heap->file = fresh;
        note_content_changed(heap);
        tally(heap, TL_DHS_FLUSHES, 1);
        return nullptr;
    }
    // Written before the sync below, so that the same sync takes the list to the disk.
    if (write_free_list && heap->loaded != nullptr && heap->loaded->blocks != 0) {
        error = list_write(heap, log, heap->loaded);
        if (error != nullptr)
            return error;
    }
    {
        std::lock_guard<std::mutex> guard(heap->sync_lock);
        // Earlier failures need no count here, since the mend above has already written their
        // ranges again.
        error = sync_file(heap, TL_DISK_HEAP_ANY_FAILURES);
    }
    if (error != nullptr)
        return error;
    tally(heap, TL_DHS_FLUSHES, 1);
    return nullptr;
}

errstack_t *tl_disk_heap_sync(tl_disk_heap_t *heap, log_t *log, uint64_t since) {
    (void)log;
    writable_or_fail(heap, "Not writable for sync.");
    std::lock_guard<std::mutex> guard(heap->sync_lock);
    return sync_file(heap, since);
}

uint64_t tl_disk_heap_failure_count(const tl_disk_heap_t *heap) {
    tl_disk_heap_check(heap);
    return heap->failures.load();
}

bool tl_disk_heap_is_failed(const tl_disk_heap_t *heap) {
    tl_disk_heap_check(heap);
    return heap->failed.load();
}

namespace {

// Reads [address, address + length) back from the file (the page cache holds what was
// written) and writes it again, so that the next sync takes it to the disk.
errstack_t *rewrite_range(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length) {
    // Bounds the memory used for a long range. A range of 2500000 bytes goes in pieces of 1048576,
    // 1048576 and 402848, provided no read comes back short.
    constexpr uint64_t PIECE = uint64_t{1} << 20;
    // The file may have been shortened since the range was listed. A range wholly behind the end
    // gives `end` <= `address`, and the loop does not run.
    const uint64_t end = std::min(address + length, heap->file_size);
    std::vector<uint8_t> bytes;
    for (uint64_t at = address; at < end;) {
        const uint64_t n = std::min(PIECE, end - at);
        bytes.resize(n);
        uwide got = 0;
        errstack_t *error =
            recode(sq_wrap_iostat_parallel_file_read(heap->io, log, heap->file, bytes.data(), at, n, &got),
                   TL_DISK_HEAP_ERROR_READ);
        if (error == nullptr && got != 0)
            error = recode(sq_wrap_iostat_parallel_file_write(heap->io, log, heap->file, bytes.data(), at, got),
                           TL_DISK_HEAP_ERROR_WRITE);
        // Called before the error test, because a failed write may still have changed part of the
        // bytes.
        note_content_changed(heap);
        if (error != nullptr)
            return error;
        // The file ends before the recorded size. Without the break `at` would stop moving and the
        // loop would not end.
        if (got == 0)
            break;
        // Advances by what was read, not by what was asked, so after a short read the next piece
        // starts where the bytes written stopped.
        at += got;
    }
    return nullptr;
}

}  // namespace

errstack_t *tl_disk_heap_mend(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    if (!heap->failed.load())
        return nullptr;
    errstack_t *error = require_open(heap);
    if (error != nullptr)
        return error;
    std::lock_guard<std::mutex> guard(heap->sync_lock);
    // Tested again under the lock: another caller may have finished the mend while this one
    // waited.
    if (!heap->failed.load())
        return nullptr;
    std::vector<tl_disk_heap_written_t> ranges;
    bool whole = false;
    {
        // The ranges are copied out so that `written_lock` is not held during the file reads and
        // writes that follow.
        std::lock_guard<std::mutex> lock(heap->written_lock);
        ranges = heap->written;
        whole = heap->written_overflow;
    }
    // After an overflow the list of ranges is incomplete, so the whole file, header included, is
    // written again as one range and the loop below is skipped.
    if (whole)
        error = rewrite_range(heap, log, 0, heap->file_size);
    for (size_t i = 0; !whole && error == nullptr && i < ranges.size(); ++i)
        error = rewrite_range(heap, log, ranges[i].address, ranges[i].length);
    // The header and the current free list also from memory, in case the file lost
    // their pages after the failure.
    if (error == nullptr && heap->state == TL_DISK_HEAP_WRITABLE) {
        error = write_header(heap, log);
        if (error == nullptr && heap->loaded != nullptr && heap->loaded->blocks != 0 && heap->loaded->address != 0) {
            // 0 means that the file's content is unknown, which makes `list_write` write the whole
            // span. Otherwise it would skip the blocks it believes unchanged, and those may be the
            // lost ones.
            heap->loaded->written_bytes = 0;
            error = list_write(heap, log, heap->loaded);
        }
    }
    // The heap stays failed and the ranges stay listed, so a later store, flush or close can try
    // the mend again.
    if (error != nullptr) {
        note_failure(heap);
        es_push(error, "Disk heap %s data file not on disk since an earlier failure.", description(heap));
        return error;
    }
    // Written again, the pages are dirty once more: the next sync that succeeds takes
    // them to the disk (and one that fails fails the heap again). The ranges stay
    // listed until then.
    heap->failed.store(false);
    if (log != nullptr)
        log_printf(log, LOG_LEVEL_WARNING, AS_MODULE, "", __LINE__,
                   "Disk heap %s wrote again what it wrote since an earlier failure (%llu ranges).",
                   description(heap), static_cast<ull>(whole ? 1 : ranges.size()));
    return nullptr;
}

errstack_t *tl_disk_heap_verify(tl_disk_heap_t *heap, bool read_failure_is_corruption, log_t *log) {
    writable_or_fail(heap, "Not writable for verify.");
    uint64_t length = 0;
    errstack_t *error = recode(sq_wrap_iostat_file_get_size(heap->io, log, path_of(heap), rope_get_length(heap->path),
                                                            true, &length),
                               TL_DISK_HEAP_ERROR_READ);
    // A differing length is corrected in memory and logged, not returned as an error; the walk
    // below goes on with the new size.
    if (error == nullptr && length != heap->file_size) {
        heap->file_size = length;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Corrected %s length error.", description(heap));
    }
    if (error == nullptr) {
        tl_progress_t *progress =
            tl_progress_create_printf(log, heap->free_lists, nullptr, "Verifying %s free lists", description(heap));
        tl_progress_start(progress);
        // Counts the lists loaded from the file. With 3 recorded and a chain that loops, the walk
        // ends once `found` is 4, and the comparison after it reports 121. A chain that ends
        // early, say after 2, is caught by the same comparison.
        uint64_t found = 0;
        uint64_t address = heap->current_free_list;
        // The walk stops once it passes the recorded count, so a cycle cannot hold it.
        while (address != 0 && error == nullptr && found <= heap->free_lists) {
            tl_disk_heap_free_list_t *list = nullptr;
            error = list_load(heap, log, address, &list);
            if (error != nullptr)
                break;
            found += 1;
            // Taken before the list is destroyed, since the link is stored in it.
            address = list->next;
            list_destroy(list);
            // Gives the caller a chance to stop the walk between two lists; a stop is returned
            // with the cancelled code, 171.
            error = tl_progress_advance_checked(progress, 1);
            if (error != nullptr)
                es_set_code(error, TL_DISK_HEAP_ERROR_CANCELLED);
        }
        if (error == nullptr && found != heap->free_lists)
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Free list found does not equal free_list counter");
        tl_progress_finish(progress, error);
        tl_progress_destroy(progress);
    }
    if (read_failure_is_corruption && error != nullptr && es_get_code(error) == TL_DISK_HEAP_ERROR_READ)
        es_set_code(error, TL_DISK_HEAP_ERROR_STRUCTURE);
    return error;
}

// ---- Read buffers ---------------------------------------------------------------------------

errstack_t *tl_disk_heap_buffer_add(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length,
                                    void *memory) {
    tl_disk_heap_check(heap);
    errstack_t *error = require_open(heap);
    if (error != nullptr)
        return error;
    uwide bytes = 0;
    // Read before anything is registered, so a failure leaves no record behind. A write falling
    // between this read and the registration would not reach the buffer; the caller's
    // serialisation of changes rules that out.
    error = recode(sq_wrap_iostat_parallel_file_read(heap->io, log, heap->file, memory, address, length, &bytes),
                   TL_DISK_HEAP_ERROR_READ);
    if (error != nullptr)
        return error;
    auto *buffer = static_cast<tl_disk_heap_buffer_t *>(mem_alloc(sizeof(tl_disk_heap_buffer_t)));
    new (buffer) tl_disk_heap_buffer_t{};
    buffer->data = static_cast<uint8_t *>(memory);
    buffer->length = length;
    buffer->bytes_read = bytes;
    buffer->start = address;
    mutex_shared_init(&buffer->lock, "Disk Heap Buffer", 0);
    // Exclusive, because reads on other threads may walk the array while the append changes it.
    mutex_shared_lock(&heap->buffer_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // The array holds pointers, so the record with its mutex and atomics stays at one address
    // while the array grows.
    array_append(heap->buffers, &buffer);
    mutex_shared_unlock(&heap->buffer_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return nullptr;
}

errstack_t *tl_disk_heap_buffer_remove(tl_disk_heap_t *heap, const void *memory, uint64_t *hits,
                                       uint64_t *bytes_served) {
    tl_disk_heap_check(heap);
    errstack_t *error = nullptr;
    mutex_shared_lock(&heap->buffer_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    uwide n = array_get_length(heap->buffers);
    uwide i = 0;
    // Finds the record by its memory pointer, not by file address; if the same memory was
    // registered twice, the first record is taken.
    while (i < n && (*static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i)))->data != memory)
        ++i;
    if (i == n) {
        error = es_create(TL_ERROR_PARSE, "No such buffer in disk heap.");
    } else {
        auto *buffer = *static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i));
        // The counters are handed back while the record still exists. For an unknown pointer both
        // outputs keep their old values.
        if (hits != nullptr)
            *hits = buffer->hits.load();
        if (bytes_served != nullptr)
            *bytes_served = buffer->bytes_served.load();
        // Taken out of the array before it is freed, all under the exclusive lock, so that no
        // reader holding the array lock can meet a freed record.
        array_remove(heap->buffers, i);
        mutex_shared_deinit(&buffer->lock);
        buffer->~tl_disk_heap_buffer_t();
        mem_free(buffer);
    }
    mutex_shared_unlock(&heap->buffer_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return error;
}

// ---- Dumps --------------------------------------------------------------------------------------

void tl_disk_heap_dump_statistics(tl_disk_heap_t *heap, o_stream_t *stream) {
    tl_disk_heap_check(heap);
    tl_disk_heap_stats_report(heap->statistics, stream);
}

errstack_t *tl_disk_heap_dump(tl_disk_heap_t *heap, log_t *log, o_stream_t *stream) {
    writable_or_fail(heap, "Not writable for dump.");
    uint64_t length = 0;
    // Asked from the open handle so that the dump can show it beside the recorded size; the two
    // differ when the file changed behind the heap.
    errstack_t *error = recode(sq_wrap_parallel_file_get_length(heap->file, &length), TL_DISK_HEAP_ERROR_READ);
    if (error != nullptr)
        return error;
    o_stream_printf(stream,
                    "Version:                        %u\nPath:                           %s\n"
                    "Description:                    %s\nBlock Size:                     %u\n"
                    "Growth Blocks:                  %u\nExpected File Size:             %llu\n"
                    "Actual File Size:               %llu\nFirst Data List Address:        %llu\n"
                    "Initial Data Lists:             %llu\nSubsequent Data Lists:          %llu\n"
                    "Allocated Blocks:               %llu\nCurrent Free List Disk Address: %llu\n"
                    "Number of Free Lists:           %llu\n\n",
                    heap->version, path_of(heap), description(heap), heap->block_size, heap->growth_blocks,
                    static_cast<ull>(heap->file_size), static_cast<ull>(length),
                    static_cast<ull>(heap->first_data_list), static_cast<ull>(heap->initial_data_lists),
                    static_cast<ull>(heap->subsequent_data_lists), static_cast<ull>(heap->allocated_blocks),
                    static_cast<ull>(heap->current_free_list), static_cast<ull>(heap->free_lists));
    // Comes after the header values, so a damaged chain that stops the dump still leaves those in
    // the stream. The statistics are then not printed.
    error = tl_disk_heap_dump_free_lists(heap, log, stream);
    if (error != nullptr)
        return error;
    tl_disk_heap_stats_report(heap->statistics, stream);
    o_stream_printf(stream, "\n");
    return nullptr;
}
