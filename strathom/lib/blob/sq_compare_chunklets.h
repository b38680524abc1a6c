// Chunklet comparison: whether two chunklet-list records that name different
// (cluster, partial hash) pairs still stand for the same chunklet, decided from their
// clusters by full hash or, when asked, by the chunklets' bytes. The BLOB tree uses it
// when it compares a new BLOB's chunklet list with a stored instance's.
//
// Clusters are read through the caller's cluster view (one thread at a time, as the
// view) and checked in again in every case. Results: NULL or a new error stack owned
// by the caller; a partial hash that its cluster does not hold is code 6 naming the
// cluster and the hash. Broken invariants are assertions of module
// "sq_compare_chunklets".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_cluster_view_t;

// `*equal` (set to false first) when both sides name the same chunklet: at once when
// the cluster numbers and partial hashes agree, otherwise by the chunklets' data
// (`compare_data`) or by their full hashes of `signature_type`'s digest width. On an
// error `*equal` stays false.
[[nodiscard]] errstack_t *sq_compare_chunklets(int signature_type, sq_cluster_view_t *view, log_t *log,
                                               bool compare_data, uint32_t cluster_a, uint64_t partial_a,
                                               uint32_t cluster_b, uint64_t partial_b, bool *equal);
