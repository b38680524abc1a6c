/*
 * Checks whether the chunklets that BLOBs refer to can be found intact in their clusters. A pass
 * over a BLOB iterator, or a request for one tag, leads to the stored instances of that tag; each
 * instance's chunklet list is turned into sort records, which are sorted in batches and compared
 * with clusters checked out through the cluster view. Corruption travels as an error that lets the
 * work go on, while other errors cut it short, so results are joined rather than overwritten. The
 * outcome is written to a flag in each BLOB's header, and a tag counts as corrupt only when none
 * of its instances passed.
 */
#include "maintenance/sq_verify_blobs.h"

#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_table.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_progress.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "index/sq_sort_chunklet.h"
#include "log/log.h"
#include "maintenance/sq_verify_statistics.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_verify_blobs";

namespace {

// Site markers of the damage a BLOB check finds.
constexpr const char *kBeyondHighest = "9B31E0C4";
// The checkout succeeded but handed back no cluster.
constexpr const char *kNoCluster = "4D7A2F15";
// The cluster is there but has no row with the partial hash of the reference.
constexpr const char *kChunkletMissing = "C06E8B52";
// The row exists but carries the corrupt flag, set earlier or by the cluster check made during
// checkout.
constexpr const char *kChunkletCorrupt = "17F4A9D3";

errstack_t *damage(const char *marker) { return es_create(SQ_ERROR_CORRUPT, "Internal reference #%s.", marker); }

// Wider than is_corrupt: a tag that is not stored counts as well. The pass over all BLOBs drops
// both kinds, while the loops inside one tag or one batch go on only after corruption.
bool soft(const errstack_t *error) {
    const int32_t code = es_get_code(error);
    return code == SQ_ERROR_CORRUPT || code == SQ_ERROR_BLOB_NOT_FOUND;
}

// Joins two results of verify steps so that a hard failure outranks a finding.
errstack_t *join(errstack_t *first, errstack_t *second) {
    if (first == nullptr)
        return second;
    if (second == nullptr)
        return first;
    // A corrupt finding followed by a read failure returns the read failure; two corrupt findings,
    // or two hard failures, keep the first. Both arguments are consumed, so callers must use only
    // the returned stack.
    if (soft(first) && !soft(second)) {
        es_destroy(first);
        return second;
    }
    es_destroy(second);
    return first;
}

bool is_corrupt(const errstack_t *error) { return error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT; }

std::string hex(const uint8_t *bytes, uint64_t length) {
    // The extra byte leaves room for a terminator, which the resize below cuts off: a tag of 32
    // bytes takes a buffer of 65 characters and ends as a string of 64.
    std::string text(length * 2 + 1, '\0');
    sq_blob_tag_bytes_to_hex(bytes, length, text.data());
    text.resize(length * 2);
    return text;
}

sq_settings *settings_of(sq_cluster_view_t *view) {
    return sq_cluster_cache_get_settings(sq_cluster_view_get_cluster_cache(view));
}

// ---- One BLOB -------------------------------------------------------------------------

// The cluster the batch check holds, and whether its references are examined.
struct Held {
    uint32_t number = 0;        // 0: none yet
    // Must go back through check_in before another cluster is taken; check_out asserts this.
    sq_cluster_t *cluster = nullptr;
    // Stays false when the fast test passes the cluster over or its checkout fails; check_batch
    // then skips the references into it without a further finding.
    bool examined = false;
};

// Checks out cluster `number` for the BLOB check (see the header).
errstack_t *check_out(log_t *log, sq_cluster_view_t *view, uint32_t number, bool fast, bool chunklet_data,
                      Held *held) {
    TL_ASSERT(held->cluster == nullptr, "Attempting to checkout and verify already checked out cluster.");
    // Recorded before the outcome is known, so that further references to the same cluster repeat
    // neither the flag test nor a failed checkout.
    held->number = number;
    held->examined = false;
    if (fast) {
        // In fast mode the cluster table decides: a cluster not flagged corrupt is never opened,
        // and its references pass unexamined.
        bool corrupt = false;
        errstack_t *error = sq_cluster_view_test_table_flags(view, number, SQ_CLUSTER_TABLE_CORRUPT, false, &corrupt);
        if (error != nullptr || !corrupt)
            return error;
    }
    const uint32_t flags = SQ_CLUSTER_CACHE_RELOAD | (chunklet_data ? uint32_t{SQ_CLUSTER_CACHE_COMPLETE} : 0u);
    errstack_t *error = sq_cluster_view_check_out(view, log, number, flags, &held->cluster);
    if (error != nullptr)
        return error;
    // Set ahead of the null test, so that a checkout without an error and without a cluster is
    // reported as damage by check_batch.
    held->examined = true;
    if (held->cluster == nullptr || !chunklet_data)
        return nullptr;
    bool rebuilt = false;
    error = sq_cluster_view_verify_cluster(view, log, nullptr, held->cluster, true, &rebuilt);
    // The references into the cluster report the damage it found.
    if (is_corrupt(error)) {
        // Dropping the finding also keeps damage to chunklets this BLOB does not use from counting
        // against it, since check_batch looks only at the rows the BLOB refers to.
        es_destroy(error);
        error = nullptr;
    }
    return error;
}

errstack_t *check_in(log_t *log, sq_cluster_view_t *view, Held *held) {
    if (held->cluster == nullptr)
        return nullptr;
    errstack_t *error = sq_cluster_view_check_in(view, log, held->cluster, 0);
    // Cleared even when the check-in fails, so that the cluster is not handed back twice.
    held->cluster = nullptr;
    return error;
}

// Checks one sorted batch of references, each (cluster, partial hash) once.
errstack_t *check_batch(log_t *log, sq_cluster_view_t *view, array_t *records, bool fast, bool chunklet_data) {
    // Relies on the sort order: records of one cluster are adjacent, so one checkout serves them
    // all, and equal pairs are adjacent, so comparing with the previous record is enough to drop
    // repeats.
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    const uwide count = array_get_length(records);
    Held held;
    errstack_t *result = nullptr;
    const sq_sort_chunklet_t *previous = nullptr;
    for (uwide i = 0; i < count; ++i) {
        const auto *record = static_cast<const sq_sort_chunklet_t *>(array_get(records, i));
        if (previous != nullptr && previous->cluster == record->cluster &&
            previous->partial_hash == record->partial_hash)
            continue;
        previous = record;
        // Tested before the comparison with the held number. Cluster 0 never gets past here, which
        // is why 0 can stand for "none yet" in Held.
        if (record->cluster == 0 || record->cluster > highest) {
            result = join(result, damage(kBeyondHighest));
            continue;
        }
        if (record->cluster != held.number) {
            errstack_t *error = check_in(log, view, &held);
            if (error == nullptr)
                error = check_out(log, view, record->cluster, fast, chunklet_data, &held);
            result = join(result, error);
            // Corruption lets the batch go on to the next reference; any other error ends it.
            if (result != nullptr && !is_corrupt(result))
                break;
        }
        if (!held.examined)
            continue;
        if (held.cluster == nullptr) {
            result = join(result, damage(kNoCluster));
            continue;
        }
        const uint32_t row = sq_cluster_find_partial_hash(held.cluster, record->partial_hash);
        if (row == SQ_CLUSTER_NOT_FOUND)
            result = join(result, damage(kChunkletMissing));
        else if ((sq_cluster_chunklets_get_flags(sq_cluster_get_chunklets(held.cluster), row) &
                  SQ_CHUNKLET_FLAG_CORRUPT) != 0)
            result = join(result, damage(kChunkletCorrupt));
    }
    // Returns the last cluster, also after a break out of the loop.
    return es_keep_first(result, check_in(log, view, &held));
}

// The header-log slot of `cluster` for the sort order; clusters without one go last.
uint32_t slot_of(sq_cluster_view_t *view, uint32_t cluster, uint32_t highest) {
    if (cluster == 0 || cluster > highest)
        return SQ_SORT_CHUNKLET_NO_SLOT;
    uint64_t slot = 0;
    // The slot only affects the order of the work, so a failed lookup is not reported; the cluster
    // is merely sorted to the end and still checked.
    errstack_t *error = sq_cluster_view_get_log_offset(view, cluster, &slot);
    if (error != nullptr) {
        es_destroy(error);
        return SQ_SORT_CHUNKLET_NO_SLOT;
    }
    // Slots too large for the record are folded into the "no slot" value, so that the narrowing
    // cast cannot wrap round to a low slot.
    return slot >= SQ_SORT_CHUNKLET_NO_SLOT ? SQ_SORT_CHUNKLET_NO_SLOT : static_cast<uint32_t>(slot);
}

// Reads the chunklet list in order and checks it in sorted batches, which bounds the memory used
// for records. Returns NULL, a corrupt finding or the first hard failure; an empty list is intact.
errstack_t *check_list(log_t *log, sq_cluster_view_t *view, sq_blob_t *blob, bool fast, bool chunklet_data) {
    const uint64_t count = sq_blob_get_chunklet_count(blob);
    const int64_t buffer = sq_settings_get_integer(settings_of(view), SQ_SETTINGS_VERIFY_BUFFER_SIZE);
    const uint64_t batch = sq_sort_chunklet_batch_size(count, buffer < 0 ? 0 : static_cast<uint64_t>(buffer));
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    array_t *records = array_create_min_capacity(sizeof(sq_sort_chunklet_t), batch == 0 ? 1 : batch);
    sq_blob_chunklet_t *chunklet = sq_blob_new_chunklet(blob);
    errstack_t *result = nullptr;
    // Runs one step past the last chunklet to flush the remainder. With 10 chunklets, none of them
    // patterns, and a batch of 4, it flushes at i = 3, at i = 7 and, with two records, at i = 10.
    for (uint64_t i = 0; i <= count; ++i) {
        if (i < count) {
            errstack_t *error = sq_blob_get_chunklet(blob, i, log, chunklet);
            if (error != nullptr) {
                result = join(result, error);
                break;
            }
            // Pattern chunklets produce no record, so no cluster is looked up for them.
            if (!sq_blob_chunklet_test_flag(chunklet, SQ_BLOB_CHUNKLET_PATTERN)) {
                const uint32_t cluster = sq_blob_chunklet_get_cluster(chunklet);
                sq_sort_chunklet_t record{};
                sq_sort_chunklet_init(&record, cluster, sq_blob_chunklet_get_partial_hash(chunklet),
                                      slot_of(view, cluster, highest), i);
                array_append(records, &record);
            }
        }
        const bool flush = i == count || array_get_length(records) >= batch;
        if (!flush || array_get_length(records) == 0)
            continue;
        // Sorting by slot first takes the clusters in header-log order, not in the order the BLOB
        // happens to use them.
        sq_sort_chunklets_by_slot_cluster_hash(records);
        result = join(result, check_batch(log, view, records, fast, chunklet_data));
        array_clear(records);
        if (result != nullptr && !is_corrupt(result))
            break;
    }
    sq_blob_chunklet_destroy(chunklet);
    array_destroy(records);
    return result;
}

// ---- Instances of a tag -----------------------------------------------------------------

errstack_t *verify_tag(sq_blob_tree_t *tree, log_t *log, sq_cluster_view_t *view, const uint8_t *tag,
                       uint64_t tag_width, uint32_t lock, sq_statistics_t *statistics, bool fast,
                       bool chunklet_data) {
    // Each checked instance gets its header updated, so the iterator has to open the BLOBs under
    // one of these two locks.
    TL_ASSERT(lock == SQ_BLOB_LOCK_WRITE || lock == SQ_BLOB_LOCK_DELETE, "Bad lock type.");
    const std::string text = hex(tag, tag_width);
    sq_blob_iterator_t *instances = sq_blob_tree_iterate_tag(tree, tag, lock, SQ_BLOB_ITERATOR_FORWARD);
    sq_blob_t *blob = nullptr;
    errstack_t *result = sq_blob_iterator_next(instances, log, &blob);
    if (result == nullptr && blob == nullptr) {
        sq_blob_iterator_destroy(instances);
        // Only a tag without a first instance ends here; the caller may meet this when the BLOB
        // was deleted in the meantime.
        return es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the strathom.", text.c_str());
    }
    uint64_t total = 0;
    uint64_t corrupt = 0;
    bool good = false;
    // Goes on after a corrupt instance, because a later one may still be intact.
    while (blob != nullptr && (result == nullptr || is_corrupt(result))) {
        if (statistics != nullptr) {
            sq_statistics_add(statistics, log, SQ_STAT_DATA_BLOBS, 1);
            if (sq_blob_test_flag(blob, SQ_BLOB_FLAG_FULL_HASH))
                sq_statistics_add(statistics, log, SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES, 1);
        }
        errstack_t *error = sq_verify_blob_chunklets(log, view, statistics, blob, fast, chunklet_data);
        ++total;
        if (is_corrupt(error))
            ++corrupt;
        else if (error == nullptr)
            good = true;
        sq_blob_destroy(blob);
        blob = nullptr;
        result = join(result, error);
        if (result == nullptr || is_corrupt(result))
            result = join(result, sq_blob_iterator_next(instances, log, &blob));
    }
    // Covers an iterator that delivers a BLOB together with an error that ended the loop.
    if (blob != nullptr)
        sq_blob_destroy(blob);
    sq_blob_iterator_destroy(instances);
    // One intact instance is enough. With three instances of which one is corrupt, the finding is
    // dropped, NULL is returned and the debug message below reports 1 out of 3.
    if (good && is_corrupt(result)) {
        es_destroy(result);
        result = nullptr;
    } else if (is_corrupt(result)) {
        log_printf_error_stack(log, LOG_LEVEL_WARNING, result, __FILE__, "", __LINE__, "BLOB %s is corrupt.",
                               text.c_str());
        return result;
    }
    if (corrupt > 0 && total > 1)
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "BLOB %s has %llu corrupt instances out of %llu total.",
                   text.c_str(), static_cast<unsigned long long>(corrupt), static_cast<unsigned long long>(total));
    return result;
}

}  // namespace

// Checks one opened BLOB and records the outcome in its header. `statistics` may be NULL;
// otherwise the BLOB is counted before its list is checked, whatever the outcome.
errstack_t *sq_verify_blob_chunklets(log_t *log, sq_cluster_view_t *view, sq_statistics_t *statistics,
                                     sq_blob_t *blob, bool fast, bool chunklet_data) {
    TL_ASSERT(!(fast && chunklet_data), "verify_chunklets and fast_blob_verify cannot both be set.");
    if (statistics != nullptr) {
        sq_blob_header_t *header = sq_blob_copy_header(blob);
        sq_verify_add_blob_statistics(header, log, settings_of(view), statistics);
        sq_blob_header_destroy(header);
    }
    errstack_t *result = check_list(log, view, blob, fast, chunklet_data);
    // A hard failure leaves the flag as it was, since the list was not checked to its end and
    // nothing is known about the rest.
    if (result != nullptr && !is_corrupt(result))
        return result;
    // The flag shows the outcome of every check that completed.
    sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, result != nullptr);
    errstack_t *written = sq_blob_update_header(blob, false, false, log);
    // A failed header write replaces a corrupt finding, so that the caller stops instead of
    // carrying on as it does after corruption.
    if (written != nullptr) {
        if (result != nullptr)
            es_destroy(result);
        return written;
    }
    return result;
}

// `tag` must hold as many bytes as the store's tag width. The result is corrupt only when no
// instance passed, and code 5 when the tag has none.
errstack_t *sq_verify_blob_instances(sq_strathom *store, log_t *log, sq_cluster_view_t *view, const uint8_t *tag,
                                     uint32_t lock, sq_statistics_t *statistics, bool fast, bool chunklet_data) {
    return verify_tag(sq_strathom_get_blob_tree(store), log, view, tag, sq_strathom_get_tag_width(store), lock,
                      statistics, fast, chunklet_data);
}

// Walks the iterator and verifies each tag it meets. `*status` becomes 1 once a tag is corrupt and
// stays so; hard failures, including cancellation, come back as the result and end the pass.
// `lock` must be the write or the delete lock, as verify_tag asserts.
errstack_t *sq_verify_blob_lists(log_t *log, sq_cluster_view_t *view, sq_blob_iterator_t *iterator, uint32_t lock,
                                 sq_statistics_t *statistics, tl_observe_t *observe, uint32_t *status, bool fast) {
    *status = 0;
    tl_progress_t *progress =
        sq_progress_create(log, "Verifying BLOBs' chunklet lists", sq_blob_iterator_get_total(iterator), observe);
    sq_progress_start(progress);
    errstack_t *error = nullptr;
    // Refused before any BLOB is read; the loop below is skipped, but the progress is still
    // finished with this error.
    if (!fast && sq_settings_get_integer(settings_of(view), SQ_SETTINGS_POOL_TYPE) == 1)
        error = es_create(SQ_ERROR_UNSUPPORTED, "%s is unsupported on an analysis Strathom.", "Verify");
    sq_blob_tree_t *tree = sq_blob_iterator_get_tree(iterator);
    std::string previous;
    uint64_t position = 0;
    while (error == nullptr) {
        sq_blob_t *blob = nullptr;
        error = sq_blob_iterator_next(iterator, log, &blob);
        if (error != nullptr || blob == nullptr)
            break;
        // The tag's lock goes with the BLOB: each instance is opened afresh below.
        sq_blob_tag_t tag;
        sq_blob_tag_init(&tag, nullptr, 0);
        sq_blob_get_tag(blob, &tag);
        const uint64_t width = sq_blob_tag_get_length(&tag);
        // Copies the tag, because the bytes are needed after both the tag object and the BLOB are
        // gone.
        const std::string bytes(reinterpret_cast<const char *>(sq_blob_tag_get_data(&tag)), width);
        sq_blob_tag_finalise(&tag);
        sq_blob_destroy(blob);
        // The first of several adjacent instances verifies them all, so the others only advance
        // the progress: three instances of a tag mean one call of verify_tag and three steps.
        if (bytes != previous) {
            previous = bytes;
            error = verify_tag(tree, log, view, reinterpret_cast<const uint8_t *>(bytes.data()), width, lock,
                               statistics, fast, false);
            if (is_corrupt(error))
                *status = 1;
            // A BLOB deleted after its lock was given up above shows up as not found; it is passed
            // over and leaves `*status` alone.
            if (error != nullptr && soft(error)) {
                es_destroy(error);
                error = nullptr;
            }
        }
        if (error == nullptr)
            error = sq_progress_update_cancellable(progress, ++position);
    }
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    return error;
}
