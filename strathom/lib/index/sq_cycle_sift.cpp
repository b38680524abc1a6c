// Index cycles: rehash, sift and merge, the three ways a cycle is thinned or rebuilt.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/tl_random.h"
#include "index/sq_cycle.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cycle";

namespace {

// The working record of sift and merge.
struct SiftRecord {
    // Position inside its bucket, not the bucket's number, so records from different buckets share
    // slot values.
    uint64_t slot;
    uint64_t hash;
    uint32_t cluster;
};

// Appends the bucket's entries in slot order and keeps what `records` already holds, so calling it
// bucket by bucket yields bucket order. sort_by_slot relies on that order for its ties.
void collect_bucket(const uint8_t *bucket, std::vector<SiftRecord> &records) {
    for (uint32_t j = 0, c = sq_cycle_bucket_get_count(bucket); j < c; ++j) {
        const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
        if (entry.cluster != SQ_CLUSTER_NONE)
            records.push_back({j, entry.hash, entry.cluster});
    }
}

// Lower slots hold earlier arrivals; equal positions keep their bucket order.
void sort_by_slot(std::vector<SiftRecord> &records) {
    // Stability matters here: with two entries in bucket 0 and one in bucket 1, the result is slot
    // 0 of bucket 0, slot 0 of bucket 1, then slot 1 of bucket 0.
    std::stable_sort(records.begin(), records.end(),
                     [](const SiftRecord &a, const SiftRecord &b) { return a.slot < b.slot; });
}

// Empties the cycle and inserts the records in the given order, keeping number, mask bits and
// prefix. The records must be copies, because the reset discards the cycle's own entries.
void refill(sq_cycle_t *cycle, log_t *log, const sq_settings *settings, const std::vector<SiftRecord> &records) {
    sq_cycle_reset(cycle, settings, sq_cycle_get_number(cycle), sq_cycle_get_mask_bits(cycle),
                   sq_cycle_get_prefix(cycle));
    for (const SiftRecord &record : records)
        sq_cycle_insert(cycle, log, record.cluster, record.hash);
}

}  // namespace

// Rebuilds the cycle by inserting its entries into a fresh one of the same shape and copying that
// back, so the caller's pointer stays valid. Returns how many entries were reinserted.
uint64_t sq_cycle_rehash(sq_cycle_t *cycle, log_t *log, const sq_settings *settings) {
    TL_ASSERT(cycle != nullptr, "Cycle is NULL.");
    sq_cycle_t *fresh = sq_cycle_create(settings, sq_cycle_get_number(cycle), sq_cycle_get_mask_bits(cycle),
                                        sq_cycle_get_prefix(cycle));
    uint64_t inserted = 0;
    for (uint32_t k = 0, n = sq_cycle_get_bucket_count(cycle); k < n; ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        // Visits each slot instead of stopping at the bucket's count, so the SQ_CLUSTER_NONE test
        // alone decides what is carried over.
        for (uint32_t j = 0; j < SQ_CYCLE_BUCKET_ENTRIES; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.cluster == SQ_CLUSTER_NONE)
                continue;
            // Goes into the separate cycle, because inserting into the one being scanned could put
            // an entry in a bucket that the loop has yet to reach.
            sq_cycle_insert(fresh, log, entry.cluster, entry.hash);
            ++inserted;
        }
    }
    sq_cycle_copy(cycle, fresh);
    sq_cycle_destroy(fresh);
    return inserted;
}

// Copies the entries out in slot order, picks the survivors by the configured method and refills
// the cycle with them. Returns the number removed. `*lossy` is false only when the frequency pass
// alone met the quota; methods 1, 2 and 4 skip that pass and so report true. `random` is used by
// method 2 only.
uint64_t sq_cycle_sift(sq_cycle_t *cycle, log_t *log, const sq_settings *settings, tl_random_t *random, bool *lossy) {
    TL_ASSERT(cycle != nullptr, "Cycle is NULL.");
    const uint64_t before = sq_cycle_get_entry_count(cycle);
    const int64_t method = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_SIFT_METHOD);
    const int64_t strength = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_SIFT_STRENGTH);
    TL_ASSERT(strength >= 0, "Sift strength < 0.");
    TL_ASSERT(strength <= 100, "Sift strength > 100.");
    TL_ASSERT(method >= 1 && method <= 6, "Unknown sift method.");

    std::vector<SiftRecord> records;
    for (uint32_t k = 0, n = sq_cycle_get_bucket_count(cycle); k < n; ++k)
        collect_bucket(sq_cycle_get_bucket_const(cycle, k), records);
    sort_by_slot(records);
    const uint64_t n = records.size();
    const uint64_t clamped = strength < 0 ? 0 : static_cast<uint64_t>(strength > 100 ? 100 : strength);
    // Strength is a percentage, rounded down but at least 1: 250 entries at 30 give 75, while 20
    // entries at 4 give 0, raised to 1. Even strength 0 therefore asks for one entry.
    const uint64_t quota = std::max<uint64_t>(1, n * clamped / 100);

    // Entries that the current index frequency would not index go first.
    uint64_t dropped = 0;
    const bool frequency_methods = method == 3 || method == 5 || method == 6;
    const auto frequency = static_cast<uint8_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY));
    if (frequency_methods && frequency != 1) {
        // A frequency of 8 gives mask 7. Frequency 1 would give mask 0 and is left out by the
        // condition above.
        const uint64_t mask = static_cast<uint8_t>(frequency - 1);
        std::vector<SiftRecord> kept;
        kept.reserve(records.size());
        for (const SiftRecord &record : records) {
            // Stops dropping once the quota is met. With a quota of 10 and 14 skippable records,
            // the first 10 in slot order go and the other 4 stay.
            if (dropped < quota && sq_cycle_hash_is_skipped(mask, record.hash))
                ++dropped;
            else
                kept.push_back(record);
        }
        records.swap(kept);
    }
    *lossy = dropped < quota;
    // What the method itself still has to remove: a quota of 20 with 5 dropped leaves 15.
    const uint64_t remaining = quota > dropped ? quota - dropped : 0;

    std::vector<SiftRecord> survivors;
    switch (method) {
    case 1:
        // Keeps every second record of the slot order and ignores the quota: of 5 records, those
        // at index 1 and 3 survive, and a single record is removed.
        for (uwide i = 1; i < records.size(); i += 2)
            survivors.push_back(records[i]);
        break;
    case 2:
        for (const SiftRecord &record : records)
            if (tl_random_bool(random))
                survivors.push_back(record);
        break;
    case 4:
        // Nobody survives, so the refill leaves the cycle empty.
        break;
    case 5:
        // Puts the lowest cluster numbers in front, where the shared code below cuts. Records of
        // one cluster stay in slot order.
        std::stable_sort(records.begin(), records.end(),
                         [](const SiftRecord &a, const SiftRecord &b) { return a.cluster < b.cluster; });
        [[fallthrough]];
    case 3:
    case 6:
        // Cuts the first `remaining` records: 95 records with 15 remaining keep 80. When the cut
        // covers all of them, the survivors stay empty.
        if (remaining < records.size())
            survivors.assign(records.begin() + static_cast<std::ptrdiff_t>(remaining), records.end());
        break;
    default:
        TL_FAIL("Unknown sift method.");
        return 0;
    }
    refill(cycle, log, settings, survivors);
    return before - sq_cycle_get_entry_count(cycle);
}

// Thins both cycles until their sum fits the threshold, then rebuilds `first` from the entries of
// both. `second` may lose entries to the sift but is neither emptied nor freed here.
void sq_cycle_merge(sq_cycle_t *first, sq_cycle_t *second, log_t *log, const sq_settings *settings,
                    tl_random_t *random, uint64_t threshold, bool *lossy) {
    TL_ASSERT(first != nullptr && second != nullptr, "Cycle is NULL.");
    TL_ASSERT(threshold < sq_cycle_get_capacity(first), "Invalid split threshold!");
    *lossy = false;
    uint64_t total = sq_cycle_get_entry_count(first) + sq_cycle_get_entry_count(second);
    while (total > threshold) {
        const uint64_t excess = total - threshold;
        bool flag = false;
        const uint64_t removed = sq_cycle_sift(first, log, settings, random, &flag);
        *lossy = *lossy || flag;
        // A sift that removes nothing would leave the total unchanged and the loop would never
        // end.
        if (removed == 0)
            break;
        // `second` is touched only when `first` could not cover the excess: with 1000 entries and
        // a threshold of 900, removing 60 from `first` is short of 100, so `second` is sifted too.
        if (removed < excess) {
            const uint64_t more = sq_cycle_sift(second, log, settings, random, &flag);
            *lossy = *lossy || flag;
            if (more == 0)
                break;
        }
        total = sq_cycle_get_entry_count(first) + sq_cycle_get_entry_count(second);
    }
    // Both cycles' entries, interleaved bucket by bucket and slot by slot.
    std::vector<SiftRecord> records;
    const uint32_t a = sq_cycle_get_bucket_count(first);
    const uint32_t b = sq_cycle_get_bucket_count(second);
    // The bucket counts may differ, so the loop runs to the larger one and the cycle that has no
    // bucket `k` takes part as NULL.
    for (uint32_t k = 0; k < std::max(a, b); ++k) {
        const uint8_t *x = k < a ? sq_cycle_get_bucket_const(first, k) : nullptr;
        const uint8_t *y = k < b ? sq_cycle_get_bucket_const(second, k) : nullptr;
        for (uint32_t j = 0; j < SQ_CYCLE_BUCKET_ENTRIES; ++j) {
            for (const uint8_t *bucket : {x, y}) {
                if (bucket == nullptr || j >= sq_cycle_bucket_get_count(bucket))
                    continue;
                const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
                if (entry.cluster != SQ_CLUSTER_NONE)
                    records.push_back({j, entry.hash, entry.cluster});
            }
        }
    }
    sort_by_slot(records);
    // Must come after the collection, since it resets `first`, one of the two sources.
    refill(first, log, settings, records);
}
