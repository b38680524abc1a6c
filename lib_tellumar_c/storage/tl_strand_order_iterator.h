// Strand order iterator: a snapshot of every {key, first-segment address} of a strand
// system, sorted by address, so that a pass over all strands reads the heap file front
// to back.
//
// Positions are taken atomically, so several threads may draw strands from one
// iterator at once; the snapshot itself never changes after creation. Each entry
// carries a caller value (UINT64_MAX until set), set by the thread that took its
// position. Strands deleted after the snapshot are skipped. Results: NULL or a new
// error stack owned by the caller. Misuse is an assertion of module
// "tl_strand_order_iterator".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "threads/atomic.h"

struct array_t;
struct block_t;
struct errstack_t;
struct log_t;
struct tl_strand_system_t;
struct tl_strand_t;

constexpr uint32_t TL_STRAND_ORDER_ITERATOR_MAGIC1 = 0xDA07C9CD;
constexpr uint32_t TL_STRAND_ORDER_ITERATOR_MAGIC2 = 0xD76480D8;
constexpr uint32_t TL_STRAND_ORDER_ITERATOR_DEAD1 = ~TL_STRAND_ORDER_ITERATOR_MAGIC1;
constexpr uint32_t TL_STRAND_ORDER_ITERATOR_DEAD2 = ~TL_STRAND_ORDER_ITERATOR_MAGIC2;

// One snapshot entry.
struct tl_strand_order_entry_t {
    block_t *key;      // owned copy
    uint64_t address;  // first segment
    uint64_t value;    // the caller's, UINT64_MAX until set
};

// "strand order iterator". Fields belong to this module.
struct tl_strand_order_iterator_t {
    uint32_t magic1;
    tl_strand_system_t *system;
    array_t *entries;  // tl_strand_order_entry_t, ascending address
    atomic64_t next;   // next position to hand out
    atomic64_t taken;  // positions handed out
    uint32_t magic2;
};

// Asserts "Null check.", "Mag1 check.", "Mag2 check.", "Array null check.".
void tl_strand_order_iterator_check(const tl_strand_order_iterator_t *iterator);
// Walks the whole index and sorts the snapshot by address. `*iterator` must be NULL
// ("Expected NULL output container."); destroy with tl_strand_order_iterator_destroy.
[[nodiscard]] errstack_t *tl_strand_order_iterator_create(tl_strand_system_t *system, log_t *log,
                                                          tl_strand_order_iterator_t **iterator);
// Takes the next position and opens its strand, skipping strands deleted since the
// snapshot. At the end `*strand` is NULL and `*position` the entry count.
[[nodiscard]] errstack_t *tl_strand_order_iterator_next_strand(tl_strand_order_iterator_t *iterator, log_t *log,
                                                               tl_strand_t **strand, uint64_t *position);
// Takes the next position and returns its key (borrowed), NULL at the end.
const block_t *tl_strand_order_iterator_next_key(tl_strand_order_iterator_t *iterator, uint64_t *position);
// Opens the strand of `position` (below the count); `*strand` is NULL, without error,
// when it has been deleted (logged at Information).
[[nodiscard]] errstack_t *tl_strand_order_iterator_open_at(tl_strand_order_iterator_t *iterator, uint64_t position,
                                                           log_t *log, tl_strand_t **strand);
// Address at the next position, UINT64_MAX past the end.
uint64_t tl_strand_order_iterator_peek_address(tl_strand_order_iterator_t *iterator);
// Caller value of the entry with that address and key, UINT64_MAX when none (then
// `*position` is UINT64_MAX too).
uint64_t tl_strand_order_iterator_find(tl_strand_order_iterator_t *iterator, const block_t *key, uint64_t address,
                                       uint64_t *position);
// Asserts "Offset is out of bound." for a position past the end.
void tl_strand_order_iterator_set_value(tl_strand_order_iterator_t *iterator, uint64_t position, uint64_t value);
// True when the entry was found and set.
bool tl_strand_order_iterator_set_value_by_key(tl_strand_order_iterator_t *iterator, const block_t *key,
                                               uint64_t address, uint64_t value);
uint64_t tl_strand_order_iterator_count(tl_strand_order_iterator_t *iterator);
uint64_t tl_strand_order_iterator_taken(tl_strand_order_iterator_t *iterator);
// Frees the keys, the snapshot and the record (NULL ignored).
void tl_strand_order_iterator_destroy(tl_strand_order_iterator_t *iterator);
