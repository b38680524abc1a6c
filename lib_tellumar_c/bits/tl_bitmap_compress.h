// Bitmap compression dispatch: routes each operation on a bitmap's byte rope to
// the bitmap code of its compression type (RLC, Tanaka or Null).
//
// No state: safe from any thread on distinct buffers and ropes. Broken
// preconditions are assertions of module "tl_bitmap_compress"; the operation then
// answers false.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

// Bitmap compression types.
constexpr uint32_t BITMAP_COMPRESS_RLC = 1;     // run lengths of the gaps between set bits
constexpr uint32_t BITMAP_COMPRESS_TANAKA = 2;  // the sparse-bitmap Tanaka code
constexpr uint32_t BITMAP_COMPRESS_NULL = 3;    // no compression: the bytes are the bitmap

// Encodes `source_length` bitmap bytes into `target` with the type's code; true
// with the code's length in `*out_length`, false when it does not fit. NULL
// pointers, overlapping buffers and unknown types assert (false).
bool compress_bitmap_compress(uint32_t type, const void *source, uwide source_length, void *target,
                              uwide target_length, uwide *out_length);
// Decodes a code into `target`; false when the code is damaged or the target too
// short, and for the Null type (an uncompressed bitmap is never decoded). NULL
// pointers, overlapping buffers and unknown types assert (false).
bool compress_block(uint32_t type, const void *source, uwide source_length, void *target, uwide target_length);

// Bit i of the bitmap held in `rope` in the type's form, read in place.
bool tl_bitmap_compress_get_bit(uint32_t type, const rope_t *rope, uwide i);
// Sets bit i in place; true (the Null code's result for the Null type).
bool tl_bitmap_compress_mark_bit(uint32_t type, rope_t *rope, uwide i);
// Sets bit i in place; true when it was set before.
bool tl_bitmap_compress_set_bit(uint32_t type, rope_t *rope, uwide i);
// Clears bit i; only the Null type can (others assert, false).
bool tl_bitmap_compress_clear_bit(uint32_t type, rope_t *rope, uwide i);
// "RLC", "Tanaka", "Null", or "None" for any other value.
const char *tl_bitmap_compress_name(uint32_t type);
