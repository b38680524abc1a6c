/*
 * Computes a percentage by giving each batch an equal share of 100 and adding the finished part of
 * the current batch.
 */
#include "dstx2_progress.h"

#include <algorithm>

double dstx2_liberate_percent(const sq_liberate_status_t &status) {
    const uint64_t per_batch = status.clusters_per_batch;
    // Also catches a total of 0, so `batches` is at least 1 below.
    if (status.clusters_done >= status.clusters_total) return 100.0;
    // Rounded up without wrapping near 2^64.
    const uint64_t batches = status.clusters_total / per_batch + (status.clusters_total % per_batch != 0 ? 1 : 0);
    const uint64_t full = status.clusters_done / per_batch;
    const uint64_t part = status.clusters_done - full * per_batch;
    const double share = 100.0 / static_cast<double>(batches);
    const double base = static_cast<double>(full) * share;
    if (full == status.batches) return base;
    double second = 0, second_weight = 0, cluster_weight = 1;
    if (status.blobs_in_store != 0) {
        second = static_cast<double>(status.blobs_added) / static_cast<double>(status.blobs_in_store);
        second_weight = cluster_weight = 0.5;
    }
    const double in_batch =
        static_cast<double>(std::min(per_batch, status.clusters_total - full * per_batch));
    const double cluster_share = part != 0 ? static_cast<double>(part) / in_batch : 0;
    // With 10 clusters in batches of 4, 5 done and no BLOB figures: 3 batches, share and base
    // 33.3, cluster share 1/4, result 41.7.
    const double percent = (cluster_share * cluster_weight + second * second_weight) * share + base;
    return std::clamp(percent, 0.0, 100.0);
}
