#include "maintenance/sq_compact.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_strathom.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"

static constexpr const char *AS_MODULE = "sq_compact";

errstack_t *sq_compact_drop_index_entries(sq_strathom *strathom, uint32_t number, const array_t *hashes, log_t *log) {
    sq_index_t *index = sq_strathom_get_index(strathom);
    if (index == nullptr || hashes == nullptr)
        return nullptr;
    errstack_t *error = nullptr;
    for (uwide i = 0; i < array_get_length(hashes) && error == nullptr; ++i) {
        const auto *hash = static_cast<const uint8_t *>(array_get(hashes, i));
        sq_cycle_lock_t lock{};
        error = sq_index_lock_cycle(index, log, hash, &lock);
        if (error != nullptr)
            break;
        error = sq_index_delete(index, log, &lock, hash, number);
        sq_index_unlock_cycle(index, log, &lock);
    }
    return error;
}

errstack_t *sq_compact_checked_out_cluster(sq_strathom *strathom, sq_cluster_view_t *view, sq_cluster_t *cluster,
                                           uint64_t *reclaimed, bool *compacted, log_t *log,
                                           uint32_t check_in_flags) {
    TL_ASSERT(cluster != nullptr, "Cluster is NULL.");
    const uint32_t number = sq_cluster_get_number(cluster);
    // Taken before the rewrite: afterwards the dropped rows are placeholders.
    array_t *dropped = sq_cluster_get_unreferenced_hashes(cluster);
    uint64_t freed = 0;
    bool done = false;
    errstack_t *error = sq_cluster_view_compact(view, log, cluster, &freed, &done);
    error = es_keep_first(error, sq_cluster_view_check_in(view, log, cluster, check_in_flags));
    if (error == nullptr && done)
        error = sq_compact_drop_index_entries(strathom, number, dropped, log);
    array_destroy(dropped);
    if (reclaimed != nullptr)
        *reclaimed = freed;
    if (compacted != nullptr)
        *compacted = done;
    return error;
}

errstack_t *sq_compact_cluster(sq_strathom *strathom, sq_cluster_view_t *view, uint32_t number, uint64_t *reclaimed,
                               bool *compacted, log_t *log) {
    if (reclaimed != nullptr)
        *reclaimed = 0;
    if (compacted != nullptr)
        *compacted = false;
    if (number == 0 || number > sq_cluster_view_get_highest_cluster(view))
        return nullptr;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, number, SQ_CLUSTER_CACHE_NO_WAIT, &cluster);
    if (error != nullptr || cluster == nullptr)
        return error;
    return sq_compact_checked_out_cluster(strathom, view, cluster, reclaimed, compacted, log,
                                          SQ_CLUSTER_CACHE_WRITE_BACK);
}
