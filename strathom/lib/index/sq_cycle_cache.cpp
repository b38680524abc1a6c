/*
 * Puts one set of operations in front of five ways of holding an index cycle: disk, hybrid,
 * memory, compact and extended. Each operation validates the cache object, loads the cycle if it
 * needs it, then switches on the mode and hands the shared holder to that mode's functions. The
 * `loaded` and `checked_out` flags steer this: inserts, deletes and lookups load on first use, and
 * they assert while an image is checked out. A caller that wants the whole cycle takes its image
 * with check-out and must return it with check-in before it uses those operations again. Changing
 * the mode unloads the current form, and the next operation that needs the cycle loads it in the
 * new one.
 */
#include "index/sq_cycle_cache.h"

#include "base/assertion.h"
#include "base/tl_metrics.h"
#include "index/sq_compact_cycle.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cycle.h"
#include "index/sq_hybrid_cycle.h"
#include "index/sq_memory_cycle.h"

static constexpr const char *AS_MODULE = "sq_cycle_cache";

namespace {

constexpr const char *kLoadMetric = "cycle cache load";
constexpr const char *kCheckedOut = "Cycle is checked out.";

// Guards operations that touch the holder's loaded form. Between check-out and check-in the caller
// works on the image, so a load, insert or unload in that window would act on the holder beside
// it.
void require_not_checked_out(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    TL_ASSERT(cache->checked_out == 0, "Cycle is checked out.");
}

// Checks the cycle and loads it: the common start of every operation that needs it.
errstack_t *ready(sq_cycle_cache_t *cache, const sq_cycle_context_t *context) {
    require_not_checked_out(cache);
    // The null image means the caller has no image at hand, so the mode's load function must
    // obtain the cycle by itself. If the cycle is already loaded this costs only the checks.
    return sq_cycle_cache_load(cache, context, nullptr);
}

// Modes whose lookups may need the caller's bucket buffer. Memory and compact lookups take no such
// buffer, so callers may pass null for them.
bool reads_buckets(uint32_t mode) {
    return mode == SQ_CACHE_MODE_DISK || mode == SQ_CACHE_MODE_EXTENDED || mode == SQ_CACHE_MODE_HYBRID;
}

void require_bucket(uint32_t mode, const uint8_t *bucket) {
    if (reads_buckets(mode))
        TL_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
}

// The lookup of a loaded cycle, as the mode does it when it has to answer finally.
errstack_t *lookup_loaded(sq_cycle_cache_t *cache, const sq_cycle_context_t *context, sq_blob_budget_t *budget,
                          const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match, void *match_data,
                          bool *found, uint32_t *cluster, sq_cycle_lookup_context_t *lookup, uint8_t *bucket) {
    sq_cycle_holder_t *holder = &cache->holder;
    // The disk, memory and compact lookups report a hit through this byte, which is turned into
    // `*found` after the switch. It counts only when there is no error, so a failed lookup reports
    // not found.
    uint8_t matched = 0;
    errstack_t *error = nullptr;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    case SQ_CACHE_MODE_EXTENDED:
        error = sq_disk_cycle_lookup(context, budget, holder->number, chunklet_hash, hash, match, match_data, &matched,
                                     cluster, lookup, bucket);
        break;
    case SQ_CACHE_MODE_HYBRID:
        // The hybrid lookup fills `*found` itself, so it returns here and skips the conversion of
        // `matched` below, which would overwrite the answer with false.
        return sq_hybrid_cycle_lookup(holder, context, budget, chunklet_hash, hash, match, match_data, bucket, lookup,
                                      found, cluster);
    case SQ_CACHE_MODE_MEMORY:
        error = sq_memory_cycle_lookup(holder, context, chunklet_hash, hash, match, match_data, &matched, cluster,
                                       lookup);
        break;
    case SQ_CACHE_MODE_COMPACT:
        error = sq_compact_cycle_lookup(holder, context, chunklet_hash, hash, match, match_data, &matched, cluster,
                                        lookup);
        break;
    default:
        TL_FAIL("Unknown index cache mode.");
    }
    *found = error == nullptr && matched != 0;
    return error;
}

}  // namespace

// The mode is used directly as an index, so the order of the names must follow the mode values:
// index 1 gives "Hybrid". A value at or past the mode count gives "Unknown" instead of an
// assertion, which suits log messages.
const char *sq_cache_mode_name(uint32_t mode) {
    static constexpr const char *kNames[SQ_CACHE_MODE_COUNT] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
    return mode < SQ_CACHE_MODE_COUNT ? kNames[mode] : "Unknown";
}

// Builds the object without any I/O. The value-initialisation leaves `loaded` and `checked_out` at
// zero, so the cycle is read when an operation first needs it. The caller owns the result and ends
// it with `sq_cycle_cache_destroy`.
sq_cycle_cache_t *sq_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entry_count,
                                        uint64_t split_threshold) {
    TL_ASSERT(mode < SQ_CACHE_MODE_COUNT, "Unknown index cache mode.");
    auto *cache = new sq_cycle_cache_t{};
    cache->magic1 = SQ_CYCLE_CACHE_MAGIC1;
    cache->holder = sq_cycle_holder_t{number, entry_count, split_threshold, nullptr};
    cache->mode = mode;
    cache->magic2 = SQ_CYCLE_CACHE_MAGIC2;
    return cache;
}

void sq_cycle_cache_destroy(sq_cycle_cache_t *cache) {
    require_not_checked_out(cache);
    // Unloading must come before the magics change, because the unload runs the same magic check
    // and would assert on the dead values.
    sq_cycle_cache_unload(cache);
    cache->magic1 = SQ_CYCLE_CACHE_DEAD1;
    cache->magic2 = SQ_CYCLE_CACHE_DEAD2;
    delete cache;
}

void sq_cycle_cache_check(const sq_cycle_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Cycle cache is NULL.");
    TL_ASSERT(cache->magic1 == SQ_CYCLE_CACHE_MAGIC1, "Cycle cache mag1.");
    TL_ASSERT(cache->magic2 == SQ_CYCLE_CACHE_MAGIC2, "Cycle cache mag2.");
}

// Brings the cycle into the form its mode uses. A non-null `image` is handed to the mode's load
// function; if the cycle is already loaded, the call returns at once and the image is ignored.
errstack_t *sq_cycle_cache_load(sq_cycle_cache_t *cache, const sq_cycle_context_t *context, sq_cycle_t *image) {
    require_not_checked_out(cache);
    if (cache->loaded != 0)
        return nullptr;
    // Timing starts after the early return, so the metric covers real load attempts, failed ones
    // included, and not the calls that find the cycle loaded.
    const uint64_t start = tl_metrics_now();
    sq_cycle_holder_t *holder = &cache->holder;
    errstack_t *error = nullptr;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    case SQ_CACHE_MODE_EXTENDED:
        error = sq_disk_cycle_load(holder, context, image);
        break;
    case SQ_CACHE_MODE_HYBRID:
        error = sq_hybrid_cycle_load(holder, context, image);
        break;
    case SQ_CACHE_MODE_MEMORY:
        error = sq_memory_cycle_load(holder, context, image);
        break;
    case SQ_CACHE_MODE_COMPACT:
        error = sq_compact_cycle_load(holder, context, image);
        break;
    default:
        TL_FAIL("Unknown cache mode.");
    }
    tl_metrics_record_since(kLoadMetric, start);
    // The flag is set only on success, so after a failed load the next operation tries again.
    if (error == nullptr)
        cache->loaded = 1;
    return error;
}

// Drops the loaded form and clears the flag. It takes no context and returns no error, so a caller
// that needs a write and its result calls flush or write-back first. Unloading a cycle that is not
// loaded does nothing.
void sq_cycle_cache_unload(sq_cycle_cache_t *cache) {
    require_not_checked_out(cache);
    if (cache->loaded == 0)
        return;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    // These two modes have no unload function; clearing the flag is all that happens for them.
    case SQ_CACHE_MODE_EXTENDED:
        break;
    case SQ_CACHE_MODE_HYBRID:
        sq_hybrid_cycle_unload(&cache->holder);
        break;
    case SQ_CACHE_MODE_MEMORY:
        sq_memory_cycle_unload(&cache->holder);
        break;
    case SQ_CACHE_MODE_COMPACT:
        sq_compact_cycle_unload(&cache->holder);
        break;
    default:
        TL_FAIL("Unknown cache mode.");
    }
    cache->loaded = 0;
}

// Does not load: a cycle that is not loaded has nothing to write, so the result is null. Disk and
// extended modes take the default branch and also return null without writing.
errstack_t *sq_cycle_cache_flush(sq_cycle_cache_t *cache, const sq_cycle_context_t *context) {
    require_not_checked_out(cache);
    if (cache->loaded == 0)
        return nullptr;
    switch (cache->mode) {
    case SQ_CACHE_MODE_HYBRID:
        return sq_hybrid_cycle_flush(&cache->holder, context);
    case SQ_CACHE_MODE_MEMORY:
        return sq_memory_cycle_save(&cache->holder, context);
    case SQ_CACHE_MODE_COMPACT:
        return sq_compact_cycle_save(&cache->holder, context);
    default:
        return nullptr;
    }
}

// Differs from flush in hybrid and compact modes, which call their write-back functions and pass
// them `scratch`. Memory mode does the same save as flush and ignores `scratch`.
errstack_t *sq_cycle_cache_write_back(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                      sq_cycle_t *scratch) {
    require_not_checked_out(cache);
    if (cache->loaded == 0)
        return nullptr;
    switch (cache->mode) {
    case SQ_CACHE_MODE_HYBRID:
        return sq_hybrid_cycle_write_back(&cache->holder, context, scratch);
    case SQ_CACHE_MODE_MEMORY:
        return sq_memory_cycle_save(&cache->holder, context);
    case SQ_CACHE_MODE_COMPACT:
        return sq_compact_cycle_write_back(&cache->holder, context, scratch);
    default:
        return nullptr;
    }
}

errstack_t *sq_cycle_cache_insert(sq_cycle_cache_t *cache, const sq_cycle_context_t *context, uint32_t cluster,
                                  uint64_t hash, uint8_t *bucket) {
    if (errstack_t *error = ready(cache, context))
        return error;
    sq_cycle_holder_t *holder = &cache->holder;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    case SQ_CACHE_MODE_EXTENDED:
        return sq_disk_cycle_insert(holder, context, bucket, cluster, hash);
    case SQ_CACHE_MODE_HYBRID:
        return sq_hybrid_cycle_insert(holder, context, cluster, hash);
    case SQ_CACHE_MODE_MEMORY:
        // The memory and compact inserts return no error, so once the load has succeeded an insert
        // in these modes cannot fail.
        sq_memory_cycle_insert(holder, context, cluster, hash);
        return nullptr;
    case SQ_CACHE_MODE_COMPACT:
        sq_compact_cycle_insert(holder, context, cluster, hash);
        return nullptr;
    default:
        TL_FAIL("Unknown index cache mode.");
        return nullptr;
    }
}

// Inserts using what an earlier lookup of the same hash left in `lookup`. Hybrid mode makes no use
// of it and does a plain insert.
errstack_t *sq_cycle_cache_insert_at_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                            sq_cycle_lookup_context_t *lookup, uint32_t cluster, uint64_t hash,
                                            uint8_t *bucket) {
    TL_ASSERT(lookup != nullptr && lookup->hash == hash, "Context does not match chunklet.");
    errstack_t *error = ready(cache, context);
    if (error == nullptr) {
        sq_cycle_holder_t *holder = &cache->holder;
        switch (cache->mode) {
        case SQ_CACHE_MODE_DISK:
        case SQ_CACHE_MODE_EXTENDED:
            error = sq_disk_cycle_insert_at_lookup(holder, context, lookup, bucket, cluster, hash);
            break;
        case SQ_CACHE_MODE_HYBRID:
            error = sq_hybrid_cycle_insert(holder, context, cluster, hash);
            break;
        case SQ_CACHE_MODE_MEMORY:
            sq_memory_cycle_insert_at_lookup(holder, context, lookup, cluster, hash);
            break;
        case SQ_CACHE_MODE_COMPACT:
            sq_compact_cycle_insert_at_lookup(holder, context, lookup, cluster, hash);
            break;
        default:
            TL_FAIL("Unknown index cache mode.");
        }
    }
    // The context is spent by one insert, even a failed one. With a nonzero hash, a second insert
    // with the same context trips the assertion at the top.
    lookup->hash = 0;
    return error;
}

errstack_t *sq_cycle_cache_delete(sq_cycle_cache_t *cache, const sq_cycle_context_t *context, uint32_t cluster,
                                  uint64_t hash, uint8_t *bucket, bool report) {
    if (errstack_t *error = ready(cache, context))
        return error;
    sq_cycle_holder_t *holder = &cache->holder;
    // Needed by the disk delete as an output, but not passed on. A null result therefore means no
    // error, not that the pair was present.
    bool removed = false;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    case SQ_CACHE_MODE_EXTENDED:
        return sq_disk_cycle_delete(holder, context, bucket, cluster, hash, report, &removed);
    case SQ_CACHE_MODE_HYBRID:
        // Hybrid deletion takes no `report` argument, so the caller's choice has no effect in this
        // mode.
        return sq_hybrid_cycle_delete(holder, context, cluster, hash);
    case SQ_CACHE_MODE_MEMORY:
        sq_memory_cycle_delete(holder, context, cluster, hash, report);
        return nullptr;
    case SQ_CACHE_MODE_COMPACT:
        sq_compact_cycle_delete(holder, context, cluster, hash, report);
        return nullptr;
    default:
        TL_FAIL("Unknown index cache mode.");
        return nullptr;
    }
}

errstack_t *sq_cycle_cache_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                  sq_blob_budget_t *budget, const uint8_t *chunklet_hash, uint64_t hash,
                                  sq_index_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                  sq_cycle_lookup_context_t *lookup, uint8_t *bucket) {
    *found = false;
    if (errstack_t *error = ready(cache, context))
        return error;
    require_bucket(cache->mode, bucket);
    return lookup_loaded(cache, context, budget, chunklet_hash, hash, match, match_data, found, cluster, lookup,
                         bucket);
}

// Answers without a budget where the mode can. The result starts as undetermined and stays so on
// an error or in disk mode, which tells the caller to go on to `sq_cycle_cache_disk_lookup`.
errstack_t *sq_cycle_cache_quick_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                        const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                        void *match_data, uint32_t *result, uint32_t *cluster,
                                        sq_cycle_lookup_context_t *lookup, uint8_t *bucket) {
    *result = SQ_INDEX_LOOKUP_UNDETERMINED;
    if (errstack_t *error = ready(cache, context))
        return error;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
        return nullptr;  // the disk read is left to the budgeted lookup
    case SQ_CACHE_MODE_HYBRID:
        return sq_hybrid_cycle_quick_lookup(&cache->holder, context->log, context->stats, chunklet_hash, hash, match,
                                            match_data, result, cluster);
    // Extended mode goes through the same disk lookup as disk mode, but here and with a null
    // budget, so its answer is final and no second step is needed.
    case SQ_CACHE_MODE_EXTENDED:
        require_bucket(cache->mode, bucket);
        [[fallthrough]];
    case SQ_CACHE_MODE_MEMORY:
    case SQ_CACHE_MODE_COMPACT: {
        bool found = false;
        errstack_t *error = lookup_loaded(cache, context, nullptr, chunklet_hash, hash, match, match_data, &found,
                                          cluster, lookup, bucket);
        if (error == nullptr)
            *result = found ? SQ_INDEX_LOOKUP_FOUND : SQ_INDEX_LOOKUP_ABSENT;
        return error;
    }
    default:
        TL_FAIL("Unknown index cache mode.");
        return nullptr;
    }
}

// The second step after a quick lookup. Only disk and hybrid modes can have left the answer open;
// for the others it returns null with `*found` false, so a caller must not read that as absence
// after a quick lookup that found the entry.
errstack_t *sq_cycle_cache_disk_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                       sq_blob_budget_t *budget, const uint8_t *chunklet_hash, uint64_t hash,
                                       sq_index_match_fn match, void *match_data, bool *found, uint32_t *cluster,
                                       sq_cycle_lookup_context_t *lookup, uint8_t *bucket) {
    *found = false;
    if (errstack_t *error = ready(cache, context))
        return error;
    if (cache->mode != SQ_CACHE_MODE_DISK && cache->mode != SQ_CACHE_MODE_HYBRID)
        return nullptr;
    require_bucket(cache->mode, bucket);
    uint8_t matched = 0;
    errstack_t *error = sq_disk_cycle_lookup(context, budget, cache->holder.number, chunklet_hash, hash, match,
                                             match_data, &matched, cluster, lookup, bucket);
    *found = error == nullptr && matched != 0;
    return error;
}

errstack_t *sq_cycle_cache_check_out(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                     sq_cycle_t **image) {
    sq_cycle_cache_check(cache);
    // Tested before the load, which has its own check with a different message, so a double
    // check-out is reported as such.
    TL_ASSERT(cache->checked_out == 0, "Cycle is already checked out.");
    *image = nullptr;
    if (errstack_t *error = sq_cycle_cache_load(cache, context, nullptr))
        return error;
    sq_cycle_holder_t *holder = &cache->holder;
    errstack_t *error = nullptr;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    case SQ_CACHE_MODE_EXTENDED:
        error = sq_disk_cycle_check_out(holder, context, image);
        break;
    case SQ_CACHE_MODE_HYBRID:
        error = sq_hybrid_cycle_check_out(holder, context, image);
        break;
    case SQ_CACHE_MODE_MEMORY:
        *image = sq_memory_cycle_check_out(holder);
        break;
    case SQ_CACHE_MODE_COMPACT:
        *image = sq_compact_cycle_check_out(holder, context);
        break;
    default:
        TL_FAIL("Unknown index cache mode.");
    }
    // Only a successful check-out marks the cycle, so after an error there is nothing to check in.
    if (error == nullptr)
        cache->checked_out = 1;
    return error;
}

// Takes back the image given by check-out. The number in the image's header must still equal the
// holder's, so the caller may change entries but not the cycle number.
errstack_t *sq_cycle_cache_check_in(sq_cycle_cache_t *cache, const sq_cycle_context_t *context, sq_cycle_t *image) {
    sq_cycle_cache_check(cache);
    TL_ASSERT(image != nullptr && sq_cycle_get_number(image) == cache->holder.number,
              "The cycle cache is caching a different cycle!");
    TL_ASSERT(cache->checked_out != 0, "Cycle is not checked out.");
    // Cleared before the mode's check-in runs, so the cycle counts as returned even when that call
    // fails. A repeated check-in would then assert.
    cache->checked_out = 0;
    sq_cycle_holder_t *holder = &cache->holder;
    switch (cache->mode) {
    case SQ_CACHE_MODE_DISK:
    case SQ_CACHE_MODE_EXTENDED:
        return sq_disk_cycle_check_in(holder, context, image);
    case SQ_CACHE_MODE_HYBRID:
        return sq_hybrid_cycle_check_in(holder, context, image);
    case SQ_CACHE_MODE_MEMORY:
        return sq_memory_cycle_check_in(holder, context, image);
    case SQ_CACHE_MODE_COMPACT:
        return sq_compact_cycle_check_in(holder, context, image);
    default:
        TL_FAIL("Unknown index cache mode.");
        return nullptr;
    }
}

void sq_cycle_cache_set_mode(sq_cycle_cache_t *cache, uint32_t mode) {
    sq_cycle_cache_check(cache);
    TL_ASSERT(mode < SQ_CACHE_MODE_COUNT, "Unknown index cache mode.");
    // Setting the current mode again is harmless even while the cycle is checked out, because the
    // return comes before that assertion.
    if (mode == cache->mode)
        return;
    TL_ASSERT(cache->checked_out == 0, kCheckedOut);
    // The unload switches on `cache->mode`, so it must run while the old mode is still set;
    // otherwise the wrong mode's function would get the holder's data.
    sq_cycle_cache_unload(cache);
    cache->mode = mode;
}

// Adds to the running totals in `estimate` rather than setting them, so one estimate can be summed
// over many caches; the caller zeroes it first. A cycle that is not loaded, or is in disk or
// extended mode, adds just the object size.
void sq_cycle_cache_estimate_memory(const sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                    sq_cycle_memory_estimate_t *estimate) {
    sq_cycle_cache_check(cache);
    estimate->total += SQ_CYCLE_CACHE_OBJECT_SIZE;
    if (cache->loaded == 0)
        return;
    switch (cache->mode) {
    case SQ_CACHE_MODE_HYBRID:
        sq_hybrid_cycle_estimate_memory(&cache->holder, estimate);
        break;
    case SQ_CACHE_MODE_MEMORY:
        sq_memory_cycle_estimate_memory(&cache->holder, context, estimate);
        break;
    case SQ_CACHE_MODE_COMPACT:
        sq_compact_cycle_estimate_memory(&cache->holder, estimate);
        break;
    default:
        break;
    }
}

uint32_t sq_cycle_cache_get_number(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    return cache->holder.number;
}

bool sq_cycle_cache_is_checked_out(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    return cache->checked_out != 0;
}

bool sq_cycle_cache_is_loaded(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    return cache->loaded != 0;
}

// Returns the holder's current count without loading the cycle; until a mode's function changes
// it, that is the number given at creation.
uint64_t sq_cycle_cache_get_entry_count(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    return cache->holder.entry_count;
}

uint64_t sq_cycle_cache_get_split_threshold(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    return cache->holder.split_threshold;
}

// Only stores the value; nothing is split here. The modes see it through the holder they are
// passed. It is allowed while the cycle is checked out.
void sq_cycle_cache_set_split_threshold(sq_cycle_cache_t *cache, uint64_t threshold) {
    sq_cycle_cache_check(cache);
    cache->holder.split_threshold = threshold;
}

uint32_t sq_cycle_cache_get_mode(const sq_cycle_cache_t *cache) {
    sq_cycle_cache_check(cache);
    return cache->mode;
}
