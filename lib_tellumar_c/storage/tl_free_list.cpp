/*
 * Keeps free block indexes on a bounded in-memory stack and spills the surplus into a chain of
 * further lists, each serialised into a block that was itself popped from the stack. A list knows
 * its next list only by index and by the capacity and active count it last saw.
 * tl_free_list_overflow puts a new list at the front of the chain, tl_free_list_balance_with_block
 * rebuilds a stored one, and both leave the moving of entries to tl_free_list_balance. The counts
 * in the head and in the stored next list must stay in step, because a later balance reports a
 * difference as corruption.
 */
#include "storage/tl_free_list.h"

#include <algorithm>
#include <cinttypes>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "memory/block.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_free_list";

namespace {

// Integers are written byte by byte so the form does not depend on the host.
struct stored_header_t {
    uint32_t capacity;
    uint32_t active;
    uint64_t overflow_index;
    uint32_t overflow_capacity;
    uint32_t overflow_active;
};

// Needs TL_FREE_LIST_HEADER_SIZE readable bytes at in; both callers test the block length first.
// The values are returned unjudged, so header_fits has to pass before capacity is used to address
// entries.
stored_header_t read_header(const uint8_t *in) {
    stored_header_t h;
    h.capacity = static_cast<uint32_t>(en_get_le(in, 4));
    h.active = static_cast<uint32_t>(en_get_le(in + 4, 4));
    h.overflow_index = en_get_le(in + 8, 8);
    h.overflow_capacity = static_cast<uint32_t>(en_get_le(in + 16, 4));
    h.overflow_active = static_cast<uint32_t>(en_get_le(in + 20, 4));
    return h;
}

// The length must be at least the header size, or the unsigned subtraction wraps to a huge value.
// The product is taken in 64 bits because a stored capacity of 0x20000000 times 8 would become 0
// in 32 bits and seem to fit.
bool header_fits(const stored_header_t &h, uwide length) {
    return uint64_t{h.capacity} * 8 <= length - TL_FREE_LIST_HEADER_SIZE && h.active <= h.capacity &&
           h.overflow_active <= h.overflow_capacity;
}

}  // namespace

// Tests the record only, the pointer first since the other tests read through it. The values of
// the entries are left to tl_free_list_validate, which keeps this cheap enough to run on every
// push and pop.
void tl_free_list_check(const tl_free_list_t *list) {
    TL_ASSERT(list != nullptr, "Free list is NULL.");
    TL_ASSERT(list->magic1 == TL_FREE_LIST_MAGIC1, "Free list MAG1.");
    TL_ASSERT(list->magic2 == TL_FREE_LIST_MAGIC2, "Free list MAG2.");
    TL_ASSERT(list->active <= list->capacity, "Active count to long.");
    TL_ASSERT(list->overflow_active <= list->overflow_capacity, "Overflow active count to long.");
}

// Rounds down to whole entries: 4096 bytes give (4096 - 24) / 8 = 509. The early return keeps the
// subtraction from wrapping, and the clamp keeps a huge length from being cut down to its low 32
// bits.
uint32_t tl_free_list_capacity_for_length(uwide length) {
    if (length < TL_FREE_LIST_HEADER_SIZE)
        return 0;
    return static_cast<uint32_t>(std::min<uwide>((length - TL_FREE_LIST_HEADER_SIZE) / 8, UINT32_MAX));
}

// With a nonzero active count the caller must fill that many entries before using the list, as
// tl_free_list_deserialise does; nothing here initialises them.
tl_free_list_t *tl_free_list_create(uint32_t capacity, uint64_t min_index, uint64_t max_index, uint32_t active,
                                    uint64_t overflow_index, uint32_t overflow_capacity, uint32_t overflow_active) {
    TL_ASSERT(active <= capacity, "Inconsistent lengths.");
    TL_ASSERT(overflow_active <= overflow_capacity, "Inconsistent overflow lengths.");
    auto *list = static_cast<tl_free_list_t *>(mem_alloc(sizeof(tl_free_list_t)));
    list->magic1 = TL_FREE_LIST_MAGIC1;
    list->min_index = min_index;
    list->max_index = max_index;
    // At least one slot is requested, so a capacity of 0 does not turn into a zero-byte
    // allocation.
    list->entries = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * std::max<uwide>(capacity, 1)));
    list->capacity = capacity;
    list->active = active;
    list->overflow_index = overflow_index;
    list->overflow_capacity = overflow_capacity;
    list->overflow_active = overflow_active;
    list->magic2 = TL_FREE_LIST_MAGIC2;
    return list;
}

tl_free_list_t *tl_free_list_create_for_length(uwide length, uint64_t min_index, uint64_t max_index) {
    return tl_free_list_create_overflow_for_length(length, min_index, max_index, 0, 0, 0);
}

tl_free_list_t *tl_free_list_create_overflow_for_length(uwide length, uint64_t min_index, uint64_t max_index,
                                                        uint64_t overflow_index, uint32_t overflow_capacity,
                                                        uint32_t overflow_active) {
    uint32_t capacity = tl_free_list_capacity_for_length(length);
    TL_ASSERT(capacity >= TL_FREE_LIST_MIN_CAPACITY, "Buffer too small.");
    return tl_free_list_create(capacity, min_index, max_index, 0, overflow_index, overflow_capacity,
                               overflow_active);
}

// Frees memory only. The next list is known just by its block index, so the rest of the chain is
// untouched.
void tl_free_list_destroy(tl_free_list_t *list) {
    tl_free_list_check(list);
    list->magic1 = TL_FREE_LIST_DEAD1;
    list->magic2 = TL_FREE_LIST_DEAD2;
    mem_free(list->entries);
    mem_free(list);
}

// ---- Stack ----------------------------------------------------------------------------------------

void tl_free_list_push(tl_free_list_t *list, uint64_t index) {
    tl_free_list_check(list);
    TL_ASSERT(list->active < list->capacity, "Attempt to push overflowing free list.");
    TL_ASSERT(index <= list->max_index, "Attempt to add an index higher than allowed.");
    TL_ASSERT(index >= list->min_index, "Attempt to add an index lower than allowed.");
    // The index is not compared with the entries already held, so keeping them distinct is up to
    // the caller.
    list->entries[list->active++] = index;
}

void tl_free_list_push_range(tl_free_list_t *list, uint64_t first, uint64_t count) {
    tl_free_list_check(list);
    // Here n runs one above the offset, so the unsigned counter can stop at 0 and a count of 0
    // pushes nothing. For first 10 and count 3 the pushes are 12, 11, 10.
    for (uint64_t n = count; n > 0; --n)
        tl_free_list_push(list, first + n - 1);
}

void tl_free_list_pop(tl_free_list_t *list, uint64_t *index) {
    tl_free_list_check(list);
    TL_ASSERT(index != nullptr, "NULL index pointer.");
    TL_ASSERT(list->active > 0, "Attempt to pop underflowing free list.");
    *index = list->entries[--list->active];
}

void tl_free_list_transfer(tl_free_list_t *source, tl_free_list_t *destination, uint32_t count) {
    tl_free_list_check(source);
    tl_free_list_check(destination);
    TL_ASSERT(count <= source->active, "Transfer too large for source.");
    // The subtraction cannot wrap, since the check above has established active <= capacity.
    // Testing both sides before the loop means a refused count is noticed before any entry has
    // moved.
    TL_ASSERT(count <= destination->capacity - destination->active, "Transfer too large for destination.");
    for (uint32_t n = 0; n < count; ++n) {
        uint64_t index = 0;
        tl_free_list_pop(source, &index);
        tl_free_list_push(destination, index);
    }
}

// ---- Queries --------------------------------------------------------------------------------------

uint32_t tl_free_list_capacity(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->capacity;
}

uint32_t tl_free_list_active_count(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->active;
}

uint64_t tl_free_list_min_index(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->min_index;
}

uint64_t tl_free_list_max_index(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->max_index;
}

uint64_t tl_free_list_overflow_index(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->overflow_index;
}

uint32_t tl_free_list_overflow_capacity(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->overflow_capacity;
}

uint32_t tl_free_list_overflow_active_count(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->overflow_active;
}

bool tl_free_list_is_empty(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->active == 0;
}

// An empty list that still names a next list is not exhausted: balancing can refill it from there,
// or turn the next list's own block into an entry.
bool tl_free_list_is_exhausted(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->active == 0 && list->overflow_index == 0;
}

bool tl_free_list_is_full(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->active == list->capacity;
}

// Goes by the overflow counts last known to this list, without reading the next block. When it is
// false for a full head, the next list has room and a balance moves at least one entry down.
bool tl_free_list_is_full_with_overflow(const tl_free_list_t *list) {
    tl_free_list_check(list);
    return list->active == list->capacity &&
           (list->overflow_index == 0 || list->overflow_active == list->overflow_capacity);
}

// ---- Range ----------------------------------------------------------------------------------------

void tl_free_list_extend_max_index(tl_free_list_t *list, uint64_t n) {
    tl_free_list_check(list);
    list->max_index += n;
}

// Tests everything before the assignment, so a refusal changes nothing. An overflow index of 0
// passes for every maximum.
errstack_t *tl_free_list_set_max_index(tl_free_list_t *list, uint64_t max_index) {
    tl_free_list_check(list);
    if (list->overflow_index > max_index)
        return es_create(TL_FREE_LIST_ERROR_RANGE, "Overflow buffer index larger than new free list max index.");
    for (uint32_t i = 0; i < list->active; ++i) {
        if (list->entries[i] > max_index)
            return es_create(TL_FREE_LIST_ERROR_RANGE, "Existing entry larger than new free list max index.");
    }
    list->max_index = max_index;
    return nullptr;
}

// ---- Serialisation --------------------------------------------------------------------------------

void tl_free_list_serialise(const tl_free_list_t *list, block_t *block) {
    tl_free_list_check(list);
    block_check(block);
    const uwide needed = TL_FREE_LIST_HEADER_SIZE + uwide{list->capacity} * 8;
    TL_ASSERT(block_length(block) >= needed, "Block too small.");
    // Repeats the assertion as a plain test, so that if the assertion handler returns, the block
    // stays untouched instead of being overrun.
    if (block_length(block) < needed)
        return;
    uint8_t *out = block_address(block);
    en_put_le(out, list->capacity, 4);
    en_put_le(out + 4, list->active, 4);
    en_put_le(out + 8, list->overflow_index, 8);
    en_put_le(out + 16, list->overflow_capacity, 4);
    en_put_le(out + 20, list->overflow_active, 4);
    uwide at = TL_FREE_LIST_HEADER_SIZE;
    for (uint32_t i = 0; i < list->active; ++i, at += 8)
        en_put_le(out + at, list->entries[i], 8);
    TL_ASSERT(at <= block_length(block), "Serialisation error.");
    // Filling starts after the last active entry, not after the last slot, so stale values in
    // unused slots never reach the block. A list of capacity 4 with 2 active entries in a 56-byte
    // block ends at 40, and the last 16 bytes become zero.
    block_mem_fill(out + at, block_length(block) - at, 0);
}

// Judges the header alone and answers false where tl_free_list_deserialise would assert. The
// overflow index and the entries are not compared with any index range here.
bool tl_free_list_serialised_fits(const block_t *block) {
    block_check(block);
    if (block_length(block) < TL_FREE_LIST_HEADER_SIZE)
        return false;
    return header_fits(read_header(block_address(block)), block_length(block));
}

errstack_t *tl_free_list_validate(const tl_free_list_t *list) {
    tl_free_list_check(list);
    if (list->overflow_index > list->max_index)
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Overflow buffer index larger than new free list max index.");
    // Index 0 means no next list and is therefore exempt from the lower bound.
    if (list->overflow_index != 0 && list->overflow_index < list->min_index)
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Overflow buffer index smaller than new free list max index.");
    for (uint32_t i = 0; i < list->active; ++i) {
        if (list->entries[i] < list->min_index)
            return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Free list contains entry too low.");
        if (list->entries[i] > list->max_index)
            return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Free list contains entry too high.");
    }
    return nullptr;
}

errstack_t *tl_free_list_deserialise(tl_free_list_t **out, const block_t *block, uint64_t min_index,
                                     uint64_t max_index) {
    TL_ASSERT(out != nullptr, "Passed NULL handle.");
    *out = nullptr;
    block_check(block);
    const uwide length = block_length(block);
    if (length < TL_FREE_LIST_HEADER_SIZE) {
        TL_FAIL("Oh dear!");
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Free list creation failed, length error.");
    }
    const uint8_t *in = block_address(block);
    const stored_header_t h = read_header(in);
    if (h.overflow_index > max_index)
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Overflow index too big.");
    if (h.overflow_index != 0 && h.overflow_index < min_index)
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Overflow index too small.");
    // Must come before the list is created: it bounds the allocation by the block's length, keeps
    // the loop below inside the block and meets the assertions of tl_free_list_create.
    if (!header_fits(h, length)) {
        TL_FAIL("Oh dear!");
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Free list creation failed, length error.");
    }
    tl_free_list_t *list = tl_free_list_create(h.capacity, min_index, max_index, h.active, h.overflow_index,
                                               h.overflow_capacity, h.overflow_active);
    // Copies all capacity slots, so the unused ones are initialised too; tl_free_list_validate
    // then looks at the active ones only.
    for (uint32_t i = 0; i < h.capacity; ++i)
        list->entries[i] = en_get_le(in + TL_FREE_LIST_HEADER_SIZE + uwide{i} * 8, 8);
    errstack_t *error = tl_free_list_validate(list);
    if (error != nullptr) {
        es_push(error, "Free list creation failed, values out of range.");
        tl_free_list_destroy(list);
        return error;
    }
    *out = list;
    return nullptr;
}

// ---- Chains ---------------------------------------------------------------------------------------

void tl_free_list_balance(tl_free_list_t *list, tl_free_list_t *next, bool *keep) {
    tl_free_list_check(list);
    tl_free_list_check(next);
    TL_ASSERT(keep != nullptr, "NULL keep pointer.");
    const uint32_t half = list->capacity / 2;
    const uint32_t quarter = std::min(list->capacity / 4, next->capacity / 4);
    *keep = true;
    if (list->active > half) {
        const uint32_t excess = list->active - half;
        const uint32_t room = next->capacity - next->active;
        const uint32_t n = (room >= excess && room - excess >= quarter) ? excess : room;
        tl_free_list_transfer(list, next, n);
        list->overflow_active = next->active;
        return;
    }
    const uint32_t need = half - list->active;
    // Absorbs next if it cannot cover the need, or would be left with less than a quarter. With
    // both capacities 8 and the head at 1, need is 3: next at 2 or 4 is absorbed, while next at 5
    // gives 3 and keeps 2. The strict comparison with capacity leaves a slot for next's own block
    // index.
    const bool absorb = next->active < need ||
                        (next->active - need < quarter && uint64_t{list->active} + next->active < list->capacity);
    if (!absorb) {
        tl_free_list_transfer(next, list, need);
        list->overflow_active = next->active;
        return;
    }
    // The next list's own block becomes a free entry; the head takes over its chain.
    tl_free_list_transfer(next, list, next->active);
    // Has to precede the assignments below, which overwrite the index being freed.
    tl_free_list_push(list, list->overflow_index);
    list->overflow_index = next->overflow_index;
    list->overflow_capacity = next->overflow_capacity;
    list->overflow_active = next->overflow_active;
    *keep = false;
}

void tl_free_list_overflow(tl_free_list_t *list, uwide length, tl_free_list_t **out) {
    tl_free_list_check(list);
    TL_ASSERT(out != nullptr, "NULL list pointer.");
    *out = nullptr;
    // Needs at least two entries above half: one is popped to house the new list, and the head
    // must still be above half afterwards so that tl_free_list_balance moves entries down and
    // keeps next. With capacity 8, 5 active entries do nothing; 7 become 6 after the pop, then 4
    // in the head and 2 in the new list.
    if (list->active <= list->capacity / 2 + 1)
        return;
    uint64_t block = 0;
    tl_free_list_pop(list, &block);
    // Created before the head's chain fields change, because the new list inherits the old ones
    // and so links to the former next list.
    tl_free_list_t *next = tl_free_list_create_overflow_for_length(
        length, list->min_index, list->max_index, list->overflow_index, list->overflow_capacity, list->overflow_active);
    list->overflow_index = block;
    list->overflow_capacity = next->capacity;
    list->overflow_active = 0;
    bool keep = false;
    tl_free_list_balance(list, next, &keep);
    TL_ASSERT(keep, "Unexpected failure to overflow.");
    *out = next;
}

errstack_t *tl_free_list_balance_with_block(tl_free_list_t *list, uint64_t index, block_t *block, bool *keep) {
    tl_free_list_check(list);
    TL_ASSERT(index == list->overflow_index, "Wrong overflow index.");
    TL_ASSERT(keep != nullptr, "NULL keep pointer.");
    tl_free_list_t *next = nullptr;
    errstack_t *error = tl_free_list_deserialise(&next, block, list->min_index, list->max_index);
    if (error != nullptr)
        return error;
    // The head records these counts whenever it balances, so a difference means that the block and
    // the head do not belong to the same state. The head is still unchanged at this point.
    if (next->capacity != list->overflow_capacity || next->active != list->overflow_active) {
        tl_free_list_destroy(next);
        return es_create(TL_FREE_LIST_ERROR_CORRUPT, "Free list balancing failed, data corrupt.");
    }
    tl_free_list_balance(list, next, keep);
    // An absorbed list is not written back: its block is now a free entry of the head, and its old
    // content no longer matters.
    if (*keep)
        tl_free_list_serialise(next, block);
    tl_free_list_destroy(next);
    return nullptr;
}
