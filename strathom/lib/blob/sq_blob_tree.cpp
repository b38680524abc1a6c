/*
 * Spreads a store's BLOBs over numbered sub-trees, each a B+ tree in its own directory under one
 * root, with a shared BLOB space for tag references and locks. Creation attaches as many sub-trees
 * as the states count, first moving a single-tree layout into sub-tree 0 when that count is zero;
 * opening is a separate step, and closing frees the whole object. The tree's mutex guards the
 * slots, the attached and available counts and the epoch. Longer work copies a sub-tree pointer
 * under the mutex and then runs without it, which is sound because slots are emptied only when the
 * tree is torn down.
 */
#include "blob/sq_blob_tree.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_bplus_tree_defrag.h"
#include "blob/sq_blob_bplus_tree_maintenance.h"
#include "blob/sq_blob_space.h"
#include "blob/sq_blob_tree_repair.h"
#include "engine/sq_access.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "files/filemisc.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "platform/plat_os.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "threads/mutex_variable.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_blob_tree";

namespace {

using ull = unsigned long long;

// A size of 0 is raised to 1 byte, so even an empty request yields a block to clear and later
// free.
void *zeroed(uwide size) {
    void *block = mem_alloc(size == 0 ? 1 : size);
    memset(block, 0, size == 0 ? 1 : size);
    return block;
}

const char *root_of(const sq_blob_tree_t *tree) { return rope_get_string(tree->root); }

// The number becomes eight upper-case hex digits and a slash: root "blobs/" with number 26 gives
// "blobs/0000001A/". The root must already end in a slash, since none is put between the two
// parts. The name takes 10 of the 16 bytes, terminator included.
std::string sub_tree_directory(const char *root, uint32_t number) {
    char name[16];
    snprintf(name, sizeof name, "%08X/", number);
    return std::string(root) + name;
}

void log_line(log_t *log, log_level level, const char *format, ...) TL_PRINTF(3, 4);
void log_line(log_t *log, log_level level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The text is finished here and handed on through "%s", so a percent sign inside an argument
    // is not read as a format a second time.
    rope_t *text = rope_create_vprintf(format, args);
    va_end(args);
    log_printf(log, level, __FILE__, "", __LINE__, "%s", rope_get_string(text));
    rope_destroy(text);
}

// The mutex must be held, as the count grows under it.
uint32_t attached_count(const sq_blob_tree_t *tree) {
    TL_ASSERT(tree->attached <= tree->maximum, "Sub-tree count is out of range.");
    return tree->attached;
}

// Creates the directory of sub-tree `number` with its empty strand system.
errstack_t *create_sub_tree_dir(const char *root, uint32_t number, const sq_settings *settings, log_t *log,
                                sq_statistics_t *statistics) {
    const std::string directory = sub_tree_directory(root, number);
    errstack_t *error = sq_blob_bplus_tree_create_files(directory.c_str(), number, settings, log, statistics);
    if (error != nullptr)
        es_push(error, "Unable to create new BLOB sub-tree 0x%08X.", number);
    return error;
}

// Mutex held.
errstack_t *attach_sub_tree(sq_blob_tree_t *tree, uint32_t index, log_t *log) {
    // Slots fill strictly in order, so attached is both the number of slots in use and the index
    // of the next one.
    TL_ASSERT(index == tree->attached, "Attempt to create sub-tree out of order.");
    TL_ASSERT(index < tree->maximum, "Sub-tree index out of range.");
    TL_ASSERT(tree->slots[index] == nullptr, "Attempting to open an already-open sub-tree.");
    const std::string directory = sub_tree_directory(root_of(tree), index);
    sq_blob_bplus_tree_t *sub_tree = nullptr;
    // The sub-tree is handed the tree itself together with the repair function, so the tree has to
    // outlive it. Both teardown paths therefore close the sub-trees before calling free_tree.
    errstack_t *error = sq_blob_bplus_tree_create(&sub_tree, log, index, directory.c_str(), tree->settings,
                                                  tree->states, tree->statistics, tree->space, tree->repair_option,
                                                  sq_blob_tree_queue_repair, tree);
    TL_ASSERT(tree->attached < tree->maximum, "Sub-tree count too large.");
    // Counted even when the creation failed. The slot then holds null, which is why loops up to
    // attached have to test for null.
    ++tree->attached;
    TL_ASSERT((error == nullptr) == (sub_tree != nullptr), "Inconsistent sq_blob_bplus_tree_create() return values.");
    tree->slots[index] = sub_tree;
    return error;
}

// Mutex held; released around the sub-tree's open.
errstack_t *open_sub_tree(sq_blob_tree_t *tree, uint32_t index, log_t *log) {
    sq_blob_bplus_tree_t *sub_tree = tree->slots[index];
    // A slot whose creation failed has nothing to open; it reports success here and is not added
    // to the available count.
    if (sub_tree == nullptr)
        return nullptr;
    // Counted as available before the open starts, so that a corruption handler running during the
    // open has a count to take back.
    sq_blob_tree_available_increment(tree, index);
    // Other threads can take the mutex during the open, so a caller must read the counts again
    // afterwards. The local pointer replaces the slot meanwhile.
    tl_mutex_unlock(tree->mutex);
    errstack_t *error = sq_blob_bplus_tree_open(sub_tree, log);
    tl_mutex_lock(tree->mutex);
    // Code 17: the corruption handler has taken the sub-tree out of service already.
    if (error != nullptr && es_get_code(error) != SQ_ERROR_UNAVAILABLE)
        sq_blob_tree_available_decrement(tree, index);
    return error;
}

// Emptying the slot makes a repeated call do nothing. The attached count is left as it is, so a
// loop bounded by it can close one sub-tree after another.
void close_sub_tree(sq_blob_tree_t *tree, uint32_t index, log_t *log) {
    TL_ASSERT(tree->slots != nullptr, "NULL sub-trees array.");
    TL_ASSERT(index < tree->maximum, "Sub-tree index out of range.");
    if (tree->slots[index] != nullptr)
        sq_blob_bplus_tree_destroy(tree->slots[index], log);
    tree->slots[index] = nullptr;
}

// The sub-trees must be closed before this, because only the slot array is freed and not what it
// points to. The log, settings, statistics, states and work queue belong to the caller and are
// left alone.
void free_tree(sq_blob_tree_t *tree) {
    if (tree->space != nullptr)
        sq_blob_space_destroy(tree->space);
    if (tree->mutex != nullptr)
        tl_mutex_destroy(tree->mutex);
    if (tree->total_repairs != nullptr)
        mutex_variable_destroy(tree->total_repairs);
    if (tree->outstanding_repairs != nullptr)
        mutex_variable_destroy(tree->outstanding_repairs);
    rope_destroy(tree->root);
    mem_free(tree->slots);
    mem_free(tree->defrag_marks);
    mem_free(tree->zero_tag);
    // Changed before the free so that sq_blob_tree_check can recognise a stale pointer for as long
    // as the memory is not reused.
    tree->magic1 = SQ_BLOB_TREE_DEAD1;
    tree->magic2 = SQ_BLOB_TREE_DEAD2;
    mem_free(tree);
}

// Sub-tree numbers are 32 bits wide, so the count has to fit that range before the loops compare
// their uint32_t indexes with it.
uint64_t sub_tree_count_state(sq_states *states) {
    const uint64_t count = sq_states_get(states, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT);
    TL_ASSERT(count <= 0xFFFFFFFFull, "SQ_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
    return count;
}

// The directory answer of the upgrade: a missing path is no, a file in its place is
// error 50003.
errstack_t *is_directory(const std::string &path, bool *answer) {
    // The last character is cut off unseen, so the path must end in a slash. The upgrade's three
    // paths do, because sq_blob_tree_upgrade_tmp_path asserts it for the root.
    return file_is_directory(path.substr(0, path.size() - 1).c_str(), answer);
}

errstack_t *rename_dir(const std::string &from, const std::string &to) {
    return sq_wrap_file_rename_kind(from.c_str(), to.c_str(), FT_DIRECTORY);
}

// Taking the first id moves the count from 0 to 1. This comes after the renames: if one of them
// fails, the count stays 0 and the next sq_blob_tree_create enters the upgrade again.
errstack_t *upgrade_commit(sq_states *states) {
    (void)sq_states_next_sub_tree_id(states);
    TL_ASSERT(sq_states_get(states, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT) == 1, "Sub-tree count not 1.");
    return nullptr;
}

// Runs `call` on each attached sub-tree without the mutex, joining the failures (a
// code-17 error gives way to a later one of another code). `verb` names the failure in
// the log (NULL: no log line).
template <typename Call>
errstack_t *each_sub_tree(sq_blob_tree_t *tree, log_t *log, const char *verb, log_level level, Call call) {
    errstack_t *result = nullptr;
    tl_mutex_lock(tree->mutex);
    // The bound is read afresh under the mutex in each round, so a sub-tree attached during a call
    // is visited as well.
    for (uint32_t i = 0; i < attached_count(tree); ++i) {
        sq_blob_bplus_tree_t *sub_tree = tree->slots[i];
        if (sub_tree == nullptr)
            continue;
        // Nothing here keeps the sub-tree alive while the mutex is free, so the tree must not be
        // closed during the walk.
        tl_mutex_unlock(tree->mutex);
        errstack_t *error = call(sub_tree);
        // A failure is logged and the walk goes on, so one bad sub-tree does not keep the others
        // from being flushed or verified.
        if (error != nullptr && verb != nullptr) {
            log_printf_error_stack(log, level, error, __FILE__, "", __LINE__, "BLOB tree is unable to %s sub-tree 0x%08X.",
                                   verb, i);
        }
        result = es_keep_without_code(result, error, SQ_ERROR_UNAVAILABLE);
        tl_mutex_lock(tree->mutex);
    }
    tl_mutex_unlock(tree->mutex);
    return result;
}

}  // namespace

// Reads only fields that stay fixed between creation and free_tree, which is why it needs no
// mutex.
void sq_blob_tree_check(const sq_blob_tree_t *tree) {
    TL_ASSERT(tree != nullptr, "BLOB tree is NULL.");
    TL_ASSERT(tree->magic1 == SQ_BLOB_TREE_MAGIC1, "BLOB tree incorrect starting magic number.");
    TL_ASSERT(tree->magic2 == SQ_BLOB_TREE_MAGIC2, "BLOB tree incorrect end magic number.");
    TL_ASSERT(tree->slots != nullptr, "BLOB tree must contain a sub-trees array.");
    // The counts and the epoch change under the tree's mutex, which callers need not
    // hold here: they are checked where they change (sq_blob_tree_check_counts).
}

// Call with the mutex held and at least one sub-tree attached. The gap between the two counts is
// the number of sub-trees not in service: 4 attached and 3 available means one is out.
void sq_blob_tree_check_counts(const sq_blob_tree_t *tree) {
    TL_ASSERT(tree->attached > 0, "BLOB tree must contain at least one sub-tree object.");
    TL_ASSERT(tree->attached <= tree->maximum, "BLOB tree contains too many sub-trees.");
    TL_ASSERT(tree->available <= tree->attached, "BLOB tree contains more available trees than trees exist.");
    TL_ASSERT(tree->epoch >= 0, "BLOB tree corruption epoch must not be negative.");
}

// ---- Life ------------------------------------------------------------------------------

errstack_t *sq_blob_tree_create(sq_blob_tree_t **out, sq_work_queue_t *work_queue, uint32_t repair_option,
                                log_t *log, uint32_t signature, const char *root, sq_settings *settings,
                                sq_statistics_t *statistics, sq_states *states, uint64_t space_records) {
    *out = nullptr;
    uint64_t count = sub_tree_count_state(states);
    const int64_t maximum = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    TL_ASSERT(maximum >= 1 && maximum <= 0xFFFFFFFFll, "Maximum sub-tree count in settings out of bounds.");
    // A count of 0 passes, since the upgrade raises it to 1 and the maximum is at least 1. With a
    // maximum of 4, a count of 5 is refused, while a count of 4 is accepted but leaves no room to
    // grow.
    if (count > 0 && count > static_cast<uint64_t>(maximum))
        return es_create(SQ_ERROR_CORRUPT, "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
    if (count == 0) {
        errstack_t *error = sq_blob_tree_upgrade(root, log, states);
        if (error != nullptr)
            return error;
        // The upgrade has taken id 0, so this now reads 1 and the loop below attaches sub-tree 0.
        count = sub_tree_count_state(states);
    }
    const uint64_t tag_width = sq_settings_get_tag_width(settings);
    // Made before the tree is allocated, so a failure can return at once with nothing to undo.
    sq_blob_space_t *space = sq_blob_space_create(space_records, tag_width);
    if (space == nullptr)
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Failed to create BLOB tree BLOB space.");
    auto *tree = static_cast<sq_blob_tree_t *>(zeroed(sizeof(sq_blob_tree_t)));
    tree->magic1 = SQ_BLOB_TREE_MAGIC1;
    tree->log = log;
    tree->mutex = tl_mutex_create("BLOB tree sub-tree mutex", false, 0);
    tree->maximum = static_cast<uint32_t>(maximum);
    // Sized for the maximum from the start: growth only fills the next null slot and the array
    // never moves.
    tree->slots = static_cast<sq_blob_bplus_tree_t **>(zeroed(tree->maximum * sizeof(sq_blob_bplus_tree_t *)));
    tree->defrag_marks = static_cast<uint8_t *>(zeroed(tree->maximum));
    tree->root = rope_create(root);
    tree->settings = settings;
    tree->sequence_tags = sq_settings_get_integer(settings, SQ_SETTINGS_BLOB_TAG) == 2;
    tree->statistics = statistics;
    tree->states = states;
    tree->signature = signature;
    tree->tag_width = tag_width;
    tree->zero_tag = static_cast<uint8_t *>(zeroed(tag_width));
    tree->space = space;
    tree->work_queue = work_queue;
    tree->repair_option = repair_option;
    tree->total_repairs = mutex_variable_create(0, "Total number of BLOB tree repair jobs");
    tree->outstanding_repairs = mutex_variable_create(0, "Number of outstanding BLOB tree repair jobs");
    tree->repair_enabled = true;
    tree->may_grow = true;
    // Set after the other fields, so a half-built tree does not pass sq_blob_tree_check.
    tree->magic2 = SQ_BLOB_TREE_MAGIC2;
    errstack_t *error = nullptr;
    // The caller has no pointer to the tree yet; the lock is taken because attach_sub_tree expects
    // its mutex to be held.
    tl_mutex_lock(tree->mutex);
    for (uint32_t i = 0; i < count && error == nullptr; ++i) {
        error = attach_sub_tree(tree, i, log);
        TL_ASSERT(tree->attached == i + 1, "Not incrementing sub-tree count in tree structure.");
    }
    tl_mutex_unlock(tree->mutex);
    if (error != nullptr) {
        // The failing sub-tree is counted too. If index 2 fails, attached is 3, sub-trees 0 and 1
        // are destroyed and the null slot 2 is skipped.
        for (uint32_t i = 0; i < tree->attached; ++i)
            close_sub_tree(tree, i, log);
        free_tree(tree);
        return error;
    }
    *out = tree;
    return nullptr;
}

// Succeeds if at least one sub-tree opened or is merely unavailable, so damage to one degrades the
// store instead of stopping it. With the results success, code 17 and some other error, the errors
// are dropped and null is returned. The caller sees the damage through sq_blob_tree_is_degraded.
errstack_t *sq_blob_tree_open(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    tl_mutex_hold hold(tree->mutex);
    if (tree->open)
        return es_create(SQ_ERROR_CONCURRENT_ACCESS, "BLOB tree is already open.");
    tree->open = true;
    // Growth is off while the earlier sub-trees open and comes back just before the last one. With
    // 3 attached, the flag turns true at i = 2.
    tree->may_grow = false;
    bool any = false;
    errstack_t *collected = nullptr;
    // The count is read again in each round because open_sub_tree lets go of the mutex.
    for (uint32_t i = 0; i < attached_count(tree); ++i) {
        if (i + 1 == tree->attached)
            tree->may_grow = true;
        errstack_t *error = open_sub_tree(tree, i, tree->log);
        if (error == nullptr || es_get_code(error) == SQ_ERROR_UNAVAILABLE) {
            any = true;
            // Also reached with null after a clean open.
            sq_blob_bplus_tree_drop_error(error);
        } else {
            collected = es_keep_first(collected, error);
        }
    }
    TL_ASSERT(collected == nullptr || es_get_code(collected) != SQ_ERROR_UNAVAILABLE,
              "Transient error where none expected.");
    // Each round either sets any or adds to collected, so with at least one sub-tree attached
    // there is an error to return here. Clearing the open flag allows another attempt.
    if (!any) {
        tree->open = false;
        return collected;
    }
    sq_blob_bplus_tree_drop_error(collected);
    return nullptr;
}

// Ends the tree's life: the pointer is invalid afterwards, and no other thread may still be using
// the tree, since its mutex is destroyed too. Outstanding repairs are not waited for but fail the
// assertion, so call sq_blob_tree_wait_for_repairs beforehand.
void sq_blob_tree_close(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    tree->repair_enabled = false;
    const uint64_t outstanding = mutex_variable_get(tree->outstanding_repairs);
    TL_ASSERT(outstanding == 0, "Shutting down BLOB tree with %llu outstanding repair jobs",
              static_cast<ull>(outstanding));
    tl_mutex_lock(tree->mutex);
    for (uint32_t i = 0; i < tree->attached; ++i)
        close_sub_tree(tree, i, tree->log);
    tl_mutex_unlock(tree->mutex);
    free_tree(tree);
}

// Lays out a new store on disk without building a tree object. The states must not have numbered
// any sub-tree yet: for a count of 3 the ids drawn have to be 0, 1 and 2. The first error ends the
// loop, and directories already made are left in place.
errstack_t *sq_blob_tree_create_sub_trees(const char *root, uint32_t count, const sq_settings *settings,
                                          sq_states *states, log_t *log, sq_statistics_t *statistics) {
    TL_ASSERT(count > 0, "Must specify at least one sub-tree.");
    errstack_t *error = sq_wrap_directory_create(root);
    for (uint32_t i = 0; i < count && error == nullptr; ++i) {
        // Drawing an id also raises the count in the states, which is the number of sub-trees
        // sq_blob_tree_create attaches later.
        TL_ASSERT(sq_states_next_sub_tree_id(states) == i, "BLOB tree ID out of sequence.");
        error = create_sub_tree_dir(root, i, settings, log, statistics);
    }
    return error;
}

// Turns "blobs/" into "blobs_tmp/", a sibling of the root, so the root itself can be moved there.
// The caller destroys the returned rope.
rope_t *sq_blob_tree_upgrade_tmp_path(const char *root) {
    const uwide length = strlen(root);
    TL_ASSERT(length > 0, "Empty dir path");
    TL_ASSERT(root[length - 1] == '/', "No trailing slash");
    std::string path(root, length - 1);
    path += "_tmp/";
    return rope_create(path.c_str());
}

// A directory cannot be moved into itself, so the root is first renamed to its "_tmp" sibling,
// then a new root is made, and the sibling finally becomes sub-tree 0 inside it. Which of the
// three directories exist shows how far an earlier run came: only the root means not started, only
// the sibling means the new root is missing, both mean the last rename is missing, and sub-tree 0
// without the sibling means just the count is missing.
errstack_t *sq_blob_tree_upgrade(const char *root, log_t *log, sq_states *states) {
    TL_ASSERT(sq_states_get(states, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT) == 0, "Sub-tree count not 0.");
    const std::string s = sub_tree_directory(root, 0);
    rope_t *tmp = sq_blob_tree_upgrade_tmp_path(root);
    const std::string t = rope_get_string(tmp);
    rope_destroy(tmp);
    const std::string r = root;
    bool has_s = false, has_t = false, has_r = false;
    errstack_t *error = is_directory(s, &has_s);
    if (error == nullptr)
        error = is_directory(t, &has_t);
    if (error == nullptr)
        error = is_directory(r, &has_r);
    if (error != nullptr)
        return error;
    // Renames drop the trailing separator: the directories themselves move.
    const std::string s_name = s.substr(0, s.size() - 1), t_name = t.substr(0, t.size() - 1),
                      r_name = r.substr(0, r.size() - 1);
    auto continuing = [&] { log_line(log, LOG_LEVEL_WARNING, "BLOB tree upgrade continuing."); };
    if (has_s && !has_t && !sq_blob_bplus_tree_files_absent(r.c_str()))
        has_t = true;  // an old layout beside sub-tree 0: as inconsistent as both present
    // The rename steps cannot leave both behind, because the last one turns the sibling into
    // sub-tree 0. Going on could mix two sets of data.
    if (has_s && has_t) {
        return es_create(SQ_ERROR_CORRUPT, "BLOB tree upgrade error: upgrade started from an inconsistent state. "
                                           "Aborting to prevent possible data loss.");
    }
    // The renames were finished earlier, so only the count remains to be raised.
    if (has_s) {
        continuing();
        return upgrade_commit(states);
    }
    if (!has_t && has_r) {
        // Each step needs the one before it: the root's name must be free before a new root is
        // made, and the new root must exist before sub-tree 0 can move into it.
        error = rename_dir(r_name, t_name);
        if (error == nullptr)
            error = sq_wrap_directory_create(r.c_str());
        if (error == nullptr)
            error = rename_dir(t_name, s_name);
    } else if (has_t) {
        continuing();
        // An earlier run may have stopped on either side of making the new root, so it is made
        // only if missing.
        if (!has_r)
            error = sq_wrap_directory_create(r.c_str());
        if (error == nullptr)
            error = rename_dir(t_name, s_name);
    } else {
        continuing();
    }
    return error != nullptr ? error : upgrade_commit(states);
}

// ---- Sub-trees -------------------------------------------------------------------------

errstack_t *sq_blob_tree_add_sub_tree(sq_blob_tree_t *tree, log_t *log) {
    // The mutex is held on entry but released while the new sub-tree opens. Being at the maximum
    // is no error: a warning is logged and null returned, so null does not prove that a sub-tree
    // was added. With a maximum of 1, sq_blob_tree_defrag_sub_tree therefore carries on with its
    // single sub-tree.
    if (attached_count(tree) >= tree->maximum) {
        log_line(log, LOG_LEVEL_WARNING, "BLOB tree reached the maximum allowable number of sub-trees (%u).",
                 tree->maximum);
        return nullptr;
    }
    const uint32_t number = sq_states_next_sub_tree_id(tree->states);
    errstack_t *error = create_sub_tree_dir(root_of(tree), number, tree->settings, log, tree->statistics);
    TL_ASSERT(number == tree->attached, "Attempt to create sub-tree out of order.");
    // Attached even if the directory could not be made. The id is already used up, and attached
    // must keep step with it, or the next growth would fail the order assertion above.
    errstack_t *attached = attach_sub_tree(tree, number, log);
    if (attached == nullptr)
        attached = open_sub_tree(tree, number, log);
    error = es_keep_first(error, attached);
    if (error != nullptr) {
        log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                               "BLOB tree failed to create a new sub-tree.");
    } else {
        log_line(log, LOG_LEVEL_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x%08X.", number);
    }
    return error;
}

// The count is a target total and not an increment: with 2 attached and a count of 5, three are
// added, but a maximum of 4 ends the loop at 4 with null returned.
errstack_t *sq_blob_tree_grow(sq_blob_tree_t *tree, log_t *log, uint32_t count) {
    sq_blob_tree_check(tree);
    tl_mutex_hold hold(tree->mutex);
    errstack_t *error = nullptr;
    // Without the test against the maximum the loop would not end, because adding at the limit
    // returns null and leaves attached unchanged.
    while (error == nullptr && attached_count(tree) < count && tree->attached < tree->maximum)
        error = sq_blob_tree_add_sub_tree(tree, log);
    return error;
}

// A snapshot: more sub-trees may be attached once the mutex is released, but indexes below the
// result stay in range until the tree is closed.
uint32_t sq_blob_tree_get_sub_tree_count(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    tl_mutex_hold hold(tree->mutex);
    return attached_count(tree);
}

// Also true between creation and opening, when nothing is available yet.
bool sq_blob_tree_is_degraded(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    tl_mutex_hold hold(tree->mutex);
    return tree->available < tree->attached;
}

// The sub-trees are read one after another without a common lock, so during writes the total may
// not match any single moment.
uint64_t sq_blob_tree_get_blob_count(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    uint64_t total = 0;
    (void)each_sub_tree(tree, tree->log, nullptr, LOG_LEVEL_NONE, [&](sq_blob_bplus_tree_t *sub_tree) {
        total += sq_blob_bplus_tree_get_blob_count(sub_tree, tree->log);
        return static_cast<errstack_t *>(nullptr);
    });
    return total;
}

// Null means either an index out of range or an attached slot whose creation failed. The sub-tree
// still belongs to the tree, and the pointer is good until the tree is closed.
sq_blob_bplus_tree_t *sq_blob_tree_get_sub_tree(sq_blob_tree_t *tree, uint32_t index) {
    sq_blob_tree_check(tree);
    tl_mutex_hold hold(tree->mutex);
    return index < attached_count(tree) ? tree->slots[index] : nullptr;
}

// A missing sub-tree counts as corrupt, so a caller need not check the index first, but cannot
// tell the two cases apart.
bool sq_blob_tree_sub_tree_is_corrupt(sq_blob_tree_t *tree, uint32_t index) {
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(tree, index);
    return sub_tree == nullptr || sq_blob_bplus_tree_is_corrupt(sub_tree);
}

// Two equal readings tell a caller that sq_blob_tree_bump_corruption_epoch did not run in between.
int64_t sq_blob_tree_get_epoch(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    tl_mutex_hold hold(tree->mutex);
    return tree->epoch;
}

// Mutex held. The index is only range-checked and not remembered, so the caller has to pair each
// increment with at most one decrement for the same sub-tree.
void sq_blob_tree_available_increment(sq_blob_tree_t *tree, uint32_t index) {
    TL_ASSERT(index < tree->attached, "Sub-tree out of range.");
    TL_ASSERT(tree->available < tree->attached, "Available sub-tree count too large.");
    ++tree->available;
    sq_blob_tree_check_counts(tree);
}

// Mutex held. A second call for the same sub-tree would take another one's place in the count, and
// the assertions notice that only when the count is already 0.
void sq_blob_tree_available_decrement(sq_blob_tree_t *tree, uint32_t index) {
    TL_ASSERT(index < tree->attached, "Sub-tree out of range.");
    TL_ASSERT(tree->available > 0, "Available sub-tree count too small.");
    --tree->available;
    sq_blob_tree_check_counts(tree);
}

// Mutex held, and called after the sub-tree has left the available count: with 3 of 3 available
// the first assertion fails, with 2 of 3 the epoch goes up by one.
void sq_blob_tree_bump_corruption_epoch(sq_blob_tree_t *tree) {
    TL_ASSERT(tree->available < tree->attached, "No corrupted sub-trees.");
    TL_ASSERT(tree->epoch < INT64_MAX, "Corruption epoch overflow.");
    ++tree->epoch;
}

// ---- Bulk operations -------------------------------------------------------------------

errstack_t *sq_blob_tree_flush(sq_blob_tree_t *tree, log_t *log, uint32_t mode) {
    sq_blob_tree_check(tree);
    return each_sub_tree(tree, log, "flush", LOG_LEVEL_ERROR,
                         [&](sq_blob_bplus_tree_t *sub_tree) { return sq_blob_bplus_tree_flush(sub_tree, mode, log); });
}

errstack_t *sq_blob_tree_empty_caches(sq_blob_tree_t *tree, log_t *log) {
    sq_blob_tree_check(tree);
    log_line(log, LOG_LEVEL_INFORMATION, "Emptying BLOB tree caches.");
    return each_sub_tree(tree, log, "empty caches of", LOG_LEVEL_ERROR,
                         [&](sq_blob_bplus_tree_t *sub_tree) { return sq_blob_bplus_tree_empty_caches(sub_tree, log); });
}

errstack_t *sq_blob_tree_verify(sq_blob_tree_t *tree, bool quick, log_t *log) {
    sq_blob_tree_check(tree);
    // What a verification finds is logged as information, where a failed flush is logged as an
    // error; the caller gets the joined error either way.
    return each_sub_tree(tree, log, "verify", LOG_LEVEL_INFORMATION,
                         [&](sq_blob_bplus_tree_t *sub_tree) { return sq_blob_bplus_tree_verify(sub_tree, quick, log); });
}

errstack_t *sq_blob_tree_get_size(sq_blob_tree_t *tree, uint64_t *size) {
    sq_blob_tree_check(tree);
    *size = 0;
    // A failing sub-tree adds nothing while the rest still count. Sizes of 10, a failure and 30
    // leave 40 in the result along with the error, so the size is complete only when null is
    // returned.
    return each_sub_tree(tree, tree->log, nullptr, LOG_LEVEL_NONE, [&](sq_blob_bplus_tree_t *sub_tree) {
        uint64_t one = 0;
        errstack_t *error = sq_blob_bplus_tree_get_size(sub_tree, &one);
        if (error == nullptr)
            *size += one;
        return error;
    });
}

// Gathers its figures in three passes, and only the first and last hold the mutex. The numbers can
// therefore come from slightly different moments if the tree changes meanwhile.
void sq_blob_tree_get_info(sq_blob_tree_t *tree, sq_blob_tree_info_t *info) {
    sq_blob_tree_check(tree);
    *info = sq_blob_tree_info_t{};
    tl_mutex_lock(tree->mutex);
    info->open = tree->open;
    info->epoch = static_cast<uint64_t>(tree->epoch);
    info->slots = attached_count(tree);
    bool all_attached = true;
    tl_mutex_unlock(tree->mutex);
    (void)each_sub_tree(tree, tree->log, nullptr, LOG_LEVEL_NONE, [&](sq_blob_bplus_tree_t *sub_tree) {
        sq_blob_bplus_tree_report_t report{};
        sq_blob_bplus_tree_report(sub_tree, &report, tree->log);
        ++info->reported;
        if (report.healthy)
            ++info->healthy;
        if (report.index_reported) {
            ++info->index_reported;
            const bplustree_info_t &index = report.index;
            // The level count is a maximum and not a sum: sub-trees with 2, 4 and 3 levels give 4.
            if (index.level_count > info->largest_levels)
                info->largest_levels = index.level_count;
            // This order defines the entries of info->sums, so whoever reads them must use the
            // same one; entry 0 is the maximum node cache memory and entry 4 the leaf hits.
            const uint64_t counters[10] = {index.max_node_cache_memory,    index.current_node_cache_memory,
                                           index.max_journal_cache_memory, index.current_journal_cache_memory,
                                           index.leaf_hits,                index.leaf_misses,
                                           index.leaf_churn,               index.internal_hits,
                                           index.internal_misses,          index.internal_churn};
            for (int i = 0; i < 10; ++i)
                info->sums[i] += counters[i];
        }
        return static_cast<errstack_t *>(nullptr);
    });
    tl_mutex_lock(tree->mutex);
    // The walk above skips null slots, so they have to be looked for separately.
    for (uint32_t i = 0; i < tree->attached; ++i)
        all_attached = all_attached && tree->slots[i] != nullptr;
    tl_mutex_unlock(tree->mutex);
    // Measured against the slots and not the reports: with 3 slots and 2 healthy reports the
    // answer is false.
    info->all_healthy = all_attached && info->healthy == info->slots;
}

void sq_blob_tree_print_blob_space(sq_blob_tree_t *tree, o_stream_t *stream) {
    sq_blob_tree_check(tree);
    o_stream_write_string(stream, "\nBLOB SPACE\n----------\n\n");
    sq_blob_space_print(tree->space, stream);
}

// Works in three phases. Start and finish each take place inside an operation of the transaction,
// while the run between them holds none. The caller must not be inside an operation on entry, as
// this method begins and ends its own.
errstack_t *sq_blob_tree_defrag_sub_tree(sq_transaction *transaction, log_t *log, uint32_t index) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(sq_transaction_get_strathom(transaction));
    sq_blob_tree_check(tree);
    sq_blob_bplus_tree_t *sub_tree = nullptr;
    {
        // The inner block gives the mutex back before the operation begins, since that call may
        // wait.
        tl_mutex_hold hold(tree->mutex);
        if (index >= attached_count(tree))
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "BLOB sub-tree 0x%08X does not exist.", index);
        sub_tree = tree->slots[index];
        if (sub_tree == nullptr)
            return es_create(SQ_ERROR_INTERNAL, "BLOB sub-tree 0x%08X is not open.", index);
        if (!sq_blob_bplus_tree_is_usable(sub_tree))
            return es_create(SQ_ERROR_UNAVAILABLE, "BLOB sub-tree 0x%08X is corrupt.", index);
        if (tree->attached == 1) {
            // The mutex is let go while the new sub-tree opens, yet sub_tree stays valid because
            // its slot is emptied only when the tree closes.
            errstack_t *error = sq_blob_tree_add_sub_tree(tree, log);
            if (error != nullptr)
                return error;
        }
    }
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    {
        tl_mutex_hold hold(tree->mutex);
        // There is no return between here and the end, so the mark is cleared whether the
        // defragmentation works or fails.
        tree->defrag_marks[index] = 1;
    }
    error = sq_blob_bplus_tree_defrag_start(sub_tree, log);
    sq_transaction_end_operation(transaction);
    // If the start failed, there is nothing to run or finish, and its error is returned once the
    // mark is cleared.
    if (error == nullptr) {
        error = sq_blob_bplus_tree_defrag_run(sub_tree, log);
        errstack_t *lock =
            sq_transaction_begin_operation(transaction, log, SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT);
        const bool locked = lock == nullptr;
        // The finish cannot be skipped after a successful start. When the operation cannot begin,
        // waiting for earlier operations takes its place, and errors from both calls are dropped
        // so that the result reflects the defragmentation alone.
        if (!locked) {
            sq_blob_bplus_tree_drop_error(lock);
            sq_blob_bplus_tree_drop_error(sq_transaction_wait_for_earlier_operations(transaction, log));
        }
        // Receives the run's error, which may be null, and its return value becomes the final
        // result.
        error = sq_blob_bplus_tree_defrag_finish(sub_tree, error, log);
        // Only an operation that really began may be ended.
        if (locked)
            sq_transaction_end_operation(transaction);
    }
    tl_mutex_hold hold(tree->mutex);
    tree->defrag_marks[index] = 0;
    return error;
}

errstack_t *sq_blob_tree_attach_range_buffer(sq_blob_tree_t *tree, uint32_t index, log_t *log, uint64_t start,
                                             uint64_t length, void *memory) {
    // The mutex is free again after this lookup. The buffer's memory address is what
    // sq_blob_tree_detach_range_buffer later uses to name it.
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(tree, index);
    if (sub_tree == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #47796058");
    return sq_blob_bplus_tree_add_heap_buffer(sub_tree, log, start, length, memory);
}

// Takes the same index and memory pointer as the attach call. If the sub-tree is missing, hits and
// bytes_served are not written.
errstack_t *sq_blob_tree_detach_range_buffer(sq_blob_tree_t *tree, uint32_t index, const void *memory,
                                             uint64_t *hits, uint64_t *bytes_served) {
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(tree, index);
    if (sub_tree == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Missing BLOB sub-tree. Internal reference #47796058");
    return sq_blob_bplus_tree_remove_heap_buffer(sub_tree, memory, hits, bytes_served);
}

// ---- Tags ------------------------------------------------------------------------------

sq_blob_record_t *sq_blob_tree_reference_tag(sq_blob_tree_t *tree, const void *tag) {
    sq_blob_tree_check(tree);
    // No length is passed along, so the pointer must lead to tag_width bytes, the width the space
    // was created with.
    TL_ASSERT(tag != nullptr, "NULL BLOB tag.");
    return sq_blob_space_reference(tree->space, tag);
}

// Gives back one reference from sq_blob_tree_reference_tag; the tag must be the one the record was
// obtained for.
void sq_blob_tree_release_tag(sq_blob_tree_t *tree, const void *tag, sq_blob_record_t *record) {
    sq_blob_tree_check(tree);
    TL_ASSERT(tag != nullptr, "NULL BLOB tag.");
    sq_blob_space_release(tree->space, record, tag);
}

// Leaves the caller with both a reference and the lock. sq_blob_tree_unlock_tag with the same tag
// and lock type undoes both.
sq_blob_record_t *sq_blob_tree_lock_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type) {
    sq_blob_record_t *record = sq_blob_tree_reference_tag(tree, tag);
    sq_blob_space_lock(tree->space, record, tag, lock_type);
    return record;
}

bool sq_blob_tree_try_lock_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type) {
    sq_blob_record_t *record = sq_blob_tree_reference_tag(tree, tag);
    // On success the reference is kept with the lock, though the record is not returned;
    // sq_blob_tree_unlock_tag finds it again by its tag.
    if (sq_blob_space_try_lock(tree->space, record, tag, lock_type))
        return true;
    // Without the lock the reference must go back, so a false result leaves the caller nothing to
    // undo.
    sq_blob_space_release(tree->space, record, tag);
    return false;
}

void sq_blob_tree_unlock_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type) {
    sq_blob_tree_check(tree);
    TL_ASSERT(tag != nullptr, "NULL BLOB tag.");
    // The lock holder still has its reference, so the record must be found.
    sq_blob_record_t *record = sq_blob_space_find(tree->space, tag);
    TL_ASSERT(record != nullptr, "Locked BLOB tag is not referenced.");
    // Unlocked before the release, because the reference is what keeps the record in place while
    // it is being unlocked.
    sq_blob_space_unlock(tree->space, record, tag, lock_type);
    sq_blob_space_release(tree->space, record, tag);
}

uint64_t sq_blob_tree_get_tag_width(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    return tree->tag_width;
}

uint64_t sq_blob_tree_get_chunklet_buffer_size(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    return static_cast<uint64_t>(sq_settings_get_integer(tree->settings, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE));
}

// The space remains the tree's property and is destroyed with it, so the caller must not free it
// or keep it past the close.
sq_blob_space_t *sq_blob_tree_get_blob_space(sq_blob_tree_t *tree) {
    sq_blob_tree_check(tree);
    return tree->space;
}

// A single reading; jobs may start or finish right after it.
bool sq_blob_tree_repair_jobs_equal(sq_blob_tree_t *tree, uint64_t count) {
    sq_blob_tree_check(tree);
    return mutex_variable_get(tree->outstanding_repairs) == count;
}

// Polls instead of waiting on a signal, and counts its sleeps rather than reading a clock, so the
// real wait can be longer. A timeout of 25 checks at 0, 10, 20 and 30 ms and then gives up; a
// timeout of 0 checks once without sleeping.
bool sq_blob_tree_wait_for_repairs(sq_blob_tree_t *tree, uint64_t timeout_ms) {
    sq_blob_tree_check(tree);
    constexpr uint64_t kStepMs = 10;
    for (uint64_t waited = 0;; waited += kStepMs) {
        // Tested before the timeout, so jobs that finish during the last sleep still count as
        // success.
        if (mutex_variable_get(tree->outstanding_repairs) == 0)
            return true;
        if (waited >= timeout_ms)
            return false;
        plat_os_sleep_ns(kStepMs * 1000000ull);
    }
}
