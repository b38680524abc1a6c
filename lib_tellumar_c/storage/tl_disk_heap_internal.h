// Internal to the disk heap's source files (tl_disk_heap.cpp, tl_disk_heap_io.cpp,
// tl_disk_heap_free.cpp and tl_disk_heap_data.cpp): the file's layout, spans in memory
// and the steps the files share. Not for other modules; the repair (tl_disk_heap_repair.cpp)
// takes the layout and the byte and error helpers from here and otherwise uses the part of
// tl_disk_heap.h shared with it. The heap's files take these names in with a
// using-directive, so they stay out of the unity batches (lib_tellumar_c/CMakeLists.txt).
#pragma once

#include <cstdint>

#include "memory/mem_thin.h"
#include "storage/tl_disk_heap.h"

namespace tl_dheap {

// For %llu in messages.
using ull = unsigned long long;

// The file's layout (tl_disk_heap.h): markers, and sizes in bytes.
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
constexpr uint64_t U32_MAX = 0xFFFFFFFFull;

// What an address holds; it picks the code of an error found there.
enum class Kind { header, data, free_list };

// ---- Bytes -------------------------------------------------------------------------------

inline void put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void put64(uint8_t *p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t get32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t get64(const uint8_t *p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }

// ---- Errors and counters (tl_disk_heap_io.cpp) -------------------------------------------

// Re-codes a base file error: disk full 181, out of resources 182, else `own`.
[[nodiscard]] errstack_t *recode(errstack_t *error, int32_t own);
// An error of `code` naming its place in the code ("Internal reference %s."), then `what`.
[[nodiscard]] errstack_t *referenced_error(int32_t code, const char *reference, const char *what);
// Adds `amount` to the heap's statistics counter `index` (TL_DHS_*).
void tally(tl_disk_heap_t *heap, uint32_t index, uint64_t amount);
// The heap's description, for messages.
const char *description(const tl_disk_heap_t *heap);
// The heap file's path.
const char *path_of(const tl_disk_heap_t *heap);

// ---- Sizes --------------------------------------------------------------------------------

// Whether `address` starts a block of the file.
inline bool valid_block_address(const tl_disk_heap_t *heap, uint64_t address) {
    return address >= HEADER && address <= heap->file_size && (address - HEADER) % heap->block_size == 0;
}

// Payload bytes that m blocks of a span hold.
inline uint64_t span_capacity(uint32_t b, uint64_t m, bool first) {
    if (m == 0)
        return 0;
    return (b - (first ? FIRST_OVERHEAD : OTHER_OVERHEAD)) + (m - 1) * (b - BLOCK_OVERHEAD);
}

// Blocks that L bytes need in one span.
inline uint64_t blocks_needed(uint32_t b, uint64_t length, bool first) {
    uint64_t lead = b - (first ? FIRST_OVERHEAD : OTHER_OVERHEAD);
    if (length <= lead)
        return 1;
    return (length - lead - 1) / (b - BLOCK_OVERHEAD) + 2;
}

// ---- Read windows (tl_disk_heap_io.cpp) ---------------------------------------------------

// The file's bytes or the open file changed: every window read before is stale.
void note_content_changed(tl_disk_heap_t *heap);

// ---- Spans (tl_disk_heap_io.cpp) ----------------------------------------------------------

// A data-list header in memory.
struct ListHeader {
    bool initial = true;
    uint32_t block_size = 0;
    uint32_t spans = 0;
    uint32_t length = 0;
    uint64_t linked = 0;
    uint8_t digest[16] = {};
};

// A block span in memory: its header, the data-list header of a first span, its payload.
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
bool parse_span_header(const uint8_t *p, uint64_t address, Span *span);
// Data-list header check: both magic words, and a linked address other than its own.
bool parse_list_header(const uint8_t *p, uint64_t address, ListHeader *list);

// ---- Checks ---------------------------------------------------------------------------------

// Asserts `message` unless the heap is writable (tl_disk_heap.cpp).
void writable_or_fail(const tl_disk_heap_t *heap, const char *message);
// 132 while the heap's file is not open (tl_disk_heap_io.cpp).
[[nodiscard]] errstack_t *require_open(const tl_disk_heap_t *heap);

// ---- Raw I/O, failures and spans on the file (tl_disk_heap_io.cpp) -------------------------

// Reads `length` bytes at `address`; with `count` a short read is no error.
[[nodiscard]] errstack_t *raw_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint64_t length, bool caller,
                                   Kind kind, uint8_t **out, uint64_t *count, tl_quarantine_event_t *event);
// Writes `length` bytes at `address` and refreshes the registered buffers it overlaps.
[[nodiscard]] errstack_t *raw_write(tl_disk_heap_t *heap, log_t *log, uint64_t address, Kind kind,
                                    const uint8_t *data, uint64_t length);
// A failed write or sync: what was written since the last good sync may be lost.
void note_failure(tl_disk_heap_t *heap);
// Flushes and syncs the file (sync lock held); 142 while the heap is failed.
[[nodiscard]] errstack_t *sync_file(tl_disk_heap_t *heap, uint64_t since);
// Reads the span at `address`; its payload is concatenated into an owned buffer.
[[nodiscard]] errstack_t *span_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, bool caller, Kind kind,
                                    Span *span, tl_quarantine_event_t *event,
                                    tl_disk_heap_window_t *window = nullptr);
// Lays the span out and writes it; with `block_limit` only its first blocks.
[[nodiscard]] errstack_t *span_write(tl_disk_heap_t *heap, log_t *log, const Span &span, Kind kind,
                                     uint32_t block_limit = UINT32_MAX);
// Fills a span from `data`; the bytes consumed.
uint64_t span_fill(tl_disk_heap_t *heap, Span *span, const uint8_t *data, uint64_t left);
// Whether the data in a filled span reaches its last block.
bool span_reaches_last(const tl_disk_heap_t *heap, const Span &span);

// ---- Header (tl_disk_heap.cpp) ----------------------------------------------------------------

// Writes the header from memory.
[[nodiscard]] errstack_t *write_header(tl_disk_heap_t *heap, log_t *log);

// ---- Free lists (tl_disk_heap_free.cpp) ---------------------------------------------------------

// An empty free list in memory for the span of `blocks` blocks at `address`.
tl_disk_heap_free_list_t *list_create(uint32_t block_size, uint64_t address, uint32_t blocks, uint64_t next);
// Frees a free list in memory (NULL is accepted).
void list_destroy(tl_disk_heap_free_list_t *list);
// Loads the free list at `address`; the caller owns the result.
[[nodiscard]] errstack_t *list_load(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                    tl_disk_heap_free_list_t **out);
// Writes the list's span (only the blocks that can change when the file holds it already).
[[nodiscard]] errstack_t *list_write(tl_disk_heap_t *heap, log_t *log, tl_disk_heap_free_list_t *list);

}  // namespace tl_dheap
