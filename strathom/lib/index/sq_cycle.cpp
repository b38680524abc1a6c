// Index cycles: layout, buckets, probing, insertion and deletion with shift-back.
#include "index/sq_cycle.h"

#include <cstring>

#include "base/assertion.h"
#include "base/tl_endian.h"
#include "base/tl_metrics.h"
#include "containers/array.h"
#include "index/sq_index_mask.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_cycle";

namespace {

// Byte offsets in the image header, whose fields are little-endian: three of 4 bytes and the
// prefix of 8. Stored images use this layout, so moving a field makes them unreadable.
constexpr uint32_t kNumberOffset = 0;
constexpr uint32_t kMaskBitsOffset = 4;
constexpr uint32_t kPrefixOffset = 8;
constexpr uint32_t kBucketCountOffset = 16;

void check(const sq_cycle_t *cycle) { TL_ASSERT(cycle != nullptr, "Cycle is NULL."); }

// No range check. A slot number equal to the bucket's capacity gives the end address, which
// callers use only with a length of zero.
uint8_t *slot_at(uint8_t *bucket, uint32_t j) { return bucket + SQ_CYCLE_SLOT_OFFSET + SQ_CYCLE_SLOT_SIZE * j; }
const uint8_t *slot_at(const uint8_t *bucket, uint32_t j) {
    return bucket + SQ_CYCLE_SLOT_OFFSET + SQ_CYCLE_SLOT_SIZE * j;
}

void set_header(sq_cycle_t *cycle, uint32_t buckets, uint32_t number, uint32_t mask_bits, uint64_t prefix) {
    en_put_le32(cycle->header + kNumberOffset, number);
    en_put_le32(cycle->header + kMaskBitsOffset, mask_bits);
    en_put_le(cycle->header + kPrefixOffset, prefix, 8);
    en_put_le32(cycle->header + kBucketCountOffset, buckets);
}

// h lies in the cyclic range from..to inclusive.
bool in_cyclic_range(uint32_t h, uint32_t from, uint32_t to) {
    // When `from` is greater than `to` the range wraps past the last bucket. With 8 buckets, 6..1
    // covers 6, 7, 0 and 1, so 0 passes the second test and 3 fails it.
    return from <= to ? (h >= from && h <= to) : (h >= from || h <= to);
}

}  // namespace

uint32_t sq_cycle_bucket_count_from_settings(const sq_settings *settings) {
    const int64_t size = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_SIZE);
    // One bucket's worth of bytes is set aside for the header and a remainder is dropped: a size
    // of 4096 gives (4096 - 512) / 512 = 7 buckets.
    const int64_t buckets = (size - SQ_CYCLE_BUCKET_SIZE) / SQ_CYCLE_BUCKET_SIZE;
    TL_ASSERT(buckets >= 1, "Index cycle size too small.");
    return buckets < 1 ? 1 : static_cast<uint32_t>(buckets);
}

uint64_t sq_cycle_capacity_from_settings(const sq_settings *settings) {
    return uint64_t{sq_cycle_bucket_count_from_settings(settings)} * SQ_CYCLE_BUCKET_ENTRIES;
}

uint64_t sq_cycle_get_size(const sq_settings *settings) {
    // Adds the header block back. A size setting of 4100 gives 7 buckets and thus 4096 bytes, so
    // use this value and not the raw setting for allocation.
    return (uint64_t{sq_cycle_bucket_count_from_settings(settings)} + 1) * SQ_CYCLE_BUCKET_SIZE;
}

uint32_t sq_cycle_home_bucket_from_settings(const sq_settings *settings, uint64_t hash) {
    return sq_cycle_home_of(sq_cycle_bucket_count_from_settings(settings), hash);
}

double sq_cycle_expected_fullness(const sq_settings *settings) {
    const auto low = static_cast<double>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD));
    const auto high = static_cast<double>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD));
    // Three quarters of the midpoint between the two split thresholds, as a fraction and not a
    // percentage: thresholds 70 and 90 give 160 x 0.375 / 100 = 0.6.
    return (low + high) * 0.375 / 100;
}

bool sq_cycle_hash_is_skipped(uint64_t frequency_mask, uint64_t hash) {
    return sq_index_mask_frequency(frequency_mask, hash) != 0;
}

sq_cycle_t *sq_cycle_create(const sq_settings *settings, uint32_t number, uint32_t mask_bits, uint64_t prefix) {
    // The block is aligned to the bucket size, so it must be released through sq_cycle_destroy.
    // The reset that follows clears it.
    auto *cycle = static_cast<sq_cycle_t *>(mem_aligned_alloc(sq_cycle_get_size(settings), SQ_CYCLE_BUCKET_SIZE));
    sq_cycle_reset(cycle, settings, number, mask_bits, prefix);
    tl_metrics_c_register("index cycle read");
    tl_metrics_c_register("index cycle write");
    return cycle;
}

// Makes a cycle whose bucket count is independent of the settings, as compact records need. Do not
// pass a smaller one to sq_cycle_reset, which clears the settings' full size and would write past
// its end.
sq_cycle_t *sq_cycle_create_buckets(uint32_t buckets, uint32_t number, uint32_t mask_bits, uint64_t prefix) {
    TL_ASSERT(buckets >= 1, "Bucket count is zero.");
    const uint64_t size = (uint64_t{buckets} + 1) * SQ_CYCLE_BUCKET_SIZE;
    auto *cycle = static_cast<sq_cycle_t *>(mem_aligned_alloc(size, SQ_CYCLE_BUCKET_SIZE));
    std::memset(cycle, 0, size);
    set_header(cycle, buckets, number, mask_bits, prefix);
    return cycle;
}

void sq_cycle_reset(sq_cycle_t *cycle, const sq_settings *settings, uint32_t number, uint32_t mask_bits,
                    uint64_t prefix) {
    TL_ASSERT(cycle != nullptr, "Cycle is NULL!");
    std::memset(cycle, 0, sq_cycle_get_size(settings));
    set_header(cycle, sq_cycle_bucket_count_from_settings(settings), number, mask_bits, prefix);
}

void sq_cycle_destroy(sq_cycle_t *cycle) { mem_aligned_free(cycle); }

void sq_cycle_copy(sq_cycle_t *target, const sq_cycle_t *source) {
    check(target);
    check(source);
    // The length comes from the target's header, and the source's header is copied along. Both
    // must have the same bucket count, or the target would end up claiming a count that does not
    // match its allocation.
    std::memcpy(target, source, (uint64_t{sq_cycle_get_bucket_count(target)} + 1) * SQ_CYCLE_BUCKET_SIZE);
}

void sq_cycle_fix_header(const sq_settings *settings, sq_cycle_t *cycle, uint32_t number) {
    check(cycle);
    // Only the mask bits and prefix survive from the old header, the bits capped at the maximum
    // and the prefix recomputed for them.
    uint32_t bits = sq_cycle_get_mask_bits(cycle);
    if (bits > SQ_INDEX_MASK_MAX_BITS)
        bits = SQ_INDEX_MASK_MAX_BITS;
    set_header(cycle, sq_cycle_bucket_count_from_settings(settings), number, bits,
               sq_index_mask_prefix(sq_cycle_get_prefix(cycle), bits));
    // Runs after the header is rewritten, so the loop is bounded by the settings' bucket count and
    // not by whatever the image claimed.
    for (uint32_t k = 0, n = sq_cycle_get_bucket_count(cycle); k < n; ++k)
        sq_cycle_bucket_normalise(sq_cycle_get_bucket(cycle, k));
}

uint32_t sq_cycle_get_number(const sq_cycle_t *cycle) {
    check(cycle);
    return en_get_le32(cycle->header + kNumberOffset);
}
void sq_cycle_set_number(sq_cycle_t *cycle, uint32_t number) {
    check(cycle);
    en_put_le32(cycle->header + kNumberOffset, number);
}
uint32_t sq_cycle_get_mask_bits(const sq_cycle_t *cycle) {
    check(cycle);
    return en_get_le32(cycle->header + kMaskBitsOffset);
}
void sq_cycle_set_mask_bits(sq_cycle_t *cycle, uint32_t bits) {
    check(cycle);
    en_put_le32(cycle->header + kMaskBitsOffset, bits);
}
uint64_t sq_cycle_get_prefix(const sq_cycle_t *cycle) {
    check(cycle);
    return en_get_le64(cycle->header + kPrefixOffset);
}
void sq_cycle_set_prefix(sq_cycle_t *cycle, uint64_t prefix) {
    check(cycle);
    en_put_le(cycle->header + kPrefixOffset, prefix, 8);
}
uint32_t sq_cycle_get_bucket_count(const sq_cycle_t *cycle) {
    check(cycle);
    return en_get_le32(cycle->header + kBucketCountOffset);
}
uint64_t sq_cycle_get_capacity(const sq_cycle_t *cycle) {
    return uint64_t{sq_cycle_get_bucket_count(cycle)} * SQ_CYCLE_BUCKET_ENTRIES;
}
// The buckets lie past the header array in the same block: address them from the
// block's start, not by indexing beyond `header`.
uint8_t *sq_cycle_get_bucket(sq_cycle_t *cycle, uint32_t k) {
    check(cycle);
    // The added 1 steps over the header block: bucket 0 starts at byte 512 and bucket 2 at byte
    // 1536. `k` is not checked, so it must be below the bucket count.
    return reinterpret_cast<uint8_t *>(cycle) + (uint64_t{k} + 1) * SQ_CYCLE_BUCKET_SIZE;
}
const uint8_t *sq_cycle_get_bucket_const(const sq_cycle_t *cycle, uint32_t k) {
    check(cycle);
    return reinterpret_cast<const uint8_t *>(cycle) + (uint64_t{k} + 1) * SQ_CYCLE_BUCKET_SIZE;
}
// The result depends on this cycle's bucket count; a home computed for a cycle of another size
// does not apply here.
uint32_t sq_cycle_home_bucket(const sq_cycle_t *cycle, uint64_t hash) {
    return sq_cycle_home_of(sq_cycle_get_bucket_count(cycle), hash);
}
uint32_t sq_cycle_next_bucket(const sq_cycle_t *cycle, uint32_t k) { return (k + 1) % sq_cycle_get_bucket_count(cycle); }

uint64_t sq_cycle_get_entry_count(const sq_cycle_t *cycle) {
    uint64_t total = 0;
    // No total is stored in the image, so every call visits each bucket.
    for (uint32_t k = 0, n = sq_cycle_get_bucket_count(cycle); k < n; ++k)
        total += sq_cycle_bucket_get_count(sq_cycle_get_bucket_const(cycle, k));
    return total;
}

// ---- One bucket ----------------------------------------------------------------------

uint32_t sq_cycle_bucket_get_count(const uint8_t *bucket) {
    // Byte 0 of a bucket holds its count. Capping it keeps loops inside the bucket when the byte
    // is damaged: 200 reads as 42.
    return bucket[0] > SQ_CYCLE_BUCKET_ENTRIES ? SQ_CYCLE_BUCKET_ENTRIES : bucket[0];
}

bool sq_cycle_bucket_is_full(const uint8_t *bucket) {
    return sq_cycle_bucket_get_count(bucket) > SQ_CYCLE_BUCKET_ENTRIES - 1;
}

sq_index_entry_t sq_cycle_bucket_get_entry(const uint8_t *bucket, uint32_t slot) {
    const uint8_t *at = slot_at(bucket, slot);
    return {en_get_le64(at), en_get_le32(at + 8)};
}

// Leaves the bucket's count alone; sq_cycle_bucket_add updates it after writing the slot.
void sq_cycle_bucket_set_entry(uint8_t *bucket, uint32_t slot, uint64_t hash, uint32_t cluster) {
    uint8_t *at = slot_at(bucket, slot);
    en_put_le(at, hash, 8);
    en_put_le32(at + 8, cluster);
}

void sq_cycle_bucket_normalise(uint8_t *bucket) {
    const uint32_t count = sq_cycle_bucket_get_count(bucket);
    bucket[0] = static_cast<uint8_t>(count);
    // Clears everything past the count, since code that stops at the first slot without a cluster
    // and the shifting in sq_cycle_bucket_remove expect an empty tail. A count of 40 clears the
    // last two slots; 42 clears none.
    std::memset(slot_at(bucket, count), 0, SQ_CYCLE_SLOT_SIZE * (SQ_CYCLE_BUCKET_ENTRIES - count));
}

void sq_cycle_bucket_add(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t hash) {
    const uint32_t count = sq_cycle_bucket_get_count(bucket);
    // A full bucket loses the entry in slot 0 and keeps its count. Probing callers get here only
    // when every bucket is full. Duplicates are not looked for, so adding a pair twice takes two
    // slots.
    if (count == SQ_CYCLE_BUCKET_ENTRIES) {
        sq_cycle_bucket_set_entry(bucket, 0, hash, cluster);
        bucket[0] = SQ_CYCLE_BUCKET_ENTRIES;
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Adding entry to full index bucket. Clobbering old entry.");
        return;
    }
    sq_cycle_bucket_set_entry(bucket, count, hash, cluster);
    bucket[0] = static_cast<uint8_t>(count + 1);
}

bool sq_cycle_bucket_remove(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t hash, bool report) {
    const uint32_t count = sq_cycle_bucket_get_count(bucket);
    for (uint32_t j = 0; j < count; ++j) {
        const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
        if (entry.hash != hash || entry.cluster != cluster)
            continue;
        // Closes the gap by moving all later slots down, empty ones included, then clears the last
        // slot. Used slots thus stay contiguous and in order. For the last slot the move length is
        // 0. Only the first of several equal pairs is removed.
        std::memmove(slot_at(bucket, j), slot_at(bucket, j + 1), SQ_CYCLE_SLOT_SIZE * (SQ_CYCLE_BUCKET_ENTRIES - 1 - j));
        std::memset(slot_at(bucket, SQ_CYCLE_BUCKET_ENTRIES - 1), 0, SQ_CYCLE_SLOT_SIZE);
        bucket[0] = static_cast<uint8_t>(count - 1);
        return true;
    }
    if (report)
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Error deleting cycle entry, entry is missing.");
    return false;
}

void sq_cycle_bucket_move_to_end(uint8_t *bucket, uint32_t slot) {
    const uint32_t count = sq_cycle_bucket_get_count(bucket);
    TL_ASSERT(count <= SQ_CYCLE_BUCKET_ENTRIES, "Entry count too high.");
    // Nothing to do for the last used slot or one beyond it, which also covers an empty bucket.
    // Otherwise the later entries move down one place: slot 1 of A B C D gives A C D B.
    if (slot + 1 >= count)
        return;
    uint8_t saved[SQ_CYCLE_SLOT_SIZE];
    std::memcpy(saved, slot_at(bucket, slot), SQ_CYCLE_SLOT_SIZE);
    std::memmove(slot_at(bucket, slot), slot_at(bucket, slot + 1), SQ_CYCLE_SLOT_SIZE * (count - 1 - slot));
    std::memcpy(slot_at(bucket, count - 1), saved, SQ_CYCLE_SLOT_SIZE);
}

// Finds an entry in bucket `i` that may move back into the hole at `g`. Its home must lie outside
// g+1..i, meaning its probe passed `g` on the way. With 8 buckets, g = 6 and i = 1, homes 7, 0 and
// 1 must stay, because a lookup from there would not visit bucket 6; home 5 or 6 may move. Returns
// the first such slot, or -1.
int sq_cycle_bucket_find_movable(const sq_cycle_t *cycle, const uint8_t *bucket, uint32_t i, uint32_t g) {
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    const uint32_t from = (g + 1) % buckets;
    for (uint32_t j = 0, count = sq_cycle_bucket_get_count(bucket); j < count; ++j) {
        const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
        if (entry.cluster != SQ_CLUSTER_NONE && !in_cyclic_range(sq_cycle_home_of(buckets, entry.hash), from, i))
            return static_cast<int>(j);
    }
    return -1;
}

// ---- Entries ---------------------------------------------------------------------------

void sq_cycle_insert(sq_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t hash) {
    check(cycle);
    TL_ASSERT(cluster != SQ_CLUSTER_NONE, "Cluster none.");
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    uint32_t k = sq_cycle_home_of(buckets, hash);
    // Passes over full buckets only, which is the rule that lets searches stop at the first bucket
    // with room. With 4 buckets, home 3 and buckets 3 and 0 full, the entry lands in 1. If all are
    // full the walk returns to the home bucket and the add replaces its slot 0.
    for (uint32_t n = 0; n < buckets && sq_cycle_bucket_is_full(sq_cycle_get_bucket(cycle, k)); ++n)
        k = (k + 1) % buckets;
    sq_cycle_bucket_add(sq_cycle_get_bucket(cycle, k), log, cluster, hash);
}

void sq_cycle_insert_many(sq_cycle_t *cycle, log_t *log, const sq_index_entry_t *entries, uwide count) {
    for (uwide i = 0; i < count; ++i)
        sq_cycle_insert(cycle, log, entries[i].cluster, entries[i].hash);
}

// Returns the bucket, not the slot, and needs hash and cluster to match both.
uint32_t sq_cycle_find_entry(const sq_cycle_t *cycle, uint32_t cluster, uint64_t hash) {
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    uint32_t k = sq_cycle_home_of(buckets, hash);
    for (uint32_t n = 0; n < buckets; ++n) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        for (uint32_t j = 0, c = sq_cycle_bucket_get_count(bucket); j < c; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.hash == hash && entry.cluster == cluster)
                return k;
        }
        // An insert would have used the free slot here, so the entry cannot lie further on. This
        // holds only because deletion repairs the chain.
        if (!sq_cycle_bucket_is_full(bucket))
            return SQ_CYCLE_NOT_FOUND;
        k = (k + 1) % buckets;
    }
    return SQ_CYCLE_NOT_FOUND;
}

array_t *sq_cycle_lookup(const sq_cycle_t *cycle, uint64_t hash) {
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    uint32_t k = sq_cycle_home_of(buckets, hash);
    for (uint32_t n = 0; n < buckets; ++n) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        for (uint32_t j = 0, c = sq_cycle_bucket_get_count(bucket); j < c; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            const uint32_t cluster = entry.cluster;
            // Different clusters can be stored under one hash, so the search goes on after a match
            // and collects them in probe order. The caller owns the array, which is empty when
            // nothing matches.
            if (entry.hash == hash)
                array_append(clusters, &cluster);
        }
        if (!sq_cycle_bucket_is_full(bucket))
            break;
        k = (k + 1) % buckets;
    }
    return clusters;
}

bool sq_cycle_delete(sq_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t hash, bool report) {
    check(cycle);
    TL_ASSERT(cluster != SQ_CLUSTER_NONE, "Cluster none.");
    const uint32_t e = sq_cycle_find_entry(cycle, cluster, hash);
    if (e == SQ_CYCLE_NOT_FOUND) {
        if (report)
            log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Error deleting cycle entry, entry is missing.");
        return false;
    }
    uint8_t *hole = sq_cycle_get_bucket(cycle, e);
    // Must be read before the removal, after which the bucket has a free slot in any case.
    const bool was_full = sq_cycle_bucket_is_full(hole);
    const bool removed = sq_cycle_bucket_remove(hole, log, cluster, hash, false);
    TL_ASSERT(removed, "Entry was there a moment ago!");
    // No probe continued past a bucket that had room, so no later entry depends on it.
    if (!was_full)
        return true;
    // The hole at g may cut the probe chain of entries further on: pull back, bucket by
    // bucket, the first entry whose probe passes g, until a bucket that was not full.
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    uint32_t g = e;
    uint32_t i = e;
    bool full_before = true;
    // Example with 4 buckets: 2 and 3 are full, and bucket 0 has room but holds an entry with home
    // 2. After a delete in 2, bucket 3 holds only home-3 entries and gives nothing, yet it was
    // full, so the walk goes on. Bucket 0 gives up its entry to bucket 2 and, not having been
    // full, ends the walk.
    do {
        i = (i + 1) % buckets;
        // One complete lap: every other bucket has been examined.
        if (i == e)
            break;
        uint8_t *bucket = sq_cycle_get_bucket(cycle, i);
        // Taken before an entry leaves this bucket, because the state before the move tells
        // whether chains ran on beyond it.
        full_before = sq_cycle_bucket_is_full(bucket);
        const int slot = sq_cycle_bucket_find_movable(cycle, bucket, i, g);
        if (slot >= 0) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, static_cast<uint32_t>(slot));
            // Bucket `g` has exactly the slot just freed, so nothing is overwritten. The move
            // opens a new hole in bucket `i`, which becomes the next `g`.
            sq_cycle_bucket_add(sq_cycle_get_bucket(cycle, g), log, entry.cluster, entry.hash);
            const bool moved = sq_cycle_bucket_remove(bucket, log, entry.cluster, entry.hash, false);
            TL_ASSERT(moved, "Overflow entry disappeared!");
            g = i;
        }
    } while (full_before);
    return true;
}

uwide sq_cycle_delete_many(sq_cycle_t *cycle, log_t *log, const sq_index_entry_t *entries, uwide count, bool report) {
    uwide removed = 0;
    // Each deletion searches anew, since shifting back may have moved later entries of the list to
    // other buckets. Missing pairs are not counted and do not stop the loop.
    for (uwide i = 0; i < count; ++i)
        removed += sq_cycle_delete(cycle, log, entries[i].cluster, entries[i].hash, report) ? 1 : 0;
    return removed;
}
