// Segmented bitmap: one bit range cut into `tl_bitmap_t` segments of a fixed byte
// size, so that it can grow and shrink a segment at a time. Bit i lives in segment
// i / (segment bytes × 8) at bit i mod (segment bytes × 8).
//
// Every operation first checks the record ("Bitmap2 is NULL.", "Bitmap2 MAG1.",
// "Bitmap2 MAG2."); broken preconditions are assertions of module "bitmap2". No lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;

constexpr uint32_t BITMAP2_MAGIC1 = 0xA5CFB5EF;
constexpr uint32_t BITMAP2_MAGIC2 = 0xA65B67E7;
constexpr uint32_t BITMAP2_DEAD1 = 0x5A304A10;
constexpr uint32_t BITMAP2_DEAD2 = 0x59A49818;

struct bitmap2_t {
    uint32_t magic1;
    uwide size;           // bits
    array_t *segments;    // tl_bitmap_t *, each of segment_bytes × 8 bits
    uwide segment_bytes;
    uint32_t magic2;
};

// n bits, all clear, in ⌈⌈n / 8⌉ / segment bytes⌉ segments. The caller owns it
// (`bitmap2_destroy`). A segment size of 0 or above UWIDE_MAX / 8 asserts
// "Segment size is out of range.".
bitmap2_t *bitmap2_create(uwide n, uwide segment_bytes);
// Destroys every segment and the array, then the record.
void bitmap2_destroy(bitmap2_t *bitmap);

// i ≥ size asserts "Bit out of range. Attempt to set bit %llu of %llu.\n", "Bit out
// of range. Attempt to clear bit %llu of %llu.\n" (i, size) or "Bit out of range."
// (the test then answers false).
void bitmap2_set_bit(bitmap2_t *bitmap, uwide i);
void bitmap2_clear_bit(bitmap2_t *bitmap, uwide i);
bool bitmap2_test_bit(const bitmap2_t *bitmap, uwide i);
uwide bitmap2_size(const bitmap2_t *bitmap);

// Makes the size n: surplus segments at the end are destroyed, missing ones appended
// clear. Bits at or past n are cleared, so growing again shows them clear.
void bitmap2_resize(bitmap2_t *bitmap, uwide n);

// Lowest bit equal to `value` at or after `start` into `*bit`; with no hit `*bit`
// becomes UWIDE_MAX and the result is false. start ≥ size asserts "Bit out of range.
// Start: %llu Length: %llu.\n"; a NULL `bit` asserts "p_bit is NULL.".
bool bitmap2_find(const bitmap2_t *bitmap, bool value, uwide start, uwide *bit);
// `bitmap2_find` from bit 0; an empty bitmap gives false and UWIDE_MAX.
bool bitmap2_find_first(const bitmap2_t *bitmap, bool value, uwide *bit);
// `bitmap2_find` from `start`.
bool bitmap2_find_next(const bitmap2_t *bitmap, bool value, uwide start, uwide *bit);

// Memory of the segment array, the record and every segment.
uwide bitmap2_memory_size(const bitmap2_t *bitmap);
