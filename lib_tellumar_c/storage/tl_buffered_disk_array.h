// Buffered disk arrays: a view over one disk array that reads and writes block ranges
// through disk array buffers (one positioned call per member file, run in parallel).
//
// For writes the view remembers, per member file, the last aligned unit it wrote (its
// fix-up fragment), so that a following write starting inside that unit writes whole
// aligned units without reading the disk first; it can pad the rest of the last unit
// with a repeating pattern (never past a member's data end); for reads it can keep one
// read-ahead buffer of `cache_blocks` blocks.
//
// The view must be the only writer of its disk array while it lives (its fragments and
// read cache mirror what it wrote). The view's mutex serialises writes, cached reads,
// the memory size and dropping the cache; uncached reads take no lock. Results: NULL or
// a new error stack owned by the caller; disk array errors pass up unchanged. Misuse is
// an assertion of module "tl_buffered_disk_array".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct iostat_t;
struct tl_disk_array_t;
struct tl_disk_array_buffer_t;
struct tl_mutex_t;

constexpr uint32_t TL_BUFFERED_DISK_ARRAY_MAGIC1 = 0x2C6783B4;
constexpr uint32_t TL_BUFFERED_DISK_ARRAY_MAGIC2 = 0x6460A9E3;
constexpr uint32_t TL_BUFFERED_DISK_ARRAY_DEAD1 = 0xD3987C4B;
constexpr uint32_t TL_BUFFERED_DISK_ARRAY_DEAD2 = 0x9B9F561C;

// Write flag: pad the tail of the last aligned unit with the padding pattern.
constexpr uint32_t TL_BUFFERED_DISK_ARRAY_PAD = 1;
// Read flag: serve from and refill the read cache.
constexpr uint32_t TL_BUFFERED_DISK_ARRAY_CACHE = 2;

// The last aligned unit a member was written in: `length` bytes from `offset` known.
struct tl_buffered_disk_array_fragment_t {
    uint64_t offset;
    uint64_t length;
    uint8_t *bytes;  // fix-up-size bytes; NULL without fix-up
};

// One piece of a vectored write: `blocks` whole blocks at `data`.
struct tl_buffered_disk_array_piece_t {
    const void *data;
    uint32_t blocks;
};

// "buffered disk array" in the object-type registry. Fields belong to this module.
struct tl_buffered_disk_array_t {
    uint32_t magic1;
    uint32_t fixup;                  // alignment unit in bytes; 0: no fix-up
    tl_mutex_t *mutex;               // "Buffered disk array mutex (<prefix>)."
    tl_disk_array_t *array;          // not owned; outlives the view
    array_t *fragments;              // N tl_buffered_disk_array_fragment_t
    tl_disk_array_buffer_t *cache;   // read cache or NULL
    const uint8_t *pattern;          // caller-owned padding pattern or NULL
    uint32_t pattern_length;
    uint32_t cache_blocks;           // 0: no read cache
    uint32_t file_count;
    uint32_t magic2;
};

// A new view over `array` (which must stay open while the view lives) with a read cache
// of `cache_blocks` blocks and fix-up unit `fixup` bytes (0: none).
tl_buffered_disk_array_t *tl_buffered_disk_array_create(tl_disk_array_t *array, uint32_t cache_blocks,
                                                        uint32_t fixup);
// Frees the mutex, the read cache, the fragments and the record; the disk array stays.
void tl_buffered_disk_array_destroy(tl_buffered_disk_array_t *view);
// TL_CHECK_LIGHT: "Buffered disk array is NULL.", "... MAG1.", "... MAG2."; deeper
// depths also check the disk array at the same depth and the fragment array.
void tl_buffered_disk_array_check(const tl_buffered_disk_array_t *view, uint32_t depth);

// Stores the caller-owned pattern used by TL_BUFFERED_DISK_ARRAY_PAD; it must outlive
// its use. Asserts "Padding sequence must not be NULL." / "Sequence length must not be
// zero.".
void tl_buffered_disk_array_set_padding(tl_buffered_disk_array_t *view, const void *pattern, uint32_t length);
tl_disk_array_t *tl_buffered_disk_array_get_disk_array(const tl_buffered_disk_array_t *view);

// Reads `count` blocks from `first` into `buffer`. `flags` is 0 or
// TL_BUFFERED_DISK_ARRAY_CACHE. `*short_read` as for `tl_disk_array_read_blocks`; a
// raised flag never comes with an error. Blocks beyond the array read as zeros.
[[nodiscard]] errstack_t *tl_buffered_disk_array_read_blocks(tl_buffered_disk_array_t *view, iostat_t *iostat,
                                                             uint32_t flags, uint64_t first, uint32_t count,
                                                             bool *short_read, void *buffer);
// Writes `count` blocks from contiguous `data`. `flags` is 0 or TL_BUFFERED_DISK_ARRAY_PAD
// (the pattern must be set). A failure keeps the fragments and drops the read cache.
[[nodiscard]] errstack_t *tl_buffered_disk_array_write_blocks(tl_buffered_disk_array_t *view, iostat_t *iostat,
                                                              uint32_t flags, uint64_t first, uint32_t count,
                                                              const void *data);
// Writes the pieces' blocks, one after another, as one contiguous range from `first`.
[[nodiscard]] errstack_t *tl_buffered_disk_array_write_vector(tl_buffered_disk_array_t *view, iostat_t *iostat,
                                                              uint32_t flags, uint64_t first,
                                                              const tl_buffered_disk_array_piece_t *pieces,
                                                              uwide piece_count);
// `tl_disk_array_flush` of the disk array.
[[nodiscard]] errstack_t *tl_buffered_disk_array_flush(tl_buffered_disk_array_t *view);

// Memory held by the view: read cache, fragment buffers, fragment array and record.
uwide tl_buffered_disk_array_memory_size(tl_buffered_disk_array_t *view);
// Destroys the read cache (the next cached read refills it).
void tl_buffered_disk_array_drop_cache(tl_buffered_disk_array_t *view);
// `tl_disk_array_get_capacity` of the disk array.
uint64_t tl_buffered_disk_array_get_capacity(tl_buffered_disk_array_t *view);
