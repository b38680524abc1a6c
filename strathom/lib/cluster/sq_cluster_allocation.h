// Cluster allocation: which cluster numbers are used, and making their clusters exist.
//   - the reuse table picks the next number (without a cluster table: the next fresh
//     number above every number used so far);
//   - the allocator hands batches of numbers to cluster views, remembers what is
//     allocated, keeps given-back numbers for quick reuse and remembers partly filled
//     ("fill") clusters;
//   - the creator turns an allocated number into a new, empty, complete cluster,
//     enforcing MaxClusterCount;
//   - the preallocator creates body files ahead of the creator on its own thread
//     "preallocator".
// Each object has its own mutex (lock order: allocator, then reuse table; creator,
// then the cluster pool). Results: NULL or an error stack owned by the caller; no
// number left is code 10016. Misuse is an assertion of module "sq_cluster_allocation".
#pragma once

#include <cstdint>
#include <vector>

#include "base/tl_types.h"

struct array_t;
struct condition_t;
struct errstack_t;
struct hash_table_t;
struct log_t;
struct sq_cluster_body_tree_t;
struct sq_cluster_pool_t;
struct sq_cluster_t;
struct sq_cluster_table_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_mutex_t;
struct tl_range_list_t;
struct tl_thread_t;

constexpr uint32_t SQ_CLUSTER_ALLOCATOR_KEPT_MAX = 10000;

// "cluster reuse table". Reusable numbers are those whose "Skip Reuse" flag is clear
// in the cluster table; without a cluster table no number is ever reused.
struct sq_cluster_reuse_table_t {
    uint32_t magic1;
    sq_cluster_table_t *table;  // borrowed; NULL: no reuse
    tl_mutex_t *mutex;          // "cluster reuse table mutex"
    uint32_t limit;             // L, MaxClusterCount
    uint32_t fresh;             // R: lowest number never used, 0 when every number up to L is
    uint32_t current;           // S: first cluster of the pinned run reused from, 0: none
    uint32_t next;              // N: where the search resumes within S
    uint32_t threshold;         // T: fewest reusable clusters a run needs
    sq_statistics_t *statistics;
    log_t *log;
    uint32_t magic2;
};

// "cluster allocator".
struct sq_cluster_allocator_t {
    uint32_t magic1;
    sq_cluster_reuse_table_t *reuse;  // owned
    log_t *log;
    tl_mutex_t *mutex;                // "cluster allocator mutex"
    uint32_t limit;
    tl_range_list_t *allocated;       // numbers allocated or kept (and L+1 .. max)
    std::vector<uint32_t> fill;       // partly filled clusters
    std::vector<uint32_t> kept;       // given back, still allocated, at most 10000
    uint32_t magic2;
};

// "cluster creator".
struct sq_cluster_creator_t {
    uint32_t magic1;
    sq_settings *settings;
    sq_states *states;
    sq_statistics_t *statistics;
    sq_cluster_body_tree_t *tree;
    sq_cluster_pool_t *pool;
    tl_mutex_t *mutex;          // "cluster creator mutex"
    uint32_t count;             // clusters that exist
    uint32_t highest;           // highest number created
    uint32_t limit;
    hash_table_t *new_numbers;  // at or below highest, skipped over, never created
    uint32_t magic2;
};

// "cluster pre-allocator".
struct sq_cluster_preallocator_t {
    uint32_t magic1;
    log_t *log;
    sq_cluster_body_tree_t *tree;
    sq_statistics_t *statistics;
    uint32_t low;           // ClusterAllocateLowThreshold
    uint32_t high;          // ClusterAllocateHighThreshold
    uint64_t size;          // the body capacity
    uint32_t limit;
    uint32_t done;          // A: highest number whose body file exists
    uint32_t requested;     // Q: highest number asked for
    errstack_t *pending;    // the thread's last failure
    bool stop;
    tl_mutex_t *mutex;      // "preallocator"
    condition_t *work;
    condition_t *finished;  // the done condition
    tl_thread_t *thread;
    uint32_t magic2;
};

// ---- Reuse table and allocator ----------------------------------------------------

// Fresh numbers start above the cluster table's highest cluster, or above `highest`
// without a table. `table` (may be NULL) is borrowed and must outlive the reuse table.
sq_cluster_reuse_table_t *sq_cluster_reuse_table_create(sq_cluster_table_t *table, sq_statistics_t *statistics,
                                                        log_t *log, uint32_t limit, uint32_t threshold,
                                                        uint32_t highest);
// Unpins the current run (an error doing so is dropped) and frees the table.
void sq_cluster_reuse_table_destroy(sq_cluster_reuse_table_t *table);
// The next number not in `allocated`; none left is code 10016 ("Cluster reuse table
// reached cluster limit.", "Strathom is full.").
[[nodiscard]] errstack_t *sq_cluster_reuse_table_next_cluster(sq_cluster_reuse_table_t *table,
                                                              const tl_range_list_t *allocated, uint32_t *cluster);

// An allocator in `*out`, reusing numbers through `table` (may be NULL; ignored when
// ClusterTableReuseClusters_ is 0); without a table fresh numbers start above `highest`.
[[nodiscard]] errstack_t *sq_cluster_allocator_create(sq_cluster_table_t *table, sq_statistics_t *statistics,
                                                      log_t *log, sq_settings *settings, uint32_t highest,
                                                      sq_cluster_allocator_t **out);
// Asserts "Clusters are still allocated." unless everything was given back.
void sq_cluster_allocator_destroy(sq_cluster_allocator_t *allocator);
// Appends `count` (> 0) numbers to `clusters` (u32) and may hand back a fill cluster
// in `*fill` (0: none). On failure nothing stays appended or allocated.
[[nodiscard]] errstack_t *sq_cluster_allocator_allocate(sq_cluster_allocator_t *allocator, uint32_t count,
                                                        uint32_t *fill, array_t *clusters);
// Gives one number back: kept (up to 10000) or freed.
void sq_cluster_allocator_free(sq_cluster_allocator_t *allocator, uint32_t cluster, bool keep);
// Gives a view's numbers back, last first, skipping `fill`, which is kept (or freed)
// and remembered as a fill cluster.
void sq_cluster_allocator_release(sq_cluster_allocator_t *allocator, uint32_t fill, array_t *clusters, bool keep);
// Records whether a number may be used again (its "Skip Reuse" flag, set or cleared with
// `reason`); the fresh mark moves past it in any case.
[[nodiscard]] errstack_t *sq_cluster_allocator_set_reusable(sq_cluster_allocator_t *allocator, uint32_t cluster,
                                                            bool reusable, uint32_t reason);
// Checks the recorded reuse state against `expected` and corrects it quietly, with a
// Debug line, when it differs.
[[nodiscard]] errstack_t *sq_cluster_allocator_check_reusable(sq_cluster_allocator_t *allocator, uint32_t cluster,
                                                              bool expected);
uint32_t sq_cluster_allocator_kept_count(sq_cluster_allocator_t *allocator);
bool sq_cluster_allocator_is_allocated(sq_cluster_allocator_t *allocator, uint32_t cluster);

// ---- Creator ----------------------------------------------------------------------

// Starts from the count and highest cluster the header log knows.
[[nodiscard]] errstack_t *sq_cluster_creator_create(sq_settings *settings, sq_states *states,
                                                    sq_statistics_t *statistics, log_t *log, uint32_t count,
                                                    uint32_t highest, sq_cluster_body_tree_t *tree,
                                                    sq_cluster_pool_t *pool, sq_cluster_creator_t **out);
void sq_cluster_creator_destroy(sq_cluster_creator_t *creator);
// A new, empty, complete cluster for `cluster` (from the pool) in `*out`. A number
// that is neither above highest nor new asserts "Cluster is not new."; above the
// limit: code 10016 "Reached maximum number of clusters.", "Strathom is full.".
[[nodiscard]] errstack_t *sq_cluster_creator_create_cluster(sq_cluster_creator_t *creator, log_t *log,
                                                            uint32_t cluster, sq_cluster_t **out);
// Undoes a creation: the number is new again and the cluster goes back to the pool.
void sq_cluster_creator_abandon_cluster(sq_cluster_creator_t *creator, sq_cluster_t *cluster);
bool sq_cluster_creator_is_new(sq_cluster_creator_t *creator, uint32_t cluster);
uint32_t sq_cluster_creator_get_count(sq_cluster_creator_t *creator);
uint32_t sq_cluster_creator_get_highest(sq_cluster_creator_t *creator);

// ---- Preallocator -----------------------------------------------------------------

// Starts the thread. A low threshold of 0 asserts "Do not instantiate the
// preallocator if it is disabled.".
[[nodiscard]] errstack_t *sq_cluster_preallocator_create(log_t *log, sq_cluster_body_tree_t *tree,
                                                         sq_statistics_t *statistics, sq_settings *settings,
                                                         sq_cluster_preallocator_t **out);
// Returns once the body file of `cluster` exists, or with the thread's failure.
[[nodiscard]] errstack_t *sq_cluster_preallocator_request(sq_cluster_preallocator_t *preallocator, uint32_t cluster);
// Stops the thread and removes every body file still preallocated.
[[nodiscard]] errstack_t *sq_cluster_preallocator_destroy(sq_cluster_preallocator_t *preallocator);
// Start-up repair: empty preallocated bodies at the top of the tree, left by an
// earlier run, are removed and the tree's highest lowered to below them.
[[nodiscard]] errstack_t *sq_cluster_preallocator_fix_unused(sq_cluster_body_tree_t *tree, log_t *log);
