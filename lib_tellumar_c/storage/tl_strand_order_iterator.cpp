/*
 * Takes a snapshot of a strand system's index and hands the strands out in ascending address of
 * their first segment instead of key order. Creation walks the index once, copies each key with
 * its address and sorts the entries; afterwards none is added, removed or moved, so a position
 * names the same strand until the iterator is destroyed. Callers share one atomic cursor, and each
 * position goes to one of them. Strands are looked up in the live index only when opened, so one
 * deleted since the snapshot is noticed then. Each entry also carries a 64-bit value for the
 * caller, found by position or by key and address.
 */
#include "storage/tl_strand_order_iterator.h"

#include <algorithm>
#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/bplustree.h"
#include "storage/tl_strand.h"

static constexpr const char *AS_MODULE = "tl_strand_order_iterator";

namespace {

using ull = unsigned long long;

constexpr uwide DEFAULT_CAPACITY = 64;

tl_strand_order_entry_t *entry_at(const tl_strand_order_iterator_t *it, uint64_t i) {
    return static_cast<tl_strand_order_entry_t *>(array_get(it->entries, static_cast<uwide>(i)));
}

// Frees the key copies along with the array, for a failed creation as well as for destruction. A
// key's data goes before the block that describes it.
void free_entries(array_t *entries) {
    for (uwide i = 0; i < array_get_length(entries); ++i) {
        auto *entry = static_cast<tl_strand_order_entry_t *>(array_get(entries, i));
        block_free_data(entry->key);
        block_destroy(entry->key);
    }
    array_destroy(entries);
}

// Compares instead of subtracting, because a 64-bit difference does not fit the int result.
int by_address(const void *a, const void *b) {
    const uint64_t x = static_cast<const tl_strand_order_entry_t *>(a)->address;
    const uint64_t y = static_cast<const tl_strand_order_entry_t *>(b)->address;
    return x < y ? -1 : x > y ? 1 : 0;
}

// The next position, or false (and the entry count) at the end.
bool take_position(tl_strand_order_iterator_t *it, uint64_t *position) {
    const auto count = static_cast<int64_t>(array_get_length(it->entries));
    // Claims a position by incrementing first and checking afterwards. With 3 entries and the
    // cursor at 2, the result 3 yields position 2; the next call gets 4, which is past the end.
    const int64_t taken = atomic64_add_fetch(&it->next, 1);
    if (taken > count) {
        // Takes back only this call's own overshoot, so the cursor settles at the entry count
        // however many threads arrive at the end together.
        atomic64_decrement(&it->next);
        *position = static_cast<uint64_t>(count);
        return false;
    }
    // Counted apart from the cursor, which can briefly stand above the entry count.
    atomic64_add(&it->taken, 1);
    *position = static_cast<uint64_t>(taken - 1);
    return true;
}

}  // namespace

void tl_strand_order_iterator_check(const tl_strand_order_iterator_t *it) {
    TL_ASSERT(it != nullptr, "Null check.");
    TL_ASSERT(it->magic1 == TL_STRAND_ORDER_ITERATOR_MAGIC1, "Mag1 check.");
    TL_ASSERT(it->magic2 == TL_STRAND_ORDER_ITERATOR_MAGIC2, "Mag2 check.");
    TL_ASSERT(it->entries != nullptr, "Array null check.");
}

errstack_t *tl_strand_order_iterator_create(tl_strand_system_t *system, log_t *log,
                                            tl_strand_order_iterator_t **out) {
    tl_strand_system_check(system);
    TL_ASSERT(out != nullptr && *out == nullptr, "Expected NULL output container.");
    const uint64_t hint = tl_strand_system_get_strand_count_hint(system);
    // The hint only sets the initial capacity. It is 0 when the heap is not writable, and the
    // default is used then.
    array_t *entries = array_create_min_capacity(sizeof(tl_strand_order_entry_t),
                                                 hint > 0 ? static_cast<uwide>(hint) : DEFAULT_CAPACITY);
    tl_strand_iterator_t *walk = nullptr;
    errstack_t *error =
        tl_strand_iterator_create(&walk, system, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log);
    while (error == nullptr && !tl_strand_iterator_at_end(walk)) {
        const block_t *key = tl_strand_iterator_get_key(walk);
        // The key is borrowed from the walk, so it is copied before the walk moves on. UINT64_MAX
        // marks a value not yet set.
        tl_strand_order_entry_t entry{block_create_copy(block_address(key), block_length(key)),
                                      tl_strand_iterator_get_address(walk), UINT64_MAX};
        array_append(entries, &entry);
        error = tl_strand_iterator_next(walk, log);
    }
    // A walk made stale by a repair or reopen ends early: the snapshot would be partial.
    if (error == nullptr && walk != nullptr && tl_strand_iterator_is_stale(walk))
        error = es_create(TL_STRAND_ERROR_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
    if (walk != nullptr)
        tl_strand_iterator_destroy(walk);
    if (error != nullptr) {
        free_entries(entries);
        return error;
    }
    array_sort(entries, by_address);
    auto *it = new (mem_alloc(sizeof(tl_strand_order_iterator_t))) tl_strand_order_iterator_t{};
    it->magic1 = TL_STRAND_ORDER_ITERATOR_MAGIC1;
    // Borrowed: the system must outlive the iterator, since opening a strand goes back to it.
    it->system = system;
    it->entries = entries;
    atomic64_init(&it->next, 0);
    atomic64_init(&it->taken, 0);
    it->magic2 = TL_STRAND_ORDER_ITERATOR_MAGIC2;
    *out = it;
    return nullptr;
}

errstack_t *tl_strand_order_iterator_next_strand(tl_strand_order_iterator_t *it, log_t *log, tl_strand_t **strand,
                                                 uint64_t *position) {
    tl_strand_order_iterator_check(it);
    TL_ASSERT(strand != nullptr && position != nullptr, "NULL output pointer.");
    *strand = nullptr;
    // Positions whose strand has been deleted are skipped. An error ends the call with its
    // position already used up, and `*position` tells which one; at the end the strand stays NULL
    // and `*position` is the entry count.
    while (take_position(it, position)) {
        errstack_t *error = tl_strand_order_iterator_open_at(it, *position, log, strand);
        if (error != nullptr || *strand != nullptr)
            return error;
    }
    return nullptr;
}

// Advances the same cursor without checking that the strand still exists. The key belongs to the
// iterator and must not be freed.
const block_t *tl_strand_order_iterator_next_key(tl_strand_order_iterator_t *it, uint64_t *position) {
    tl_strand_order_iterator_check(it);
    TL_ASSERT(position != nullptr, "NULL output pointer.");
    return take_position(it, position) ? entry_at(it, *position)->key : nullptr;
}

// Leaves the cursor alone, so a position can be opened again. NULL with no strand means that no
// element with this key and address remains.
errstack_t *tl_strand_order_iterator_open_at(tl_strand_order_iterator_t *it, uint64_t position, log_t *log,
                                             tl_strand_t **strand) {
    tl_strand_order_iterator_check(it);
    TL_ASSERT(strand != nullptr, "NULL output pointer.");
    TL_ASSERT(position < array_get_length(it->entries), "Offset is out of bound.");
    *strand = nullptr;
    const tl_strand_order_entry_t *entry = entry_at(it, position);
    tl_strand_iterator_t *walk = nullptr;
    errstack_t *error =
        tl_strand_iterator_create(&walk, it->system, BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, entry->key, log);
    while (error == nullptr && *strand == nullptr && !tl_strand_iterator_at_end(walk)) {
        // Strands of one key are told apart by their first address.
        if (tl_strand_iterator_get_address(walk) == entry->address)
            error = tl_strand_iterator_open_strand(walk, strand);
        else
            error = tl_strand_iterator_next(walk, log);
    }
    // A stale walk also reports its end; without this test the strand would be taken for deleted
    // and silently skipped.
    if (error == nullptr && *strand == nullptr && walk != nullptr && tl_strand_iterator_is_stale(walk))
        error = es_create(TL_STRAND_ERROR_STALE, "Strand iterator is stale. %s", "Internal reference #D2A8EAC6.");
    if (walk != nullptr)
        tl_strand_iterator_destroy(walk);
    TL_ASSERT(error == nullptr || *strand == nullptr, "Shall not have a strand on error.");
    if (error == nullptr && *strand == nullptr && log != nullptr)
        log_printf(log, LOG_LEVEL_INFORMATION, AS_MODULE, "", __LINE__, "Strand at %llu has been deleted.",
                   static_cast<ull>(position));
    return error;
}

// Only a forecast, as another thread may take the position right after. The bound check also
// covers a cursor that is briefly past the end.
uint64_t tl_strand_order_iterator_peek_address(tl_strand_order_iterator_t *it) {
    tl_strand_order_iterator_check(it);
    const auto next = static_cast<uint64_t>(atomic64_get(&it->next));
    return next < array_get_length(it->entries) ? entry_at(it, next)->address : UINT64_MAX;
}

uint64_t tl_strand_order_iterator_find(tl_strand_order_iterator_t *it, const block_t *key, uint64_t address,
                                       uint64_t *position) {
    tl_strand_order_iterator_check(it);
    TL_ASSERT(key != nullptr && position != nullptr, "NULL argument.");
    *position = UINT64_MAX;
    const uwide n = array_get_length(it->entries);
    for (uwide i = 0; i < n; ++i) {
        const tl_strand_order_entry_t *entry = entry_at(it, i);
        if (entry->address != address)
            continue;
        // The search stops at the first entry with the address, even if its key differs.
        if (!block_equal(entry->key, key))
            return UINT64_MAX;
        *position = i;
        return entry->value;
    }
    return UINT64_MAX;
}

void tl_strand_order_iterator_set_value(tl_strand_order_iterator_t *it, uint64_t position, uint64_t value) {
    tl_strand_order_iterator_check(it);
    TL_ASSERT(position < array_get_length(it->entries), "Offset is out of bound.");
    entry_at(it, position)->value = value;
}

bool tl_strand_order_iterator_set_value_by_key(tl_strand_order_iterator_t *it, const block_t *key, uint64_t address,
                                               uint64_t value) {
    uint64_t position = 0;
    tl_strand_order_iterator_find(it, key, address, &position);
    // Tests the position because UINT64_MAX as a returned value can also mean an entry whose value
    // was never set.
    if (position == UINT64_MAX)
        return false;
    entry_at(it, position)->value = value;
    return true;
}

uint64_t tl_strand_order_iterator_count(tl_strand_order_iterator_t *it) {
    tl_strand_order_iterator_check(it);
    return array_get_length(it->entries);
}

// Includes positions that turned out to be deleted strands, but not those opened directly by
// position.
uint64_t tl_strand_order_iterator_taken(tl_strand_order_iterator_t *it) {
    tl_strand_order_iterator_check(it);
    return static_cast<uint64_t>(atomic64_get(&it->taken));
}

void tl_strand_order_iterator_destroy(tl_strand_order_iterator_t *it) {
    if (it == nullptr)
        return;
    tl_strand_order_iterator_check(it);
    free_entries(it->entries);
    it->magic1 = TL_STRAND_ORDER_ITERATOR_DEAD1;
    it->magic2 = TL_STRAND_ORDER_ITERATOR_DEAD2;
    it->~tl_strand_order_iterator_t();
    mem_free(it);
}
