// BLOB budgets: the text form of the mask of budgeted operations (setting
// BLOBBudgetOperations) and its check. The budget object itself joins this module
// with the BLOB store's work; until then only the mask conversions live here.
//
// Pure functions; any thread. Errors are new error stacks (the caller's) with code 9.
#pragma once

#include <cstdint>

struct errstack_t;
struct rope_t;

// Operation bits of the mask.
enum : uint64_t {
    SQ_BLOB_BUDGET_CLUSTER_HEADER_READS = 0x1,   // operation 0
    SQ_BLOB_BUDGET_CLUSTER_HEADER_WRITES = 0x2,  // operation 1
    SQ_BLOB_BUDGET_INDEX_BUCKET_READS = 0x4,     // operation 2
    SQ_BLOB_BUDGET_MASK_ALL = 0x7,
};

// A new rope (the caller's): "Disabled" for 0, else the names of the set bits in
// operation order joined by "," ("ClusterHeaderReads,IndexBucketReads"). A mask above
// 7 asserts "Invalid BLOB budget mask." (then "Disabled").
rope_t *sq_blob_budget_mask_to_text(uint64_t mask);
// "Disabled" (any case) is 0; otherwise the text is split at "," (empty pieces
// skipped) and each piece must name an operation, ignoring case. An unknown piece:
// "\"%s\" is not the name of an operation which can be budgeted.", `*mask` unchanged.
[[nodiscard]] errstack_t *sq_blob_budget_text_to_mask(const char *text, uint64_t *mask);
// NULL for 0 to 7, else "The BLOB budget mask has invalid bits set.".
[[nodiscard]] errstack_t *sq_blob_budget_check_mask(uint64_t mask);
