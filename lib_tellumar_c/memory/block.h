// Memory blocks: the {address, length} descriptor handed between modules, and the
// library's raw byte-range operations (`block_mem_*`), used in place of the run-time
// library's memory functions.
//
// Invariant of a descriptor: the address is NULL exactly when the length is 0.
// Descriptors made by `block_alloc`, `block_create_zeroed`, `block_create_copy` and
// `block_duplicate` own their bytes; those made by `block_init` or `block_create`
// only refer to them. Every operation on an existing descriptor runs `block_check`
// first. Allocation never fails (exhaustion ends the process). Nothing here takes a
// lock: descriptors and ranges belong to their caller.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

struct block_t {
    uint8_t *address;
    uwide length;
};

// ---- Descriptors ----------------------------------------------------------

// Stores the pair. Asserts "p_block is NULL", "Length is not 0, but blk_adr is NULL"
// and "blk_adr is not NULL, but length is 0".
void block_init(block_t *block, void *address, uwide length);
// Gives the block a new zero-filled buffer of `n` bytes (n = 0: the empty block).
// An earlier buffer is not freed.
void block_alloc(block_t *block, uwide n);
// Frees the buffer and makes the block empty.
void block_free_data(block_t *block);

// New descriptors, owned by the caller (free with `block_destroy` or, for a
// referring one, `block_destroy_descriptor`).
block_t *block_create(void *address, uwide length);  // refers; asserts as block_init
block_t *block_create_zeroed(uwide n);
// Owns a copy. Asserts "Block length is != 0, but address is NULL." and "Block
// address is != NULL, but length is 0." for a broken pair (the result is then empty).
block_t *block_create_copy(const void *address, uwide length);
block_t *block_duplicate(const block_t *block);

// Asserts "Passed NULL block object.", "Block address is != NULL, but length is 0.",
// "Block length is != 0, but address is NULL.".
void block_check(const block_t *block);

uint8_t *block_address(const block_t *block);
uwide block_length(const block_t *block);
bool block_is_empty(const block_t *block);

// Copies `n` bytes from the start of `source` to the start of `destination`; n = 0
// copies the shorter length. Asserts "Destination length too short" and "Source
// length too short" when a length is below n.
void block_copy(block_t *destination, const block_t *source, uwide n);
// Copies `n` bytes from `address`; n = 0 copies the destination's length. Asserts
// "Source is NULL" and "Destination length too short".
void block_copy_from(block_t *destination, const void *address, uwide n);
// Copies the shorter of the two lengths.
void block_copy_min(block_t *destination, const block_t *source);

// True when the block is not empty and [pointer, pointer + size) lies inside it.
// Asserts "Pointer to check is NULL".
bool block_contains(const block_t *block, const void *pointer, uwide size);
// True when `pointer` is address + length.
bool block_is_end(const block_t *block, const void *pointer);

// Frees the buffer (when any) and the descriptor; NULL is ignored.
void block_destroy(block_t *block);
// Frees only the descriptor.
void block_destroy_descriptor(block_t *block);

bool block_has_nul(const block_t *block);
bool block_contains_byte(const block_t *block, uint8_t c);
uwide block_count_byte(const block_t *block, uint8_t c);
// True when every byte equals `c` (also for an empty block).
bool block_is_filled(const block_t *block, uint8_t c);
// Offset of the last `c`, or the length when there is none.
uwide block_find_last_byte(const block_t *block, uint8_t c);

bool block_equal(const block_t *a, const block_t *b);
// Unsigned byte order, the shorter first on a common prefix: -1, 0 or 1.
int tl_block_binary_compare(const block_t *a, const block_t *b);
// As `tl_block_binary_compare`, after mapping A-Z to a-z when `ignore_case`.
int block_compare_case(const block_t *a, const block_t *b, bool ignore_case);
// Compares as unsigned big-endian numbers (the shorter padded with leading zero
// bytes): -1, 0 or 1.
int block_compare_numeric(const block_t *a, const block_t *b);

void block_fill(block_t *block, uint8_t c);
void block_zero(block_t *block);
// destination ^= source over the shorter length.
void block_xor(block_t *destination, const block_t *source);
// Exchanges the contents; asserts "Different sized blocks." for unequal lengths.
void block_swap(block_t *a, block_t *b);
// Copies the ropes one after another from the block's start; asserts "Block too
// small" when the next rope would pass the block's end (nothing more is copied).
void block_concatenate(block_t *destination, const rope_t *const *ropes, uwide count);

// ---- Raw ranges -----------------------------------------------------------
// Pointer and length; no checks unless stated.

void block_mem_move(void *destination, const void *source, uwide n);  // overlap-safe
void block_mem_copy(void *destination, const void *source, uwide n);  // no overlap
void block_mem_fill(void *address, uwide n, uint8_t c);
// Repeats the `m`-byte pattern over `n` bytes, the last copy cut short. Asserts
// "Sequence length must be greater than zero." for m = 0.
void block_mem_fill_pattern(void *address, uwide n, const void *pattern, uwide m);
// True when the range is such a repetition (same assertion).
bool block_mem_is_pattern(const void *address, uwide n, const void *pattern, uwide m);

bool block_mem_is_filled(const void *address, uwide n, uint8_t c);
bool block_mem_has_nul(const void *address, uwide n);
bool block_mem_contains_byte(uint8_t c, const void *address, uwide n);
uwide block_mem_count_byte(const void *address, uwide n, uint8_t c);
// Index of the first `c`, or n.
uwide block_mem_find_byte(const void *address, uwide n, uint8_t c);
// Offset of the last `c`, or n.
uwide block_mem_find_last_byte(const void *address, uwide n, uint8_t c);
// Index of the last byte that differs from `c`, or -1.
int64_t block_mem_skip_back(const void *address, uwide n, uint8_t c);

bool block_mem_equal(const void *a, const void *b, uwide n);
// Unsigned byte order, the shorter first on a common prefix: -1, 0 or 1.
int block_mem_compare(const void *a, uwide n, const void *b, uwide m);
int block_mem_compare_nocase(const void *a, uwide n, const void *b, uwide m);  // A-Z as a-z
int block_mem_compare_numeric(const void *a, uwide n, const void *b, uwide m);

// destination ^= source, and destination = a ^ b.
void block_mem_xor(void *destination, const void *source, uwide n);
void block_mem_xor_into(void *destination, const void *a, const void *b, uwide n);
// Exchanges n bytes; asserts "Overlapping argument blocks." when the ranges are
// closer than n bytes.
void block_mem_swap(void *a, void *b, uwide n);
// Exchanges the adjacent ranges [a, b) and [b, c) in place; asserts "Args out of
// order." unless a <= b <= c.
void block_mem_rotate(void *a, void *b, void *c);
