// Cluster repair: rewrites a cluster's corrupt referenced chunklets from good copies
// held elsewhere in the store. This build finds no other copy yet: a repair logs the
// corrupt rows it could not mend and changes nothing, so that a read retried after it
// meets the damage again and reports it (code 6).
//
// Runs on the caller's thread. Results: NULL or an error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_cluster_view_t;
struct sq_strathom;

// Repairs the corrupt referenced chunklets of cluster `cluster` through `view`.
// `*repaired` (may be NULL) receives the number of chunklets mended.
[[nodiscard]] errstack_t *sq_repair_cluster_chunklets(sq_strathom *store, sq_cluster_view_t *view,
                                                      uint32_t cluster, log_t *log, uint32_t *repaired);
