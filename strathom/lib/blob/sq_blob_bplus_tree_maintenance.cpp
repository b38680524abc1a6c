/*
 * Brings a sub-tree back from interrupted directory switches, missing files and damage, and
 * verifies it. Resolution grades D and its two siblings by the files they hold, moves the best to
 * D and deletes the rest. Open errors are split into I/O errors and damage, and damage sets the
 * tree's corruption code. That code steers repair, whose calls run create, start, batch until it
 * returns true, finish and destroy; finish clears the code on success. Verification and repair
 * share two flags that let a later verification be skipped. Start, finish and verification hold
 * tree->lock exclusively, batch does not take it.
 */
#include "blob/sq_blob_bplus_tree_maintenance.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_header.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "engine/sq_wrapper.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "log/log.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/tl_strand.h"
#include "storage/tl_strand_repair.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_blob_bplus_tree_maintenance";

namespace {

using ull = unsigned long long;

// Gives rename, delete and existence checks a path without its trailing slash: "D_temp/" becomes
// "D_temp", while "/" stays.
std::string trimmed(const char *directory) {
    std::string out = directory;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// Deletes a directory tree; a missing one is no error.
errstack_t *delete_tree(const char *directory) {
    std::string path = trimmed(directory);
    if (!file_is_existing_directory(path.c_str()))
        return nullptr;
    return file_delete(path.c_str(), path.size(), FT_DIRECTORY);
}

// Only tree->number is passed on, so `format` may hold a single conversion, and that for an
// unsigned value.
void log_tree(sq_blob_bplus_tree_t *tree, log_t *log, log_level level, const char *format) {
    log_printf(log, level, __FILE__, "", __LINE__, format, tree->number);
}

// Records a new corruption code: 301 and 311 become 311, 331 to 333 stay.
void record_code(sq_blob_bplus_tree_t *tree, const errstack_t *error, log_t *log) {
    uint32_t code = static_cast<uint32_t>(es_get_code(error));
    // While opening, 301 counts as an I/O error and leaves the corruption code alone. Recorded
    // from a repair it becomes 311, for which the next repair start rebuilds the index.
    if (code == 301)
        code = 311;
    // 211, 203 and 351 are recorded as well. Another code, such as the 251 that finish treats as a
    // cancellation, leaves the old one in place, so the repair can be started again from the same
    // state.
    if (code != 311 && code != 331 && code != 332 && code != 333 && code != 211 && code != 203 && code != 351)
        return;
    if (code != tree->corruption)
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__,
                   "BLOB sub-tree 0x%08X corruption code changed from %u to %u.", tree->number, tree->corruption,
                   code);
    tree->corruption = code;
}

// The strand repair's recovery callback: which first data lists are BLOBs.
errstack_t *recover_strand(void *user, bool *is_strand, block_t *key, block_t *user_data, const block_t *data,
                           uint64_t address, uint64_t linked, log_t *log) {
    auto *repair = static_cast<sq_blob_bplus_tree_repair_t *>(user);
    // Both blocks must arrive empty because they are allocated here, and only for an accepted
    // BLOB. The verdict is given through is_strand alone: a refusal leaves it untouched and still
    // returns null, so one bad candidate does not stop the scan.
    TL_ASSERT(key->length == 0, "Non-empty key block.");
    TL_ASSERT(user_data->length == 0, "Non-empty user data block.");
    const uint8_t *cursor = data->address;
    sq_blob_header_t *header = nullptr;
    errstack_t *error = sq_blob_header_deserialise(repair->tag_width, log, &cursor, data->length, 0, &header);
    if (error != nullptr) {
        // Not a BLOB's first data (or damaged): leave it unindexed.
        es_destroy(error);
        return nullptr;
    }
    // A zero in either count means that deletion had begun, and indexing the BLOB would bring it
    // back.
    if (header->blob_references == 0 || header->chunklet_references == 0) {
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_bytes_to_hex(header->tag, header->tag_width, text);
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "BLOB sub-tree 0x%08X repair not recovering partially deleted BLOB %s at address %llu.",
                   repair->tree->number, text, static_cast<ull>(address));
    } else if (linked != 0 || header->chunklet_count == 0) {
        // Untrusted counts are replaced by the tenure threshold: with a threshold of 10, a stored
        // count of 3 becomes 10. A BLOB that counts no chunklets comes here even with nothing
        // linked, as it has nothing to lose.
        if (!repair->references_trusted)
            header->blob_references = repair->tenure;
        block_alloc(key, repair->tag_width);
        memcpy(key->address, header->tag, repair->tag_width);
        // Has the fixed user data size that was given to tl_strand_repair_create. Zeroing defines
        // the bytes that a shorter serialised header leaves unfilled.
        block_alloc(user_data, sq_blob_header_max_short_size());
        memset(user_data->address, 0, user_data->length);
        sq_blob_header_serialise(header, user_data);
        *is_strand = true;
    } else {
        // The header counts chunklets but none could be read after it: the BLOB cannot be
        // kept whole. It is reported by its tag, never dropped without a word.
        char text[SQ_BLOB_TAG_HEX_SIZE];
        sq_blob_tag_bytes_to_hex(header->tag, header->tag_width, text);
        log_printf(log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__,
                   "BLOB sub-tree 0x%08X repair cannot recover BLOB %s at address %llu: its chunklet list is "
                   "unreadable.",
                   repair->tree->number, text, static_cast<ull>(address));
    }
    sq_blob_header_destroy(header);
    return nullptr;
}

}  // namespace

// Gives three kinds of result: null with *missing 0 when both files exist, an error with *missing
// 331, 332 or 333 when something is absent, and an error with *missing 0 when the check itself
// failed. Callers have to look at *missing before they take an error for an absence.
errstack_t *sq_blob_bplus_tree_directory_state(sq_blob_bplus_tree_t *tree, const char *directory, log_t *log,
                                               uint32_t *missing) {
    (void)log;
    *missing = 0;
    if (!file_is_existing_directory(trimmed(directory).c_str())) {
        *missing = 333;
        return es_create(333, "BLOB sub-tree 0x%08X directory %s is missing.", tree->number, directory);
    }
    bool exists = false;
    errstack_t *error = tl_strand_system_data_exists(directory, SQ_BLOB_BPLUS_TREE_STRANDS, tree->data_iostat,
                                                     log, &exists);
    if (error != nullptr)
        return error;
    // Returns before the index is looked for, so 332 says nothing about the index, while 331
    // implies that the data file exists.
    if (!exists) {
        *missing = 332;
        return es_create(332, "BLOB sub-tree 0x%08X data file is missing.", tree->number);
    }
    error = tl_strand_system_index_exists(directory, SQ_BLOB_BPLUS_TREE_STRANDS, tree->index_iostat, log, &exists);
    if (error != nullptr)
        return error;
    if (!exists) {
        *missing = 331;
        return es_create(331, "BLOB sub-tree 0x%08X index file is missing.", tree->number);
    }
    return nullptr;
}

// Grades the three directories, chooses one and makes it D. A null result means that D is in
// place, whether kept, recovered from a sibling or created empty.
errstack_t *sq_blob_bplus_tree_resolve_directories(sq_blob_bplus_tree_t *tree, log_t *log) {
    const char *d = rope_get_string(tree->directory);
    const char *f = rope_get_string(tree->defrag_directory);
    const char *t = rope_get_string(tree->temp_directory);
    // Grades a directory: 7 for both files, 3 for data without an index, 1 for a directory without
    // data, 0 for no directory. A check that fails outright also gives 0, but that grade goes
    // unused because the error ends the function first.
    auto state_of = [&](const char *directory, errstack_t **error) -> uint32_t {
        uint32_t missing = 0;
        errstack_t *e = sq_blob_bplus_tree_directory_state(tree, directory, log, &missing);
        if (e != nullptr && missing == 0) {
            *error = es_keep_first(*error, e);
            return 0;
        }
        sq_blob_bplus_tree_drop_error(e);
        return missing == 0 ? 7 : missing == 331 ? 3 : missing == 332 ? 1 : 0;
    };
    errstack_t *error = nullptr;
    const uint32_t m = state_of(d, &error), fs = state_of(f, &error), ts = state_of(t, &error);
    if (error != nullptr)
        return error;
    // A switch passes from D and F through F and T to D and T, so it does not leave all three
    // behind. With no known step to go by, nothing is renamed or deleted.
    if (m != 0 && fs != 0 && ts != 0)
        return es_create(SQ_ERROR_STORE_INTERNAL, "Unknown BLOB sub-tree 0x%08X directory state.", tree->number);

    const char *chosen = nullptr;
    if (m == 0) {
        // Best first, and the first non-null entry wins. At equal grades F goes ahead of T, since
        // D is missing between the two renames, when F is the finished copy and T the old tree.
        // With F at 3 and T at 7, T is taken.
        const char *order[] = {fs == 7 ? f : nullptr, ts == 7 ? t : nullptr, fs == 3 ? f : nullptr,
                               ts == 3 ? t : nullptr, fs == 1 ? f : nullptr, ts == 1 ? t : nullptr};
        for (const char *candidate : order)
            if (chosen == nullptr)
                chosen = candidate;
    } else if (m == 1) {
        // D exists but has no data file. T goes ahead of F here: a copy beside an existing D may
        // be unfinished, whereas T gets its content by renaming a former D. Siblings of grade 1
        // are no better than D, so D itself ends the list.
        const char *order[] = {ts == 7 ? t : nullptr, fs == 7 ? f : nullptr, ts == 3 ? t : nullptr,
                               fs == 3 ? f : nullptr, d};
        for (const char *candidate : order)
            if (chosen == nullptr)
                chosen = candidate;
    } else {
        // D has its data file and stays, even at grade 3 beside a sibling of grade 7. An
        // interrupted copy can have both files and still lack strands, and a missing index can be
        // rebuilt from the data.
        chosen = d;
    }

    if (chosen == nullptr) {
        // Every BLOB of this sub-tree is gone: an Error, not a passing note.
        log_printf(log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__,
                   "BLOB sub-tree 0x%08X directory %s is missing. Recreating...", tree->number, d);
        error = sq_blob_bplus_tree_create_files(d, tree->number, tree->settings, log, tree->statistics);
        if (error != nullptr)
            return error;
    } else if (chosen != d) {
        // A present D gets here only with grade 1, so deleting it gives up no data file, and the
        // rename needs the name free.
        if (m != 0) {
            error = delete_tree(d);
            if (error != nullptr) {
                log_error_stack(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, error);
                return error;
            }
        }
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
                   "BLOB sub-tree 0x%08X directory is missing. Recovering from %s...", tree->number, chosen);
        error = sq_wrap_file_rename(tree->statistics, log, true, trimmed(chosen).c_str(), trimmed(d).c_str());
        if (error != nullptr) {
            log_error_stack(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, error);
            return error;
        }
    }
    // Runs only once D is in place. `chosen` is the same pointer as f or t when a sibling was
    // taken, so comparing pointers is enough. A deletion that fails is logged and does not fail
    // the resolution.
    for (const char *leftover : {f, t}) {
        if (leftover == chosen || !file_is_existing_directory(trimmed(leftover).c_str()))
            continue;
        errstack_t *removed = delete_tree(leftover);
        if (removed != nullptr) {
            log_error_stack(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, removed);
            es_destroy(removed);
        } else {
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Deleted BLOB sub-tree 0x%08X directory %s.",
                       tree->number, leftover);
        }
    }
    return nullptr;
}

// Hands back the same error object with a new code: a mapped one for I/O and unlisted errors,
// SQ_ERROR_UNAVAILABLE for damage. Only damage changes the tree's fields.
errstack_t *sq_blob_bplus_tree_classify_open_error(sq_blob_bplus_tree_t *tree, errstack_t *error, log_t *log) {
    log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__, "Error opening BLOB sub-tree 0x%08X.",
                           tree->number);
    const int32_t code = es_get_code(error);
    uint32_t corruption = 0;
    switch (code) {
    case 201: case 221: case 222: case 301: case 321: case 322:
        // The files could not be read or written: an I/O error, not damage. The
        // sub-tree stays closed and the next access opens it again; a repair started
        // on the strength of a failed read could only drop what it cannot read.
        es_set_code(error, sq_blob_bplus_tree_map_code(code));
        return error;
    // Repair start handles 211 but not 212 or 213, so the three are folded into one.
    case 211: case 212: case 213:
        corruption = 211;
        break;
    case 311:
        corruption = 311;
        break;
    case 331: case 332: case 333:
        corruption = static_cast<uint32_t>(code);
        break;
    default:
        es_set_code(error, sq_blob_bplus_tree_map_code(code));
        return error;
    }
    // Damage already recorded keeps its code, and handler_called is reset only when the tree had
    // none before.
    if (tree->corruption == 0) {
        tree->corruption = corruption;
        tree->handler_called = false;
    }
    // Without this a later verification could be skipped on the strength of a check made before
    // the damage.
    tree->quick_verified = false;
    tree->fully_verified = false;
    es_set_code(error, SQ_ERROR_UNAVAILABLE);
    return error;
}

// ---- Repair ---------------------------------------------------------------------------------

sq_blob_bplus_tree_repair_t *sq_blob_bplus_tree_repair_create(sq_blob_bplus_tree_t *tree) {
    sq_blob_bplus_tree_check(tree);
    TL_ASSERT(tree->strands != nullptr, "BLOB sub-tree 0x%08X files not open. %s", tree->number,
              "Internal reference #7B0E61A4.");
    auto *repair = static_cast<sq_blob_bplus_tree_repair_t *>(mem_alloc(sizeof(sq_blob_bplus_tree_repair_t)));
    memset(repair, 0, sizeof *repair);
    repair->magic1 = SQ_BLOB_BPLUS_TREE_REPAIR_MAGIC1;
    repair->tree = tree;
    repair->tenure = static_cast<uint32_t>(sq_settings_get_integer(tree->settings, SQ_SETTINGS_BLOB_TENURE_THRESHOLD));
    // A tenure of 0 would give recovered BLOBs a reference count of zero, the very value that
    // recover_strand takes as a sign of deletion.
    TL_ASSERT(repair->tenure != 0, "Invalid BLOB tenure threshold.");
    // Without a states object the counts are taken as untrusted, as they are for a state value
    // other than 1.
    repair->references_trusted =
        tree->states != nullptr && sq_states_get(tree->states, SQ_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
    repair->tag_width = tree->tag_width;
    repair->magic2 = SQ_BLOB_BPLUS_TREE_REPAIR_MAGIC2;
    const sq_settings *settings = tree->settings;
    // `repair` is passed along as the argument of recover_strand, so the fields that callback
    // reads are all filled in before this call.
    repair->strand_repair = tl_strand_repair_create(
        tree->strands, nullptr, nullptr,
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE)),
        static_cast<uint32_t>(tree->tag_width), static_cast<uint32_t>(sq_blob_header_max_short_size()),
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE)),
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE)),
        recover_strand, repair, tree->repair_report_cap, tree->index_iostat, tree->data_iostat, tree->log);
    return repair;
}

static void repair_check(const sq_blob_bplus_tree_repair_t *repair) {
    TL_ASSERT(repair != nullptr && repair->magic1 == SQ_BLOB_BPLUS_TREE_REPAIR_MAGIC1 &&
                  repair->magic2 == SQ_BLOB_BPLUS_TREE_REPAIR_MAGIC2,
              "BLOB B+ tree repair invalid.");
}

// Chooses the work by the corruption code. 332 and 333 close the files, then go on like 203, 331
// and 351: resolve the directories, recreate missing data and rebuild the index. 211 and 311 go
// straight to the rebuild. The lock is held throughout.
errstack_t *sq_blob_bplus_tree_repair_start(sq_blob_bplus_tree_repair_t *repair, log_t *log) {
    repair_check(repair);
    sq_blob_bplus_tree_t *tree = repair->tree;
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    uint32_t code = tree->corruption;
    log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
               "Repairing BLOB sub-tree 0x%08X with error code %u. This may take a while.", tree->number, code);
    errstack_t *error = nullptr;
    bool rebuild = false;
    const char *d = rope_get_string(tree->directory);
    switch (code) {
    case 332:
    case 333: {
        const bool had_directory = file_is_existing_directory(trimmed(d).c_str());
        error = tl_strand_system_close_files(tree->strands, log);
        // Closing writes the index's cached nodes out, which makes a vanished D again
        // with a fragment of an index: remove it, so that resolution sees D missing and
        // recovers it from a sibling directory or recreates it empty at Error.
        if (!had_directory)
            sq_blob_bplus_tree_drop_error(delete_tree(d));
    }
        [[fallthrough]];
    case 203:
    case 331:
    case 351: {
        if ((code == 351 || code == 203) && tl_strand_system_is_open(tree->strands))
            TL_FAIL("Index and data should not both be open %u.", code);
        if (error == nullptr)
            error = sq_blob_bplus_tree_resolve_directories(tree, log);
        // Resolution may have put another directory in D's place, so the files are looked for
        // again instead of being judged by the old code.
        bool exists = true;
        if (error == nullptr)
            error = tl_strand_system_data_exists(d, SQ_BLOB_BPLUS_TREE_STRANDS, tree->data_iostat, log, &exists);
        if (error == nullptr && !exists) {
            bool created = false;
            const sq_settings *s = tree->settings;
            // Creates an empty data file. The rebuild below still runs over it, so that the index
            // matches.
            error = tl_strand_system_recreate_data(
                d, SQ_BLOB_BPLUS_TREE_STRANDS,
                static_cast<uint32_t>(sq_settings_get_integer(s, SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE)),
                static_cast<int32_t>(sq_settings_get_integer(s, SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS)),
                static_cast<uint32_t>(sq_settings_get_integer(s, SQ_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS)),
                tree->data_iostat, log, &created);
            // Its BLOBs are gone: an Error, not a passing note.
            if (error == nullptr)
                log_tree(tree, log, LOG_LEVEL_ERROR,
                         "BLOB sub-tree 0x%08X data reported missing and recreated. Create new index.");
        } else if (error == nullptr) {
            error = tl_strand_system_index_exists(d, SQ_BLOB_BPLUS_TREE_STRANDS, tree->index_iostat, log, &exists);
            if (error == nullptr && !exists)
                log_tree(tree, log, LOG_LEVEL_WARNING, "BLOB sub-tree 0x%08X index reported missing, rebuilding.");
        }
        // For 333, resolution may have brought back a whole directory. If it opens, no scan is
        // started and `repairing` stays false. If not, the new code is recorded and the error
        // dropped, because the rebuild follows.
        if (error == nullptr && code == 333) {
            errstack_t *reopened = tl_strand_system_reopen(tree->strands, nullptr, log);
            if (reopened == nullptr)
                break;  // both files back: nothing to rebuild
            record_code(tree, reopened, log);
            es_destroy(reopened);
        }
        if (error == nullptr && !tl_strand_system_is_ready(tree->strands)) {
            // The heap must be open for the scan; the index is rebuilt anyway.
            errstack_t *reopened = tl_strand_system_reopen(tree->strands, nullptr, log);
            // Dropped because the index may well be absent at this point; the result that counts
            // is that of tl_strand_repair_start.
            sq_blob_bplus_tree_drop_error(reopened);
        }
        if (error == nullptr)
            rebuild = true;
        break;
    }
    case 211:
    case 311:
        rebuild = true;
        break;
    // Code 0 ends here too, so starting a repair on a tree without recorded damage is an error.
    default:
        error = es_create(SQ_ERROR_STORE_INTERNAL, "BLOB sub-tree 0x%08X repair failed. Error code %u is not repairable.",
                          tree->number, code);
        break;
    }
    if (error == nullptr && rebuild) {
        // Read errors are not tolerated: a block the scan cannot read stops the repair
        // with the I/O error instead of leaving that block's BLOBs out of the index.
        error = tl_strand_repair_start(repair->strand_repair, false, log);
        if (error == nullptr) {
            repair->repairing = true;
            // Done only after the scan has started, so a repair that fails to start leaves the
            // stored state as it was.
            if (!repair->references_trusted) {
                if (tree->states != nullptr)
                    sq_states_set(tree->states, SQ_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
                log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                           "BLOB reference counts not trusted during BLOB tree rebuild. Giving all BLOBs tenure.");
            }
        }
    }
    if (error != nullptr)
        log_tree(tree, log, LOG_LEVEL_ERROR, "BLOB sub-tree 0x%08X repair failed.");
    // The corruption code is still set when the lock is let go, and stays set until finish
    // succeeds.
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return error;
}

// Returns true when no work is left, which includes a repair that had no scan to run. False with
// *progressed false means that the step found the repair busy, so the caller has to come back
// later.
bool sq_blob_bplus_tree_repair_batch(sq_blob_bplus_tree_repair_t *repair, log_t *log, bool *progressed) {
    repair_check(repair);
    if (progressed != nullptr)
        *progressed = false;
    if (!repair->repairing)
        return true;
    int64_t blocks = sq_settings_get_integer(repair->tree->settings, SQ_SETTINGS_BLOB_TREE_REPAIR_BATCH_BLOCKS);
    TL_ASSERT(blocks > 0 && blocks <= 4294967295LL, "Too many batch blocks for repair.");
    bool busy = false;
    bool finished = tl_strand_repair_step(repair->strand_repair, static_cast<uint64_t>(blocks), log, &busy);
    if (progressed != nullptr)
        *progressed = !busy;
    return finished;
}

// The total is derived from the two parts: 300 done and 700 remaining give 1000. Both pointers are
// dereferenced and must not be null.
void sq_blob_bplus_tree_repair_progress(sq_blob_bplus_tree_repair_t *repair, uint64_t *done, uint64_t *total) {
    repair_check(repair);
    uint64_t remaining = 0;
    tl_strand_repair_get_progress(repair->strand_repair, done, &remaining);
    *total = *done + remaining;
}

// Ends the scan, makes sure the files are open, restores the last sequence number and flushes. The
// corruption code is cleared only if each of these succeeds; otherwise it stays, or becomes the
// code of the new failure, and another repair can start from it.
errstack_t *sq_blob_bplus_tree_repair_finish(sq_blob_bplus_tree_repair_t *repair, log_t *log) {
    repair_check(repair);
    sq_blob_bplus_tree_t *tree = repair->tree;
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // Cleared first, so that a failed finish does not leave the results of an earlier verification
    // standing.
    tree->quick_verified = false;
    tree->fully_verified = false;
    errstack_t *error = nullptr;
    if (repair->repairing) {
        error = tl_strand_repair_finish(repair->strand_repair, log);
        // Cleared on failure as well, so that a second finish does not end the same scan again.
        repair->repairing = false;
        if (error != nullptr) {
            record_code(tree, error, log);
            if (es_get_code(error) == SQ_ERROR_CANCELLED || es_get_code(error) == 251) {
                log_tree(tree, log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X repair cancelled.");
                es_push(error, "BLOB sub-tree 0x%08X repair cancelled.", tree->number);
            } else {
                log_tree(tree, log, LOG_LEVEL_NOTICE, "BLOB sub-tree 0x%08X repair failed.");
            }
        }
    }
    // Also entered when no scan was needed, as after a 333 cured by reopening.
    if (error == nullptr) {
        if (!tl_strand_system_is_open(tree->strands))
            error = tl_strand_system_reopen(tree->strands, nullptr, log);
        if (error == nullptr && tree->sequence_tags) {
            block_t *key = nullptr;
            error = tl_strand_system_get_last_key(tree->strands, log, &key);
            // Bytes 8 to 15 of the last key, read as a big-endian number: zeros followed by 01 02
            // give 258. With no key, as in an empty tree, or a key that is not 16 bytes long, the
            // sequence restarts from 0.
            tree->last_sequence = key != nullptr && key->length == 16 ? en_get_be(key->address + 8, 8) : 0;
            if (key != nullptr)
                block_destroy(key);
        }
        if (error != nullptr) {
            log_tree(tree, log, LOG_LEVEL_WARNING, "Failed to open repaired BLOB sub-tree 0x%08X.");
            record_code(tree, error, log);
        }
    }
    // Has to succeed before the corruption code is cleared; otherwise the tree would count as
    // repaired while its new index might not be on disk.
    if (error == nullptr) {
        uint64_t size = 0;
        error = tl_strand_system_flush(tree->strands, true, log, &size);
    }
    sq_blob_bplus_tree_account(tree, log);
    if (error == nullptr) {
        // A repaired tree counts as fully verified, so the next verification stops after checking
        // that the files exist.
        tree->quick_verified = true;
        tree->fully_verified = true;
        log_tree(tree, log, LOG_LEVEL_INFORMATION, "BLOB sub-tree 0x%08X repair succeeded.");
        tree->corruption = 0;
        tree->handler_called = false;
    }
    mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return error;
}

// Belongs after finish: it frees the objects but neither changes the tree's corruption code nor
// reopens its files. The overwritten magic values make repair_check fail on the dead object.
void sq_blob_bplus_tree_repair_destroy(sq_blob_bplus_tree_repair_t *repair) {
    repair_check(repair);
    tl_strand_repair_destroy(repair->strand_repair);
    repair->magic1 = SQ_BLOB_BPLUS_TREE_REPAIR_DEAD1;
    repair->magic2 = SQ_BLOB_BPLUS_TREE_REPAIR_DEAD2;
    mem_free(repair);
}

// ---- Verification ---------------------------------------------------------------------------

errstack_t *sq_blob_bplus_tree_verify(sq_blob_bplus_tree_t *tree, bool quick, log_t *log) {
    sq_blob_bplus_tree_check(tree);
    mutex_shared_lock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    errstack_t *error = sq_blob_bplus_tree_unavailable(tree, "Internal reference #0789E590.");
    if (error != nullptr) {
        mutex_shared_unlock(&tree->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        return error;
    }
    log_tree(tree, log, LOG_LEVEL_NOTICE, "Verifying BLOB sub-tree 0x%08X.");
    uint32_t missing = 0;
    // Asked even when the flags would allow skipping, because a file can vanish after it was
    // verified. An absent file gives an error, which bypasses both shortcuts below and goes to
    // note_error.
    error = sq_blob_bplus_tree_directory_state(tree, rope_get_string(tree->directory), log, &missing);
    // A full verification also satisfies a later quick one, but a quick one does not satisfy a
    // later full one.
    if (error == nullptr && tree->fully_verified) {
        log_tree(tree, log, LOG_LEVEL_NOTICE,
                 "BLOB sub-tree 0x%08X data verify not needed, unchanged since created or rebuilt.");
    } else if (error == nullptr && quick && tree->quick_verified) {
        log_tree(tree, log, LOG_LEVEL_NOTICE,
                 "BLOB sub-tree 0x%08X data index verify not needed, unchanged since created or rebuilt.");
    } else {
        // Quick passes false and true, full passes true and false, so each mode asks for just one
        // of the two checks.
        if (error == nullptr)
            error = tl_strand_system_verify(tree->strands, !quick, quick, log);
        // Called after a successful check too; the flags are set only if it then gives back null.
        error = sq_blob_bplus_tree_note_error(tree, error, "Internal reference #6C58D020.", log);
        if (error == nullptr) {
            tree->quick_verified = true;
            if (!quick)
                tree->fully_verified = true;
        }
        sq_blob_bplus_tree_account(tree, log);
    }
    if (error != nullptr)
        es_push(error, "Error verifying BLOB sub-tree 0x%08X data.", tree->number);
    sq_blob_bplus_tree_unlock(tree, log);
    return error;
}
