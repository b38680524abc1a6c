/*
 * Rewrites one BLOB sub-tree into a second strand system in disk order while the original stays in
 * use, then swaps the two by renaming directories. Start takes a snapshot iterator over the
 * strands and opens the empty copy, run lets worker threads draw positions from the iterator and
 * copy one strand for each, and finish either switches to the copy or deletes it. Changes to
 * strands already copied are mirrored, found through the copy's address that the worker stored at
 * the position. defrag_mutex guards the copy and the recorded error, tree->lock the original's
 * files. An error in defrag_error stops the workers and rules out the switch.
 */
#include "blob/sq_blob_bplus_tree_defrag.h"

#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_progress.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_bplus_tree_maintenance.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_space.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_misc.h"
#include "engine/sq_wrapper.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "log/log.h"
#include "memory/block.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/tl_strand.h"
#include "storage/tl_strand_order_iterator.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_blob_bplus_tree_defrag";

namespace {

// Drops trailing slashes, so "D_defrag/" gives "D_defrag"; the size test leaves a lone "/"
// standing and keeps back() off an empty string.
std::string trimmed(const rope_t *directory) {
    std::string out = rope_get_string(const_cast<rope_t *>(directory));
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// A missing directory counts as success, so this can be called for leftovers that may not exist.
errstack_t *delete_tree(const std::string &path) {
    if (!file_is_existing_directory(path.c_str()))
        return nullptr;
    return file_delete(path.c_str(), path.size(), FT_DIRECTORY);
}

// On an error *copy is null again, even when the open had already produced a system, so finish can
// take a non-null defrag_strands as a usable copy.
errstack_t *open_copy(sq_blob_bplus_tree_t *tree, log_t *log, tl_strand_system_t **copy) {
    const sq_settings *s = tree->settings;
    // Narrows each setting to 32 bits. A negative growth setting such as -1 passes through as
    // 4294967295, and the int32_t cast below turns it back into -1.
    auto get = [&](uint64_t number) { return static_cast<uint32_t>(sq_settings_get_integer(s, number)); };
    *copy = nullptr;
    errstack_t *error = tl_strand_system_open(
        copy, rope_get_string(tree->defrag_directory), nullptr, SQ_BLOB_BPLUS_TREE_STRANDS,
        static_cast<uint32_t>(tree->tag_width), "BLOB sub-tree defrag copy",
        get(SQ_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE), get(SQ_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE),
        get(SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
        static_cast<int32_t>(get(SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS)),
        get(SQ_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS), nullptr, nullptr, log);
    if (*copy != nullptr)
        tl_strand_system_set_first_source(*copy, sq_blob_bplus_tree_first_segment, nullptr);
    // A failed open can still hand back a system. It is closed here, and the close's own error is
    // dropped so that the caller sees why the open failed.
    if (error != nullptr && *copy != nullptr) {
        uint64_t ignored = 0;
        sq_blob_bplus_tree_drop_error(tl_strand_system_close(*copy, log, &ignored));
        *copy = nullptr;
    }
    return error;
}

// Copies the strand at `position` of the disk-order snapshot into the copy.
errstack_t *copy_strand(sq_blob_bplus_tree_t *tree, uint64_t position, log_t *log) {
    tl_strand_order_iterator_t *order = tree->defrag_order;
    auto *entry = static_cast<tl_strand_order_entry_t *>(array_get(order->entries, position));
    const uint8_t *key = entry->key->address;
    sq_blob_record_t *record = sq_blob_space_reference(tree->space, key);
    // Held from before the strand is read until its copy's address is recorded, so a change made
    // under a write lock on this tag falls before the read or after the recording, not between
    // them.
    sq_blob_space_lock(tree->space, record, key, SQ_BLOB_LOCK_READ);
    tl_strand_t *strand = nullptr;
    array_t *blocks = array_create(sizeof(block_t *));
    // The tree lock covers only the read of the original. The write into the copy comes later
    // under defrag_mutex alone, so the two locks are not nested here.
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #C5283EE6");
    if (error == nullptr)
        error = tl_strand_order_iterator_open_at(order, position, log, &strand);
    if (error == nullptr && strand != nullptr)
        error = tl_strand_read_all(strand, log, blocks, nullptr);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    // Noting an error on the tree needs the exclusive lock, so the shared one is given up first.
    // An error that already carries SQ_ERROR_UNAVAILABLE is returned without being noted.
    if (error != nullptr && es_get_code(error) != SQ_ERROR_UNAVAILABLE) {
        mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        error = sq_blob_bplus_tree_note_error(tree, error, "Internal reference #2AC07718.", log);
        sq_blob_bplus_tree_unlock(tree, log);
    }
    // The open may yield neither a strand nor an error; the position is then passed over without a
    // value, and the call succeeds.
    if (error == nullptr && strand != nullptr) {
        // Holds block_t structs copied out of the pointers, while their bytes still belong to
        // `blocks`. Only the array is destroyed afterwards, since freeing its elements too would
        // free the same bytes twice.
        array_t *data = array_create(sizeof(block_t));
        for (uwide i = 0; i < array_get_length(blocks); ++i)
            array_append(data, *static_cast<block_t **>(array_get(blocks, i)));
        tl_strand_t *copied = nullptr;
        tl_mutex_lock(tree->defrag_mutex);
        error = tl_strand_create_unflushed(tree->defrag_strands, tl_strand_get_key(strand),
                                           tl_strand_get_user_data(strand), data, log, &copied);
        if (error == nullptr) {
            // Ties the position to the copy's own address, by which the mirror call finds it.
            // Creating the strand and storing the value share one hold of defrag_mutex, so a
            // mirror call sees both or neither.
            tl_strand_order_iterator_set_value(order, position, tl_strand_get_first_address(copied));
            tl_strand_close(copied);
        }
        tl_mutex_unlock(tree->defrag_mutex);
        array_destroy(data);
    }
    // Reached on failure too, when the read may have filled only part of the list.
    for (uwide i = 0; i < array_get_length(blocks); ++i)
        block_destroy(*static_cast<block_t **>(array_get(blocks, i)));
    array_destroy(blocks);
    if (strand != nullptr)
        tl_strand_close(strand);
    sq_blob_space_unlock(tree->space, record, key, SQ_BLOB_LOCK_READ);
    sq_blob_space_release(tree->space, record, key);
    return error;
}

// Body of each worker thread. It loops until an error has been recorded, the iterator is used up
// or its own step fails. The error is looked at only between strands, so a worker still completes
// the strand in hand after another has failed.
void worker(void *argument) {
    auto *tree = static_cast<sq_blob_bplus_tree_t *>(argument);
    log_t *log = tree->defrag_log;
    for (;;) {
        tl_mutex_lock(tree->defrag_mutex);
        bool stop = tree->defrag_error != nullptr;
        tl_mutex_unlock(tree->defrag_mutex);
        if (stop)
            return;
        uint64_t position = 0;
        if (tl_strand_order_iterator_next_key(tree->defrag_order, &position) == nullptr)
            return;
        // The progress call can itself return an error, which ends the copying just as a failed
        // strand does.
        errstack_t *error = tl_progress_update_checked(tree->defrag_progress, position);
        if (error == nullptr)
            error = copy_strand(tree, position, log);
        if (error != nullptr) {
            tl_mutex_lock(tree->defrag_mutex);
            tree->defrag_error = es_keep_first(tree->defrag_error, error);
            tl_mutex_unlock(tree->defrag_mutex);
            return;
        }
    }
}

// Switches directories under the exclusive lock (no defragmentation error).
errstack_t *switch_directories(sq_blob_bplus_tree_t *tree, log_t *log) {
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // With a corruption code set, neither closing nor renaming is tried and the error is returned
    // at once.
    errstack_t *error = tree->corruption != 0 ? sq_blob_bplus_tree_unavailable(tree, "Internal reference #65039071")
                                              : nullptr;
    if (error == nullptr) {
        const std::string d = trimmed(tree->directory), f = trimmed(tree->defrag_directory),
                          t = trimmed(tree->temp_directory);
        // The files are closed before their directory is renamed, and opened again below however
        // the renames end.
        sq_blob_bplus_tree_close_files(tree, log);
        // D is moved aside rather than deleted, so a full set of files exists at each step.
        // Stopped after this rename, D is missing and the other two are complete, and directory
        // resolution takes the copy; stopped after the next one, D is the copy and only the old
        // files are left to delete.
        error = sq_wrap_file_rename(tree->statistics, log, true, d.c_str(), t.c_str());
        bool switched = false;
        if (error == nullptr) {
            error = sq_wrap_file_rename(tree->statistics, log, true, f.c_str(), d.c_str());
            if (error != nullptr) {
                log_error_stack(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, error);
                // Puts the original back under its own name. A failure here is dropped because
                // `error` already holds the cause.
                sq_blob_bplus_tree_drop_error(sq_wrap_file_rename(tree->statistics, log, true, t.c_str(), d.c_str()));
            } else {
                switched = true;
            }
        } else {
            log_error_stack(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, error);
        }
        // Runs after failed renames as well, since the original must come back into service. If D
        // holds no usable files, the open error is classified and merged.
        errstack_t *opened = sq_blob_bplus_tree_open_files(tree, log);
        if (opened != nullptr) {
            opened = sq_blob_bplus_tree_classify_open_error(tree, opened, log);
            error = es_keep_first(error, opened);
        } else if (switched) {
            // The old files go only once the copy has been opened from D; if that open fails they
            // stay in the temporary directory.
            sq_blob_bplus_tree_drop_error(delete_tree(t));
        }
        sq_blob_bplus_tree_account(tree, log);
    }
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}

}  // namespace

// Errors before the snapshot exists return directly, as there is nothing to undo. Later ones go
// through finish, which tears down whatever was set up.
errstack_t *sq_blob_bplus_tree_defrag_start(sq_blob_bplus_tree_t *tree, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    if (tree->space == nullptr)
        return es_create(SQ_ERROR_UNSUPPORTED, "Can not run defragmentation: no BLOB space object.");
    // Both names must be free: the copy is built in one, and the switch renames D to the other.
    for (const rope_t *leftover : {tree->defrag_directory, tree->temp_directory}) {
        errstack_t *error = delete_tree(trimmed(leftover));
        if (error != nullptr) {
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Error removing residual directory.");
            return error;
        }
    }
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #11ED223E");
    tl_strand_order_iterator_t *order = nullptr;
    if (error == nullptr)
        error = tl_strand_order_iterator_create(tree->strands, log, &order);
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_SHARED);
    if (error != nullptr && es_get_code(error) != SQ_ERROR_UNAVAILABLE) {
        mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        error = sq_blob_bplus_tree_note_error(tree, error, "Internal reference #F436AFFB.", log);
        sq_blob_bplus_tree_unlock(tree, log);
    }
    if (error != nullptr)
        return error;
    error = sq_blob_bplus_tree_create_files(rope_get_string(tree->defrag_directory), tree->number, tree->settings,
                                            log, nullptr);
    tl_mutex_lock(tree->defrag_mutex);
    // Stored even when creating the files failed, because finish destroys the iterator through
    // this field. Until defrag_strands is set as well, mirror calls return false.
    tree->defrag_order = order;
    tree->defrag_log = log;
    if (error == nullptr)
        error = open_copy(tree, log, &tree->defrag_strands);
    if (error == nullptr) {
        int64_t threads = sq_settings_get_integer(tree->settings, SQ_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT);
        // Clamped to 1 to 1000: a setting of 0 gives 1 and 5000 gives 1000.
        tree->defrag_threads = threads < 1 ? 1 : threads > 1000 ? 1000 : static_cast<uint64_t>(threads);
        tree->defrag_progress = tl_progress_create_printf(log, tl_strand_order_iterator_count(order), nullptr,
                                                          "Defragging BLOB sub-tree 0x%08X (with %llu threads)",
                                                          tree->number,
                                                          static_cast<unsigned long long>(tree->defrag_threads));
        tl_progress_start(tree->defrag_progress);
    }
    tl_mutex_unlock(tree->defrag_mutex);
    if (error != nullptr)
        return sq_blob_bplus_tree_defrag_finish(tree, error, log);
    return nullptr;
}

// Needs a successful start, which sets the iterator, the copy and the thread count. The result is
// meant to be handed to finish, which decides by it between switching and abandoning.
errstack_t *sq_blob_bplus_tree_defrag_run(sq_blob_bplus_tree_t *tree, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    tree->defrag_log = log;
    errstack_t *error = sq_misc_run_threads(worker, tree, "defrag", tree->defrag_threads);
    tl_mutex_lock(tree->defrag_mutex);
    // Moves the error out to the caller and clears the field, so that finish does not merge the
    // same error again. If running the threads failed by itself, defrag_error stays for finish to
    // pick up.
    if (error == nullptr && tree->defrag_error != nullptr) {
        error = tree->defrag_error;
        tree->defrag_error = nullptr;
    }
    if (error == nullptr) {
        // Every worker draws until it gets no key, so 10 strands and 4 workers make 14 draws when
        // nothing fails. Hence >= and not ==.
        TL_ASSERT(tl_strand_order_iterator_taken(tree->defrag_order) >= tl_strand_order_iterator_count(tree->defrag_order),
                  "Not all the BLOBs are processed.");
        uint64_t size = 0;
        error = tl_strand_system_flush(tree->defrag_strands, true, log, &size);
    }
    tl_mutex_unlock(tree->defrag_mutex);
    return error;
}

// defrag_mutex is released during the switch, which takes tree->lock. Mirror calls in that gap
// find defrag_strands null and do nothing.
errstack_t *sq_blob_bplus_tree_defrag_finish(sq_blob_bplus_tree_t *tree, errstack_t *error, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    tl_mutex_lock(tree->defrag_mutex);
    if (tree->defrag_strands != nullptr) {
        errstack_t *step = nullptr;
        if (error == nullptr) {
            uint64_t size = 0;
            // Run has flushed once already; this picks up changes mirrored since then. A copy
            // about to be thrown away is not flushed.
            step = tl_strand_system_flush(tree->defrag_strands, true, log, &size);
        }
        uint64_t final_size = 0;
        step = es_keep_first(step, tl_strand_system_close(tree->defrag_strands, log, &final_size));
        tree->defrag_strands = nullptr;
        if (step != nullptr)
            es_set_code(step, sq_blob_bplus_tree_map_code(es_get_code(step)));
        error = es_keep_first(error, step);
    }
    // A change that could not be mirrored onto the copy makes the copy unusable.
    error = es_keep_first(error, tree->defrag_error);
    tree->defrag_error = nullptr;
    tl_mutex_unlock(tree->defrag_mutex);
    if (error != nullptr) {
        errstack_t *removed = delete_tree(trimmed(tree->defrag_directory));
        // Only logged, so the error that caused the abandonment is what the caller gets. The next
        // start tries the deletion again.
        if (removed != nullptr) {
            log_error_stack(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, removed);
            es_destroy(removed);
        }
    } else {
        error = switch_directories(tree, log);
    }
    tl_mutex_lock(tree->defrag_mutex);
    if (tree->defrag_progress != nullptr) {
        tl_progress_finish(tree->defrag_progress, error);
        tl_progress_destroy(tree->defrag_progress);
        tree->defrag_progress = nullptr;
    }
    tl_strand_order_iterator_destroy(tree->defrag_order);
    tree->defrag_order = nullptr;
    tl_mutex_unlock(tree->defrag_mutex);
    return error;
}

bool sq_blob_bplus_tree_defrag_mirror(sq_blob_bplus_tree_t *tree, const block_t *key, uint64_t address,
                                      const block_t *user_data, const block_t *first, log_t *log) {
    tl_mutex_lock(tree->defrag_mutex);
    tl_strand_order_iterator_t *order = tree->defrag_order;
    // Positions are handed out by ascending address. With the next one at 5000, a change at 8000
    // is left for the worker to read later, while one at 3000 must be looked up in the copy.
    if (order == nullptr || tree->defrag_strands == nullptr ||
        tl_strand_order_iterator_peek_address(order) < address) {
        tl_mutex_unlock(tree->defrag_mutex);  // copied later, in its new state
        return false;
    }
    uint64_t position = UINT64_MAX;
    uint64_t copy_address = tl_strand_order_iterator_find(order, key, address, &position);
    char text[SQ_BLOB_TAG_HEX_SIZE];
    sq_blob_tag_bytes_to_hex(key->address, key->length, text);
    // UINT64_MAX means that no copy is recorded, which is also the value a mirrored deletion
    // stores below.
    if (copy_address == UINT64_MAX) {
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "A copy of strand %s is missing.", text);
        tl_mutex_unlock(tree->defrag_mutex);
        return false;
    }
    // Among the copy's strands of this key, the one at the recorded address.
    tl_strand_iterator_t *walk = nullptr;
    tl_strand_t *copy = nullptr;
    errstack_t *error = tl_strand_iterator_create(&walk, tree->defrag_strands, BPLUSTREE_ITERATE_ONE_KEY,
                                                  BPLUSTREE_FORWARD, key, log);
    while (error == nullptr && !tl_strand_iterator_at_end(walk) && copy == nullptr) {
        if (tl_strand_iterator_get_address(walk) == copy_address)
            error = tl_strand_iterator_open_strand(walk, &copy);
        else
            error = tl_strand_iterator_next(walk, log);
    }
    if (walk != nullptr)
        tl_strand_iterator_destroy(walk);
    if (error == nullptr && copy == nullptr)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "Strand %s is missing from the defrag directory.", text);
    bool remains = false;
    if (error == nullptr && copy != nullptr) {
        if (user_data == nullptr && first == nullptr) {
            TL_ASSERT(position != UINT64_MAX, "Invalid strand index in strand order iterator.");
            bool deleted = false;
            error = tl_strand_delete(copy, log, &deleted);
            // Once deleted, the handle must not be closed below, and the stored value is reset so
            // that a later lookup finds no copy.
            if (deleted) {
                copy = nullptr;
                tl_strand_order_iterator_set_value(order, position, UINT64_MAX);
            } else {
                remains = true;
                if (error == nullptr)
                    error = es_create(SQ_ERROR_STORE_INTERNAL, "Strand %s was not deleted from the defrag directory.",
                                      text);
            }
        } else {
            error = tl_strand_update(copy, user_data, first, false, log);
        }
    }
    if (copy != nullptr)
        tl_strand_close(copy);
    if (error != nullptr) {
        // The copy no longer matches: fail the defragmentation rather than switch to it.
        tree->defrag_error = es_keep_first(tree->defrag_error, error);
    }
    tl_mutex_unlock(tree->defrag_mutex);
    // A failed update returns false too; it shows only in defrag_error, which makes finish abandon
    // the copy.
    return remains;
}
