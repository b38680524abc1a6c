/*
 * Serves one index cycle from a complete image in memory that the holder owns through its data
 * pointer. Load must come first: it builds the image, merges the parked entries and only then
 * hands it to the holder, after which lookups, inserts and deletes work on the image directly. The
 * holder's entry count is kept in step by hand on inserts and deletes and taken afresh from the
 * image on load and check-in. Unload frees the image without writing it, so changes must be saved
 * before.
 */
#include "index/sq_memory_cycle.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_disk_cycle.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_memory_cycle";

namespace {

constexpr int64_t kSiftMethodMoveToEnd = 6;

// Gate for the operations that need a loaded image; it asserts before load and after unload.
sq_cycle_t *image_of(const sq_cycle_holder_t *holder) {
    TL_ASSERT(holder->data != nullptr, "Cycle is NULL.");
    return static_cast<sq_cycle_t *>(holder->data);
}

}  // namespace

// Walks the buckets from the home bucket until a match, a bucket with room or a full round. It
// leaves the bucket where it stopped in lookup, which sq_memory_cycle_insert_at_lookup later uses.
// No match is not an error: the result is NULL with matched at 0.
errstack_t *sq_cycle_image_lookup(sq_cycle_t *image, const sq_cycle_context_t *context, const uint8_t *chunklet_hash,
                                  uint64_t hash, sq_index_match_fn match, void *match_data, uint8_t *matched,
                                  uint32_t *cluster, sq_cycle_lookup_context_t *lookup) {
    const uint32_t buckets = sq_cycle_get_bucket_count(image);
    const uint32_t home = sq_cycle_home_of(buckets, hash);
    lookup->hash = hash;
    *matched = 0;
    uint32_t k = home;
    // The count of buckets visited bounds the walk, which would otherwise circle forever in an
    // image whose buckets are all full.
    for (uint32_t n = 0; n < buckets; ++n) {
        lookup->bucket = k;
        uint8_t *bucket = sq_cycle_get_bucket(image, k);
        // Without a match function no entry is examined, and the walk just finds the first bucket
        // with room.
        for (uint32_t j = 0, c = match != nullptr ? sq_cycle_bucket_get_count(bucket) : 0; j < c; ++j) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, j);
            if (entry.hash != hash)
                continue;
            if (errstack_t *error = match(match_data, context->log, chunklet_hash, entry.cluster, matched))
                return error;
            if (*matched != 0) {
                *cluster = entry.cluster;
                // The move shifts positions within the bucket, so j is stale afterwards; the
                // return that follows keeps the loop from going on with it.
                if (sq_settings_get_integer(context->settings, SQ_SETTINGS_INDEX_SIFT_METHOD) == kSiftMethodMoveToEnd)
                    sq_cycle_bucket_move_to_end(bucket, j);
                return nullptr;
            }
        }
        // A bucket with room ends the probe chain, and lookup->bucket already names it as the
        // place for an insert.
        if (!sq_cycle_bucket_is_full(bucket))
            return nullptr;
        // Wraps at the end: with 8 buckets and home 6 the order is 6, 7, 0, 1 and so on.
        k = (k + 1) % buckets;
    }
    lookup->bucket = home;
    return nullptr;
}

errstack_t *sq_memory_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                 const sq_cycle_t *image) {
    // Everything is built in a private image, so the holder stays unchanged if a step fails. The
    // holder's old data pointer is overwritten without being freed, so a loaded cycle must be
    // unloaded first.
    sq_cycle_t *own = sq_cycle_create(context->settings, holder->number, 0, 0);
    errstack_t *error = nullptr;
    if (image != nullptr)
        sq_cycle_copy(own, image);
    else
        error = sq_cycle_read(context->array, context->log, context->stats, context->settings, own, holder->number);
    sq_disk_cache_cycle_t record;
    // The parked entries are taken only once the image is complete, because they are applied on
    // top of it. The record is released only if taking it succeeded.
    if (error == nullptr && (error = sq_cycle_take_pending(context, holder->number, &record)) == nullptr) {
        sq_disk_cache_cycle_apply_to_cycle(&record, context->log, own);
        sq_disk_cache_cycle_release(&record);
    }
    if (error != nullptr) {
        sq_cycle_destroy(own);
        return error;
    }
    holder->data = own;
    holder->entry_count = sq_cycle_get_entry_count(own);
    return nullptr;
}

errstack_t *sq_memory_cycle_save(sq_cycle_holder_t *holder, const sq_cycle_context_t *context) {
    return sq_cycle_write(context->array, context->log, context->stats, image_of(holder));
}

void sq_memory_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                            uint64_t hash) {
    sq_cycle_insert(image_of(holder), context->log, cluster, hash);
    ++holder->entry_count;
}

void sq_memory_cycle_insert_at_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                      const sq_cycle_lookup_context_t *lookup, uint32_t cluster, uint64_t hash) {
    TL_ASSERT(cluster != SQ_CLUSTER_NONE, "Cluster none.");
    // The bucket comes from the caller's lookup and is not checked against the hash, so the lookup
    // must have been for this hash, with no change to the image in between.
    sq_cycle_bucket_add(sq_cycle_get_bucket(image_of(holder), lookup->bucket), context->log, cluster, hash);
    ++holder->entry_count;
}

bool sq_memory_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                            uint64_t hash, bool report) {
    const bool removed = sq_cycle_delete(image_of(holder), context->log, cluster, hash, report);
    // The count follows only a real removal and is held at 0 at the lowest.
    if (removed && holder->entry_count > 0)
        --holder->entry_count;
    return removed;
}

// Gives out the holder's own pointer, not a copy, so edits take effect at once, before any
// check-in.
sq_cycle_t *sq_memory_cycle_check_out(sq_cycle_holder_t *holder) { return image_of(holder); }

errstack_t *sq_memory_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                     sq_cycle_t *image) {
    TL_ASSERT(image == holder->data, "Attempting to put wrong index cycle.");
    // The caller may have edited the image directly, past the insert and delete functions, so the
    // count is taken again. If the write fails, the image stays loaded with the new count.
    holder->entry_count = sq_cycle_get_entry_count(image_of(holder));
    return sq_cycle_write(context->array, context->log, context->stats, image_of(holder));
}

errstack_t *sq_memory_cycle_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                   const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                   void *match_data, uint8_t *matched, uint32_t *cluster,
                                   sq_cycle_lookup_context_t *lookup) {
    return sq_cycle_image_lookup(image_of(holder), context, chunklet_hash, hash, match, match_data, matched, cluster,
                                 lookup);
}

// Uses only the settings, so it also works for a cycle that is not loaded. It adds to the
// estimate, which lets one estimate sum several cycles.
void sq_memory_cycle_estimate_memory(const sq_cycle_holder_t *, const sq_cycle_context_t *context,
                                     sq_cycle_memory_estimate_t *estimate) {
    const uint64_t size = sq_cycle_get_size(context->settings);
    estimate->total += size;
    estimate->cycle_data += size;
}

void sq_memory_cycle_unload(sq_cycle_holder_t *holder) {
    sq_cycle_destroy(static_cast<sq_cycle_t *>(holder->data));
    // Makes later use through image_of assert instead of touching freed memory. The entry count
    // stays as it was.
    holder->data = nullptr;
}
