// Cluster retrieve: reads the wanted chunklets of one cluster. It finds each record's
// chunklet in the cluster's chunklet table by partial hash, checks reference counts
// (a zero count is logged, reported to the record's chunklet quarantine and flags the
// cluster's chunklets suspect, and the data is still delivered), has the cluster
// cache hand the data to the store's chunklet extractor, and completes the records'
// parsed chunklets. Data found corrupt leads to one verification and repair of the
// cluster and one retry. Cluster 0 means pattern chunklets: they are filled, no
// cluster is read.
//
// Runs on the caller's thread (a retrieve queue worker). Results: NULL or an error
// stack owned by the caller. Misuse is an assertion of module "sq_retrieve_chunklets".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_cluster_context_t;
struct sq_cluster_view_t;
struct sq_retrieve_chunklet_t;
struct sq_strathom;

// Fills the `count` records of cluster `cluster` (all must name it) through `view`
// with the caller's cluster `context`: their destinations, their indexes and, unless
// the extraction argument is all ones, their parsed chunklets. The records are sorted
// in place. A cluster above the highest is code 6 ("Request for non-existent cluster
// %u. Ignored."); a partial hash the cluster lacks is code 6 ("Cluster %u does not
// contain chunklet with partial hash %llx."); a requested termination is 10017.
[[nodiscard]] errstack_t *sq_retrieve_chunklets_retrieve(sq_strathom *store, uint32_t cluster,
                                                         uint64_t extraction_argument, sq_cluster_context_t *context,
                                                         sq_cluster_view_t *view, sq_retrieve_chunklet_t *records,
                                                         uint64_t count, log_t *log);
