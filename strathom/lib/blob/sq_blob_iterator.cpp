/*
 * Merges the sorted iterators of a BLOB tree's sub-trees into one walk by tag, or walks a given
 * list of tags, and hands out BLOBs, headers or raw entries. A merged step opens sub-trees not yet
 * covered, chooses the sub-tree whose tag comes first, reads its entry, advances that sub-tree and
 * then applies the mode's filter. The iterator's current tag links the steps: it is the start key
 * for sub-trees opened later and the key under which a record is locked and released. A complete
 * walk returns an "unavailable" error when a sub-tree cannot be read or the tree's corruption
 * epoch has moved, while a partial walk passes over the gap and reports it only at its end.
 */
#include "blob/sq_blob_iterator.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_space.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_master_journal.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "platform/plat_os.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_blob_iterator";

namespace {

bool partial(const sq_blob_iterator_t *it) { return it->completeness == SQ_BLOB_ITERATOR_PARTIAL; }

// Accepts NULL, so callers can test the result of a call directly without first checking that it
// failed.
bool is_again(const errstack_t *error) { return error != nullptr && es_get_code(error) == SQ_ERROR_UNAVAILABLE; }

// Returns a buffer the caller must free. With NULL `from` it is zero-filled, and a width of 0
// still allocates one byte. Copying means the start tag given by a caller need not outlive the
// iterator.
uint8_t *tag_buffer(uint64_t width, const void *from) {
    auto *buffer = static_cast<uint8_t *>(mem_alloc(width == 0 ? 1 : width));
    if (from != nullptr)
        memcpy(buffer, from, width);
    else
        memset(buffer, 0, width == 0 ? 1 : width);
    return buffer;
}

errstack_t *unavailable() { return es_create(SQ_ERROR_UNAVAILABLE, "BLOB tree is temporarily unavailable."); }

// Whether the header passes the mode's filter.
bool accepts(const sq_blob_iterator_t *it, const sq_blob_header_t *header) {
    // Both counts must be above zero. An entry with 1 BLOB reference and 0 chunklet references is
    // unreferenced, so only the unreferenced mode returns it.
    const bool referenced =
        sq_blob_header_get_blob_references(header) != 0 && sq_blob_header_get_chunklet_references(header) != 0;
    if (it->mode == SQ_BLOB_ITERATOR_UNREFERENCED)
        return !referenced;
    if (!referenced)
        return false;
    const bool unfinished = sq_blob_header_test_flag(header, SQ_BLOB_FLAG_CANCELLED) ||
                            sq_blob_header_test_flag(header, SQ_BLOB_FLAG_PARTIAL);
    // The flagged mode looks at its own flag alone and may return cancelled or partial BLOBs. The
    // modes under `default` leave those out.
    switch (it->mode) {
    case SQ_BLOB_ITERATOR_UNFINISHED:
        return unfinished;
    case SQ_BLOB_ITERATOR_FLAGGED:
        return sq_blob_header_test_flag(header, it->flag) == it->flag_value;
    default:
        return !unfinished;
    }
}

// Goes over all the slots, not just the `opened` ones, because a failed open stops before its slot
// is counted. Resetting `opened` makes the next step open every sub-tree again from the current
// tag.
void close_sub_tree_iterators(sq_blob_iterator_t *it) {
    for (uint32_t i = 0; i < it->slot_count; ++i) {
        if (it->iterators[i] != nullptr)
            sq_blob_bplus_tree_iterator_destroy(it->iterators[i]);
        it->iterators[i] = nullptr;
    }
    it->opened = 0;
}

// Runs at the start of each merged step and resumes at `opened`, so sub-trees attached during the
// walk join it. With 3 attached, the first call opens slots 0 to 2; if a fourth is attached later,
// the next call opens only slot 3, from the tag the walk has reached.
errstack_t *open_sub_trees(sq_blob_iterator_t *it, log_t *log) {
    TL_ASSERT(it->mode != SQ_BLOB_ITERATOR_LISTED, "Iterator mode not supported.");
    // These two modes look for one key, the tag stored at creation, while the others use it as the
    // point to start from.
    const bool exact = it->mode == SQ_BLOB_ITERATOR_UNFINISHED || it->mode == SQ_BLOB_ITERATOR_ONE_TAG;
    const uint32_t style = exact ? SQ_BLOB_BPLUS_TREE_ITERATE_KEY : SQ_BLOB_BPLUS_TREE_ITERATE_ALL;
    TL_ASSERT(it->direction == SQ_BLOB_ITERATOR_FORWARD || it->direction == SQ_BLOB_ITERATOR_BACKWARD,
              "Invalid iterator direction.");
    sq_blob_tree_t *tree = it->tree;
    // Sized once by the tree's maximum, so slots attached later fit without reallocation. This
    // relies on `attached` never exceeding `maximum`. The zero fill matters, since a NULL slot
    // means "no iterator here".
    if (it->iterators == nullptr) {
        it->slot_count = tree->maximum;
        it->iterators = static_cast<sq_blob_bplus_tree_iterator_t **>(
            mem_alloc(sizeof(sq_blob_bplus_tree_iterator_t *) * it->slot_count));
        memset(it->iterators, 0, sizeof(sq_blob_bplus_tree_iterator_t *) * it->slot_count);
    }
    errstack_t *error = nullptr;
    tl_mutex_lock(tree->mutex);
    // `attached` is read again under the mutex on every pass, because the mutex is dropped inside
    // the loop and the count may change meanwhile.
    while (error == nullptr && it->opened < tree->attached) {
        const uint32_t index = it->opened;
        sq_blob_bplus_tree_t *sub_tree = tree->slots[index];
        if (sub_tree != nullptr) {
            // Creating an iterator can run into corruption, and the handler for that takes the
            // tree mutex itself. Holding it here would deadlock.
            tl_mutex_unlock(tree->mutex);
            block_t key{};
            block_init(&key, it->current_tag, it->tag_width);
            error = sq_blob_bplus_tree_iterator_create(sub_tree, style, it->direction == SQ_BLOB_ITERATOR_BACKWARD,
                                                       &key, log, &it->iterators[index]);
            // A partial walk goes on without this sub-tree. The slot is still counted as opened,
            // so it is not tried again on the next step, and its missing iterator makes the
            // completeness check fail at the end.
            if (is_again(error) && partial(it)) {
                es_destroy(error);
                error = nullptr;
            }
            tl_mutex_lock(tree->mutex);
        }
        // An empty slot is counted too, with its iterator left NULL. A complete walk then stops at
        // it as unreadable instead of silently missing its entries.
        if (error == nullptr)
            ++it->opened;
    }
    tl_mutex_unlock(tree->mutex);
    // One failure closes the sub-trees that did open as well, so a later call starts from a
    // consistent state and not from half a set.
    if (error != nullptr) {
        TL_ASSERT(!is_again(error) || !partial(it),
                  "Error stack must be NULL or can only contain SQ_ERROR_AGAIN if a complete set of BLOBs has been "
                  "requested.");
        close_sub_tree_iterators(it);
    }
    return error;
}

bool unreadable(const sq_blob_bplus_tree_iterator_t *sub) {
    return sub == nullptr || sq_blob_bplus_tree_iterator_sub_tree_is_corrupt(sub) ||
           sq_blob_bplus_tree_iterator_saw_corruption(sub);
}

// The slot whose current tag comes first, or -1.
int64_t choose_sub_tree(sq_blob_iterator_t *it) {
    // One round of a k-way merge. Going forward with tags 05, 03 and 03 in slots 0, 1 and 2, slot
    // 1 replaces slot 0 and slot 2 does not replace slot 1, so the result is 1. `best_tag` ends up
    // holding the winner's tag.
    int64_t best = -1;
    for (uint32_t i = 0; i < it->opened; ++i) {
        sq_blob_bplus_tree_iterator_t *sub = it->iterators[i];
        // In a complete walk a single unreadable sub-tree ends the merge, as its next tag might
        // have come first. The caller sees the same -1 as at the end of the walk, and the
        // completeness check tells the two apart.
        if (!partial(it) && unreadable(sub))
            return -1;
        if (sub == nullptr || sq_blob_bplus_tree_iterator_at_end(sub) ||
            sq_blob_bplus_tree_iterator_saw_corruption(sub))
            continue;
        const block_t *key = sq_blob_bplus_tree_iterator_get_key(sub);
        if (best >= 0) {
            // The comparison is strict, so equal tags go to the lowest slot in both directions.
            const int order = sq_blob_tag_compare_bytes(key->address, it->best_tag, it->tag_width);
            const bool better = it->direction == SQ_BLOB_ITERATOR_FORWARD ? order < 0 : order > 0;
            if (!better)
                continue;
        }
        best = i;
        memcpy(it->best_tag, key->address, it->tag_width);
    }
    return best;
}

// Unlocking and releasing both pass `current_tag`, so this must run before that buffer is
// overwritten or freed. Does nothing when no record is held, which is also the case after a BLOB
// has taken it over.
void release_protection(sq_blob_iterator_t *it) {
    if (it->protected_record == nullptr)
        return;
    sq_blob_space_t *space = it->tree->space;
    if (it->lock_type != SQ_BLOB_LOCK_UNLOCKED)
        sq_blob_space_unlock(space, it->protected_record, it->current_tag, it->lock_type);
    sq_blob_space_release(space, it->protected_record, it->current_tag);
    it->protected_record = nullptr;
}

// Protects the chosen entry's tag; `*moved`: the sub-tree iterator's position moved
// while the thread waited for the lock.
errstack_t *protect_current(sq_blob_iterator_t *it, sq_blob_bplus_tree_iterator_t *sub, log_t *log, bool *moved) {
    *moved = false;
    const block_t *key = sq_blob_bplus_tree_iterator_get_key(sub);
    // Several entries in a row can share a tag, for example after the filter rejected one. The
    // reference and lock already held then stay valid, and the early return avoids locking the
    // same record twice.
    const bool same = sq_blob_tag_bytes_equal(key->address, it->current_tag, it->tag_width);
    if (!same)
        release_protection(it);
    else if (it->protected_record != nullptr)
        return nullptr;
    memcpy(it->current_tag, key->address, it->tag_width);
    sq_blob_space_t *space = it->tree->space;
    it->protected_record = sq_blob_space_reference(space, it->current_tag);
    // This may block, and other threads can change the tree in the meantime. What the iterator
    // showed before the wait can't be relied on until it has been refreshed below.
    if (it->lock_type != SQ_BLOB_LOCK_UNLOCKED)
        sq_blob_space_lock(space, it->protected_record, it->current_tag, it->lock_type);
    // The serial is compared along with the tag because another instance with the same tag may now
    // stand at this position. Reaching the end counts as moved too. The protection is kept in each
    // case, so if the same tag is chosen again the caller goes straight on to reading.
    const uint32_t serial = sq_blob_bplus_tree_iterator_get_serial(sub);
    errstack_t *error = sq_blob_bplus_tree_iterator_refresh(sub, log);
    if (error == nullptr && !sq_blob_bplus_tree_iterator_at_end(sub)) {
        const block_t *now = sq_blob_bplus_tree_iterator_get_key(sub);
        *moved = !sq_blob_tag_bytes_equal(now->address, it->current_tag, it->tag_width) ||
                 sq_blob_bplus_tree_iterator_get_serial(sub) != serial;
    } else if (error == nullptr) {
        *moved = true;
    }
    return error;
}

// Advances every sub-tree iterator past `tag` (mode 4).
errstack_t *skip_tag(sq_blob_iterator_t *it, const uint8_t *tag, log_t *log) {
    // All sub-trees are advanced, as instances of one tag can lie in several of them. The sub-tree
    // that gave the entry has already moved one step, but it may hold further instances.
    errstack_t *first = nullptr;
    for (uint32_t i = 0; i < it->opened; ++i) {
        sq_blob_bplus_tree_iterator_t *sub = it->iterators[i];
        while (sub != nullptr && !sq_blob_bplus_tree_iterator_at_end(sub) &&
               sq_blob_tag_bytes_equal(sq_blob_bplus_tree_iterator_get_key(sub)->address, tag, it->tag_width)) {
            // After a failure the loop leaves this sub-tree, since its position can't be trusted
            // to have changed, but still advances the others. The first error that counts is the
            // one returned.
            errstack_t *error = sq_blob_bplus_tree_iterator_next(sub, log);
            if (error == nullptr)
                continue;
            if (is_again(error) && partial(it))
                es_destroy(error);
            else
                first = es_keep_first(first, error);
            break;
        }
    }
    return first;
}

// Checks whether the walk so far covered every sub-tree; code 17 when not.
errstack_t *completeness_check(sq_blob_iterator_t *it) {
    // The epoch was stored when the iterator was created, so a corruption recorded anywhere in the
    // tree since then fails the check, even if the opened iterators didn't meet it themselves.
    sq_blob_tree_t *tree = it->tree;
    bool complete = sq_blob_tree_get_epoch(tree) == it->epoch;
    for (uint32_t i = 0; complete && i < it->opened; ++i)
        complete = !unreadable(it->iterators[i]);
    return complete ? nullptr : unavailable();
}

// `store` may be NULL for callers that asked only for a header. Both handles are reset, which
// makes a second call harmless and keeps the "no header on error" rule.
void release_entry(sq_blob_header_t **header, sq_blob_store_t **store) {
    if (*header != nullptr)
        sq_blob_header_destroy(*header);
    *header = nullptr;
    if (store != nullptr && *store != nullptr)
        sq_blob_store_close(*store);
    if (store != nullptr)
        *store = nullptr;
}

// One entry of the walk: `*header` (and `*store` when asked for) of the next
// instance passing the mode, with the slot it came from; NULL header at the end.
errstack_t *next_entry(sq_blob_iterator_t *it, bool protect, log_t *log, uint32_t *slot,
                       sq_blob_header_t **header, sq_blob_store_t **store) {
    *slot = 0;
    *header = nullptr;
    if (store != nullptr)
        *store = nullptr;
    errstack_t *error = open_sub_trees(it, log);
    if (error != nullptr)
        return error;
    while (error == nullptr) {
        const int64_t chosen = choose_sub_tree(it);
        // Either the walk is at its end or a complete walk met an unreadable sub-tree. The
        // completeness check after the loop decides which.
        if (chosen < 0)
            break;
        sq_blob_bplus_tree_iterator_t *sub = it->iterators[chosen];
        if (protect) {
            bool moved = false;
            error = protect_current(it, sub, log, &moved);
            // The entry under the iterator changed during the wait for the lock, so the choice is
            // made again over all sub-trees. Reading now could pair the protected tag with another
            // tag's entry.
            if (error == nullptr && moved)
                continue;
        } else {
            memcpy(it->current_tag, it->best_tag, it->tag_width);
        }
        if (error == nullptr) {
            // With a store wanted, the header is copied from the opened store, so the two describe
            // the same instance.
            if (store != nullptr) {
                error = sq_blob_bplus_tree_iterator_open_store(sub, log, store);
                if (error == nullptr)
                    *header = sq_blob_store_copy_header(*store);
            } else {
                error = sq_blob_bplus_tree_iterator_read_header(sub, log, header);
            }
        }
        if (error != nullptr) {  // protection or read failed: the entry is abandoned
            release_entry(header, store);
            if (is_again(error) && partial(it)) {
                es_destroy(error);
                error = nullptr;
                continue;
            }
            break;
        }
        // Advancing comes before the filter, so rejected entries are passed as well and the next
        // step starts on a fresh one. The header and store were taken first because the sub-tree
        // iterator no longer points at them afterwards.
        error = sq_blob_bplus_tree_iterator_next(sub, log);
        // A partial walk keeps the entry it has already read, even if the sub-tree can't go
        // further. A complete walk gives the entry up and returns the error.
        if (is_again(error) && partial(it)) {
            es_destroy(error);
            error = nullptr;
        }
        if (error != nullptr) {
            release_entry(header, store);
            break;
        }
        if (accepts(it, *header)) {
            // Only an accepted entry causes its tag to be skipped. If the first instance is
            // rejected, say because it is cancelled, the next instance of that tag still gets its
            // turn.
            if (it->mode == SQ_BLOB_ITERATOR_DISTINCT)
                error = skip_tag(it, sq_blob_header_get_tag(*header), log);
            if (error != nullptr) {
                release_entry(header, store);
                break;
            }
            *slot = static_cast<uint32_t>(chosen);
            break;
        }
        release_entry(header, store);
    }
    if (error != nullptr)
        return error;
    // Only a partial walk with an entry in hand goes unchecked. A complete walk is checked on
    // every step, and its entry is dropped if the check fails. A partial walk is checked when it
    // runs out, so its caller learns at the end that something was passed over.
    if (!(partial(it) && *header != nullptr)) {
        error = completeness_check(it);
        if (error != nullptr)
            release_entry(header, store);
    }
    TL_ASSERT(error == nullptr || *header == nullptr, "Inconsistent return results");
    TL_ASSERT(store == nullptr || (*header != nullptr) == (*store != nullptr),
              "Mismatched BLOB store and BLOB header state.");
    return error;
}

// Turns one protected entry into an open BLOB, which takes over the record with its reference and
// lock, the header and the store.
errstack_t *next_protected(sq_blob_iterator_t *it, log_t *log, sq_blob_t **blob) {
    uint32_t slot = 0;
    sq_blob_header_t *header = nullptr;
    sq_blob_store_t *store = nullptr;
    errstack_t *error = next_entry(it, true, log, &slot, &header, &store);
    // Covers both an error and the normal end of the walk, where the error is NULL and `*blob`
    // stays NULL.
    if (header == nullptr)
        return error;
    TL_ASSERT(it->protected_record != nullptr, "Inconsistent BLOB protection state.");
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(it->tree, slot);
    TL_ASSERT(sub_tree != nullptr, "Impossible to have NULL sub-tree with valid BLOB store.");
    sq_blob_tree_t *tree = it->tree;
    *blob = sq_blob_open(tree->settings, tree->statistics, tree->space, it->protected_record, it->lock_type, sub_tree,
                         header, store);
    it->protected_record = nullptr;  // handed to the BLOB
    return nullptr;
}

// Looks up the listed tags one by one until a BLOB is found. Tags without a BLOB are logged and
// skipped, so the list may name BLOBs that are gone. The record is held in a local variable here,
// not in `protected_record`, because it is either given to the BLOB or released within the same
// pass.
errstack_t *next_listed(sq_blob_iterator_t *it, log_t *log, sq_blob_t **blob) {
    const uint64_t start = tl_metrics_now();
    sq_blob_tree_t *tree = it->tree;
    errstack_t *error = nullptr;
    while (error == nullptr && *blob == nullptr && it->list_position < array_get_length(it->tags)) {
        // The position moves before the lookup, so a tag whose lookup fails is not tried again by
        // the next call.
        const auto *tag = static_cast<const sq_blob_tag_t *>(array_get(it->tags, it->list_position++));
        memcpy(it->current_tag, sq_blob_tag_get_data(tag), it->tag_width);
        sq_blob_record_t *record = sq_blob_space_reference(tree->space, it->current_tag);
        // The lock is taken before the search, so the BLOB found is opened under the lock it will
        // carry.
        if (it->lock_type != SQ_BLOB_LOCK_UNLOCKED)
            sq_blob_space_lock(tree->space, record, it->current_tag, it->lock_type);
        bool mismatch = false;
        uint32_t slot = 0;
        sq_blob_header_t *header = nullptr;
        sq_blob_store_t *store = nullptr;
        error = sq_blob_tree_find_best_header(tree, it->current_tag, false, SQ_BLOB_FIND_COMPLETE, log, &mismatch,
                                              &slot, &header, &store);
        if (store != nullptr) {
            *blob = sq_blob_open(tree->settings, tree->statistics, tree->space, record, it->lock_type,
                                 sq_blob_tree_get_sub_tree(tree, slot), header, store);
            continue;
        }
        // Reached both for a missing BLOB and for a failed lookup. In either case nobody takes
        // over the record, so it has to be unlocked and released here.
        if (it->lock_type != SQ_BLOB_LOCK_UNLOCKED)
            sq_blob_space_unlock(tree->space, record, it->current_tag, it->lock_type);
        sq_blob_space_release(tree->space, record, it->current_tag);
        if (error == nullptr) {
            char text[SQ_BLOB_TAG_HEX_SIZE];
            sq_blob_tag_to_hex(tag, text);
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "BLOB tree list iterator skipped missing BLOB: %s.", text);
        }
    }
    // Recorded once per call, so the time includes waits for locks and any missing tags skipped on
    // the way.
    tl_metrics_record_since(SQ_BLOB_TREE_FIND_METRIC, start);
    TL_ASSERT(error == nullptr || *blob == nullptr, "Inconsistent return values.");
    return error;
}

// Follows the same list as `next_listed` but neither references nor locks the record, as only a
// header is returned. The store is opened just to read its address and is closed again at once.
errstack_t *next_listed_header(sq_blob_iterator_t *it, log_t *log, sq_blob_header_t **header, uint64_t *order) {
    errstack_t *error = nullptr;
    while (error == nullptr && *header == nullptr && it->list_position < array_get_length(it->tags)) {
        const auto *tag = static_cast<const sq_blob_tag_t *>(array_get(it->tags, it->list_position++));
        memcpy(it->current_tag, sq_blob_tag_get_data(tag), it->tag_width);
        bool mismatch = false;
        uint32_t slot = 0;
        sq_blob_store_t *store = nullptr;
        error = sq_blob_tree_find_best_header(it->tree, it->current_tag, false, SQ_BLOB_FIND_COMPLETE, log, &mismatch,
                                              &slot, header, &store);
        if (store != nullptr) {
            *order = sq_blob_store_get_address(store);
            sq_blob_store_close(store);
        } else if (error == nullptr) {
            char text[SQ_BLOB_TAG_HEX_SIZE];
            sq_blob_tag_to_hex(tag, text);
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "BLOB tree list iterator skipped missing BLOB: %s.", text);
        }
    }
    TL_ASSERT(error == nullptr || *header == nullptr, "Inconsistent return values.");
    return error;
}

}  // namespace

void sq_blob_iterator_check(const sq_blob_iterator_t *it) {
    TL_ASSERT(it != nullptr, "BLOB Iterator is NULL.");
    TL_ASSERT(it->magic1 == SQ_BLOB_ITERATOR_MAGIC1, "BLOB Iterator MAG1.");
    TL_ASSERT(it->magic2 == SQ_BLOB_ITERATOR_MAGIC2, "BLOB Iterator MAG2.");
    TL_ASSERT(it->epoch >= 0, "BLOB iterator's corruption epoch out of bounds.");
    // The tree's epoch is expected only to grow, so an iterator can lag behind it but not be
    // ahead.
    TL_ASSERT(sq_blob_tree_get_epoch(it->tree) >= it->epoch, "BLOB iterator's corruption epoch overtook BLOB tree's.");
}

// ---- Constructors ------------------------------------------------------------------------

sq_blob_iterator_t *sq_blob_tree_create_iterator(sq_blob_tree_t *tree, const void *start, uint32_t lock_type,
                                                 int32_t mode, uint32_t direction, uint32_t completeness,
                                                 array_t *tags, uint32_t flag, bool flag_value) {
    sq_blob_tree_check(tree);
    // The range test depends on the numeric order of the modes, with unreferenced lowest and
    // flagged highest. A mode added outside that range would be refused here.
    TL_ASSERT(mode >= SQ_BLOB_ITERATOR_UNREFERENCED && mode <= SQ_BLOB_ITERATOR_FLAGGED, "Incorrect iterator mode.");
    // Only a walk over the instances of one tag may run backward.
    TL_ASSERT(direction == SQ_BLOB_ITERATOR_FORWARD || mode == SQ_BLOB_ITERATOR_ONE_TAG,
              "Invalid iterator direction.");
    auto *it = static_cast<sq_blob_iterator_t *>(mem_alloc(sizeof(sq_blob_iterator_t)));
    *it = sq_blob_iterator_t{};
    it->magic1 = SQ_BLOB_ITERATOR_MAGIC1;
    it->settings = tree->settings;
    it->statistics = tree->statistics;
    it->tree = tree;
    it->completeness = completeness;
    // Taken once and not updated later. Corruption recorded after this point makes a complete walk
    // fail until a new iterator is created.
    it->epoch = sq_blob_tree_get_epoch(tree);
    // The iterator owns this array from here on and destroys it at the end, so the caller must
    // pass one it can give away, or NULL.
    it->tags = tags;
    it->tag_width = tree->tag_width;
    it->current_tag = tag_buffer(it->tag_width, start != nullptr ? start : tree->zero_tag);
    it->best_tag = tag_buffer(it->tag_width, nullptr);
    it->lock_type = lock_type;
    it->mode = mode;
    it->direction = direction;
    it->flag = flag;
    it->flag_value = flag_value;
    it->magic2 = SQ_BLOB_ITERATOR_MAGIC2;
    return it;
}

// Partial on purpose of the mode: it returns what can be reached, and an unavailable sub-tree
// doesn't stop it.
sq_blob_iterator_t *sq_blob_tree_iterate_unreferenced(sq_blob_tree_t *tree, const void *start, uint32_t lock_type) {
    return sq_blob_tree_create_iterator(tree, start, lock_type, SQ_BLOB_ITERATOR_UNREFERENCED,
                                        SQ_BLOB_ITERATOR_FORWARD, SQ_BLOB_ITERATOR_PARTIAL, nullptr, 0, false);
}

sq_blob_iterator_t *sq_blob_tree_iterate_from(sq_blob_tree_t *tree, const void *start, uint32_t lock_type) {
    return sq_blob_tree_create_iterator(tree, start, lock_type, SQ_BLOB_ITERATOR_LIVE, SQ_BLOB_ITERATOR_FORWARD,
                                        SQ_BLOB_ITERATOR_COMPLETE, nullptr, 0, false);
}

// Takes no start tag. The walk looks only under the tree's zero tag, which is where the first
// write of a partial BLOB goes.
sq_blob_iterator_t *sq_blob_tree_iterate_unfinished(sq_blob_tree_t *tree, uint32_t lock_type) {
    return sq_blob_tree_create_iterator(tree, nullptr, lock_type, SQ_BLOB_ITERATOR_UNFINISHED,
                                        SQ_BLOB_ITERATOR_FORWARD, SQ_BLOB_ITERATOR_COMPLETE, nullptr, 0, false);
}

sq_blob_iterator_t *sq_blob_tree_iterate_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type,
                                             uint32_t direction) {
    TL_ASSERT(tag != nullptr, "Must give a specfic tag.");
    return sq_blob_tree_create_iterator(tree, tag, lock_type, SQ_BLOB_ITERATOR_ONE_TAG, direction,
                                        SQ_BLOB_ITERATOR_COMPLETE, nullptr, 0, false);
}

// Differs from `sq_blob_tree_iterate_tag` in going on past unavailable sub-trees, so instances of
// the tag may be missing from the result until the error at the end tells of it.
sq_blob_iterator_t *sq_blob_tree_iterate_tag_partial(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type,
                                                     uint32_t direction) {
    TL_ASSERT(tag != nullptr, "Must give a specfic tag.");
    return sq_blob_tree_create_iterator(tree, tag, lock_type, SQ_BLOB_ITERATOR_ONE_TAG, direction,
                                        SQ_BLOB_ITERATOR_PARTIAL, nullptr, 0, false);
}

sq_blob_iterator_t *sq_blob_tree_iterate_distinct(sq_blob_tree_t *tree, const void *start, uint32_t lock_type) {
    return sq_blob_tree_create_iterator(tree, start, lock_type, SQ_BLOB_ITERATOR_DISTINCT, SQ_BLOB_ITERATOR_FORWARD,
                                        SQ_BLOB_ITERATOR_COMPLETE, nullptr, 0, false);
}

sq_blob_iterator_t *sq_blob_tree_iterate_journal_tags(sq_blob_tree_t *tree, sq_master_journal_t *master,
                                                      const void *start, uint32_t lock_type) {
    // While the journal still needs recovery its tag list isn't used, and the walk covers each
    // distinct tag in the tree instead. In the list walk `start` has no effect on which tags are
    // visited, because the position in the list begins at its front.
    if (sq_master_journal_needs_recovery(master))
        return sq_blob_tree_iterate_distinct(tree, start, lock_type);
    return sq_blob_tree_create_iterator(tree, start, lock_type, SQ_BLOB_ITERATOR_LISTED, SQ_BLOB_ITERATOR_FORWARD,
                                        SQ_BLOB_ITERATOR_COMPLETE, sq_master_journal_recovered_tags(master), 0,
                                        false);
}

sq_blob_iterator_t *sq_blob_tree_iterate_flagged(sq_blob_tree_t *tree, const void *start, uint32_t lock_type,
                                                 uint32_t flag, bool value) {
    sq_blob_header_check_flag(flag);
    return sq_blob_tree_create_iterator(tree, start, lock_type, SQ_BLOB_ITERATOR_FLAGGED, SQ_BLOB_ITERATOR_FORWARD,
                                        SQ_BLOB_ITERATOR_COMPLETE, nullptr, flag, value);
}

// Opens a scan over a single sub-tree and, unlike the merged walk, waits for an unavailable
// sub-tree to be repaired. The number of retries has no limit: the wait ends with success, a
// different error, or a request to terminate.
errstack_t *sq_blob_tree_iterate_sub_tree(sq_blob_tree_t *tree, log_t *log, uint32_t number,
                                          sq_blob_bplus_tree_iterator_t **iterator) {
    *iterator = nullptr;
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(tree, number);
    if (sub_tree == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #47796058");
    for (;;) {
        // The tree mutex is not held: creating the iterator may meet a new corruption,
        // whose handler takes it, and the repair that ends the wait needs it too.
        errstack_t *error =
            sq_blob_bplus_tree_iterator_create(sub_tree, SQ_BLOB_BPLUS_TREE_ITERATE_SCAN, false, nullptr, log, iterator);
        TL_ASSERT(error == nullptr || *iterator == nullptr, "NULL iterator returned on error.");
        // Success leaves here too, because a NULL error doesn't count as unavailable.
        if (!is_again(error))
            return error;
        if (!tree->repair_enabled || tree->work_queue == nullptr)
            return error;  // no repair will bring the sub-tree back
        // Checked on every pass, so shutdown isn't held up by a repair that takes long. The
        // termination error replaces the old one, which must be destroyed first.
        errstack_t *terminating = sq_wrap_termination_check();
        if (terminating != nullptr) {
            es_destroy(error);
            return terminating;
        }
        es_destroy(error);
        plat_os_sleep_ns(SQ_BLOB_ITERATOR_SCAN_RETRY_PAUSE_MS * 1000000ull);
    }
}

// ---- Steps -------------------------------------------------------------------------------

errstack_t *sq_blob_iterator_next(sq_blob_iterator_t *it, log_t *log, sq_blob_t **blob) {
    sq_blob_iterator_check(it);
    TL_ASSERT(blob != nullptr, "BLOB handle is NULL.");
    *blob = nullptr;
    errstack_t *error =
        it->mode == SQ_BLOB_ITERATOR_LISTED ? next_listed(it, log, blob) : next_protected(it, log, blob);
    TL_ASSERT(error == nullptr || *blob == nullptr, "Inconsistent return values.");
    if (*blob != nullptr)
        ++it->yielded;
    return error;
}

// Takes no reference or lock on the record, whatever lock type the iterator was created with.
// `*store_order` is the address of the entry's store and stays at UINT64_MAX when no header is
// returned.
errstack_t *sq_blob_iterator_next_header(sq_blob_iterator_t *it, log_t *log, sq_blob_header_t **header,
                                         uint64_t *store_order) {
    sq_blob_iterator_check(it);
    TL_ASSERT(header != nullptr, "BLOB header handle is NULL.");
    TL_ASSERT(store_order != nullptr, "NULL BLOB order.");
    *header = nullptr;
    *store_order = UINT64_MAX;
    errstack_t *error = nullptr;
    if (it->mode == SQ_BLOB_ITERATOR_LISTED) {
        error = next_listed_header(it, log, header, store_order);
    } else {
        uint32_t slot = 0;
        sq_blob_store_t *store = nullptr;
        error = next_entry(it, false, log, &slot, header, &store);
        if (store != nullptr) {
            *store_order = sq_blob_store_get_address(store);
            sq_blob_store_close(store);
        }
    }
    if (*header != nullptr)
        ++it->yielded;
    return error;
}

// The caller owns the returned header and store and must destroy and close them. `store` may be
// NULL when only the header is needed. Not for list walks, which have no sub-tree iterators.
errstack_t *sq_blob_iterator_next_entry(sq_blob_iterator_t *it, log_t *log, uint32_t *sub_tree,
                                        sq_blob_header_t **header, sq_blob_store_t **store) {
    sq_blob_iterator_check(it);
    TL_ASSERT(header != nullptr, "NULL pp_blob_header.");
    TL_ASSERT(it->mode != SQ_BLOB_ITERATOR_LISTED, "Incorrect iterator mode.");
    errstack_t *error = next_entry(it, false, log, sub_tree, header, store);
    if (*header != nullptr)
        ++it->yielded;
    return error;
}

// Gives an expected total to set against `sq_blob_iterator_get_count`. For a list it is the full
// length including tags whose BLOB is missing, so 10 tags with 2 missing end at a count of 8.
// Modes without a known total fail.
uint64_t sq_blob_iterator_get_total(sq_blob_iterator_t *it) {
    sq_blob_iterator_check(it);
    switch (it->mode) {
    case SQ_BLOB_ITERATOR_LIVE:
        return sq_blob_tree_get_blob_count(it->tree);
    case SQ_BLOB_ITERATOR_DISTINCT:
        return static_cast<uint64_t>(sq_statistics_get(it->statistics, SQ_STAT_DATA_BLOBS));
    case SQ_BLOB_ITERATOR_LISTED:
        return array_get_length(it->tags);
    default:
        TL_FAIL("Unsupported iterator mode.");
        return 0;
    }
}

uint64_t sq_blob_iterator_get_count(sq_blob_iterator_t *it) {
    sq_blob_iterator_check(it);
    return it->yielded;
}

sq_blob_tree_t *sq_blob_iterator_get_tree(sq_blob_iterator_t *it) {
    sq_blob_iterator_check(it);
    return it->tree;
}

// Points into the iterator's own buffer, which later steps overwrite and destruction frees. Copy
// the tag if it has to last longer.
const uint8_t *sq_blob_iterator_get_tag(sq_blob_iterator_t *it) {
    sq_blob_iterator_check(it);
    return it->current_tag;
}

uint64_t sq_blob_iterator_get_tag_length(sq_blob_iterator_t *it) {
    sq_blob_iterator_check(it);
    return it->tag_width;
}

void sq_blob_iterator_destroy(sq_blob_iterator_t *it) {
    sq_blob_iterator_check(it);
    if (it->tags != nullptr)
        array_destroy(it->tags);
    // Has to come before `current_tag` is freed below, since the unlock and the release both read
    // it. A record is still held here if the last entry protected was not handed to a BLOB.
    release_protection(it);
    if (it->iterators != nullptr) {
        close_sub_tree_iterators(it);
        mem_free(it->iterators);
    }
    mem_free(it->current_tag);
    mem_free(it->best_tag);
    it->magic1 = SQ_BLOB_ITERATOR_DEAD1;
    it->magic2 = SQ_BLOB_ITERATOR_DEAD2;
    mem_free(it);
}
