// Free lists: bounded stacks of free block indexes that serialise into one block.
//
// A list holds indexes in [minimum, maximum] (fixed by its owner) and may name a
// next list of its chain, an overflow list kept in a free block of the same file.
// The list knows nothing of files: it serialises into a caller's `block_t` and the
// caller stores, checksums and reads the blocks. Serialised form (little-endian):
//   0  u32 capacity            4  u32 active count      8  u64 overflow index
//   16 u32 overflow capacity   20 u32 overflow active   24 active count x u64 entries
// then zero bytes to the end of the block. A block of L bytes fits a list of
// capacity (L - 24) / 8; overflow index 0 means there is no next list.
//
// Results: NULL or a new error stack owned by the caller, with code 501 for a list
// that cannot be rebuilt or balanced from its serialised form, 502 for a refused
// change of the maximum index. No lock: the owner serialises use. Programming errors
// (overfull push, empty pop, out-of-range pushes, broken invariants) are assertions
// of module "tl_free_list".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct block_t;
struct errstack_t;

constexpr uint32_t TL_FREE_LIST_MAGIC1 = 0xDBDB7652;
constexpr uint32_t TL_FREE_LIST_MAGIC2 = 0xE76F0F4E;
constexpr uint32_t TL_FREE_LIST_DEAD1 = 0x242489AD;
constexpr uint32_t TL_FREE_LIST_DEAD2 = 0x1890F0B1;

constexpr int32_t TL_FREE_LIST_ERROR_CORRUPT = 501;
constexpr int32_t TL_FREE_LIST_ERROR_RANGE = 502;

constexpr uwide TL_FREE_LIST_HEADER_SIZE = 24;
constexpr uint32_t TL_FREE_LIST_MIN_CAPACITY = 4;

// "free list" in the object-type registry. Fields belong to this module.
struct tl_free_list_t {
    uint32_t magic1;
    uint64_t min_index;
    uint64_t max_index;         // inclusive
    uint64_t *entries;          // capacity slots; 0 .. active - 1 in use, the last is the top
    uint32_t capacity;
    uint32_t active;
    uint64_t overflow_index;    // next list of the chain, 0 for none
    uint32_t overflow_capacity;
    uint32_t overflow_active;   // as last known to this list
    uint32_t magic2;
};

// Asserts "Free list is NULL.", "Free list MAG1.", "Free list MAG2.", "Active count to
// long.", "Overflow active count to long.". Every operation runs it first.
void tl_free_list_check(const tl_free_list_t *list);

// Capacity of the list that fits a serialised block of `length` bytes.
uint32_t tl_free_list_capacity_for_length(uwide length);

// A new list owned by the caller (free with `tl_free_list_destroy`); slots beyond the
// active count are unspecified. Asserts "Inconsistent lengths." (active > capacity)
// and "Inconsistent overflow lengths.".
tl_free_list_t *tl_free_list_create(uint32_t capacity, uint64_t min_index, uint64_t max_index, uint32_t active,
                                    uint64_t overflow_index, uint32_t overflow_capacity, uint32_t overflow_active);
// An empty list without overflow that fits a block of `length` bytes. Asserts "Buffer
// too small." below capacity 4 (56 bytes).
tl_free_list_t *tl_free_list_create_for_length(uwide length, uint64_t min_index, uint64_t max_index);
// The same with the given chain fields (the list put in front of an existing chain).
tl_free_list_t *tl_free_list_create_overflow_for_length(uwide length, uint64_t min_index, uint64_t max_index,
                                                        uint64_t overflow_index, uint32_t overflow_capacity,
                                                        uint32_t overflow_active);
// Stamps the dead magic words and frees entries and record.
void tl_free_list_destroy(tl_free_list_t *list);

// Pushes `index` as the new top. Asserts "Attempt to push overflowing free list.",
// "Attempt to add an index higher than allowed.", "Attempt to add an index lower than
// allowed.".
void tl_free_list_push(tl_free_list_t *list, uint64_t index);
// Pushes first + count - 1 down to first, so that pops return first, first + 1, ...
void tl_free_list_push_range(tl_free_list_t *list, uint64_t first, uint64_t count);
// Removes the top into `*index`. Asserts "NULL index pointer." and "Attempt to pop
// underflowing free list.".
void tl_free_list_pop(tl_free_list_t *list, uint64_t *index);
// Pops `count` entries of `source` and pushes each onto `destination` (the run arrives
// reversed). Asserts "Transfer too large for source." / "... for destination.".
void tl_free_list_transfer(tl_free_list_t *source, tl_free_list_t *destination, uint32_t count);

uint32_t tl_free_list_capacity(const tl_free_list_t *list);
uint32_t tl_free_list_active_count(const tl_free_list_t *list);
uint64_t tl_free_list_min_index(const tl_free_list_t *list);
uint64_t tl_free_list_max_index(const tl_free_list_t *list);
uint64_t tl_free_list_overflow_index(const tl_free_list_t *list);
uint32_t tl_free_list_overflow_capacity(const tl_free_list_t *list);
uint32_t tl_free_list_overflow_active_count(const tl_free_list_t *list);
bool tl_free_list_is_empty(const tl_free_list_t *list);      // no active entry
bool tl_free_list_is_exhausted(const tl_free_list_t *list);  // empty and no overflow
bool tl_free_list_is_full(const tl_free_list_t *list);
// Full, and either without overflow or with a full overflow.
bool tl_free_list_is_full_with_overflow(const tl_free_list_t *list);

// Adds `n` to the maximum index.
void tl_free_list_extend_max_index(tl_free_list_t *list, uint64_t n);
// Sets the maximum index; 502 "Overflow buffer index larger than new free list max
// index." or "Existing entry larger than new free list max index." leave it unchanged.
[[nodiscard]] errstack_t *tl_free_list_set_max_index(tl_free_list_t *list, uint64_t max_index);

// Writes the serialised form and zero-fills the rest of the block. Asserts "Block too
// small." when the block is shorter than 24 + 8 x capacity.
void tl_free_list_serialise(const tl_free_list_t *list, block_t *block);
// True when the block's stored header is consistent with the block: it holds the
// header, capacity slots fit the block and neither active count exceeds its
// capacity. Owners that read untrusted blocks test this before deserialising.
bool tl_free_list_serialised_fits(const block_t *block);
// Rebuilds a list from a block: `*out` is the new list (owned by the caller) or NULL
// on failure. Errors 501 as the range checks find them; a block inconsistent with its
// header asserts "Oh dear!" and, if the handler returns, gives 501 "Free list creation
// failed, length error.". Asserts "Passed NULL handle.".
[[nodiscard]] errstack_t *tl_free_list_deserialise(tl_free_list_t **out, const block_t *block, uint64_t min_index,
                                                   uint64_t max_index);
// Checks the chain field and the active entries against the range (501).
[[nodiscard]] errstack_t *tl_free_list_validate(const tl_free_list_t *list);

// Moves entries between the head `list` and its next list `next` so that the head is
// about half full. `*keep` false: `next` was absorbed (its entries and its own block
// index now are entries of the head, which took over its chain fields); the caller
// drops `next`.
void tl_free_list_balance(tl_free_list_t *list, tl_free_list_t *next, bool *keep);
// When the list is more than half full (active > capacity / 2 + 1), puts a new list
// that fits a block of `length` bytes in front of its chain: its block is the popped
// top of the list, now the list's overflow index. `*out` is the new list (owned by
// the caller, to be written into that block) or NULL when nothing was done.
void tl_free_list_overflow(tl_free_list_t *list, uwide length, tl_free_list_t **out);
// `tl_free_list_balance` against the next list still serialised in `block`; `index`
// must be the list's overflow index ("Wrong overflow index."). A stored list whose
// counts differ from the head's knowledge gives 501 "Free list balancing failed, data
// corrupt."; when kept, the next list is written back into the block.
[[nodiscard]] errstack_t *tl_free_list_balance_with_block(tl_free_list_t *list, uint64_t index, block_t *block,
                                                          bool *keep);
