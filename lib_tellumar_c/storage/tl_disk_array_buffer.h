// Disk array buffers: a contiguous range of logical blocks of a disk array laid out by
// member file, one aligned memory segment per member, optionally widened at both ends
// to a fix-up alignment. A whole buffer is read or written with one positioned call per
// member, the members served in parallel through the array's array-file queue.
//
// A buffer lives for one operation (or as a read cache) and is used by one thread at a
// time. Misuse is an assertion of module "tl_disk_array_buffer".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "bits/bitmap.h"

struct array_t;
struct errstack_t;
struct iostat_t;
struct tl_disk_array_t;

constexpr uint32_t TL_DISK_ARRAY_BUFFER_MAGIC1 = 0xA4BB7FFF;
constexpr uint32_t TL_DISK_ARRAY_BUFFER_MAGIC2 = 0x92A42BBB;
constexpr uint32_t TL_DISK_ARRAY_BUFFER_DEAD1 = 0x5B448000;
constexpr uint32_t TL_DISK_ARRAY_BUFFER_DEAD2 = 0x6D5BD444;

// The bytes of one member file that the range occupies.
struct tl_disk_array_segment_t {
    uint8_t *memory;     // aligned to the buffer alignment; NULL when empty
    uint64_t offset;     // byte offset in the member file (after widening)
    uint64_t length;     // blocks plus head and tail fix-up areas
    uint64_t io_length;  // the length, shortened when a padded tail is trimmed
    uint32_t head;       // fix-up bytes before the first block
    uint32_t tail;       // fix-up bytes after the last block
    uint8_t head_valid;  // the head holds the file's real bytes and is part of the I/O
    uint8_t tail_valid;  // the tail is part of the I/O
};

// "disk array buffer" in the object-type registry. Fields belong to this module.
struct tl_disk_array_buffer_t {
    uint32_t magic1;
    uint32_t block_size;
    tl_disk_array_t *array;  // not owned
    uint64_t first;
    array_t *segments;       // N tl_disk_array_segment_t
    uint32_t count;
    uint32_t file_count;
    bitmap_t io;             // bit i set when segment i is not empty
    uint32_t magic2;
};

// A new buffer for `count` blocks from `first`; segment memory aligned to `alignment`,
// widened to `fixup` bytes (0: none). Never fails.
tl_disk_array_buffer_t *tl_disk_array_buffer_create(tl_disk_array_t *array, uint64_t first, uint32_t count,
                                                    uwide alignment, uint32_t fixup);
// The same with every segment's head valid (read from the file).
tl_disk_array_buffer_t *tl_disk_array_buffer_create_for_read(tl_disk_array_t *array, uint64_t first,
                                                             uint32_t count, uwide alignment, uint32_t fixup);
void tl_disk_array_buffer_destroy(tl_disk_array_buffer_t *buffer);
// TL_CHECK_LIGHT: "Disk array buffer is NULL.", "... MAG1.", "... MAG2."; deeper depths
// also check the segment array.
void tl_disk_array_buffer_check(const tl_disk_array_buffer_t *buffer, uint32_t depth);

bool tl_disk_array_buffer_contains(const tl_disk_array_buffer_t *buffer, uint64_t block);
// The block's bytes in its segment (asserts "Block number must be within the buffer.").
uint8_t *tl_disk_array_buffer_block(const tl_disk_array_buffer_t *buffer, uint64_t block);
void tl_disk_array_buffer_get_range(const tl_disk_array_buffer_t *buffer, uint64_t *first, uint32_t *count);
// Start of segment `file`'s I/O range, with its file offset and length.
uint8_t *tl_disk_array_buffer_get_segment(const tl_disk_array_buffer_t *buffer, uint32_t file, uint64_t *offset,
                                          uint64_t *length);
const tl_disk_array_segment_t *tl_disk_array_buffer_segment(const tl_disk_array_buffer_t *buffer, uint32_t file);
const bitmap_t *tl_disk_array_buffer_get_io_bitmap(const tl_disk_array_buffer_t *buffer);
// Fills segment `file`'s head from the fragment (when it starts at the segment's offset
// and holds at least the head) and, with a pattern, its tail by repeating the pattern.
void tl_disk_array_buffer_fix_up(tl_disk_array_buffer_t *buffer, uint32_t file, uint64_t fragment_offset,
                                 const uint8_t *fragment, uint64_t fragment_length, const uint8_t *pattern,
                                 uint32_t pattern_length);
// Shortens a valid tail reaching past `data_end` (bytes); returns the I/O end.
uint64_t tl_disk_array_buffer_trim_tail(tl_disk_array_buffer_t *buffer, uint32_t file, uint64_t data_end);
uwide tl_disk_array_buffer_memory_size(const tl_disk_array_buffer_t *buffer);

// Disk array operations on buffers. `*short_read` as for `tl_disk_array_read_blocks`.
// Bytes of a segment beyond the member's capacity read as zeros.
[[nodiscard]] errstack_t *tl_disk_array_read_buffer(tl_disk_array_t *array, iostat_t *iostat,
                                                    tl_disk_array_buffer_t *buffer, bool *short_read);
// Grows the array for the buffer, writes every segment's I/O range and recounts. Unlike
// `tl_disk_array_write_blocks` no gap below the range is zero-filled.
[[nodiscard]] errstack_t *tl_disk_array_write_buffer(tl_disk_array_t *array, iostat_t *iostat,
                                                     tl_disk_array_buffer_t *buffer);
// Trims every padded tail to its member's data end, so padding never extends a file.
void tl_disk_array_trim_padding(tl_disk_array_t *array, tl_disk_array_buffer_t *buffer);
