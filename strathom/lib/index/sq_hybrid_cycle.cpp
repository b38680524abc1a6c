/*
 * Keeps a cycle on disk while its recent changes, and optionally a bitmap of its hashes, stay in
 * memory. Inserts and deletes go to the write cache; when that is full, they first fold it into
 * the disk cycle. A lookup asks the bitmap, then the write cache, then the disk buckets, and stops
 * at the first that decides. The load hangs the record on the holder's `data`, where the other
 * operations find it until the unload. The unload writes nothing, so pending changes must be
 * flushed or written back before it.
 */
#include "index/sq_hybrid_cycle.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_disk_cycle.h"
#include "index/sq_index_disk_cache.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_hybrid_cycle";

namespace {

// Asserts when the holder has no data, which catches an operation before the load or after the
// unload.
sq_hybrid_cycle_t *hybrid_of(const sq_cycle_holder_t *holder) {
    auto *hybrid = static_cast<sq_hybrid_cycle_t *>(holder->data);
    sq_hybrid_cycle_check(hybrid);
    return hybrid;
}

void destroy(sq_hybrid_cycle_t *hybrid) {
    sq_hybrid_cycle_check(hybrid);
    if (hybrid->bitmap_enabled != 0)
        sq_bitmap_destroy(&hybrid->bitmap);
    sq_index_write_cache_destroy(&hybrid->write_cache);
    hybrid->magic1 = SQ_HYBRID_CYCLE_DEAD1;
    hybrid->magic2 = SQ_HYBRID_CYCLE_DEAD2;
    delete hybrid;
}

// disk count + pending new − pending deleted, never below 0.
uint64_t combined_count(const sq_hybrid_cycle_t *hybrid, uint64_t disk_count) {
    // 100 on disk with 5 new and 8 deleted gives 97. With 2 on disk and 5 deleted the result is 0,
    // where the unsigned subtraction would wrap.
    const uint64_t plus = disk_count + sq_index_write_cache_new_count(&hybrid->write_cache);
    const uint64_t minus = sq_index_write_cache_deleted_count(&hybrid->write_cache);
    return plus > minus ? plus - minus : 0;
}

// Deletions first, then new entries: a hash deleted and inserted again stays present.
void apply_pending(const sq_hybrid_cycle_t *hybrid, log_t *log, sq_cycle_t *image) {
    const sq_index_write_cache_t *cache = &hybrid->write_cache;
    sq_cycle_delete_many(image, log, sq_index_write_cache_deleted_entries(cache),
                         sq_index_write_cache_deleted_count(cache), false);
    sq_cycle_insert_many(image, log, sq_index_write_cache_new_entries(cache), sq_index_write_cache_new_count(cache));
}

// Applies the write cache to the cycle read into `image` and writes it; only then the
// write cache empties and the count follows the cycle.
errstack_t *apply_and_write(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, sq_cycle_t *image,
                            bool *had_deletions) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    *had_deletions = false;
    // With nothing pending, the image is not even read and keeps whatever the caller put in it.
    if (sq_index_write_cache_total_count(&hybrid->write_cache) == 0)
        return nullptr;
    if (errstack_t *error =
            sq_cycle_read(context->array, context->log, context->stats, context->settings, image, holder->number))
        return error;
    apply_pending(hybrid, context->log, image);
    // On an error the write cache still holds the pending entries, so a later call can read the
    // cycle again and repeat the whole step.
    if (errstack_t *error = sq_cycle_write(context->array, context->log, context->stats, image))
        return error;
    *had_deletions = sq_index_write_cache_deleted_count(&hybrid->write_cache) != 0;
    // Clears the counts, so the deletion flag has to be taken before this call.
    sq_index_write_cache_reset(&hybrid->write_cache);
    holder->entry_count = sq_cycle_get_entry_count(image);
    return nullptr;
}

// Writes the pending entries into the disk cycle; deleted hashes leave the bitmap only
// by this rebuild.
errstack_t *write_to_disk(sq_cycle_holder_t *holder, const sq_cycle_context_t *context) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    // Spares creating an image when there is nothing to write.
    if (sq_index_write_cache_total_count(&hybrid->write_cache) == 0)
        return nullptr;
    sq_cycle_t *image = sq_cycle_create(context->settings, holder->number, 0, 0);
    bool had_deletions = false;
    errstack_t *error = apply_and_write(holder, context, image, &had_deletions);
    // Without deletions the bitmap is already right, because the insert adds each hash as it
    // comes. After deletions it is rebuilt from the image, which holds everything now that the
    // write cache is empty.
    if (error == nullptr && had_deletions && hybrid->bitmap_enabled != 0)
        sq_hybrid_cycle_load_bitmap(hybrid, context->log, image);
    sq_cycle_destroy(image);
    return error;
}

// Puts the parked entries of the index disk cache into the write cache when it has
// room (and the count fits its 16-bit counts), else into `image`, which is written.
errstack_t *take_parked(sq_hybrid_cycle_t *hybrid, const sq_cycle_context_t *context, uint32_t number,
                        sq_cycle_t *image) {
    sq_disk_cache_cycle_t record;
    if (errstack_t *error = sq_cycle_take_pending(context, number, &record))
        return error;
    const uint64_t parked = sq_disk_cache_cycle_get_count(&record);
    errstack_t *error = nullptr;
    if (parked != 0 && parked <= SQ_HYBRID_CYCLE_MOST_PARKED &&
        sq_index_write_cache_has_room(&hybrid->write_cache, parked)) {
        // The image serves only for comparison here and stays as it is on disk; the parked entries
        // now count as pending.
        sq_disk_cache_cycle_apply_to_write_cache(&record, image, &hybrid->write_cache);
    } else if (parked != 0) {
        // The image takes the entries instead, so the caller's later count and bitmap, both made
        // from it, include them.
        sq_disk_cache_cycle_apply_to_cycle(&record, context->log, image);
        error = sq_cycle_write(context->array, context->log, context->stats, image);
    }
    sq_disk_cache_cycle_release(&record);
    return error;
}

}  // namespace

sq_hybrid_cycle_t *sq_hybrid_cycle_create(const sq_settings *settings, uint32_t number, uint64_t split_threshold) {
    auto *hybrid = new sq_hybrid_cycle_t{};
    hybrid->magic1 = SQ_HYBRID_CYCLE_MAGIC1;
    sq_index_write_cache_create(&hybrid->write_cache, settings, number);
    // A bitmap size of 0 or less turns the bitmap off. It is then never created, so each use and
    // the destruction must test this flag.
    hybrid->bitmap_enabled = sq_settings_get_integer(settings, SQ_SETTINGS_BITMAP_SIZE) > 0 ? 1 : 0;
    if (hybrid->bitmap_enabled != 0)
        sq_bitmap_create(&hybrid->bitmap, settings, split_threshold);
    hybrid->magic2 = SQ_HYBRID_CYCLE_MAGIC2;
    return hybrid;
}

void sq_hybrid_cycle_check(const sq_hybrid_cycle_t *hybrid) {
    TL_ASSERT(hybrid != nullptr, "Hybrid cycle is NULL.");
    TL_ASSERT(hybrid->magic1 == SQ_HYBRID_CYCLE_MAGIC1, "Hybrid cycle mag1.");
    TL_ASSERT(hybrid->magic2 == SQ_HYBRID_CYCLE_MAGIC2, "Hybrid cycle mag2.");
}

// Builds the record from the disk cycle, or from `image` when the caller has already read it, and
// takes in the parked entries. The holder gets the record only on success; on an error the record
// is destroyed and the holder's count and data stay unchanged.
errstack_t *sq_hybrid_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, sq_cycle_t *image) {
    sq_hybrid_cycle_t *hybrid = sq_hybrid_cycle_create(context->settings, holder->number, holder->split_threshold);
    sq_cycle_t *own = nullptr;
    errstack_t *error = nullptr;
    if (image == nullptr) {
        own = sq_cycle_create(context->settings, holder->number, 0, 0);
        error = sq_cycle_read(context->array, context->log, context->stats, context->settings, own, holder->number);
    }
    sq_cycle_t *source = image != nullptr ? image : own;
    // Has to run before the bitmap and the count, since it changes either the write cache or the
    // source that both are made from.
    if (error == nullptr)
        error = take_parked(hybrid, context, holder->number, source);
    if (error == nullptr) {
        if (hybrid->bitmap_enabled != 0)
            sq_hybrid_cycle_load_bitmap(hybrid, context->log, source);
        // Source and write cache are added up: 200 in the source with 3 parked entries taken as
        // new gives 203.
        holder->entry_count = combined_count(hybrid, sq_cycle_get_entry_count(source));
        holder->data = hybrid;
    } else {
        destroy(hybrid);
    }
    if (own != nullptr)
        sq_cycle_destroy(own);
    return error;
}

// Covers the image and the pending new entries. Without the latter, a quick lookup would report a
// pending hash as absent. Pending deletions are not taken out: a leftover bit only sends the
// lookup further.
void sq_hybrid_cycle_load_bitmap(sq_hybrid_cycle_t *hybrid, log_t *log, const sq_cycle_t *image) {
    sq_hybrid_cycle_check(hybrid);
    TL_ASSERT(hybrid->bitmap_enabled != 0, "load_bitmap() called but bitmap disabled.");
    if (hybrid->bitmap_enabled == 0)
        return;
    sq_bitmap_load_cycle(&hybrid->bitmap, log, image);
    for (uint32_t i = 0, n = sq_index_write_cache_new_count(&hybrid->write_cache); i < n; ++i)
        sq_bitmap_add(&hybrid->bitmap, static_cast<uint32_t>(sq_index_write_cache_get_new(&hybrid->write_cache, i).hash));
}

errstack_t *sq_hybrid_cycle_flush(sq_cycle_holder_t *holder, const sq_cycle_context_t *context) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    // Parking the entries in the index disk cache is preferred and leaves the disk cycle alone;
    // without such a cache, or without room in it, they are written into the cycle itself.
    if (context->disk_cache != nullptr &&
        sq_index_disk_cache_can_hold(context->disk_cache, sq_index_write_cache_total_count(&hybrid->write_cache)))
        return sq_index_disk_cache_save_cycle(context->disk_cache, context->log, holder->number,
                                              &hybrid->write_cache);
    return write_to_disk(holder, context);
}

errstack_t *sq_hybrid_cycle_write_back(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                       sq_cycle_t *scratch) {
    // The flag is dropped and the bitmap is not rebuilt here. Bits of deleted hashes remain, which
    // costs extra lookups but no wrong answers. `scratch` is overwritten by the read.
    bool had_deletions = false;
    return apply_and_write(holder, context, scratch, &had_deletions);
}

errstack_t *sq_hybrid_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                                   uint64_t hash) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    // Makes room before anything changes, so a failed write leaves bitmap, write cache and count
    // without the new pair.
    if (sq_index_write_cache_is_full(&hybrid->write_cache))
        if (errstack_t *error = write_to_disk(holder, context))
            return error;
    // The lookup trusts a clear bit, so a hash missing here would be reported absent although it
    // is pending. Just the low 32 bits are used, and the test and the rebuild must cut the hash
    // the same way.
    if (hybrid->bitmap_enabled != 0)
        sq_bitmap_add(&hybrid->bitmap, static_cast<uint32_t>(hash));
    sq_index_write_cache_add(&hybrid->write_cache, cluster, hash);
    ++holder->entry_count;
    return nullptr;
}

errstack_t *sq_hybrid_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                                   uint64_t hash) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    if (sq_index_write_cache_is_full(&hybrid->write_cache))
        if (errstack_t *error = write_to_disk(holder, context))
            return error;
    // The pair is not searched for, so the caller does not learn whether it existed. The bitmap
    // keeps the hash until a rebuild.
    sq_index_write_cache_delete(&hybrid->write_cache, cluster, hash);
    // Follows the request rather than the stored entries; the next write sets the count from the
    // cycle itself.
    if (holder->entry_count > 0)
        --holder->entry_count;
    return nullptr;
}

errstack_t *sq_hybrid_cycle_check_out(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                      sq_cycle_t **image) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    *image = sq_cycle_create(context->settings, holder->number, 0, 0);
    if (errstack_t *error =
            sq_cycle_read(context->array, context->log, context->stats, context->settings, *image, holder->number)) {
        sq_cycle_destroy(*image);
        *image = nullptr;
        return error;
    }
    // Moves the pending entries into the image and empties the write cache, while the disk still
    // has the old cycle. From here until the check-in, the image is the only place that holds
    // these changes.
    if (sq_index_write_cache_total_count(&hybrid->write_cache) != 0) {
        apply_pending(hybrid, context->log, *image);
        sq_index_write_cache_reset(&hybrid->write_cache);
        holder->entry_count = sq_cycle_get_entry_count(*image);
    }
    return nullptr;
}

errstack_t *sq_hybrid_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                     sq_cycle_t *image) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    // The bitmap and the count are taken from the image, so both must come before it is freed. It
    // is freed even when the write fails.
    if (hybrid->bitmap_enabled != 0)
        sq_hybrid_cycle_load_bitmap(hybrid, context->log, image);
    holder->entry_count = sq_cycle_get_entry_count(image);
    errstack_t *error = sq_cycle_write(context->array, context->log, context->stats, image);
    sq_cycle_destroy(image);
    return error;
}

// Answers from memory alone. The result is undetermined when neither the bitmap nor the write
// cache can decide, and the caller then has to read the disk.
errstack_t *sq_hybrid_cycle_quick_lookup(sq_cycle_holder_t *holder, log_t *log, sq_statistics_t *stats,
                                         const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                         void *match_data, uint32_t *result, uint32_t *cluster) {
    sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    if (hybrid->bitmap_enabled != 0) {
        // A clear bit proves the hash absent, and the match function is not called. A set bit
        // proves nothing, as other hashes may share their low 32 bits.
        if (!sq_bitmap_test(&hybrid->bitmap, static_cast<uint32_t>(hash))) {
            sq_statistics_add(stats, log, SQ_STAT_BITMAP_TEST_COUNT, 1);
            *result = SQ_INDEX_LOOKUP_ABSENT;
            *cluster = SQ_CLUSTER_NONE;
            return nullptr;
        }
        sq_statistics_add_2(stats, log, SQ_STAT_BITMAP_TEST_COUNT, 1, SQ_STAT_BITMAP_HIT_COUNT, 1);
    }
    return sq_index_write_cache_lookup(&hybrid->write_cache, log, hash, chunklet_hash, match, match_data, stats, result,
                                       cluster);
}

errstack_t *sq_hybrid_cycle_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                   sq_blob_budget_t *budget, const uint8_t *chunklet_hash, uint64_t hash,
                                   sq_index_match_fn match, void *match_data, uint8_t *bucket,
                                   sq_cycle_lookup_context_t *lookup, bool *found, uint32_t *cluster) {
    uint32_t result = SQ_INDEX_LOOKUP_UNDETERMINED;
    *found = false;
    if (errstack_t *error = sq_hybrid_cycle_quick_lookup(holder, context->log, context->stats, chunklet_hash, hash,
                                                         match, match_data, &result, cluster))
        return error;
    // Decided in memory: neither `bucket` nor `lookup` was filled, and nothing was charged to the
    // budget.
    if (result != SQ_INDEX_LOOKUP_UNDETERMINED) {
        *found = result == SQ_INDEX_LOOKUP_FOUND;
        return nullptr;
    }
    uint8_t matched = 0;
    if (errstack_t *error = sq_disk_cycle_lookup(context, budget, holder->number, chunklet_hash, hash, match,
                                                 match_data, &matched, cluster, lookup, bucket))
        return error;
    *found = matched != 0;
    return nullptr;
}

bool sq_hybrid_cycle_may_restructure(const sq_cycle_holder_t *holder) {
    const sq_hybrid_cycle_t *hybrid = hybrid_of(holder);
    // True when the write cache is full or holds fewer than 2 new entries. A cache with 2 new
    // entries and room left gives false; pending deletions do not count towards the 2.
    return sq_index_write_cache_is_full(&hybrid->write_cache) ||
           sq_index_write_cache_new_count(&hybrid->write_cache) < 2;
}

uwide sq_hybrid_cycle_memory_size(const sq_hybrid_cycle_t *hybrid) {
    sq_hybrid_cycle_check(hybrid);
    return sq_index_write_cache_memory_size(&hybrid->write_cache) +
           (hybrid->bitmap_enabled != 0 ? sq_bitmap_memory_size(&hybrid->bitmap) : 0);
}

void sq_hybrid_cycle_estimate_memory(const sq_cycle_holder_t *holder, sq_cycle_memory_estimate_t *estimate) {
    const uwide bytes = sq_hybrid_cycle_memory_size(hybrid_of(holder));
    // Adds to the record instead of setting it, so one estimate can be summed over many cycles.
    // All bytes of this mode count as cycle data.
    estimate->total += bytes;
    estimate->cycle_data += bytes;
}

void sq_hybrid_cycle_unload(sq_cycle_holder_t *holder) {
    // Entries still pending in the write cache are discarded with it.
    destroy(hybrid_of(holder));
    holder->data = nullptr;
}
