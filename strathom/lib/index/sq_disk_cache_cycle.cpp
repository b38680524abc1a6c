/*
 * Replays the parked insertions and deletions of one cycle onto a cycle image or a write cache.
 * Both paths run through in_order, which picks the order of the two steps from the record and then
 * zeroes the counts, so applying a record twice changes nothing more. Init comes first, because
 * the other functions check the magics it writes, and release comes last, because the arrays
 * outlive their application.
 */
#include "index/sq_disk_cache_cycle.h"

#include "base/assertion.h"
#include "index/sq_cycle.h"
#include "index/sq_index_write_cache.h"

static constexpr const char *AS_MODULE = "sq_disk_cache_cycle";

namespace {

// Version 1 files apply new entries first, version 2 files deletions first; afterwards
// the record holds nothing more to apply.
template <typename AddNew, typename Remove>
void in_order(sq_disk_cache_cycle_t *record, AddNew &&add_new, Remove &&remove) {
    // The order decides the fate of a pair that is in both lists: new entries first leaves it
    // deleted, deletions first leaves it present.
    if (record->new_first != 0) {
        add_new();
        remove();
    } else {
        remove();
        add_new();
    }
    // Only the counts are cleared; the arrays stay allocated until the release.
    record->new_count = 0;
    record->deleted_count = 0;
}

}  // namespace

void sq_disk_cache_cycle_init(sq_disk_cache_cycle_t *record, uint32_t new_first) {
    TL_ASSERT(record != nullptr, "Index disk cache cycle is NULL.");
    *record = {SQ_DISK_CACHE_CYCLE_MAGIC1, new_first, nullptr, 0, nullptr, 0, SQ_DISK_CACHE_CYCLE_MAGIC2};
}

void sq_disk_cache_cycle_check(const sq_disk_cache_cycle_t *record) {
    TL_ASSERT(record != nullptr, "Index disk cache cycle is NULL.");
    TL_ASSERT(record->magic1 == SQ_DISK_CACHE_CYCLE_MAGIC1, "Index disk cache cycle mag1.");
    // A count of 0 is valid with or without an array, as after an application.
    TL_ASSERT(record->new_count == 0 || record->new_entries != nullptr,
              "Index disk cache cycle new entry array is inconsistent.");
    TL_ASSERT(record->deleted_count == 0 || record->deleted_entries != nullptr,
              "Index disk cache cycle deleted entry array is inconsistent.");
    TL_ASSERT(record->magic2 == SQ_DISK_CACHE_CYCLE_MAGIC2, "Index disk cache cycle mag2.");
}

uint64_t sq_disk_cache_cycle_get_count(const sq_disk_cache_cycle_t *record) {
    sq_disk_cache_cycle_check(record);
    return record->new_count + record->deleted_count;
}

void sq_disk_cache_cycle_apply_to_cycle(sq_disk_cache_cycle_t *record, log_t *log, sq_cycle_t *cycle) {
    sq_disk_cache_cycle_check(record);
    auto add_new = [&] {
        for (uint64_t i = 0; i < record->new_count; ++i) {
            const sq_index_entry_t e = record->new_entries[i];
            // Compares cluster and hash together, so the same hash in another cluster is still
            // inserted, while a pair listed twice goes in once.
            if (sq_cycle_find_entry(cycle, e.cluster, e.hash) == SQ_CYCLE_NOT_FOUND)
                sq_cycle_insert(cycle, log, e.cluster, e.hash);
        }
    };
    auto remove = [&] { sq_cycle_delete_many(cycle, log, record->deleted_entries, record->deleted_count, false); };
    in_order(record, add_new, remove);
}

void sq_disk_cache_cycle_apply_to_write_cache(sq_disk_cache_cycle_t *record, const sq_cycle_t *cycle,
                                              sq_index_write_cache_t *cache) {
    sq_disk_cache_cycle_check(record);
    auto add_new = [&] {
        for (uint64_t i = 0; i < record->new_count; ++i) {
            const sq_index_entry_t e = record->new_entries[i];
            // `cycle` is not changed here, so a pair it holds may be pending as deleted; that pair
            // has to be added again or it would vanish at the next write.
            if (sq_cycle_find_entry(cycle, e.cluster, e.hash) == SQ_CYCLE_NOT_FOUND ||
                sq_index_write_cache_is_deleted(cache, e.cluster, e.hash))
                sq_index_write_cache_add(cache, e.cluster, e.hash);
        }
    };
    auto remove = [&] {
        for (uint64_t i = 0; i < record->deleted_count; ++i)
            sq_index_write_cache_delete(cache, record->deleted_entries[i].cluster, record->deleted_entries[i].hash);
    };
    in_order(record, add_new, remove);
}

void sq_disk_cache_cycle_release(sq_disk_cache_cycle_t *record) {
    sq_disk_cache_cycle_check(record);
    // The arrays must come from new[]; NULL is fine for a record that was never filled.
    delete[] record->new_entries;
    delete[] record->deleted_entries;
    record->new_entries = nullptr;
    record->deleted_entries = nullptr;
    record->new_count = 0;
    record->deleted_count = 0;
    // Makes a later check of the same record assert, which catches use after release and a second
    // release.
    record->magic1 = SQ_DISK_CACHE_CYCLE_DEAD1;
    record->magic2 = SQ_DISK_CACHE_CYCLE_DEAD2;
}
