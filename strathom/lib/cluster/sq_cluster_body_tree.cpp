/*
 * Keeps the cluster bodies of one store as files under the root's `cluster_bodies/` directory, and
 * keeps the disk statistics in step with them. Reading, writing, truncating and syncing go to the
 * strategy that `sq_cluster_body_tree_create` picks by pool type; preallocating, shrinking and
 * testing for existence work on the files directly. Once the tree is created, its mutex guards
 * `highest`, the last cluster whose directories are ready, and `preallocated`, the clusters whose
 * files were created ahead of their first write. Body reads and writes run outside the mutex,
 * while directory creation and sync hold it throughout. Functions here that take the mutex are
 * called by the others only while it is not held.
 */
#include "cluster/sq_cluster_body_tree.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster_body.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_body_tree";

namespace {

// Both "a" and "a/" give "a/", so a name can be appended directly whichever way the caller wrote
// the directory.
std::string with_slash(const char *directory) {
    std::string text = directory;
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

// `bytes` is a signed change: positive when files grow, negative when space is given back. A tree
// without statistics, or a change of 0, records nothing.
void add_disk(sq_cluster_body_tree_t *tree, log_t *log, int64_t bytes) {
    if (tree->statistics != nullptr && bytes != 0)
        sq_statistics_add(tree->statistics, log, SQ_STAT_DISK, bytes);
}

// Missing root or bodies directory: recreated with a Warning.
errstack_t *check_root_directories(sq_cluster_body_tree_path_t *path, log_t *log) {
    // The root comes first because the bodies directory lies inside it. The first directory that
    // can't be created ends the loop, and its error is returned.
    for (const std::string *directory : {&path->root, &path->bodies}) {
        if (file_is_existing_directory(directory->c_str()))
            continue;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                            directory->c_str(), "CFC22D9F");
        rope_t *text = rope_create(directory->c_str());
        errstack_t *error = file_create_directory_path(text);
        rope_destroy(text);
        if (error != nullptr)
            return sq_wrap_error_classify(error, true);
    }
    return nullptr;
}

// Also takes a half-built tree from a failed `sq_cluster_body_tree_create`, where `strategy` may
// still be NULL. The strategy goes before the path because the filesystem strategy was given a
// pointer to that path.
void free_tree(sq_cluster_body_tree_t *tree) {
    delete tree->strategy;
    if (tree->path != nullptr) {
        tree->path->magic1 = SQ_CLUSTER_BODY_TREE_PATH_DEAD1;
        tree->path->magic2 = SQ_CLUSTER_BODY_TREE_PATH_DEAD2;
        delete tree->path;
    }
    hash_table_destroy(tree->preallocated);
    tl_mutex_destroy(tree->mutex);
    // With the dead values in place, neither magic matches what `sq_cluster_body_tree_check`
    // expects of a live tree.
    tree->magic1 = SQ_CLUSTER_BODY_TREE_DEAD1;
    tree->magic2 = SQ_CLUSTER_BODY_TREE_DEAD2;
    delete tree;
}

// Path of the cluster's final file, as opposed to its temporary one. Nothing here tests whether
// the file exists.
std::string dat_path(const sq_cluster_body_tree_t *tree, uint32_t cluster) {
    return sq_cluster_body_tree_path_file(tree->path, cluster, false);
}

// Moves a file that should not be there into a forensic event, then deletes it.
errstack_t *remove_unexpected(sq_cluster_body_tree_t *tree, log_t *log, const std::string &path) {
    // Without a quarantine no evidence is kept and the file is just deleted.
    if (tree->quarantine != nullptr) {
        char description[1100];
        // A very long path is cut to fit: the text holds at most 1099 characters and the
        // terminator.
        snprintf(description, sizeof description, "Bulk file allocation failed on file \"%s\".", path.c_str());
        tl_quarantine_event_t *event = nullptr;
        errstack_t *error = tl_quarantine_event_create(tree->quarantine, log, description, &event);
        if (error == nullptr) {
            const std::string copy = path + ".unexpected";
            rope_t *from = rope_create(path.c_str());
            rope_t *to = rope_create(copy.c_str());
            error = sq_wrap_file_copy(tree->statistics, log, true, from, to);
            rope_destroy(from);
            rope_destroy(to);
            if (error == nullptr)
                error = tl_quarantine_event_preserve(event, log, "Unexpected file", copy.c_str());
            // The event is destroyed whether or not the copy and the preserving worked. The bytes
            // it reports count twice, once as quarantine space and once as part of the total disk
            // use.
            uint64_t bytes = 0;
            tl_quarantine_event_destroy(event, log, &bytes);
            if (tree->statistics != nullptr && bytes != 0)
                sq_statistics_add_2(tree->statistics, log, SQ_STAT_QUARANTINE_DISK, static_cast<int64_t>(bytes),
                                    SQ_STAT_DISK, static_cast<int64_t>(bytes));
        }
        // Failing to keep evidence is only logged, and the stack is released here. The deletion
        // below still goes ahead, since the caller needs the path free for its second attempt.
        if (error != nullptr) {
            es_push(error, "Error collecting corruption forensics for unexpected file \"%s\".", path.c_str());
            log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
            es_destroy(error);
        }
    }
    errstack_t *error = file_delete(path.c_str(), path.size(), FT_FILE);
    if (error != nullptr)
        es_push(error, "Error deleting unexpected file \"%s\".", path.c_str());
    return error;
}

}  // namespace

// Every public operation on an existing tree starts here. The two magics are tested at any
// strength; the path is looked at only with `TL_CHECK_FULL`, and each of those assertions tests it
// for NULL again rather than rely on the one before.
void sq_cluster_body_tree_check(const sq_cluster_body_tree_t *tree, uint32_t strength) {
    if (tree == nullptr) {
        TL_FAIL("Cluster body tree is NULL.");
        // Returning here keeps the magics below from being read through NULL should the failure
        // report return.
        return;
    }
    TL_ASSERT(tree->magic1 == SQ_CLUSTER_BODY_TREE_MAGIC1, "Mag1.");
    TL_ASSERT(tree->magic2 == SQ_CLUSTER_BODY_TREE_MAGIC2, "Mag2.");
    if (strength == TL_CHECK_FULL) {
        TL_ASSERT(tree->path != nullptr && tree->path->magic1 == SQ_CLUSTER_BODY_TREE_PATH_MAGIC1,
                  "Cluster body tree path MAG1.");
        TL_ASSERT(tree->path != nullptr && tree->path->magic2 == SQ_CLUSTER_BODY_TREE_PATH_MAGIC2,
                  "Cluster body tree path MAG2.");
        TL_ASSERT(tree->path != nullptr && !tree->path->bodies.empty(), "Cluster bodies directory.");
    }
}

// Needs no tree object: it only makes the bodies directory, using the same directory name that
// `sq_cluster_body_tree_create` later builds its path from.
errstack_t *sq_cluster_body_tree_create_on_disk(sq_statistics_t *statistics, log_t *log, const char *root) {
    const std::string bodies = with_slash(root) + "cluster_bodies";
    errstack_t *error = sq_wrap_path_create(statistics, log, true, bodies.c_str(), bodies.size(), FT_DIRECTORY);
    if (error != nullptr) {
        es_push(error, "Internal reference #34BF8409.");
        es_push(error, "Error creating directory \"%s\".", bodies.c_str());
    }
    return error;
}

// Builds the whole object first and then runs the steps that can fail, each only if those before
// it succeeded. On failure `*out` stays NULL and everything built so far is released. The
// settings, states, statistics and quarantine are kept as pointers that `free_tree` does not
// release, so they remain the caller's and must outlive the tree.
errstack_t *sq_cluster_body_tree_create(tl_quarantine_t *quarantine, log_t *log, sq_settings *settings,
                                        sq_states *states, sq_statistics_t *statistics, const char *root,
                                        sq_cluster_body_tree_t **out) {
    *out = nullptr;
    TL_ASSERT(root != nullptr && root[0] != '\0', "Directory is empty.");
    auto *tree = new sq_cluster_body_tree_t{};
    tree->magic1 = SQ_CLUSTER_BODY_TREE_MAGIC1;
    tree->magic2 = SQ_CLUSTER_BODY_TREE_MAGIC2;
    tree->statistics = statistics;
    tree->settings = settings;
    tree->states = states;
    tree->quarantine = quarantine;
    tree->mutex = tl_mutex_create("cluster body tree mutex", false, TL_MUTEX_RANK_NONE);
    // A set of cluster numbers: the key is the 32-bit number and the value size is 0.
    tree->preallocated = hash_table_create(HASH_TABLE_LINEAR, 1024, sizeof(uint32_t), 0);
    auto *path = new sq_cluster_body_tree_path_t{};
    path->magic1 = SQ_CLUSTER_BODY_TREE_PATH_MAGIC1;
    path->magic2 = SQ_CLUSTER_BODY_TREE_PATH_MAGIC2;
    path->root = with_slash(root);
    path->bodies = path->root + "cluster_bodies/";
    path->statistics = statistics;
    path->furcation = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TREE_FURCATION));
    path->depth = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TREE_DEPTH));
    tree->path = path;
    errstack_t *error = nullptr;
    // Checked before anything on disk is touched. A furcation of 0 must not get through, because
    // `sq_cluster_body_tree_preallocate` takes a remainder by it. A setting of -1 becomes
    // 4294967295 in the cast above and is rejected here.
    if (path->furcation < 1 || path->furcation > 65536 || path->depth < 1 || path->depth > 100)
        error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Cluster tree furcation %u or depth %u is out of range.",
                          path->furcation, path->depth);
    if (error == nullptr)
        error = check_root_directories(path, log);
    // Continues from the directories already on disk, so that
    // `sq_cluster_body_tree_ensure_directories` starts after the highest cluster found rather than
    // at 1.
    if (error == nullptr)
        error = sq_cluster_body_tree_path_find_highest(path, log, &tree->highest);
    if (error == nullptr) {
        // 0 selects the strategy that works on files below `path`; 1 selects the analysis
        // strategy, which gets only a body capacity and no path. Any other value is an error.
        const int64_t pool = sq_settings_get_integer(settings, SQ_SETTINGS_POOL_TYPE);
        if (pool == 0)
            tree->strategy = sq_cluster_body_tree_strategy_filesystem_create(path, statistics, settings);
        else if (pool == 1)
            tree->strategy = sq_cluster_body_tree_strategy_analysis_create(sq_cluster_body_capacity(settings));
        else
            error = es_create(SQ_ERROR_INVALID_ARGUMENT, "Pool type must be one of \"Normal\" or \"Analysis\".");
    }
    if (error != nullptr) {
        free_tree(tree);
        return error;
    }
    *out = tree;
    return nullptr;
}

// The tree is gone after this call even when an error comes back: a failed sync is reported, not
// retried. With `sync` false nothing is flushed here. NULL is ignored.
errstack_t *sq_cluster_body_tree_destroy(sq_cluster_body_tree_t *tree, log_t *log, bool sync) {
    if (tree == nullptr)
        return nullptr;
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    errstack_t *error = sync ? sq_cluster_body_tree_sync(tree, log) : nullptr;
    free_tree(tree);
    return error;
}

// Brings the directories up to `cluster`, one number at a time and under the mutex, so two callers
// can't prepare the same number at once. A cluster at or below `highest` costs only the
// comparison.
errstack_t *sq_cluster_body_tree_ensure_directories(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    tl_mutex_hold hold(tree->mutex);
    while (tree->highest < cluster) {
        const uint32_t next = tree->highest + 1;
        errstack_t *error = sq_cluster_body_tree_path_create_directories(tree->path, log, next);
        if (error == nullptr)
            error = tree->strategy->prepare_cluster(log, next);
        if (error != nullptr)
            return error;
        // Advanced only after both steps succeeded, so a failed number is tried again by the next
        // call. With `highest` 5 and `cluster` 8, a failure at 7 leaves 6, and the next call
        // resumes at 7.
        tree->highest = next;
    }
    return nullptr;
}

// The stored length isn't known beforehand, so the body is first sized to the full capacity and
// afterwards cut to what was read: with a capacity of 1048576 and 300 bytes read, its length ends
// as 300. The body must come in empty.
errstack_t *sq_cluster_body_tree_read(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                      sq_cluster_body_t *body) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    TL_ASSERT(sq_cluster_body_get_length(body) == 0, "Cluster body should be empty.");
    const uint64_t capacity = tree->strategy->get_body_capacity();
    errstack_t *error = sq_cluster_body_set_length(body, log, "AC226B15", capacity);
    uint64_t read = 0;
    if (error == nullptr)
        error = tree->strategy->read_body(log, cluster, body, &read);
    if (error == nullptr)
        error = sq_cluster_body_set_length(body, log, "CED36E57", read);
    if (error == nullptr && tree->statistics != nullptr)
        sq_statistics_add(tree->statistics, log, SQ_STAT_CLUSTER_BODY_READ_COUNT, 1);
    // On any failure the body is empty again, so that uninitialised or partly read bytes aren't
    // taken for content. Its block is kept for reuse.
    if (error != nullptr)
        sq_cluster_body_resize(body, 0);
    return error;
}

// Reads part of a body straight into the caller's memory, which must have room for `length` bytes.
// A short read is not an error: `*read` tells how many bytes really came from the body.
errstack_t *sq_cluster_body_tree_read_range(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                            uint64_t offset, uint64_t length, void *destination, uint64_t *read) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    const uint64_t start = tl_metrics_c_now();
    *read = 0;
    errstack_t *error = tree->strategy->read_body_range(log, cluster, offset, length, destination, read);
    // The unread tail gets a fixed pattern instead of whatever the caller's memory held. Asking
    // for 4096 bytes and getting 1000 fills the last 3096 with 0xFE. After an error nothing is
    // filled.
    if (error == nullptr && *read < length)
        memset(static_cast<uint8_t *>(destination) + *read, 0xFE, length - *read);
    if (tree->statistics != nullptr)
        sq_statistics_add(tree->statistics, log, SQ_STAT_CLUSTER_BODY_RANDOM_READ_COUNT, 1);
    tl_metrics_c_record("cluster body random read", start);
    return error;
}

// Hands the body to the strategy and books the resulting change in disk use. The write and its
// disk change are counted whether or not an error comes back.
errstack_t *sq_cluster_body_tree_write(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                       sq_cluster_body_t *body, bool safe, int64_t *size_change) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    {
        // The cluster leaves the set before the write starts, so
        // `sq_cluster_body_tree_get_preallocated` no longer offers it as an unused file. The mutex
        // is released before the write itself, which may be slow.
        tl_mutex_hold hold(tree->mutex);
        hash_table_remove(tree->preallocated, &cluster);
    }
    // Starts as the caller's figure, so that a strategy which doesn't set `done` has that figure
    // counted.
    int64_t done = *size_change;
    errstack_t *error = tree->strategy->write_body(log, cluster, safe, body, size_change, &done);
    if (tree->statistics != nullptr)
        sq_statistics_add(tree->statistics, log, SQ_STAT_CLUSTER_BODY_WRITE_COUNT, 1);
    add_disk(tree, log, done);
    return error;
}

// `size_change` is the caller's own figure for the change in disk use, booked as it stands once
// the truncation succeeds; freeing space therefore takes a negative number.
errstack_t *sq_cluster_body_tree_truncate(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster, uint64_t length,
                                          int64_t size_change) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    if (!tree->strategy->supports_truncation())
        return es_create(SQ_ERROR_UNSUPPORTED, "Truncation is not supported.");
    if (tree->statistics != nullptr)
        sq_statistics_add(tree->statistics, log, SQ_STAT_CLUSTER_BODY_TRUNCATE_COUNT, 1);
    errstack_t *error = tree->strategy->truncate_body(log, cluster, length);
    // A missing body counts as success with a Warning. The early return skips `add_disk`, since no
    // space was released.
    if (error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND) {
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster body %u not found for truncation. Ignored.",
                            cluster);
        return nullptr;
    }
    if (error != nullptr)
        return sq_wrap_error_classify(error, true);
    add_disk(tree, log, size_change);
    return nullptr;
}

errstack_t *sq_cluster_body_tree_delete_temporary(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    return tree->strategy->delete_temporary_body(log, cluster);
}

// Gives back space allocated to the final file but not needed, and lowers the disk statistic by
// the bytes released. A missing file is only a Warning and leaves the statistic alone.
errstack_t *sq_cluster_body_tree_shrink_allocation(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    const std::string path = dat_path(tree, cluster);
    uint64_t released = 0;
    bool present = true;
    errstack_t *error = sq_wrap_file_shrink(tree->statistics, log, true, path.c_str(), &released, &present);
    if (error != nullptr && !present) {
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Attempt to shrink missing cluster at \"%s\".",
                            path.c_str());
        return nullptr;
    }
    if (error == nullptr)
        add_disk(tree, log, -static_cast<int64_t>(released));
    return error;
}

// With `count_preallocated` false, a file that was merely created ahead of use does not count as a
// body.
errstack_t *sq_cluster_body_tree_exists(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster,
                                        bool count_preallocated, bool *exists) {
    (void)log;
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    *exists = false;
    const uint64_t capacity = tree->strategy->get_body_capacity();
    // The final file is looked at before the temporary one, and the first that is present decides.
    // Only a missing file moves the loop on; any other error is returned with `*exists` false.
    for (bool temporary : {false, true}) {
        const std::string path = sq_cluster_body_tree_path_file(tree->path, cluster, temporary);
        uint64_t allocated = 0, size = 0;
        bool present = true;
        errstack_t *error = sq_wrap_file_get_size(true, path.c_str(), &allocated, &size, &present);
        if (error != nullptr && !present) {
            es_destroy(error);
            continue;
        }
        if (error != nullptr)
            return error;
        // A preallocated body: empty, holding exactly the capacity.
        *exists = count_preallocated || size != 0 || allocated != capacity;
        return nullptr;
    }
    return nullptr;
}

// Undoes a preallocation, but only while the file is still empty. A file that is missing or
// already has content is left as it is and counts as success, though the cluster has left the set
// by then.
errstack_t *sq_cluster_body_tree_remove_preallocated(sq_cluster_body_tree_t *tree, log_t *log, uint32_t cluster) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    {
        tl_mutex_hold hold(tree->mutex);
        hash_table_remove(tree->preallocated, &cluster);
    }
    const std::string path = dat_path(tree, cluster);
    uint64_t allocated = 0, size = 0;
    bool present = true;
    errstack_t *error = sq_wrap_file_get_size(true, path.c_str(), &allocated, &size, &present);
    if (error != nullptr && !present) {
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE, "Pre-allocated cluster body file %s is missing.",
                            path.c_str());
        return nullptr;
    }
    if (error != nullptr)
        return error;
    // Content means the body has been written since, so deleting the file would lose data.
    if (size != 0) {
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "Pre-allocated cluster body file %s is unexpectedly not empty.", path.c_str());
        return nullptr;
    }
    // The strategy is told before the file goes, so that it can let go of what it holds for this
    // cluster.
    tree->strategy->forget_body(cluster);
    error = file_delete(path.c_str(), path.size(), FT_FILE);
    if (error != nullptr && es_get_code(error) == TL_ERROR_NOT_FOUND) {
        es_destroy(error);
        log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                            "Pre-allocated cluster body file %s is missing. It was here a moment ago!", path.c_str());
        return nullptr;
    }
    // `allocated` was taken before the deletion, because the size can't be asked for afterwards. A
    // file that vanished in between returns above and is not subtracted.
    if (error == nullptr)
        add_disk(tree, log, -static_cast<int64_t>(allocated));
    return sq_wrap_error_classify(error, true);
}

// Creates empty files with `size` bytes allocated for `count` clusters from `first` on. Each group
// is tried in bulk, then in bulk again if its directory had to be recreated, and lastly file by
// file. Running out of disk is never retried, since another attempt would not make room.
errstack_t *sq_cluster_body_tree_preallocate(sq_cluster_body_tree_t *tree, log_t *log, uint32_t first, uint32_t count,
                                             uint64_t size) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(first != 0, "Cluster is zero.");
    if (count == 0)
        return nullptr;
    // Takes the mutex itself, so it must be called without it. The last cluster is enough, as all
    // lower numbers are prepared on the way.
    errstack_t *error = sq_cluster_body_tree_ensure_directories(tree, log, first + count - 1);
    if (error != nullptr)
        return error;
    const uint32_t f = tree->path->furcation;
    std::vector<uint32_t> made;
    for (uint32_t cluster = first; cluster < first + count && error == nullptr;) {
        // One group per leaf directory.
        uint32_t end = cluster;
        // Clusters count from 1, so a leaf directory starts where (number - 1) is a multiple of
        // `f`. With `f` 256, `first` 250 and `count` 10, the groups are 250 to 256 and 257 to 259.
        // Without the `end == cluster` case a group starting on such a boundary would be empty and
        // the outer loop would never advance.
        while (end < first + count && (end == cluster || (static_cast<uint64_t>(end) - 1) % f != 0))
            ++end;
        TL_ASSERT(end - cluster <= f, "Attempt to store too many cluster allocations in p_bulks.");
        std::vector<file_allocation_entry_t> group;
        for (uint32_t c = cluster; c < end; ++c)
            group.push_back({rope_create(dat_path(tree, c).c_str()), size, FT_FILE});
        error = sq_wrap_file_create_bulk(tree->statistics, log, true, group.data(), group.size());
        if (error != nullptr && es_get_code_or_zero(error) != SQ_ERROR_OUT_OF_DISK) {
            const std::string directory = sq_cluster_body_tree_path_directory(tree->path, cluster);
            // Only a missing directory is repaired here. If it exists, the error is kept and leads
            // to the file-by-file attempt below.
            if (!file_is_existing_directory(directory.c_str())) {
                es_destroy(error);
                log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                                    "Cluster directory \"%s\" is missing. Internal reference #%s. Recreating...",
                                    directory.c_str(), "54E57CAC");
                {
                    // Held only while the directories are recreated; the bulk creation after it
                    // runs without the mutex.
                    tl_mutex_hold hold(tree->mutex);
                    error = sq_cluster_body_tree_path_recreate_directories(tree->path, log, cluster);
                }
                if (error == nullptr)
                    error = sq_wrap_file_create_bulk(tree->statistics, log, true, group.data(), group.size());
            }
        }
        if (error != nullptr && es_get_code_or_zero(error) != SQ_ERROR_OUT_OF_DISK) {
            // One at a time: a file in the way is kept as evidence and replaced.
            es_destroy(error);
            error = nullptr;
            for (size_t i = 0; i < group.size() && error == nullptr; ++i) {
                const char *path = rope_get_string(group[i].path);
                // Two attempts per file. The first failure moves the obstacle away with
                // `remove_unexpected`, and the second failure is final. If the obstacle can't be
                // deleted, that error ends the whole loop.
                for (int attempt = 0; attempt < 2; ++attempt) {
                    error = sq_wrap_file_create_allocated(tree->statistics, log, true, path, size, false);
                    if (error == nullptr || es_get_code(error) == SQ_ERROR_OUT_OF_DISK || attempt == 1)
                        break;
                    es_destroy(error);
                    error = remove_unexpected(tree, log, path);
                    if (error != nullptr)
                        break;
                }
            }
        }
        // The group owns its path ropes. They are released on success and failure alike, and only
        // after the last use of `path` above, which points into them.
        for (file_allocation_entry_t &entry : group)
            rope_destroy(entry.path);
        // A group enters the set, `made` and the disk statistic together, once its files are all
        // there. Seven files of 1048576 bytes add 7340032.
        if (error == nullptr) {
            tl_mutex_hold hold(tree->mutex);
            for (uint32_t c = cluster; c < end; ++c) {
                hash_table_add(tree->preallocated, &c, nullptr);
                made.push_back(c);
            }
            add_disk(tree, log, static_cast<int64_t>(size) * (end - cluster));
        }
        cluster = end;
    }
    // Rolls back the groups recorded in `made`, newest first.
    // `sq_cluster_body_tree_remove_preallocated` takes the mutex itself and also subtracts the
    // disk use. Its errors are dropped so that the caller gets the one that stopped the
    // preallocation.
    if (error != nullptr)
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            errstack_t *ignored = sq_cluster_body_tree_remove_preallocated(tree, log, *it);
            if (ignored != nullptr)
                es_destroy(ignored);
        }
    return error;
}

// Collects the numbers under the mutex into a new array, which is the caller's. It is a snapshot:
// a cluster may be written, and so leave the set, as soon as the mutex is released. The numbers
// come in table order, not sorted.
array_t *sq_cluster_body_tree_get_preallocated(sq_cluster_body_tree_t *tree) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    array_t *clusters = array_create(sizeof(uint32_t));
    tl_mutex_hold hold(tree->mutex);
    uwide it = 0;
    if (hash_table_iterate_begin(tree->preallocated, &it)) {
        void *value = nullptr;
        while (const void *key = hash_table_iterate_next(tree->preallocated, &it, &value))
            array_append(clusters, key);
    }
    return clusters;
}

uint32_t sq_cluster_body_tree_get_highest(sq_cluster_body_tree_t *tree) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(tree->mutex);
    return tree->highest;
}

// Changes only the number; no directory is created or removed. After raising it,
// `sq_cluster_body_tree_ensure_directories` skips everything up to the new value; after lowering
// it, the clusters above are prepared again.
void sq_cluster_body_tree_set_highest(sq_cluster_body_tree_t *tree, uint32_t highest) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(tree->mutex);
    tree->highest = highest;
}

bool sq_cluster_body_tree_supports_truncation(sq_cluster_body_tree_t *tree) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    return tree->strategy->supports_truncation();
}

uint64_t sq_cluster_body_tree_get_capacity(sq_cluster_body_tree_t *tree) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    return tree->strategy->get_body_capacity();
}

// Holds the mutex for the whole sync, so preparing directories and the first step of a write wait
// until it is done.
errstack_t *sq_cluster_body_tree_sync(sq_cluster_body_tree_t *tree, log_t *log) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(tree->mutex);
    return tree->strategy->sync(log);
}

bool sq_cluster_body_tree_close_files(sq_cluster_body_tree_t *tree) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    return tree->strategy->close_open_files();
}

errstack_t *sq_cluster_body_tree_preserve_original(sq_cluster_body_tree_t *tree, tl_quarantine_event_t *event,
                                                   log_t *log, uint32_t cluster) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    return tree->strategy->preserve_original_body(event, log, cluster);
}

// Passes on the settings object given at creation. The furcation and depth in the tree's path are
// not read again here, so existing files keep their places.
errstack_t *sq_cluster_body_tree_update_settings(sq_cluster_body_tree_t *tree, log_t *log) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    return tree->strategy->update_settings(log, tree->settings);
}

void sq_cluster_body_tree_print_info(sq_cluster_body_tree_t *tree, uint32_t cluster, std::string *out) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    tree->strategy->print_info(cluster, out);
}

rope_t *sq_cluster_body_tree_get_path(sq_cluster_body_tree_t *tree, uint32_t cluster) {
    sq_cluster_body_tree_check(tree, TL_CHECK_MEDIUM);
    TL_ASSERT(cluster != 0, "Invalid cluster number.");
    // Cluster 0 is a misuse that the assertion reports; should execution continue past it, the
    // path of cluster 1 is returned instead of one built from 0. The rope is new and the caller's.
    return rope_create(dat_path(tree, cluster == 0 ? 1 : cluster).c_str());
}
