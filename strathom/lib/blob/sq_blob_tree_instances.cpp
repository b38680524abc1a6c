/*
 * Stores, finds, queries and deletes BLOB instances, several of which may share one tag, across
 * the sub-trees of a BLOB tree. A store walks the instances of the tag, compares them with the new
 * BLOB and then saves it as a new instance, folds it into an identical one or refuses it as a
 * collision; its record may be written ahead of that decision. Lookups that open a BLOB reference
 * and lock the tag first, and the opened BLOB takes over the reference and the lock. Where the
 * outcome allows it, a sub-tree out of service is passed over instead of failing the call.
 */
#include "blob/sq_blob_tree_instances.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_space.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_compare_chunklets.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "memory/block.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_blob_tree_instances";

namespace {

using ull = unsigned long long;

// Accepts NULL, which stands for success, so a result can be tested for one code without a check
// first. The error stack is only read and stays with the caller.
bool code_is(const errstack_t *error, int32_t code) { return error != nullptr && es_get_code(error) == code; }

// Used as a temporary inside a log or error call: C++ keeps it until the end of the full
// expression, so `text` is valid while the message is formatted. A pointer to `text` kept beyond
// that statement would dangle.
struct TagText {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    TagText(const void *tag, uint64_t width) { sq_blob_tag_bytes_to_hex(tag, width, text); }
};

// The BLOB's own tag, read once.
struct BlobTag {
    sq_blob_tag_t tag;
    explicit BlobTag(sq_blob_t *blob) {
        // The tag is initialised empty first, so that the BLOB fills a valid object and the
        // destructor has something to finalise in every case.
        sq_blob_tag_init(&tag, nullptr, 0);
        sq_blob_get_tag(blob, &tag);
    }
    ~BlobTag() { sq_blob_tag_finalise(&tag); }
    // Each object finalises its tag in the destructor; a member-wise copy would have the same tag
    // finalised twice.
    BlobTag(const BlobTag &) = delete;
    BlobTag &operator=(const BlobTag &) = delete;
    // The pointer is good only while this object lives, so a caller that keeps it must keep the
    // `BlobTag` in a named variable, as `own` does below.
    const uint8_t *data() const { return tag.data; }
};

// Frees the header and store of a walk entry.
void release_entry(sq_blob_header_t *header, sq_blob_store_t *store) {
    // Either pointer may be NULL: a walk that asks for headers only has no store to close.
    if (header != nullptr)
        sq_blob_header_destroy(header);
    if (store != nullptr)
        sq_blob_store_close(store);
}

// Undoes `protect` and needs the same tag and lock type. The unlock comes first because it works
// on the record, whose reference the release gives up.
void unprotect(sq_blob_tree_t *tree, const void *tag, sq_blob_record_t *record, uint32_t lock_type) {
    if (lock_type != SQ_BLOB_LOCK_UNLOCKED)
        sq_blob_space_unlock(tree->space, record, tag, lock_type);
    sq_blob_space_release(tree->space, record, tag);
}

// The reference is taken before the lock, so the record is held while this thread waits. With
// SQ_BLOB_LOCK_UNLOCKED only the reference is taken. The caller must then either hand the record
// to an opened BLOB or call `unprotect`; leaving out both would keep the tag locked.
sq_blob_record_t *protect(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type) {
    sq_blob_record_t *record = sq_blob_tree_reference_tag(tree, tag);
    if (lock_type != SQ_BLOB_LOCK_UNLOCKED)
        sq_blob_space_lock(tree->space, record, tag, lock_type);
    return record;
}

// ---- Comparison -------------------------------------------------------------------------

// Whether the data of the differing chunklets agree (read through the view).
errstack_t *compare_chunklet_data(sq_blob_tree_t *tree, sq_cluster_view_t *view, sq_blob_t *a, sq_blob_t *b,
                                  log_t *log, bool *equal) {
    TL_ASSERT(!sq_blob_test_flag(a, SQ_BLOB_FLAG_FILTERED), "Filter flag set [1].");
    TL_ASSERT(!sq_blob_test_flag(b, SQ_BLOB_FLAG_FILTERED), "Filter flag set [2].");
    *equal = false;
    // With different chunklet counts there is nothing to pair up, so the answer is "not equal"
    // without an error and without reading data.
    const uint64_t count = sq_blob_get_chunklet_count(a);
    if (count != sq_blob_get_chunklet_count(b))
        return nullptr;
    sq_blob_chunklet_t *one = sq_blob_chunklet_create(sq_blob_get_hash_width(a));
    sq_blob_chunklet_t *two = sq_blob_chunklet_create(sq_blob_get_hash_width(b));
    errstack_t *error = nullptr;
    bool same = true;
    // Stops at the first pair whose data differ or at the first error, since neither outcome can
    // change after that.
    for (uint64_t i = 0; i < count && same && error == nullptr; ++i) {
        error = sq_blob_get_chunklet(a, i, log, one);
        if (error == nullptr)
            error = sq_blob_get_chunklet(b, i, log, two);
        // Chunklets that are already the same need no data read. An error also takes this
        // `continue`, and the loop condition then ends the loop.
        if (error != nullptr || sq_blob_chunklet_same_chunklet(one, two))
            continue;
        bool data_equal = false;
        errstack_t *compared = sq_compare_chunklets(static_cast<int>(tree->signature), view, log, true,
                                                    sq_blob_chunklet_get_cluster(one),
                                                    sq_blob_chunklet_get_partial_hash(one),
                                                    sq_blob_chunklet_get_cluster(two),
                                                    sq_blob_chunklet_get_partial_hash(two), &data_equal);
        // Data that cannot be read prove no difference, so the pair is logged and skipped with
        // `same` still true. If three chunklets differ, one is unreadable and the other two agree,
        // the result is equal, and the caller reports a different instance rather than a
        // collision.
        if (code_is(compared, SQ_ERROR_CORRUPT)) {
            log_printf_error_stack(log, LOG_LEVEL_WARNING, compared, __FILE__, "", __LINE__,
                                   "Chunklet %llu of BLOB %s could not be compared.", static_cast<ull>(i),
                                   TagText(BlobTag(a).data(), tree->tag_width).text);
            es_destroy(compared);
            continue;
        }
        // `compared` may hold an error here; `data_equal` then does not matter, because the final
        // result requires `error` to be NULL.
        error = compared;
        same = data_equal;
    }
    sq_blob_chunklet_destroy(one);
    sq_blob_chunklet_destroy(two);
    *equal = error == nullptr && same;
    return error;
}

// Used when at least one of the two BLOBs is filtered; it never compares chunklet data. Under one
// tag, unequal lengths mean a collision whatever the comparison said, and with equal lengths the
// comparison decides between identical and different.
errstack_t *compare_filtered(sq_blob_t *blob, sq_blob_t *instance, log_t *log, uint32_t *outcome) {
    TL_ASSERT(sq_blob_test_flag(blob, SQ_BLOB_FLAG_FILTERED) || sq_blob_test_flag(instance, SQ_BLOB_FLAG_FILTERED),
              "BLOBS are NOT filtered.");
    bool identical = false;
    errstack_t *error = sq_blob_compare(blob, instance, log, &identical);
    if (error != nullptr)
        return error;
    if (sq_blob_get_length(blob) != sq_blob_get_length(instance))
        *outcome = SQ_BLOB_MATCH_COLLISION;
    else
        *outcome = identical ? SQ_BLOB_MATCH_IDENTICAL : SQ_BLOB_MATCH_DIFFERENT;
    return nullptr;
}

// Sorts a pair with the same tag into three outcomes. Unequal length or chunklet count is a
// collision; equal lists are identical; unequal lists are merely different as long as the data
// agree. For example, two BLOBs of length 1000 with 4 chunklets each, stored in different clusters
// but with the same bytes, come out as different, while one differing byte makes them a collision.
errstack_t *compare_unfiltered(sq_blob_tree_t *tree, sq_cluster_view_t *view, bool compare_data, sq_blob_t *blob,
                               sq_blob_t *instance, log_t *log, uint32_t *outcome) {
    TL_ASSERT(!sq_blob_test_flag(blob, SQ_BLOB_FLAG_FILTERED) && !sq_blob_test_flag(instance, SQ_BLOB_FLAG_FILTERED),
              "BLOB is filtered.");
    const bool alike = sq_blob_get_length(blob) == sq_blob_get_length(instance) &&
                       sq_blob_get_chunklet_count(blob) == sq_blob_get_chunklet_count(instance);
    bool identical = false;
    errstack_t *error = sq_blob_compare(blob, instance, log, &identical);
    if (error != nullptr)
        return error;
    // Starts as true so that, with `compare_data` off, unequal lists of like shape count as
    // different and not as a collision.
    bool data_agree = true;
    // The data are read only when they can change the outcome: an unlike shape is already a
    // collision, and identical lists need no proof.
    if (compare_data && alike && !identical)
        error = compare_chunklet_data(tree, view, blob, instance, log, &data_agree);
    if (error != nullptr)
        return error;
    if (alike && identical)
        *outcome = SQ_BLOB_MATCH_IDENTICAL;
    else if (alike && data_agree)
        *outcome = SQ_BLOB_MATCH_DIFFERENT;
    else
        *outcome = SQ_BLOB_MATCH_COLLISION;
    return nullptr;
}

// Saves `blob` as a new instance of its tag.
errstack_t *save_new(sq_blob_tree_t *tree, sq_blob_t *blob, log_t *log, uint32_t *recorded) {
    // A sequence is taken from the states only once per BLOB: `sq_blob_tree_prepare_blob` may
    // already have done so and marked it in `sequence_taken`. With `sequence_tags` set, none is
    // taken here.
    if (!tree->sequence_tags && blob->sequence_taken == 0)
        sq_blob_set_sequence_from_states(blob, tree->states);
    // A BLOB written ahead keeps its record whatever the save does.
    const bool fresh = blob->written == 0;
    // Cleared before the save so that a non-zero value afterwards stems from this save. A failed
    // save may report that nothing was recorded only if the BLOB was not written before, is not
    // written now and left no record behind; otherwise the state is unknown.
    blob->record_left = 0;
    errstack_t *error = sq_blob_save(blob, log);
    if (error == nullptr)
        *recorded = SQ_BLOB_RECORDED_NEW;
    else
        *recorded = fresh && blob->written == 0 && blob->record_left == 0 ? SQ_BLOB_RECORDED_NOTHING
                                                                          : SQ_BLOB_RECORDED_UNKNOWN;
    return error;
}

// Folds `blob` into its identical `instance`: both reference counts +1, then the new
// record goes.
errstack_t *fold_into(sq_blob_t *blob, sq_blob_t *instance, log_t *log, uint32_t *recorded) {
    // Both counts must be exactly 1, because the instance gains exactly one reference of each kind
    // for the record that is about to go. Any other count would lose or invent references.
    const uint32_t references = sq_blob_get_reference_count(blob);
    const uint32_t chunklet_references = sq_blob_get_chunklet_reference_count(blob);
    TL_ASSERT(references == 1, "Unexpected BLOB reference count: %u.", references);
    TL_ASSERT(references == chunklet_references,
              "BLOB reference count is not same as chunklet reference count. BLOB reference count is %u, chunklet "
              "reference count is %u.",
              references, chunklet_references);
    sq_blob_add_references(instance, log, 1, 1);
    // The flag is copied in both directions: a flagged BLOB marks the instance, and an unflagged
    // one clears the mark on it.
    sq_blob_set_flag(instance, log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT,
                     sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    // The raised count is saved before the new record is deleted. In the reverse order, a failure
    // in between would leave the caller's reference in neither record.
    errstack_t *error = sq_blob_save(instance, log);
    if (error != nullptr) {
        // Written in part or not synced: the heap writes its failed ranges again, so
        // the new count may still reach the disk.
        *recorded = SQ_BLOB_RECORDED_UNKNOWN;
        return error;
    }
    *recorded = SQ_BLOB_RECORDED_FOLDED;
    // The fold already counts as done, so an error from this delete is returned while `recorded`
    // stays at folded. Callers must look at both.
    return sq_blob_delete(blob, log);
}

}  // namespace

// ---- New BLOB -------------------------------------------------------------------------------

errstack_t *sq_blob_tree_new_blob(sq_blob_tree_t *tree, log_t *log, uint64_t hash_width, bool non_linear,
                                  sq_blob_t **blob) {
    sq_blob_tree_check(tree);
    *blob = nullptr;
    sq_blob_bplus_tree_t *home = nullptr;
    {
        tl_mutex_hold hold(tree->mutex);
        const uint32_t n = tree->attached;
        // Pass 0 passes over sub-trees that are being scanned, and pass 1 accepts them when
        // nothing else is left. With fewer than two sub-trees pass 0 has no choice to offer and is
        // skipped. With three sub-trees, slot 0 out of service, slot 1 scanned and slot 2 idle,
        // pass 0 picks slot 2; were slot 2 marked for defragmentation, pass 1 would pick slot 1.
        for (int pass = n >= 2 ? 0 : 1; pass < 2 && home == nullptr; ++pass) {
            for (uint32_t i = 0; i < n && home == nullptr; ++i) {
                sq_blob_bplus_tree_t *sub_tree = tree->slots[i];
                // These conditions hold in both passes: a sub-tree that is unusable or marked for
                // defragmentation takes no new BLOB, even if that leaves none.
                if (sub_tree == nullptr || !sq_blob_bplus_tree_is_usable(sub_tree) || tree->defrag_marks[i] != 0)
                    continue;
                if (pass == 0 && sq_blob_bplus_tree_is_scanned(sub_tree))
                    continue;
                home = sub_tree;
            }
        }
    }
    // Reached when both passes found nothing, which includes a tree without attached sub-trees.
    // `home` is used after the mutex is released, which works because sub-trees are not removed
    // while the tree is open.
    if (home == nullptr)
        return es_create(SQ_ERROR_UNAVAILABLE, "BLOB tree out of service.");
    *blob = sq_blob_create_new(tree->settings, tree->statistics, log, tree->space, home, hash_width, non_linear);
    return nullptr;
}

// ---- Store ----------------------------------------------------------------------------------

errstack_t *sq_blob_tree_match_instances(sq_blob_tree_t *tree, sq_cluster_view_t *view, bool compare_data,
                                         sq_blob_t *blob, uint32_t lock_type, log_t *log, uint32_t *outcome,
                                         sq_blob_t **instance) {
    sq_blob_tree_check(tree);
    *outcome = SQ_BLOB_MATCH_NONE;
    *instance = nullptr;
    // A limit of 0 turns the comparison off, so the outcome is "none" whatever the tree holds. A
    // negative limit means no limit, since the check in the loop only applies to values above 0.
    const int64_t limit = sq_settings_get_integer(tree->settings, SQ_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE);
    if (limit == 0)
        return nullptr;
    const BlobTag own(blob);
    const uint8_t *tag = own.data();
    // The iterator gets `lock_type` and so locks for the instances it hands out; the instance
    // returned to the caller is the caller's to destroy.
    sq_blob_iterator_t *it = sq_blob_tree_iterate_tag_partial(tree, tag, lock_type, SQ_BLOB_ITERATOR_BACKWARD);
    uint32_t result = SQ_BLOB_MATCH_NONE;
    int64_t examined = 0;
    sq_blob_t *current = nullptr;
    errstack_t *error = sq_blob_iterator_next(it, log, &current);
    // Walks until an instance settles the matter. A collision, or an identical instance still in
    // service, ends the loop with `current` kept for the caller; a different one is destroyed and
    // the next taken. With a limit of 2 and two different instances, the loop ends with the
    // outcome "different" and no instance.
    while (error == nullptr && current != nullptr) {
        ++examined;
        bool go_on = true;
        if (!sq_blob_sub_tree_is_corrupt(current)) {
            uint32_t compared = 0;
            errstack_t *failed = sq_blob_test_flag(blob, SQ_BLOB_FLAG_FILTERED) ||
                                         sq_blob_test_flag(current, SQ_BLOB_FLAG_FILTERED)
                                     ? compare_filtered(blob, current, log, &compared)
                                     : compare_unfiltered(tree, view, compare_data, blob, current, log, &compared);
            // A corrupt instance cannot be folded into, but it shows that the tag exists, so it
            // counts as different and the walk goes on.
            if (code_is(failed, SQ_ERROR_CORRUPT)) {
                log_printf_error_stack(log, LOG_LEVEL_WARNING, failed, __FILE__, "", __LINE__,
                                       "An instance of BLOB %s is corrupt.", TagText(tag, tree->tag_width).text);
                es_destroy(failed);
                result = SQ_BLOB_MATCH_DIFFERENT;
            } else if (code_is(failed, SQ_ERROR_UNAVAILABLE)) {
                // The sub-tree went out of service during the comparison: the instance is skipped
                // and `result` keeps its earlier value.
                es_destroy(failed);
            } else if (failed != nullptr) {
                sq_blob_destroy(current);
                sq_blob_iterator_destroy(it);
                return failed;
            } else {
                result = compared;
                // An identical instance whose sub-tree went out of service meanwhile is
                // passed over.
                go_on = compared == SQ_BLOB_MATCH_DIFFERENT ||
                        (compared == SQ_BLOB_MATCH_IDENTICAL && sq_blob_sub_tree_is_corrupt(current));
            }
        } else {
            // An instance in a sub-tree out of service is not compared. The walk goes past it only
            // if an earlier instance was found different; otherwise it ends here with the result
            // so far and this instance.
            go_on = result == SQ_BLOB_MATCH_DIFFERENT;
        }
        if (!go_on)
            break;
        sq_blob_destroy(current);
        current = nullptr;
        if (limit > 0 && examined >= limit)
            break;  // no further instance is taken (nor locked) once the limit is reached
        error = sq_blob_iterator_next(it, log, &current);
    }
    sq_blob_iterator_destroy(it);
    // When the walk itself meets a sub-tree out of service, earlier findings are dropped and the
    // outcome is "none" without an instance. The store then saves a new instance instead of
    // failing.
    if (code_is(error, SQ_ERROR_UNAVAILABLE)) {
        es_destroy(error);
        *outcome = SQ_BLOB_MATCH_NONE;
        if (current != nullptr)
            sq_blob_destroy(current);
        return nullptr;
    }
    if (error != nullptr) {
        if (current != nullptr)
            sq_blob_destroy(current);
        return error;
    }
    *outcome = result;
    *instance = current;
    return nullptr;
}

// For callers that need only the error; what became of the record is discarded.
errstack_t *sq_blob_tree_store_blob(sq_blob_tree_t *tree, sq_cluster_view_t *view, bool compare_data, sq_blob_t *blob,
                                    uint32_t lock_type, log_t *log) {
    uint32_t recorded = SQ_BLOB_RECORDED_NOTHING;
    return sq_blob_tree_record_blob(tree, view, compare_data, blob, lock_type, log, &recorded);
}

errstack_t *sq_blob_tree_record_blob(sq_blob_tree_t *tree, sq_cluster_view_t *view, bool compare_data,
                                     sq_blob_t *blob, uint32_t lock_type, log_t *log, uint32_t *recorded) {
    sq_blob_tree_check(tree);
    // The walk, the comparison and the save or fold must be one step for this tag. With a weaker
    // lock, two writers could both find no match or raise the same reference count at once.
    TL_ASSERT(lock_type == SQ_BLOB_LOCK_WRITE, "Incorrect BLOB lock.");
    *recorded = blob->written != 0 ? SQ_BLOB_RECORDED_UNKNOWN : SQ_BLOB_RECORDED_NOTHING;
    uint32_t outcome = 0;
    sq_blob_t *instance = nullptr;
    // `recorded` is already set for the early return below: a BLOB written ahead may have a record
    // on disk although the match failed.
    errstack_t *error = sq_blob_tree_match_instances(tree, view, compare_data, blob, lock_type, log, &outcome, &instance);
    if (error != nullptr) {
        TL_ASSERT(instance == nullptr, "Cannot have BLOB with error stack.");
        return error;
    }
    // References are added only to an instance whose list was compared and found
    // identical in a sub-tree in service; anything else is stored as a new instance.
    if (outcome == SQ_BLOB_MATCH_IDENTICAL &&
        (instance == nullptr || sq_blob_sub_tree_is_corrupt(instance) ||
         sq_blob_test_flag(instance, SQ_BLOB_FLAG_REFERENCES_REQUIRED)))
        outcome = SQ_BLOB_MATCH_DIFFERENT;
    // With `sequence_tags` set a tag is expected to be new, so an existing instance is an error
    // even if it is identical. The BLOB is then deleted, and an error of that delete is dropped in
    // favour of the collision.
    if (tree->sequence_tags) {
        if (outcome == SQ_BLOB_MATCH_NONE) {
            error = save_new(tree, blob, log, recorded);
        } else {
            error = es_create(SQ_ERROR_STORE_INTERNAL, "BLOB tag collision.");
            *recorded = SQ_BLOB_RECORDED_NOTHING;
            sq_blob_bplus_tree_drop_error(sq_blob_delete(blob, log));
        }
    } else {
        switch (outcome) {
        case SQ_BLOB_MATCH_DIFFERENT:
            log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__,
                       "Storing BLOB %s: Tag exists in the BLOB tree, but no BLOB with a matching chunklet list was "
                       "found.",
                       TagText(BlobTag(blob).data(), tree->tag_width).text);
            [[fallthrough]];
        case SQ_BLOB_MATCH_NONE:
            error = save_new(tree, blob, log, recorded);
            break;
        case SQ_BLOB_MATCH_IDENTICAL:
            error = fold_into(blob, instance, log, recorded);
            break;
        // Only a collision is left here: the same tag stands for different content. The BLOB is
        // neither saved nor folded; it is counted in the statistics and deleted, and the caller
        // gets the error.
        default:
            error = es_create(SQ_ERROR_HASH_COLLISION, "BLOB hash collision.");
            *recorded = SQ_BLOB_RECORDED_NOTHING;
            sq_statistics_add(tree->statistics, log, SQ_STAT_BLOB_HASH_COLLISION_COUNT, 1);
            error = es_keep_first(error, sq_blob_delete(blob, log));
            break;
        }
    }
    // Destroyed only now because `fold_into` and the checks above still use it.
    if (instance != nullptr)
        sq_blob_destroy(instance);
    return error;
}

// Writes the record ahead if the tag has no instance yet. Returns true only when an instance
// exists; false covers a BLOB written ahead, one that cannot be, and every failure. The look is
// taken without a lock, so it is only a hint: `sq_blob_tree_record_blob` decides again under the
// write lock.
bool sq_blob_tree_prepare_blob(sq_blob_tree_t *tree, sq_blob_t *blob, log_t *log) {
    sq_blob_tree_check(tree);
    if (tree->sequence_tags || blob->written || blob->prepared != nullptr)
        return false;
    const BlobTag own(blob);
    sq_blob_iterator_t *it =
        sq_blob_tree_iterate_tag_partial(tree, own.data(), SQ_BLOB_LOCK_UNLOCKED, SQ_BLOB_ITERATOR_FORWARD);
    sq_blob_header_t *header = nullptr;
    uint64_t order = 0;
    errstack_t *error = sq_blob_iterator_next_header(it, log, &header, &order);
    sq_blob_iterator_destroy(it);
    // An error makes both values false: the tag is then neither known to be new, so nothing is
    // written, nor reported as existing.
    const bool fresh = error == nullptr && header == nullptr;
    const bool existing = error == nullptr && header != nullptr;
    sq_blob_bplus_tree_drop_error(error);
    if (header != nullptr)
        sq_blob_header_destroy(header);
    if (!fresh)
        return existing;
    if (blob->sequence_taken == 0) {
        sq_blob_set_sequence_from_states(blob, tree->states);
        // Marks the sequence as taken, so that `save_new` does not draw a second one for the same
        // BLOB.
        blob->sequence_taken = 1;
    }
    error = sq_blob_prepare_first_write(blob, log);
    // A failure here is logged and not returned, because the later regular store still saves the
    // BLOB and reports its own errors.
    if (error != nullptr) {
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "Storing BLOB %s ahead failed: %s",
                   TagText(own.data(), tree->tag_width).text, es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
    }
    return false;
}

// ---- Find -----------------------------------------------------------------------------------

errstack_t *sq_blob_tree_find_best_header(sq_blob_tree_t *tree, const void *tag, bool wanted, uint32_t completeness,
                                          log_t *log, bool *mismatch, uint32_t *sub_tree, sq_blob_header_t **header,
                                          sq_blob_store_t **store) {
    sq_blob_tree_check(tree);
    *mismatch = false;
    *sub_tree = 0;
    *header = nullptr;
    if (store != nullptr)
        *store = nullptr;
    // Only SQ_BLOB_FIND_PARTIAL uses the partial walk. The iterator takes no tag lock, so a caller
    // that needs the result to stay true must hold the lock itself.
    sq_blob_iterator_t *it =
        completeness == SQ_BLOB_FIND_PARTIAL
            ? sq_blob_tree_iterate_tag_partial(tree, tag, SQ_BLOB_LOCK_UNLOCKED, SQ_BLOB_ITERATOR_FORWARD)
            : sq_blob_tree_iterate_tag(tree, tag, SQ_BLOB_LOCK_UNLOCKED, SQ_BLOB_ITERATOR_FORWARD);
    auto flagged = [](const sq_blob_header_t *h) {
        return sq_blob_header_test_flag(h, SQ_BLOB_FLAG_POSSIBLY_CORRUPT);
    };
    uint32_t slot = 0;
    sq_blob_header_t *best = nullptr;
    sq_blob_store_t *best_store = nullptr;
    errstack_t *error = sq_blob_iterator_next_entry(it, log, &slot, &best, store != nullptr ? &best_store : nullptr);
    bool best_corrupt = best != nullptr && sq_blob_tree_sub_tree_is_corrupt(tree, slot);
    // The first entry with the wanted flag state in a sub-tree in service ends the search; until
    // then, each further entry competes with the best one so far.
    while (error == nullptr && best != nullptr && (flagged(best) != wanted || best_corrupt)) {
        uint32_t candidate_slot = 0;
        sq_blob_header_t *candidate = nullptr;
        sq_blob_store_t *candidate_store = nullptr;
        error = sq_blob_iterator_next_entry(it, log, &candidate_slot, &candidate,
                                            store != nullptr ? &candidate_store : nullptr);
        if (candidate == nullptr)
            break;
        const bool candidate_corrupt = sq_blob_tree_sub_tree_is_corrupt(tree, candidate_slot);
        // The candidate wins if it has the wanted flag state and the best has not, or if it is in
        // service and the best is not; either gain is enough. With `wanted` false, a flagged first
        // entry in service loses to a clean second one, the loop stops and `mismatch` is false. If
        // every entry is flagged, the first in service is returned with `mismatch` true.
        const bool keep = (flagged(best) == wanted || flagged(candidate) != wanted) && (!best_corrupt || candidate_corrupt);
        if (keep) {
            release_entry(candidate, candidate_store);
        } else {
            release_entry(best, best_store);
            best = candidate;
            best_store = candidate_store;
            slot = candidate_slot;
            best_corrupt = candidate_corrupt;
        }
    }
    sq_blob_iterator_destroy(it);
    if (error != nullptr) {
        // A partial find settles for the best entry seen before a sub-tree was found out of
        // service. A complete find must not, as a better entry may be in the part not read.
        if (best != nullptr && completeness == SQ_BLOB_FIND_PARTIAL && code_is(error, SQ_ERROR_UNAVAILABLE)) {
            es_destroy(error);
            error = nullptr;
        } else {
            release_entry(best, best_store);
            return error;
        }
    }
    if (best != nullptr) {
        *mismatch = flagged(best) != wanted;
        *sub_tree = slot;
        *header = best;
        if (store != nullptr)
            *store = best_store;
    }
    return nullptr;
}

errstack_t *sq_blob_tree_find_blob(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type, bool wanted,
                                   uint32_t completeness, log_t *log, bool *mismatch, sq_blob_t **blob) {
    sq_blob_tree_check(tree);
    *blob = nullptr;
    const uint64_t start = tl_metrics_now();
    // Protected before the search, so that with a lock the entry found cannot change before it is
    // opened. The search itself therefore walks without a lock.
    sq_blob_record_t *record = protect(tree, tag, lock_type);
    uint32_t slot = 0;
    sq_blob_header_t *header = nullptr;
    sq_blob_store_t *store = nullptr;
    errstack_t *error =
        sq_blob_tree_find_best_header(tree, tag, wanted, completeness, log, mismatch, &slot, &header, &store);
    // A store is returned only on success, so `error` is NULL here. The opened BLOB takes over
    // record, lock, header and store, and nothing is released. If nothing was found, `error` may
    // be NULL as well, so callers must check `*blob`.
    if (store != nullptr) {
        *blob = sq_blob_open(tree->settings, tree->statistics, tree->space, record, lock_type,
                             sq_blob_tree_get_sub_tree(tree, slot), header, store);
    } else {
        unprotect(tree, tag, record, lock_type);
    }
    tl_metrics_record_since(SQ_BLOB_TREE_FIND_METRIC, start);
    return error;
}

errstack_t *sq_blob_tree_find_header(sq_blob_tree_t *tree, const void *tag, bool wanted, uint32_t completeness,
                                     log_t *log, bool *mismatch, uint32_t *sub_tree, sq_blob_header_t **header) {
    TL_ASSERT(tag != nullptr, "NULL BLOB tag.");
    TL_ASSERT(header != nullptr, "NULL BLOB header handle.");
    // Passing NULL for the store makes the walk read headers only. The tag is neither referenced
    // nor locked here.
    return sq_blob_tree_find_best_header(tree, tag, wanted, completeness, log, mismatch, sub_tree, header, nullptr);
}

// Finds one exact instance, known by its sub-tree and its store address, where
// `sq_blob_tree_find_blob` would choose among all. Unlike that function, it reports a missing
// instance as an error.
errstack_t *sq_blob_tree_find_blob_by_order(sq_blob_tree_t *tree, const void *tag, uint64_t order, uint32_t index,
                                            uint32_t lock_type, log_t *log, sq_blob_t **blob) {
    sq_blob_tree_check(tree);
    *blob = nullptr;
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(tree, index);
    if (sub_tree == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #47796058");
    sq_blob_record_t *record = protect(tree, tag, lock_type);
    block_t key{};
    // The key block takes a non-const pointer, hence the cast; it refers to the caller's tag,
    // which must outlive the iterator.
    block_init(&key, const_cast<void *>(tag), tree->tag_width);
    sq_blob_bplus_tree_iterator_t *it = nullptr;
    errstack_t *error = sq_blob_bplus_tree_iterator_create(sub_tree, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log, &it);
    sq_blob_store_t *found = nullptr;
    while (error == nullptr && found == nullptr && !sq_blob_bplus_tree_iterator_at_end(it)) {
        sq_blob_store_t *store = nullptr;
        error = sq_blob_bplus_tree_iterator_open_store(it, log, &store);
        if (error != nullptr)
            break;
        // Several instances can share the key, so each store is opened to compare its address;
        // those that do not match are closed at once.
        if (sq_blob_store_get_address(store) == order)
            found = store;
        else
            sq_blob_store_close(store);
        if (found == nullptr)
            error = sq_blob_bplus_tree_iterator_next(it, log);
    }
    if (it != nullptr)
        sq_blob_bplus_tree_iterator_destroy(it);
    // As in `sq_blob_tree_find_blob`, the BLOB takes over the record with its lock, so `unprotect`
    // must not run on this path.
    if (found != nullptr) {
        *blob = sq_blob_open(tree->settings, tree->statistics, tree->space, record, lock_type, sub_tree,
                             sq_blob_store_copy_header(found), found);
        return nullptr;
    }
    unprotect(tree, tag, record, lock_type);
    if (error == nullptr)
        error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the strathom.", TagText(tag, tree->tag_width).text);
    return error;
}

// ---- Query and delete -----------------------------------------------------------------------

errstack_t *sq_blob_tree_query_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type, log_t *log,
                                   sq_blob_tree_query_t *result) {
    sq_blob_tree_check(tree);
    *result = sq_blob_tree_query_t{};
    sq_statistics_add(tree->statistics, log, SQ_STAT_OP_QUERY_BLOB_COUNT, 1);
    // A negative setting turns into a huge unsigned number, so the cap below has no practical
    // effect.
    const uint64_t tenure =
        static_cast<uint64_t>(sq_settings_get_integer(tree->settings, SQ_SETTINGS_BLOB_TENURE_THRESHOLD));
    sq_blob_record_t *record = protect(tree, tag, lock_type);
    // Walks unlocked because `protect` already holds the tag with the caller's lock type.
    sq_blob_iterator_t *it = sq_blob_tree_iterate_tag(tree, tag, SQ_BLOB_LOCK_UNLOCKED, SQ_BLOB_ITERATOR_FORWARD);
    sq_blob_tree_query_t q{};
    bool have_statistics = true, have_clean = false, have_flagged = false;
    uint32_t clean_flags = 0, flagged_flags = 0;
    uint64_t instances = 0;
    errstack_t *error = nullptr;
    for (;;) {
        sq_blob_header_t *header = nullptr;
        uint64_t order = UINT64_MAX;
        error = sq_blob_iterator_next_header(it, log, &header, &order);
        if (error != nullptr || header == nullptr)
            break;
        // Store order and length come from the first instance only; the later ones add references,
        // cluster statistics and flags.
        if (instances++ == 0) {
            q.store_order = order;
            q.length = sq_blob_header_get_length(header);
        }
        q.exists = true;
        q.references += sq_blob_header_get_blob_references(header);
        // Capped after each instance, not once at the end. With a threshold of 100, instances of
        // 60 and 70 references give 100, not 130.
        if (q.references > tenure)
            q.references = tenure;
        const uint32_t unique = sq_blob_header_get_unique_clusters(header);
        const uint32_t lowest = sq_blob_header_get_lowest_cluster(header);
        const uint32_t highest = sq_blob_header_get_highest_cluster(header);
        // One instance with a zero in any of the three values makes the statistics useless for the
        // whole tag, and all three are reported as 0.
        if (have_statistics && (unique == 0 || lowest == 0 || highest == 0))
            have_statistics = false;
        if (have_statistics) {
            q.unique_clusters = unique > q.unique_clusters ? unique : q.unique_clusters;
            // A 0 in `lowest_cluster` means "not set yet", which is unambiguous because instances
            // with a lowest cluster of 0 never get here. Clusters 40 to 90 and 25 to 60 merge into
            // 25 to 90.
            q.lowest_cluster = q.lowest_cluster == 0 || lowest < q.lowest_cluster ? lowest : q.lowest_cluster;
            q.highest_cluster = highest > q.highest_cluster ? highest : q.highest_cluster;
        }
        const uint32_t flags = sq_blob_header_get_flags(header);
        if ((flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) == 0 && !have_clean) {
            have_clean = true;
            clean_flags = flags;
        } else if ((flags & SQ_BLOB_FLAG_POSSIBLY_CORRUPT) != 0 && !have_flagged) {
            have_flagged = true;
            flagged_flags = flags;
        }
        sq_blob_header_destroy(header);
    }
    sq_blob_iterator_destroy(it);
    unprotect(tree, tag, record, lock_type);
    TL_ASSERT((q.references == 0) == (instances == 0), "Inconsistent reference count sum/flags combination.");
    if (error != nullptr) {
        es_push(error, "Error querying BLOB %s.", TagText(tag, tree->tag_width).text);
        return error;
    }
    if (q.references > 0) {
        // The first instance not flagged as possibly corrupt supplies the flags, so a tag with one
        // clean instance is reported clean; a flagged one counts only if there is no other.
        q.flags = have_clean ? clean_flags : flagged_flags;
        if (!have_statistics)
            q.unique_clusters = q.lowest_cluster = q.highest_cluster = 0;
        *result = q;
    }
    return nullptr;
}

errstack_t *sq_blob_tree_delete_blob(sq_blob_tree_t *tree, sq_blob_t *blob, log_t *log) {
    sq_blob_tree_check(tree);
    const uint64_t start = tl_metrics_now();
    bool refused = false;
    {
        tl_mutex_hold hold(tree->mutex);
        // Fewer available than attached means that some sub-tree is out of service; an open tree
        // then refuses every delete, also for BLOBs in healthy sub-trees. The counts are read
        // under the mutex, which is released before the delete because that may call into a
        // sub-tree.
        refused = tree->open && tree->available < tree->attached;
    }
    errstack_t *error = refused ? es_create(SQ_ERROR_UNAVAILABLE, "BLOB tree out of service.") : sq_blob_delete(blob, log);
    tl_metrics_record_since(SQ_BLOB_TREE_DELETE_METRIC, start);
    return error;
}
