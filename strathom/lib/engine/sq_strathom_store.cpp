#include "engine/sq_strathom_store.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_retrieve_queue.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_pattern_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_error.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_store_clusters.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "files/dirpath.h"
#include "files/dirread.h"
#include "files/pid_file.h"
#include "index/sq_chunklet_extractor.h"
#include "index/sq_index.h"
#include "files/fs_info.h"
#include "log/log.h"
#include "maintenance/sq_chunklet_filter.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_integrity.h"
#include "maintenance/sq_master_journal.h"
#include "cluster/sq_cluster_view.h"
#include "maintenance/sq_verify.h"
#include "maintenance/sq_verify_index.h"
#include "maintenance/sq_verify_scrub.h"
#include "maintenance/sq_work_queue.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_file.h"
#include "settings/sq_settings_verify.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_strathom_store";

namespace {

// Directories of a new store, in the order they are made.
constexpr const char *LAYOUT[] = {"blobs/", "clusters/", "index/", "admin/", "quarantine/", "backup/admin/"};

const char *text_of(const rope_t *rope) { return rope_get_string(rope); }

std::string below(const char *root, const char *tail) { return std::string(root) + tail; }

// The index's size at creation: IndexMinSize rounded up to whole cycles, at least two.
uint64_t initial_index_size(const sq_settings *settings) {
    const uint64_t cycle = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_SIZE));
    const int64_t minimum = sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_MIN_SIZE);
    uint64_t cycles = minimum > 0 ? (static_cast<uint64_t>(minimum) + cycle - 1) / cycle : 0;
    return (cycles < 2 ? 2 : cycles) * cycle;
}

// NULL when `root` holds no entry; code 2 when it holds one.
errstack_t *check_empty(const char *root) {
    dirread_t *listing = dirread_create();
    errstack_t *error = sq_wrap_dirread_open(true, listing, root, strlen(root));
    const bool opened = error == nullptr;
    bool empty = true;
    while (error == nullptr) {
        rope_t *name = rope_create("");
        bool end = false;
        ft_k kind{};
        error = sq_wrap_dirread_next(true, listing, name, &end, &kind);
        const std::string entry = text_of(name);
        rope_destroy(name);
        if (error != nullptr || end)
            break;
        if (entry != "." && entry != "..") {
            empty = false;
            break;
        }
    }
    if (opened)
        error = es_keep_first(error, sq_wrap_dirread_close(true, listing));
    dirread_destroy(listing);
    if (error == nullptr && !empty)
        error = es_create(SQ_ERROR_EXISTS, "The directory \"%s\" is not empty.", root);
    return error;
}

errstack_t *create_index_files(sq_statistics_t *stats, log_t *log, sq_states *states, const char *directory,
                               const sq_settings *settings) {
    sq_index_t *index = nullptr;
    const auto mode = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CACHE_MODE));
    errstack_t *error = sq_index_create(&index, log, stats, states, directory, settings, mode);
    if (error != nullptr)
        return error;
    bool created = false;
    error = sq_index_open(index, log, initial_index_size(settings), &created);
    return es_keep_first(error, sq_index_destroy(index, log));
}

errstack_t *create_layout(const char *root, sq_settings *settings, log_t *log) {
    errstack_t *error = nullptr;
    for (const char *tail : LAYOUT)
        if (error == nullptr)
            error = sq_wrap_directory_create(below(root, tail).c_str());
    sq_statistics_t *stats = sq_statistics_create();
    sq_states *states = sq_states_create();
    if (error == nullptr)
        error = sq_blob_tree_create_sub_trees(below(root, "blobs/").c_str(), 1, settings, states, log, stats);
    if (error == nullptr)
        error = sq_master_journal_create_directory(stats, log, root);
    if (error == nullptr)
        error = sq_store_clusters_create_on_disk(stats, log, settings, states, below(root, "clusters/").c_str());
    if (error == nullptr)
        error = create_index_files(stats, log, states, below(root, "index/").c_str(), settings);
    rope_t *states_path = sq_strathom_states_path(root);
    rope_t *statistics_path = sq_strathom_statistics_path(root);
    if (error == nullptr) {
        sq_states_get_initial_compression(states, settings);
        sq_states_get_store_compact_clusters(states, settings);
        error = sq_states_write(states, log, stats, text_of(states_path), true);
    }
    if (error == nullptr)
        error = sq_states_backup(log, stats, text_of(states_path));
    if (error == nullptr)
        error = sq_statistics_save(stats, log, statistics_path);
    rope_destroy(states_path);
    rope_destroy(statistics_path);
    sq_states_destroy(states);
    sq_statistics_destroy(stats);
    return error;
}

// ---- Open ------------------------------------------------------------------------------

struct Opening {
    sq_strathom *s;
    log_t *log;
    bool unclean = false;
};

errstack_t *take_lock(Opening &o) {
    sq_strathom *s = o.s;
    bool present = false;
    errstack_t *error = sq_wrap_file_exists(nullptr, o.log, true, text_of(s->lock_path), &present);
    if (error == nullptr)
        error = sq_wrap_pid_lock(nullptr, o.log, true, text_of(s->lock_path), &s->lock_file);
    // A lock file that nobody holds was left by a run that never closed the store.
    if (error == nullptr)
        o.unclean = present;
    return error;
}

errstack_t *read_files(Opening &o) {
    sq_strathom *s = o.s;
    errstack_t *error = sq_settings_load(nullptr, o.log, s->settings, text_of(s->settings_path));
    if (error != nullptr) {
        if (es_get_code(error) == SQ_ERROR_CORRUPT)
            es_push(error, "The Strathom at \"%s\" was not completely created.", text_of(s->root_path));
        return error;
    }
    sq_settings_copy(s->settings, s->scratch);
    s->statistics = sq_statistics_create();
    error = sq_statistics_load(s->statistics, o.log, s->statistics_path);
    if (error != nullptr)
        return error;
    s->states = sq_states_create();
    return sq_states_read(s->states, o.log, s->statistics, text_of(s->states_path), false);
}

// The quarantine keeps evidence within its quota, and never in the room the volume has
// left for the store itself: on a volume short of space what it holds already is all
// it may hold, so that opens that meet damage again and again do not fill the volume.
errstack_t *open_quarantine(Opening &o, const char *root) {
    const sq_settings *settings = o.s->settings;
    const std::string directory = below(root, "quarantine/");
    const int64_t quota = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA);
    const int64_t events = sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT);
    errstack_t *error = tl_quarantine_create(o.log, directory.c_str(), quota, events, &o.s->quarantine);
    uint64_t free_bytes = 0;
    if (error != nullptr || quota <= 0)
        return error;
    error = fs_get_free_space(root, &free_bytes);
    if (error != nullptr) {
        es_destroy(error);
        return nullptr;
    }
    const uint64_t kept = 2 * sq_strathom_disk_reserve_size(settings);
    const uint64_t room = free_bytes > kept ? free_bytes - kept : 0;
    const uint64_t limit = tl_quarantine_get_usage(o.s->quarantine) + room;
    if (limit >= static_cast<uint64_t>(quota))
        return nullptr;
    tl_quarantine_destroy(o.s->quarantine);
    o.s->quarantine = nullptr;
    return tl_quarantine_create(o.log, directory.c_str(), static_cast<int64_t>(limit), events, &o.s->quarantine);
}

errstack_t *make_components(Opening &o) {
    sq_strathom *s = o.s;
    sq_settings *settings = s->settings;
    const char *root = text_of(s->root_path);
    s->hash_width = sq_settings_get_hash_width(settings);
    s->hash_signature_type = sq_settings_get_hash_signature_type(settings);
    s->compression_function =
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION));
    s->chunk_parser = sq_settings_create_parser(settings);
    s->pattern_matcher = sq_pattern_chunklet_matcher_create(
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH)),
        s->hash_signature_type);
    errstack_t *error = sq_access_create(&s->access, o.log);
    if (error == nullptr)
        error = open_quarantine(o, root);
    if (error == nullptr)
        error = sq_work_queue_create(settings, s->statistics, o.log, &s->work_queue);
    if (error == nullptr)
        error = sq_master_journal_open(o.log, root, settings, s->statistics, s->states, text_of(s->states_path),
                                       s->quarantine, &s->master_journal);
    if (error == nullptr)
        error = sq_integrity_create(s->master_journal, o.log, s->statistics, s->states, o.unclean, &s->integrity);
    // Without reference counts only liberate releases holds; its filter lives as
    // long as the store, sized for one batch of the largest clusters.
    // (The filter's bits read 16 hash bytes; narrower hashes leave liberate refused.)
    if (error == nullptr && sq_settings_get_integer(settings, SQ_SETTINGS_REFERENCE_COUNTING) == 0 &&
        s->hash_width >= SQ_CHUNKLET_FILTER_MIN_HASH_WIDTH) {
        const int64_t batch = sq_settings_get_integer(settings, SQ_SETTINGS_LIBERATE_CLUSTER_COUNT);
        s->chunklet_filter = sq_chunklet_filter_create(batch < 1 ? 1 : static_cast<uint64_t>(batch),
                                                       sq_cluster_max_chunklets(settings, s->states));
    }
    return error;
}

// The chunklet extractor the cluster cache hands body data to, and the retrieve queue.
errstack_t *open_retrieve_path(Opening &o) {
    sq_strathom *s = o.s;
    s->chunklet_extractor = sq_chunklet_extractor_create(o.log, s->settings);
    if (s->chunklet_extractor == nullptr)
        return sq_error_out_of_memory("7C1E5A20", false, 0);
    sq_cluster_cache_set_extractor(s->clusters->cache, sq_chunklet_extractor_as_cache_extractor(s->chunklet_extractor));
    return sq_retrieve_queue_create(s->settings, o.log, &s->retrieve_queue);
}

// Records of the BLOB space: enough for the tags referenced at one time.
constexpr uint64_t BLOB_SPACE_RECORDS = 1024;

// How long the open waits for the repairs of BLOB sub-trees it found damaged.
constexpr uint64_t BLOB_REPAIR_WAIT_MS = 10 * 60 * 1000;

// A sub-tree the open finds damaged (a crash while its index journal was written leaves
// one that cannot be read) is rebuilt from its heap by a repair job: the open waits for
// it, so that the recovery and the first sessions find the BLOBs there rather than a
// sub-tree that is unavailable until the job ends.
errstack_t *open_blob_tree(Opening &o) {
    sq_strathom *s = o.s;
    errstack_t *error = sq_blob_tree_create(&s->blob_tree, s->work_queue, 0, o.log, s->hash_signature_type,
                                            text_of(s->blobs_path), s->settings, s->statistics, s->states,
                                            BLOB_SPACE_RECORDS);
    if (error == nullptr)
        error = sq_blob_tree_open(s->blob_tree);
    if (error != nullptr || sq_blob_tree_repair_jobs_equal(s->blob_tree, 0))
        return error;
    log_printf(o.log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
               "Waiting for the repair of the BLOB tree before the open goes on.");
    constexpr uint64_t step_ms = 1000;
    for (uint64_t waited = 0; !sq_blob_tree_wait_for_repairs(s->blob_tree, step_ms); waited += step_ms) {
        errstack_t *stop = sq_wrap_termination_check();
        if (stop != nullptr)
            return stop;
        if (waited >= BLOB_REPAIR_WAIT_MS) {
            log_printf(o.log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "The repair of the BLOB tree did not end within %llu seconds; the open goes on without it.",
                       static_cast<unsigned long long>(BLOB_REPAIR_WAIT_MS / 1000));
            break;
        }
    }
    return nullptr;
}

errstack_t *open_index(Opening &o) {
    sq_strathom *s = o.s;
    const auto mode = static_cast<uint32_t>(sq_settings_get_integer(s->settings, SQ_SETTINGS_INDEX_CACHE_MODE));
    errstack_t *error =
        sq_index_create(&s->index, o.log, s->statistics, s->states, text_of(s->index_path), s->settings, mode);
    if (error != nullptr)
        return error;
    bool created = false;
    error = sq_index_open(s->index, o.log, initial_index_size(s->settings), &created);
    // A recreated or repaired index has no save point: whatever it lost is older.
    if (error == nullptr && sq_index_was_repaired_at_open(s->index)) {
        s->index_incomplete = true;
        sq_states_set(s->states, SQ_STATES_INDEX_SAVED_TIME_STAMP, 0);
    }
    return error;
}

// With VerifyUncleanShutdown the recovery verify also looks at the BLOBs the journals
// left open, once the BLOB tree is open, and removes partially deleted BLOBs; without
// it the check of the clusters before the BLOB tree opens is all.
bool verifies_after_unclean_stop(const sq_strathom *s) {
    return sq_settings_get_integer(s->settings, SQ_SETTINGS_VERIFY_UNCLEAN_SHUTDOWN) == 1;
}

// Runs `work` on a transaction of its own, with the store to itself as a verify has it.
template <class Work>
errstack_t *with_store_to_itself(Opening &o, Work work) {
    sq_transaction *transaction = nullptr;
    errstack_t *error = sq_transaction_start(o.s, o.log, &transaction);
    if (error != nullptr)
        return error;
    error = sq_transaction_begin_operation(transaction, o.log, SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_VERIFY,
                                           SQ_ACCESS_WAIT);
    if (error == nullptr) {
        error = work(transaction);
        sq_transaction_end_operation(transaction);
    }
    return es_keep_first(error, sq_transaction_finish(transaction, o.log));
}

// The recovery verify, with the store to itself before anyone else sees it. A failure
// fails the open and leaves the journals and the unclean state for the next one.
errstack_t *recover_store(Opening &o) {
    sq_strathom *s = o.s;
    if (!sq_integrity_is_checking(s->integrity) || !verifies_after_unclean_stop(s))
        return nullptr;
    log_printf(o.log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
               "Verifying what was open at the unclean stop of the Strathom.");
    return with_store_to_itself(o, [&](sq_transaction *transaction) {
        int status = 0;
        return sq_verify_recovery(s, o.log, sq_transaction_get_cluster_view(transaction), s->master_journal,
                                  nullptr, &status);
    });
}

// After an unclean stop the index has lost what it had not saved: the entries of the
// clusters written since. Each such cluster gets its missing entries back, so that
// deduplication finds them at once; every row is looked up, since sessions sharing a
// cluster commit its rows in any order and a known newest row does not vouch for the
// older ones. The clusters written since are those of the header log entries from the
// index's save point on; when they cannot be told, every cluster is looked at. The
// index may also have saved entries of chunklets whose clusters never got them (stores
// the stop cut short): those links go too, so that no store meets them.
errstack_t *reindex_clusters(Opening &o) {
    sq_strathom *s = o.s;
    if (!o.unclean)
        return nullptr;
    std::vector<uint32_t> recent;
    bool known = false;
    errstack_t *error = sq_cluster_header_log_clusters_since(
        s->clusters->header_log, o.log, sq_states_get(s->states, SQ_STATES_INDEX_SAVED_TIME_STAMP), &recent, &known);
    if (error != nullptr)
        return error;
    return with_store_to_itself(o, [&](sq_transaction *transaction) {
        sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
        const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
        if (!known) {
            recent.clear();
            for (uint32_t number = 1; number <= highest; ++number)
                recent.push_back(number);
        }
        log_printf(o.log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "Looking for chunklets the index lost at the unclean stop in %zu of %u cluster(s).", recent.size(),
                   highest);
        uint32_t indexed = 0;
        errstack_t *error = nullptr;
        for (size_t i = 0; i < recent.size() && error == nullptr; ++i) {
            const uint32_t number = recent[i];
            if (number == 0 || number > highest)
                continue;
            bool fixed = false;
            error = sq_verify_cluster_index_links(s, o.log, view, number, false, &fixed);
            indexed += fixed ? 1 : 0;
        }
        if (error == nullptr && indexed != 0)
            log_printf(o.log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
                       "Indexed the chunklets of %u cluster(s) written before the unclean stop.", indexed);
        if (error == nullptr)
            error = sq_verify_index_cluster_references(s, o.log, view, nullptr, true);
        if (error == nullptr)
            error = sq_cluster_view_write_modified(view, o.log);
        return error;
    });
}

// An index that the open had to recreate or repair has lost entries the clusters still
// hold: with AutomaticRepopulateIndex_ every cluster gets them back before anyone
// stores, so that deduplication does not wait for a links check. An empty index is
// repopulated; one that kept some entries has each cluster's missing links put back.
// A repopulation that fails (a cluster that cannot be read) leaves the store to open
// all the same: only deduplication misses until the links check runs.
errstack_t *repopulate_index(Opening &o, bool *done) {
    sq_strathom *s = o.s;
    *done = false;
    if (!sq_index_was_rebuilt(s->index) ||
        sq_settings_get_integer(s->settings, SQ_SETTINGS_AUTOMATIC_REPOPULATE_INDEX) != 1)
        return nullptr;
    log_printf(o.log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
               "Repopulating the index from the clusters after it was rebuilt.");
    errstack_t *error = with_store_to_itself(o, [&](sq_transaction *transaction) {
        sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
        errstack_t *failed = sq_index_get_entry_count(s->index) == 0
                                 ? sq_verify_repopulate_index(s, o.log, view, nullptr)
                                 : sq_verify_cluster_header_links(s, o.log, view, nullptr);
        return es_keep_first(failed, sq_cluster_view_write_modified(view, o.log));
    });
    *done = error == nullptr;
    if (error == nullptr || es_get_code(error) == SQ_ERROR_CANCELLED)
        return error;
    log_printf_error_stack(o.log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                           "The index could not be repopulated; the \"Index Chunklet References\" verify puts "
                           "its missing entries back.");
    es_destroy(error);
    return nullptr;
}

// Verifies one cluster whose writes may have been cut short; a header found wrong is
// rebuilt from the body and written back. A body longer or shorter than its header says
// (rows whose header or body the stop cut short) is such a header: rebuilt and written
// here, header and body agree for every read after the open and the journals can be
// cleared. Referenced rows the body lost stay as placeholders marked corrupt.
errstack_t *verify_cluster(Opening &o, sq_cluster_context_t *context, uint32_t number) {
    sq_store_clusters_t *c = o.s->clusters;
    // A rewrite cut short leaves its ".tmp" beside the old body: settled first (removed,
    // or taken as the body when there is no other), so the check reads what stays.
    errstack_t *error = sq_cluster_body_tree_delete_temporary(c->tree, o.log, number);
    if (error != nullptr)
        return error;
    sq_cluster_t *cluster = nullptr;
    error = sq_cluster_header_log_read_cluster_with_body(c->header_log, o.log, number, false, &cluster);
    // The plain read first: it finishes a truncation or a rewrite the stop cut short,
    // which a repairing read would take for damage.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        error = sq_cluster_header_log_read_cluster_with_body(c->header_log, o.log, number, true, &cluster);
    }
    if (error != nullptr)
        return error;
    error = sq_cluster_verify_or_rebuild(cluster, o.log, o.s->statistics, context, nullptr, true, false);
    bool rewrite = sq_cluster_is_modified(cluster);  // also a truncation finished on the header
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        error = nullptr;
        rewrite = true;
    }
    // A body changed in memory (a rewrite whose header was written but whose body file
    // was not replaced, finished from the older body) is written whole, after its
    // header, as the rewrite itself does.
    const bool body_changed = (sq_cluster_get_modified(cluster) & SQ_CLUSTER_MODIFIED_BODY) != 0;
    if (error == nullptr && body_changed) {
        sq_cluster_round_body(cluster);
        error = sq_cluster_queue_write_header_durably(c->queue, o.log, cluster);
        if (error == nullptr) {
            sq_cluster_body_t *body = sq_cluster_detach_body(cluster);
            error = sq_cluster_queue_write_body(c->queue, o.log, cluster, body, false, true, true);
            if (error != nullptr)
                sq_cluster_body_destroy(body);
        }
    } else if (error == nullptr && rewrite) {
        error = sq_cluster_queue_write_header(c->queue, cluster, true, o.log);
    }
    // A truncation whose header was written but whose body was not cut: the body read
    // was longer than the header's, and its tail (dropped chunklets only) is cut now.
    const uint64_t length = sq_cluster_get_body_length(cluster);
    if (error == nullptr && !body_changed && sq_cluster_get_recorded_body_size(cluster) > length &&
        sq_cluster_get_recorded_body_size(cluster) > sq_cluster_body_get_length(sq_cluster_get_body(cluster)))
        error = sq_cluster_queue_truncate_body(c->queue, o.log, cluster);
    sq_cluster_pool_put(c->pool, cluster);
    return error;
}

// The recovery verify: the clusters the journals left open (or all of them when the
// journals cannot tell) are checked before anyone reads them; the journals are cleared
// only when every one passed or was repaired.
errstack_t *recover_clusters(Opening &o) {
    sq_strathom *s = o.s;
    if (!sq_integrity_is_checking(s->integrity))
        return nullptr;
    array_t *listed = nullptr;
    if (sq_integrity_is_checking_all(s->integrity)) {
        listed = array_create(sizeof(uint32_t));
        const uint32_t highest = sq_cluster_header_log_get_highest_cluster(s->clusters->header_log);
        for (uint32_t n = 1; n <= highest; ++n)
            array_append(listed, &n);
    } else {
        listed = sq_master_journal_recovered_clusters(s->master_journal);
    }
    sq_cluster_context_t *context = sq_cluster_context_create(s->settings);
    bool all_passed = true;
    for (uwide i = 0; i < array_get_length(listed); ++i) {
        const uint32_t number = *static_cast<uint32_t *>(array_get(listed, i));
        log_printf(o.log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__, "Checking cluster %u after an unclean stop.",
                   number);
        errstack_t *error = verify_cluster(o, context, number);
        if (error != nullptr) {
            all_passed = false;
            log_printf_error_stack(o.log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                                   "Cluster %u could not be verified after an unclean stop.", number);
            es_destroy(error);
        }
    }
    sq_cluster_context_destroy(context);
    array_destroy(listed);
    errstack_t *error = sq_store_clusters_flush(s->clusters, o.log);
    // The recovery verify, when it follows, has the last word on the journals.
    if (error == nullptr && all_passed && !verifies_after_unclean_stop(s))
        error = sq_integrity_checkpoint(s->integrity, o.log);
    return error;
}

// After an unclean stop the cluster table lags the headers it caches: the clusters the
// open loads correct it at Information while it settles. Each step of the open writes
// the table when it ends (the clusters' flush, the commit of its transaction), so a
// later stop does not find the same corrections again.
void settle_table(Opening &o, bool settling) {
    if (o.unclean)
        sq_cluster_table_set_lagging(o.s->clusters->table, settling);
}

// ---- Close -----------------------------------------------------------------------------

// The lock file's failure as close reports it: disk full, resources, corruption, or
// an I/O failure of the store.
errstack_t *classify_lock_error(errstack_t *error) {
    switch (es_get_code(error)) {
        case 50007:
            es_set_code(error, SQ_ERROR_OUT_OF_DISK);
            break;
        case 50010:
            es_set_code(error, SQ_ERROR_RESOURCE_LIMIT);
            break;
        case 50014:
            es_set_code(error, SQ_ERROR_CORRUPT);
            break;
        default:
            es_set_code(error, SQ_ERROR_STORE_IO);
            break;
    }
    return error;
}

errstack_t *close_store(sq_strathom *s, bool save, bool keep_mark, log_t *log);

}  // namespace

errstack_t *sq_strathom_open(sq_strathom *, log_t *) {
    return es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
}

errstack_t *sq_strathom_create_store(const char *root, const sq_settings *given, log_t *log) {
    const char *complaint = dirpath_validate_root(root, strlen(root));
    if (complaint != nullptr) {
        errstack_t *error = es_create(SQ_ERROR_BAD_DIRECTORY, "%s", complaint);
        es_push(error, "The string \"%s\" is not a syntactically valid directory path.", root);
        return error;
    }
    sq_settings *settings = sq_settings_create();
    if (given != nullptr)
        sq_settings_copy(given, settings);
    errstack_t *error = sq_settings_verify_all(settings, nullptr);
    if (error == nullptr) {
        sq_states *states = sq_states_create();
        error = sq_cluster_header_log_check_settings(settings, states);
        sq_states_destroy(states);
    }
    if (error == nullptr) {
        bool exists = false;
        error = sq_wrap_directory_exists(nullptr, log, true, root, &exists);
        if (error == nullptr && !exists)
            error = sq_wrap_directory_create(root);
    }
    if (error == nullptr)
        error = check_empty(root);
    if (error == nullptr)
        error = create_layout(root, settings, log);
    // The settings file marks a complete store: it is written last.
    rope_t *settings_path = sq_strathom_settings_path(root);
    if (error == nullptr)
        error = sq_settings_save(nullptr, log, settings, text_of(settings_path));
    rope_destroy(settings_path);
    if (error == nullptr)
        error = sq_wrap_directory_sync(nullptr, log, true, below(root, "admin/").c_str());
    if (error == nullptr)
        error = sq_wrap_directory_sync(nullptr, log, true, root);
    sq_settings_destroy(settings);
    if (error != nullptr)
        es_push(error, "Error creating the Strathom at \"%s\".", root);
    return error;
}

errstack_t *sq_strathom_open_store(const char *root, log_t *log, sq_strathom **out, bool *unclean) {
    *out = nullptr;
    sq_strathom_registry *registry = sq_strathom_registry_get();
    sq_strathom_registry_check(registry);
    errstack_t *error = sq_strathom_check_directory(root);
    if (error != nullptr)
        return error;
    if (sq_strathom_registry_contains_root(registry, root))
        return es_create(SQ_ERROR_CONCURRENT_ACCESS, "The Strathom \"%s\" is already open.", root);
    Opening o{sq_strathom_new(root), log};
    error = take_lock(o);
    if (error == nullptr)
        error = read_files(o);
    if (error == nullptr) {
        sq_strathom_disk_reserve_keep(root, o.s->settings, o.s->statistics, log);
        error = make_components(o);
    }
    if (error == nullptr)
        error = open_index(o);
    if (error == nullptr)
        error = sq_store_clusters_open(o.s->quarantine, o.s->integrity, log, o.s->settings, o.s->states,
                                       o.s->statistics, text_of(o.s->clusters_path), &o.s->clusters);
    if (error == nullptr) {
        settle_table(o, true);
        error = open_retrieve_path(o);
    }
    if (error == nullptr)
        error = recover_clusters(o);
    if (error == nullptr)
        error = open_blob_tree(o);
    if (error == nullptr)
        error = recover_store(o);
    bool repopulated = false;
    if (error == nullptr)
        error = repopulate_index(o, &repopulated);
    if (error == nullptr && !repopulated)
        error = reindex_clusters(o);
    if (error == nullptr)
        settle_table(o, false);
    if (error == nullptr)
        error = sq_verify_scrub_create(o.s, log, &o.s->verify_scrub);
    if (error == nullptr)
        error = sq_strathom_apply_runtime_settings(o.s, log);
    if (error != nullptr) {
        // Close without saving: the files keep what they held, the lock file goes.
        error = es_keep_first(error, close_store(o.s, false, o.unclean, log));
        sq_strathom_free(o.s);
        es_push(error, "Error opening the Strathom at \"%s\".", root);
        return error;
    }
    o.s->opened_time = datetime_now();
    sq_strathom_registry_add(registry, o.s);
    if (unclean != nullptr)
        *unclean = o.unclean;
    *out = o.s;
    return nullptr;
}

errstack_t *sq_strathom_flush(sq_strathom *s, uint32_t types, log_t *log) {
    return sq_flush(s, types, false, log, false);
}

errstack_t *sq_strathom_close(sq_strathom *s, bool save, log_t *log) { return close_store(s, save, false, log); }

namespace {

// `keep_mark`: the lock file stays (released, not deleted) so that the next open
// finds the unclean stop again.
errstack_t *close_store(sq_strathom *s, bool save, bool keep_mark, log_t *log) {
    sq_strathom_check(s, SQ_STRATHOM_CHECK_MEDIUM);
    if (s->background_thread != nullptr) {
        tl_thread_join(s->background_thread);
        s->background_thread = nullptr;
    }
    // The scrub scheduler goes first: its passes run on the work queue and in the
    // store's structures.
    if (s->verify_scrub != nullptr) {
        sq_verify_scrub_destroy(s->verify_scrub);
        s->verify_scrub = nullptr;
    }
    if (s->retrieve_queue != nullptr) {
        sq_retrieve_queue_destroy(s->retrieve_queue);
        s->retrieve_queue = nullptr;
    }
    // The work queue ends before the BLOB tree, whose repair jobs run on it.
    if (s->work_queue != nullptr)
        sq_work_queue_terminate(s->work_queue, log);
    if (s->blob_tree != nullptr) {
        sq_blob_tree_close(s->blob_tree);
        s->blob_tree = nullptr;
    }
    if (s->chunk_parser != nullptr) {
        chunklet_parser_destroy(s->chunk_parser);
        s->chunk_parser = nullptr;
    }
    errstack_t *error = nullptr;
    if (s->clusters != nullptr) {
        error = sq_store_clusters_close(s->clusters, log);
        s->clusters = nullptr;
    }
    sq_chunklet_extractor_destroy(s->chunklet_extractor);  // after the cache that used it
    s->chunklet_extractor = nullptr;
    if (s->integrity != nullptr) {
        sq_integrity_destroy(s->integrity);
        s->integrity = nullptr;
    }
    if (s->master_journal != nullptr) {
        // Every cluster is written now: the journals of sessions whose cluster writes
        // failed guard nothing more, and a clean close leaves none to recover.
        if (save && error == nullptr)
            error = sq_master_journal_settle_pending(s->master_journal, log);
        error = es_keep_first(error, sq_master_journal_close(s->master_journal, log));
        s->master_journal = nullptr;
    }
    if (s->index != nullptr) {
        // The cluster header log is closed: every header is written.
        const uint64_t begun = s->states != nullptr ? sq_strathom_index_save_begins(s) : 0;
        errstack_t *saved = sq_index_destroy(s->index, log);
        if (saved == nullptr && s->states != nullptr)
            sq_strathom_index_saved(s, begun);
        error = es_keep_first(error, saved);
        s->index = nullptr;
    }
    if (s->quarantine != nullptr) {
        tl_quarantine_destroy(s->quarantine);
        s->quarantine = nullptr;
    }
    sq_strathom_registry *registry = sq_strathom_registry_get();
    if (sq_strathom_registry_is_started(registry) && sq_strathom_registry_contains(registry, s))
        sq_strathom_registry_remove(registry, s);
    // States and statistics are saved before the lock file goes, so that the next
    // opener never reads them stale; a store whose structures failed to close keeps
    // its unclean mark by keeping the lock file.
    if (s->states != nullptr) {
        if (save)
            error = es_keep_first(error, sq_states_write(s->states, log, s->statistics, text_of(s->states_path), false));
    }
    if (s->statistics != nullptr && save)
        error = es_keep_first(error, sq_statistics_save(s->statistics, log, s->statistics_path));
    if (s->lock_file != nullptr) {
        // A saving close whose structures failed to close keeps the mark too: what
        // they held may not be on disk.
        if (!keep_mark && (error == nullptr || !save)) {
            errstack_t *unlock = sq_wrap_pid_unlock(nullptr, log, true, s->lock_file);
            if (unlock != nullptr)
                error = es_keep_first(error, classify_lock_error(unlock));
            else if (s->statistics != nullptr)
                sq_statistics_add(s->statistics, log, SQ_STAT_DELETE_COUNT, 1);
        } else {
            error = es_keep_first(error, pid_file_unlock(s->lock_file, log));
        }
        s->lock_file = nullptr;
    }
    if (s->states != nullptr) {
        sq_states_destroy(s->states);
        s->states = nullptr;
    }
    if (s->statistics != nullptr) {
        sq_statistics_destroy(s->statistics);
        s->statistics = nullptr;
    }
    if (s->chunklet_filter != nullptr) {
        sq_chunklet_filter_destroy(s->chunklet_filter);
        s->chunklet_filter = nullptr;
    }
    if (s->pattern_matcher != nullptr) {
        sq_pattern_chunklet_matcher_destroy(s->pattern_matcher);
        s->pattern_matcher = nullptr;
    }
    if (s->access != nullptr) {
        sq_access_destroy(s->access);
        s->access = nullptr;
    }
    if (s->work_queue != nullptr) {
        sq_work_queue_destroy(s->work_queue);
        s->work_queue = nullptr;
    }
    s->opened_time = 0;
    if (error != nullptr)
        es_push(error, "Error closing the Strathom.");
    return error;
}

}  // namespace
