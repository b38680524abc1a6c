// Cluster repair: rewrites a cluster's damaged chunklets from intact copies of the same
// data held by other clusters. Each damaged chunklet that BLOBs still reference is
// looked up by its full hash through the chunklet matcher; the copy's bytes are read
// (and checked against the hash by the cluster's read) and written over the damaged
// chunklet, whose cluster checks them against the hash once more before it takes
// them. A chunklet without an intact copy stays flagged corrupt: it is never
// overwritten with unchecked bytes. Chunklets that stay damaged are then entered in
// the index for their cluster (their not-indexed flag cleared).
//
// Clusters are checked out one at a time, and an index cycle is locked only while the
// matcher searches it. Runs on the caller's thread. Results: NULL or an error stack
// owned by the caller. Misuse is an assertion of module "sq_repair_cluster".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct rope_t;
struct sq_cluster_view_t;
struct sq_strathom;

// Repair status of `sq_repair_cluster_all`.
enum : int {
    SQ_REPAIR_STATUS_ALL = 0,   // every referenced damaged chunklet was repaired
    SQ_REPAIR_STATUS_SOME = 1,  // some were
    SQ_REPAIR_STATUS_NONE = 2,  // none was (also when there was none to repair)
};

// Repairs every repair candidate of cluster `cluster`: a chunklet flagged corrupt
// (0x2) whose reference count is not 0 or, unless CompactChunkletsWithSuspectReferences
// is 1, any chunklet flagged corrupt. Logs "Repaired all referenced chunklets in
// cluster %u." (status 0) or "Repaired some chunklets in cluster %u." (status 1) at
// Warning. Damage met while reading or writing a copy (code 6) is logged at Warning
// and the next chunklet is tried; any other failure ends the repair. Without a failure
// the cluster is then re-indexed (`sq_repair_cluster_reindex`). `*status` is set also
// on failure.
[[nodiscard]] errstack_t *sq_repair_cluster_all(sq_strathom *store, sq_cluster_view_t *view, uint32_t cluster,
                                                int *status, log_t *log);
// Repairs the one chunklet of `cluster` with the full hash `hash`: finds a copy and
// writes it. `*repaired`: the chunklet now holds intact data.
[[nodiscard]] errstack_t *sq_repair_cluster(sq_strathom *store, sq_cluster_view_t *view, uint32_t cluster,
                                            const uint8_t *hash, bool *repaired, log_t *log);
// Reads an intact copy of the chunklet with `hash` held by a cluster other than
// `cluster` into `copy` (its stored bytes, hash-checked by the read). `copy` must be
// empty ("Chunklet rope should be empty.") and stays empty when no copy exists (no
// error). A store without a chunklet index has no copies.
[[nodiscard]] errstack_t *sq_repair_cluster_find_copy(sq_strathom *store, sq_cluster_view_t *view, uint32_t cluster,
                                                      const uint8_t *hash, rope_t *copy, log_t *log);
// Writes `length` bytes of `data` over the damaged chunklet with `hash` of `cluster`,
// compacting the cluster first when only that makes room. `*repaired`: the chunklet
// now holds intact data (also when it was no longer corrupt). No room, a chunklet that
// cannot be found, a copy of another length or bytes that do not match the hash leave
// the chunklet damaged with a Warning.
[[nodiscard]] errstack_t *sq_repair_cluster_rewrite(sq_cluster_view_t *view, uint32_t cluster, const uint8_t *hash,
                                                    const void *data, uint32_t length, bool *repaired, log_t *log);
// Clears flag 0x1000 of the cluster's remaining repair candidates and inserts the index
// entry hash -> cluster for each that the index does not yet lead to this cluster.
// Stops at the first failure; the check-in's failure outranks the loop's.
[[nodiscard]] errstack_t *sq_repair_cluster_reindex(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                    uint32_t cluster);
