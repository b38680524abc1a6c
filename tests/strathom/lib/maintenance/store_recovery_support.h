// Helpers of the maintenance tests that work on a real store (tests/support/
// store_fixture.h): cluster headers changed in the store's cluster cache, read back,
// and the clusters that an open's recovery checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header.h"
#include "containers/array.h"
#include "strathom/lib/maintenance/journal_fixture.h"
#include "support/store_fixture.h"

namespace tl_test {

// Clusters first..last carry `tag` as their integrity tag in the cache; nothing is
// written until a flush or an eviction.
[[nodiscard]] inline errstack_t *tag_clusters(sq_strathom *store, log_t *log, uint32_t first, uint32_t last,
                                              uint32_t tag) {
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
    for (uint32_t n = first; n <= last; ++n) {
        sq_cluster_t *cluster = nullptr;
        errstack_t *error = sq_cluster_cache_check_out(cache, log, n, 0, &cluster);
        if (error != nullptr)
            return error;
        sq_cluster_set_integrity_tag(cluster, tag);
        sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
        error = sq_cluster_cache_check_in(cache, log, cluster, 0);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// The integrity tags of clusters 1..last as the store reads them.
inline std::vector<uint32_t> cluster_tags(sq_strathom *store, log_t *log, uint32_t last) {
    std::vector<uint32_t> tags;
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
    for (uint32_t n = 1; n <= last; ++n) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_TRUE(ok(sq_cluster_cache_check_out(cache, log, n, 0, &cluster)));
        if (cluster == nullptr)
            break;
        tags.push_back(sq_cluster_get_integrity_tag(cluster));
        EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache, log, cluster, 0)));
    }
    return tags;
}

// The clusters the last open checked after an unclean stop, in the order checked.
inline std::vector<uint32_t> clusters_checked(CapturedLog &captured) {
    std::vector<uint32_t> numbers;
    std::lock_guard<std::mutex> hold(captured.mutex);
    for (const auto &[level, text] : captured.lines) {
        unsigned n = 0;
        if (level == LOG_LEVEL_DEBUG_1 && std::sscanf(text.c_str(), "Checking cluster %u after", &n) == 1)
            numbers.push_back(n);
    }
    return numbers;
}

}  // namespace tl_test
