/*
 * Holds the in-memory record of one store directory: its paths, the settings in force, and
 * pointers to the components that other code opens and hands out again through accessors. A new
 * object starts with paths and default settings, and its null component pointers mark what is not
 * open yet. A settings change is built in the scratch object, validated against the settings in
 * force, written to the settings file, and copied to the live object just for a client's change.
 * The disk reserve functions compare the volume's free space with two levels computed from the
 * settings, and create or delete one file under a process-wide mutex. Errors travel as stacks that
 * the receiver must free or pass on.
 */
#include "engine/sq_strathom.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_kvparam.h"
#include "base/tl_observe.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_tree_instances.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header_log.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_error.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_store_clusters.h"
#include "engine/sq_wrapper.h"
#include "files/dirpath.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/fs_info.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "maintenance/sq_verify_scrub.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_array.h"
#include "settings/sq_settings_file.h"
#include "settings/sq_settings_text.h"
#include "settings/sq_settings_verify.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_strathom";

namespace {

using ll = long long;

// Plain joining with no separator added, so the root must already end in one: "/srv/store/" and
// "index/" give "/srv/store/index/", while "/srv/store" would give "/srv/storeindex/".
rope_t *path_of(const char *root, const char *tail) { return rope_create_printf("%s%s", root, tail); }

const char *text_of(const rope_t *rope) { return rope_get_string(rope); }

// Light in name only: the check does the same work for both strengths, so an accessor that calls
// this also has both settings objects checked.
void light_check(const sq_strathom *s) { sq_strathom_check(s, SQ_STRATHOM_CHECK_LIGHT); }

// Sums the bytes allocated from the default and the static memory bank. Either may be missing, and
// when both names refer to one bank it is counted once.
uint64_t bank_bytes() {
    mem_bank_t *main = mem_get_default_bank();
    mem_bank_t *fixed = mem_get_static_bank();
    uint64_t bytes = main != nullptr ? mem_bank_bytes_allocated(main) : 0;
    if (fixed != nullptr && fixed != main)
        bytes += mem_bank_bytes_allocated(fixed);
    return bytes;
}

// Code 9 with the two entries every refused change carries.
errstack_t *invalid_settings(errstack_t *error) {
    // Replaces the code of the original complaint, for instance the -1 of a tenure threshold, so
    // that a caller sees one code for every refused array. The two entries are pushed on top of
    // that complaint.
    es_set_code(error, SQ_ERROR_BAD_SETTING);
    es_push(error, "The settings provided are invalid.");
    es_push(error, "Error updating settings.");
    return error;
}

// Scratch := current settings with the array applied, then validated.
errstack_t *prepare_scratch(sq_strathom *s, const sq_settings_array *array, log_t *log) {
    // Starting from a fresh copy discards whatever an earlier change, accepted or refused, left in
    // the scratch object. The settings in force are not written here, so a refusal leaves them as
    // they were.
    sq_settings_copy(s->settings, s->scratch);
    errstack_t *error = sq_settings_array_apply(array, s->scratch);
    if (error == nullptr)
        error = sq_strathom_validate_new_settings(s, log, s->scratch);
    return error != nullptr ? invalid_settings(error) : nullptr;
}

// Compares the wanted function with the one recorded in the states, not with the current setting.
// The notice therefore comes back at each accepted change while the two differ in being zero.
// Recorded 0 and wanted 2 gives the first warning, recorded 1 and wanted 0 the second, recorded 1
// and wanted 2 none.
void log_compression_notices(const sq_strathom *s, log_t *log, const sq_settings *updated) {
    if (s->states == nullptr)
        return;
    const uint64_t initial = sq_states_get(s->states, SQ_STATES_INITIAL_COMPRESSION_FUNCTION);
    if (initial == SQ_STATES_NOT_RECORDED)
        return;
    const int64_t wanted = sq_settings_get_integer(updated, SQ_SETTINGS_COMPRESSION_FUNCTION);
    if (initial == 0 && wanted != 0)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Turning on compression in a repository created with compression\ndisabled, may cause the DSTX "
                   "to create small cluster bodies.");
    else if (initial != 0 && wanted == 0)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Turning off compression in a repository created with compression\nenabled, may cause the DSTX "
                   "to cache cluster headers less efficiently.");
}

}  // namespace

// ---- Life and checks ------------------------------------------------------------------

sq_strathom *sq_strathom_new(const char *root) {
    auto *s = static_cast<sq_strathom *>(mem_alloc(sizeof(sq_strathom)));
    // The zero fill is what makes every component pointer null, the opened time 0 and the index
    // count as complete until the open sequence sets them. Later code tests these null pointers to
    // tell what is open.
    memset(static_cast<void *>(s), 0, sizeof(sq_strathom));
    s->magic1 = SQ_STRATHOM_MAGIC1;
    s->magic2 = SQ_STRATHOM_MAGIC2;
    s->store_check_bytes.store(0x100000, std::memory_order_relaxed);  // the first store checks at once
    s->root_path = rope_create(root);
    s->blobs_path = path_of(root, "blobs/");
    s->clusters_path = path_of(root, "clusters/");
    s->index_path = path_of(root, "index/");
    s->settings_path = sq_strathom_settings_path(root);
    s->statistics_path = sq_strathom_statistics_path(root);
    s->states_path = sq_strathom_states_path(root);
    s->lock_path = path_of(root, "admin/file_lock.txt");
    s->settings = sq_settings_create();
    s->scratch = sq_settings_create();
    // Taken after the paths and settings exist, so they are part of the figure. It covers the
    // whole of both banks, not just this object, and is the fixed term of the later memory
    // estimate.
    s->base_memory = bank_bytes();
    errstack_t *error = tl_observe_create(&s->observe);
    // The error is freed before the assertion, which may not return.
    if (error != nullptr) {
        es_destroy(error);
        TL_ASSERT(false, "Failed to create observe object.");
    }
    light_check(s);
    return s;
}

// Frees just what sq_strathom_new made. The other component pointers are dropped without being
// closed, so the close sequence must have run first.
void sq_strathom_free(sq_strathom *s) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    sq_settings_destroy(s->settings);
    sq_settings_destroy(s->scratch);
    for (rope_t *rope : {s->root_path, s->blobs_path, s->clusters_path, s->index_path, s->settings_path,
                         s->statistics_path, s->states_path, s->lock_path})
        rope_destroy(rope);
    if (s->observe != nullptr)
        tl_observe_destroy(s->observe);
    // Marks the record as dead before its memory goes back, so that a check through a stale
    // pointer fails on the first mark for as long as the memory has not been reused.
    s->magic1 = SQ_STRATHOM_DEAD1;
    s->magic2 = SQ_STRATHOM_DEAD2;
    mem_free(s);
}

// The order matters: null first, then the two marks, and only then the pointers inside, which mean
// nothing in a record that fails the marks. The marks sit at the start and near the end of the
// record, so damage at either end shows. The strength is merely tested against its upper bound and
// does not change the work.
void sq_strathom_check(const sq_strathom *s, uint32_t strength) {
    TL_ASSERT(s != nullptr, "NULL!");
    TL_ASSERT(s->magic1 == SQ_STRATHOM_MAGIC1, "Mag1.");
    TL_ASSERT(s->magic2 == SQ_STRATHOM_MAGIC2, "Mag2.");
    auto filled = [](const rope_t *rope) { return rope != nullptr && rope_get_length(rope) > 0; };
    TL_ASSERT(filled(s->root_path), "Root dir.");
    TL_ASSERT(filled(s->blobs_path), "BLOBs dir.");
    TL_ASSERT(filled(s->clusters_path), "Cluster dir.");
    TL_ASSERT(filled(s->index_path), "Index dir.");
    TL_ASSERT(filled(s->settings_path), "Settings file.");
    TL_ASSERT(filled(s->lock_path), "Lock file.");
    TL_ASSERT(filled(s->states_path), "States file.");
    TL_ASSERT(filled(s->statistics_path), "Statistic file.");
    sq_settings_check(s->settings);
    sq_settings_check(s->scratch);
    TL_ASSERT(strength <= SQ_STRATHOM_CHECK_MEDIUM, "Unknown strength argument.");
}

// Goes from the text to the disk: syntax first, then the directory, then its "admin/" below it. A
// directory without "admin/" is reported with another code than a missing one, which lets a caller
// tell a wrong path from a directory that is no store.
errstack_t *sq_strathom_check_directory(const char *root) {
    const char *complaint = dirpath_validate_root(root, strlen(root));
    if (complaint != nullptr) {
        errstack_t *error = es_create(SQ_ERROR_BAD_DIRECTORY, "%s", complaint);
        es_push(error, "The string \"%s\" is not a syntactically valid directory path.", root);
        return error;
    }
    bool exists = false;
    errstack_t *error = sq_wrap_directory_exists(nullptr, nullptr, true, root, &exists);
    if (error != nullptr) {
        es_set_code(error, SQ_ERROR_STORE_IO);
        return error;
    }
    if (!exists)
        return es_create(SQ_ERROR_STORE_NOT_FOUND, "No directory found at \"%s\".", root);
    // Appending without a separator is right here because the syntax test above has already
    // refused a root that does not end in one.
    const std::string admin = std::string(root) + "admin/";
    error = sq_wrap_directory_exists(nullptr, nullptr, true, admin.c_str(), &exists);
    if (error != nullptr)
        return error;
    if (!exists)
        return es_create(SQ_ERROR_STORE_IO, "Critical files were not found in \"%s\".", root);
    return nullptr;
}

// ---- Accessors ---------------------------------------------------------------------------

sq_settings *sq_strathom_get_settings(const sq_strathom *s) { return s->settings; }

int64_t sq_strathom_get_setting(const sq_strathom *s, uint64_t number) {
    light_check(s);
    return sq_settings_get_integer(s->settings, number);
}

uint64_t sq_strathom_get_tag_width(const sq_strathom *s) { return sq_settings_get_tag_width(s->settings); }

uint64_t sq_strathom_get_hash_width(const sq_strathom *s) {
    light_check(s);
    return s->hash_width;
}

int sq_strathom_get_hash_signature_type(const sq_strathom *s) {
    light_check(s);
    return s->hash_signature_type;
}

uint32_t sq_strathom_get_compression_function(const sq_strathom *s) {
    light_check(s);
    return s->compression_function;
}

// Function number 0 stands for no compression; any other value counts as compressing.
bool sq_strathom_is_compressing(const sq_strathom *s) { return sq_strathom_get_compression_function(s) != 0; }

bool sq_strathom_is_verbose(const sq_strathom *s) {
    light_check(s);
    return s->verbose;
}

datetime_t sq_strathom_get_opened_time(const sq_strathom *s) {
    light_check(s);
    return s->opened_time;
}

sq_states *sq_strathom_get_states(const sq_strathom *s) {
    light_check(s);
    return s->states;
}

sq_statistics_t *sq_strathom_get_statistics(const sq_strathom *s) {
    light_check(s);
    return s->statistics;
}

sq_access *sq_strathom_get_access(const sq_strathom *s) {
    light_check(s);
    return s->access;
}

sq_index_t *sq_strathom_get_index(const sq_strathom *s) {
    light_check(s);
    return s->index;
}

uint32_t sq_strathom_get_index_cache_mode(const sq_strathom *s) {
    return s->index != nullptr ? sq_index_get_cache_mode(s->index) : 0;
}

uint32_t sq_strathom_get_index_mode_cycle_count(const sq_strathom *s, uint32_t mode) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    return s->index != nullptr ? sq_index_get_mode_cycle_count(s->index, mode) : 0;
}

// The cache is reached through the cluster component, which is null until the store is open. Here
// that gives a null result, whereas sq_strathom_get_cluster_table reports the same state as an
// error.
sq_cluster_cache_t *sq_strathom_get_cluster_cache(const sq_strathom *s) {
    light_check(s);
    return s->clusters != nullptr ? s->clusters->cache : nullptr;
}

errstack_t *sq_strathom_get_cluster_table(const sq_strathom *s, sq_cluster_table_t **out) {
    light_check(s);
    *out = nullptr;
    if (s->clusters == nullptr)
        return es_create(SQ_ERROR_UNSUPPORTED, "The Strathom has no cluster cache.");
    *out = s->clusters->table;
    return nullptr;
}

tl_quarantine_t *sq_strathom_get_quarantine(const sq_strathom *s) {
    light_check(s);
    return s->quarantine;
}

sq_blob_tree_t *sq_strathom_get_blob_tree(const sq_strathom *s) {
    light_check(s);
    return s->blob_tree;
}

sq_master_journal_t *sq_strathom_get_master_journal(const sq_strathom *s) {
    light_check(s);
    return s->master_journal;
}

sq_integrity_t *sq_strathom_get_integrity(const sq_strathom *s) {
    light_check(s);
    return s->integrity;
}

chunklet_parser_t *sq_strathom_get_chunk_parser(const sq_strathom *s) {
    light_check(s);
    return s->chunk_parser;
}

sq_pattern_chunklet_matcher *sq_strathom_get_pattern_matcher(const sq_strathom *s) {
    light_check(s);
    return s->pattern_matcher;
}

sq_chunklet_filter_t *sq_strathom_get_chunklet_filter(const sq_strathom *s) {
    light_check(s);
    return s->chunklet_filter;
}

sq_chunklet_extractor_t *sq_strathom_get_chunklet_extractor(const sq_strathom *s) {
    light_check(s);
    return s->chunklet_extractor;
}

sq_retrieve_queue_t *sq_strathom_get_retrieve_queue(const sq_strathom *s) {
    light_check(s);
    return s->retrieve_queue;
}

sq_work_queue_t *sq_strathom_get_work_queue(const sq_strathom *s) {
    light_check(s);
    return s->work_queue;
}

tl_observe_t *sq_strathom_get_observe(const sq_strathom *s) {
    light_check(s);
    return s->observe;
}

const char *sq_strathom_get_settings_file(const sq_strathom *s) {
    light_check(s);
    return text_of(s->settings_path);
}

const char *sq_strathom_get_root(const sq_strathom *s) {
    light_check(s);
    return text_of(s->root_path);
}

void sq_strathom_path(const sq_strathom *s, rope_t *rope) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    TL_ASSERT(rope_get_length(rope) == 0, "Arg rope.");
    rope_set_rope(rope, s->root_path);
}

// These helpers need just the root text and no object, which is why sq_strathom_new can call them
// while it is still filling one. The root must end in its separator, as for path_of.
rope_t *sq_strathom_settings_path(const char *root) { return path_of(root, "admin/settings.dat"); }
rope_t *sq_strathom_statistics_path(const char *root) { return path_of(root, "admin/statistics.dat"); }
rope_t *sq_strathom_states_path(const char *root) { return path_of(root, "admin/states.dat"); }
rope_t *sq_strathom_disk_reserve_path(const char *root) { return path_of(root, "admin/disk_reserve.dat"); }

rope_t *sq_strathom_clusters_path(const char *root) { return path_of(root, "clusters/"); }
rope_t *sq_strathom_quarantine_path(const char *root) { return path_of(root, "quarantine/"); }

// ---- Index save point --------------------------------------------------------------------------

uint64_t sq_strathom_index_save_begins(const sq_strathom *s) {
    // One past the newest header log time stamp. With the log at 41 this gives 42: entries up to
    // 41 were there before the save began, and anything from 42 on may have been missed by it. It
    // must be read before the save starts, because a later reading would claim entries the save
    // did not see. The states must be open.
    return sq_states_get(s->states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP) + 1;
}

// The save point moves forward only. If a save begun at 42 finishes after one begun at 50, the
// state stays at 50. While the index is marked incomplete nothing is recorded, since a saved index
// that lacks older entries does not cover the headers before the stamp.
void sq_strathom_index_saved(sq_strathom *s, uint64_t begun) {
    if (!s->index_incomplete && begun > sq_states_get(s->states, SQ_STATES_INDEX_SAVED_TIME_STAMP))
        sq_states_set(s->states, SQ_STATES_INDEX_SAVED_TIME_STAMP, begun);
}

// Lifts the block but does not move the save point itself; that happens at the next successful
// save reported to sq_strathom_index_saved.
void sq_strathom_index_complete(sq_strathom *s) { s->index_incomplete = false; }

// ---- Disk reserve ------------------------------------------------------------------------------

uint64_t sq_strathom_disk_reserve_size(const sq_settings *settings) {
    // A positive setting is used as it is, without the 4 MiB minimum, which applies to the derived
    // size alone.
    const int64_t size = sq_settings_get_integer(settings, SQ_SETTINGS_DISK_RESERVE_SIZE);
    if (size > 0)
        return static_cast<uint64_t>(size);
    // A delete or compaction rewrites a cluster body through a copy: room for two of
    // them and the journals.
    const int64_t body = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE);
    // A body size of 8 MiB gives 2 * 8 + 1 = 17 MiB. A body size of 1 MiB gives 3 MiB, which is
    // raised to 4 MiB. A negative body size counts as 0, so that the cast to unsigned cannot turn
    // it into a huge number.
    return std::max<uint64_t>(uint64_t{4} << 20, 2 * static_cast<uint64_t>(std::max<int64_t>(body, 0)) + (1u << 20));
}

uint64_t sq_strathom_disk_reserve_watch(const sq_settings *settings) {
    // After a check that saw more, the store may still write its dirty cluster bodies
    // and its queue before the next check makes the reserve: the reserve must still fit
    // twice after them.
    const auto setting = [settings](uint32_t n) {
        return static_cast<uint64_t>(std::max<int64_t>(sq_settings_get_integer(settings, n), 0));
    };
    const uint64_t pending = setting(SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE) + setting(SQ_SETTINGS_CLUSTER_QUEUE_SIZE);
    // With a reserve of 17 MiB and 96 MiB pending the sum is 130 MiB, so the 1 GiB minimum
    // applies. With a reserve of 400 MiB and 512 MiB pending it is 1312 MiB, which is above the
    // minimum and is used. Because twice the reserve is part of the sum, the level at which the
    // reserve is wanted lies at or above the room needed to make it.
    return std::max<uint64_t>(uint64_t{1} << 30, 2 * sq_strathom_disk_reserve_size(settings) + pending);
}

namespace {

// Makes and gives back the reserve file: sessions' checks, opens and compaction may
// meet.
std::mutex reserve_mutex;

// The reserve's own statistic: the bytes the volume holds for its file, 0 without one.
// They are not the store's data, so they stay out of the disk statistic that MaxDisk
// limits and that the statistics recount rebuilds from the store's files.
void count_reserve(const char *path, sq_statistics_t *statistics, log_t *log) {
    if (statistics == nullptr)
        return;
    plat_file_status_t status{};
    // Counts allocated bytes because the file's length stays 0 and would say nothing about the
    // space held. A file that is missing or cannot be examined counts as 0.
    const uint64_t held = plat_file_stat(path, &status) == PLAT_FILE_STAT_OK ? status.allocated : 0;
    sq_statistics_set(statistics, log, SQ_STAT_DISK_RESERVE, static_cast<int64_t>(held));
}

}  // namespace

void sq_strathom_disk_reserve_keep(const char *root, const sq_settings *settings, sq_statistics_t *statistics,
                                   log_t *log) {
    rope_t *path = sq_strathom_disk_reserve_path(root);
    const char *name = rope_get_string(path);
    const uint64_t size = sq_strathom_disk_reserve_size(settings);
    const uint64_t watch = sq_strathom_disk_reserve_watch(settings);
    // Held from the existence test to the count at the end, so two threads cannot both find the
    // file missing and create it, and the statistic matches what the last of them left on disk.
    // The mutex works within this process only.
    const std::lock_guard<std::mutex> hold(reserve_mutex);
    bool exists = false;
    uint64_t free_bytes = 0;
    errstack_t *error = file_exists(name, &exists);
    if (error == nullptr)
        error = fs_get_free_space(root, &free_bytes);
    // With a reserve of 17 MiB and a watch level of 1 GiB, a missing file is made when 34 MiB or
    // more but less than 1 GiB is free. Below 34 MiB making it would take too much of what is
    // left, so nothing is done. The two branches do not undo each other: making the file lowers
    // the free space further below the level, and deleting it raises the free space further above.
    if (error == nullptr && !exists && free_bytes >= 2 * size && free_bytes < watch) {
        error = file_create_allocated(name, size, FT_FILE, false, false, false);
        if (error != nullptr) {
            // A file left over from a failed creation would pass the existence test next time and
            // be taken for a reserve. An error of this delete is dropped so that the creation's
            // error is the one logged.
            errstack_t *dropped = file_delete(name, rope_get_length(path), FT_FILE);
            if (dropped != nullptr)
                es_destroy(dropped);
        } else {
            log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                                "The volume of the Strathom has %llu bytes free: its disk reserve \"%s\" of %llu "
                                "bytes is made.",
                                static_cast<unsigned long long>(free_bytes), name,
                                static_cast<unsigned long long>(size));
        }
    } else if (error == nullptr && exists && free_bytes >= watch) {
        // A roomy volume needs no reserve (a store made before it was kept this way, or
        // space that came back): it is made again when the volume runs short.
        error = file_delete(name, rope_get_length(path), FT_FILE);
    }
    if (error != nullptr && log != nullptr)
        log_printf_error_stack(log, LOG_LEVEL_NOTICE, error, __FILE__, "", __LINE__,
                               "The disk reserve \"%s\" could not be made.", name);
    // The error ends here: a store without its reserve keeps working, and later calls try again.
    if (error != nullptr)
        es_destroy(error);
    // Runs on every path, also after a failure or when nothing changed, so the statistic follows
    // the file on disk and not what this call meant to do.
    count_reserve(name, statistics, log);
    rope_destroy(path);
}

namespace {

// Free bytes of the volume at `root`; UINT64_MAX when it cannot be told.
uint64_t free_space(const char *root) {
    // The fallback value makes every "less than" test by the callers false. When the free space is
    // unknown, no reserve is given back and no store is refused on its account.
    uint64_t bytes = 0;
    errstack_t *error = fs_get_free_space(root, &bytes);
    if (error == nullptr)
        return bytes;
    es_destroy(error);
    return UINT64_MAX;
}

// A failing test counts as present. In sq_strathom_check_disk_limit that skips both the refusal
// and the attempt to make the file, so an unreadable directory entry alone does not stop stores.
bool reserve_present(const char *root) {
    rope_t *path = sq_strathom_disk_reserve_path(root);
    bool exists = true;
    errstack_t *error = file_exists(rope_get_string(path), &exists);
    if (error != nullptr) {
        es_destroy(error);
        exists = true;
    }
    rope_destroy(path);
    return exists;
}

// True means that this very call deleted the file. Of two threads that hit a full volume together,
// the second finds the file gone and gets false, unless it was made again in between. A failed
// test or delete also gives false, and its error is freed without a log entry.
bool release_reserve(const char *root, sq_statistics_t *statistics, log_t *log) {
    rope_t *path = sq_strathom_disk_reserve_path(root);
    const std::lock_guard<std::mutex> hold(reserve_mutex);
    bool exists = false;
    errstack_t *error = file_exists(rope_get_string(path), &exists);
    if (error == nullptr && exists)
        error = file_delete(rope_get_string(path), rope_get_length(path), FT_FILE);
    const bool released = error == nullptr && exists;
    // Counted after the delete and still under the mutex, so the statistic drops to what the
    // volume now holds.
    if (released)
        count_reserve(rope_get_string(path), statistics, log);
    if (released)
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "The volume of the Strathom is full: its disk reserve \"%s\" is given back so that the work that "
                   "frees space can run.",
                   rope_get_string(path));
    if (error != nullptr)
        es_destroy(error);
    rope_destroy(path);
    return released;
}

}  // namespace

bool sq_strathom_disk_reserve_release(const char *journal_path, sq_statistics_t *statistics, log_t *log) {
    // "<root>journal/NNNN.dat": the root ends at the separator before "journal".
    std::string root = journal_path;
    // Each pass cuts one path part and keeps the separator before it.
    // "/srv/store/journal/0001.dat" becomes "/srv/store/journal/" and then "/srv/store/". The
    // search starts one character before the last, because the second pass would otherwise find
    // the separator the first one left at the end and cut nothing. A path with too few separators
    // gives false and no file is touched.
    for (int part = 0; part < 2; ++part) {
        const size_t cut = root.find_last_of("/\\", root.empty() ? 0 : root.size() - 2);
        if (cut == std::string::npos)
            return false;
        root.resize(cut + 1);
    }
    return release_reserve(root.c_str(), statistics, log);
}

void sq_strathom_disk_reserve_make_room(const sq_strathom *s, log_t *log) {
    const char *root = text_of(s->root_path);
    // Compares with the reserve's own size, not with the higher watch level: as long as that much
    // is free, the coming work has its room and the reserve is kept for later.
    if (free_space(root) >= sq_strathom_disk_reserve_size(s->settings))
        return;
    (void)release_reserve(root, s->statistics, log);
}

// Applies the full rule of sq_strathom_disk_reserve_keep, so when the freed space lifts the volume
// to the watch level, an existing reserve is deleted instead of a new one being made.
void sq_strathom_disk_reserve_restore(const sq_strathom *s, log_t *log) {
    sq_strathom_disk_reserve_keep(text_of(s->root_path), s->settings, s->statistics, log);
}

// Also true for the refusal that sq_strathom_check_disk_limit gives when the last room is being
// kept, since it carries one of these codes. Reaching MaxDisk has a code of its own and gives
// false, as does a null error.
bool sq_strathom_is_out_of_disk(const errstack_t *error) {
    if (error == nullptr)
        return false;
    const int32_t code = es_get_code(error);
    return code == SQ_ERROR_OUT_OF_DISK || code == SQ_ERROR_OUT_OF_DISK_FILE || code == TL_ERROR_DISK_FULL;
}

// ---- Settings ------------------------------------------------------------------------------

errstack_t *sq_strathom_check_tenure_thresholds(const sq_strathom *s, const sq_settings *updated) {
    // The text is a format string that must take exactly two long long values, the current one and
    // then the wanted one.
    struct Rule {
        uint64_t number;
        const char *text;
    };
    static constexpr Rule rules[] = {
        {SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, "Chunklet tenure threshold cannot be increased (from %lld to %lld)."},
        {SQ_SETTINGS_BLOB_TENURE_THRESHOLD, "BLOB tenure threshold cannot be increased (from %lld to %lld)."},
    };
    // Checked in table order, so when both thresholds are raised the chunklet one is reported.
    // Going from 4 to 3 or staying at 4 passes; going from 4 to 5 is refused.
    for (const Rule &rule : rules) {
        const int64_t current = sq_settings_get_integer(s->settings, rule.number);
        const int64_t wanted = sq_settings_get_integer(updated, rule.number);
        if (wanted > current)
            return es_create(-1, rule.text, static_cast<ll>(current), static_cast<ll>(wanted));
    }
    return nullptr;
}

// Each step runs only when those before it passed, so the caller gets the first complaint alone.
// The compression notices come last because they should be logged just for a change that is
// otherwise acceptable.
errstack_t *sq_strathom_validate_new_settings(sq_strathom *s, log_t *log, const sq_settings *updated) {
    uint32_t first = 0;
    // The comparison is true when no create-time field differs; otherwise it leaves the number of
    // a differing field, which names the setting in the message.
    if (!sq_settings_compare(s->settings, updated, SQ_SETTINGS_COMPARE_CREATE_TIME, &first))
        return es_create(-1, "Create-time settings are fixed and cannot be modified: %s is different.",
                         sq_settings_field_name(first));
    errstack_t *error = sq_settings_verify_all(updated, nullptr);
    if (error == nullptr)
        error = sq_strathom_check_tenure_thresholds(s, updated);
    if (error == nullptr) {
        // The header log's minimums read the states of an open store; a store object
        // not opened yet checks against fresh states.
        sq_states *states = s->states != nullptr ? s->states : sq_states_create();
        error = sq_cluster_header_log_check_settings(const_cast<sq_settings *>(updated), states);
        // Frees the temporary states only. Those of an open store are borrowed and stay in use.
        if (states != s->states)
            sq_states_destroy(states);
    }
    if (error == nullptr)
        error = sq_settings_check_subtree_growth(s->settings, updated);
    if (error == nullptr)
        log_compression_notices(s, log, updated);
    return error;
}

// Records a request in the states and runs no verify itself. Setting the percentage to the value
// it already has requests nothing.
void sq_strathom_note_cluster_fat_change(const sq_settings *current, const sq_settings *updated, sq_states *states,
                                         log_t *log) {
    constexpr uint64_t number = SQ_SETTINGS_CLUSTER_FAT_CHUNKLET_PERCENT;
    if (sq_settings_get_integer(current, number) == sq_settings_get_integer(updated, number))
        return;
    sq_states_set(states, SQ_STATES_CLUSTER_TABLE_VERIFY, SQ_STATES_CLUSTER_TABLE_VERIFY_REQUESTED);
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
               "Setting %s has changed. An automatic cluster table verify has been triggered.",
               sq_settings_field_name(number));
}

// The flag is no switch: validation runs whatever its value, and false is treated as misuse. The
// object's settings stay unchanged even on success, so reading them afterwards still gives the old
// values.
errstack_t *sq_strathom_update_settings(sq_strathom *s, const sq_settings_array *array, log_t *log, bool validate) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    TL_ASSERT(validate, "Attempting to skip settings validation checks in non-debug build.");
    errstack_t *error = prepare_scratch(s, array, log);
    if (error != nullptr)
        return error;
    if (s->states != nullptr)
        sq_strathom_note_cluster_fat_change(s->settings, s->scratch, s->states, log);
    error = sq_settings_save(s->statistics, log, s->scratch, text_of(s->settings_path));
    if (error != nullptr) {
        es_push(error, "Error updating settings.");
        return error;
    }
    // Reported after the save, so the log does not announce a change that was not written.
    sq_settings_report_changes(s->settings, s->scratch, log);
    return nullptr;
}

errstack_t *sq_strathom_update_settings_validated(sq_strathom *s, const sq_settings_array *array, log_t *log) {
    return sq_strathom_update_settings(s, array, log, true);
}

errstack_t *sq_strathom_set_settings_remote(sq_strathom *s, const sq_settings_array *array, log_t *log) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    // Full validation comes before the question of who may change what. A client that alters a
    // create-time setting is therefore told the settings are invalid, and not that the setting can
    // only be changed locally.
    errstack_t *error = prepare_scratch(s, array, log);
    if (error != nullptr)
        return error;
    uint32_t first = 0;
    char current_ini[SQ_SETTINGS_STRING_BUFFER_SIZE];
    char wanted_ini[SQ_SETTINGS_STRING_BUFFER_SIZE];
    sq_settings_get_string(s->settings, SQ_SETTINGS_INI_FILE_PATH, current_ini);
    sq_settings_get_string(s->scratch, SQ_SETTINGS_INI_FILE_PATH, wanted_ini);
    if (!sq_settings_compare(s->settings, s->scratch, SQ_SETTINGS_COMPARE_NOT_RUN_TIME, &first))
        error = es_create(SQ_ERROR_UNSUPPORTED, "%s can only be changed locally.", sq_settings_field_name(first));
    else if (strcmp(current_ini, wanted_ini) != 0)
        // Marked run-time, but it names a file this process reads: a client must not
        // point the server at a file of its choosing.
        error = es_create(SQ_ERROR_UNSUPPORTED, "%s can only be changed locally.",
                          sq_settings_field_name(SQ_SETTINGS_INI_FILE_PATH));
    else
        error = sq_settings_save(s->statistics, log, s->scratch, text_of(s->settings_path));
    if (error != nullptr) {
        es_push(error, "Error updating settings.");
        return error;
    }
    // Must come before the integers are copied below: the report is the difference between the two
    // objects, and after the copy those integers would be equal.
    sq_settings_report_changes(s->settings, s->scratch, log);
    // Only run-time integers differ here; other threads keep reading the live object.
    sq_settings_update_integers(s->scratch, s->settings);
    // By now both the file and the settings in force carry the change. An error from here is
    // passed to the caller but takes neither of them back.
    error = sq_strathom_apply_runtime_settings(s, log);
    if (error != nullptr)
        es_push(error, "Error updating settings.");
    return error;
}

errstack_t *sq_strathom_load_extra_parameters(log_t *log, const char *root, const sq_settings *settings) {
    char name[SQ_SETTINGS_STRING_BUFFER_SIZE];
    sq_settings_get_string(settings, SQ_SETTINGS_INI_FILE_PATH, name);
    if (name[0] == '\0')
        return nullptr;
    std::string path = name;
    // Passes a length of 1, so just the first character is judged. "/etc/extra.ini" is tested as
    // "/", which is a valid root, and the name is used as it stands. "extra.ini" is tested as "e",
    // draws a complaint and is placed below the store's root.
    if (dirpath_validate_root(name, 1) != nullptr) {  // no root: below the store's
        path = root;
        // Adds the separator only when it is missing, so "/srv/store" and "/srv/store/" both lead
        // to "/srv/store/extra.ini".
        if (path.empty() || path.back() != '/')
            path += '/';
        path += name;
    }
    errstack_t *error = tl_kvparam_load(path.c_str());
    if (error == nullptr) {
        log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "Loaded extra parameters from %s.", name);
        return nullptr;
    }
    // This one code does not stop the caller: the error is logged, freed here and turned into
    // success. Any other error goes back to the caller, who then owns it.
    if (es_get_code(error) == 50005) {
        log_error_stack(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, error);
        es_destroy(error);
        return nullptr;
    }
    return error;
}

// Works from the settings in force, so a change must have been copied there before this is called.
// The parameter file is loaded first, and a failure there leaves the throttle, scrub and cluster
// cache settings as they were. The work queue and the scrub scheduler are skipped when they are
// not open.
errstack_t *sq_strathom_apply_runtime_settings(sq_strathom *s, log_t *log) {
    sq_settings_check(s->settings);
    sq_settings_check(s->scratch);
    errstack_t *error = sq_strathom_load_extra_parameters(log, text_of(s->root_path), s->settings);
    if (error != nullptr)
        return error;
    if (s->work_queue != nullptr)
        sq_work_queue_set_throttle(s->work_queue, log);
    if (s->verify_scrub != nullptr)
        sq_verify_scrub_settings_changed(s->verify_scrub, log);
    return sq_store_clusters_settings_changed(s->clusters, log);
}

// ---- Limits and memory -----------------------------------------------------------------------

errstack_t *sq_strathom_check_disk_limit(const sq_strathom *s, log_t *log) {
    const char *root = s->root_path != nullptr ? text_of(s->root_path) : nullptr;
    if (root != nullptr) {
        // The reserve is made once the volume runs short; without it the last room is
        // kept for deletes and compaction.
        const uint64_t reserve = sq_strathom_disk_reserve_size(s->settings);
        const uint64_t room = free_space(root);
        // The free space is compared first, so a roomy volume costs no file test. With a reserve
        // of 17 MiB, a watch level of 1 GiB and no file, 900 MiB free leads to making it, while 34
        // MiB or less refuses the store. Once the file exists this part passes however little is
        // left, because the reserve itself then guards the room.
        if (room < sq_strathom_disk_reserve_watch(s->settings) && !reserve_present(root)) {
            if (room <= 2 * reserve)
                return es_create(SQ_ERROR_OUT_OF_DISK,
                                 "Strathom volume is out of disk space: the room left is kept for deletes and "
                                 "compaction.");
            // Measures the volume again under the mutex, since another thread may have acted since
            // the reading above. If the file cannot be made, this store still goes on and the next
            // check tries again.
            sq_strathom_disk_reserve_keep(root, s->settings, s->statistics, log);
        }
    }
    // A second limit, independent of the volume. Usage equal to the limit is already refused: with
    // a limit of 1000 bytes, 999 passes and 1000 does not. Without open statistics there is no
    // usage to compare, so the limit is not applied.
    const int64_t limit = sq_settings_get_integer(s->settings, SQ_SETTINGS_MAX_DISK);
    if (limit == 0 || s->statistics == nullptr)
        return nullptr;
    const int64_t usage = sq_statistics_get(s->statistics, SQ_STAT_DISK);
    if (usage < limit)
        return nullptr;
    return es_create(SQ_ERROR_DISK_LIMIT,
                     "Strathom disk usage limit exceeded:\nCurrent usage = %lld bytes, MaxDisk = %lld bytes.",
                     static_cast<ll>(usage), static_cast<ll>(limit));
}

// The total mixes measured and configured figures. The index term is measured, but the cluster
// term uses the configured cache and queue sizes, so the measured cluster figure is reported
// beside the total and is not part of it.
void sq_strathom_memory_estimate(const sq_strathom *s, sq_strathom_memory_t *memory) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    *memory = sq_strathom_memory_t{};
    if (s->index != nullptr) {
        sq_index_memory_usage_t usage{};
        sq_index_get_memory_usage(s->index, &usage);
        memory->index_cache = usage.total;
    }
    if (s->clusters != nullptr) {
        sq_cluster_cache_memory_t usage{};
        sq_cluster_cache_get_memory_usage(sq_strathom_get_cluster_cache(s), &usage);
        memory->cluster_cache = usage.total;
    }
    // A negative setting counts as 0, so it cannot wrap round to a huge unsigned term.
    auto setting = [s](uint64_t number) {
        const int64_t value = sq_settings_get_integer(s->settings, number);
        return value > 0 ? static_cast<uint64_t>(value) : 0;
    };
    // Takes the largest need of a single kind of operation instead of their sum. With 1 MiB for
    // chunklets, 8 for storing, 4 for streaming, 16 for retrieving and 2 for deleting, the steps
    // give 9, 9, 17 and 17 MiB. The stream buffer is compared without the chunklet buffer added.
    const uint64_t chunklets = setting(SQ_SETTINGS_CHUNKLET_BUFFER_SIZE);
    uint64_t buffers = chunklets + setting(SQ_SETTINGS_STORE_BUFFER_SIZE);
    buffers = std::max(buffers, setting(SQ_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE));
    buffers = std::max(buffers, chunklets + setting(SQ_SETTINGS_RETRIEVE_BUFFER_SIZE));
    buffers = std::max(buffers, chunklets + setting(SQ_SETTINGS_DELETE_BUFFER_SIZE));
    memory->total = s->base_memory + setting(SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE) +
                    setting(SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE) + setting(SQ_SETTINGS_CLUSTER_QUEUE_SIZE) +
                    memory->index_cache + buffers;
}

// One call takes memory from one source: the cluster cache is asked only when there is no index or
// the index had nothing to give.
bool sq_strathom_release_memory(sq_strathom *s) {
    light_check(s);
    if (s->index != nullptr && sq_index_roll_cache_mode(s->index))
        return true;
    return sq_store_clusters_release_memory(s->clusters);
}

errstack_t *sq_strathom_find_blob_by_tag(sq_strathom *strathom, const sq_blob_tag_t *tag, uint32_t lock_type,
                                         log_t *log, sq_blob_t **blob) {
    *blob = nullptr;
    bool mismatch = false;
    errstack_t *error = sq_blob_tree_find_blob(sq_strathom_get_blob_tree(strathom), sq_blob_tag_get_data(tag),
                                               lock_type, false, SQ_BLOB_FIND_PARTIAL, log, &mismatch, blob);
    // The tree reports an absent tag as no error and no blob. That case falls through and becomes
    // an error below, so a caller that gets null back can rely on having a blob.
    if (error != nullptr || *blob != nullptr)
        return error;
    error = es_create(SQ_ERROR_BLOB_NOT_FOUND, "Internal reference #5B0F3C21.");
    sq_error_blob_not_found(error, tag);
    return error;
}
