// Rope bitmaps: a bitmap whose bytes live in an embedded rope, bit i being bit
// 7 − (i mod 8) of byte i / 8 (most significant first); bits of the last byte past
// the size are 0. The whole bitmap can be compressed with a bitmap code (RLC or
// Tanaka, see bits/tl_bitmap_compress.h); a compressed bitmap is still tested and
// set bit by bit in place, while other changes decompress it first and compress
// it again afterwards.
//
// Every operation checks the record first ("Bitmap is NULL.", "Bitmap MAG1.",
// "Bitmap MAG2."). Broken preconditions are assertions of module "bitmap". No lock:
// the owner guards a bitmap shared between threads. Bit indexes are `uwide`.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "text/rope.h"

struct o_stream_t;

constexpr uint32_t BITMAP_MAGIC1 = 0xF8FC55B0;
constexpr uint32_t BITMAP_MAGIC2 = 0x84349FFD;
constexpr uint32_t BITMAP_DEAD1 = 0x0703AA4F;
constexpr uint32_t BITMAP_DEAD2 = 0x7BCB6002;

// "bitmap" in the object-type registry. Fields belong to this module.
struct bitmap_t {
    uint32_t magic1;
    uint32_t compression;  // BITMAP_COMPRESS_*
    uwide size;            // bits
    rope_t bytes;          // ⌈size / 8⌉ bitmap bytes, or their code when compressed
    uint32_t magic2;
};

// ---- Life ---------------------------------------------------------------------

// n clear bits, uncompressed, in caller storage (end with `bitmap_deinit`).
void bitmap_init(bitmap_t *bitmap, uwide n);
// The same on the heap; the caller owns it (`bitmap_destroy`).
bitmap_t *bitmap_create(uwide n);
// New heap record with the same type, size and bytes.
bitmap_t *bitmap_duplicate(const bitmap_t *bitmap);
// `destination` takes the source's bytes, type and size.
void bitmap_copy(bitmap_t *destination, const bitmap_t *source);
// Free the bytes and stamp the dead magic pair; destroy also frees the record.
void bitmap_deinit(bitmap_t *bitmap);
void bitmap_destroy(bitmap_t *bitmap);
// Record check: NULL and both magic words; at TL_CHECK_MEDIUM and above also the
// rope ("Bitmap length mismatch." when an uncompressed rope is not ⌈size / 8⌉ bytes).
void bitmap_check(const bitmap_t *bitmap, uint32_t check_strength);

// ---- Accessors ------------------------------------------------------------------

// Equal byte ropes (a compressed and an uncompressed form of the same bits differ).
bool bitmap_equal(const bitmap_t *a, const bitmap_t *b);
uwide bitmap_size(const bitmap_t *bitmap);
uwide bitmap_byte_size(const bitmap_t *bitmap);    // ⌈size / 8⌉
uwide bitmap_memory_size(const bitmap_t *bitmap);  // rope length plus the record
bool bitmap_is_compressed(const bitmap_t *bitmap);

// ---- Bits (any form unless noted) ---------------------------------------------------
// An index not below the size asserts "Bit out of range..." and changes nothing.

// Sets bit i; true.
bool bitmap_set_bit(bitmap_t *bitmap, uwide i);
// Sets bit i; true when it was set before.
bool bitmap_test_and_set_bit(bitmap_t *bitmap, uwide i);
// Clears bit i; true. Uncompressed only (a compressed bitmap asserts, false).
bool bitmap_clear_bit(bitmap_t *bitmap, uwide i);
bool bitmap_test_bit(const bitmap_t *bitmap, uwide i);
// Bits start … start + n − 1, one by one.
void bitmap_set_range(bitmap_t *bitmap, uwide start, uwide n);
void bitmap_clear_range(bitmap_t *bitmap, uwide start, uwide n);
// Uncompressed only ("Not supported on compressed bitmaps."): zero every bit, or
// change the size to n; bits gained are clear and a shorter rope is cut.
void bitmap_clear_all(bitmap_t *bitmap);
void bitmap_resize(bitmap_t *bitmap, uwide n);

// Set bits in the bitmap, or among first … last inclusive (which must lie within).
uwide bitmap_count_set(const bitmap_t *bitmap);
uwide bitmap_count_set_range(const bitmap_t *bitmap, uwide first, uwide last);
// First and last set bit; neither is written when no bit is set. A size of 2^32 or
// more asserts "Bitmap too large.".
void bitmap_set_bounds(const bitmap_t *bitmap, uint32_t *first, uint32_t *last);
// Writes the index of the first bit equal to `value` (over the whole bitmap, or
// first … last with first ≤ last < size); writes nothing when there is none.
void bitmap_find_first(const bitmap_t *bitmap, bool value, uwide *bit);
void bitmap_find_in_range(const bitmap_t *bitmap, bool value, uwide first, uwide last, uwide *bit);
void bitmap_find(const bitmap_t *bitmap, bool value, uwide first, uwide last, uwide *bit);
// First start of n consecutive bits equal to `value`; false when none (always for n 0).
bool bitmap_find_run(const bitmap_t *bitmap, bool value, uwide n, uwide *first);
// ORs the source's bytes into the destination's over the shorter length; both
// uncompressed.
void bitmap_or(bitmap_t *destination, const bitmap_t *source);

// ---- Compression -------------------------------------------------------------------

// Compresses an uncompressed bitmap with `type`; false, the bitmap unchanged, when
// the code does not fit. A compressed bitmap asserts "Bitmap is already compressed.".
bool bitmap_compress(bitmap_t *bitmap, uint32_t type);
// Restores the exact uncompressed bytes. An uncompressed bitmap asserts "Bitmap is
// not compressed.", a damaged code "Error decompressing bitmap.".
void bitmap_decompress(bitmap_t *bitmap);

// ---- Bytes -------------------------------------------------------------------------

// New rope of the uncompressed bytes, owned by the caller.
rope_t *bitmap_get_bytes(const bitmap_t *bitmap);
// The embedded rope itself; a compressed bitmap asserts "Bitmap is compressed.".
rope_t *bitmap_get_rope(bitmap_t *bitmap);
// Replaces the bytes with the rope's first ⌈size / 8⌉ (a shorter rope leaves the
// rest zero); the size and the compression type stay.
void bitmap_load_rope(bitmap_t *bitmap, const rope_t *rope);
// Writes the rope's bytes from `first_bit` (a multiple of 8) on; they must end
// within the bitmap. The compression type stays.
void bitmap_store_bytes(bitmap_t *bitmap, uwide first_bit, const rope_t *rope);

// ---- Diagnostics -------------------------------------------------------------------

// Writes "Bitmap Dump, first=… last=… size=…", the title when not NULL, and the
// bits as 0 and 1, 70 to a line, to `stream`.
void bitmap_dump(const bitmap_t *bitmap, o_stream_t *stream, const char *title);
void bitmap_dump_range(const bitmap_t *bitmap, o_stream_t *stream, const char *title, uwide first, uwide last);
