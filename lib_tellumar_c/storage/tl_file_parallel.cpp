#include "storage/tl_file_parallel.h"

#include <algorithm>
#include <atomic>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/mutex_shared.h"

static constexpr const char *AS_MODULE = "tl_file_parallel";

namespace {

// The state is read without the lock by the fast checks of flush and sync.
uint32_t load_state(tl_file_parallel_t *file) {
    return std::atomic_ref<uint32_t>(file->state).load(std::memory_order_acquire);
}

void store_state(tl_file_parallel_t *file, uint32_t state) {
    if (state == TL_FILE_PARALLEL_DIRTY)
        file->writes += 1;
    std::atomic_ref<uint32_t>(file->state).store(state, std::memory_order_release);
}

// Holds the file's lock exclusively for a scope.
class Exclusive {
public:
    explicit Exclusive(tl_file_parallel_t *file) : lock_(file->lock) {
        mutex_shared_lock(lock_, MUTEX_SHARED_LOCK_EXCLUSIVE);
    }
    ~Exclusive() { mutex_shared_unlock(lock_, MUTEX_SHARED_LOCK_EXCLUSIVE); }
    Exclusive(const Exclusive &) = delete;
    Exclusive &operator=(const Exclusive &) = delete;

private:
    mutex_shared_t *lock_;
};

// The file layer moves at most 32 bits per call; larger transfers go in pieces.
constexpr uwide kPiece = 0x40000000;

// Reads up to `n` bytes from `offset`, one positioned call per piece; stops early at the
// end of the file. Text mode keeps fewer bytes than it reads from disk, so there the
// pieces follow the file's position instead.
errstack_t *read_pieces(file_t *file, uint8_t *buffer, uint64_t offset, uwide n, uwide *bytes) {
    const bool text = file_is_text(file);
    if (text) {
        errstack_t *error = file_seek(file, offset, FILE_BEGIN);
        if (error != nullptr)
            return error;
    }
    while (*bytes < n) {
        uint32_t want = static_cast<uint32_t>(std::min(n - *bytes, kPiece));
        uint32_t got = 0;
        errstack_t *error = text ? file_read(file, buffer + *bytes, want, &got)
                                 : file_read_at(file, buffer + *bytes, want, offset + *bytes, &got);
        if (error != nullptr)
            return error;
        *bytes += got;
        if (got == 0 || (!text && got < want))
            break;  // the end of the file
    }
    return nullptr;
}

// Writes all `n` bytes from `offset` (text mode: from the file's position, see
// read_pieces); `*written` counts what was written.
errstack_t *write_pieces(file_t *file, const uint8_t *data, uint64_t offset, uwide n, uint64_t *written) {
    const bool text = file_is_text(file);
    if (text) {
        errstack_t *error = file_seek(file, offset, FILE_BEGIN);
        if (error != nullptr)
            return error;
    }
    uwide done = 0;
    while (done < n) {
        uint32_t want = static_cast<uint32_t>(std::min(n - done, kPiece));
        int64_t count = 0;
        errstack_t *error = text ? file_write(file, data + done, want, &count)
                                 : file_write_at(file, data + done, want, offset + done, &count);
        if (count > 0)
            *written += static_cast<uint64_t>(count);
        if (error != nullptr)
            return error;
        done += want;
    }
    return nullptr;
}

// Writes `n` zero bytes from `offset` (a zero block holds no LF: the same in text mode).
errstack_t *write_zeros(file_t *file, uint64_t offset, uint64_t n, uint64_t *written) {
    int64_t total = 0;
    errstack_t *error = file_write_zeros_at(file, n, offset, &total);
    if (total > 0)
        *written += static_cast<uint64_t>(total);
    return error;
}

// Before a write at `offset` (lock held): fills the gap from the end of the file with
// zeros. A write that starts within the length the earlier writes reached asks
// the file for nothing.
errstack_t *fill_gap(tl_file_parallel_t *file, uint64_t offset, uint64_t *total) {
    if (offset <= file->reached)
        return nullptr;
    uint64_t length = 0;
    errstack_t *error = file_get_length(file->file, &length);
    if (error == nullptr && length < offset) {
        store_state(file, TL_FILE_PARALLEL_DIRTY);
        error = write_zeros(file->file, length, offset - length, total);
    }
    return error;
}

// After a successful write of the bytes up to `end` (lock held).
void note_reached(tl_file_parallel_t *file, uint64_t end) { file->reached = std::max(file->reached, end); }

}  // namespace

void tl_file_parallel_check(const tl_file_parallel_t *file) {
    TL_ASSERT(file != nullptr, "NULL Parallel File!");
    TL_ASSERT(file->magic1 == TL_FILE_PARALLEL_MAGIC1, "Corrupt magic1!");
    TL_ASSERT(file->magic2 == TL_FILE_PARALLEL_MAGIC2, "Corrupt magic2!");
}

errstack_t *tl_file_parallel_open(log_t *log, tl_file_parallel_t **out, const char *path, uint32_t flags) {
    *out = nullptr;
    rope_t *name = rope_create_printf("File Parallel Mutex - File %s", path);
    mutex_shared_t *lock = nullptr;
    errstack_t *error = sq_wrap_mutex_shared_create_internal(log, rope_get_string(name), &lock);
    file_t *file = nullptr;
    if (error == nullptr)
        error = file_open(&file, path, flags);
    if (error == nullptr) {
        auto *parallel = static_cast<tl_file_parallel_t *>(mem_alloc(sizeof(tl_file_parallel_t)));
        parallel->magic1 = TL_FILE_PARALLEL_MAGIC1;
        parallel->file = file;
        parallel->lock_name = name;
        parallel->lock = lock;
        parallel->state = TL_FILE_PARALLEL_CLEAN;
        parallel->writes = 0;
        parallel->reached = 0;
        parallel->magic2 = TL_FILE_PARALLEL_MAGIC2;
        *out = parallel;
    } else {
        if (lock != nullptr)
            mutex_shared_destroy(lock);
        rope_destroy(name);
    }
    TL_ASSERT((*out == nullptr) != (error == nullptr),
              "Either an error stack or a file_parallel object must be returned.");
    return error;
}

errstack_t *tl_file_parallel_close(tl_file_parallel_t *file) {
    tl_file_parallel_check(file);
    errstack_t *error = file_close(file->file);
    mutex_shared_destroy(file->lock);
    rope_destroy(file->lock_name);
    file->magic1 = TL_FILE_PARALLEL_DEAD1;
    file->magic2 = TL_FILE_PARALLEL_DEAD2;
    mem_free(file);
    return error;
}

const char *tl_file_parallel_get_name(const tl_file_parallel_t *file) {
    tl_file_parallel_check(file);
    return file_get_name(file->file);
}

errstack_t *tl_file_parallel_rename(tl_file_parallel_t *file, const char *new_name) {
    tl_file_parallel_check(file);
    return file_rename_from_handle(file->file, new_name);
}

errstack_t *tl_file_parallel_read_at(tl_file_parallel_t *file, void *buffer, uint64_t offset, uwide n,
                                     uwide *bytes) {
    tl_file_parallel_check(file);
    *bytes = 0;
    Exclusive hold(file);
    errstack_t *error = read_pieces(file->file, static_cast<uint8_t *>(buffer), offset, n, bytes);
    if (error != nullptr)
        *bytes = 0;
    return error;
}

errstack_t *tl_file_parallel_write_at(tl_file_parallel_t *file, const void *data, uwide n, uint64_t offset,
                                      uint64_t *written) {
    tl_file_parallel_check(file);
    *written = 0;
    Exclusive hold(file);
    uint64_t total = 0;
    errstack_t *error = fill_gap(file, offset, &total);
    if (error == nullptr)
        error = write_pieces(file->file, static_cast<const uint8_t *>(data), offset, n, &total);
    store_state(file, TL_FILE_PARALLEL_DIRTY);
    if (error == nullptr)
        note_reached(file, offset + n);
    *written = error == nullptr ? total : 0;
    return error;
}

errstack_t *tl_file_parallel_read_vector_at(tl_file_parallel_t *file, const file_piece_t *pieces, uint32_t count,
                                            uint64_t offset, uint64_t *bytes) {
    tl_file_parallel_check(file);
    *bytes = 0;
    Exclusive hold(file);
    return file_read_vector_at(file->file, pieces, count, offset, bytes);
}

errstack_t *tl_file_parallel_write_vector_at(tl_file_parallel_t *file, const file_piece_t *pieces, uint32_t count,
                                             uint64_t offset, uint64_t *written) {
    tl_file_parallel_check(file);
    *written = 0;
    Exclusive hold(file);
    uint64_t total = 0;
    errstack_t *error = fill_gap(file, offset, &total);
    if (error == nullptr) {
        uint64_t moved = 0;
        error = file_write_vector_at(file->file, pieces, count, offset, &moved);
        total += moved;
        if (error == nullptr)
            note_reached(file, offset + moved);
    }
    store_state(file, TL_FILE_PARALLEL_DIRTY);
    *written = error == nullptr ? total : 0;
    return error;
}

errstack_t *tl_file_parallel_zero_range(tl_file_parallel_t *file, uint64_t offset, uint64_t n, bool extend,
                                        uint64_t *written, uint64_t *new_length) {
    tl_file_parallel_check(file);
    *written = 0;
    Exclusive hold(file);
    uint64_t length = 0;
    errstack_t *error = file_get_length(file->file, &length);
    if (error != nullptr)
        return error;
    *new_length = length;
    if (!extend) {
        if (offset >= length)
            return nullptr;
        n = std::min(n, length - offset);
    }
    // With extend a range beyond the end starts at the end, so the gap holds real
    // zero bytes rather than a hole.
    uint64_t start = std::min(offset, length);
    uint64_t total = 0;
    error = write_zeros(file->file, start, offset + n - start, &total);
    store_state(file, TL_FILE_PARALLEL_DIRTY);
    if (error != nullptr)
        return error;
    *written = total;
    *new_length = std::max(length, offset + n);
    note_reached(file, *new_length);
    return nullptr;
}

errstack_t *tl_file_parallel_release_range(tl_file_parallel_t *file, uint64_t offset, uint64_t n) {
    tl_file_parallel_check(file);
    Exclusive hold(file);
    // Space given back need not be durable: the write state stays, so no sync is owed.
    return file_release_range(file->file, offset, n);
}

errstack_t *tl_file_parallel_get_length(tl_file_parallel_t *file, uint64_t *length) {
    tl_file_parallel_check(file);
    return file_get_length(file->file, length);
}

errstack_t *tl_file_parallel_set_length(tl_file_parallel_t *file, uint64_t length) {
    tl_file_parallel_check(file);
    Exclusive hold(file);
    errstack_t *error = file_set_length(file->file, length);
    store_state(file, TL_FILE_PARALLEL_DIRTY);
    file->reached = error == nullptr ? std::min(file->reached, length) : 0;
    return error;
}

errstack_t *tl_file_parallel_extend_unwritten(tl_file_parallel_t *file, uint64_t length) {
    tl_file_parallel_check(file);
    Exclusive hold(file);
    errstack_t *error = file_extend_unwritten(file->file, length);
    store_state(file, TL_FILE_PARALLEL_DIRTY);
    return error;
}

errstack_t *tl_file_parallel_extend_allocation(tl_file_parallel_t *file, uint64_t length) {
    (void)length;
    tl_file_parallel_check(file);
    Exclusive hold(file);
    return file_extend_allocation(file_get_name(file->file));
}

errstack_t *tl_file_parallel_release_allocation(tl_file_parallel_t *file, uint64_t length) {
    (void)length;
    tl_file_parallel_check(file);
    Exclusive hold(file);
    return file_release_allocation(file_get_name(file->file));
}

errstack_t *tl_file_parallel_flush(tl_file_parallel_t *file) {
    tl_file_parallel_check(file);
    if (load_state(file) != TL_FILE_PARALLEL_DIRTY)
        return nullptr;
    Exclusive hold(file);
    if (load_state(file) != TL_FILE_PARALLEL_DIRTY)
        return nullptr;
    errstack_t *error = file_flush(file->file);
    if (error == nullptr)
        store_state(file, TL_FILE_PARALLEL_FLUSHED);
    return error;
}

namespace {

// Syncs a file that is not clean; it is clean afterwards when it was flushed before
// or, with `dirty_too`, in any case, unless something was written while the fsync
// ran. The fsync runs outside the lock: it covers every write done before it was
// asked for (the file layer shares it between threads), and writes go on meanwhile.
errstack_t *sync_to_clean(tl_file_parallel_t *file, bool dirty_too) {
    tl_file_parallel_check(file);
    if (load_state(file) == TL_FILE_PARALLEL_CLEAN)
        return nullptr;
    uint32_t before = TL_FILE_PARALLEL_CLEAN;
    uint64_t writes = 0;
    {
        Exclusive hold(file);
        before = load_state(file);
        writes = file->writes;
    }
    if (before == TL_FILE_PARALLEL_CLEAN)
        return nullptr;
    errstack_t *error = file_sync(file->file);
    if (error == nullptr) {
        Exclusive hold(file);
        if (file->writes == writes && (dirty_too || before == TL_FILE_PARALLEL_FLUSHED))
            store_state(file, TL_FILE_PARALLEL_CLEAN);
    }
    return error;
}

}  // namespace

errstack_t *tl_file_parallel_sync(tl_file_parallel_t *file) { return sync_to_clean(file, false); }

errstack_t *tl_file_parallel_flush_sync(tl_file_parallel_t *file) { return sync_to_clean(file, true); }

errstack_t *tl_file_parallel_reconstruct(tl_file_parallel_t *file, bool *reconstructed) {
    tl_file_parallel_check(file);
    *reconstructed = false;
    Exclusive hold(file);
    errstack_t *error = file_reconstruct(file->file, reconstructed);
    file->reached = 0;  // the file may have been cut back
    if (error == nullptr && *reconstructed)
        store_state(file, TL_FILE_PARALLEL_CLEAN);
    return error;
}
