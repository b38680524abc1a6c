// Cluster tree verify: walks a list of cluster numbers and verifies each cluster on a
// fixed pool of verify threads (setting VerifyThreadCount, read once per walk). One
// cluster's verify checks it out, checks its chunklets (structurally, or with
// decompression and hash checks), repairs damaged chunklets from intact copies elsewhere,
// adds the cluster's statistics and brings the cluster-table flags into line with its
// header. A successful walk over every cluster number (or any walk of a store without
// clusters) also ends an online reference verify that waits in its Verifying phase; a
// walk over a list or over the clusters of a recovery leaves it waiting.
//
// Corruption is no failure: damaged clusters are repaired where possible and counted.
// A failure in one thread stops the walk at the next dispatch that finds that thread
// idle; a cancellation (10017) stops the feed while the threads finish their cluster.
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_verify_cluster_tree".
#pragma once

#include <cstdint>

#include "cluster/sq_cluster_cache.h"

struct errstack_t;
struct log_t;
struct sq_cluster_context_t;
struct sq_cluster_iterator_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_statistics_t;
struct sq_strathom;
struct sq_verify_pass_t;
struct tl_observe_t;

// The check-out of a verification: the cluster is read afresh from the files.
constexpr uint32_t SQ_VERIFY_CHECKOUT_VERIFICATION = SQ_CLUSTER_CACHE_RELOAD;

// "Verifying cluster table" (table-only), "Verifying cluster tree" (full), else
// "Verifying cluster tree (fast)". Static text.
const char *sq_verify_cluster_tree_progress_name(const sq_verify_pass_t *pass);

// Verifies every cluster `iterator` hands out (until 0) through `view` (shared by the
// threads). `statistics` (may be NULL) receives the clusters' statistics. `observe`
// (may be NULL) can cancel the walk. `*corrupt` (may be NULL) receives the number of
// clusters that stayed corrupt. Codes: 10009 when a thread or variable cannot be
// made, 10017 on cancellation, the first failure of a cluster verify otherwise.
[[nodiscard]] errstack_t *sq_verify_cluster_tree(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                 sq_cluster_iterator_t *iterator, sq_statistics_t *statistics,
                                                 const sq_verify_pass_t *pass, tl_observe_t *observe,
                                                 uint32_t *corrupt);

// Verifies cluster `number` (check-out flags `checkout`, e.g. the verification one).
// Unless the pass is table-only: a damaged cluster (by its own flags in recovery, else
// by the body check) is repaired; `*corrupt` is set when damage stays after the repair;
// with `statistics` the cluster's statistics are added. Then, without a failure, the
// cluster-table flags follow the header. `context` may be NULL.
[[nodiscard]] errstack_t *sq_verify_cluster_data(sq_strathom *store, sq_cluster_view_t *view,
                                                 sq_statistics_t *statistics, const sq_verify_pass_t *pass,
                                                 sq_cluster_context_t *context, uint32_t number, uint32_t checkout,
                                                 bool *corrupt, log_t *log);
// The body check of a checked-out cluster: completes it and, unless it was verified and
// not modified since, checks its chunklets (decompressing and hashing with `full`).
// `*damaged`: the cluster holds chunklets flagged corrupt or its header had to be
// rebuilt. Damage is no error.
[[nodiscard]] errstack_t *sq_verify_cluster_body(sq_cluster_view_t *view, sq_cluster_t *cluster, bool full,
                                                 sq_cluster_context_t *context, bool *damaged, log_t *log);
