/*
 * Rebuilds a damaged disk heap's bookkeeping from the data in its file. It tests block boundaries
 * for the signature of an initial data list, follows the chain and marks the blocks of kept chains
 * in a bitmap, of which one run is in memory and the others in side files. Blocks left unmarked
 * are freed, then the free list and header are written. Calls go create, start, process until it
 * returns true, finalise, destroy; several threads may process at once, scanning outside the mutex
 * that guards the shared segments, batch, bitmap and counters. The closing scan function works
 * without a repair object.
 */
#include "storage/tl_disk_heap_repair.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_progress.h"
#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_bitmap.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_disk_heap_internal.h"
#include "storage/tl_file_parallel.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "tl_disk_heap_repair";

namespace {

using tl_dheap::get32;
using tl_dheap::HEADER;
using tl_dheap::recode;
using tl_dheap::ull;

constexpr uint64_t SIGNATURE_BYTES = tl_dheap::SPAN_HEADER + tl_dheap::LIST_HEADER;  // 72

// The format must consume exactly one ull. A null log drops the message, and `error` stays with
// the caller, who still has to destroy it.
void log_error(log_t *log, log_level level, errstack_t *error, const char *format, ull value) TL_PRINTF(4, 0);
void log_error(log_t *log, log_level level, errstack_t *error, const char *format, ull value) {
    if (log != nullptr)
        log_printf_error_stack(log, level, error, AS_MODULE, "", __LINE__, format, value);
}

// Span header, data-list header of an initial data list, and their end words.
bool first_span_signature(const uint8_t *p) {
    using namespace tl_dheap;
    // Reads bytes 0 to 71 of `p`, so callers first make sure that SIGNATURE_BYTES are there. All
    // four words have to match, because user data at a block boundary could equal one of them by
    // chance.
    return get32(p) == SPAN_MAGIC && get32(p + SPAN_HEADER - 4) == END_MARKER &&
           get32(p + SPAN_HEADER) == LIST_MAGIC_INITIAL && get32(p + SPAN_HEADER + LIST_HEADER - 4) == LIST_END_INITIAL;
}

// Logs `error` after the formatted text; nothing without a log.
void log_with_error(log_t *log, log_level level, errstack_t *error, const char *format, ...) TL_PRINTF(4, 5);
void log_with_error(log_t *log, log_level level, errstack_t *error, const char *format, ...) {
    if (log == nullptr)
        return;
    // Longer messages are cut to 511 characters by vsnprintf. The finished text is then passed
    // through "%s", so a percent sign in it is not taken as a format again.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_printf_error_stack(log, level, error, AS_MODULE, "", __LINE__, "%s", text);
}

// For clean-up steps whose failure must not replace the result that the caller is about to return.
void destroy_quietly(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

// A failure is dropped here; tl_disk_heap_repair_start deletes leftover files of the same name
// before it creates new ones.
void delete_bitmap_files(const tl_disk_heap_repair_t *repair) {
    destroy_quietly(tl_disk_bitmap_delete_files(rope_get_string(repair->bitmap_name)));
}

// The full check; the caller holds the mutex.
void check_full(const tl_disk_heap_repair_t *repair) {
    tl_disk_heap_repair_check(repair);
    // The in-memory run exists exactly while the state is 1. Start and finalise change both under
    // one hold of the mutex, so no other thread can see them disagree.
    TL_ASSERT((repair->run_bitmap != nullptr) == (repair->state == 1),
              "NULL bitmap object when disk heap is corrupt and need rebuild.");
    if (repair->state != 1)
        return;
    TL_ASSERT(tl_disk_heap_is_readable(repair->heap), "Repair started but heap is not repairable.");
    TL_ASSERT(repair->run_length < UINT64_MAX, "Disk bitmap run length is too large.");
    TL_ASSERT(repair->disk_bitmap != nullptr, "Must have a disk bitmap object.");
    TL_ASSERT(repair->run_bitmap != nullptr, "Bitmap object is NULL.");
    TL_ASSERT(tl_bitmap_size(repair->run_bitmap) == repair->run_length, "Bitmap bit count inconsistent.");
    TL_ASSERT(tl_disk_bitmap_get_run_bits(repair->disk_bitmap) == repair->run_length,
              "Bitmap bit count inconsistent from disk bitmap run length.");
}

// Makes run r the one in memory (mutex held).
errstack_t *select_run(tl_disk_heap_repair_t *repair, uint64_t r) {
    // Word 23 counts requests for a run, word 24 the requests that had to change runs, and word 25
    // the changes that read a run back from disk.
    repair->statistics[23] += 1;
    if (r == repair->current_run)
        return nullptr;
    repair->statistics[24] += 1;
    uint64_t grown = 0;
    // The outgoing run must reach the disk before its buffer is reused, or the marks made in it
    // since it was loaded would be lost and their blocks later freed as unused.
    errstack_t *error = recode(tl_disk_bitmap_write_run(repair->disk_bitmap, repair->run_bitmap, repair->current_run,
                                                        repair->io, &grown),
                               TL_DISK_HEAP_ERROR_WRITE);
    if (error != nullptr)
        return error;
    // A run beyond the disk bitmap's count has nothing stored yet, so it starts out all clear
    // instead of being read.
    if (r < tl_disk_bitmap_get_run_count(repair->disk_bitmap)) {
        repair->statistics[25] += 1;
        error = recode(tl_disk_bitmap_read_run(repair->disk_bitmap, repair->run_bitmap, r, repair->io, nullptr, &grown),
                       TL_DISK_HEAP_ERROR_READ);
        if (error != nullptr)
            return error;
    } else {
        tl_bitmap_clear_all(repair->run_bitmap);
    }
    // Set only once the buffer really holds run r, since the next change of run writes the buffer
    // back under this number.
    repair->current_run = r;
    return nullptr;
}

// Compares instead of subtracting: the difference of two 64-bit addresses does not fit the int
// result.
int compare_records(const void *a, const void *b) {
    uint64_t x = static_cast<const tl_disk_heap_span_record_t *>(a)->address;
    uint64_t y = static_cast<const tl_disk_heap_span_record_t *>(b)->address;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Marks the batch's spans in the bitmap and counts them (mutex held).
errstack_t *process_batch(tl_disk_heap_repair_t *repair, log_t *log) {
    uwide n = array_get_length(repair->batch);
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Handle recovered disk blocks in %llu spans in bitmap.",
                        static_cast<ull>(n));
    repair->statistics[0] += n;
    // Sorting by address groups the spans of one bitmap run together, so select_run writes and
    // reads runs less often. It also keeps the address differences taken below from wrapping under
    // zero.
    array_sort(repair->batch, compare_records);
    const uint64_t b = repair->block_size;
    errstack_t *error = nullptr;
    for (uwide i = 0; i < n && error == nullptr; ++i) {
        const auto *record = static_cast<const tl_disk_heap_span_record_t *>(array_get(repair->batch, i));
        log_printf_optional(log, LOG_LEVEL_DEBUG_1, AS_MODULE,
                            "Disk heap repair recovered %llu disk blocks from address %llu.",
                            static_cast<ull>(record->blocks), static_cast<ull>(record->address));
        if (i > 0) {
            const auto *previous = static_cast<const tl_disk_heap_span_record_t *>(array_get(repair->batch, i - 1));
            uint64_t d = record->address - previous->address;
            repair->statistics[11] += d;
            repair->statistics[12] += d * d;
        }
        // Block numbers count from the end of the file header, so the block at address HEADER is
        // number 0. free_range does the reverse calculation.
        uint64_t g = (record->address - HEADER) / b;
        uint64_t left = record->blocks;
        // A span may cross run boundaries and is then marked in pieces. With runs of 1000 bits, a
        // span of 25 blocks at block 990 sets bits 990 to 999 of run 0, then continues at block
        // 1000 and sets bits 0 to 14 of run 1.
        while (left > 0 && error == nullptr) {
            error = select_run(repair, g / repair->run_length);
            if (error != nullptr)
                break;
            uint64_t bit = g % repair->run_length;
            uint64_t count = std::min(left, repair->run_length - bit);
            tl_bitmap_set_range(repair->run_bitmap, bit, count);
            g += count;
            left -= count;
        }
        // A data list can take several spans, and just those flagged has_header count as a list.
        // The lowest such address, initial or subsequent, ends up as the heap's first_data_list.
        if (record->has_header) {
            repair->lowest_first_span = std::min(repair->lowest_first_span, record->address);
            if (record->initial)
                repair->initial_data_lists += 1;
            else
                repair->subsequent_data_lists += 1;
        }
        repair->recovered_data_bytes += record->data_bytes;
        repair->recovered_blocks += record->blocks;
    }
    // The batch is emptied on failure as well. The error ends the repair, so the spans not yet
    // marked are not needed again.
    array_clear(repair->batch);
    return error;
}

// Maps the span count of one chain to its word in `statistics`, from 1 to 10. For 300 spans the
// first threshold reached is 256 at index 1, giving word 9, which log_statistics prints as bucket
// 8 (256 to 511).
uint32_t histogram_word(uint64_t spans) {
    static const uint64_t thresholds[] = {512, 256, 128, 64, 32, 16, 8, 4};
    for (uint32_t i = 0; i < 8; ++i)
        if (spans >= thresholds[i])
            return 10 - i;
    return spans == 3 ? 2 : 1;
}

// Tells damage inside one chain, which costs just that chain, from errors that end the repair. The
// caller code belongs to the first group because link addresses come from the file, so a bad
// address there is bad data. Read errors join it only when they are tolerated.
bool recoverable(const errstack_t *error, bool tolerate) {
    int32_t code = es_get_code(error);
    return code == TL_DISK_HEAP_ERROR_STRUCTURE || code == TL_DISK_HEAP_ERROR_DATA ||
           code == TL_DISK_HEAP_ERROR_CALLER || (code == TL_DISK_HEAP_ERROR_READ && tolerate);
}

// Compares with the address of every span recorded so far, not just the list heads, so a link back
// into any part of the chain is noticed. Without this check a circular chain would be followed
// forever.
bool address_in(const array_t *records, uint64_t address) {
    uwide n = array_get_length(records);
    for (uwide i = 0; i < n; ++i)
        if (static_cast<const tl_disk_heap_span_record_t *>(array_get(records, i))->address == address)
            return true;
    return false;
}

// Recovers the chain starting at `address`; damage is logged and skipped. A first data
// list that fails only its checksum is what a crash leaves when it was being rewritten
// in place: the chain is kept (its later data lists are whole), and the callback gets
// no data for it.
errstack_t *recover_chain(tl_disk_heap_repair_t *repair, log_t *log, uint64_t address) {
    tl_disk_heap_t *heap = repair->heap;
    // Spans are gathered privately and join the shared batch only after the whole chain was read
    // and kept. A chain that breaks halfway therefore marks nothing, and its blocks are freed in
    // the end.
    array_t *records = array_create(sizeof(tl_disk_heap_span_record_t));
    uint8_t *first_data = nullptr;
    uint64_t first_length = 0, first_linked = 0;
    bool torn = false;
    errstack_t *error = nullptr;
    uint64_t current = address;
    bool first = true;
    // A link of 0 ends the chain. Each pass reads one data list, which adds its spans to `records`
    // and yields the address of the next.
    while (current != 0 && error == nullptr) {
        if (address_in(records, current)) {
            error = es_create(TL_DISK_HEAP_ERROR_DATA, "Linked data list address %llu is already in use.",
                              static_cast<ull>(current));
            break;
        }
        uint8_t *data = nullptr;
        uint64_t length = 0, linked = 0;
        error = tl_disk_heap_read_recording(heap, log, current, &data, &length, &linked, records,
                                            first ? &torn : nullptr);
        if (error != nullptr)
            break;
        // The first list's data is held until the callback has seen it. Later lists are read for
        // their spans and links, so their data is freed at once.
        if (first) {
            first_data = data;
            first_length = length;
            first_linked = linked;
            first = false;
        } else {
            mem_free(data);
        }
        current = linked;
    }
    if (error != nullptr) {
        mem_free(first_data);
        array_destroy(records);
        // An error that is not recoverable goes up to the caller and stops the repair; any other
        // is logged and destroyed, and null lets the scan go on to the next block.
        if (!recoverable(error, repair->tolerate_read_errors))
            return error;
        log_error(log, LOG_LEVEL_INFORMATION, error,
                  "Disk heap encountered a stream at address %llu that it could not recover.",
                  static_cast<ull>(address));
        es_destroy(error);
        return nullptr;
    }
    if (torn)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Disk heap repair found the initial data list at address %llu failing its checksum "
                            "with its structure whole; its chain is kept.",
                            static_cast<ull>(address));
    bool keep = true;
    // Runs without the mutex, so scanning threads can be inside the callback at the same time. The
    // block points into `first_data`, which is freed right after the call, so a callback that
    // needs the bytes later has to copy them. Without a callback every readable chain is kept.
    if (repair->callback != nullptr) {
        block_t block{first_data, first_length};
        error = repair->callback(repair->user, &keep, torn ? nullptr : &block, address, first_linked, heap, log);
    }
    mem_free(first_data);
    // A chain the callback declines is dropped here: its blocks stay unmarked and are freed by
    // free_unmarked.
    if (error == nullptr && keep) {
        tl_mutex_lock(repair->mutex);
        uwide spans = array_get_length(records);
        repair->statistics[histogram_word(spans)] += 1;
        // The batch is shared by all scanning threads. Whichever thread fills it to the threshold
        // processes it under the mutex, bitmap I/O included, so the others wait meanwhile; what
        // remains below the threshold is left for finish.
        array_append_array(records, repair->batch);
        if (array_get_length(repair->batch) >= repair->batch_threshold)
            error = process_batch(repair, log);
        tl_mutex_unlock(repair->mutex);
    }
    array_destroy(records);
    return error;
}

// Reads `length` bytes at `position`, block by block after a failed whole read when
// read errors are tolerated (unreadable blocks become zeros).
errstack_t *read_range(tl_disk_heap_repair_t *repair, log_t *log, uint64_t position, uint64_t length,
                       uint8_t **out) {
    errstack_t *error = tl_disk_heap_read_raw(repair->heap, log, position, length, out, nullptr);
    // Success leaves by this line too, with `*out` filled by the read. Only a read error under
    // tolerance goes on to the block-by-block attempt.
    if (error == nullptr || es_get_code(error) != TL_DISK_HEAP_ERROR_READ || !repair->tolerate_read_errors)
        return error;
    log_with_error(log, LOG_LEVEL_WARNING, error,
                           "Disk heap encountered errors reading %llu bytes from disk address %llu.",
                           static_cast<ull>(length), static_cast<ull>(position));
    es_destroy(error);
    auto *buffer = static_cast<uint8_t *>(mem_alloc(length));
    const uint64_t b = repair->block_size;
    // Reading block by block limits the loss to the blocks that fail, whereas the single large
    // read lost the whole range.
    for (uint64_t at = 0; at < length; at += b) {
        uint64_t n = std::min(b, length - at);
        uint8_t *piece = nullptr;
        error = tl_disk_heap_read_raw(repair->heap, log, position + at, n, &piece, nullptr);
        if (error == nullptr) {
            memcpy(buffer + at, piece, n);
            mem_free(piece);
            continue;
        }
        TL_ASSERT(es_get_code(error) == TL_DISK_HEAP_ERROR_READ, "Can only have IO error here, not address error.");
        log_with_error(log, LOG_LEVEL_WARNING, error,
                               "Disk heap repair encountered an error reading the block at disk address %llu (%u "
                               "bytes).",
                               static_cast<ull>(position + at), static_cast<unsigned>(n));
        es_destroy(error);
        // The failed block has to be filled, since the scan tests every block boundary in the
        // buffer and must not meet whatever the allocation held before.
        memset(buffer + at, 0, n);
    }
    *out = buffer;
    return nullptr;
}

// Scans one stretch of a segment from `position`, without the mutex. Chains found here may lead
// anywhere in the file, because recover_chain reads through the heap and not from this buffer.
// Subsequent data lists do not match the signature, so a chain is entered from its initial list.
errstack_t *scan_segment(tl_disk_heap_repair_t *repair, log_t *log, uint64_t position, uint64_t end,
                         uint64_t blocks, uint64_t *scanned) {
    const uint64_t b = repair->block_size;
    // Limited by the segment's end, so two threads never scan the same block. With 100 blocks
    // asked for and 30 left in the segment, f is 30 blocks.
    const uint64_t f = std::min(blocks * b, end - position);
    *scanned = f;
    uint8_t *bytes = nullptr;
    errstack_t *error = read_range(repair, log, position, f, &bytes);
    if (error != nullptr)
        return error;
    // Steps by whole blocks, as a span starts on a block boundary. The bound keeps the 72
    // signature bytes inside the buffer.
    for (uint64_t at = 0; at + SIGNATURE_BYTES <= f && error == nullptr; at += b)
        if (first_span_signature(bytes + at))
            error = recover_chain(repair, log, position + at);
    mem_free(bytes);
    return error;
}

void log_statistics(tl_disk_heap_repair_t *repair, log_t *log) {
    if (log == nullptr)
        return;
    const uint64_t *s = repair->statistics;
    const char *blank = "";
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%s statistics (thread %llu):",
                        rope_get_string(repair->name), static_cast<ull>(tl_thread_current_id() & 0xFFFF));
    // Both `scan_end` and `scanned` are file positions that start at HEADER, so the header is
    // taken off to get sizes.
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total scan size (Bytes)                : %llu",
                        blank, static_cast<ull>(repair->scan_end - HEADER));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total scanned size (Bytes)             : %llu",
                        blank, static_cast<ull>(repair->scanned - HEADER));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Bitmap run length (Bits)               : %llu",
                        blank, static_cast<ull>(repair->run_length));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Maximum segment size (Bytes)           : %llu",
                        blank, static_cast<ull>(repair->segment_size));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Number of segments                     : %u", blank,
                        repair->segment_count);
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total BLOBs recovered                  : %u", blank,
                        repair->initial_data_lists);
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total subsequent data lists            : %u", blank,
                        repair->subsequent_data_lists);
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total recovered block spans            : %llu",
                        blank, static_cast<ull>(s[0]));
    TL_ASSERT(s[0] >= repair->initial_data_lists, "There are less block spans %llu than initial data lists %u.",
              static_cast<ull>(s[0]), repair->initial_data_lists);
    // Can be 0, for instance when nothing was recovered or when each chain is a single span; the
    // mean and the root then print as 0 instead of dividing by zero.
    uint64_t d = s[0] - repair->initial_data_lists;
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Mean distance of linked address        : %llu",
                        blank, static_cast<ull>(d == 0 ? 0 : s[11] / d));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Square root distance of linked address : %llu",
                        blank,
                        static_cast<ull>(d == 0 ? 0 : static_cast<uint64_t>(std::sqrt(static_cast<double>(s[12] / d)))));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Bucket %2llu : %16llu: %llu", blank, 0ull, 2ull,
                        static_cast<ull>(s[1]));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Bucket %2llu : %16llu: %llu", blank, 1ull, 3ull,
                        static_cast<ull>(s[2]));
    // Bucket n covers 2^n to 2^(n+1) - 1 spans and is stored in word n + 1: bucket 4 shows 16 to
    // 31 from word 5. The first two buckets and the open-ended last one need their own lines.
    for (uint64_t bucket = 2; bucket <= 8; ++bucket) {
        uint64_t low = 1ull << bucket;
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Bucket %2llu : %8llu -> %4llu: %llu", blank,
                            static_cast<ull>(bucket), static_cast<ull>(low), static_cast<ull>(2 * low - 1),
                            static_cast<ull>(s[bucket + 1]));
    }
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Bucket %2llu : %8llu -> %4s: %llu", blank, 9ull,
                        512ull, "MAX", static_cast<ull>(s[10]));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total bitmap update count   : %llu", blank,
                        static_cast<ull>(s[23]));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total bitmap churns         : %llu", blank,
                        static_cast<ull>(s[24]));
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "%6s Total bitmap load count     : %llu", blank,
                        static_cast<ull>(s[25]));
}

// Adds up the blocks of all free runs in the list, which free_range compares with the size the
// list itself needs on disk.
uint64_t entry_blocks(const tl_disk_heap_free_list_t *list) {
    uint64_t sum = 0;
    for (uwide i = 0; i < array_get_length(list->entries); ++i)
        sum += static_cast<const tl_disk_heap_free_run_t *>(array_get(list->entries, i))->blocks;
    return sum;
}

// Frees one range of unmarked blocks and gives the free list a span once it can.
errstack_t *free_range(tl_disk_heap_repair_t *repair, log_t *log, uint64_t first_block, uint64_t count) {
    tl_disk_heap_t *heap = repair->heap;
    // Callers pass at most one bitmap run at a time, and the count is narrowed to 32 bits for the
    // log line below.
    TL_ASSERT(count <= 0xFFFFFFFEull, "Too many blocks to free.");
    uint64_t address = HEADER + first_block * repair->block_size;
    log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "Freeing %u disk blocks from address %llu.",
                        static_cast<unsigned>(count), static_cast<ull>(address));
    repair->freed_blocks += count;
    errstack_t *error = tl_disk_heap_free_blocks(heap, log, address, count);
    if (error != nullptr)
        return error;
    tl_disk_heap_free_list_t *list = heap->loaded;
    // The free list starts without a place on disk (address 0). Once the freed blocks add up to
    // its size, it takes a span out of them, so that the file need not grow to hold it.
    if (list->address == 0 && entry_blocks(list) >= list->blocks) {
        uint64_t span = 0;
        uint32_t got = 0;
        error = tl_disk_heap_allocate(heap, log, false, list->blocks, true, &span, &got);
        if (error != nullptr)
            return error;
        log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                            "Disk heap repair allocated %u disk blocks from address %llu to store free list.", got,
                            static_cast<ull>(span));
        // Fetched again after the allocation instead of using the pointer from before. The
        // capacity is worked out from `got`, the size really received, which need not equal the
        // request.
        list = heap->loaded;
        list->address = span;
        list->next = 0;
        list->blocks = got;
        list->capacity = tl_disk_heap_free_list_capacity(heap->block_size, got);
        heap->free_lists += 1;
        heap->current_free_list = span;
    }
    return nullptr;
}

// Reads marks and counts from the disk bitmap, so finish has to write the run in memory before
// this is called. A free stretch that crosses a run boundary is freed as two ranges.
errstack_t *free_unmarked(tl_disk_heap_repair_t *repair, log_t *log) {
    const uint64_t total = (repair->scan_end - HEADER) / repair->block_size;
    // Rounds up, so a partial last run is included. For 2500 blocks and runs of 1000 bits there
    // are 3 runs, and the last has s = min(1000, 500) = 500 blocks.
    const uint64_t runs = (total + repair->run_length - 1) / repair->run_length;
    errstack_t *error = nullptr;
    for (uint64_t r = 0; r < runs && error == nullptr; ++r) {
        uint64_t first = r * repair->run_length;
        uint64_t s = std::min(repair->run_length, total - first);
        uint64_t c = tl_disk_bitmap_get_count(repair->disk_bitmap, r);
        if (r >= tl_disk_bitmap_get_run_count(repair->disk_bitmap))
            c = 0;
        // A full run has nothing to free and an empty one is freed in one piece. Neither needs its
        // bits read from disk.
        if (c == repair->run_length)
            continue;
        if (c == 0) {
            error = free_range(repair, log, first, s);
            continue;
        }
        uint64_t grown = 0;
        error = recode(tl_disk_bitmap_read_run(repair->disk_bitmap, repair->run_bitmap, r, repair->io, log, &grown),
                       TL_DISK_HEAP_ERROR_READ);
        repair->current_run = r;
        uwide bit = 0;
        // Alternates between the next clear bit and the set bit after it. With s = 10 and bits 0
        // to 2, 6 and 7 set, it frees blocks 3 to 5, goes on from 6 and frees 8 and 9, where no
        // set bit follows and the end becomes s. The search stops at s because bits past the last
        // block are clear too and must not be freed.
        while (error == nullptr && bit < s) {
            uwide clear = 0, set = 0;
            if (!tl_bitmap_find_next(repair->run_bitmap, false, bit, s - bit, &clear))
                break;
            uwide end = tl_bitmap_find_next(repair->run_bitmap, true, clear, s - clear, &set) ? set : s;
            error = free_range(repair, log, first + clear, end - clear);
            bit = end;
        }
    }
    return error;
}

// Turns the bitmap into a working heap: flush the marks, free what is unmarked, trim the file,
// store the free list, then write the header. The caller holds the mutex and no scan is running.
// An error returns at once, before the header is written.
errstack_t *finish(tl_disk_heap_repair_t *repair, log_t *log) {
    tl_disk_heap_t *heap = repair->heap;
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "%s is finalising recovered disk blocks.",
                        rope_get_string(repair->name));
    // Handles the spans left below the batch threshold. Skipping them would free the blocks of
    // chains that were recovered.
    errstack_t *error = process_batch(repair, log);
    uint64_t grown = 0;
    if (error == nullptr)
        error = recode(tl_disk_bitmap_write_run(repair->disk_bitmap, repair->run_bitmap, repair->current_run,
                                                repair->io, &grown),
                       TL_DISK_HEAP_ERROR_WRITE);
    if (error != nullptr)
        return error;
    const uint64_t allocated_before = heap->allocated_blocks;
    error = free_unmarked(repair, log);
    if (error != nullptr)
        return error;
    // Up to here the free list can only have taken blocks that were just freed, so the file may
    // exceed scan_end by no more than the incomplete block at its tail.
    TL_ASSERT(heap->file_size < repair->scan_end + repair->block_size, "Disk heap shall not grow during repair.");
    TL_ASSERT(heap->allocated_blocks >= allocated_before, "Disk heap allocated blocks shall not shrink.");
    repair->blocks_added = heap->allocated_blocks - allocated_before;
    // Cuts off the incomplete block that start left out of scan_end.
    if (repair->scan_end != heap->file_size) {
        error = tl_disk_heap_set_file_length(heap, log, repair->scan_end);
        if (error != nullptr)
            return error;
    }
    // Still 0 when the freed blocks were too few to hold the free list. A first list is then
    // allocated, and its blocks are counted as added; this happens after the growth check above.
    if (heap->current_free_list != 0) {
        error = tl_disk_heap_write_free_list(heap, log);
    } else {
        uint64_t before = heap->allocated_blocks;
        error = tl_disk_heap_first_free_list(heap, log);
        repair->blocks_added += heap->allocated_blocks - before;
    }
    if (error != nullptr)
        return error;
    heap->user_data_bytes = repair->recovered_data_bytes;
    heap->initial_data_lists = repair->initial_data_lists;
    heap->subsequent_data_lists = repair->subsequent_data_lists;
    // lowest_first_span starts at scan_end, which is past every block, so that value means no data
    // list was found and is stored as 0.
    heap->first_data_list = repair->lowest_first_span < repair->scan_end ? repair->lowest_first_span : 0;
    // Replaces the heap's running count, which covers allocations made during the repair, with the
    // recovered blocks plus the ones added for the free list.
    heap->allocated_blocks = repair->recovered_blocks + repair->blocks_added;
    // The header goes last, when all it refers to is in place. Start overwrote it with zeros, so a
    // repair that stops earlier leaves no header that looks valid.
    return tl_disk_heap_write_header(heap, log);
}

}  // namespace

// Looks at the magic numbers alone, so it can be called without the mutex. Destroy overwrites
// them, which makes this fail on an object already taken down.
void tl_disk_heap_repair_check(const tl_disk_heap_repair_t *repair) {
    TL_ASSERT(repair != nullptr, "NULL heap repair object.");
    TL_ASSERT(repair->magic1 == TL_DISK_HEAP_REPAIR_MAGIC1 && repair->magic2 == TL_DISK_HEAP_REPAIR_MAGIC2,
              "Disk heap repair magic numbers.");
}

// Builds the object in state 0 and does not touch the heap file. The heap, the user pointer and
// the I/O statistics remain the caller's and have to outlive the repair, since destroy leaves them
// alone.
tl_disk_heap_repair_t *tl_disk_heap_repair_create(tl_disk_heap_t *heap, tl_disk_heap_repair_callback callback,
                                                  void *user, iostat_t *io, log_t *log) {
    tl_disk_heap_check(heap);
    auto *repair = static_cast<tl_disk_heap_repair_t *>(mem_alloc(sizeof(tl_disk_heap_repair_t)));
    // The memory comes from mem_alloc, so the object is constructed in place with its fields
    // zeroed; destroy has to call the destructor by hand before it frees the memory.
    new (repair) tl_disk_heap_repair_t{};
    repair->magic1 = TL_DISK_HEAP_REPAIR_MAGIC1;
    repair->magic2 = TL_DISK_HEAP_REPAIR_MAGIC2;
    repair->heap = heap;
    repair->callback = callback;
    repair->user = user;
    repair->io = io;
    repair->header_size = HEADER;
    repair->run_length = TL_DISK_HEAP_REPAIR_RUN_BITS;
    repair->batch_threshold = TL_DISK_HEAP_REPAIR_BATCH;
    repair->name = rope_create_printf("%s repair", rope_get_string(heap->description));
    repair->progress = tl_progress_create_printf(log, 0, nullptr, "Repairing %s", rope_get_string(heap->description));
    repair->mutex = tl_mutex_create_printf(0, "%s mutex", rope_get_string(repair->name));
    repair->bitmap_name = rope_create_printf("%s_bitmap", rope_get_string(heap->path));
    return repair;
}

// Prepares the scan and moves the state to 1. Past the load step it overwrites the header on disk,
// so from then on the heap depends on the repair being completed. On failure the state stays as it
// was and no run bitmap exists, which keeps check_full true.
errstack_t *tl_disk_heap_repair_start(tl_disk_heap_repair_t *repair, bool tolerate_read_errors, log_t *log) {
    tl_disk_heap_repair_check(repair);
    tl_mutex_lock(repair->mutex);
    check_full(repair);
    TL_ASSERT(repair->state != 1, "Disk heap repair already started.");
    TL_ASSERT(repair->callers == 0, "Disk heap repair shall start with 0 callers.");
    tl_disk_heap_t *heap = repair->heap;
    errstack_t *error = tl_disk_heap_load(heap, log);
    if (error != nullptr) {
        // A load error is expected for a heap in need of repair and is dropped as long as the heap
        // is readable. If it is not, the repair gives up before changing the file.
        if (!tl_disk_heap_is_readable(heap)) {
            tl_mutex_unlock(repair->mutex);
            return error;
        }
        es_destroy(error);
    }
    repair->tolerate_read_errors = tolerate_read_errors;
    repair->block_size = heap->block_size;
    repair->scanned = HEADER;
    memset(repair->statistics, 0, sizeof repair->statistics);
    const uint64_t b = heap->block_size;
    // Counts whole blocks only. With blocks of 4096 bytes and a file of HEADER + 10000 bytes, n is
    // 2 and scan_end is HEADER + 8192; the last 1808 bytes are not scanned.
    const uint64_t n = heap->file_size < HEADER ? 0 : (heap->file_size - HEADER) / b;
    log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Rebuilding disk heap with %llu disk blocks.",
                        static_cast<ull>(n));
    if (heap->file_size < HEADER)
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "%s is too small to contain a file header. No data can be recovered.",
                            rope_get_string(heap->description));
    repair->scan_end = HEADER + n * b;

    // The length is carried across the reset, since the heap must go on knowing the real size of
    // the file whose header is being cleared.
    uint64_t size = heap->file_size;
    tl_disk_heap_reset_header(heap);
    heap->file_size = size;
    error = tl_disk_heap_write_zeros(heap, log, 0, HEADER);
    if (error == nullptr && heap->file_size < HEADER)
        heap->file_size = HEADER;

    const char *bitmap = rope_get_string(repair->bitmap_name);
    if (error == nullptr) {
        errstack_t *deleting = tl_disk_bitmap_delete_files(bitmap);
        // Having no old bitmap files is the normal case. Any other failure to delete counts as a
        // write error, because old marks could otherwise mix with the new ones.
        if (deleting != nullptr && es_get_code(deleting) != TL_ERROR_NOT_FOUND)
            error = recode(deleting, TL_DISK_HEAP_ERROR_WRITE);
        else
            destroy_quietly(deleting);
    }
    if (error == nullptr)
        {
        uint64_t bytes = 0;
        error = recode(tl_disk_bitmap_create_files(bitmap, repair->io, log, &bytes), TL_DISK_HEAP_ERROR_WRITE);
    }
    if (error == nullptr) {
        bool created = false, corrected = false;
        uint64_t bytes = 0;
        error = recode(tl_disk_bitmap_create(bitmap, repair->run_length, false, false, repair->io, log,
                                             &repair->disk_bitmap, &created, &corrected, &bytes),
                       TL_DISK_HEAP_ERROR_READ);
        // The files were made just above, so an open that had to create or correct them means they
        // did not survive intact, and the bitmap is not used.
        if (error == nullptr && (created || corrected)) {
            destroy_quietly(tl_disk_bitmap_destroy(repair->disk_bitmap, repair->io, log));
            repair->disk_bitmap = nullptr;
            error = es_create(TL_DISK_HEAP_ERROR_READ, "Disk bitmap file missing or corrupt.");
        }
        if (error != nullptr)
            delete_bitmap_files(repair);
    }
    if (error != nullptr) {
        tl_mutex_unlock(repair->mutex);
        return error;
    }
    repair->run_bitmap = tl_bitmap_create(repair->run_length);
    repair->current_run = 0;
    // Highest possible start value for the minimum kept by process_batch; finish reads it as no
    // data list found.
    repair->lowest_first_span = repair->scan_end;
    repair->initial_data_lists = 0;
    repair->subsequent_data_lists = 0;
    repair->recovered_data_bytes = 0;
    repair->recovered_blocks = 0;
    repair->blocks_added = 0;
    repair->freed_blocks = 0;
    repair->batch = array_create_min_capacity(sizeof(tl_disk_heap_span_record_t), repair->batch_threshold);

    heap->state = TL_DISK_HEAP_READABLE;
    heap->free_lists = 0;
    heap->current_free_list = 0;
    // Finds the smallest number of blocks whose free list has room for at least two entries. The
    // list is then set up with address 0, meaning it has no span on disk until free_range gives it
    // one.
    uint32_t m0 = 1;
    while (tl_disk_heap_free_list_capacity(heap->block_size, m0) < 2)
        ++m0;
    tl_disk_heap_replace_free_list(heap, 0, m0, 0);

    TL_ASSERT(heap->growth_blocks != 0, "Growth blocks is 0.");
    TL_ASSERT(repair->scan_end >= HEADER, "Last address %llu is too small.", static_cast<ull>(repair->scan_end));
    // The file is divided into segments of growth_blocks blocks, the units that threads claim. For
    // 10 blocks and growth_blocks of 4, the count is (10b + 4b - 1) / 4b = 3, with the last
    // segment just 2 blocks long.
    repair->segment_size = uint64_t{heap->growth_blocks} * b;
    repair->segment_count =
        static_cast<uint32_t>((repair->scan_end - HEADER + repair->segment_size - 1) / repair->segment_size);
    // One element more than needed, so the size asked for is not zero when there are no blocks to
    // scan.
    repair->segments = static_cast<tl_disk_heap_repair_segment_t *>(
        mem_alloc(sizeof(tl_disk_heap_repair_segment_t) * (repair->segment_count + 1)));
    for (uint32_t i = 0; i < repair->segment_count; ++i) {
        uint64_t start = HEADER + i * repair->segment_size;
        repair->segments[i] = {start, std::min(repair->scan_end, start + repair->segment_size), start, 0};
    }
    if (repair->segment_count != 0) {
        uint64_t last_end = repair->segments[repair->segment_count - 1].end;
        TL_ASSERT(last_end == repair->scan_end,
                  "Miscalculated segment count. End of last segment %llu last address %llu.",
                  static_cast<ull>(last_end), static_cast<ull>(repair->scan_end));
    }
    tl_progress_set_total(repair->progress, repair->scan_end);
    tl_progress_start(repair->progress);
    repair->state = 1;
    check_full(repair);
    tl_mutex_unlock(repair->mutex);
    return nullptr;
}

// Scans at most `blocks` blocks of one free segment and returns true when the caller can stop:
// everything is scanned or an error is recorded. False means call again, and `*too_many` then
// tells whether this call found all unfinished segments taken by other threads. Errors are not
// returned here but kept for finalise.
bool tl_disk_heap_repair_process(tl_disk_heap_repair_t *repair, uint64_t blocks, log_t *log, bool *too_many) {
    tl_disk_heap_repair_check(repair);
    TL_ASSERT(blocks != 0, "Can't repair no blocks.");
    TL_ASSERT(too_many != nullptr, "NULL p_too_many.");
    *too_many = false;
    tl_mutex_lock(repair->mutex);
    check_full(repair);
    TL_ASSERT(repair->state == 1, "Repair is not started. Current state %d", static_cast<int>(repair->state));
    // Finalise asserts that this is 0, so every way out of the function has to take it back.
    repair->callers += 1;
    tl_disk_heap_repair_segment_t *segment = nullptr;
    const bool done = repair->scanned >= repair->scan_end;
    // After a recorded error no segment is handed out, so the other threads finish their current
    // stretch and then stop.
    if (repair->recorded == nullptr && !done) {
        for (uint32_t i = 0; i < repair->segment_count; ++i) {
            tl_disk_heap_repair_segment_t *candidate = &repair->segments[i];
            if (candidate->position < candidate->end && candidate->taken == 0) {
                segment = candidate;
                segment->taken = 1;
                break;
            }
        }
    }
    if (segment == nullptr) {
        repair->callers -= 1;
        *too_many = !done && repair->recorded == nullptr;
        tl_mutex_unlock(repair->mutex);
        return !*too_many;
    }
    errstack_t *error = tl_progress_update_checked(repair->progress, repair->scanned);
    if (error != nullptr) {
        // A progress update that returns an error is treated as a request to cancel. The segment
        // is released unscanned, which leaves `scanned` short of the end.
        es_set_code(error, TL_DISK_HEAP_ERROR_CANCELLED);
        repair->recorded = es_keep_first(repair->recorded, error);
        segment->taken = 0;
        repair->callers -= 1;
        tl_mutex_unlock(repair->mutex);
        return true;
    }
    // Copied while the mutex is held. The `taken` mark then keeps the segment to this thread
    // during the scan.
    const uint64_t position = segment->position, end = segment->end;
    tl_mutex_unlock(repair->mutex);

    uint64_t scanned = 0;
    error = scan_segment(repair, log, position, end, blocks, &scanned);

    tl_mutex_lock(repair->mutex);
    bool result = false;
    if (error != nullptr) {
        // recover_chain absorbs these two codes when reading a chain, so here they would point to
        // the repair's own arithmetic. A callback's error arrives by the same way unchanged, so a
        // callback must not return either code.
        TL_ASSERT(es_get_code(error) != TL_DISK_HEAP_ERROR_CALLER,
                  "Address error means repair miscalculated an address.");
        TL_ASSERT(es_get_code(error) != TL_DISK_HEAP_ERROR_DATA, "Corruption not handled internally.");
        repair->recorded = es_keep_first(repair->recorded, error);
        result = true;
    } else {
        // Progress is added after the scan has succeeded, never before, so `scanned` reaching
        // scan_end proves that every segment was worked through.
        repair->scanned += scanned;
        segment->position += scanned;
        TL_ASSERT(repair->scanned <= repair->scan_end, "Repair scanned more data %llu than file size %llu.",
                  static_cast<ull>(repair->scanned), static_cast<ull>(repair->scan_end));
        result = repair->scanned >= repair->scan_end;
    }
    segment->taken = 0;
    repair->callers -= 1;
    tl_mutex_unlock(repair->mutex);
    return result;
}

// Reports 0 scanned and 1 remaining before the start, so a caller that waits for nothing to remain
// does not take an unstarted repair for a finished one.
void tl_disk_heap_repair_get_progress(tl_disk_heap_repair_t *repair, uint64_t *scanned, uint64_t *remaining) {
    tl_disk_heap_repair_check(repair);
    tl_mutex_lock(repair->mutex);
    if (repair->state == 1 || repair->state == 2) {
        *scanned = repair->scanned;
        *remaining = repair->scan_end - std::min(repair->scan_end, repair->scanned);
    } else {
        *scanned = 0;
        *remaining = 1;
    }
    tl_mutex_unlock(repair->mutex);
}

// Must follow every successful start, also after an error or cancellation, since destroy refuses
// an object in state 1. All process calls must have returned. The clean-up below runs whatever the
// outcome, and the error returned belongs to the caller.
errstack_t *tl_disk_heap_repair_finalise(tl_disk_heap_repair_t *repair, log_t *log) {
    tl_disk_heap_repair_check(repair);
    tl_mutex_lock(repair->mutex);
    TL_ASSERT(repair->state == 1, "Repair not started.");
    TL_ASSERT(repair->callers == 0, "Finalising disk heap repair with %llu outstanding callers.",
              static_cast<ull>(repair->callers));
    errstack_t *error = repair->recorded;
    repair->recorded = nullptr;
    // Finishing after a partial scan would free the blocks of chains not yet found, so an
    // incomplete scan becomes a cancellation and finish is skipped.
    if (error == nullptr && repair->scanned < repair->scan_end)
        error = es_create(TL_DISK_HEAP_ERROR_CANCELLED, "Repair has been cancelled.");
    if (error == nullptr)
        error = finish(repair, log);
    tl_bitmap_destroy(repair->run_bitmap);
    repair->run_bitmap = nullptr;
    array_destroy(repair->batch);
    repair->batch = nullptr;
    // The disk bitmap is closed before its files are deleted. Neither step can change the result,
    // as the bitmap has served its purpose.
    destroy_quietly(tl_disk_bitmap_destroy(repair->disk_bitmap, repair->io, log));
    repair->disk_bitmap = nullptr;
    delete_bitmap_files(repair);
    // The heap opens for writing only when its new header has been written; otherwise this step
    // leaves its state alone.
    if (error == nullptr)
        repair->heap->state = TL_DISK_HEAP_WRITABLE;
    repair->state = 2;
    tl_progress_finish(repair->progress, error);
    // Has to come before the segments are released, because it prints segment_count, which is
    // reset to 0 below.
    log_statistics(repair, log);
    mem_free(repair->segments);
    repair->segments = nullptr;
    repair->segment_count = 0;
    tl_mutex_unlock(repair->mutex);
    return error;
}

void tl_disk_heap_repair_destroy(tl_disk_heap_repair_t *repair) {
    tl_disk_heap_repair_check(repair);
    TL_ASSERT(repair->state != 1, "Attempt to destroy in-progress disk heap repair.");
    // Finalise hands the recorded error to its caller and clears the field, so an error still here
    // would be lost unseen.
    TL_ASSERT(repair->recorded == nullptr, "Error stack remains in disk heap repair.");
    // Different magic values mark the object as dead, so tl_disk_heap_repair_check can catch a
    // later use while the memory still holds them.
    repair->magic1 = TL_DISK_HEAP_REPAIR_DEAD1;
    repair->magic2 = TL_DISK_HEAP_REPAIR_DEAD2;
    tl_progress_destroy(repair->progress);
    rope_destroy(repair->name);
    rope_destroy(repair->bitmap_name);
    tl_mutex_destroy(repair->mutex);
    mem_free(repair->segments);
    repair->~tl_disk_heap_repair_t();
    mem_free(repair);
}

// Looks for the signature in up to `blocks` blocks from `start` and returns the matching addresses
// without following any chain. `start` must be at or after HEADER, before `end`, and on a block
// boundary. On success the caller owns the array, which may be empty; on error `*addresses` is
// null.
errstack_t *tl_disk_heap_scan_first_blocks(tl_file_parallel_t *file, log_t *log, uint64_t end, uint64_t start,
                                           uint64_t blocks, uint32_t block_size, bool tolerate_read_errors,
                                           iostat_t *io, array_t **addresses) {
    *addresses = nullptr;
    if (start >= HEADER)
        TL_ASSERT((start - HEADER) % block_size == 0, "Start disk address is not block aligned.");
    if (start < HEADER || start >= end)
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "Bad scan start position during disk heap scan");
    array_t *found = array_create(sizeof(uint64_t));
    // For blocks = 8, block_size = 4096 and 20000 bytes left before `end`, f is min(32768, 20000)
    // = 20000.
    const uint64_t f = std::min(blocks * block_size, end - start);
    auto *buffer = static_cast<uint8_t *>(mem_alloc(f));
    memset(buffer, 0, f);
    auto scan = [&](uint64_t offset, uint64_t valid) {
        // `valid` is the number of bytes really read. If 16400 bytes arrived, the block at 16384
        // has just 16 of them, fails 16384 + 72 <= 16400 and is not tested.
        for (uint64_t at = 0; at + SIGNATURE_BYTES <= valid; at += block_size)
            if (first_span_signature(buffer + offset + at)) {
                uint64_t address = start + offset + at;
                array_append(found, &address);
            }
    };
    uwide got = 0;
    errstack_t *error =
        recode(sq_wrap_iostat_parallel_file_read(io, log, file, buffer, start, f, &got), TL_DISK_HEAP_ERROR_READ);
    if (error == nullptr) {
        TL_ASSERT(got <= 0xFFFFFFFEull, "Read more than UINT32_MAX.");
        // A short read carries no error of its own. When tolerated, the part that arrived is
        // scanned; otherwise it becomes a read error.
        if (got < f) {
            if (tolerate_read_errors)
                log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE, "Continue processing partially read data.");
            else
                error = es_create(TL_DISK_HEAP_ERROR_READ, "Disk heap read didn't return enough data.");
        }
        if (error == nullptr)
            scan(0, got);
    } else if (es_get_code(error) == TL_DISK_HEAP_ERROR_READ && tolerate_read_errors) {
        log_with_error(log, LOG_LEVEL_NOTICE, error,
                               "Rescanning %llu region in smaller ranges.", static_cast<ull>(start));
        es_destroy(error);
        error = nullptr;
        // Repeats the failed read one block at a time, so a bad block hides no signature but its
        // own. A block that fails again with a read error is skipped without a log entry, while
        // any other code ends the scan.
        for (uint64_t at = 0; at < f && error == nullptr; at += block_size) {
            uint64_t n = std::min<uint64_t>(block_size, f - at);
            uwide piece = 0;
            errstack_t *one = sq_wrap_iostat_parallel_file_read(io, log, file, buffer + at, start + at, n, &piece);
            one = recode(one, TL_DISK_HEAP_ERROR_READ);
            if (one != nullptr) {
                if (es_get_code(one) == TL_DISK_HEAP_ERROR_READ) {
                    es_destroy(one);
                    continue;
                }
                error = one;
                break;
            }
            // A short piece is tested as long as it holds the whole signature, since nothing
            // beyond those 72 bytes is looked at.
            if (piece >= SIGNATURE_BYTES && first_span_signature(buffer + at)) {
                uint64_t address = start + at;
                array_append(found, &address);
            }
        }
    }
    mem_free(buffer);
    if (error != nullptr) {
        TL_ASSERT(es_get_code(error) != TL_DISK_HEAP_ERROR_STRUCTURE, "Corruption error is not expected.");
        array_destroy(found);
        return error;
    }
    *addresses = found;
    return nullptr;
}
