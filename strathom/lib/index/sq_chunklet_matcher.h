// Chunklet matcher: is this chunklet already stored, and if so in which cluster and at
// which row of that cluster's chunklet table? It looks in the sources the caller
// names, cheapest first, confirms each candidate against the cluster's own chunklet
// table (full hash, then length or data) and hands back the matching cluster still
// checked out, so that the caller can add its reference at once.
//
// On the way it records stale index entries (the index names a cluster that no longer
// holds the chunklet) in the caller's cycle lock, to be deleted when the cycle is
// unlocked; marks hash collisions (flag 0x1) on the entry; and repairs an entry
// flagged corrupt when the caller brings the same data.
//
// Known weakness: without data comparison a match trusts the full hash and the length
// (and, by hash, a length of 0 matches any length): two different chunklets with equal
// hash and length would be taken for one. Stores keep check data on (MD5 by default)
// to compare the data; remote callers of the match by hash must pass the peer's length.
//
// In/out cluster: on entry a cluster the caller holds checked out through the same
// view (or NULL); on return the cluster holding the match (checked out, the caller's),
// or the entry cluster when the matcher never moved away from it, or NULL. Any other
// cluster it checked out is checked in, the entry cluster too when it moved on.
//
// Lock order: the matcher never waits for a cycle lock while it holds a cluster: it
// tries the lock and, failing, checks its cluster in before it waits.
//
// Runs on the caller's thread and keeps no state between calls. Results: NULL or an
// error stack owned by the caller; out-parameters are written also on failure.
// Misuse is an assertion of module "sq_chunklet_matcher".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_budget_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_cycle_lock_t;
struct sq_parsed_chunklet;
struct sq_strathom;

// Sources, one bit each.
enum : uint32_t {
    SQ_MATCH_SOURCE_LAST_CLUSTER = 0x1,   // the in/out cluster, when it holds the full hash
    SQ_MATCH_SOURCE_INDEX = 0x2,          // the in-memory image of the locked cycle
    SQ_MATCH_SOURCE_CLUSTER_CACHE = 0x4,  // the clusters the cluster cache index lists
    SQ_MATCH_SOURCE_DEEP = 0x8,           // the cycle's buckets on disk, within the BLOB budget
};
// What the store path and the chunk negotiation pass to the match by hash.
constexpr uint32_t SQ_MATCH_SOURCES_STORE = 0xE;
constexpr uint32_t SQ_MATCH_SOURCES_NEGOTIATION = 0xF;

// Copy modes: which entries flagged as copies (0x10) may match.
enum : uint32_t {
    SQ_MATCH_COPY_NEVER = 0,
    SQ_MATCH_COPY_ANY = 1,
    SQ_MATCH_COPY_ONLY = 2,
};

// The outcome of a match.
struct sq_chunklet_match_result_t {
    bool found;
    int32_t entry;      // row of the match in the returned cluster; -1 when none
    bool collision;     // a hash collision was seen
    bool unavailable;   // a candidate could not be obtained: a negative answer may be wrong
};

// The parsed chunklet (with data) against the sources. With sources 2 or 8 the
// caller's cycle lock record `lock` is attached, locked on the chunklet's cycle when
// it is not yet, and left locked (the caller unlocks it). `candidates` (u32 array)
// serves source 4. `budget` may be NULL (no limit). `compare_data` compares stored
// data instead of lengths. A refused deep lookup counts SQ_STAT_BUDGET_DENIED_INDEX_LOOKUP.
[[nodiscard]] errstack_t *sq_chunklet_matcher_match_parsed(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                                           sq_blob_budget_t *budget, array_t *candidates,
                                                           const sq_parsed_chunklet *parsed, bool compare_data,
                                                           uint32_t sources, sq_cycle_lock_t *lock,
                                                           sq_cluster_t **cluster, sq_chunklet_match_result_t *result);
// A hash (and a length; 0 matches any) against the sources, in the order 1, 4, 2, 8.
// A cycle lock of the call's own is taken and released. `candidates` is required with
// source 4 ("p_array can not be NULL if cluster cache is enabled.").
[[nodiscard]] errstack_t *sq_chunklet_matcher_match_hash(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                                         sq_blob_budget_t *budget, array_t *candidates,
                                                         const uint8_t *hash, uint64_t length, uint32_t sources,
                                                         bool accept_corrupt, sq_cluster_t **cluster,
                                                         sq_chunklet_match_result_t *result);

// Maintenance lookups; each needs `lock` locked on the hash's cycle and leaves it so.
// `*found`: the locked cycle holds an entry for the hash that names cluster `number`.
[[nodiscard]] errstack_t *sq_chunklet_matcher_index_references_cluster(sq_strathom *store, sq_cluster_view_t *view,
                                                                       log_t *log, uint32_t number,
                                                                       const uint8_t *hash, sq_cycle_lock_t *lock,
                                                                       bool *found);
// An entry of the chunklet that is not corrupt, a copy or not, in a cluster other than
// `number`: first among the cluster cache's candidates, then in the index.
[[nodiscard]] errstack_t *sq_chunklet_matcher_find_other_copy(sq_strathom *store, sq_cluster_view_t *view,
                                                              log_t *log, sq_blob_budget_t *budget, uint32_t number,
                                                              const uint8_t *hash, sq_cycle_lock_t *lock,
                                                              sq_cluster_t **cluster,
                                                              sq_chunklet_match_result_t *result);
// An entry flagged as a copy (corrupt allowed) in a cluster other than `number`.
[[nodiscard]] errstack_t *sq_chunklet_matcher_find_copy(sq_strathom *store, sq_cluster_view_t *view, log_t *log,
                                                        sq_blob_budget_t *budget, uint32_t number,
                                                        const uint8_t *hash, sq_cycle_lock_t *lock,
                                                        sq_cluster_t **cluster, sq_chunklet_match_result_t *result);

// Rewrites corrupt row `*entry` of the complete, checked-out `cluster` with the parsed
// chunklet's data (compacting first when only that makes room; `*entry` follows the
// row). `*repaired`: the row now holds the data. Asserts "Parsed chunklet has no data.".
[[nodiscard]] errstack_t *sq_chunklet_matcher_repair_chunklet(sq_cluster_view_t *view, sq_cluster_t *cluster,
                                                              log_t *log, int32_t *entry,
                                                              const sq_parsed_chunklet *parsed, bool *repaired);
