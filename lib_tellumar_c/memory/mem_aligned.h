// Aligned allocator: blocks whose address is a multiple of a power of two from 2 to
// 1,048,576, taken through the memory interface with a 32-byte header in front of
// the aligned address. Aligned blocks are freed and resized only through these calls.
//
// Thread-safety as the memory interface: any thread, no lock. An alignment outside
// the 20 allowed ones asserts "Invalid alignment."; an operation on a block without
// the header's magic asserts "Not an aligned memory block.".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t MEM_ALIGNED_MAGIC = 0xE0A17A8F;
constexpr uwide MEM_ALIGNED_HEADER_SIZE = 32;

// A block of at least `size` bytes at a multiple of `alignment`. The plain forms
// never fail (exhaustion ends in "Out of memory."); the try forms return NULL.
// The large forms mark the underlying block large.
void *mem_aligned_alloc(uwide size, uwide alignment);
void *mem_aligned_try_alloc(uwide size, uwide alignment);
void *mem_aligned_alloc_large(uwide size, uwide alignment);
void *mem_aligned_try_alloc_large(uwide size, uwide alignment);

// Resizes `*block` keeping its alignment and its first min(old, new) bytes, and
// updates the pointer. The try form answers false and leaves everything unchanged
// on failure.
void mem_aligned_realloc(void **block, uwide size);
bool mem_aligned_try_realloc(void **block, uwide size);

// Frees an aligned block; NULL is ignored.
void mem_aligned_free(void *block);
// The size last requested for the block.
uwide mem_aligned_size(const void *block);
// Bytes usable for a request of `size` at `alignment`.
uwide mem_aligned_usable_size(uwide size, uwide alignment);
