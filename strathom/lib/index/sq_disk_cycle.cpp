/*
 * Runs the operations of a cycle that has no in-memory form, working on single buckets where it
 * can and on a whole image where it must. A lookup probes from the home bucket and leaves the
 * bucket it stopped at in the caller's buffer, with its number in the lookup context; an insert
 * then adds to that buffer and writes it back. The buffer and the context must therefore stay
 * untouched between the two steps. Parked entries of the index disk cache are folded in by the
 * load, and check-out and check-in hand a complete image to the caller and back.
 */
#include "index/sq_disk_cycle.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_index_disk_cache.h"

static constexpr const char *AS_MODULE = "sq_disk_cycle";

namespace {

void check_bucket(const uint8_t *bucket) { TL_ASSERT(bucket != nullptr, "Bucket must not be NULL."); }

// Reads the cycle into a new image (the caller's); NULL image on error.
errstack_t *read_image(const sq_cycle_context_t *context, uint32_t number, sq_cycle_t **image) {
    *image = sq_cycle_create(context->settings, number, 0, 0);
    // A failed read frees the image here, so callers have nothing to clean up on error.
    if (errstack_t *error =
            sq_cycle_read(context->array, context->log, context->stats, context->settings, *image, number)) {
        sq_cycle_destroy(*image);
        *image = nullptr;
        return error;
    }
    return nullptr;
}

}  // namespace

// The record is initialised before the test for a disk cache, so without one it is an empty record
// that can be counted and released as usual.
errstack_t *sq_cycle_take_pending(const sq_cycle_context_t *context, uint32_t number, sq_disk_cache_cycle_t *record) {
    sq_disk_cache_cycle_init(record, 0);
    if (context->disk_cache == nullptr)
        return nullptr;
    return sq_index_disk_cache_take_cycle(context->disk_cache, context->log, number, false, record);
}

errstack_t *sq_disk_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, sq_cycle_t *image) {
    sq_disk_cache_cycle_t record;
    if (errstack_t *error = sq_cycle_take_pending(context, holder->number, &record))
        return error;
    errstack_t *error = nullptr;
    // With nothing parked, the cycle is neither read nor written and the holder's count stays as
    // it was.
    if (sq_disk_cache_cycle_get_count(&record) != 0) {
        sq_cycle_t *own = nullptr;
        if (image == nullptr)
            error = read_image(context, holder->number, &own);
        sq_cycle_t *target = image != nullptr ? image : own;
        if (error == nullptr) {
            sq_disk_cache_cycle_apply_to_cycle(&record, context->log, target);
            error = sq_cycle_write(context->array, context->log, context->stats, target);
            holder->entry_count = sq_cycle_get_entry_count(target);
        }
        // Only the image read here is freed; one passed in stays with the caller, now including
        // the parked entries.
        if (own != nullptr)
            sq_cycle_destroy(own);
    }
    sq_disk_cache_cycle_release(&record);
    return error;
}

errstack_t *sq_disk_cycle_lookup(const sq_cycle_context_t *context, sq_blob_budget_t *budget, uint32_t number,
                                 const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                 void *match_data, uint8_t *matched, uint32_t *cluster,
                                 sq_cycle_lookup_context_t *lookup, uint8_t *bucket) {
    check_bucket(bucket);
    const uint32_t buckets = sq_cycle_bucket_count_from_settings(context->settings);
    const uint32_t home = sq_cycle_home_of(buckets, hash);
    lookup->hash = hash;
    *matched = 0;
    auto read = [&](uint32_t k) -> errstack_t * {
        // Set before the read so that the context always names the bucket the buffer was last used
        // for.
        lookup->bucket = k;
        errstack_t *error =
            sq_cycle_read_bucket(context->array, context->log, context->stats, budget, bucket, number, k);
        if (error != nullptr)
            sq_statistics_add(context->stats, context->log, SQ_STAT_BUCKET_READ_ERROR_COUNT, 1);
        return error;
    };
    uint32_t k = home;
    for (uint32_t n = 0; n < buckets; ++n) {
        if (errstack_t *error = read(k))
            return error;
        // Without a match function the slots are not examined, and the loop just walks to the
        // first bucket with room. The insert uses it this way.
        for (uint32_t j = 0, c = match != nullptr ? sq_cycle_bucket_get_count(bucket) : 0; j < c; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.hash != hash)
                continue;
            // An equal partial hash does not prove an equal chunklet, so the match function
            // decides and the scan goes on to the next slot if it leaves `*matched` at 0.
            if (errstack_t *error = match(match_data, context->log, chunklet_hash, entry.cluster, matched)) {
                sq_statistics_add(context->stats, context->log, SQ_STAT_BUCKET_READ_ERROR_COUNT, 1);
                return error;
            }
            if (*matched != 0) {
                *cluster = entry.cluster;
                sq_statistics_add(context->stats, context->log, SQ_STAT_BUCKET_READ_FOUND_COUNT, 1);
                return nullptr;
            }
        }
        // An entry moves on to the next bucket only when the one before is full, so a bucket with
        // room ends the probe: the hash cannot lie further on.
        if (!sq_cycle_bucket_is_full(bucket)) {
            sq_statistics_add(context->stats, context->log, SQ_STAT_BUCKET_READ_NOT_FOUND_COUNT, 1);
            return nullptr;
        }
        sq_statistics_add(context->stats, context->log, SQ_STAT_BUCKET_READ_OVERFLOW_COUNT, 1);
        // Wraps at the end: with 8 buckets, bucket 7 is followed by bucket 0.
        k = (k + 1) % buckets;
    }
    // All buckets were full and the buffer holds the last one probed. Reading the home bucket
    // again leaves buffer and context in a defined state, with `*matched` still 0.
    sq_statistics_add(context->stats, context->log, SQ_STAT_BUCKET_READ_FULL_COUNT, 1);
    return read(home);
}

// Looks up without a match function, so it finds room but does not notice a pair that is already
// stored.
errstack_t *sq_disk_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint8_t *bucket,
                                 uint32_t cluster, uint64_t hash) {
    sq_cycle_lookup_context_t lookup{};
    uint8_t matched = 0;
    uint32_t found = 0;
    if (errstack_t *error = sq_disk_cycle_lookup(context, nullptr, holder->number, nullptr, hash, nullptr, nullptr,
                                                 &matched, &found, &lookup, bucket))
        return error;
    return sq_disk_cycle_insert_at_lookup(holder, context, &lookup, bucket, cluster, hash);
}

errstack_t *sq_disk_cycle_insert_at_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                           const sq_cycle_lookup_context_t *lookup, uint8_t *bucket, uint32_t cluster,
                                           uint64_t hash) {
    check_bucket(bucket);
    TL_ASSERT(cluster != SQ_CLUSTER_NONE, "Cluster none.");
    sq_cycle_bucket_add(bucket, context->log, cluster, hash);
    // Writes the whole buffer over the bucket named in the context, so a buffer that holds another
    // bucket would overwrite this one's entries. The count rises only after the write succeeded.
    if (errstack_t *error = sq_cycle_write_bucket(context->array, context->log, context->stats, bucket,
                                                  holder->number, lookup->bucket))
        return error;
    ++holder->entry_count;
    return nullptr;
}

errstack_t *sq_disk_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint8_t *bucket,
                                 uint32_t cluster, uint64_t hash, bool report, bool *removed) {
    check_bucket(bucket);
    *removed = false;
    const uint32_t home = sq_cycle_home_bucket_from_settings(context->settings, hash);
    if (errstack_t *error = sq_cycle_read_bucket(context->array, context->log, context->stats, nullptr, bucket,
                                                 holder->number, home))
        return error;
    errstack_t *error = nullptr;
    // A home bucket with room ends the probe, so the pair is in it or nowhere and one bucket is
    // enough.
    if (sq_cycle_bucket_is_full(bucket)) {
        // The pair may lie further on and its removal may shift entries back.
        sq_cycle_t *image = nullptr;
        if ((error = read_image(context, holder->number, &image)) != nullptr)
            return error;
        *removed = sq_cycle_delete(image, context->log, cluster, hash, report);
        // An absent pair costs no write.
        if (*removed)
            error = sq_cycle_write(context->array, context->log, context->stats, image);
        sq_cycle_destroy(image);
    } else {
        *removed = sq_cycle_bucket_remove(bucket, context->log, cluster, hash, report);
        if (*removed)
            error = sq_cycle_write_bucket(context->array, context->log, context->stats, bucket, holder->number, home);
    }
    // A removal that could not be written did not reach the disk, so it is not reported and the
    // count stays.
    if (error != nullptr) {
        *removed = false;
        return error;
    }
    // The count is unsigned and would wrap below 0.
    if (*removed && holder->entry_count > 0)
        --holder->entry_count;
    return nullptr;
}

// Leaves the holder and the disk unchanged; the caller's changes count only from the check-in.
errstack_t *sq_disk_cycle_check_out(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                    sq_cycle_t **image) {
    return read_image(context, holder->number, image);
}

errstack_t *sq_disk_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, sq_cycle_t *image) {
    // The image is freed whether or not the write succeeds, so the caller must not use it after
    // this call. Its count has to be read before that.
    errstack_t *error = sq_cycle_write(context->array, context->log, context->stats, image);
    holder->entry_count = sq_cycle_get_entry_count(image);
    sq_cycle_destroy(image);
    return error;
}
