// BLOB tree instances: the operations of a BLOB tree on the stored instances of a tag.
// New BLOBs go to the lowest-numbered sub-tree in service (skipping scanned ones while
// another is free); a finished BLOB is matched against the instances of its tag and
// either saved as a new instance or folded into an identical one (both reference
// counts +1); find picks the best instance, query sums the references of all.
//
// Concurrency: operations on one tag are ordered by the tag locks of the BLOB space;
// the tree mutex is not held across sub-tree calls, BLOB creation or lock waits.
// Results: NULL or a new error stack owned by the caller. Misuse is an assertion of
// module "sq_blob_tree_instances".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_header_t;
struct sq_blob_store_t;
struct sq_blob_t;
struct sq_blob_tree_t;
struct sq_cluster_view_t;

// Match outcomes of a new BLOB against the stored instances of its tag.
enum : uint32_t {
    SQ_BLOB_MATCH_NONE = 1,       // no instance of the tag
    SQ_BLOB_MATCH_IDENTICAL = 2,  // an instance with the same chunklet list
    SQ_BLOB_MATCH_DIFFERENT = 3,  // instances, none with the same chunklet list
    SQ_BLOB_MATCH_COLLISION = 4,  // the tag stands for another content
};

// Completeness of a find.
enum : uint32_t {
    SQ_BLOB_FIND_COMPLETE = 0,  // every sub-tree must be readable
    SQ_BLOB_FIND_PARTIAL = 1,   // unreadable sub-trees are skipped
};

// A new, unwritten BLOB (the caller's) in a sub-tree that can take it. Code 17 "BLOB
// tree out of service." when none can.
[[nodiscard]] errstack_t *sq_blob_tree_new_blob(sq_blob_tree_t *tree, log_t *log, uint64_t hash_width,
                                                bool non_linear, sq_blob_t **blob);
// What recording a finished BLOB left in the tree, also when it failed: whether a
// record holds the references the BLOB's store added to its chunklets.
enum : uint32_t {
    // No record holds them: nothing was recorded, or a new record failed and is out of
    // the index on disk too (a collision, a failed match, a failed new record).
    SQ_BLOB_RECORDED_NOTHING = 0,
    SQ_BLOB_RECORDED_NEW = 1,     // saved as a new instance
    SQ_BLOB_RECORDED_FOLDED = 2,  // folded into an identical instance, which holds them
    // Failed with its effect on disk unknown: a fold whose update of the instance failed
    // (the update may still reach the disk), a new record whose removal from the index
    // is not on disk yet, or the record of a BLOB written ahead.
    SQ_BLOB_RECORDED_UNKNOWN = 3,
};

// Records a finished BLOB (lock type must be Write): saved as a new instance, or folded
// into an identical instance and deleted. 12 "BLOB hash collision." when the tag's
// instance differs in content; 10000 "BLOB tag collision." for any existing instance
// under sequence tags. The BLOB stays the caller's.
[[nodiscard]] errstack_t *sq_blob_tree_store_blob(sq_blob_tree_t *tree, sq_cluster_view_t *view, bool compare_data,
                                                  sq_blob_t *blob, uint32_t lock_type, log_t *log);
// As sq_blob_tree_store_blob; `*recorded` (SQ_BLOB_RECORDED_*) says what was recorded.
[[nodiscard]] errstack_t *sq_blob_tree_record_blob(sq_blob_tree_t *tree, sq_cluster_view_t *view, bool compare_data,
                                                   sq_blob_t *blob, uint32_t lock_type, log_t *log,
                                                   uint32_t *recorded);
// Before a finished BLOB is recorded: when its tag has no stored instance yet (so that
// recording will keep it as a new instance), takes its sequence number and stores its
// record ahead (sq_blob_prepare_first_write), so that the record's sync overlaps the
// caller's steps before recording. Only a head start: nothing is done under sequence
// tags or when the look-up fails, and a failure to store ahead leaves the work to the
// recording. True when the look-up found a stored instance of the tag (recording will
// then most likely fold into it rather than add one).
bool sq_blob_tree_prepare_blob(sq_blob_tree_t *tree, sq_blob_t *blob, log_t *log);
// The outcome of matching `blob` against the stored instances and the instance that
// decided it (the caller's; NULL when none).
[[nodiscard]] errstack_t *sq_blob_tree_match_instances(sq_blob_tree_t *tree, sq_cluster_view_t *view,
                                                       bool compare_data, sq_blob_t *blob, uint32_t lock_type,
                                                       log_t *log, uint32_t *outcome, sq_blob_t **instance);
// The best instance of `tag` (flag 1 equal to `wanted`, in a healthy sub-tree if any)
// opened as a BLOB holding the tag's reference and lock; NULL when none. `*mismatch`:
// the instance returned has flag 1 other than wanted.
[[nodiscard]] errstack_t *sq_blob_tree_find_blob(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type,
                                                 bool wanted, uint32_t completeness, log_t *log, bool *mismatch,
                                                 sq_blob_t **blob);
// The header-only form (the header is the caller's; NULL when none).
[[nodiscard]] errstack_t *sq_blob_tree_find_header(sq_blob_tree_t *tree, const void *tag, bool wanted,
                                                   uint32_t completeness, log_t *log, bool *mismatch,
                                                   uint32_t *sub_tree, sq_blob_header_t **header);
// The walk behind both; `store` may be NULL (no store wanted).
[[nodiscard]] errstack_t *sq_blob_tree_find_best_header(sq_blob_tree_t *tree, const void *tag, bool wanted,
                                                        uint32_t completeness, log_t *log, bool *mismatch,
                                                        uint32_t *sub_tree, sq_blob_header_t **header,
                                                        sq_blob_store_t **store);
// The instance of `tag` in sub-tree `sub_tree` whose store order is `order`. Code 5
// "BLOB %s is not in the strathom." when none; 1 for a missing sub-tree.
[[nodiscard]] errstack_t *sq_blob_tree_find_blob_by_order(sq_blob_tree_t *tree, const void *tag, uint64_t order,
                                                          uint32_t sub_tree, uint32_t lock_type, log_t *log,
                                                          sq_blob_t **blob);

// What query reports of a tag.
struct sq_blob_tree_query_t {
    bool exists;
    uint64_t references;  // sum of BLOB reference counts, saturating at the tenure threshold
    uint64_t length;
    uint32_t flags;
    uint32_t unique_clusters;  // the three are 0 when any instance lacks them
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t store_order;
};
[[nodiscard]] errstack_t *sq_blob_tree_query_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type,
                                                 log_t *log, sq_blob_tree_query_t *result);
// Deletes the BLOB's instance. Code 17 "BLOB tree out of service." while a sub-tree is.
[[nodiscard]] errstack_t *sq_blob_tree_delete_blob(sq_blob_tree_t *tree, sq_blob_t *blob, log_t *log);
