// Disk heap: the file's bytes. Raw reads and writes (served from and kept in the
// registered read buffers), the ranges written since the last good sync and the failed
// writes and syncs, read windows, and spans laid out on their blocks and read back.
#include "storage/tl_disk_heap_internal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap_stats.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_disk_heap";

// The heap's shared helpers (storage/tl_disk_heap_internal.h).
using namespace tl_dheap;

// ---- Errors and counters -----------------------------------------------------------------

namespace tl_dheap {

// Re-codes a base file error: disk full 181, out of resources 182, else `own`.
errstack_t *recode(errstack_t *error, int32_t own) {
    if (error == nullptr)
        return nullptr;
    int32_t code = es_get_code(error);
    es_set_code(error, code == TL_ERROR_DISK_FULL        ? TL_DISK_HEAP_ERROR_DISK_FULL
                       : code == TL_ERROR_OUT_OF_RESOURCES ? TL_DISK_HEAP_ERROR_RESOURCES
                                                           : own);
    return error;
}

errstack_t *referenced_error(int32_t code, const char *reference, const char *what) {
    errstack_t *error = es_create(code, "Internal reference %s.", reference);
    es_push(error, "%s", what);
    return error;
}

void tally(tl_disk_heap_t *heap, uint32_t index, uint64_t amount) {
    tl_disk_heap_stats_add(heap->statistics, index, static_cast<int64_t>(amount));
}

const char *description(const tl_disk_heap_t *heap) { return rope_get_string(heap->description); }
const char *path_of(const tl_disk_heap_t *heap) { return rope_get_string(heap->path); }

}  // namespace tl_dheap

namespace {

int32_t damage_code(Kind kind) {
    return kind == Kind::data ? TL_DISK_HEAP_ERROR_DATA : TL_DISK_HEAP_ERROR_STRUCTURE;
}
int32_t address_code(Kind kind, bool caller) { return caller ? TL_DISK_HEAP_ERROR_CALLER : damage_code(kind); }

// ---- Read windows ---------------------------------------------------------------------------

// Versions are unique in the process, so that a window never matches another heap
// that took the same address after this one was freed.
std::atomic<uint64_t> next_content_version{1};

// The window's bytes of [address, address + length) when it holds all of them and is
// still current, else NULL.
const uint8_t *window_bytes(const tl_disk_heap_t *heap, const tl_disk_heap_window_t *window, uint64_t address,
                            uint64_t length) {
    if (window == nullptr || window->bytes == nullptr || window->heap != heap ||
        window->version != heap->content_version.load())
        return nullptr;
    if (address < window->start || address - window->start > window->length ||
        window->length - (address - window->start) < length)
        return nullptr;
    return window->bytes + (address - window->start);
}

}  // namespace

namespace tl_dheap {

// The file's bytes or the open file changed: every window read before is stale.
void note_content_changed(tl_disk_heap_t *heap) {
    heap->content_version.store(next_content_version.fetch_add(1) + 1);
}

// ---- Spans ----------------------------------------------------------------------------------

// Span header check: both magic words, and a next address other than its own.
bool parse_span_header(const uint8_t *p, uint64_t address, Span *span) {
    if (get32(p) != SPAN_MAGIC || get32(p + 24) != END_MARKER)
        return false;
    span->address = address;
    span->next = get64(p + 4);
    span->sequence = get32(p + 12);
    span->data_bytes = get32(p + 16);
    span->blocks = get32(p + 20);
    return span->next != address && span->blocks != 0;
}

bool parse_list_header(const uint8_t *p, uint64_t address, ListHeader *list) {
    uint32_t first = get32(p), last = get32(p + 40);
    bool initial = first == LIST_MAGIC_INITIAL && last == LIST_END_INITIAL;
    bool subsequent = first == LIST_MAGIC_SUBSEQUENT && last == LIST_END_SUBSEQUENT;
    if (!initial && !subsequent)
        return false;
    list->initial = initial;
    list->block_size = get32(p + 4);
    list->spans = get32(p + 8);
    list->length = get32(p + 12);
    list->linked = get64(p + 16);
    memcpy(list->digest, p + 24, 16);
    return list->linked != address;
}

}  // namespace tl_dheap

// ---- Raw I/O --------------------------------------------------------------------------------

namespace {

errstack_t *check_address(const tl_disk_heap_t *heap, uint64_t address, bool caller, Kind kind) {
    bool ok = kind == Kind::header ? address == 0 : valid_block_address(heap, address);
    if (!ok)
        return es_create(address_code(kind, caller), "Invalid block span address %llu.", static_cast<ull>(address));
    return nullptr;
}

// Copies what the first registered buffer holding `address` has; the count copied.
uint64_t serve_from_buffers(tl_disk_heap_t *heap, uint64_t address, uint64_t length, uint8_t *out) {
    uint64_t served = 0;
    mutex_shared_lock(&heap->buffer_lock, MUTEX_SHARED_LOCK_SHARED);
    uwide n = array_get_length(heap->buffers);
    for (uwide i = 0; i < n; ++i) {
        auto *buffer = *static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i));
        if (address < buffer->start || address - buffer->start >= buffer->bytes_read)
            continue;
        served = std::min(length, buffer->start + buffer->bytes_read - address);
        mutex_shared_lock(&buffer->lock, MUTEX_SHARED_LOCK_SHARED);
        memcpy(out, buffer->data + (address - buffer->start), served);
        mutex_shared_unlock(&buffer->lock, MUTEX_SHARED_LOCK_SHARED);
        buffer->hits.fetch_add(1);
        buffer->bytes_served.fetch_add(served);
        break;
    }
    mutex_shared_unlock(&heap->buffer_lock, MUTEX_SHARED_LOCK_SHARED);
    return served;
}

// Any write over the loaded free list's span (even its own) makes what the file holds
// there unknown until the list records its write again.
void forget_written_span(tl_disk_heap_t *heap, uint64_t address, uint64_t length) {
    tl_disk_heap_free_list_t *list = heap->loaded;
    if (list == nullptr || list->written_bytes == 0)
        return;
    const uint64_t end = list->written_address + uint64_t{list->written_blocks} * heap->block_size;
    if (address < end && list->written_address < address + length)
        list->written_bytes = 0;
}

}  // namespace

namespace tl_dheap {

errstack_t *require_open(const tl_disk_heap_t *heap) {
    if (heap->file == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_READ, "Disk heap file is not open.");
    return nullptr;
}

// Reads `length` bytes at `address`. With `count` a short read is no error. On
// failure nothing is returned.
errstack_t *raw_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length, bool caller, Kind kind,
                     uint8_t **out, uint64_t *count, tl_quarantine_event_t *event) {
    *out = nullptr;
    if (count != nullptr)
        *count = 0;
    errstack_t *error = check_address(heap, address, caller, kind);
    if (error == nullptr)
        error = require_open(heap);
    if (error != nullptr)
        return error;
    auto *buffer = static_cast<uint8_t *>(mem_try_alloc(length == 0 ? 1 : length));
    if (buffer == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory reading %llu bytes from disk heap.",
                         static_cast<ull>(length));
    uint64_t got = serve_from_buffers(heap, address, length, buffer);
    if (got < length) {
        uwide bytes = 0;
        error = sq_wrap_iostat_parallel_file_read(heap->io, log, heap->file, buffer + got, address + got,
                                                  length - got, &bytes);
        if (error != nullptr) {
            error = recode(error, TL_DISK_HEAP_ERROR_READ);
        } else {
            tally(heap, TL_DHS_READS, 1);
            tally(heap, TL_DHS_READ_BYTES, bytes);
            if (address + got == 0)
                tally(heap, TL_DHS_HEADER_READS, 1);
            got += bytes;
        }
    }
    if (error == nullptr && count == nullptr && got < length) {
        error = es_create(TL_DISK_HEAP_ERROR_READ, "Addr %llu read %llu got %llu.", static_cast<ull>(address),
                          static_cast<ull>(length), static_cast<ull>(got));
        es_push(error, "Bad read size.");
    }
    if (error == nullptr && event != nullptr) {
        rope_t *text = rope_create_printf(
            "Disk heap:            '%s'.\nAddress:               0x%016llX\nRequested Read Length: "
            "0x%016X\nActual Read Length:    0x%016llX\n",
            description(heap), static_cast<ull>(address), static_cast<unsigned>(length), static_cast<ull>(got));
        error = tl_quarantine_event_attach(event, log, rope_get_string(text), buffer,
                                           static_cast<uint32_t>(std::min<uint64_t>(got, U32_MAX)));
        rope_destroy(text);
    }
    if (error != nullptr) {
        mem_free(buffer);
        return error;
    }
    *out = buffer;
    if (count != nullptr)
        *count = got;
    return nullptr;
}

}  // namespace tl_dheap

// ---- Failures and their mending --------------------------------------------------------------

namespace {

// Ranges kept before they are merged, and at most after a merge (beyond it the whole
// file counts as written).
constexpr size_t WRITTEN_MERGE_AT = 4096;
constexpr size_t WRITTEN_LIMIT = 1 << 20;

// Notes a range about to be written (also when the write then fails: part of it may
// have reached the file).
void note_written(tl_disk_heap_t *heap, uint64_t address, uint64_t length) {
    if (length == 0)
        return;
    std::lock_guard<std::mutex> guard(heap->written_lock);
    const uint64_t sequence = ++heap->write_sequence;
    if (heap->written_overflow)
        return;
    std::vector<tl_disk_heap_written_t> &w = heap->written;
    if (!w.empty() && w.back().address + w.back().length == address) {
        w.back().length += length;
        w.back().sequence = sequence;
        return;
    }
    w.push_back({address, length, sequence});
    if (w.size() < WRITTEN_MERGE_AT || w.size() % WRITTEN_MERGE_AT != 0)
        return;
    std::sort(w.begin(), w.end(), [](const tl_disk_heap_written_t &a, const tl_disk_heap_written_t &b) {
        return a.address < b.address;
    });
    size_t kept = 0;
    for (size_t i = 1; i < w.size(); ++i) {
        tl_disk_heap_written_t &last = w[kept];
        if (w[i].address <= last.address + last.length) {
            last.length = std::max(last.address + last.length, w[i].address + w[i].length) - last.address;
            last.sequence = std::max(last.sequence, w[i].sequence);
        } else {
            w[++kept] = w[i];
        }
    }
    w.resize(kept + 1);
    if (w.size() >= WRITTEN_LIMIT) {
        w.clear();
        w.shrink_to_fit();
        heap->written_overflow = true;
    }
}

// A sync that began after write `sequence` succeeded: those writes are on disk.
void forget_synced(tl_disk_heap_t *heap, uint64_t sequence) {
    std::lock_guard<std::mutex> guard(heap->written_lock);
    std::vector<tl_disk_heap_written_t> &w = heap->written;
    w.erase(std::remove_if(w.begin(), w.end(),
                           [sequence](const tl_disk_heap_written_t &r) { return r.sequence <= sequence; }),
            w.end());
    if (heap->written_overflow && heap->write_sequence <= sequence)
        heap->written_overflow = false;
}

uint64_t current_sequence(tl_disk_heap_t *heap) {
    std::lock_guard<std::mutex> guard(heap->written_lock);
    return heap->write_sequence;
}

errstack_t *not_on_disk(const tl_disk_heap_t *heap) {
    return es_create(TL_DISK_HEAP_ERROR_WRITE, "Disk heap %s data file not on disk since an earlier failure.",
                     description(heap));
}

}  // namespace

namespace tl_dheap {

// A failed write or sync: what was written since the last good sync may be lost.
void note_failure(tl_disk_heap_t *heap) {
    heap->failures.fetch_add(1);
    heap->failed.store(true);
    if (heap->loaded != nullptr)
        heap->loaded->written_bytes = 0;  // the file may not hold what the list wrote
}

// Flushes and syncs the file, one sync at a time (sync lock held): a failure is noted
// before any later sync can end and count the lost pages as written.
errstack_t *sync_file(tl_disk_heap_t *heap, uint64_t since) {
    if (heap->failed.load())
        return not_on_disk(heap);
    const uint64_t sequence = current_sequence(heap);
    errstack_t *error = sq_wrap_parallel_file_flush_sync(heap->file);
    if (error != nullptr) {
        note_failure(heap);
        es_push(error, "Unable to sync disk heap to disk.");
        return recode(error, TL_DISK_HEAP_ERROR_WRITE);
    }
    forget_synced(heap, sequence);
    if (since != TL_DISK_HEAP_ANY_FAILURES && heap->failures.load() != since)
        return not_on_disk(heap);
    return nullptr;
}

// Writes `length` bytes at `address` and refreshes the registered buffers it overlaps.
errstack_t *raw_write(tl_disk_heap_t *heap, log_t *log, uint64_t address, Kind kind, const uint8_t *data,
                      uint64_t length) {
    errstack_t *error = check_address(heap, address, false, kind);
    if (error == nullptr)
        error = require_open(heap);
    if (error != nullptr)
        return error;
    forget_written_span(heap, address, length);
    note_written(heap, address, length);
    error = recode(sq_wrap_iostat_parallel_file_write(heap->io, log, heap->file, data, address, length),
                   TL_DISK_HEAP_ERROR_WRITE);
    note_content_changed(heap);
    if (error != nullptr) {
        note_failure(heap);
        return error;
    }
    tally(heap, TL_DHS_WRITES, 1);
    tally(heap, TL_DHS_WRITE_BYTES, length);
    mutex_shared_lock(&heap->buffer_lock, MUTEX_SHARED_LOCK_SHARED);
    uwide n = array_get_length(heap->buffers);
    for (uwide i = 0; i < n; ++i) {
        auto *buffer = *static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i));
        uint64_t begin = std::max(address, buffer->start);
        uint64_t end = std::min(address + length, buffer->start + buffer->bytes_read);
        if (begin >= end)
            continue;
        mutex_shared_lock(&buffer->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        memcpy(buffer->data + (begin - buffer->start), data + (begin - address), end - begin);
        mutex_shared_unlock(&buffer->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    }
    mutex_shared_unlock(&heap->buffer_lock, MUTEX_SHARED_LOCK_SHARED);
    return nullptr;
}

}  // namespace tl_dheap

// ---- Spans on the file ---------------------------------------------------------------------

namespace {

errstack_t *past_end(const tl_disk_heap_t *heap, int32_t code) {
    return es_create(code, "Attempt to read past end %s.", description(heap));
}

// Checks the disk block at `p` (lead marker, payload, end marker) in a buffer that has
// `room` bytes from `p` on.
bool block_valid(const uint8_t *p, uint64_t room, uint64_t payload) {
    if (room < payload + BLOCK_OVERHEAD)
        return false;
    return get32(p) == LEAD_MARKER && get32(p + 4 + payload) == END_MARKER;
}

// Reads the span's first block at `address` through `window`: from the window when it
// holds the block, else with the blocks around it, which then become the window. The
// block is at `*first`; `*owned` (mem_free) is set when it was read without a window.
errstack_t *first_block_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, Kind kind,
                             tl_disk_heap_window_t *window, const uint8_t **first, uint8_t **owned) {
    const uint32_t b = heap->block_size;
    *first = nullptr;
    *owned = nullptr;
    const uint64_t blocks = window != nullptr ? TL_DISK_HEAP_WINDOW_BYTES / b : 0;
    if (blocks < 2) {
        errstack_t *error = raw_read(heap, log, address, b, caller, kind, owned, nullptr, nullptr);
        *first = *owned;
        return error;
    }
    if (errstack_t *error = check_address(heap, address, caller, kind))
        return error;
    if ((*first = window_bytes(heap, window, address, b)) != nullptr)
        return nullptr;
    // Half the window below the block (the linked data lists), the rest from it on
    // (the span's further blocks); never before the first block nor past the end.
    const uint64_t below = std::min<uint64_t>(blocks / 2, (address - HEADER) / b);
    const uint64_t start = address - below * b;
    const uint64_t length = std::min<uint64_t>(blocks * b, heap->file_size - start);
    const uint64_t version = heap->content_version.load();
    uint8_t *bytes = nullptr;
    uint64_t got = 0;
    errstack_t *error = raw_read(heap, log, start, length, false, kind, &bytes, &got, nullptr);
    if (error == nullptr && got < address - start + b) {
        error = es_create(TL_DISK_HEAP_ERROR_READ, "Addr %llu read %llu got %llu.", static_cast<ull>(address),
                          static_cast<ull>(b), static_cast<ull>(got > address - start ? got - (address - start) : 0));
        es_push(error, "Bad read size.");
    }
    if (error != nullptr) {
        mem_free(bytes);
        return error;
    }
    tl_disk_heap_window_release(window);
    window->bytes = bytes;
    window->start = start;
    window->length = got;
    window->heap = heap;
    window->version = version;
    *first = bytes + (address - start);
    return nullptr;
}

}  // namespace

namespace tl_dheap {

// Reads the span at `address`; its payload is concatenated into an owned buffer. With
// a `window` (never with an `event`, which records the bytes of each read) the blocks
// come through it.
errstack_t *span_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, Kind kind, Span *span,
                      tl_quarantine_event_t *event, tl_disk_heap_window_t *window) {
    TL_ASSERT(kind != Kind::header, "No block span in disk heap header block.");
    TL_ASSERT(!(caller && kind == Kind::free_list), "Free list block can not have client address.");
    TL_ASSERT(window == nullptr || event == nullptr, "A read window cannot record a quarantine event.");
    const uint32_t b = heap->block_size;
    TL_ASSERT(b >= FIRST_OVERHEAD, "Block size too small for first-block header!");
    *span = Span{};
    if (address > heap->file_size || heap->file_size - address < b)
        return past_end(heap, address_code(kind, caller));
    const uint8_t *first = nullptr;
    uint8_t *first_owned = nullptr;
    errstack_t *error = window != nullptr
                            ? first_block_read(heap, log, address, caller, kind, window, &first, &first_owned)
                            : raw_read(heap, log, address, b, caller, kind, &first_owned, nullptr, event);
    if (window == nullptr)
        first = first_owned;
    if (error != nullptr)
        return error;
    const int32_t damage = damage_code(kind);
    if (!parse_span_header(first, address, span)) {
        mem_free(first_owned);
        return es_create(damage, "Invalid block_span header at %llu.", static_cast<ull>(address));
    }
    uint64_t offset = SPAN_HEADER;
    if (span->sequence == 1) {
        if (!parse_list_header(first + SPAN_HEADER, address, &span->list)) {
            mem_free(first_owned);
            return es_create(damage, "Invalid data_list header at %llu.", static_cast<ull>(address));
        }
        span->has_header = true;
        offset += LIST_HEADER;
    }
    auto invalid_block = [&](uint64_t at) {
        return es_create(damage, "Invalid disk_block at %llu.", static_cast<ull>(at));
    };
    uint64_t expected = span->data_bytes;
    uint64_t lead = std::min<uint64_t>(expected, b - offset - BLOCK_OVERHEAD);
    if (!block_valid(first + offset, b - offset, lead)) {
        mem_free(first_owned);
        return invalid_block(address);
    }
    auto *payload = static_cast<uint8_t *>(mem_try_alloc(expected == 0 ? 1 : expected));
    if (payload == nullptr) {
        mem_free(first_owned);
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory reading a disk heap span.");
    }
    memcpy(payload, first + offset + 4, lead);
    mem_free(first_owned);
    uint64_t done = lead;
    if (span->blocks >= 2) {
        uint64_t rest = uint64_t{span->blocks - 1} * b;
        if (heap->file_size - address - b < rest) {
            mem_free(payload);
            return past_end(heap, damage);
        }
        const uint8_t *tail = window_bytes(heap, window, address + b, rest);
        uint8_t *tail_owned = nullptr;
        if (tail == nullptr) {
            error = raw_read(heap, log, address + b, rest, false, kind, &tail_owned, nullptr, event);
            if (error != nullptr) {
                mem_free(payload);
                return error;
            }
            tail = tail_owned;
        }
        for (uint64_t k = 0; k + 1 < span->blocks; ++k) {
            uint64_t carried = std::min<uint64_t>(b - BLOCK_OVERHEAD, expected - done);
            if (!block_valid(tail + k * b, b, carried)) {
                mem_free(tail_owned);
                mem_free(payload);
                return invalid_block(address + (k + 1) * b);
            }
            memcpy(payload + done, tail + k * b + 4, carried);
            done += carried;
        }
        mem_free(tail_owned);
    }
    if (done != expected) {
        mem_free(payload);
        return es_create(damage, "Not all block_span data read by disk_heap.");
    }
    span->owned = payload;
    span->payload = payload;
    return nullptr;
}

// Lays the span out and writes it; the last block only up to its end marker. With
// `block_limit` only the span's first blocks are written (the payload is read only as
// far as they carry it): the caller knows the file holds the rest already.
errstack_t *span_write(tl_disk_heap_t *heap, log_t *log, const Span &span, Kind kind, uint32_t block_limit) {
    TL_ASSERT(span.blocks != 0 && block_limit != 0, "Empty block_span.");
    const uint32_t b = heap->block_size;
    const uint32_t written_blocks = std::min(span.blocks, block_limit);
    uint64_t size = uint64_t{written_blocks} * b;
    auto *layout = static_cast<uint8_t *>(mem_try_alloc(size));
    if (layout == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory writing a disk heap span.");
    memset(layout, 0, SPAN_HEADER + LIST_HEADER);
    put32(layout, SPAN_MAGIC);
    put64(layout + 4, span.next);
    put32(layout + 12, span.sequence);
    put32(layout + 16, span.data_bytes);
    put32(layout + 20, span.blocks);
    put32(layout + 24, END_MARKER);
    uint64_t at = SPAN_HEADER;
    if (span.has_header) {
        uint8_t *p = layout + SPAN_HEADER;
        put32(p, span.list.initial ? LIST_MAGIC_INITIAL : LIST_MAGIC_SUBSEQUENT);
        put32(p + 4, span.list.block_size);
        put32(p + 8, span.list.spans);
        put32(p + 12, span.list.length);
        put64(p + 16, span.list.linked);
        memcpy(p + 24, span.list.digest, 16);
        put32(p + 40, span.list.initial ? LIST_END_INITIAL : LIST_END_SUBSEQUENT);
        at += LIST_HEADER;
    }
    uint64_t done = 0, block_start = 0;
    for (uint32_t k = 0; k < written_blocks; ++k) {
        uint64_t capacity = (k == 0 ? b - at : b) - BLOCK_OVERHEAD;
        uint64_t carried = std::min<uint64_t>(capacity, span.data_bytes - done);
        uint64_t p = k == 0 ? at : block_start;
        TL_ASSERT(p + carried + BLOCK_OVERHEAD <= size, "Bad serialisation.");
        put32(layout + p, LEAD_MARKER);
        if (carried != 0)
            memcpy(layout + p + 4, span.payload + done, carried);
        put32(layout + p + 4 + carried, END_MARKER);
        done += carried;
        at = p + carried + BLOCK_OVERHEAD;  // used length so far
        block_start = uint64_t{k + 1} * b;
        if (done == span.data_bytes)
            break;  // blocks after the data carry nothing and are not written
    }
    errstack_t *error = raw_write(heap, log, span.address, kind, layout, at);
    mem_free(layout);
    return error;
}

// Fills a span from `data`; the bytes consumed.
uint64_t span_fill(tl_disk_heap_t *heap, Span *span, const uint8_t *data, uint64_t left) {
    TL_ASSERT(span->address != 0, "Span unallocated.");
    uint64_t capacity = span_capacity(heap->block_size, span->blocks, span->has_header);
    // Spans are filled once, from empty.
    TL_ASSERT(span->data_bytes == 0 && capacity != 0, "Span is full at start of store.");
    uint64_t taken = std::min(capacity, left);
    span->payload = data;
    span->data_bytes = static_cast<uint32_t>(taken);
    return taken;
}

// Whether the data in a filled span reaches its last block.
bool span_reaches_last(const tl_disk_heap_t *heap, const Span &span) {
    return span.blocks == 1 ||
           span.data_bytes > span_capacity(heap->block_size, span.blocks - 1, span.has_header);
}

}  // namespace tl_dheap

// ---- Raw I/O (shared with the repair) -------------------------------------------------------

errstack_t *tl_disk_heap_set_file_length(tl_disk_heap_t *heap, log_t *log, uint64_t length) {
    errstack_t *error = require_open(heap);
    if (error == nullptr) {
        if (heap->loaded != nullptr)
            heap->loaded->written_bytes = 0;  // a cut and regrown file no longer holds its span
        error = recode(sq_wrap_iostat_parallel_file_set_length(heap->io, log, heap->file, length, 0),
                       TL_DISK_HEAP_ERROR_WRITE);
        note_content_changed(heap);
    }
    if (error == nullptr)
        heap->file_size = length;
    return error;
}

errstack_t *tl_disk_heap_write_zeros(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length) {
    auto *zeros = static_cast<uint8_t *>(mem_try_alloc(length == 0 ? 1 : length));
    if (zeros == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory zeroing disk heap bytes.");
    memset(zeros, 0, length);
    errstack_t *error = raw_write(heap, log, address, address == 0 ? Kind::header : Kind::data, zeros, length);
    mem_free(zeros);
    return error;
}

errstack_t *tl_disk_heap_read_raw(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length,
                                  uint8_t **data, uint64_t *count_read) {
    return raw_read(heap, log, address, length, false, Kind::data, data, count_read, nullptr);
}
