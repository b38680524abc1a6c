#include "storage/tl_disk_heap.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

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
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap_stats.h"
#include "storage/tl_file_parallel.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_disk_heap";

namespace {

using ull = unsigned long long;

constexpr uint64_t HEADER = TL_DISK_HEAP_HEADER_SIZE;
constexpr uint32_t SPAN_MAGIC = 0x6C5009A2;
constexpr uint32_t END_MARKER = 0x701CAE0F;
constexpr uint32_t LEAD_MARKER = 0x3F918E56;
constexpr uint32_t LIST_MAGIC_INITIAL = 0x09AB81FE;
constexpr uint32_t LIST_MAGIC_SUBSEQUENT = 0xEA77C90B;
constexpr uint32_t LIST_END_INITIAL = 0x1F234AB9;
constexpr uint32_t LIST_END_SUBSEQUENT = 0x60B281F5;
constexpr uint32_t FREE_SEQUENCE = 0xFFFFFFFF;
constexpr uint32_t SPAN_HEADER = 28;
constexpr uint32_t LIST_HEADER = 44;
constexpr uint32_t FIRST_OVERHEAD = SPAN_HEADER + LIST_HEADER + 8;  // 80
constexpr uint32_t OTHER_OVERHEAD = SPAN_HEADER + 8;                // 36
constexpr uint32_t BLOCK_OVERHEAD = 8;
constexpr uint32_t OPEN_FLAGS = FILE_RDWR | FILE_BINARY | FILE_RANDOM;  // 0x181
constexpr uint32_t DEFAULT_SPAN_BLOCKS = 100;
constexpr uint64_t U32_MAX = 0xFFFFFFFFull;

enum class Kind { header, data, free_list };

// ---- Bytes -------------------------------------------------------------------------------

void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}
uint32_t get32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t get64(const uint8_t *p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }

// ---- Errors and counters -----------------------------------------------------------------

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

int32_t damage_code(Kind kind) {
    return kind == Kind::data ? TL_DISK_HEAP_ERROR_DATA : TL_DISK_HEAP_ERROR_STRUCTURE;
}
int32_t address_code(Kind kind, bool caller) { return caller ? TL_DISK_HEAP_ERROR_CALLER : damage_code(kind); }

void tally(tl_disk_heap_t *heap, uint32_t index, uint64_t amount) {
    tl_disk_heap_stats_add(heap->statistics, index, static_cast<int64_t>(amount));
}

const char *description(const tl_disk_heap_t *heap) { return rope_get_string(heap->description); }
const char *path_of(const tl_disk_heap_t *heap) { return rope_get_string(heap->path); }

// ---- Sizes --------------------------------------------------------------------------------

uint32_t default_growth(uint32_t block_size) { return 10 * ((0x100000u - 1) / block_size + 1); }

void compute_extension(tl_disk_heap_t *heap) {
    heap->extension_step = std::min(heap->growth_blocks, default_growth(heap->block_size));
}

bool valid_block_address(const tl_disk_heap_t *heap, uint64_t address) {
    return address >= HEADER && address <= heap->file_size && (address - HEADER) % heap->block_size == 0;
}

// Payload bytes that m blocks of a span hold.
uint64_t span_capacity(uint32_t b, uint64_t m, bool first) {
    if (m == 0)
        return 0;
    return (b - (first ? FIRST_OVERHEAD : OTHER_OVERHEAD)) + (m - 1) * (b - BLOCK_OVERHEAD);
}

// Blocks that L bytes need in one span.
uint64_t blocks_needed(uint32_t b, uint64_t length, bool first) {
    uint64_t lead = b - (first ? FIRST_OVERHEAD : OTHER_OVERHEAD);
    if (length <= lead)
        return 1;
    return (length - lead - 1) / (b - BLOCK_OVERHEAD) + 2;
}

// ---- Read windows ---------------------------------------------------------------------------

// Versions are unique in the process, so that a window never matches another heap
// that took the same address after this one was freed.
std::atomic<uint64_t> next_content_version{1};

// The file's bytes or the open file changed: every window read before is stale.
void note_content_changed(tl_disk_heap_t *heap) {
    heap->content_version.store(next_content_version.fetch_add(1) + 1);
}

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

// ---- Spans ----------------------------------------------------------------------------------

struct ListHeader {
    bool initial = true;
    uint32_t block_size = 0;
    uint32_t spans = 0;
    uint32_t length = 0;
    uint64_t linked = 0;
    uint8_t digest[16] = {};
};

struct Span {
    uint64_t address = 0;
    uint64_t next = 0;
    uint32_t sequence = 0;
    uint32_t data_bytes = 0;
    uint32_t blocks = 0;
    bool has_header = false;
    ListHeader list;
    const uint8_t *payload = nullptr;  // data_bytes bytes, owned when `owned` is set
    uint8_t *owned = nullptr;
    void release() {
        mem_free(owned);
        owned = nullptr;
        payload = nullptr;
    }
};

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

}  // namespace

// ---- Checks ---------------------------------------------------------------------------------

void tl_disk_heap_check(const tl_disk_heap_t *heap) {
    TL_ASSERT(heap != nullptr, "Disk heap NULL.");
    TL_ASSERT(heap->magic1 == TL_DISK_HEAP_MAGIC1, "Disk heap MAG1 incorrect.");
    TL_ASSERT(heap->magic2 == TL_DISK_HEAP_MAGIC2, "Disk heap MAG2 incorrect.");
    TL_ASSERT(heap->state == TL_DISK_HEAP_UNAVAILABLE || heap->state == TL_DISK_HEAP_READABLE ||
                  heap->state == TL_DISK_HEAP_WRITABLE,
              "Bad state value %d", static_cast<int>(heap->state));
}

bool tl_disk_heap_is_readable(const tl_disk_heap_t *heap) {
    tl_disk_heap_check(heap);
    return heap->state == TL_DISK_HEAP_READABLE || heap->state == TL_DISK_HEAP_WRITABLE;
}

bool tl_disk_heap_is_writable(const tl_disk_heap_t *heap) {
    tl_disk_heap_check(heap);
    return heap->state == TL_DISK_HEAP_WRITABLE;
}

uint32_t tl_disk_heap_free_list_capacity(uint32_t block_size, uint32_t m) {
    if (m == 0)
        return 0;
    uint64_t room = uint64_t{m} * (block_size - BLOCK_OVERHEAD);
    if (room < 60)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>((room - 60) / 12, U32_MAX));
}

namespace {

void writable_or_fail(const tl_disk_heap_t *heap, const char *message) {
    tl_disk_heap_check(heap);
    TL_ASSERT(heap->state == TL_DISK_HEAP_WRITABLE, "%s", message);
}

errstack_t *require_open(const tl_disk_heap_t *heap) {
    if (heap->file == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_READ, "Disk heap file is not open.");
    return nullptr;
}

// ---- Raw I/O --------------------------------------------------------------------------------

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

// ---- Failures and their mending --------------------------------------------------------------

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

// A failed write or sync: what was written since the last good sync may be lost.
void note_failure(tl_disk_heap_t *heap) {
    heap->failures.fetch_add(1);
    heap->failed.store(true);
    if (heap->loaded != nullptr)
        heap->loaded->written_bytes = 0;  // the file may not hold what the list wrote
}

errstack_t *not_on_disk(const tl_disk_heap_t *heap) {
    return es_create(TL_DISK_HEAP_ERROR_WRITE, "Disk heap %s data file not on disk since an earlier failure.",
                     description(heap));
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

// Reads the span at `address`; its payload is concatenated into an owned buffer. With
// a `window` (never with an `event`, which records the bytes of each read) the blocks
// come through it.
errstack_t *span_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, Kind kind, Span *span,
                      tl_quarantine_event_t *event, tl_disk_heap_window_t *window = nullptr) {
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
errstack_t *span_write(tl_disk_heap_t *heap, log_t *log, const Span &span, Kind kind,
                       uint32_t block_limit = UINT32_MAX) {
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

// ---- Header -----------------------------------------------------------------------------------

void serialise_header(const tl_disk_heap_t *heap, uint8_t *p) {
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
    sf_md5_digest_buffer(p, 108, p + 108);
}

// Reads and checks the header; on success the fields are taken into `*stored`.
struct StoredHeader {
    uint32_t version, block_size, growth_blocks;
    uint64_t file_size, first_data_list, current_free_list, allocated_blocks, initial, subsequent, user_bytes,
        unused, free_lists;
};

errstack_t *read_header(tl_disk_heap_t *heap, log_t *log, StoredHeader *stored) {
    uint8_t *bytes = nullptr;
    uint64_t got = 0;
    errstack_t *error = raw_read(heap, log, 0, HEADER, false, Kind::header, &bytes, &got, nullptr);
    if (error != nullptr)
        return error;
    if (got < HEADER) {
        mem_free(bytes);
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Disk heap header is short.");
    }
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

// ---- Free lists ---------------------------------------------------------------------------------

tl_disk_heap_free_list_t *list_create(uint32_t block_size, uint64_t address, uint32_t blocks, uint64_t next) {
    auto *list = static_cast<tl_disk_heap_free_list_t *>(mem_alloc(sizeof(tl_disk_heap_free_list_t)));
    list->address = address;
    list->blocks = blocks;
    list->capacity = tl_disk_heap_free_list_capacity(block_size, blocks);
    list->next = next;
    list->entries = array_create(sizeof(tl_disk_heap_free_run_t));
    list->written_address = 0;
    list->written_blocks = 0;
    list->written_bytes = 0;
    return list;
}

void list_destroy(tl_disk_heap_free_list_t *list) {
    if (list == nullptr)
        return;
    array_destroy(list->entries);
    mem_free(list);
}

uwide entry_count(const tl_disk_heap_free_list_t *list) { return array_get_length(list->entries); }

// Payload bytes a list of n entries fills: count, span blocks, next, entries, digest.
uint64_t list_used_bytes(uint64_t n) { return 32 + 12 * n; }

tl_disk_heap_free_run_t *entry(const tl_disk_heap_free_list_t *list, uwide i) {
    return static_cast<tl_disk_heap_free_run_t *>(array_get(list->entries, i));
}

enum class Insert { accepted, refused };

errstack_t *overlap_error() {
    return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Overlapping spans in disk heap free list.");
}

// Inserts [s, s + n x B) by the list's rules (sorted, merged, at most C(m) - 1 entries).
errstack_t *list_insert(const tl_disk_heap_t *heap, tl_disk_heap_free_list_t *list, uint64_t s, uint32_t n,
                        Insert *result) {
    const uint64_t b = heap->block_size;
    const uint64_t e = s + n * b;
    const bool room = entry_count(list) + 1 < list->capacity;
    const tl_disk_heap_free_run_t run{s, n};
    *result = Insert::refused;
    uwide count_now = entry_count(list);
    if (count_now == 0 || entry(list, count_now - 1)->address + entry(list, count_now - 1)->blocks * b < s) {
        if (room) {
            array_append(list->entries, &run);
            *result = Insert::accepted;
        }
        return nullptr;
    }
    for (uwide i = 0; i < count_now; ++i) {
        tl_disk_heap_free_run_t *current = entry(list, i);
        uint64_t a = current->address, end = a + current->blocks * b;
        bool fits = uint64_t{current->blocks} + n <= U32_MAX;
        if (e == a) {
            if (!fits) {
                if (room) {
                    array_insert(list->entries, i, &run);
                    *result = Insert::accepted;
                }
                return nullptr;
            }
            current->address = s;
            current->blocks += n;
            *result = Insert::accepted;
            return nullptr;
        }
        if (s == end) {
            tl_disk_heap_free_run_t *following = i + 1 < count_now ? entry(list, i + 1) : nullptr;
            if (following != nullptr && following->address < e)
                return overlap_error();
            if (!fits) {
                if (room) {
                    array_insert(list->entries, i + 1, &run);
                    *result = Insert::accepted;
                }
                return nullptr;
            }
            current->blocks += n;
            if (following != nullptr && following->address == e &&
                uint64_t{current->blocks} + following->blocks <= U32_MAX) {
                current->blocks += following->blocks;
                array_remove(list->entries, i + 1);
            }
            *result = Insert::accepted;
            return nullptr;
        }
        if (s < end && e > a)
            return overlap_error();
        if (e < a) {
            if (room) {
                array_insert(list->entries, i, &run);
                *result = Insert::accepted;
            }
            return nullptr;
        }
    }
    TL_FAIL("Unexpected fall through on loop");
    return nullptr;
}

// The entry to allocate w blocks from.
uwide list_pick(const tl_disk_heap_free_list_t *list, uint64_t w, bool prefer_largest) {
    uwide n = entry_count(list);
    TL_ASSERT(n != 0, "Free list length %s.", "zero");
    TL_ASSERT(n <= list->capacity, "Free list length %s.", "too big");
    for (uwide i = 0; i < n; ++i)
        if (entry(list, i)->blocks == w)
            return i;
    if (!prefer_largest)
        return 0;
    uwide best = 0;
    for (uwide i = 1; i < n; ++i)
        if (entry(list, i)->blocks > entry(list, best)->blocks)
            best = i;
    return best;
}

errstack_t *bad_free_list(const char *reference) {
    errstack_t *error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Internal reference %s.", reference);
    es_push(error, "Bad free_list deserialisation");
    return error;
}

// Loads the free list at `address`; the caller owns the result.
errstack_t *list_load(tl_disk_heap_t *heap, log_t *log, uint64_t address, tl_disk_heap_free_list_t **out) {
    *out = nullptr;
    Span span;
    errstack_t *error = span_read(heap, log, address, false, Kind::free_list, &span, nullptr);
    if (error != nullptr)
        return error;
    tally(heap, TL_DHS_FREE_LIST_READS, 1);
    const uint32_t b = heap->block_size;
    const uint64_t expected = uint64_t{b - BLOCK_OVERHEAD} * span.blocks - SPAN_HEADER;
    if (span.sequence != FREE_SEQUENCE) {
        span.release();
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Attempted to read non-free_list block_span as free_list.");
    }
    if (span.data_bytes != expected) {
        span.release();
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Invalid data size while reading free_list.");
    }
    const uint8_t *p = span.payload;
    uint64_t n = get32(p);
    uint64_t next = get64(p + 8);
    uint32_t capacity = tl_disk_heap_free_list_capacity(b, span.blocks);
    // A count that does not fit the span cannot be digested: it is damage, not a crash.
    if (n >= capacity || 32 + 12 * n > expected) {
        span.release();
        return bad_free_list("#E6C020E9");
    }
    if (!sf_md5_matches(p, 16 + 12 * n, p + 16 + 12 * n)) {
        span.release();
        return bad_free_list("#56476524");
    }
    tl_disk_heap_free_list_t *list = list_create(b, address, span.blocks, next);
    // Every block's markers are checked by the span read; with zeros after the digest
    // the file holds exactly what a write of this list would put there.
    const uint64_t used = list_used_bytes(n);
    if (std::all_of(p + used, p + expected, [](uint8_t c) { return c == 0; })) {
        list->written_address = address;
        list->written_blocks = span.blocks;
        list->written_bytes = used;
    }
    for (uint64_t i = 0; i < n && error == nullptr; ++i) {
        uint64_t start = get64(p + 16 + 12 * i);
        uint32_t blocks = get32(p + 24 + 12 * i);
        if (!valid_block_address(heap, start)) {
            error = bad_free_list("#1D2BF407");
        } else if (blocks == 0 || blocks > heap->file_size ||
                   uint64_t{blocks} > (heap->file_size - start) / b) {
            error = bad_free_list("#2A7B9C73");
        } else {
            Insert result;
            error = list_insert(heap, list, start, blocks, &result);
            if (error == nullptr && result == Insert::refused)
                error = bad_free_list("#E6C020E9");  // entries that do not fit are damage
        }
    }
    span.release();
    if (error == nullptr) {
        if (!valid_block_address(heap, address))
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Invalid free_list address.");
        else if (address == next)
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Freelist circular reference");
        else if (next != 0 && !valid_block_address(heap, next))
            error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Invalid free_list next block.");
    }
    if (error != nullptr) {
        list_destroy(list);
        return error;
    }
    *out = list;
    return nullptr;
}

// Writes the list's span. Its payload past the bytes in use is zero, so when the file
// is known to hold this span already, only the blocks up to the larger of the bytes in
// use then and now can change, and only they are laid out and written.
errstack_t *list_write(tl_disk_heap_t *heap, log_t *log, tl_disk_heap_free_list_t *list) {
    const uint32_t b = heap->block_size;
    const uint64_t length = uint64_t{b - BLOCK_OVERHEAD} * list->blocks - SPAN_HEADER;
    const uwide n = entry_count(list);
    const uint64_t used = list_used_bytes(n);
    TL_ASSERT(used <= length, "Bad serialisation.");
    uint32_t blocks = list->blocks;
    uint64_t present = length;  // payload bytes laid out
    if (list->written_bytes != 0 && list->written_address == list->address && list->written_blocks == list->blocks) {
        const uint64_t changed = std::max(used, list->written_bytes);
        blocks = static_cast<uint32_t>(std::min<uint64_t>(blocks_needed(b, changed, false), list->blocks));
        present = std::min(length, span_capacity(b, blocks, false));
    }
    auto *payload = static_cast<uint8_t *>(mem_try_alloc(present));
    if (payload == nullptr)
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory writing a disk heap free list.");
    memset(payload, 0, present);
    put32(payload, static_cast<uint32_t>(n));
    put32(payload + 4, list->blocks);
    put64(payload + 8, list->next);
    for (uwide i = 0; i < n; ++i) {
        put64(payload + 16 + 12 * i, entry(list, i)->address);
        put32(payload + 24 + 12 * i, entry(list, i)->blocks);
    }
    sf_md5_digest_buffer(payload, 16 + 12 * n, payload + 16 + 12 * n);
    Span span;
    span.address = list->address;
    span.blocks = list->blocks;
    span.sequence = FREE_SEQUENCE;
    uint64_t filled = span_fill(heap, &span, payload, length);  // the span reads `present` bytes of it
    errstack_t *error = nullptr;
    if (filled != length)
        error = es_create(TL_DISK_HEAP_ERROR_WRITE, "Not all free_list data stored into block_span.");
    else
        error = span_write(heap, log, span, Kind::free_list, blocks);
    mem_free(payload);
    if (error == nullptr) {
        list->written_address = list->address;
        list->written_blocks = list->blocks;
        list->written_bytes = used;
        tally(heap, TL_DHS_FREE_LIST_WRITES, 1);
    }
    return error;
}

errstack_t *write_header(tl_disk_heap_t *heap, log_t *log) {
    uint8_t bytes[HEADER];
    serialise_header(heap, bytes);
    tally(heap, TL_DHS_HEADER_WRITE_REQUESTS, 1);
    errstack_t *error = raw_write(heap, log, 0, Kind::header, bytes, HEADER);
    if (error == nullptr)
        tally(heap, TL_DHS_HEADER_WRITES, 1);
    return error;
}

errstack_t *extend(tl_disk_heap_t *heap, log_t *log, bool add_to_free_list) {
    tl_disk_heap_free_list_t *list = heap->loaded;
    if (add_to_free_list && list != nullptr && list->capacity != 0)
        TL_ASSERT(entry_count(list) < list->capacity, "Attempt to extend disk heap with full free list.");
    const uint64_t start = heap->file_size;
    const uint64_t length = uint64_t{heap->extension_step} * heap->block_size;
    if (length == 0 || start + length < start)
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Disk heap %s is too small.", path_of(heap));
    // The new blocks read as zeros without being written: a heap of small data lists
    // takes disk space for the blocks it has used, not for the whole step.
    errstack_t *error =
        sq_wrap_iostat_parallel_file_extend_unwritten(heap->io, log, heap->file, start + length, start);
    uint64_t new_length = 0;
    if (error == nullptr)
        error = tl_file_parallel_get_length(heap->file, &new_length);
    if (error != nullptr) {
        note_failure(heap);
        error = recode(error, TL_DISK_HEAP_ERROR_WRITE);
        es_push(error, "Internal reference #60DF7E4A.");
        return error;
    }
    TL_ASSERT(new_length == start + length, "Incorrect file size after zeroing data.");
    heap->file_size = start + length;
    if (add_to_free_list) {
        Insert result;
        error = list_insert(heap, list, start, heap->extension_step, &result);
        if (error != nullptr)
            return error;
        TL_ASSERT(result == Insert::accepted, "Unable to insert span in free list.");
    }
    return write_header(heap, log);
}

errstack_t *pull_in_next(tl_disk_heap_t *heap, log_t *log, uint32_t wanted) {
    tl_disk_heap_free_list_t *old = heap->loaded;
    TL_ASSERT(old->address == heap->current_free_list, "Inconsistent free list address.");
    tl_disk_heap_free_list_t *fresh = nullptr;
    errstack_t *error = list_load(heap, log, old->next, &fresh);
    if (error != nullptr)
        return error;
    heap->current_free_list = old->next;
    Insert result;
    error = list_insert(heap, fresh, old->address, old->blocks, &result);
    if (error != nullptr) {
        list_destroy(fresh);
        heap->current_free_list = old->address;
        return error;
    }
    if (result == Insert::accepted) {
        heap->free_lists -= 1;
        list_destroy(old);
        heap->loaded = fresh;
        return nullptr;
    }
    uwide chosen = list_pick(fresh, wanted, true);
    tl_disk_heap_free_run_t run = *entry(fresh, chosen);
    array_remove(fresh->entries, chosen);
    error = list_write(heap, log, fresh);
    list_destroy(fresh);
    heap->current_free_list = old->address;
    if (error != nullptr)
        return error;
    error = list_insert(heap, old, run.address, run.blocks, &result);
    if (error == nullptr)
        TL_ASSERT(result == Insert::accepted, "Unexpected failure to add span to free list.");
    return error;
}

}  // namespace

// ---- Free space (shared with the repair) ----------------------------------------------------

errstack_t *tl_disk_heap_allocate(tl_disk_heap_t *heap, log_t *log, bool write, uint32_t wanted,
                                  bool prefer_largest, uint64_t *address, uint32_t *got) {
    *address = 0;
    *got = 0;
    tl_disk_heap_free_list_t *list = heap->loaded;
    TL_ASSERT(list != nullptr, "No free list loaded.");
    errstack_t *error = nullptr;
    if (entry_count(list) == 0)
        error = list->next != 0 ? pull_in_next(heap, log, wanted) : extend(heap, log, true);
    if (error != nullptr)
        return error;
    list = heap->loaded;
    uwide chosen = list_pick(list, wanted, prefer_largest);
    tl_disk_heap_free_run_t *run = entry(list, chosen);
    uint32_t taken = std::min(wanted, run->blocks);
    tally(heap, TL_DHS_FREE_LIST_REQUESTS, 1);
    tally(heap, TL_DHS_BLOCKS_REQUESTED, wanted);
    tally(heap, TL_DHS_BLOCKS_GRANTED, taken);
    if (run->blocks >= wanted)
        tally(heap, TL_DHS_REQUESTS_IN_FULL, 1);
    *address = run->address;
    run->address += uint64_t{taken} * heap->block_size;
    run->blocks -= taken;
    if (run->blocks == 0)
        array_remove(list->entries, chosen);
    *got = taken;
    heap->allocated_blocks += taken;
    if (write)
        error = list_write(heap, log, list);
    return error;
}

errstack_t *tl_disk_heap_free_blocks(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t blocks) {
    TL_ASSERT(blocks != 0, "Attempt to add a zero length entry.");
    TL_ASSERT(blocks <= U32_MAX, "Too many blocks to free.");
    TL_ASSERT(address + blocks * heap->block_size >= address, "Adding span with end too big.");
    tl_disk_heap_free_list_t *q = heap->loaded;
    TL_ASSERT(q != nullptr, "No free list loaded.");
    Insert result;
    errstack_t *error = list_insert(heap, q, address, static_cast<uint32_t>(blocks), &result);
    if (error != nullptr || result == Insert::accepted)
        return error;
    // Full: a new free-list span is taken from this list and becomes the current list.
    const uint64_t older = heap->current_free_list;
    uint64_t span_address = 0;
    uint32_t span_blocks = 0;
    error = tl_disk_heap_allocate(heap, log, true, heap->free_list_span_blocks, true, &span_address, &span_blocks);
    if (error != nullptr)
        return error;
    TL_ASSERT(span_blocks <= heap->free_list_span_blocks, "Blocks allocated mismatch.");
    q = heap->loaded;  // the allocation may have replaced it
    tl_disk_heap_free_list_t *r = list_create(heap->block_size, span_address, span_blocks, older);
    heap->free_lists += 1;
    heap->current_free_list = span_address;
    error = write_header(heap, log);
    if (error == nullptr)
        error = list_write(heap, log, q);
    list_destroy(q);
    heap->loaded = r;
    if (error != nullptr)
        return error;
    error = list_insert(heap, r, address, static_cast<uint32_t>(blocks), &result);
    if (error != nullptr)
        return error;
    TL_ASSERT(result == Insert::accepted, "Unexpected failure to add span to free list.");
    return list_write(heap, log, r);
}

errstack_t *tl_disk_heap_write_free_list(tl_disk_heap_t *heap, log_t *log) {
    return list_write(heap, log, heap->loaded);
}

errstack_t *tl_disk_heap_write_header(tl_disk_heap_t *heap, log_t *log) { return write_header(heap, log); }

errstack_t *tl_disk_heap_first_free_list(tl_disk_heap_t *heap, log_t *log) {
    const uint64_t old = heap->file_size;
    errstack_t *error = extend(heap, log, false);
    if (error != nullptr)
        return error;
    TL_ASSERT(old < heap->file_size, "Attempt to add no space.");
    uint64_t n = (heap->file_size - old) / heap->block_size;
    TL_ASSERT(n != 0, "Attempt to add fractional blocks.");
    if (n > U32_MAX)
        return es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "New free space too big.");
    if (heap->loaded == nullptr)
        heap->loaded = list_create(heap->block_size, 0, 0, 0);
    tl_disk_heap_free_list_t *list = heap->loaded;
    uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(n, heap->free_list_span_blocks));
    list->address = old;
    list->next = 0;
    list->blocks = m;
    list->capacity = tl_disk_heap_free_list_capacity(heap->block_size, m);
    if (n > m) {
        error = tl_disk_heap_free_blocks(heap, log, old + uint64_t{m} * heap->block_size, n - m);
        if (error != nullptr)
            return error;
    }
    heap->free_lists += 1;
    heap->current_free_list = old;
    error = list_write(heap, log, heap->loaded);
    if (error == nullptr)
        heap->allocated_blocks += m;
    return error;
}

void tl_disk_heap_replace_free_list(tl_disk_heap_t *heap, uint64_t address, uint32_t blocks, uint64_t next) {
    list_destroy(heap->loaded);
    heap->loaded = list_create(heap->block_size, address, blocks, next);
}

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

void tl_disk_heap_reset_header(tl_disk_heap_t *heap) {
    heap->version = TL_DISK_HEAP_VERSION;
    heap->growth_blocks =
        heap->growth_given > 0 ? static_cast<uint32_t>(heap->growth_given) : default_growth(heap->block_size);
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
    TL_ASSERT(block_size != 0, "Disk block size is 0.");
    auto *heap = static_cast<tl_disk_heap_t *>(mem_alloc(sizeof(tl_disk_heap_t)));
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
    tl_disk_heap_reset_header(heap);
    note_content_changed(heap);
    return heap;
}

namespace {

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

errstack_t *tl_disk_heap_close(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    errstack_t *error = nullptr;
    if (heap->state == TL_DISK_HEAP_WRITABLE) {
        // A failed heap is mended first: the pages a failure lost are not written again
        // by anyone after the close.
        error = tl_disk_heap_mend(heap, log);
        if (error == nullptr)
            error = write_header(heap, log);
        if (error == nullptr && heap->loaded != nullptr && heap->loaded->blocks != 0)
            error = list_write(heap, log, heap->loaded);
    }
    if (heap->file != nullptr) {
        errstack_t *closing = sq_wrap_parallel_file_close(heap->file);
        if (closing != nullptr) {
            es_push(closing, "Unable to close disk heap file.");
            closing = recode(closing, TL_DISK_HEAP_ERROR_WRITE);
        }
        error = es_keep_first(error, closing);
        heap->file = nullptr;
        note_content_changed(heap);
    }
    list_destroy(heap->loaded);
    heap->loaded = nullptr;
    heap->state = TL_DISK_HEAP_UNAVAILABLE;
    return error;
}

void tl_disk_heap_destroy(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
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
    uwide n = array_get_length(heap->buffers);
    for (uwide i = 0; i < n; ++i) {
        auto *buffer = *static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i));
        mutex_shared_deinit(&buffer->lock);
        buffer->~tl_disk_heap_buffer_t();
        mem_free(buffer);
    }
    array_destroy(heap->buffers);
    mutex_shared_deinit(&heap->buffer_lock);
    heap->~tl_disk_heap_t();
    mem_free(heap);
}

errstack_t *tl_disk_heap_close_and_delete(tl_disk_heap_t *heap, log_t *log) {
    tl_disk_heap_check(heap);
    rope_t *name = rope_copy(heap->path);
    errstack_t *error = tl_disk_heap_close(heap, log);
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
    tl_disk_heap_t *heap = tl_disk_heap_create("Disk Heap File Creation", block_size, growth_blocks, span_blocks,
                                               io, path);
    heap->loaded = list_create(block_size, 0, 0, 0);
    bool exists = false;
    errstack_t *error = sq_wrap_iostat_file_exists(io, log, path, &exists);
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
        error = tl_disk_heap_write_zeros(heap, log, 0, HEADER);
        if (error == nullptr) {
            heap->file_size = HEADER;
            error = tl_disk_heap_first_free_list(heap, log);
        }
        if (error == nullptr)
            error = write_header(heap, log);
        if (error == nullptr)
            *file_size = heap->file_size;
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
    tl_disk_heap_reset_header(heap);
    heap->file_size = length;
}

// Opening and header: unavailable or readable -> readable (or back to unavailable).
errstack_t *load_header(tl_disk_heap_t *heap, log_t *log) {
    if (heap->file == nullptr) {
        errstack_t *error = sq_wrap_iostat_parallel_file_open(heap->io, log, path_of(heap), OPEN_FLAGS, &heap->file);
        note_content_changed(heap);
        if (error != nullptr) {
            heap->file = nullptr;
            note_content_changed(heap);
            return recode(error, es_get_code(error) == TL_ERROR_NOT_FOUND ? TL_DISK_HEAP_ERROR_STRUCTURE
                                                                          : TL_DISK_HEAP_ERROR_OPEN);
        }
    }
    TL_ASSERT(heap->file != nullptr, "Disk heap file shall be open on success.");
    uint64_t length = 0;
    errstack_t *error = recode(sq_wrap_parallel_file_get_length(heap->file, &length), TL_DISK_HEAP_ERROR_READ);
    if (error != nullptr)
        return error;
    heap->file_size = length;
    heap->state = TL_DISK_HEAP_READABLE;
    StoredHeader stored{};
    error = read_header(heap, log, &stored);
    if (error != nullptr) {
        remake_header(heap, length);
        return error;
    }
    if (stored.block_size != heap->block_size) {
        error = es_create(TL_DISK_HEAP_ERROR_BLOCK_SIZE, "Disk block size mismatches. Stored size %u, expected %u.",
                          stored.block_size, heap->block_size);
        remake_header(heap, length);
        close_file_quietly(heap);
        heap->state = TL_DISK_HEAP_UNAVAILABLE;
        return error;
    }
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
    compute_extension(heap);
    list_destroy(heap->loaded);
    heap->loaded = nullptr;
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
    errstack_t *mended = tl_disk_heap_mend(heap, log);
    if (mended != nullptr)
        return mended;
    bool rebuilt = false;
    errstack_t *error = recode(tl_file_parallel_reconstruct(heap->file, &rebuilt), TL_DISK_HEAP_ERROR_WRITE);
    if (error != nullptr)
        return error;
    if (rebuilt) {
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
    if (write_free_list && heap->loaded != nullptr && heap->loaded->blocks != 0) {
        error = list_write(heap, log, heap->loaded);
        if (error != nullptr)
            return error;
    }
    {
        std::lock_guard<std::mutex> guard(heap->sync_lock);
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
    constexpr uint64_t PIECE = uint64_t{1} << 20;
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
        note_content_changed(heap);
        if (error != nullptr)
            return error;
        if (got == 0)
            break;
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
    if (!heap->failed.load())
        return nullptr;
    std::vector<tl_disk_heap_written_t> ranges;
    bool whole = false;
    {
        std::lock_guard<std::mutex> lock(heap->written_lock);
        ranges = heap->written;
        whole = heap->written_overflow;
    }
    if (whole)
        error = rewrite_range(heap, log, 0, heap->file_size);
    for (size_t i = 0; !whole && error == nullptr && i < ranges.size(); ++i)
        error = rewrite_range(heap, log, ranges[i].address, ranges[i].length);
    // The header and the current free list also from memory, in case the file lost
    // their pages after the failure.
    if (error == nullptr && heap->state == TL_DISK_HEAP_WRITABLE) {
        error = write_header(heap, log);
        if (error == nullptr && heap->loaded != nullptr && heap->loaded->blocks != 0 && heap->loaded->address != 0) {
            heap->loaded->written_bytes = 0;
            error = list_write(heap, log, heap->loaded);
        }
    }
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
    if (error == nullptr && length != heap->file_size) {
        heap->file_size = length;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Corrected %s length error.", description(heap));
    }
    if (error == nullptr) {
        tl_progress_t *progress =
            tl_progress_create_printf(log, heap->free_lists, nullptr, "Verifying %s free lists", description(heap));
        tl_progress_start(progress);
        uint64_t found = 0;
        uint64_t address = heap->current_free_list;
        // The walk stops once it passes the recorded count, so a cycle cannot hold it.
        while (address != 0 && error == nullptr && found <= heap->free_lists) {
            tl_disk_heap_free_list_t *list = nullptr;
            error = list_load(heap, log, address, &list);
            if (error != nullptr)
                break;
            found += 1;
            address = list->next;
            list_destroy(list);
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
    mutex_shared_lock(&heap->buffer_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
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
    while (i < n && (*static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i)))->data != memory)
        ++i;
    if (i == n) {
        error = es_create(TL_ERROR_PARSE, "No such buffer in disk heap.");
    } else {
        auto *buffer = *static_cast<tl_disk_heap_buffer_t **>(array_get(heap->buffers, i));
        if (hits != nullptr)
            *hits = buffer->hits.load();
        if (bytes_served != nullptr)
            *bytes_served = buffer->bytes_served.load();
        array_remove(heap->buffers, i);
        mutex_shared_deinit(&buffer->lock);
        buffer->~tl_disk_heap_buffer_t();
        mem_free(buffer);
    }
    mutex_shared_unlock(&heap->buffer_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return error;
}

// ---- Data lists -------------------------------------------------------------------------------

namespace {

// Runs taken in advance for an array store, used in order.
struct Stash {
    array_t *runs = nullptr;  // tl_disk_heap_free_run_t
    uwide first = 0;          // first run with blocks left

    bool has_blocks() const { return runs != nullptr && first < array_get_length(runs); }
    tl_disk_heap_free_run_t take(uint64_t n) {
        TL_ASSERT(runs != nullptr && array_get_length(runs) != 0, "Preallocation stash: Array check");
        TL_ASSERT(first < array_get_length(runs), "Preallocation stash: First block check");
        auto *run = static_cast<tl_disk_heap_free_run_t *>(array_get(runs, first));
        uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(n, run->blocks));
        tl_disk_heap_free_run_t out{run->address, got};
        run->address += uint64_t{got} * block_size;
        run->blocks -= got;
        if (run->blocks == 0)
            ++first;
        return out;
    }
    uint32_t block_size = 0;
};

// A run of at most `wanted` blocks: from the stash when it has blocks, else allocated.
errstack_t *take_run(tl_disk_heap_t *heap, log_t *log, Stash *stash, uint64_t wanted, tl_disk_heap_free_run_t *run) {
    if (stash != nullptr && stash->has_blocks()) {
        *run = stash->take(wanted);
    } else {
        errstack_t *error = tl_disk_heap_allocate(heap, log, true,
                                                  static_cast<uint32_t>(std::min<uint64_t>(wanted, U32_MAX)), false,
                                                  &run->address, &run->blocks);
        if (error != nullptr)
            return error;
    }
    TL_ASSERT(run->blocks != 0 && run->blocks <= wanted, "All blocks should be pre-allocated.");
    return nullptr;
}

// Ends a data list: its last span points nowhere, and its first span, written last,
// carries the list's length, block size, span count and digest.
errstack_t *finish_data_list(tl_disk_heap_t *heap, log_t *log, Span &first, Span *last, const uint8_t *data,
                             uint64_t length, uint64_t spans) {
    if (last != nullptr) {
        last->next = 0;
        errstack_t *error = span_write(heap, log, *last, Kind::data);
        if (error != nullptr)
            return error;
    }
    first.list.length = static_cast<uint32_t>(length);
    first.list.block_size = heap->block_size;
    first.list.spans = static_cast<uint32_t>(spans);
    sf_md5_digest_buffer(data, length, first.list.digest);
    return span_write(heap, log, first, Kind::data);
}

// Stores one data list; `*address` is set as soon as its first span's place is known.
errstack_t *store_one(tl_disk_heap_t *heap, log_t *log, Stash *stash, const uint8_t *data, uint64_t length,
                      bool initial, uint64_t linked, uint64_t *address) {
    const uint32_t b = heap->block_size;
    *address = 0;
    TL_ASSERT(linked <= heap->file_size, "Bad linked address.");
    TL_ASSERT(length <= U32_MAX, "Data block length must be %u or less.", 4294967295u);
    uint64_t blocks_total = 0, spans = 0;
    tl_disk_heap_free_run_t run{};
    errstack_t *error = take_run(heap, log, stash, blocks_needed(b, length, true), &run);
    Span first, previous;
    bool have_previous = false;
    if (error == nullptr) {
        blocks_total += run.blocks;
        spans = 1;
        first.address = run.address;
        first.blocks = run.blocks;
        first.sequence = 1;
        first.has_header = true;
        first.list.initial = initial;
        first.list.linked = linked;
        *address = first.address;
        uint64_t done = span_fill(heap, &first, data, length);
        TL_ASSERT(span_reaches_last(heap, first), "First span space allocation error.");
        while (done < length && error == nullptr) {
            error = take_run(heap, log, stash, blocks_needed(b, length - done, false), &run);
            if (error != nullptr)
                break;
            blocks_total += run.blocks;
            Span span;
            span.address = run.address;
            span.blocks = run.blocks;
            span.sequence = static_cast<uint32_t>(spans + 1);
            done += span_fill(heap, &span, data + done, length - done);
            TL_ASSERT(span_reaches_last(heap, span), "Non-first span space allocation error.");
            if (have_previous) {
                previous.next = span.address;
                error = span_write(heap, log, previous, Kind::data);
            } else {
                first.next = span.address;
            }
            previous = span;
            have_previous = true;
            spans += 1;
        }
        if (error == nullptr)
            error = finish_data_list(heap, log, first, have_previous ? &previous : nullptr, data, length, spans);
        if (error == nullptr) {
            if (initial)
                heap->initial_data_lists += 1;
            else
                heap->subsequent_data_lists += 1;
            if (heap->first_data_list == 0)
                heap->first_data_list = first.address;
            heap->user_data_bytes += length;
            error = write_header(heap, log);
        }
    }
    tl_disk_heap_stats_record_data_list(heap->statistics, blocks_total, spans);
    return error;
}

errstack_t *not_a_first_span(bool caller, const char *reference) {
    errstack_t *error =
        es_create(caller ? TL_DISK_HEAP_ERROR_CALLER : TL_DISK_HEAP_ERROR_DATA, "Internal reference %s.", reference);
    es_push(error, "No data_list information found in first block_span");
    return error;
}

errstack_t *too_much_data(const char *reference) {
    errstack_t *error = es_create(TL_DISK_HEAP_ERROR_DATA, "Internal reference %s.", reference);
    es_push(error, "Too much data retrieved for data-list");
    return error;
}

void record_span(array_t *records, const Span &span) {
    if (records == nullptr)
        return;
    tl_disk_heap_span_record_t record{span.address, span.blocks, span.data_bytes, span.has_header,
                                      span.has_header && span.list.initial};
    array_append(records, &record);
}

// With `checksum_only` it tells a list that read whole but fails its checksum (true,
// with `*length` and `*linked` as its header records them) from any other failure.
errstack_t *read_list(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, uint8_t **data,
                      uint64_t *length, uint64_t *linked, array_t *records, tl_quarantine_event_t *event,
                      tl_disk_heap_window_t *window = nullptr, bool *checksum_only = nullptr) {
    *data = nullptr;
    *length = 0;
    if (linked != nullptr)
        *linked = 0;
    if (checksum_only != nullptr)
        *checksum_only = false;
    errstack_t *error = require_open(heap);
    if (error != nullptr)
        return error;
    Span span;
    error = span_read(heap, log, address, caller, Kind::data, &span, event, window);
    if (error != nullptr)
        return error;
    if (!span.has_header) {
        span.release();
        return not_a_first_span(caller, "#15E80E66");
    }
    const ListHeader list = span.list;
    const uint64_t total = list.length;
    // A length from disk bounded by the file itself before anything is allocated for it.
    if (total > heap->file_size) {
        span.release();
        return too_much_data("#813342A0");
    }
    auto *bytes = static_cast<uint8_t *>(mem_try_alloc(total == 0 ? 1 : total));
    if (bytes == nullptr) {
        span.release();
        return es_create(TL_DISK_HEAP_ERROR_RESOURCES, "Out of memory reading a data list of %llu bytes.",
                         static_cast<ull>(total));
    }
    uint64_t done = 0;
    uint64_t spans = 1;
    if (span.data_bytes > total) {
        error = too_much_data("#813342A0");
    } else {
        memcpy(bytes, span.payload, span.data_bytes);
        done = span.data_bytes;
        record_span(records, span);
    }
    uint64_t next = span.next;
    span.release();
    while (error == nullptr && next != 0) {
        // The span count of the header bounds the walk, so a cycle of spans cannot hold it.
        if (++spans > list.spans) {
            error = es_create(TL_DISK_HEAP_ERROR_DATA, "Data list at %llu has more block spans than recorded.",
                              static_cast<ull>(address));
            break;
        }
        error = span_read(heap, log, next, false, Kind::data, &span, event, window);
        if (error != nullptr)
            break;
        if (span.has_header) {
            error = es_create(TL_DISK_HEAP_ERROR_DATA, "Unexpected data list header found in subsequent block span.");
        } else if (done + span.data_bytes > total) {
            error = too_much_data("#7F74B0E8");
        } else {
            memcpy(bytes + done, span.payload, span.data_bytes);
            done += span.data_bytes;
            record_span(records, span);
            next = span.next;
        }
        span.release();
    }
    if (error == nullptr && (done != total || !sf_md5_matches(bytes, total, list.digest))) {
        if (checksum_only != nullptr && done == total) {
            *checksum_only = true;
            *length = total;
            if (linked != nullptr)
                *linked = list.linked;
        }
        error = es_create(TL_DISK_HEAP_ERROR_DATA, "Disk heap discovered user data with an incorrect checksum.");
    }
    if (error != nullptr) {
        mem_free(bytes);
        return error;
    }
    *data = bytes;
    *length = total;
    if (linked != nullptr)
        *linked = list.linked;
    return nullptr;
}

// Frees one span's blocks and takes it out of the header's counts.
errstack_t *free_span(tl_disk_heap_t *heap, log_t *log, const Span &span) {
    errstack_t *error = tl_disk_heap_free_blocks(heap, log, span.address, span.blocks);
    if (error == nullptr && span.has_header)
        error = tl_disk_heap_write_zeros(heap, log, span.address, heap->block_size);
    if (error != nullptr)
        return error;
    heap->allocated_blocks -= std::min<uint64_t>(heap->allocated_blocks, span.blocks);
    uint32_t unused = static_cast<uint32_t>(span.blocks * heap->block_size - span.data_bytes);
    heap->unused_space -= unused;
    heap->user_data_bytes -= std::min<uint64_t>(heap->user_data_bytes, span.data_bytes);
    if (span.has_header) {
        uint64_t &lists = span.list.initial ? heap->initial_data_lists : heap->subsequent_data_lists;
        lists -= std::min<uint64_t>(lists, 1);
        if (heap->first_data_list == span.address)
            heap->first_data_list = 0;
    }
    return write_header(heap, log);
}

// Frees the spans from `address` on (following spans of a data list).
errstack_t *free_chain(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, bool first) {
    errstack_t *error = nullptr;
    while (address != 0 && error == nullptr) {
        Span span;
        error = span_read(heap, log, address, caller && first, Kind::data, &span, nullptr);
        if (error != nullptr)
            break;
        span.release();
        if (first && !span.has_header)
            return not_a_first_span(caller, "#15E80E66");
        if (!first && span.has_header)
            return es_create(TL_DISK_HEAP_ERROR_DATA, "Unexpected data list header found in subsequent block span.");
        error = free_span(heap, log, span);
        address = span.next;
        first = false;
    }
    return error;
}

errstack_t *too_little(const char *reference) {
    errstack_t *error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Internal reference %s.", reference);
    es_push(error, "Too little data during overwrite");
    return error;
}

}  // namespace

errstack_t *tl_disk_heap_read_recording(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data,
                                        uint64_t *length, uint64_t *linked, array_t *records, bool *torn) {
    if (torn == nullptr)
        return read_list(heap, log, address, false, data, length, linked, records, nullptr);
    errstack_t *error =
        read_list(heap, log, address, false, data, length, linked, records, nullptr, nullptr, torn);
    if (error != nullptr && *torn) {
        es_destroy(error);
        return nullptr;
    }
    return error;
}

errstack_t *tl_disk_heap_store(tl_disk_heap_t *heap, log_t *log, const void *data, uint64_t length, uint64_t linked,
                               uint64_t *address) {
    writable_or_fail(heap, "Not writable for store.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    return store_one(heap, log, nullptr, static_cast<const uint8_t *>(data), length, true, linked, address);
}

errstack_t *tl_disk_heap_store_array(tl_disk_heap_t *heap, log_t *log, const array_t *blocks, array_t *addresses) {
    writable_or_fail(heap, "Not writable for store array.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    const uwide n = array_get_length(blocks);
    TL_ASSERT(n != 0, "No data blocks supplied.");
    TL_ASSERT(array_get_length(addresses) == n, "Length of p_addresses must exactly match length of p_data_blocks.");
    const uint32_t b = heap->block_size;
    auto block_at = [&](uwide i) { return static_cast<const block_t *>(array_get(blocks, i)); };
    for (uwide i = 0; i < n; ++i)
        TL_ASSERT(block_length(block_at(i)) <= U32_MAX, "Data block length must be %u or less.", 4294967295u);

    // Preallocation over a work list from the last block to the first.
    struct Work {
        uint64_t left;
        uint64_t blocks;
    };
    auto *work = static_cast<Work *>(mem_alloc(sizeof(Work) * n));
    for (uwide j = 0; j < n; ++j)
        work[j] = Work{block_length(block_at(n - 1 - j)), 0};
    auto entry_need = [&](uwide j) { return blocks_needed(b, work[j].left, work[j].blocks == 0); };
    auto need_from = [&](uwide j) {
        uint64_t sum = 0;
        for (uwide k = j; k < n; ++k)
            sum += entry_need(k);
        return sum;
    };
    Stash stash;
    stash.block_size = b;
    stash.runs = array_create(sizeof(tl_disk_heap_free_run_t));
    errstack_t *error = nullptr;
    uwide j = 0;
    uint64_t need = need_from(0);
    while (need > 0 && error == nullptr) {
        tl_disk_heap_free_run_t run{};
        error = tl_disk_heap_allocate(heap, log, true, static_cast<uint32_t>(std::min<uint64_t>(need, U32_MAX)), false,
                                      &run.address, &run.blocks);
        if (error != nullptr)
            break;
        TL_ASSERT(run.blocks != 0 && run.address >= HEADER, "Empty disk heap allocation");
        array_append(stash.runs, &run);
        uint64_t left = run.blocks;
        while (left > 0) {
            TL_ASSERT(j < n, "Index check.");
            uint64_t f = entry_need(j);
            if (left >= f) {
                left -= f;
                need -= f;
                work[j].left = 0;
                ++j;
            } else {
                uint64_t held = span_capacity(b, left, work[j].blocks == 0);
                work[j].left -= std::min(work[j].left, held);
                work[j].blocks += left;
                left = 0;
                need = need_from(j);
            }
        }
        TL_ASSERT(j <= n, "Incorrect index.");
    }
    mem_free(work);
    if (error != nullptr) {
        for (uwide i = 0; i < array_get_length(stash.runs); ++i) {
            auto *run = static_cast<tl_disk_heap_free_run_t *>(array_get(stash.runs, i));
            error = es_keep_first(error, tl_disk_heap_free_blocks(heap, log, run->address, run->blocks));
        }
        array_destroy(stash.runs);
        return error;
    }

    // Stores from the last block to the first, each linked to the one stored before it.
    uint64_t linked = 0, handed_out = 0, last_stored = 0;
    for (uwide k = n; k-- > 0 && error == nullptr;) {
        const block_t *block = block_at(k);
        uint64_t address = 0;
        error = store_one(heap, log, &stash, block_address(block), block_length(block), k == 0, linked, &address);
        if (error != nullptr) {
            handed_out = address;
            break;
        }
        *static_cast<uint64_t *>(array_get(addresses, k)) = address;
        linked = address;
        last_stored = address;
    }
    if (error == nullptr && n >= 2) {
        uint64_t a0 = *static_cast<uint64_t *>(array_get(addresses, 0));
        uint64_t a1 = *static_cast<uint64_t *>(array_get(addresses, 1));
        tally(heap, TL_DHS_ARRAY_STORE_GAP_BYTES, a1 - a0);
        tally(heap, TL_DHS_ARRAY_STORES, 1);
    }
    if (error != nullptr) {
        uint64_t target = handed_out != 0 ? handed_out : last_stored;
        if (target != 0) {
            errstack_t *rollback = free_chain(heap, log, target, false, true);
            if (rollback != nullptr) {
                if (log != nullptr)
                    log_printf_error_stack(log, LOG_LEVEL_ERROR, rollback, AS_MODULE, "", __LINE__,
                                           "Unable to roll-back failed disk heap array write at address %llu.",
                                           static_cast<ull>(target));
                es_destroy(rollback);
            }
        }
    }
    for (uwide i = stash.first; i < array_get_length(stash.runs); ++i) {
        auto *run = static_cast<tl_disk_heap_free_run_t *>(array_get(stash.runs, i));
        if (run->blocks != 0)
            error = es_keep_first(error, tl_disk_heap_free_blocks(heap, log, run->address, run->blocks));
    }
    array_destroy(stash.runs);
    return error;
}

errstack_t *tl_disk_heap_store_incremental(tl_disk_heap_t *heap, log_t *log, uint64_t *address, const void *data,
                                           uint64_t length) {
    writable_or_fail(heap, "Not writable for incremental store.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    Span old;
    errstack_t *error = span_read(heap, log, *address, true, Kind::data, &old, nullptr);
    if (error != nullptr)
        return error;
    if (!old.has_header) {
        old.release();
        return not_a_first_span(true, "#15E80E66");
    }
    if (old.list.linked != 0) {
        old.release();
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "Datalist already has linked data_list.");
    }
    uint64_t fresh = 0;
    error = store_one(heap, log, nullptr, static_cast<const uint8_t *>(data), length, false, 0, &fresh);
    if (error == nullptr) {
        // The old first span is written again with the link; its data and checksum stay.
        old.list.linked = fresh;
        error = span_write(heap, log, old, Kind::data);
    }
    old.release();
    if (error == nullptr)
        *address = fresh;
    return error;
}

errstack_t *tl_disk_heap_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data, uint64_t *length) {
    tl_disk_heap_check(heap);
    return read_list(heap, log, address, true, data, length, nullptr, nullptr, nullptr);
}

errstack_t *tl_disk_heap_read_linked(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data,
                                     uint64_t *length, uint64_t *linked, tl_quarantine_event_t *event) {
    tl_disk_heap_check(heap);
    return read_list(heap, log, address, true, data, length, linked, nullptr, event);
}

errstack_t *tl_disk_heap_read_linked_window(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                            tl_disk_heap_window_t *window, uint8_t **data, uint64_t *length,
                                            uint64_t *linked) {
    tl_disk_heap_check(heap);
    TL_ASSERT(window != nullptr, "No read window.");
    return read_list(heap, log, address, true, data, length, linked, nullptr, nullptr, window);
}

bool tl_disk_heap_fails_checksum_only(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    tl_disk_heap_check(heap);
    uint8_t *data = nullptr;
    uint64_t length = 0;
    bool checksum_only = false;
    errstack_t *error =
        read_list(heap, log, address, true, &data, &length, nullptr, nullptr, nullptr, nullptr, &checksum_only);
    mem_free(data);
    if (error == nullptr)
        return false;
    es_destroy(error);
    return checksum_only;
}

void tl_disk_heap_window_release(tl_disk_heap_window_t *window) {
    if (window == nullptr)
        return;
    mem_free(window->bytes);
    *window = tl_disk_heap_window_t{};
}

errstack_t *tl_disk_heap_read_first(tl_disk_heap_t *heap, log_t *log, uint8_t **data, uint64_t *length) {
    tl_disk_heap_check(heap);
    *data = nullptr;
    *length = 0;
    if (heap->first_data_list == 0)
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "First block not set in disk_heap.");
    return read_list(heap, log, heap->first_data_list, true, data, length, nullptr, nullptr, nullptr);
}

namespace {

errstack_t *overwrite(tl_disk_heap_t *heap, log_t *log, uint64_t address, const uint8_t *data, uint64_t length,
                      bool keep_link) {
    TL_ASSERT(length <= U32_MAX, "Data block length must be %u or less.", 4294967295u);
    const uint32_t b = heap->block_size;
    Span old;
    errstack_t *error = span_read(heap, log, address, true, Kind::data, &old, nullptr);
    if (error != nullptr)
        return error;
    old.release();
    if (!old.has_header)
        return not_a_first_span(true, "#B9C54D10");
    Span first;
    first.address = address;
    first.blocks = old.blocks;
    first.sequence = 1;
    first.has_header = true;
    first.list.initial = old.list.initial;
    first.list.linked = keep_link ? old.list.linked : 0;
    uint64_t done = span_fill(heap, &first, data, length);
    if (!span_reaches_last(heap, first))
        return too_little("#886BABF5");
    uint64_t reused_bytes = old.data_bytes;
    uint64_t old_next = old.next;
    uint64_t spans = 1;
    Span previous;
    bool have_previous = false;
    auto link = [&](Span &span) -> errstack_t * {
        errstack_t *failure = nullptr;
        if (have_previous) {
            previous.next = span.address;
            failure = span_write(heap, log, previous, Kind::data);
        } else {
            first.next = span.address;
        }
        previous = span;
        have_previous = true;
        spans += 1;
        return failure;
    };
    while (done < length && old_next != 0 && error == nullptr) {
        Span reused;
        error = span_read(heap, log, old_next, false, Kind::data, &reused, nullptr);
        if (error != nullptr)
            break;
        reused.release();
        if (reused.has_header)
            return es_create(TL_DISK_HEAP_ERROR_DATA, "Unexpected data list header found in subsequent block span.");
        reused_bytes += reused.data_bytes;
        Span span;
        span.address = reused.address;
        span.blocks = reused.blocks;
        span.sequence = static_cast<uint32_t>(spans + 1);
        done += span_fill(heap, &span, data + done, length - done);
        if (!span_reaches_last(heap, span))
            return too_little("#A899B982");
        old_next = reused.next;
        error = link(span);
    }
    while (done < length && error == nullptr) {
        tl_disk_heap_free_run_t run{};
        error = take_run(heap, log, nullptr, blocks_needed(b, length - done, false), &run);
        if (error != nullptr)
            break;
        Span span;
        span.address = run.address;
        span.blocks = run.blocks;
        span.sequence = static_cast<uint32_t>(spans + 1);
        done += span_fill(heap, &span, data + done, length - done);
        if (!span_reaches_last(heap, span))
            return too_little("#FB0A8C01");
        error = link(span);
    }
    if (error == nullptr)
        error = finish_data_list(heap, log, first, have_previous ? &previous : nullptr, data, length, spans);
    if (error != nullptr)
        return error;
    heap->user_data_bytes += length;
    heap->user_data_bytes -= std::min(heap->user_data_bytes, reused_bytes);
    // The old tail is freed once the new first span no longer names it.
    if (old_next != 0)
        error = free_chain(heap, log, old_next, false, false);
    return es_keep_first(error, write_header(heap, log));
}

}  // namespace

errstack_t *tl_disk_heap_overwrite(tl_disk_heap_t *heap, log_t *log, uint64_t address, const void *data,
                                   uint64_t length, bool keep_link) {
    writable_or_fail(heap, "Not writable for overwrite.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    return overwrite(heap, log, address, static_cast<const uint8_t *>(data), length, keep_link);
}

errstack_t *tl_disk_heap_overwrite_first(tl_disk_heap_t *heap, log_t *log, const void *data, uint64_t length) {
    writable_or_fail(heap, "Not writable for overwrite first data list.");
    if (errstack_t *mended = tl_disk_heap_mend(heap, log); mended != nullptr)
        return mended;
    if (heap->first_data_list == 0)
        return es_create(TL_DISK_HEAP_ERROR_CALLER, "First block not set in disk_heap.");
    return overwrite(heap, log, heap->first_data_list, static_cast<const uint8_t *>(data), length, false);
}

errstack_t *tl_disk_heap_delete(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    writable_or_fail(heap, "Not writable for delete.");
    return free_chain(heap, log, address, true, true);
}

errstack_t *tl_disk_heap_delete_incremental(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                            bool *initial_dropped) {
    writable_or_fail(heap, "Not writable for incremental delete.");
    *initial_dropped = false;
    const uint64_t initial_before = heap->initial_data_lists;
    bool first = true;
    errstack_t *error = nullptr;
    while (address != 0 && error == nullptr) {
        Span span;
        error = span_read(heap, log, address, true, Kind::data, &span, nullptr);
        if (error != nullptr)
            break;
        span.release();
        const char *reference = !span.has_header              ? "#9EE948D5"
                                : first && !span.list.initial ? "#94800BC9"
                                                              : nullptr;
        if (reference != nullptr) {
            error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Internal reference %s.", reference);
            es_push(error, "Invalid incremental delete disk_address");
            break;
        }
        uint64_t linked = span.list.linked;
        error = free_chain(heap, log, address, true, true);
        if (heap->initial_data_lists < initial_before)
            *initial_dropped = true;
        address = linked;
        first = false;
    }
    return error;
}

namespace {

// Reads the span and data-list headers at `address`: the first span of a data list,
// and with `initial` of an initial one. `*list` (when given) receives its header.
errstack_t *verify_list_start(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool initial,
                              ListHeader *list = nullptr) {
    uint8_t *bytes = nullptr;
    uint64_t got = 0;
    errstack_t *error =
        raw_read(heap, log, address, SPAN_HEADER + LIST_HEADER, true, Kind::data, &bytes, &got, nullptr);
    if (error != nullptr)
        return error;
    Span span;
    if (got < SPAN_HEADER + LIST_HEADER)
        error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Disk heap unexpected short read.");
    else if (!parse_span_header(bytes, address, &span))
        error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Invalid block_span header at %llu.", static_cast<ull>(address));
    else if (span.sequence != 1)
        error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Not first block span.");
    else if (!parse_list_header(bytes + SPAN_HEADER, address, &span.list))
        error = es_create(TL_DISK_HEAP_ERROR_DATA, "Invalid data_list header at %llu.", static_cast<ull>(address));
    else if (initial && !span.list.initial)
        error = es_create(TL_DISK_HEAP_ERROR_CALLER, "Not an initial data list.");
    mem_free(bytes);
    if (error == nullptr && list != nullptr)
        *list = span.list;
    return error;
}

}  // namespace

errstack_t *tl_disk_heap_verify_is_start(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for verify is start.");
    return verify_list_start(heap, log, address, false);
}

errstack_t *tl_disk_heap_verify_reference(tl_disk_heap_t *heap, log_t *log, uint64_t address) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for verify reference.");
    return verify_list_start(heap, log, address, true);
}

errstack_t *tl_disk_heap_read_list_header(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t *length,
                                          uint64_t *linked) {
    TL_ASSERT(tl_disk_heap_is_readable(heap), "Not readable for read list header.");
    *length = 0;
    *linked = 0;
    ListHeader list;
    errstack_t *error = verify_list_start(heap, log, address, false, &list);
    if (error == nullptr) {
        *length = list.length;
        *linked = list.linked;
    }
    return error;
}

// ---- Dumps --------------------------------------------------------------------------------------

void tl_disk_heap_dump_statistics(tl_disk_heap_t *heap, o_stream_t *stream) {
    tl_disk_heap_check(heap);
    tl_disk_heap_stats_report(heap->statistics, stream);
}

errstack_t *tl_disk_heap_dump_free_lists(tl_disk_heap_t *heap, log_t *log, o_stream_t *stream) {
    writable_or_fail(heap, "Not writable for dump free list.");
    uint64_t found = 0;
    uint64_t address = heap->current_free_list;
    errstack_t *error = nullptr;
    while (address != 0 && found <= heap->free_lists) {
        tl_disk_heap_free_list_t *list = nullptr;
        error = list_load(heap, log, address, &list);
        if (error != nullptr)
            return error;
        o_stream_printf(stream, "FREE_LIST at address %llu: {\n", static_cast<ull>(address));
        for (uwide i = 0; i < entry_count(list); ++i)
            o_stream_printf(stream, "[da %llu ln %u]\n", static_cast<ull>(entry(list, i)->address),
                            entry(list, i)->blocks);
        o_stream_printf(stream, "}\n\n");
        found += 1;
        address = list->next;
        list_destroy(list);
    }
    if (found != heap->free_lists)
        error = es_create(TL_DISK_HEAP_ERROR_STRUCTURE, "Freelists found does not equal free_list counter");
    return error;
}

errstack_t *tl_disk_heap_dump(tl_disk_heap_t *heap, log_t *log, o_stream_t *stream) {
    writable_or_fail(heap, "Not writable for dump.");
    uint64_t length = 0;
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
    error = tl_disk_heap_dump_free_lists(heap, log, stream);
    if (error != nullptr)
        return error;
    tl_disk_heap_stats_report(heap->statistics, stream);
    o_stream_printf(stream, "\n");
    return nullptr;
}
