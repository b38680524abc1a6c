// Index cycles: whole-cycle, run and bucket I/O on the index data array, and cycle
// buffers.
#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob_budget.h"
#include "engine/sq_error.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "index/sq_cycle.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cycle";

namespace {

// A short read inside the data means the file was cut short: the zeros read stand.
void note_short_read(log_t *log, bool short_read) {
    // A short read is only logged, never returned as an error, so the caller carries on with a
    // cycle or bucket that may be partly zero.
    if (short_read)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Index file appears to have been truncated.");
}

// Blocks at or past the array's capacity have never been written: they read as zeros.
bool beyond_capacity(tl_disk_array_t *array, uint64_t block) {
    // Blocks are numbered from 0, so equality already counts as beyond: with a capacity of 10,
    // block 9 is the last one read from the array and block 10 is answered with zeros.
    return block >= sq_wrap_disk_array_get_capacity(array);
}

}  // namespace

// Fills `cycle`, which needs room for sq_cycle_get_size(settings) bytes, from block `number`. A
// cycle past the capacity is no error: it comes back as zeros that went through the same header
// step as a stored one. After an error the contents must not be used, as that step has not run.
errstack_t *sq_cycle_read(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats, const sq_settings *settings,
                          sq_cycle_t *cycle, uint32_t number) {
    TL_ASSERT(cycle != nullptr, "Cycle is NULL.");
    const uint64_t start = tl_metrics_c_now();
    bool short_read = true;
    uint64_t bytes = 0;
    sq_statistics_add(stats, log, SQ_STAT_CYCLE_READ_COUNT, 1);
    if (beyond_capacity(array, number)) {
        // Cleared by hand because no read runs on this path to set it; left true, every cycle past
        // the capacity would log the truncation warning.
        short_read = false;
        std::memset(cycle, 0, sq_cycle_get_size(settings));
    } else if (errstack_t *error =
                   sq_wrap_disk_array_read_blocks(stats, log, array, number, 1, &short_read, cycle, &bytes)) {
        es_push(error, "Error reading index cycle %u.", number);
        return error;
    }
    // Failed reads have returned by now, so they count in SQ_STAT_CYCLE_READ_COUNT but leave no
    // time in the metric.
    tl_metrics_c_record("index cycle read", start);
    note_short_read(log, short_read);
    sq_cycle_fix_header(settings, cycle, number);
    return nullptr;
}

// The target block is the number held in the cycle itself, not a parameter, so that number must be
// right before the call or a different cycle gets overwritten.
errstack_t *sq_cycle_write(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats, const sq_cycle_t *cycle) {
    TL_ASSERT(cycle != nullptr, "Cycle is NULL.");
    const uint64_t start = tl_metrics_c_now();
    const uint32_t number = sq_cycle_get_number(cycle);
    uint64_t grown = 0;
    sq_statistics_add(stats, log, SQ_STAT_CYCLE_WRITE_COUNT, 1);
    if (errstack_t *error = sq_wrap_disk_array_write_blocks(stats, log, array, number, 1, cycle, &grown)) {
        es_push(error, "Error writing index cycle %u.", number);
        return error;
    }
    sq_statistics_add(stats, log, SQ_STAT_DISK, static_cast<int64_t>(grown));
    tl_metrics_c_record("index cycle write", start);
    return nullptr;
}

// Reads one bucket without the rest of its cycle; `k` counts buckets from 0. Statistics and budget
// are charged up front, so a failed read, or one answered with zeros past the capacity, costs the
// same as one from disk.
errstack_t *sq_cycle_read_bucket(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats, sq_blob_budget_t *budget,
                                 uint8_t *bucket, uint32_t number, uint32_t k) {
    bool short_read = true;
    sq_statistics_add(stats, log, SQ_STAT_BUCKET_READ_COUNT, 1);
    sq_blob_budget_charge(budget, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS);
    // The + 1 skips the bucket-sized space at the start of the block: with 512-byte buckets, k = 0
    // lies at offset 512 and k = 3 at 2048. sq_cycle_write_bucket must use the same formula.
    const auto offset = static_cast<uint32_t>((uint64_t{k} + 1) * SQ_CYCLE_BUCKET_SIZE);
    if (beyond_capacity(array, number)) {
        short_read = false;
        std::memset(bucket, 0, SQ_CYCLE_BUCKET_SIZE);
    } else if (errstack_t *error = sq_wrap_disk_array_read_partial(stats, log, array, number, offset, &short_read,
                                                                   bucket, SQ_CYCLE_BUCKET_SIZE)) {
        es_push(error, "Error reading bucket in index cycle %u.", number);
        return error;
    }
    note_short_read(log, short_read);
    // Also runs on a zero-filled bucket, so callers get the same form from both paths.
    sq_cycle_bucket_normalise(bucket);
    return nullptr;
}

// Writes `bucket` as given, without the normalising done on reading. Unlike a whole-cycle write it
// adds nothing to SQ_STAT_DISK.
errstack_t *sq_cycle_write_bucket(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats, const uint8_t *bucket,
                                  uint32_t number, uint32_t k) {
    sq_statistics_add(stats, log, SQ_STAT_BUCKET_WRITE_COUNT, 1);
    const auto offset = static_cast<uint32_t>((uint64_t{k} + 1) * SQ_CYCLE_BUCKET_SIZE);
    if (errstack_t *error =
            sq_wrap_disk_array_write_partial(stats, log, array, number, offset, bucket, SQ_CYCLE_BUCKET_SIZE)) {
        es_push(error, "Error writing bucket in index cycle %u.", number);
        return error;
    }
    return nullptr;
}

// Reads cycles first to first + count - 1 into slots 0 to count - 1, the stored part with a single
// call. The whole run adds 1 to the read count, however long it is.
errstack_t *sq_cycle_read_run(tl_buffered_disk_array_t *view, log_t *log, sq_statistics_t *stats,
                              const sq_settings *settings, sq_cycle_buffer_t *buffer, uint32_t first, uint32_t count) {
    sq_cycle_buffer_check(buffer);
    TL_ASSERT(count <= buffer->capacity, "Cycle buffer is not large enough.");
    bool short_read = true;
    sq_statistics_add(stats, log, SQ_STAT_CYCLE_READ_COUNT, 1);
    // Cycles past the capacity have never been written and read as zeros.
    const uint64_t capacity = sq_wrap_buffered_disk_array_get_capacity(view);
    // The part of the run below the capacity. With capacity 10, first 8 and count 4, stored is 2:
    // slots 0 and 1 are read, slots 2 and 3 zeroed. Testing capacity > first before subtracting
    // keeps the unsigned difference from wrapping.
    const auto stored = static_cast<uint32_t>(capacity > first ? std::min<uint64_t>(count, capacity - first) : 0);
    // A reused buffer may still hold cycles of an earlier run in these slots, so they have to be
    // cleared.
    std::memset(buffer->data + stored * buffer->cycle_bytes, 0, (count - stored) * buffer->cycle_bytes);
    if (stored == 0) {
        short_read = false;
    } else if (errstack_t *error = sq_wrap_buffered_disk_array_read_blocks(stats, log, view, 0, first, stored,
                                                                           &short_read, buffer->data)) {
        es_push(error, "Error reading %u index cycles starting at cycle %u.", count, first);
        return error;
    }
    note_short_read(log, short_read);
    // Covers the zeroed slots as well, passing each its own cycle number.
    for (uint32_t i = 0; i < count; ++i)
        sq_cycle_fix_header(settings, sq_cycle_buffer_get(buffer, i), first + i);
    return nullptr;
}

// Slots go to blocks by position, slot i to cycle first + i. The numbers inside the cycles are not
// consulted, so the caller must have filled the buffer in order and without gaps.
errstack_t *sq_cycle_write_run(tl_buffered_disk_array_t *view, log_t *log, sq_statistics_t *stats,
                               sq_cycle_buffer_t *buffer, uint32_t first, uint32_t count) {
    sq_cycle_buffer_check(buffer);
    TL_ASSERT(count <= buffer->capacity, "Cycle buffer is not large enough.");
    uint64_t grown = 0;
    sq_statistics_add(stats, log, SQ_STAT_CYCLE_WRITE_COUNT, 1);
    if (errstack_t *error =
            sq_wrap_buffered_disk_array_write_blocks(stats, log, view, 0, first, count, buffer->data, &grown)) {
        es_push(error, "Error writing %u index cycles starting at cycle %u.", count, first);
        return error;
    }
    sq_statistics_add(stats, log, SQ_STAT_DISK, static_cast<int64_t>(grown));
    return nullptr;
}

// Writes the first `count` slots in ascending cycle number, whatever their order in the buffer:
// numbers 7, 3, 5 are written as 3, 5, 7. Each pass scans for the lowest number not yet written,
// so the slots are never moved, at the price of count * count comparisons.
errstack_t *sq_cycle_write_sorted(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats,
                                  sq_cycle_buffer_t *buffer, uint64_t count) {
    sq_cycle_buffer_check(buffer);
    TL_ASSERT(count <= buffer->capacity, "Cycle buffer is not large enough.");
    // Tells "nothing written yet" from "cycle 0 written"; with `last` alone, number <= last would
    // shut out cycle 0 in the first pass.
    bool any = false;
    uint32_t last = 0;
    for (uint64_t step = 0; step < count; ++step) {
        const sq_cycle_t *next = nullptr;
        for (uint64_t i = 0; i < count; ++i) {
            const sq_cycle_t *cycle = sq_cycle_buffer_get(buffer, i);
            const uint32_t number = sq_cycle_get_number(cycle);
            // Passes over numbers already written and those no lower than the best so far. Of two
            // slots with the same number the earlier one is chosen, and the later one is then
            // skipped by number <= last.
            if ((any && number <= last) || (next != nullptr && number >= sq_cycle_get_number(next)))
                continue;
            next = cycle;
        }
        // Happens when numbers repeat: 4, 4, 2 writes 2, then the first 4, and the third pass
        // finds nothing.
        if (next == nullptr)
            break;
        // No text is pushed here since sq_cycle_write already names the cycle. Cycles with lower
        // numbers stay written.
        if (errstack_t *error = sq_cycle_write(array, log, stats, next))
            return error;
        last = sq_cycle_get_number(next);
        any = true;
    }
    return nullptr;
}

// ---- Cycle buffers ---------------------------------------------------------------------

errstack_t *sq_cycle_buffer_create(log_t *, const char *reference, const sq_settings *settings, uint64_t count,
                                   sq_cycle_buffer_t **out) {
    *out = nullptr;
    const uint64_t cycle_bytes = sq_cycle_get_size(settings);
    const uint64_t total = cycle_bytes * count;
    void *data = total == 0 ? nullptr : mem_aligned_try_alloc_large(total, SQ_CYCLE_BUCKET_SIZE);
    // `*out` is still NULL and the buffer object is not yet allocated, so there is nothing to
    // undo.
    if (total != 0 && data == nullptr)
        return sq_error_out_of_memory(reference, false, total);
    if (data != nullptr)
        std::memset(data, 0, total);
    auto *buffer = new sq_cycle_buffer_t{};
    buffer->magic1 = SQ_CYCLE_BUFFER_MAGIC1;
    buffer->cycle_bytes = cycle_bytes;
    buffer->capacity = count;
    buffer->data = static_cast<uint8_t *>(data);
    buffer->magic2 = SQ_CYCLE_BUFFER_MAGIC2;
    *out = buffer;
    return nullptr;
}

// The result points into the buffer's own memory: it must not be freed, and it ends with
// sq_cycle_buffer_destroy.
sq_cycle_t *sq_cycle_buffer_get(sq_cycle_buffer_t *buffer, uint64_t i) {
    sq_cycle_buffer_check(buffer);
    TL_ASSERT(i < buffer->capacity, "Request for cycle at index %llu, but buffer only has room for %llu.",
              static_cast<unsigned long long>(i), static_cast<unsigned long long>(buffer->capacity));
    return reinterpret_cast<sq_cycle_t *>(buffer->data + i * buffer->cycle_bytes);
}

// Accepts NULL, so cleanup paths may call it without a test. The check comes before the free, so a
// wrong pointer is caught by its magics first.
void sq_cycle_buffer_destroy(sq_cycle_buffer_t *buffer) {
    if (buffer == nullptr)
        return;
    sq_cycle_buffer_check(buffer);
    mem_aligned_free(buffer->data);
    buffer->data = nullptr;
    buffer->magic1 = SQ_CYCLE_BUFFER_DEAD1;
    buffer->magic2 = SQ_CYCLE_BUFFER_DEAD2;
    delete buffer;
}

void sq_cycle_buffer_check(const sq_cycle_buffer_t *buffer) {
    TL_ASSERT(buffer != nullptr, "Cycle buffer is NULL.");
    TL_ASSERT(buffer->magic1 == SQ_CYCLE_BUFFER_MAGIC1, "Cycle buffer magic 1.");
    TL_ASSERT(buffer->magic2 == SQ_CYCLE_BUFFER_MAGIC2, "Cycle buffer magic 2.");
    TL_ASSERT(buffer->data != nullptr, "Cycle buffer has no buffer.");
}
