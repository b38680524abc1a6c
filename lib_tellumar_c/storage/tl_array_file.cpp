/*
 * Presents a file as an array of equally sized blocks on top of a parallel file handle. The object
 * tracks two byte counts: the length, which is the data in the file, and the capacity, up to which
 * blocks may be addressed. Reads and writes first check their range against the capacity, then
 * turn the block number into a byte offset for one positioned operation. Reading past the length
 * yields zeros, and writing past it moves the length up. Opening fills in the handle and both
 * counts, and input, output and resizing need an open file, while deleting needs a closed one. To
 * write beyond the capacity, a caller raises it first with grow or set_capacity.
 */
#include "storage/tl_array_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/pathname.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "storage/io_stat.h"
#include "storage/tl_file_parallel.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_array_file";

namespace {

// Writers extend the file while readers on other threads (a read-ahead thread beside
// an appender) read it: the length and capacity they share are read and written whole.
uint64_t shared_load(const uint64_t &field) {
    // atomic_ref needs a non-const object, hence the cast; nothing is written through it. Relaxed
    // order makes each value whole but does not tie length and capacity together, so a reader may
    // see a new one beside an old one.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(field)).load(std::memory_order_relaxed);
}
void shared_store(uint64_t &field, uint64_t value) {
    std::atomic_ref<uint64_t>(field).store(value, std::memory_order_relaxed);
}

constexpr uint32_t kNormalFlags = FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED;  // 0x481
constexpr uint32_t kDirectFlags = FILE_RDWR | FILE_BINARY | FILE_DIRECT;      // 0x881
// Direct I/O is accepted only for block sizes that are multiples of this: 4096 passes, 1000 leaves
// a remainder of 488 and does not.
constexpr uint32_t kDirectUnit = 512;
// Buffers of the zero scan are aligned for any sector size up to a page.
constexpr uwide kBufferAlignment = 4096;

// A 64-bit block number times a 32-bit block size needs up to 96 bits, so range checks are
// computed in this type and compare the true value, not a wrapped one.
typedef unsigned __int128 u128;

const char *name_of(const tl_array_file_t *file) { return rope_get_string(file->name); }

void check_open(const tl_array_file_t *file) {
    tl_array_file_check(file);
    TL_ASSERT(file->file != nullptr, "Array file not open.");
}

uint32_t open_flags(bool direct) { return direct ? kDirectFlags : kNormalFlags; }

// The byte offset of a position that the bounds check has accepted.
uint64_t byte_offset(const tl_array_file_t *file, uint64_t block, uint32_t offset) {
    // Multiplies in 64 bits, which cannot wrap once the end of the range is known to lie at or
    // below the capacity. Block 3 with offset 100 and 4096-byte blocks gives 12388.
    return block * file->block_size + offset;
}

// Asserts that the range lies at or below the capacity. `has_length`: the range is
// `length` bytes from `offset` within `first`; else `count` whole blocks.
void bounds_check(const tl_array_file_t *file, uint64_t first, uint32_t offset, uint64_t count, uwide length,
                  bool has_length) {
    const uint64_t bs = file->block_size;
    const uint64_t capacity = shared_load(file->capacity);  // a writer may extend it meanwhile
    // Serves the messages only; the test itself is made in bytes. With a capacity of 10000 and
    // 4096-byte blocks it says 2, yet a byte range may run up to 10000, while the whole block 2
    // would end at 12288 and is refused.
    const unsigned long long allowed = capacity / bs;
    u128 end;
    if (has_length) {
        end = static_cast<u128>(first) * bs + offset + length;
    } else {
        u128 bytes = static_cast<u128>(count) * bs;
        // Callers multiply count by the block size again in 64 bits, so the product itself has to
        // fit, not just the comparison below.
        TL_ASSERT(bytes <= UINT64_MAX,
                  "IO too long.\nblock_start: %llu\nblock_offset: %llu\nblock_count: %llu\nbuffer_length: "
                  "%llu\nblock_size: %u\nblocks_allowed: %llu\n",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(length),
                  file->block_size, allowed);
        end = static_cast<u128>(first) * bs + bytes;
    }
    TL_ASSERT(end <= capacity,
              "IO out of bounds.\nblock_start: %llu\nblock_offset: %llu\nblock_count: %llu\nbuffer_length: "
              "%llu\nblock_size: %u\nblocks allowed: %llu\n",
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(length), file->block_size,
              allowed);
}

// Positioned read with zero fill past the data (see tl_array_file_read_blocks).
errstack_t *read_at(tl_array_file_t *file, iostat_t *io, uint64_t offset, uwide n, bool *short_read,
                    void *buffer) {
    // The flag carries a value both ways: true on entry permits a read that stops inside the data,
    // and on return it tells whether that happened. It has to be saved before it is cleared.
    bool consent = *short_read;
    *short_read = false;
    uwide got = 0;
    errstack_t *error = sq_wrap_iostat_parallel_file_read(io, nullptr, file->file, buffer, offset, n, &got);
    if (error != nullptr || got == n)
        return error;
    // Tells the normal end of data from a read that stopped early. With a length of 10000, 4096
    // bytes wanted at 8192 bring 1808; 8192 + 1808 is not below 10000, so the other 2288 bytes
    // become zeros and no short read is reported. Had only 1000 come back, 9192 would lie inside
    // the data.
    bool inside = offset + got < shared_load(file->length);
    if (inside)
        *short_read = true;
    if (consent || !inside) {
        memset(static_cast<uint8_t *>(buffer) + got, 0, n - got);
        return nullptr;
    }
    // Without consent the caller gets an error instead of zeros that would pass for file contents;
    // the flag is already true here.
    error = es_create(-1, "Internal reference #3DBF924F.");
    es_push(error, "Short read.");
    return error;
}

// Length and capacity after `n` bytes were written at `offset`.
void note_written(tl_array_file_t *file, iostat_t *io, uint64_t offset, uint64_t n) {
    uint64_t old_length = shared_load(file->length);
    // A write never lowers the length. With a length of 8192, 4096 bytes written at 12288 give
    // 16384, and the extension counted is 8192 because the gap before the write is included.
    uint64_t new_length = std::max(old_length, offset + n);
    // A range that passed the bounds check already fits. The maximum matters when the length was
    // refreshed to a value above the capacity, and it keeps the capacity from staying below the
    // length.
    shared_store(file->capacity, std::max(shared_load(file->capacity), new_length));
    // An overwrite inside the file passes 0 bytes here, which the counter ignores.
    iostat_add_extension(io, 1, new_length - old_length);
    iostat_add_unused_allocation(io, static_cast<int64_t>(old_length - new_length));
    shared_store(file->length, new_length);
}

errstack_t *write_at(tl_array_file_t *file, iostat_t *io, uint64_t offset, const void *data, uwide n) {
    errstack_t *error = sq_wrap_iostat_parallel_file_write(io, nullptr, file->file, data, offset, n);
    if (error != nullptr)
        return error;
    // Reached only after a successful write, so a failed one leaves length and capacity as they
    // were.
    note_written(file, io, offset, n);
    return nullptr;
}

// Vectors move in groups of this many pieces, one positioned system call a group.
constexpr uwide kGroup = 128;

// The pieces [from, from + n) of `list` as byte pieces; their bytes.
uint64_t to_pieces(const tl_array_file_t *file, const tl_array_file_vector_t *list, uwide from, uwide n,
                   file_piece_t *pieces) {
    uint64_t bytes = 0;
    for (uwide i = 0; i < n; ++i) {
        // Turns block counts into byte lengths. The callers check the whole vector first, so
        // neither a piece nor the sum exceeds 64 bits.
        pieces[i] = file_piece_t{list[from + i].buffer, list[from + i].blocks * file->block_size};
        bytes += pieces[i].length;
    }
    return bytes;
}

// Asserts the bounds of a whole vector at consecutive blocks from `first`.
void vector_bounds_check(const tl_array_file_t *file, uint64_t first, const tl_array_file_vector_t *list,
                         uwide list_length) {
    // Summed in 128 bits so that many large pieces cannot wrap round to a small total that would
    // pass the check.
    u128 blocks = 0;
    for (uwide i = 0; i < list_length; ++i)
        blocks += list[i].blocks;
    // The block size is at least 1, so once the byte total fits in 64 bits the block total does
    // too, and the cast below loses nothing.
    TL_ASSERT(blocks * file->block_size <= UINT64_MAX, "Read too large.");
    bounds_check(file, first, 0, static_cast<uint64_t>(blocks), 0, false);
}

// Sets the file's length to `target`, counting an extension of target - length.
errstack_t *set_file_length(tl_array_file_t *file, iostat_t *io, uint64_t target) {
    // The difference is negative when the file shrinks: a target of 4096 and a length of 10000
    // give -5904. The object's own length is left alone; callers store it after success.
    return sq_wrap_iostat_parallel_file_set_length(io, nullptr, file->file, target,
                                                   static_cast<int64_t>(target - file->length));
}

// Opens the parallel file and loads capacity and length.
errstack_t *open_file(tl_array_file_t *file, iostat_t *io, bool direct) {
    // Recorded before opening because reopen later takes its flags from this field.
    file->direct = direct ? 1 : 0;
    errstack_t *error = sq_wrap_iostat_parallel_file_open(io, nullptr, name_of(file), open_flags(direct), &file->file);
    if (error != nullptr)
        return error;
    uint64_t allocation = 0;
    uint64_t length = 0;
    error = file_get_allocation(name_of(file), &allocation, &length);
    if (error != nullptr) {
        // The object must not stay half open: the handle is closed and cleared, and an error from
        // closing is dropped in favour of the one that caused it.
        errstack_t *close_error = tl_file_parallel_close(file->file);
        if (close_error != nullptr)
            es_destroy(close_error);
        file->file = nullptr;
        return error;
    }
    // A file with holes holds less than its length, all of which may be addressed.
    file->capacity = std::max(allocation, length);
    file->length = length;
    // Reserved but unwritten space: an allocation of 12288 with a length of 10000 adds 2288. For a
    // sparse file the capacity equals the length and this adds 0.
    iostat_add_unused_allocation(io, static_cast<int64_t>(file->capacity - length));
    return nullptr;
}

// Closes the parallel file (recreated from the handle when deleted while open) and
// reopens it with the object's flags.
errstack_t *reopen(tl_array_file_t *file, iostat_t *io) {
    errstack_t *error = tl_file_parallel_close(file->file);
    // Cleared before the new open, so the object does not keep a pointer to the closed handle.
    // Length and capacity are kept, not loaded again as in open_file.
    file->file = nullptr;
    if (error != nullptr)
        es_destroy(error);
    return sq_wrap_iostat_parallel_file_open(io, nullptr, name_of(file), open_flags(file->direct != 0), &file->file);
}

}  // namespace

void tl_array_file_check(const tl_array_file_t *file) {
    TL_ASSERT(file != nullptr, "NULL.");
    TL_ASSERT(file->magic1 == TL_ARRAY_FILE_MAGIC1, "MAG1");
    TL_ASSERT(file->magic2 == TL_ARRAY_FILE_MAGIC2, "MAG2");
}

bool tl_array_file_direct_io_possible(uint32_t block_size) { return block_size % kDirectUnit == 0; }

errstack_t *tl_array_file_create(const char *name, uint32_t block_size, bool direct, bool open_now, iostat_t *io,
                                 tl_array_file_t **out) {
    TL_ASSERT(out != nullptr, "NULL handle.");
    TL_ASSERT(block_size != 0, "Block size is 0.");
    auto *file = static_cast<tl_array_file_t *>(mem_alloc(sizeof(tl_array_file_t)));
    // Both magic words and a NULL handle must be in place before the open below, which checks all
    // three.
    file->magic1 = TL_ARRAY_FILE_MAGIC1;
    file->block_size = block_size;
    file->name = rope_create(name);
    file->file = nullptr;
    file->length = 0;
    file->capacity = 0;
    // Only a first value when the file is not opened now: tl_array_file_open replaces it with its
    // own argument.
    file->direct = direct ? 1 : 0;
    file->magic2 = TL_ARRAY_FILE_MAGIC2;
    *out = file;
    if (!open_now)
        return nullptr;
    errstack_t *error = tl_array_file_open(file, io, direct);
    if (error != nullptr) {
        // Frees the name and the object after a failed open. The caller gets the open error, and a
        // NULL handle instead of a freed one.
        errstack_t *destroy_error = tl_array_file_destroy(file, io, nullptr);
        if (destroy_error != nullptr)
            es_destroy(destroy_error);
        *out = nullptr;
    }
    return error;
}

errstack_t *tl_array_file_destroy(tl_array_file_t *file, iostat_t *io, log_t *log) {
    tl_array_file_check(file);
    errstack_t *error = nullptr;
    // An error from closing is returned, but the object is freed all the same and must not be used
    // or destroyed again.
    if (file->file != nullptr)
        error = tl_array_file_close(file, io, log);
    rope_destroy(file->name);
    file->magic1 = TL_ARRAY_FILE_DEAD1;
    file->magic2 = TL_ARRAY_FILE_DEAD2;
    mem_free(file);
    return error;
}

errstack_t *tl_array_file_open(tl_array_file_t *file, iostat_t *io, bool direct) {
    tl_array_file_check(file);
    TL_ASSERT(file->file == nullptr, "Already open.");
    TL_ASSERT(!direct || tl_array_file_direct_io_possible(file->block_size), "Direct IO unsupported.");
    return open_file(file, io, direct);
}

errstack_t *tl_array_file_close(tl_array_file_t *file, iostat_t *io, log_t *log) {
    tl_array_file_check(file);
    TL_ASSERT(file->file != nullptr, "Array file is not open.");
    // A caller that has to see a sync error must call tl_array_file_sync itself beforehand, since
    // this one is dropped and closing goes on.
    errstack_t *dropped = tl_array_file_sync(file);
    if (dropped != nullptr)
        es_destroy(dropped);
    bool reconstructed = false;
    errstack_t *error = tl_file_parallel_reconstruct(file->file, &reconstructed);
    // A file that had to be reconstructed is opened again by name, so that the rest of the close
    // works on the new file.
    if (error == nullptr && reconstructed)
        error = reopen(file, io);
    if (error == nullptr) {
        if (reconstructed && log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Successfully reconstructed \"%s\".",
                       name_of(file));
        // Takes back what opening added, so the running difference no longer includes this file:
        // length 10000 and capacity 12288 add -2288.
        iostat_add_unused_allocation(io, static_cast<int64_t>(file->length - file->capacity));
    }
    // The handle may be gone after a failed reopen. After a failed reconstruction it is still
    // there and has to be closed, with the earlier error kept.
    if (file->file != nullptr)
        error = es_keep_first(error, tl_file_parallel_close(file->file));
    file->file = nullptr;
    file->length = 0;
    return error;
}

bool tl_array_file_is_open(const tl_array_file_t *file) {
    tl_array_file_check(file);
    return file->file != nullptr;
}

errstack_t *tl_array_file_create_file(tl_array_file_t *file, iostat_t *io, const char *name, uint32_t block_size,
                                      uint64_t block_count, const char *affinity, log_t *log) {
    // The object serves only for this check: the file made is the one called name, sized with the
    // block_size argument, and the object's own name, block size and state stay untouched.
    tl_array_file_check(file);
    u128 size = static_cast<u128>(block_count) * block_size;
    TL_ASSERT(size <= UINT64_MAX, "Block count too large.");
    rope_t *path = pathname_absolute(name);
    const char *text = rope_get_string(path);
    errstack_t *error = nullptr;
    // Without an affinity one call creates the file with its space. With one, the steps are
    // separate because the affinity is set on the still empty file, before its allocation is
    // extended.
    if (affinity == nullptr) {
        error = sq_wrap_iostat_file_create_allocated(io, log, text, static_cast<uint64_t>(size), FT_FILE, false,
                                                     false);
    } else {
        file_t *created = nullptr;
        error = file_open(&created, text, FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
        if (error == nullptr) {
            error = file_set_affinity(created, affinity);
            // These two codes do not stop the creation: they are logged as a notice if there is a
            // log, and the file is made without the affinity. Any other code is kept and skips the
            // allocation step.
            if (error != nullptr && (es_get_code(error) == 50008 || es_get_code(error) == 50012)) {
                if (log != nullptr)
                    log_error_stack(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, error);
                es_destroy(error);
                error = nullptr;
            }
            // The new file is closed whether or not setting the affinity worked.
            error = es_keep_first(error, file_close(created));
        }
        if (error == nullptr)
            error = file_extend_allocation(text);
    }
    // Freed last, since text was taken from this rope and is used by both branches.
    rope_destroy(path);
    return error;
}

errstack_t *tl_array_file_delete(tl_array_file_t *file) {
    tl_array_file_check(file);
    // Only the file goes; the object keeps its name and still has to be destroyed.
    TL_ASSERT(file->file == nullptr, "Array file open.");
    return sq_wrap_file_delete(name_of(file), rope_get_length(file->name), FT_FILE);
}

errstack_t *tl_array_file_exists(tl_array_file_t *file, iostat_t *io, bool *exists) {
    tl_array_file_check(file);
    return sq_wrap_iostat_file_exists(io, nullptr, name_of(file), exists);
}

errstack_t *tl_array_file_rename(tl_array_file_t *file, const char *new_name) {
    tl_array_file_check(file);
    // An open file is renamed through its handle, a closed one by name.
    errstack_t *error = file->file != nullptr
                            ? tl_file_parallel_rename(file->file, new_name)
                            : file_rename(name_of(file), rope_get_length(file->name), new_name, strlen(new_name),
                                          FT_FILE);
    // The stored name follows only a successful rename, because later opens, deletes and existence
    // tests go by it.
    if (error == nullptr)
        rope_set_string(file->name, new_name);
    return error;
}

// ---- Reads and writes ---------------------------------------------------------------------------

errstack_t *tl_array_file_read_blocks(tl_array_file_t *file, iostat_t *io, uint64_t first, uint64_t count,
                                      bool *short_read, void *buffer) {
    check_open(file);
    TL_ASSERT(static_cast<u128>(count) * file->block_size <= UINT64_MAX, "Read too large.");
    bounds_check(file, first, 0, count, 0, false);
    return read_at(file, io, byte_offset(file, first, 0), count * file->block_size, short_read, buffer);
}

errstack_t *tl_array_file_read_vector(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                      const tl_array_file_vector_t *list, uwide list_length, bool *short_read) {
    check_open(file);
    // An empty list returns before the flag is touched, so short_read keeps the value the caller
    // passed in.
    if (list_length == 0)
        return nullptr;
    vector_bounds_check(file, first, list, list_length);
    const bool consent = *short_read;
    *short_read = false;
    uint64_t offset = byte_offset(file, first, 0);
    file_piece_t pieces[kGroup];
    for (uwide from = 0; from < list_length; from += kGroup) {
        const uwide n = std::min(kGroup, list_length - from);
        const uint64_t bytes = to_pieces(file, list, from, n, pieces);
        uint64_t got = 0;
        errstack_t *error =
            tl_file_parallel_read_vector_at(file->file, pieces, static_cast<uint32_t>(n), offset, &got);
        // Counted before the error test, so a failed group still shows up with the bytes it
        // brought; writes are counted only after success.
        iostat_add_reads(io, 1, got);
        iostat_add_seeks(io, 1);
        if (error != nullptr) {
            es_push(error, "Error reading from file \"%s\".", tl_file_parallel_get_name(file->file));
            return error;
        }
        // Each piece as a read of its own: zero-filled past the data, and a short
        // piece inside the data ends the vector (with consent) or fails it.
        uint64_t at = offset;
        // Skipped when the group was read in full. Otherwise the pieces are walked to find where
        // the data stopped, with at as the file offset of the current piece.
        for (uwide i = 0; i < n && got < bytes; ++i) {
            const uint64_t length = pieces[i].length;
            // Bytes of this piece that were read. For pieces of 4096 and 8192 bytes and 6000 read,
            // the first keeps 4096 and the second 1904, so 6288 are zeroed. The comparison comes
            // first because the unsigned subtraction would wrap for a piece that starts beyond the
            // data.
            const uint64_t kept = got > at - offset ? std::min(length, got - (at - offset)) : 0;
            if (kept < length) {
                const bool inside = at + kept < shared_load(file->length);
                if (inside && !consent) {
                    error = es_create(-1, "Internal reference #3DBF924F.");
                    es_push(error, "Short read.");
                    return error;
                }
                memset(static_cast<uint8_t *>(pieces[i].base) + kept, 0, length - kept);
                if (inside) {
                    *short_read = true;
                    // The remaining pieces and groups are not read or zeroed; their buffers hold
                    // whatever they held before.
                    return nullptr;
                }
            }
            at += length;
        }
        // Advances by the bytes asked for, not those received, so groups wholly past the data
        // still line up and come back as zeros.
        offset += bytes;
    }
    return nullptr;
}

errstack_t *tl_array_file_read_bytes(tl_array_file_t *file, iostat_t *io, uint64_t block, uint32_t offset,
                                     bool *short_read, void *buffer, uwide length) {
    check_open(file);
    // The offset and length may cross block borders; only the end of the range counts.
    bounds_check(file, block, offset, 0, length, true);
    return read_at(file, io, byte_offset(file, block, offset), length, short_read, buffer);
}

errstack_t *tl_array_file_write_blocks(tl_array_file_t *file, iostat_t *io, uint64_t first, uint64_t count,
                                       const void *data) {
    check_open(file);
    bounds_check(file, first, 0, count, 0, false);
    return write_at(file, io, byte_offset(file, first, 0), data, count * file->block_size);
}

errstack_t *tl_array_file_write_vector(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                       const tl_array_file_vector_t *list, uwide list_length) {
    check_open(file);
    if (list_length == 0)
        return nullptr;
    vector_bounds_check(file, first, list, list_length);
    uint64_t offset = byte_offset(file, first, 0);
    file_piece_t pieces[kGroup];
    for (uwide from = 0; from < list_length; from += kGroup) {
        const uwide n = std::min(kGroup, list_length - from);
        const uint64_t bytes = to_pieces(file, list, from, n, pieces);
        uint64_t written = 0;
        errstack_t *error =
            tl_file_parallel_write_vector_at(file->file, pieces, static_cast<uint32_t>(n), offset, &written);
        if (error != nullptr)
            return error;
        iostat_add_writes(io, 1, written);
        iostat_add_seeks(io, 1);
        // Done group by group, so when a later group fails, the groups already written are still
        // reflected in the length.
        note_written(file, io, offset, bytes);
        offset += bytes;
    }
    return nullptr;
}

errstack_t *tl_array_file_write_bytes(tl_array_file_t *file, iostat_t *io, uint64_t block, uint32_t offset,
                                      const void *data, uwide length) {
    check_open(file);
    bounds_check(file, block, offset, 0, length, true);
    return write_at(file, io, byte_offset(file, block, offset), data, length);
}

errstack_t *tl_array_file_zero_blocks(tl_array_file_t *file, iostat_t *io, uint64_t first, uint64_t count,
                                      bool extend) {
    check_open(file);
    // Zeroing is bound by the capacity like a write, even when it may extend the file.
    bounds_check(file, first, 0, count, 0, false);
    uint64_t new_length = 0;
    errstack_t *error = sq_wrap_iostat_parallel_file_zero(io, nullptr, file->file, byte_offset(file, first, 0),
                                                          count * file->block_size, extend, &new_length);
    if (error != nullptr)
        return error;
    // The length comes from the call itself, not from the range. If it did not change, 0 bytes are
    // passed and no extension is counted.
    iostat_add_extension(io, 1, new_length - file->length);
    file->length = new_length;
    return nullptr;
}

errstack_t *tl_array_file_release_bytes(tl_array_file_t *file, uint64_t block, uint32_t offset, uwide length) {
    check_open(file);
    // The length is not consulted (a writer may be moving it): a range past the end is
    // given back as nothing, and the file keeps its length.
    if (length == 0)
        return nullptr;
    return tl_file_parallel_release_range(file->file, byte_offset(file, block, offset), length);
}

// ---- Capacity ------------------------------------------------------------------------------------

errstack_t *tl_array_file_grow(tl_array_file_t *file, iostat_t *io, int64_t delta, bool allocate) {
    check_open(file);
    // Returns before any rounding, so a capacity that is not a whole number of blocks stays as it
    // is.
    if (delta == 0)
        return nullptr;
    const uint64_t bs = file->block_size;
    // Starts from whole blocks, dropping a partial one: a capacity of 10000 with 4096-byte blocks
    // and a delta of 1 gives 3 blocks, or 12288, a difference of 2288. The signed 128-bit type
    // lets a large negative delta fall below zero and be clamped, so -5 on 2 blocks gives 0.
    __int128 blocks = static_cast<__int128>(file->capacity / bs) + delta;
    if (blocks < 0)
        blocks = 0;
    TL_ASSERT(static_cast<u128>(blocks) * bs <= UINT64_MAX, "Block delta too large.");
    const uint64_t target = static_cast<uint64_t>(blocks) * bs;
    const int64_t difference = static_cast<int64_t>(target - file->capacity);
    if (allocate && difference > 0) {
        errstack_t *error = sq_wrap_iostat_parallel_file_extend(io, nullptr, file->file, target, file->capacity);
        if (error != nullptr) {
            // Code 50007 goes back to the caller with the capacity unchanged; after any other code
            // the capacity still grows, without space reserved behind it.
            if (es_get_code(error) == 50007)
                return error;
            es_destroy(error);  // capacity stays logical where the file system cannot preallocate
        }
    }
    if (difference < 0) {
        // Shrinking below the length cuts off data, whatever allocate says. With a capacity of
        // 20480 and a length of 10000, a delta of -1 gives 16384 and at most releases reserved
        // space, while -3 gives 8192 and shortens the file.
        if (target < file->length) {
            errstack_t *error = set_file_length(file, io, target);
            if (error != nullptr)
                return error;
            file->length = target;
        } else if (allocate) {
            errstack_t *error = sq_wrap_iostat_parallel_file_release(io, nullptr, file->file, target, file->capacity);
            if (error != nullptr)
                return error;
        }
    }
    iostat_add_unused_allocation(io, difference);
    shared_store(file->capacity, target);  // readers of other threads check against it
    return nullptr;
}

errstack_t *tl_array_file_set_capacity(tl_array_file_t *file, iostat_t *io, uint64_t blocks) {
    check_open(file);
    u128 bytes = static_cast<u128>(blocks) * file->block_size;
    TL_ASSERT(bytes <= UINT64_MAX, "Block count too large.");
    // Unlike grow, this never cuts data: the target stops at the length. Asking for 1 block of
    // 4096 with a length of 10000 gives 10000, which need not be a multiple of the block size.
    const uint64_t target = std::max(file->length, static_cast<uint64_t>(bytes));
    // The allocation extended is that of [0, length): once the whole length is
    // addressable it would only fill the holes the file's owner gave back on purpose.
    if (target > file->capacity && file->capacity < file->length) {
        errstack_t *error = sq_wrap_iostat_parallel_file_extend(io, nullptr, file->file, target, file->capacity);
        // Failures are treated as in grow: only code 50007 stops the change.
        if (error != nullptr) {
            if (es_get_code(error) == 50007)
                return error;
            es_destroy(error);
        }
    } else if (target < file->capacity) {
        errstack_t *error = sq_wrap_iostat_parallel_file_release(io, nullptr, file->file, target, file->capacity);
        if (error != nullptr)
            return error;
    }
    iostat_add_unused_allocation(io, static_cast<int64_t>(target - file->capacity));
    file->capacity = target;
    return nullptr;
}

errstack_t *tl_array_file_truncate(tl_array_file_t *file, iostat_t *io, uint64_t blocks) {
    check_open(file);
    // Compares whole blocks, and an equal count goes on. With a length of 10000 and 4096-byte
    // blocks, 3 returns unchanged, while 2 cuts the partial tail and leaves 8192.
    if (file->length / file->block_size < blocks)
        return nullptr;
    const uint64_t target = blocks * file->block_size;
    errstack_t *error = set_file_length(file, io, target);
    if (error != nullptr)
        return error;
    // Must run before the two assignments, as it needs the old values: afterwards capacity equals
    // length, so all unused space of this file leaves the counter.
    iostat_add_unused_allocation(io, static_cast<int64_t>(file->length - file->capacity));
    file->length = target;
    file->capacity = target;
    return nullptr;
}

errstack_t *tl_array_file_trim_partial_block(tl_array_file_t *file, iostat_t *io, bool *trimmed,
                                             uint64_t *removed) {
    check_open(file);
    *trimmed = false;
    *removed = 0;
    uint64_t count = 0;
    bool complete = false;
    // Asks the handle for the current length first, so the tail is judged by the file and not by
    // the stored value.
    errstack_t *error = tl_array_file_refresh_length(file, &count, &complete);
    if (error != nullptr || complete)
        return error;
    // A length of 10000 with 4096-byte blocks has a rest of 1808, so the file is cut to 8192 and
    // 1808 is reported as removed. The capacity does not change.
    const uint64_t rest = file->length % file->block_size;
    error = set_file_length(file, io, file->length - rest);
    if (error != nullptr)
        return error;
    file->length -= rest;
    *trimmed = true;
    *removed = rest;
    return nullptr;
}

errstack_t *tl_array_file_flush(tl_array_file_t *file) {
    check_open(file);
    return tl_file_parallel_flush(file->file);
}

errstack_t *tl_array_file_sync(tl_array_file_t *file) {
    check_open(file);
    return tl_file_parallel_flush_sync(file->file);
}

// ---- Queries --------------------------------------------------------------------------------------

uint64_t tl_array_file_get_capacity(const tl_array_file_t *file) {
    tl_array_file_check(file);
    // Rounds down, so a partial block at the end is not counted; tl_array_file_get_capacity_bytes
    // gives the exact figure.
    return file->capacity / file->block_size;
}

uint64_t tl_array_file_get_block_count(const tl_array_file_t *file) {
    tl_array_file_check(file);
    // A partial last block is left out here too: 10000 bytes in 4096-byte blocks count as 2.
    return file->length / file->block_size;
}

uint64_t tl_array_file_get_length(const tl_array_file_t *file) {
    tl_array_file_check(file);
    return shared_load(file->length);
}

uint64_t tl_array_file_get_capacity_bytes(const tl_array_file_t *file) {
    tl_array_file_check(file);
    return shared_load(file->capacity);
}

uint32_t tl_array_file_get_block_size(const tl_array_file_t *file) {
    tl_array_file_check(file);
    return file->block_size;
}

rope_t *tl_array_file_get_name(const tl_array_file_t *file) {
    tl_array_file_check(file);
    return rope_copy(file->name);
}

errstack_t *tl_array_file_get_allocated_blocks(tl_array_file_t *file, iostat_t *io, uint64_t *blocks) {
    tl_array_file_check(file);
    uint64_t allocation = 0;
    // Goes by name, so it also works on a closed file, and it leaves the stored capacity alone.
    // For a file with holes the result can be smaller than the block count.
    errstack_t *error = sq_wrap_iostat_file_get_allocation(io, nullptr, name_of(file), &allocation);
    *blocks = error == nullptr ? allocation / file->block_size : 0;
    return error;
}

errstack_t *tl_array_file_refresh_length(tl_array_file_t *file, uint64_t *count, bool *complete) {
    check_open(file);
    TL_ASSERT(count != nullptr, "Passed NULL count pointer.");
    TL_ASSERT(complete != nullptr, "Passed NULL complete pointer.");
    uint64_t length = 0;
    errstack_t *error = tl_file_parallel_get_length(file->file, &length);
    if (error != nullptr)
        return error;
    // Only the length is updated, so it may now exceed the capacity; blocks beyond the capacity
    // stay out of reach until it is raised. On an error the outputs are not written.
    file->length = length;
    *count = length / file->block_size;
    *complete = length % file->block_size == 0;
    return nullptr;
}

void tl_array_file_set_block_size(tl_array_file_t *file, uint32_t size) {
    tl_array_file_check(file);
    TL_ASSERT(size != 0, "Block size is 0.");
    TL_ASSERT(!file->direct || tl_array_file_direct_io_possible(size), "Direct IO unsupported.");
    // Length and capacity are held in bytes and stay valid; the same data is merely divided
    // differently. 16384 bytes are 4 blocks of 4096 or 2 of 8192, so block numbers from before the
    // change no longer fit.
    file->block_size = size;
}

errstack_t *tl_array_file_reconstruct(tl_array_file_t *file, iostat_t *io, bool *reconstructed) {
    check_open(file);
    *reconstructed = false;
    errstack_t *error = tl_file_parallel_reconstruct(file->file, reconstructed);
    // If opening again fails, the flag stays true beside the returned error.
    if (error == nullptr && *reconstructed)
        error = reopen(file, io);
    return error;
}

errstack_t *tl_array_file_find_last_nonzero_block(tl_array_file_t *file, iostat_t *io, uint64_t start,
                                                  uint64_t *block) {
    check_open(file);
    *block = UWIDE_MAX;
    const uwide size = file->block_size;
    auto *buffer = static_cast<uint8_t *>(mem_aligned_alloc(size, kBufferAlignment));
    errstack_t *error = nullptr;
    // Visits start first and block 0 last; testing before the decrement lets the unsigned counter
    // end without going below zero. A start of 2 reads blocks 2, 1 and 0. The start block has to
    // lie within the capacity, or the read asserts.
    for (uint64_t n = start + 1; n-- > 0;) {
        // Gives no consent, so a read that stops inside the data ends the search with an error and
        // its missing bytes are not taken for zeros. Blocks past the length read as zeros and are
        // passed over.
        bool short_read = false;
        error = tl_array_file_read_blocks(file, io, n, 1, &short_read, buffer);
        if (error != nullptr)
            break;
        if (std::any_of(buffer, buffer + size, [](uint8_t byte) { return byte != 0; })) {
            *block = n;
            break;
        }
    }
    // Every way out of the loop comes through here. The result stays UWIDE_MAX both when all
    // blocks are zero and after an error, so the error has to be looked at first.
    mem_aligned_free(buffer);
    return error;
}
