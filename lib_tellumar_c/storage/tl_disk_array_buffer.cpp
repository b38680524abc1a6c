/*
 * Lays a contiguous range of logical blocks out in one memory segment per member file and moves
 * whole segments to or from disk. `build` sizes and allocates the segments, callers reach the
 * bytes through `tl_disk_array_buffer_block`, and `run_io` issues one request per non-empty member
 * with the extent that `io_range` gives. The valid flags and `io_length` steer that extent, so a
 * padded write goes through fix-up, then trimming, then the write. The `io` bitmap, filled once in
 * `build`, decides which members take part. Writing also grows the array first and recounts its
 * stored blocks afterwards.
 */
#include "storage/tl_disk_array_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "memory/block.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "storage/io_stat.h"
#include "storage/tl_array_file.h"
#include "storage/tl_array_file_queue.h"
#include "storage/tl_disk_array.h"

static constexpr const char *AS_MODULE = "tl_disk_array_buffer";

namespace {

// Hands out the stored element itself, so `build`, the fix-up and the trimming edit segments
// through this pointer.
tl_disk_array_segment_t *segment(const tl_disk_array_buffer_t *buffer, uint32_t i) {
    TL_ASSERT(i < buffer->file_count, "File number is out of bounds.");
    return static_cast<tl_disk_array_segment_t *>(array_get(buffer->segments, i));
}

// The segment's I/O range: without the head or tail area when it is not valid.
void io_range(const tl_disk_array_segment_t *s, uint64_t *start, uint64_t *length) {
    // With offset 4096, I/O length 4096, head 512 and tail 2560, both invalid, the range is 4608
    // to 5632. A valid head moves its start back to 4096, a valid tail its end to 8192.
    uint64_t begin = s->offset + (s->head_valid ? 0 : s->head);
    uint64_t end = s->offset + s->io_length - (s->tail_valid ? 0 : s->tail);
    *start = begin;
    *length = end > begin ? end - begin : 0;
}

// Two passes: the first adds up how many bytes of each member the range covers, the second widens
// and allocates. Allocation has to wait for the final lengths.
tl_disk_array_buffer_t *build(tl_disk_array_t *array, uint64_t first, uint32_t count, uwide alignment,
                              uint32_t fixup, bool for_read) {
    const uint32_t n = tl_disk_array_get_file_count(array);
    auto *buffer = static_cast<tl_disk_array_buffer_t *>(mem_alloc(sizeof(tl_disk_array_buffer_t)));
    *buffer = tl_disk_array_buffer_t{};
    buffer->magic1 = TL_DISK_ARRAY_BUFFER_MAGIC1;
    buffer->magic2 = TL_DISK_ARRAY_BUFFER_MAGIC2;
    buffer->block_size = tl_disk_array_get_block_size(array);
    buffer->array = array;
    buffer->first = first;
    buffer->count = count;
    buffer->file_count = n;
    buffer->segments = array_create_length(sizeof(tl_disk_array_segment_t), n);
    bitmap_init(&buffer->io, n);
    TL_ASSERT(bitmap_size(&buffer->io) == n, "I/O bit count must equal file count.");
    for (uint32_t i = 0; i < n; ++i)
        *segment(buffer, i) = tl_disk_array_segment_t{};
    // A contiguous logical range is also contiguous inside each member, so the first block met
    // fixes the offset and later ones only add length. With 2 members, 2 blocks per run and
    // logical blocks 1 to 4, member 0 holds blocks 1 and 4 as its file blocks 1 and 2, member 1
    // holds 2 and 3 as its file blocks 0 and 1.
    for (uint64_t l = first; l < first + count; ++l) {
        uint64_t offset = 0;
        tl_disk_array_segment_t *s = segment(buffer, tl_disk_array_locate_block(array, l, &offset));
        if (s->length == 0)
            s->offset = offset;
        s->length += buffer->block_size;
    }
    for (uint32_t i = 0; i < n; ++i) {
        tl_disk_array_segment_t *s = segment(buffer, i);
        // A member the range does not touch keeps its zeroed segment: NULL memory and a clear bit,
        // which `run_io` skips.
        if (s->length == 0)
            continue;
        // Rounds the start down and the end up to the alignment. With fixup 4096, offset 4608 and
        // length 1024, the segment becomes 4096 to 8192, with a head of 512 and a tail of 8192 -
        // 5632 = 2560 bytes.
        if (fixup != 0) {
            uint64_t start = s->offset / fixup * fixup;
            uint64_t end = (s->offset + s->length + fixup - 1) / fixup * fixup;
            s->head = static_cast<uint32_t>(s->offset - start);
            s->tail = static_cast<uint32_t>(end - (s->offset + s->length));
            s->offset = start;
            s->length = end - start;
            TL_ASSERT(s->length % fixup == 0, "Buffer length should be a multiple of fixup alignment size.");
        }
        bitmap_set_bit(&buffer->io, i);
        s->memory = static_cast<uint8_t *>(mem_aligned_alloc(s->length, alignment));
        // Only tail trimming shortens `io_length`; `length` keeps the size of the allocation.
        s->io_length = s->length;
        // A read fetches the head from the file. For a write the head stays out of the I/O until
        // the fix-up supplies its bytes, otherwise unset memory would overwrite the file's data
        // before the first block. The tail starts out invalid in both cases.
        s->head_valid = for_read ? 1 : 0;
    }
    return buffer;
}

}  // namespace

void tl_disk_array_buffer_check(const tl_disk_array_buffer_t *buffer, uint32_t depth) {
    TL_ASSERT(buffer != nullptr, "Disk array buffer is NULL.");
    TL_ASSERT(buffer->magic1 == TL_DISK_ARRAY_BUFFER_MAGIC1, "Disk array buffer MAG1.");
    TL_ASSERT(buffer->magic2 == TL_DISK_ARRAY_BUFFER_MAGIC2, "Disk array buffer MAG2.");
    if (depth != TL_CHECK_LIGHT)
        array_check(buffer->segments, depth);
}

tl_disk_array_buffer_t *tl_disk_array_buffer_create(tl_disk_array_t *array, uint64_t first, uint32_t count,
                                                    uwide alignment, uint32_t fixup) {
    return build(array, first, count, alignment, fixup, false);
}

tl_disk_array_buffer_t *tl_disk_array_buffer_create_for_read(tl_disk_array_t *array, uint64_t first,
                                                             uint32_t count, uwide alignment, uint32_t fixup) {
    return build(array, first, count, alignment, fixup, true);
}

void tl_disk_array_buffer_destroy(tl_disk_array_buffer_t *buffer) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    // Segment memory goes first because its pointers live in the segment array freed below.
    for (uint32_t i = 0; i < buffer->file_count; ++i)
        if (segment(buffer, i)->memory != nullptr)
            mem_aligned_free(segment(buffer, i)->memory);
    array_destroy(buffer->segments);
    bitmap_deinit(&buffer->io);
    buffer->magic1 = TL_DISK_ARRAY_BUFFER_DEAD1;
    buffer->magic2 = TL_DISK_ARRAY_BUFFER_DEAD2;
    mem_free(buffer);
}

bool tl_disk_array_buffer_contains(const tl_disk_array_buffer_t *buffer, uint64_t block) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    // Subtracting after the first test cannot wrap, whereas `first + count` could near the top of
    // the 64-bit range.
    return block >= buffer->first && block - buffer->first < buffer->count;
}

uint8_t *tl_disk_array_buffer_block(const tl_disk_array_buffer_t *buffer, uint64_t block) {
    TL_ASSERT(tl_disk_array_buffer_contains(buffer, block), "Block number must be within the buffer.");
    uint64_t offset = 0;
    tl_disk_array_segment_t *s = segment(buffer, tl_disk_array_locate_block(buffer->array, block, &offset));
    // Both offsets count from the start of the member file, so the difference skips the head: a
    // block at 4608 in a segment widened to 4096 starts 512 bytes into the memory.
    return s->memory + (offset - s->offset);
}

void tl_disk_array_buffer_get_range(const tl_disk_array_buffer_t *buffer, uint64_t *first, uint32_t *count) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    *first = buffer->first;
    *count = buffer->count;
}

uint8_t *tl_disk_array_buffer_get_segment(const tl_disk_array_buffer_t *buffer, uint32_t file, uint64_t *offset,
                                          uint64_t *length) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    const tl_disk_array_segment_t *s = segment(buffer, file);
    // For an empty segment the length comes out as 0 and the result is NULL, so callers test the
    // length before using the pointer.
    io_range(s, offset, length);
    return s->memory == nullptr ? nullptr : s->memory + (*offset - s->offset);
}

const tl_disk_array_segment_t *tl_disk_array_buffer_segment(const tl_disk_array_buffer_t *buffer, uint32_t file) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    return segment(buffer, file);
}

const bitmap_t *tl_disk_array_buffer_get_io_bitmap(const tl_disk_array_buffer_t *buffer) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    return &buffer->io;
}

// Has to run before the tail is trimmed: the tail's place in memory is computed as `length -
// tail`, and trimming reduces `tail` but not `length`.
void tl_disk_array_buffer_fix_up(tl_disk_array_buffer_t *buffer, uint32_t file, uint64_t fragment_offset,
                                 const uint8_t *fragment, uint64_t fragment_length, const uint8_t *pattern,
                                 uint32_t pattern_length) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    TL_ASSERT(pattern == nullptr || pattern_length != 0, "Sequence length must be non-zero if using padding.");
    tl_disk_array_segment_t *s = segment(buffer, file);
    if (s->length == 0)
        return;
    // The fragment must start exactly at the widened offset and cover the whole head. Otherwise
    // the head flag is left as it was, and a write whose head is still invalid begins at the first
    // block instead.
    if (fragment_offset == s->offset && fragment_length >= s->head) {
        if (s->head != 0)
            memcpy(s->memory, fragment, s->head);
        s->head_valid = 1;
    }
    if (pattern != nullptr) {
        block_mem_fill_pattern(s->memory + s->length - s->tail, s->tail, pattern, pattern_length);
        s->tail_valid = 1;
    }
}

// Cuts padding only, not block bytes. For a segment from 4096 to 8192 with a valid tail of 2560, a
// data end of 7680 removes 512 bytes: tail 2048, I/O length 3584, result 7680. A data end of 5000
// would remove 3192, more than the tail, so the whole tail is dropped and the result is 5632, the
// end of the last block.
uint64_t tl_disk_array_buffer_trim_tail(tl_disk_array_buffer_t *buffer, uint32_t file, uint64_t data_end) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    tl_disk_array_segment_t *s = segment(buffer, file);
    uint64_t end = s->offset + s->io_length;
    if (s->tail_valid && data_end < end) {
        uint64_t over = end - data_end;
        if (over >= s->tail) {
            // Clearing the flag is enough here, since `io_range` then subtracts the full tail
            // itself.
            s->tail_valid = 0;
        } else {
            s->tail -= static_cast<uint32_t>(over);
            s->io_length -= over;
        }
    }
    uint64_t start = 0;
    uint64_t length = 0;
    io_range(s, &start, &length);
    return start + length;
}

uwide tl_disk_array_buffer_memory_size(const tl_disk_array_buffer_t *buffer) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    uwide total = sizeof(tl_disk_array_buffer_t) + array_memory_size(buffer->segments) +
                  bitmap_memory_size(&buffer->io);
    // Counts `length` rather than `io_length`, because trimming releases no memory.
    for (uint32_t i = 0; i < buffer->file_count; ++i)
        total += segment(buffer, i)->length;
    return total;
}

// Belongs between the fix-up and `tl_disk_array_write_buffer`: it measures each member's data end
// before the write can move it.
void tl_disk_array_trim_padding(tl_disk_array_t *array, tl_disk_array_buffer_t *buffer) {
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    const uint32_t n = tl_disk_array_get_file_count(array);
    for (uint32_t i = 0; i < buffer->file_count; ++i) {
        if (!bitmap_test_bit(&buffer->io, i))
            continue;
        TL_ASSERT(i < n, "File number must be less than file count.");
        tl_array_file_t *file = tl_disk_array_get_file(array, i);
        (void)tl_disk_array_buffer_trim_tail(buffer, i, tl_array_file_get_block_count(file) * buffer->block_size);
    }
}

namespace {

enum class io_kind { read, write };

// Runs one request per set bit: the last on the calling thread, the others queued.
errstack_t *run_io(tl_disk_array_t *array, iostat_t *iostat, tl_disk_array_buffer_t *buffer, bool *short_read,
                   io_kind kind) {
    const uint32_t bs = buffer->block_size;
    const uwide requests = bitmap_count_set(&buffer->io);
    if (requests == 0)
        return nullptr;
    const bool consent = short_read != nullptr && *short_read;
    // Members number at most 255, so 256 slots are enough.
    uint32_t files[256];
    uwide k = 0;
    for (uint32_t i = 0; i < buffer->file_count; ++i)
        if (bitmap_test_bit(&buffer->io, i))
            files[k++] = i;
    TL_ASSERT(k == requests, "Bit count is not same as file count.");

    // A single request runs on this thread and needs no queue. Two or more imply at least two
    // members, and such arrays own one.
    tl_array_file_queue_t *queue = requests >= 2 ? array->queue : nullptr;
    TL_ASSERT(requests < 2 || queue != nullptr, "Less than two I/O requests. ");
    uint64_t ticket = queue != nullptr ? tl_array_file_queue_new_ticket(queue) : 0;
    iostat_t *stats = nullptr;
    bool *flags = nullptr;
    // Queued requests may run at the same time, so each gets its own statistics and flag instead
    // of sharing the caller's. Both arrays must outlive the wait below.
    if (requests >= 2) {
        stats = static_cast<iostat_t *>(mem_alloc(sizeof(iostat_t) * (requests - 1)));
        flags = static_cast<bool *>(mem_alloc(sizeof(bool) * (requests - 1)));
    }
    errstack_t *error = nullptr;
    bool own_flag = consent;
    for (uwide r = 0; r < requests; ++r) {
        const uint32_t i = files[r];
        tl_array_file_t *file = tl_disk_array_get_file(array, i);
        uint64_t start = 0;
        uint64_t length = 0;
        uint8_t *memory = tl_disk_array_buffer_get_segment(buffer, i, &start, &length);
        TL_ASSERT(length != 0, "Length is 0.");
        uint64_t n = length;
        if (kind == io_kind::read) {
            // Bytes beyond the member's capacity are not read but zeroed.
            uint64_t capacity = tl_array_file_get_capacity_bytes(file);
            // With capacity 8192, start 4096 and length 8192, 4096 bytes are read and the
            // remaining 4096 zeroed.
            n = start >= capacity ? 0 : std::min(length, capacity - start);
            memset(memory + n, 0, length - n);
        }
        const bool last = r + 1 == requests;
        if (n == 0)
            continue;
        if (!last) {
            iostat_initialise(&stats[r]);
            flags[r] = consent;
            // The start need not fall on a block boundary, as the fix-up alignment can be smaller
            // than a block: with 4096-byte blocks, start 4608 becomes block 1, offset 512.
            if (kind == io_kind::read)
                tl_array_file_queue_read(queue, ticket, file, &stats[r], start / bs, start % bs, &flags[r], memory,
                                         n);
            else
                tl_array_file_queue_write(queue, ticket, file, &stats[r], start / bs, start % bs, memory, n);
        } else if (kind == io_kind::read) {
            error = tl_array_file_read_bytes(file, iostat, start / bs, static_cast<uint32_t>(start % bs), &own_flag,
                                             memory, n);
        } else {
            error = tl_array_file_write_bytes(file, iostat, start / bs, static_cast<uint32_t>(start % bs), memory, n);
        }
    }
    bool raised = own_flag && kind == io_kind::read;
    if (queue != nullptr) {
        // Waits even when this thread's own request failed, because the queued ones still use the
        // segment memory, `stats` and `flags`.
        errstack_t *queued = tl_array_file_queue_wait(queue, ticket);
        error = es_keep_first(queued, error);
        for (uwide r = 0; r + 1 < requests; ++r) {
            uint64_t start = 0;
            uint64_t length = 0;
            (void)tl_disk_array_buffer_get_segment(buffer, files[r], &start, &length);
            uint64_t capacity = tl_array_file_get_capacity_bytes(tl_disk_array_get_file(array, files[r]));
            if (kind == io_kind::read && start >= capacity)
                continue;  // never queued, statistics not initialised
            if (iostat != nullptr)
                iostat_accumulate(iostat, &stats[r]);
            iostat_finalise(&stats[r]);
            if (kind == io_kind::read && flags[r])
                raised = true;
        }
        mem_free(stats);
        mem_free(flags);
    }
    if (short_read != nullptr)
        *short_read = error == nullptr && raised;
    return error;
}

}  // namespace

errstack_t *tl_disk_array_read_buffer(tl_disk_array_t *array, iostat_t *iostat, tl_disk_array_buffer_t *buffer,
                                      bool *short_read) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    return run_io(array, iostat, buffer, short_read, io_kind::read);
}

errstack_t *tl_disk_array_write_buffer(tl_disk_array_t *array, iostat_t *iostat, tl_disk_array_buffer_t *buffer) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    tl_disk_array_buffer_check(buffer, TL_CHECK_LIGHT);
    uint64_t blocks = 0;
    for (uint32_t i = 0; i < buffer->file_count; ++i) {
        uint64_t start = 0;
        uint64_t length = 0;
        (void)tl_disk_array_buffer_get_segment(buffer, i, &start, &length);
        // Takes the furthest member end, rounded up to whole blocks. Ends of 3 and 2 blocks in two
        // members give 3, and growth is asked for logical block 3 x 2 = 6.
        if (length != 0)
            blocks = std::max(blocks, (start + length + buffer->block_size - 1) / buffer->block_size);
    }
    errstack_t *error = nullptr;
    if (blocks > 0)
        error = tl_disk_array_grow_for(array, iostat, blocks * tl_disk_array_get_file_count(array));
    if (error == nullptr)
        error = run_io(array, iostat, buffer, nullptr, io_kind::write);
    // Recounted after a failure too, since some members may already have been written.
    tl_disk_array_recount(array);
    return error;
}
