/*
 * Keeps a cycle's entries in a bucket array that is rebuilt larger or smaller as their number
 * changes, and turns it back into a full-size image when the disk or a caller needs one. The
 * record hangs off the holder's data pointer: load and check-in fill it from an image, while save,
 * write-back and check-out expand it again. Inserts and deletes change the record first and then
 * bring the holder's entry count into step. A load has to come before the other mode operations,
 * which assert when the holder has no record; unload alone accepts that.
 */
#include "index/sq_compact_cycle.h"

#include <cmath>

#include "base/assertion.h"
#include "base/errstack.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_disk_cycle.h"
#include "index/sq_memory_cycle.h"
#include "log/log.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_compact_cycle";

namespace {

constexpr uint64_t kRecordOverhead = 46;

sq_compact_cycle_t *record_of(const sq_cycle_holder_t *holder) {
    auto *record = static_cast<sq_compact_cycle_t *>(holder->data);
    TL_ASSERT(record != nullptr, "Compact Cycle is NULL");
    return record;
}

// Derives both marks from bucket count, target and tolerance, so it must run after any of them
// changes. With 1 bucket, target 80 and tolerance 10, the 42 slots give a high-water mark of
// ceil(37.8) = 38 and a low-water mark of ceil(29.4) = 30.
void set_marks(sq_compact_cycle_t *record) {
    const double slots = record->bucket_count * 42.0 / 100;
    record->high_water = static_cast<uint32_t>(std::ceil((record->target + record->tolerance) * slots));
    record->low_water = static_cast<uint32_t>(std::ceil((record->target - record->tolerance) * slots));
}

// Appends to the first bucket of the probe that is not full.
void probe_append(sq_compact_cycle_t *record, log_t *log, uint32_t cluster, uint64_t hash) {
    // Counts in the record only; the holder's count is left to the mode operations.
    sq_cycle_insert(record->array, log, cluster, hash);
    ++record->entry_count;
}

// Lays the entries out in an array sized for their number.
void resize(sq_compact_cycle_t *record, log_t *log) {
    // Sizes for the entries already stored, without a pending add. As the target is at most 99,
    // the formula yields more slots than entries, so that add still finds room. When the bucket
    // count comes out unchanged, the array stays and only the marks are recomputed.
    const uint32_t buckets = sq_compact_cycle_bucket_count(record->entry_count, record->target);
    if (buckets != record->bucket_count) {
        sq_cycle_t *old = record->array;
        const uint32_t old_buckets = record->bucket_count;
        // A hash's home depends on the bucket count, so buckets cannot be copied across; each
        // entry is probed again, and probe_append recounts them from 0.
        record->array = sq_cycle_create_buckets(buckets, record->number, record->mask_bits, record->prefix);
        record->bucket_count = buckets;
        record->entry_count = 0;
        for (uint32_t k = 0; k < old_buckets; ++k) {
            const uint8_t *bucket = sq_cycle_get_bucket_const(old, k);
            for (uint32_t j = 0; j < SQ_CYCLE_BUCKET_ENTRIES; ++j) {
                const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
                // Used slots are contiguous from slot 0, so the first one without a cluster ends
                // the bucket.
                if (entry.cluster == SQ_CLUSTER_NONE)
                    break;
                probe_append(record, log, entry.cluster, entry.hash);
            }
        }
        sq_cycle_destroy(old);
    }
    set_marks(record);
}

// The add of every compact insert, into bucket `k`.
void add_to_bucket(sq_compact_cycle_t *record, log_t *log, uint32_t k, uint32_t cluster, uint64_t hash) {
    TL_ASSERT(cluster != SQ_CLUSTER_NONE, "Cluster none.");
    TL_ASSERT(record->entry_count < record->capacity, "Entry count too high");
    TL_ASSERT(k < record->bucket_count, "Requested bucket larger than current number of buckets");
    // Below the high-water mark the caller's bucket is taken as given. It must have a free slot:
    // adding to a full bucket overwrites slot 0 while the count still rises.
    if (record->entry_count < record->high_water) {
        sq_cycle_bucket_add(sq_cycle_get_bucket(record->array, k), log, cluster, hash);
        ++record->entry_count;
        return;
    }
    // Resizing can change the number of buckets and make `k` stale, so the entry is probed from
    // its new home. With 38 entries in 1 bucket, target 80 and tolerance 10, the next add gives
    // ceil(45.6 / 42) = 2 buckets with marks 76 and 59, then stores entry 39.
    resize(record, log);
    probe_append(record, log, cluster, hash);
}

// Fills an empty record from the used slots of a full image.
void fill(sq_compact_cycle_t *record, log_t *log, const sq_cycle_t *image) {
    // Mask bits and prefix go to both places before the first add: resize builds new arrays from
    // the record's fields, while the image functions read the array's own header.
    record->mask_bits = sq_cycle_get_mask_bits(image);
    record->prefix = sq_cycle_get_prefix(image);
    sq_cycle_set_mask_bits(record->array, record->mask_bits);
    sq_cycle_set_prefix(record->array, record->prefix);
    for (uint32_t k = 0, n = sq_cycle_get_bucket_count(image); k < n; ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(image, k);
        for (uint32_t j = 0; j < sq_cycle_bucket_get_count(bucket); ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.cluster == SQ_CLUSTER_NONE)
                break;
            sq_compact_cycle_add(record, log, entry.cluster, entry.hash);
        }
    }
}

sq_compact_cycle_t *record_from(const sq_cycle_context_t *context, uint32_t number, log_t *log,
                                const sq_cycle_t *image) {
    // The zero mask bits and prefix are placeholders that fill replaces from the image; the number
    // comes from the caller, not from the image.
    sq_compact_cycle_t *record = sq_compact_cycle_create(context->settings, number, 0, 0);
    fill(record, log, image);
    return record;
}

}  // namespace

// Enlarges the entry count by the percentage the target leaves free, then divides by the 42 slots
// of a bucket and rounds up. At target 80, 100 entries give (20 + 100) / 42 = 2.86, so 3 buckets;
// 35 entries fit exactly 1 bucket and 36 need 2.
uint32_t sq_compact_cycle_bucket_count(uint64_t entries, uint32_t target) {
    if (entries == 0)
        return 1;
    const auto n = static_cast<double>(entries);
    const double buckets = std::ceil(((100.0 - target) * (n / 100) + n) / 42);
    return buckets < 1 ? 1 : static_cast<uint32_t>(buckets);
}

sq_compact_cycle_t *sq_compact_cycle_create(const sq_settings *settings, uint32_t number, uint32_t mask_bits,
                                            uint64_t prefix) {
    const int64_t target = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_COMPACT_TARGET);
    const int64_t tolerance = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_COMPACT_TOLERANCE);
    TL_ASSERT(target + tolerance <= 100, "Target fullness greater than 100%%");
    auto *record = new sq_compact_cycle_t{};
    record->number = number;
    record->mask_bits = mask_bits;
    record->prefix = prefix;
    record->capacity = static_cast<uint32_t>(sq_cycle_capacity_from_settings(settings));
    // Both values are clamped before they are narrowed to 8 bits, and the tolerance's limit uses
    // the clamped target. Settings of 0 and 100 pass the assertion above and become target 1 and
    // tolerance 99.
    record->target = static_cast<uint8_t>(target < 1 ? 1 : (target > 99 ? 99 : target));
    record->tolerance = static_cast<uint8_t>(tolerance < 0 ? 0 : (tolerance > 100 - record->target ? 100 - record->target : tolerance));
    record->bucket_count = 1;
    record->array = sq_cycle_create_buckets(1, number, mask_bits, prefix);
    // Needs the bucket count, target and tolerance, so it comes after them.
    set_marks(record);
    return record;
}

void sq_compact_cycle_destroy(sq_compact_cycle_t *record) {
    if (record == nullptr)
        return;
    sq_cycle_destroy(record->array);
    delete record;
}

void sq_compact_cycle_check(const sq_compact_cycle_t *record) {
    TL_ASSERT(record != nullptr, "Compact Cycle is NULL");
    TL_ASSERT(record->array != nullptr, "Bucket array is NULL!");
    TL_ASSERT(record->entry_count <= record->capacity, "Entry count too high");
    TL_ASSERT(record->bucket_count != 0, "Bucket count is zero.");
}

void sq_compact_cycle_add(sq_compact_cycle_t *record, log_t *log, uint32_t cluster, uint64_t hash) {
    uint32_t k = sq_cycle_home_of(record->bucket_count, hash);
    // The walk is bounded to one lap, so it ends even when every bucket is full, back at the home
    // bucket. The result is used only while the record is below its high-water mark.
    for (uint32_t n = 0; n < record->bucket_count && sq_cycle_bucket_is_full(sq_cycle_get_bucket(record->array, k));
         ++n)
        k = (k + 1) % record->bucket_count;
    add_to_bucket(record, log, k, cluster, hash);
}

bool sq_compact_cycle_remove(sq_compact_cycle_t *record, log_t *log, uint32_t cluster, uint64_t hash, bool report) {
    sq_compact_cycle_check(record);
    // Searching first lets a missing entry be logged here as a Warning; sq_cycle_delete would log
    // it at Debug and is told to stay silent.
    const uint32_t found = sq_cycle_find_entry(record->array, cluster, hash);
    if (found == SQ_CYCLE_NOT_FOUND) {
        if (report)
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Error deleting cycle entry, entry is missing.");
        return false;
    }
    const bool removed = sq_cycle_delete(record->array, log, cluster, hash, false);
    TL_ASSERT(removed, "Entry was there a moment ago!");
    --record->entry_count;
    // Crossing the mark does not by itself shrink the array. With 2 buckets, target 80 and
    // tolerance 10 the mark is 59: at 58 entries the formula still gives 2 buckets, and only at 35
    // does it give 1.
    if (record->entry_count < record->low_water)
        resize(record, log);
    return true;
}

void sq_compact_cycle_expand(const sq_compact_cycle_t *record, log_t *log, const sq_settings *settings,
                             sq_cycle_t *image) {
    TL_ASSERT(record != nullptr, "Compact Cycle is NULL");
    TL_ASSERT(image != nullptr, "Cycle is NULL");
    // The image must be allocated at the full size the settings give, because the reset clears
    // that many bytes. Entries are then probed again for the larger bucket count.
    sq_cycle_reset(image, settings, record->number, record->mask_bits, record->prefix);
    for (uint32_t k = 0; k < record->bucket_count; ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(record->array, k);
        for (uint32_t j = 0; j < sq_cycle_bucket_get_count(bucket); ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.cluster != SQ_CLUSTER_NONE)
                sq_cycle_insert(image, log, entry.cluster, entry.hash);
        }
    }
}

// Expects a holder without a record, since the data pointer is replaced without freeing what it
// held. On any error the holder's data and count stay as they were.
errstack_t *sq_compact_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, sq_cycle_t *image) {
    sq_cycle_t *own = nullptr;
    if (image == nullptr) {
        own = sq_cycle_create(context->settings, holder->number, 0, 0);
        if (errstack_t *error =
                sq_cycle_read(context->array, context->log, context->stats, context->settings, own, holder->number)) {
            sq_cycle_destroy(own);
            return error;
        }
    }
    sq_cycle_t *source = image != nullptr ? image : own;
    sq_disk_cache_cycle_t record;
    // Pending changes go into the image before it is compacted, so the record and its count
    // include them. An image passed in by the caller is modified as well.
    errstack_t *error = sq_cycle_take_pending(context, holder->number, &record);
    if (error == nullptr) {
        sq_disk_cache_cycle_apply_to_cycle(&record, context->log, source);
        sq_disk_cache_cycle_release(&record);
        sq_compact_cycle_t *compact = record_from(context, holder->number, context->log, source);
        holder->data = compact;
        holder->entry_count = compact->entry_count;
    }
    // Frees only the image made here, on success and on failure; one passed in stays with the
    // caller.
    if (own != nullptr)
        sq_cycle_destroy(own);
    return error;
}

errstack_t *sq_compact_cycle_write_back(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                        sq_cycle_t *scratch) {
    // Whatever `scratch` held is overwritten, so one full-size image can serve several
    // write-backs. The record itself is unchanged.
    sq_compact_cycle_expand(record_of(holder), context->log, context->settings, scratch);
    return sq_cycle_write(context->array, context->log, context->stats, scratch);
}

errstack_t *sq_compact_cycle_save(sq_cycle_holder_t *holder, const sq_cycle_context_t *context) {
    sq_cycle_t *image = sq_cycle_create(context->settings, holder->number, 0, 0);
    errstack_t *error = sq_compact_cycle_write_back(holder, context, image);
    sq_cycle_destroy(image);
    return error;
}

void sq_compact_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                             uint64_t hash) {
    sq_compact_cycle_add(record_of(holder), context->log, cluster, hash);
    ++holder->entry_count;
}

void sq_compact_cycle_insert_at_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                       const sq_cycle_lookup_context_t *lookup, uint32_t cluster, uint64_t hash) {
    // Skips the probe and trusts the bucket the lookup recorded. That index fits the array as it
    // stood then, so no add or delete on this record may come between the lookup and this call.
    add_to_bucket(record_of(holder), context->log, lookup->bucket, cluster, hash);
    ++holder->entry_count;
}

bool sq_compact_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                             uint64_t hash, bool report) {
    const bool removed = sq_compact_cycle_remove(record_of(holder), context->log, cluster, hash, report);
    // The holder's count drops only when an entry was really removed, and stops at 0 instead of
    // wrapping.
    if (removed && holder->entry_count > 0)
        --holder->entry_count;
    return removed;
}

// The image is a copy and the record stays in the holder. Inserts or deletes made through the
// holder before check-in are lost, because check-in rebuilds the record from the image.
sq_cycle_t *sq_compact_cycle_check_out(sq_cycle_holder_t *holder, const sq_cycle_context_t *context) {
    sq_cycle_t *image = sq_cycle_create(context->settings, holder->number, 0, 0);
    sq_compact_cycle_expand(record_of(holder), context->log, context->settings, image);
    return image;
}

errstack_t *sq_compact_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                      sq_cycle_t *image) {
    sq_compact_cycle_destroy(record_of(holder));
    sq_compact_cycle_t *compact = record_from(context, holder->number, context->log, image);
    // The new record is in place before the write, so after a failed write memory holds the
    // checked-in entries and the caller gets the error. The image is freed either way.
    holder->data = compact;
    errstack_t *error = sq_cycle_write(context->array, context->log, context->stats, image);
    holder->entry_count = compact->entry_count;
    sq_cycle_destroy(image);
    return error;
}

errstack_t *sq_compact_cycle_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                    const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                    void *match_data, uint8_t *matched, uint32_t *cluster,
                                    sq_cycle_lookup_context_t *lookup) {
    // The array can stand in for a full image because its header carries its own bucket count.
    return sq_cycle_image_lookup(record_of(holder)->array, context, chunklet_hash, hash, match, match_data, matched,
                                 cluster, lookup);
}

void sq_compact_cycle_estimate_memory(const sq_cycle_holder_t *holder, sq_cycle_memory_estimate_t *estimate) {
    // Widened to 64 bits before multiplying; 3 buckets give 3 x 512 + 46 = 1582 bytes.
    const uint64_t bytes = uint64_t{record_of(holder)->bucket_count} * SQ_CYCLE_BUCKET_SIZE + kRecordOverhead;
    estimate->total += bytes;
    estimate->cycle_data += bytes;
}

void sq_compact_cycle_unload(sq_cycle_holder_t *holder) {
    // Uses a plain cast instead of record_of so that a holder without a record is accepted.
    // Nothing is written, so changes must be saved first; clearing the pointer makes later use
    // assert.
    sq_compact_cycle_destroy(static_cast<sq_compact_cycle_t *>(holder->data));
    holder->data = nullptr;
}
