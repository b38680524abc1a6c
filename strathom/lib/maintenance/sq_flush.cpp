/*
 * Writes the store's in-memory structures to disk, or empties their caches, as chosen by a set of
 * type bits. A table of handlers and pointers is first filled from the Strathom, with null for
 * each optional structure that is not there, and one function then walks the requested bits over
 * that table in a fixed order. A failed step does not stop the later ones; the caller gets the
 * first error. The remaining entry points wrap this walk in a transaction operation, save the
 * statistics alone, or turn type bits into text and check them.
 */
#include "maintenance/sq_flush.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "engine/sq_access.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_store_clusters.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_flush";

namespace {

constexpr uint32_t kHighestBit = SQ_FLUSH_BLOB_TREE_ALL;
// Indexed by bit position: entry i names bit `1u << i`, so bit 4 is entry 2, "States". A new type
// bit needs its name at the matching place, and `kHighestBit` must move with it.
constexpr const char *kNames[] = {"Blob Tree",         "Index",
                                  "States",            "Statistics",
                                  "Cluster Table",     "Secondary Cluster Cache",
                                  "Cluster Header Index", "Reference Count Journal",
                                  "Cluster Cache",     "Cluster Queue",
                                  "Blob Tree All"};

// One structure's step: logs around `work` when verbose and keeps the first error.
template <typename Work>
void step(const char *name, bool empty, log_t *log, bool verbose, errstack_t **first, Work &&work) {
    // The opening line tells emptying from flushing, but the closing line reads "Flushed." for
    // both.
    if (verbose)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s \"%s\" ...",
                   empty ? "Emptying" : "Flushing", name);
    errstack_t *error = work();
    if (verbose)
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "%s",
                   error == nullptr ? "Flushed." : "Flush failed.");
    *first = es_keep_first(*first, error);
}

void unsupported(const char *text, errstack_t **first) {
    *first = es_keep_first(*first, es_create(SQ_ERROR_UNSUPPORTED, "%s", text));
}

// ---- The store's handlers (the context is the Strathom) ----------------------------

sq_strathom *store_of(void *context) { return static_cast<sq_strathom *>(context); }

// The cluster side of the store: cache, table, header log and queue.
sq_store_clusters_t *clusters_of(void *context) { return store_of(context)->clusters; }

// Every BLOB sub-tree writes what it holds (with `all`, the heaps' free lists too), or
// empties its caches.
errstack_t *flush_blob_tree(void *context, log_t *log, bool all, bool empty) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store_of(context));
    // Emptying replaces the flush here rather than following it, and `all` then makes no
    // difference.
    if (empty)
        return sq_blob_tree_empty_caches(tree, log);
    return sq_blob_tree_flush(tree, log, all ? SQ_BLOB_BPLUS_TREE_FLUSH_ALL : SQ_BLOB_BPLUS_TREE_FLUSH_DATA);
}

// Ignores the empty flag, so a request to empty still writes the index. The header log and queue
// handlers below do the same.
errstack_t *flush_index(void *context, log_t *log, bool) {
    sq_strathom *store = store_of(context);
    // The mark is taken before the flush starts and handed back only after it succeeded, so a
    // failed flush is never reported as a save.
    const uint64_t begun = sq_strathom_index_save_begins(store);
    errstack_t *error = sq_index_flush(sq_strathom_get_index(store), log);
    if (error == nullptr)
        sq_strathom_index_saved(store, begun);
    return error;
}

// Unlike the blob tree and cluster table handlers, this one writes in both modes and drops
// clusters afterwards. If the write fails, nothing is dropped.
errstack_t *flush_cluster_cache(void *context, log_t *log, bool empty) {
    sq_cluster_cache_t *cache = clusters_of(context)->cache;
    errstack_t *error = sq_cluster_cache_flush(cache, log);
    // Only clusters already on disk may leave memory.
    if (error == nullptr && empty)
        sq_cluster_cache_drop_unmodified(cache);
    return error;
}

errstack_t *flush_cluster_table(void *context, log_t *, bool empty) {
    // Emptying writes nothing: dirty runs stay in memory, and getting them to disk takes a call
    // with `empty` false.
    if (empty) {
        sq_cluster_table_empty_cache(clusters_of(context)->table);  // keeps dirty runs: cannot lose flags
        return nullptr;
    }
    return sq_store_clusters_flush_table(clusters_of(context));
}

errstack_t *flush_header_log(void *context, log_t *log, bool) {
    return sq_cluster_header_log_flush(clusters_of(context)->header_log, log, true);
}

errstack_t *flush_cluster_queue(void *context, log_t *, bool) {
    return sq_cluster_queue_flush(clusters_of(context)->queue);
}

}  // namespace

// The result borrows from the Strathom, which is also the handlers' context, so it must not be
// used after the Strathom is gone.
void sq_flush_store_of(sq_strathom *strathom, sq_flush_store_t *store) {
    sq_strathom_check(strathom, SQ_STRATHOM_CHECK_MEDIUM);
    const sq_store_clusters_t *clusters = strathom->clusters;
    *store = sq_flush_store_t{};
    store->context = strathom;
    store->blob_tree = sq_strathom_get_blob_tree(strathom) != nullptr ? flush_blob_tree : nullptr;
    store->index = sq_strathom_get_index(strathom) != nullptr ? flush_index : nullptr;
    store->states = sq_strathom_get_states(strathom);
    store->states_path = rope_get_string(strathom->states_path);
    store->statistics = sq_strathom_get_statistics(strathom);
    store->statistics_path = strathom->statistics_path;
    store->cluster_cache = clusters != nullptr ? flush_cluster_cache : nullptr;
    // The table is tested on its own, since the cluster side may exist without one; its step is
    // then skipped.
    store->cluster_table = clusters != nullptr && clusters->table != nullptr ? flush_cluster_table : nullptr;
    store->cluster_header_log = clusters != nullptr ? flush_header_log : nullptr;
    store->cluster_queue = clusters != nullptr ? flush_cluster_queue : nullptr;
}

// Begins no operation itself, so the caller has to hold suitable access already; the transaction
// form below does that around this call.
errstack_t *sq_flush(sq_strathom *strathom, uint32_t types, bool empty, log_t *log, bool verbose) {
    sq_flush_store_t store;
    sq_flush_store_of(strathom, &store);
    return sq_flush_structures(&store, types, empty, log, verbose);
}

errstack_t *sq_flush_in_transaction(sq_transaction *transaction, uint32_t types, bool empty, log_t *log) {
    errstack_t *error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                       SQ_ACCESS_WAIT);
    // The operation is ended even when the flush failed, but not when it could not begin. Both
    // kinds of failure get the same message on top.
    if (error == nullptr) {
        error = sq_flush(sq_transaction_get_strathom(transaction), types, empty, log, true);
        sq_transaction_end_operation(transaction);
    }
    if (error != nullptr)
        es_push(error, "Error flushing the Strathom.");
    return error;
}

// Goes through the save-if-changed call, whereas the "Statistics" step of a flush calls the plain
// save.
errstack_t *sq_flush_statistics(sq_strathom *strathom, log_t *log) {
    sq_strathom_check(strathom, SQ_STRATHOM_CHECK_MEDIUM);
    return sq_statistics_save_if_changed(sq_strathom_get_statistics(strathom), log, strathom->statistics_path);
}

// Bits of structures the store lacks are skipped without an error, and `types` 0 does nothing and
// returns NULL. The order of the steps is that of the code below, not of the bits.
errstack_t *sq_flush_structures(const sq_flush_store_t *store, uint32_t types, bool empty, log_t *log, bool verbose) {
    TL_ASSERT(store != nullptr, "Store is NULL.");
    sq_flush_type_check(types);
    errstack_t *first = nullptr;
    void *context = store->context;
    if ((types & (SQ_FLUSH_BLOB_TREE | SQ_FLUSH_BLOB_TREE_ALL)) != 0 && store->blob_tree != nullptr) {
        // With both blob tree bits set there is still one step, and the wider "Blob Tree All"
        // wins.
        const bool all = (types & SQ_FLUSH_BLOB_TREE_ALL) != 0;
        step(sq_flush_type_name(all ? SQ_FLUSH_BLOB_TREE_ALL : SQ_FLUSH_BLOB_TREE), empty, log, verbose, &first,
             [&] { return store->blob_tree(context, log, all, empty); });
    }
    if ((types & SQ_FLUSH_INDEX) != 0 && store->index != nullptr)
        step("Index", empty, log, verbose, &first, [&] { return store->index(context, log, empty); });
    // States and statistics have no handler in the store but are written directly, also when
    // `empty` is set.
    if ((types & SQ_FLUSH_STATES) != 0 && store->states != nullptr)
        step("States", empty, log, verbose, &first, [&] {
            return sq_states_write(store->states, log, store->statistics, store->states_path, false);
        });
    if ((types & SQ_FLUSH_STATISTICS) != 0 && store->statistics != nullptr)
        step("Statistics", empty, log, verbose, &first,
             [&] { return sq_statistics_save(store->statistics, log, store->statistics_path); });
    // Asking for this bit makes the call return an error, yet the steps after it still run. The
    // secondary cluster cache bit behaves the same way.
    if ((types & SQ_FLUSH_REFERENCE_COUNT_JOURNAL) != 0)
        unsupported("Reference count journal is unsupported.", &first);
    if ((types & SQ_FLUSH_CLUSTER_CACHE) != 0 && store->cluster_cache != nullptr)
        step("Cluster Cache", empty, log, verbose, &first, [&] { return store->cluster_cache(context, log, empty); });
    if ((types & SQ_FLUSH_SECONDARY_CLUSTER_CACHE) != 0)
        unsupported("Secondary cluster cache is unsupported.", &first);
    if ((types & SQ_FLUSH_CLUSTER_TABLE) != 0 && store->cluster_table != nullptr)
        step("Cluster Table", empty, log, verbose, &first, [&] {
            errstack_t *error = store->cluster_table(context, log, empty);
            if (error != nullptr && !empty)
                es_push(error, "Error flushing cluster table.");
            return error;
        });
    if ((types & SQ_FLUSH_CLUSTER_HEADER_INDEX) != 0 && store->cluster_header_log != nullptr)
        step("Cluster Header Index", empty, log, verbose, &first,
             [&] { return store->cluster_header_log(context, log, empty); });
    if ((types & SQ_FLUSH_CLUSTER_QUEUE) != 0 && store->cluster_queue != nullptr)
        step("Cluster Queue", empty, log, verbose, &first, [&] { return store->cluster_queue(context, log, empty); });
    return first;
}

// Takes exactly one bit. A combination such as 3 equals no power of two, so it runs through the
// loop into the assertion.
const char *sq_flush_type_name(uint32_t bit) {
    for (uint32_t i = 0; (1u << i) <= kHighestBit; ++i)
        if (bit == (1u << i))
            return kNames[i];
    TL_FAIL("Invalid flush type  %u.", bit);
    return "";
}

// Both paths create a new rope, which is the caller's. In the loop, types 5 (bits 1 and 4) becomes
// "Blob Tree, States".
rope_t *sq_flush_type_set_text(uint32_t types) {
    sq_flush_type_check(types);
    if (types == SQ_FLUSH_ALL)
        return rope_create("All");
    rope_t *text = rope_create(nullptr);
    for (uint32_t bit = 1; bit <= kHighestBit; bit <<= 1) {
        if ((types & bit) == 0)
            continue;
        if (!rope_is_empty(text))
            rope_append_string(text, ", ");
        rope_append_string(text, sq_flush_type_name(bit));
    }
    return text;
}

void sq_flush_type_check(uint32_t types) {
    // Twice the highest bit is the first value with an unknown bit. Were the highest bit 4, the
    // limit would be 8: 7, all three bits, passes and 8 fails. An empty set passes too.
    TL_ASSERT(types < (kHighestBit << 1), "Unknown flush type: %u.", types);
}
