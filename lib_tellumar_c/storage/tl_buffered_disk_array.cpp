/*
 * Moves block ranges between callers and one disk array through disk array buffers. A write copies
 * the caller's blocks into a fresh buffer, and write_buffer then fixes up its edges from the
 * remembered fragments, writes it, and brings fragments and read cache up to date from that same
 * buffer. A cached read serves the leading blocks the cache holds and fetches the rest, with
 * read-ahead if the remainder is small enough, into a buffer that may become the new cache. Writes
 * and cached reads hold the view's mutex during their I/O; an uncached read neither looks at nor
 * changes the cache.
 */
#include "storage/tl_buffered_disk_array.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_array.h"
#include "storage/tl_disk_array_buffer.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "tl_buffered_disk_array";

namespace {

constexpr int32_t kRank = 0x7FFFFFFF;  // no rank
constexpr uwide kBufferAlignment = 4096;

// Points into the array's own storage, so a caller changes the entry in place.
tl_buffered_disk_array_fragment_t *fragment(const tl_buffered_disk_array_t *view, uint32_t i) {
    return static_cast<tl_buffered_disk_array_fragment_t *>(array_get(view->fragments, i));
}

// The caller holds the view's mutex; destroy is the exception, as it runs when no other thread may
// use the view. Clearing the pointer makes a second call harmless and tells cached reads that
// there is nothing to serve.
void drop_cache_locked(tl_buffered_disk_array_t *view) {
    if (view->cache != nullptr) {
        tl_disk_array_buffer_destroy(view->cache);
        view->cache = nullptr;
    }
}

// Copies `count` blocks from `first` out of `buffer` into `out`.
void copy_out(const tl_disk_array_buffer_t *buffer, uint64_t first, uint64_t count, uint32_t block_size,
              uint8_t *out) {
    // Each block is looked up on its own because neighbours in the logical range can lie in the
    // segments of different members, so one large memcpy would not do.
    for (uint64_t k = 0; k < count; ++k)
        memcpy(out + k * block_size, tl_disk_array_buffer_block(buffer, first + k), block_size);
}

// Brings every block of `cache` that lies, wholly or in part, in the written I/O range
// of a member up to date with what `written` put on disk: the blocks of the range and
// the padding written after them.
void refresh_cache(tl_disk_array_t *array, tl_disk_array_buffer_t *cache, const tl_disk_array_buffer_t *written,
                   uint32_t block_size) {
    uint64_t first = 0;
    uint32_t count = 0;
    tl_disk_array_buffer_get_range(cache, &first, &count);
    // Goes over the cached blocks, not the written ones, so the cost is bounded by the cache size
    // however large the write was.
    for (uint64_t l = first; l < first + count; ++l) {
        // From here on, positions are byte offsets within the member file, the unit in which the
        // segment's start and length are given.
        uint64_t at = 0;
        uint32_t member = tl_disk_array_locate_block(array, l, &at);
        uint64_t start = 0;
        uint64_t length = 0;
        const uint8_t *source = tl_disk_array_buffer_get_segment(written, member, &start, &length);
        // The overlap of the cached block and the written segment. With 8192-byte blocks, a block
        // at 8192 and a segment of 8192 bytes from 12288, lo is 12288 and hi is 16384: 4096 bytes
        // go from the segment's beginning to offset 4096 of the cached block.
        uint64_t lo = std::max(at, start);
        uint64_t hi = std::min(at + block_size, start + length);
        if (source == nullptr || lo >= hi)
            continue;
        memcpy(tl_disk_array_buffer_block(cache, l) + (lo - at), source + (lo - start), hi - lo);
    }
}

// Remembers, per member, the last aligned unit written and the bytes of it known.
void save_fragments(tl_buffered_disk_array_t *view, const tl_disk_array_buffer_t *written) {
    // Without a fix-up unit the fragments have no byte buffers to copy into.
    if (view->fixup == 0)
        return;
    for (uint32_t i = 0; i < view->file_count; ++i) {
        uint64_t start = 0;
        uint64_t length = 0;
        const uint8_t *source = tl_disk_array_buffer_get_segment(written, i, &start, &length);
        if (length == 0)
            continue;
        // Start of the unit that holds the last written byte. With fixup 4096, start 8192 and
        // length 5000, the last byte is 13191, unit is 12288 and known becomes 904. The -1 matters
        // when a segment ends on a boundary: 4096 bytes from 8192 give unit 8192 with all 4096
        // bytes known, not an empty unit at 12288.
        uint64_t unit = (start + length - 1) / view->fixup * view->fixup;
        // A fragment holds bytes from the very start of its unit. If the segment begins inside the
        // unit, those first bytes are not in it, so no fragment can be formed and the stored one
        // stays.
        if (unit < start)
            continue;
        uint64_t known = start + length - unit;
        TL_ASSERT(known <= view->fixup, "Must not copy more data than the fixup alignment size.");
        tl_buffered_disk_array_fragment_t *f = fragment(view, i);
        memcpy(f->bytes, source + (unit - start), known);
        f->offset = unit;
        f->length = known;
    }
}

// Writes the prepared buffer under the view's mutex and keeps fragments and cache in step.
errstack_t *write_buffer(tl_buffered_disk_array_t *view, iostat_t *iostat, uint32_t flags,
                         tl_disk_array_buffer_t *buffer) {
    // Takes over the buffer and destroys it on success and on failure, so the callers must not
    // touch it afterwards.
    const bool pad = (flags & TL_BUFFERED_DISK_ARRAY_PAD) != 0;
    // One lock spans fix-up, write and update. Were it released in between, another write could
    // replace the fragments this buffer was completed from, or the cache could take the two
    // writes' bytes in the wrong order.
    tl_mutex_lock(view->mutex);
    for (uint32_t i = 0; i < view->file_count; ++i) {
        const tl_buffered_disk_array_fragment_t *f = fragment(view, i);
        // Has to run before the write, since it completes the buffer with the bytes known from
        // earlier writes. A NULL pattern asks for no padding.
        tl_disk_array_buffer_fix_up(buffer, i, f->offset, f->bytes, f->length, pad ? view->pattern : nullptr,
                                    view->pattern_length);
    }
    if (pad)
        tl_disk_array_trim_padding(view->array, buffer);
    errstack_t *error = tl_disk_array_write_buffer(view->array, iostat, buffer);
    // After a failed write it is unknown which members took their part, so the cached blocks may
    // no longer match the disk.
    if (error != nullptr) {
        drop_cache_locked(view);
    } else {
        // Both updates read the buffer after fix-up and trimming, so they see the range that was
        // really written, which can be wider than the blocks the caller passed.
        save_fragments(view, buffer);
        if (view->cache != nullptr)
            refresh_cache(view->array, view->cache, buffer, tl_disk_array_get_block_size(view->array));
    }
    tl_mutex_unlock(view->mutex);
    tl_disk_array_buffer_destroy(buffer);
    return error;
}

// The read flag TL_BUFFERED_DISK_ARRAY_CACHE is refused here, alone or combined. Runs before a
// buffer is allocated.
void check_write_flags(const tl_buffered_disk_array_t *view, uint32_t flags) {
    TL_ASSERT(flags == 0 || flags == TL_BUFFERED_DISK_ARRAY_PAD, "Invalid flags value (%d).",
              static_cast<int>(flags));
    TL_ASSERT(flags == 0 || view->pattern != nullptr, "If padding, pad sequence must be non-NULL.");
}

}  // namespace

tl_buffered_disk_array_t *tl_buffered_disk_array_create(tl_disk_array_t *array, uint32_t cache_blocks,
                                                        uint32_t fixup) {
    tl_disk_array_check(array, TL_CHECK_LIGHT);
    const uint32_t n = tl_disk_array_get_file_count(array);
    auto *view = static_cast<tl_buffered_disk_array_t *>(mem_alloc(sizeof(tl_buffered_disk_array_t)));
    *view = tl_buffered_disk_array_t{};
    view->magic1 = TL_BUFFERED_DISK_ARRAY_MAGIC1;
    view->magic2 = TL_BUFFERED_DISK_ARRAY_MAGIC2;
    view->fixup = fixup;
    view->mutex = tl_mutex_create_printf(kRank, "Buffered disk array mutex (%s).",
                                         rope_get_string(tl_disk_array_get_prefix(array)));
    view->array = array;
    view->fragments = array_create_length(sizeof(tl_buffered_disk_array_fragment_t), n);
    for (uint32_t i = 0; i < n; ++i) {
        // Offset and length start at 0: nothing is known about a member's tail until the first
        // write through the view has been saved.
        tl_buffered_disk_array_fragment_t *f =
            static_cast<tl_buffered_disk_array_fragment_t *>(array_get(view->fragments, i));
        *f = tl_buffered_disk_array_fragment_t{0, 0, fixup != 0 ? static_cast<uint8_t *>(mem_alloc(fixup)) : nullptr};
    }
    view->cache_blocks = cache_blocks;
    view->file_count = n;
    return view;
}

void tl_buffered_disk_array_destroy(tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    // The mutex goes first, so no call on the view may be running or waiting any more.
    tl_mutex_destroy(view->mutex);
    drop_cache_locked(view);
    for (uint32_t i = 0; i < view->file_count; ++i)
        if (fragment(view, i)->bytes != nullptr)
            mem_free(fragment(view, i)->bytes);
    array_destroy(view->fragments);
    // Overwritten just before the record is freed, so that a check which still reads this memory
    // fails on the magics.
    view->magic1 = TL_BUFFERED_DISK_ARRAY_DEAD1;
    view->magic2 = TL_BUFFERED_DISK_ARRAY_DEAD2;
    mem_free(view);
}

void tl_buffered_disk_array_check(const tl_buffered_disk_array_t *view, uint32_t depth) {
    TL_ASSERT(view != nullptr, "Buffered disk array is NULL.");
    TL_ASSERT(view->magic1 == TL_BUFFERED_DISK_ARRAY_MAGIC1, "Buffered disk array MAG1.");
    TL_ASSERT(view->magic2 == TL_BUFFERED_DISK_ARRAY_MAGIC2, "Buffered disk array MAG2.");
    if (depth == TL_CHECK_LIGHT)
        return;
    tl_disk_array_check(view->array, depth);
    array_check(view->fragments, depth);
}

void tl_buffered_disk_array_set_padding(tl_buffered_disk_array_t *view, const void *pattern, uint32_t length) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    TL_ASSERT(pattern != nullptr, "Padding sequence must not be NULL.");
    TL_ASSERT(length != 0, "Sequence length must not be zero.");
    // Only the pointer is kept, and it is stored without the mutex, so set it before padded writes
    // start and not while one is running.
    view->pattern = static_cast<const uint8_t *>(pattern);
    view->pattern_length = length;
}

tl_disk_array_t *tl_buffered_disk_array_get_disk_array(const tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    return view->array;
}

errstack_t *tl_buffered_disk_array_read_blocks(tl_buffered_disk_array_t *view, iostat_t *iostat, uint32_t flags,
                                               uint64_t first, uint32_t count, bool *short_read, void *buffer) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    TL_ASSERT(flags == 0 || flags == TL_BUFFERED_DISK_ARRAY_CACHE, "Invalid flags value (%d).",
              static_cast<int>(flags));
    TL_ASSERT(short_read != nullptr && (buffer != nullptr || count == 0), "Invalid arguments.");
    const bool cached = flags == TL_BUFFERED_DISK_ARRAY_CACHE;
    const uint32_t block_size = tl_disk_array_get_block_size(view->array);
    auto *out = static_cast<uint8_t *>(buffer);
    // Held until the end of the read, disk I/O included: the cache that is searched, dropped and
    // replaced below must not change meanwhile. Another cached read or a write waits for it.
    if (cached)
        tl_mutex_lock(view->mutex);

    uint32_t done = 0;
    if (cached && view->cache != nullptr) {
        // Only a leading stretch counts as a hit; cached blocks behind the first miss are read
        // from disk again. With blocks 100 to 107 cached, a read of 8 from 104 takes 104 to 107
        // here and leaves 108 to 111.
        while (done < count && tl_disk_array_buffer_contains(view->cache, first + done)) {
            memcpy(out + uwide{done} * block_size, tl_disk_array_buffer_block(view->cache, first + done), block_size);
            ++done;
        }
    }
    errstack_t *error = nullptr;
    // Also taken for a count of 0, which therefore does no I/O.
    if (done == count) {
        *short_read = false;
    } else {
        const uint64_t rest_first = first + done;
        const uint32_t rest = count - done;
        // Refills only when the remainder fits in the cache size. With cache_blocks 8 and 4 blocks
        // left from 108, span is 8 and 108 to 115 are read. A larger remainder is read exactly,
        // and the present cache stays.
        const bool refill = cached && view->cache_blocks >= rest;
        const uint32_t span = refill ? view->cache_blocks : rest;
        // Dropped before the new buffer is made, so the two are not held in memory together. If
        // the read then fails, the view is left without a cache.
        if (refill)
            drop_cache_locked(view);
        tl_disk_array_buffer_t *in =
            tl_disk_array_buffer_create_for_read(view->array, rest_first, span, kBufferAlignment, view->fixup);
        error = tl_disk_array_read_buffer(view->array, iostat, in, short_read);
        // Copies the blocks asked for, not the read-ahead, so the caller's buffer needs room for
        // `count` blocks only.
        if (error == nullptr)
            copy_out(in, rest_first, rest, block_size, out + uwide{done} * block_size);
        // A cache whose read failed or came back short is not kept: later hits would hand
        // out its zero-filled bytes without the short-read flag.
        if (refill && error == nullptr && !*short_read)
            view->cache = in;
        else
            tl_disk_array_buffer_destroy(in);
    }
    if (cached)
        tl_mutex_unlock(view->mutex);
    TL_ASSERT(error == nullptr || !*short_read,
              "tl_buffered_disk_array_read_blocks() cannot return a short read and an error at the same time.");
    return error;
}

errstack_t *tl_buffered_disk_array_write_blocks(tl_buffered_disk_array_t *view, iostat_t *iostat, uint32_t flags,
                                                uint64_t first, uint32_t count, const void *data) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    check_write_flags(view, flags);
    TL_ASSERT(data != nullptr || count == 0, "Invalid arguments.");
    // Returns before a buffer would be created for an empty range.
    if (count == 0)
        return nullptr;
    const uint32_t block_size = tl_disk_array_get_block_size(view->array);
    tl_disk_array_buffer_t *buffer =
        tl_disk_array_buffer_create(view->array, first, count, kBufferAlignment, view->fixup);
    const auto *in = static_cast<const uint8_t *>(data);
    // Copied before the mutex is taken, so other threads wait only for fix-up and I/O. Widening k
    // keeps the product from wrapping in 32 bits: block 600000 of 8192 bytes lies beyond 4 GiB.
    for (uint32_t k = 0; k < count; ++k)
        memcpy(tl_disk_array_buffer_block(buffer, first + k), in + uwide{k} * block_size, block_size);
    return write_buffer(view, iostat, flags, buffer);
}

errstack_t *tl_buffered_disk_array_write_vector(tl_buffered_disk_array_t *view, iostat_t *iostat, uint32_t flags,
                                                uint64_t first, const tl_buffered_disk_array_piece_t *pieces,
                                                uwide piece_count) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    check_write_flags(view, flags);
    TL_ASSERT(pieces != nullptr || piece_count == 0, "Invalid arguments.");
    // Summed in 64 bits, so that pieces which together exceed the 32-bit block count of a buffer
    // are caught by the assertion below and not cut off by the cast.
    uint64_t total = 0;
    for (uwide p = 0; p < piece_count; ++p) {
        TL_ASSERT(pieces[p].data != nullptr || pieces[p].blocks == 0, "Invalid arguments.");
        total += pieces[p].blocks;
    }
    TL_ASSERT(total <= UINT32_MAX, "Invalid arguments.");
    if (total == 0)
        return nullptr;
    const uint32_t block_size = tl_disk_array_get_block_size(view->array);
    tl_disk_array_buffer_t *buffer =
        tl_disk_array_buffer_create(view->array, first, static_cast<uint32_t>(total), kBufferAlignment, view->fixup);
    // Runs on across the pieces while k restarts for each: pieces of 3 and 2 blocks written from
    // block 10 land in 10 to 12 and 13 to 14. A piece of 0 blocks may have NULL data, as it is
    // never read.
    uint64_t copied = 0;
    for (uwide p = 0; p < piece_count; ++p) {
        const auto *in = static_cast<const uint8_t *>(pieces[p].data);
        for (uint32_t k = 0; k < pieces[p].blocks; ++k, ++copied)
            memcpy(tl_disk_array_buffer_block(buffer, first + copied), in + uwide{k} * block_size, block_size);
    }
    TL_ASSERT(copied == total, "Must iterate over each block.");
    return write_buffer(view, iostat, flags, buffer);
}

errstack_t *tl_buffered_disk_array_flush(tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    // Needs no mutex, as the view holds back no written data: each write has reached the disk
    // array by the time it returns.
    return tl_disk_array_flush(view->array);
}

uwide tl_buffered_disk_array_memory_size(tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    tl_mutex_lock(view->mutex);
    uwide total = view->cache != nullptr ? tl_disk_array_buffer_memory_size(view->cache) : 0;
    // Fragment buffers are counted as one fix-up unit per member, which is how create allocated
    // them; with fixup 0 this term is 0. The underlying disk array is not included.
    total += uwide{view->file_count} * view->fixup + array_memory_size(view->fragments) +
             sizeof(tl_buffered_disk_array_t);
    tl_mutex_unlock(view->mutex);
    return total;
}

void tl_buffered_disk_array_drop_cache(tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    tl_mutex_lock(view->mutex);
    drop_cache_locked(view);
    tl_mutex_unlock(view->mutex);
}

uint64_t tl_buffered_disk_array_get_capacity(tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_check(view, TL_CHECK_LIGHT);
    // The view's mutex is not needed, since the disk array guards its capacity with its own.
    return tl_disk_array_get_capacity(view->array);
}
