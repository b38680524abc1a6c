/*
 * Builds, flushes and tears down the cluster side of a store as one chain of parts, each created
 * with pointers to the parts it works on. Opening starts with the body tree and the pool, recovers
 * the header log on top of them, and passes the highest cluster number found there to the table,
 * allocator and creator. The queue and then the cache come last, so modified clusters travel from
 * cache to queue to log and tree. Flushing follows that path and closing starts at its top, which
 * keeps every destination alive while something may still write to it.
 */
#include "engine/sq_store_clusters.h"

#include "base/errstack.h"
#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "settings/sq_settings.h"

namespace {

// Clusters made ready in the pool at open; it grows on demand.
constexpr uint64_t POOL_INITIAL = 16;

}  // namespace

// The first failure ends the chain and is returned as it is. Files made by earlier steps are not
// removed here.
errstack_t *sq_store_clusters_create_on_disk(sq_statistics_t *statistics, log_t *log, sq_settings *settings,
                                             sq_states *states, const char *directory) {
    errstack_t *error = sq_cluster_table_create_files(statistics, log, directory);
    if (error == nullptr)
        error = sq_cluster_body_tree_create_on_disk(statistics, log, directory);
    if (error == nullptr)
        error = sq_cluster_header_log_create_on_disk(statistics, log, settings, states, directory);
    if (error == nullptr)
        error = sq_cluster_header_index_create_file(statistics, log, directory);
    return error;
}

errstack_t *sq_store_clusters_open(tl_quarantine_t *quarantine, sq_integrity_t *integrity, log_t *log,
                                   sq_settings *settings, sq_states *states, sq_statistics_t *statistics,
                                   const char *directory, sq_store_clusters_t **out) {
    *out = nullptr;
    // Value initialisation sets every part to null, which is how the close function tells which
    // parts exist when opening stops halfway.
    auto *c = new sq_store_clusters_t{};
    errstack_t *error = sq_cluster_body_tree_create(quarantine, log, settings, states, statistics, directory, &c->tree);
    if (error == nullptr)
        error = sq_cluster_pool_create(settings, states, POOL_INITIAL, log, &c->pool);
    if (error == nullptr)
        error = sq_cluster_header_log_open(c->tree, c->pool, quarantine, log, settings, states, statistics, directory,
                                           &c->header_log);
    // Declared outside the block because the table, the allocator and the creator must all receive
    // the same number. If the log reports 500, all three start from 500, so the log has to be
    // opened before them.
    uint32_t highest = 0;
    if (error == nullptr) {
        highest = sq_cluster_header_log_get_highest_cluster(c->header_log);
        error = sq_cluster_table_open(statistics, log, directory, settings, states, false, highest, &c->table);
    }
    if (error == nullptr)
        error = sq_cluster_allocator_create(c->table, statistics, log, settings, highest, &c->allocator);
    if (error == nullptr)
        error = sq_cluster_creator_create(settings, states, statistics, log,
                                          sq_cluster_header_log_get_cluster_count(c->header_log), highest, c->tree,
                                          c->pool, &c->creator);
    if (error == nullptr) {
        // The queue is given this adapter instead of the log itself, so the adapter must outlive
        // the queue.
        c->adapter = new sq_cluster_header_log_adapter_t(c->header_log);
        error = sq_cluster_queue_create(log, c->tree, c->adapter, statistics, settings, states, &c->queue);
    }
    if (error == nullptr) {
        sq_cluster_cache_parts_t parts{};
        parts.pool = c->pool;
        parts.queue = c->queue;
        parts.header_capacity = 0;  // from ClusterHeaderCacheSize, and again at each settings change
        parts.settings = settings;
        parts.states = states;
        parts.statistics = statistics;
        parts.bodies = c->tree;
        parts.header_log = c->header_log;
        parts.table = c->table;
        parts.allocator = c->allocator;
        parts.creator = c->creator;
        parts.integrity = integrity;
        parts.quarantine = quarantine;
        error = sq_cluster_cache_create_with(&parts, &c->cache);
    }
    if (error != nullptr) {
        // The opening error is passed first, so an error from closing the partial set does not
        // replace it. `*out` is still null at this point.
        error = es_keep_first(error, sq_store_clusters_close(c, log));
        return error;
    }
    *out = c;
    return nullptr;
}

errstack_t *sq_store_clusters_flush(sq_store_clusters_t *clusters, log_t *log) {
    errstack_t *error = sq_cluster_cache_flush(clusters->cache, log);
    // Runs after the cache has written back, so that log entries produced by the write-back are
    // covered, and runs even if that step failed.
    error = es_keep_first(error, sq_cluster_header_log_flush(clusters->header_log, log, true));
    return es_keep_first(error, sq_store_clusters_flush_table(clusters));
}

errstack_t *sq_store_clusters_flush_table(sq_store_clusters_t *clusters) {
    errstack_t *error = sq_cluster_table_flush(clusters->table);
    // The sync is attempted even when the flush failed; the flush error then takes precedence.
    return es_keep_first(error, sq_cluster_table_sync(clusters->table));
}

errstack_t *sq_store_clusters_close(sq_store_clusters_t *c, log_t *log) {
    // Null parts are skipped below, so this serves both a complete set and one left by a failed
    // open.
    if (c == nullptr)
        return nullptr;
    errstack_t *error = nullptr;
    // The cache writes back through the queue; the queue appends to the log and
    // writes bodies into the tree: each is closed before what it writes into.
    if (c->cache != nullptr)
        error = es_keep_first(error, sq_cluster_cache_destroy(c->cache, log));
    if (c->queue != nullptr)
        error = es_keep_first(error, sq_cluster_queue_destroy(c->queue, log));
    // Only after the queue is gone, which writes through it, and before the log it wraps is
    // closed. Deleting null does nothing.
    delete c->adapter;
    if (c->creator != nullptr)
        sq_cluster_creator_destroy(c->creator);
    if (c->allocator != nullptr)
        sq_cluster_allocator_destroy(c->allocator);
    if (c->header_log != nullptr)
        error = es_keep_first(error, sq_cluster_header_log_close(c->header_log, log));
    if (c->table != nullptr)
        error = es_keep_first(error, sq_cluster_table_close(c->table));
    if (c->pool != nullptr)
        sq_cluster_pool_destroy(c->pool, log);
    // The tree goes last, with the pool just before it, because the header log and the creator
    // were both built on these two.
    if (c->tree != nullptr)
        error = es_keep_first(error, sq_cluster_body_tree_destroy(c->tree, log, true));
    delete c;
    return error;
}

errstack_t *sq_store_clusters_settings_changed(sq_store_clusters_t *clusters, log_t *log) {
    return clusters != nullptr ? sq_cluster_cache_settings_changed(clusters->cache, log) : nullptr;
}

bool sq_store_clusters_release_memory(sq_store_clusters_t *clusters) {
    if (clusters == nullptr)
        return false;
    // The result comes from comparing two counts, not from the drop itself: 100 clusters before
    // and 60 after gives true, while 100 and 100 gives false, as when every cached cluster is
    // modified.
    const uint32_t before = sq_cluster_cache_get_count(clusters->cache);
    sq_cluster_cache_drop_unmodified(clusters->cache);
    return sq_cluster_cache_get_count(clusters->cache) < before;
}
