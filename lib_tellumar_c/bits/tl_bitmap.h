// Fixed-size in-memory bitmap of 64-bit words held in the same heap block as its
// header. Bit i is bit i mod 64 (least significant first) of word i / 64; bits past
// the size in the last word are always 0.
//
// The byte image (`tl_bitmap_load_bytes`, `tl_bitmap_store_bytes`, and files that
// hold bitmaps) is ⌈size / 8⌉ bytes; byte k holds bits 8k … 8k + 7 with bit 8k in
// the most significant position; bits of the last byte past the size are 0.
//
// Counting uses the processor's population-count instruction when the processor
// offers one (feature bit 7, read once per bitmap at creation).
//
// No operation returns an error: a broken precondition is an assertion of module
// "tl_bitmap". Bitmaps take no lock; one shared between threads is guarded by its
// owner. Bit indexes and counts are `uwide`.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

constexpr uint32_t TL_BITMAP_MAGIC = 0xE636A664;
constexpr uint32_t TL_BITMAP_DEAD = 0x19C9599B;

// The record has no closing magic word; the words follow the header directly.
struct tl_bitmap_t {
    uint32_t magic;
    uwide size;        // bits
    uwide word_bytes;  // ⌈size / 64⌉ × 8
    uint8_t popcount;  // 1: count whole words with the processor's instruction
};
static_assert(sizeof(tl_bitmap_t) % sizeof(uint64_t) == 0, "words follow the header aligned");

// The words behind the header.
inline uint64_t *tl_bitmap_words(tl_bitmap_t *bitmap) { return reinterpret_cast<uint64_t *>(bitmap + 1); }
inline const uint64_t *tl_bitmap_words(const tl_bitmap_t *bitmap) {
    return reinterpret_cast<const uint64_t *>(bitmap + 1);
}

// A bitmap of n bits, all clear. The caller owns it (`tl_bitmap_destroy`).
tl_bitmap_t *tl_bitmap_create(uwide n);
// A new bitmap with the same size and bits.
tl_bitmap_t *tl_bitmap_duplicate(const tl_bitmap_t *bitmap);
// A new bitmap of n bits holding the first min(size, n) bits of `bitmap`; the rest clear.
tl_bitmap_t *tl_bitmap_resize_copy(const tl_bitmap_t *bitmap, uwide n);
// Writes the dead magic and frees the block.
void tl_bitmap_destroy(tl_bitmap_t *bitmap);

// Bits; ⌈size / 8⌉ (the byte image's length); word bytes plus the header.
uwide tl_bitmap_size(const tl_bitmap_t *bitmap);
uwide tl_bitmap_byte_size(const tl_bitmap_t *bitmap);
uwide tl_bitmap_memory_size(const tl_bitmap_t *bitmap);

// Single bits. i ≥ size asserts "Set bit not in bitmap.", "Cleared bit not in
// bitmap.", "Tested bit not in bitmap." (the test then answers false).
void tl_bitmap_set_bit(tl_bitmap_t *bitmap, uwide i);
void tl_bitmap_clear_bit(tl_bitmap_t *bitmap, uwide i);
bool tl_bitmap_test_bit(const tl_bitmap_t *bitmap, uwide i);
// True when bit i was already set; otherwise sets it and returns false.
bool tl_bitmap_test_and_set(tl_bitmap_t *bitmap, uwide i);
// False when bit i was clear; otherwise clears it and returns true.
bool tl_bitmap_test_and_clear(tl_bitmap_t *bitmap, uwide i);
// Inverts bit i and returns its old value. These three assert "Tested bit not in bitmap.".
bool tl_bitmap_flip_bit(tl_bitmap_t *bitmap, uwide i);

// Ranges start … start + n − 1. Range assertions (here and below): "First bit not in
// bitmap." unless start < size (also when n is 0), "Last bit not in bitmap." when
// start + n exceeds the size.
void tl_bitmap_set_range(tl_bitmap_t *bitmap, uwide start, uwide n);
void tl_bitmap_clear_range(tl_bitmap_t *bitmap, uwide start, uwide n);
// Every bit below the size; nothing for a bitmap of 0 bits.
void tl_bitmap_set_all(tl_bitmap_t *bitmap);
void tl_bitmap_clear_all(tl_bitmap_t *bitmap);
// Bits i … size − 2 move up by one, the last bit is dropped, bit i takes `value`; the
// size stays. i ≥ size asserts "Insert bit outside bitmap.".
void tl_bitmap_insert_bit(tl_bitmap_t *bitmap, uwide i, bool value);

// ORs the source's bits into the destination over the bits both have.
void tl_bitmap_or(tl_bitmap_t *destination, const tl_bitmap_t *source);
// False, nothing copied, when the word bytes differ; otherwise copies all words and
// takes the source's size. Asserts "Dest bitmap cannot be NULL." and "Source bitmap
// cannot be NULL.".
bool tl_bitmap_copy(tl_bitmap_t *destination, const tl_bitmap_t *source);
// Equal sizes and equal bits (two empty bitmaps are equal).
bool tl_bitmap_equal(const tl_bitmap_t *a, const tl_bitmap_t *b);
// Compares bit first_a + k of a with bit first_b + k of b for k < n. Range
// assertions name "bitmap1" and "bitmap2" ("First bit not in bitmap1." …).
bool tl_bitmap_range_equal(const tl_bitmap_t *a, const tl_bitmap_t *b, uwide first_a, uwide first_b, uwide n);

// Set bits; 0 for an empty bitmap.
uwide tl_bitmap_count_set(const tl_bitmap_t *bitmap);
// Set bits in the range (range assertions); n = 0 gives 0.
uwide tl_bitmap_count_set_range(const tl_bitmap_t *bitmap, uwide start, uwide n);
// Bits equal to `value` in the range (range assertions).
uwide tl_bitmap_count_range(const tl_bitmap_t *bitmap, bool value, uwide start, uwide n);
// Add 1 to `*counter` when bit i is set (clear). Assert "p_count cannot be NULL." and
// "Tested bit not in bitmap.".
void tl_bitmap_count_if_set(const tl_bitmap_t *bitmap, uwide i, uwide *counter);
void tl_bitmap_count_if_clear(const tl_bitmap_t *bitmap, uwide i, uwide *counter);

// Lowest bit equal to `value` in the range into `*bit`; false (nothing stored) when
// none. Asserts "p_bit is NULL." and the range assertions; n = 0 gives false.
bool tl_bitmap_find_next(const tl_bitmap_t *bitmap, bool value, uwide start, uwide n, uwide *bit);
// The same operation under a second name.
bool tl_bitmap_find_in(const tl_bitmap_t *bitmap, bool value, uwide start, uwide n, uwide *bit);
// `tl_bitmap_find_next` over the whole bitmap; false for an empty bitmap.
bool tl_bitmap_find_first(const tl_bitmap_t *bitmap, bool value, uwide *bit);
// Highest bit equal to `value`; false for an empty bitmap or when none matches.
// Asserts "p_bit is NULL.".
bool tl_bitmap_find_last(const tl_bitmap_t *bitmap, bool value, uwide *bit);
// Lowest start of n consecutive bits equal to `value` into `*first`; n = 0 gives the
// first bit equal to `value`. False when there is none. Asserts "p_first_bit is NULL.".
bool tl_bitmap_find_run(const tl_bitmap_t *bitmap, bool value, uwide n, uwide *first);
// First set bit and count = last set bit − first + 1; false when no bit is set.
// Asserts "p_first_bit is NULL." and "p_count cannot be NULL.".
bool tl_bitmap_set_extent(const tl_bitmap_t *bitmap, uwide *first, uwide *count);

// Fills the bitmap from a byte image of `count` bytes; bits of the image past the
// size are ignored. count ≠ ⌈size / 8⌉ asserts "Bitmap size mismatch.".
void tl_bitmap_load_bytes(tl_bitmap_t *bitmap, const void *bytes, uwide count);
// Writes the byte image into `buffer`; the same count rule and message.
void tl_bitmap_store_bytes(const tl_bitmap_t *bitmap, void *buffer, uwide count);

// Dumps append their text to a rope; the forms on an output stream (`tl_bitmap_dump`,
// `tl_bitmap_dump_range`) write this same text once the stream module exists.
//
// "Bitmap Dump, size=0\n" for an empty bitmap, otherwise the range dump over all
// bits. `title` may be NULL.
void tl_bitmap_dump_rope(const tl_bitmap_t *bitmap, rope_t *out, const char *title);
// Range assertions, then "Bitmap Dump, first=%llu size=%llu\n" (first, n), the title
// and "\n" when one is given, each bit as "0" or "1" with a "\n" after every bit index
// i > 0 with i mod 70 = 69, and a final "\n".
void tl_bitmap_dump_range_rope(const tl_bitmap_t *bitmap, rope_t *out, const char *title, uwide first, uwide n);
