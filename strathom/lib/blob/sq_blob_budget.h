// BLOB budgets: how many random reads and writes of on-disk structures one store may
// spend per amount of data it stores. Budgeted operations (cluster header reads and
// writes, index bucket reads) draw on allowances that grow by the read and write
// counts with every window of stored bytes; an exhausted allowance makes the store
// stop looking deeper and store chunklets as new ("budget limited").
//
// A budget belongs to one store and is used by one thread at a time; it has no lock.
// A NULL budget means "no budget": everything is allowed and nothing is charged. The
// mask conversions are pure functions. Errors are new error stacks (the caller's)
// with code 9. Misuse is an assertion of module "sq_blob_budget".
#pragma once

#include <cstdint>

struct errstack_t;
struct hash_table_t;
struct rope_t;
struct sq_settings;

constexpr uint32_t SQ_BLOB_BUDGET_MAGIC1 = 0x868B1DC5;
constexpr uint32_t SQ_BLOB_BUDGET_MAGIC2 = 0xD8240786;
constexpr uint32_t SQ_BLOB_BUDGET_DEAD1 = 0x7974E23A;
constexpr uint32_t SQ_BLOB_BUDGET_DEAD2 = 0x27DBF879;

// Operation ids (bit n of the mask budgets operation n).
enum : uint32_t {
    SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_READS = 0,
    SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES = 1,
    SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS = 2,
};

// A read or write count of -1: no limit.
constexpr int64_t SQ_BLOB_BUDGET_UNLIMITED = -1;
// Noting stops at this many distinct clusters.
constexpr uint64_t SQ_BLOB_BUDGET_CLUSTER_LIMIT = 262144;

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

// "BLOB budget" in the object-type registry. Fields belong to this module.
struct sq_blob_budget_t {
    uint32_t magic1;
    uint64_t window;         // bytes of stored data per window
    int64_t read_count;      // granted per window; -1 unlimited
    int64_t write_count;     // granted per window; -1 unlimited
    uint64_t total;          // bytes added so far
    uint64_t windows;        // windows granted, from 1
    int64_t read_allowance;  // starts at the read count
    int64_t write_allowance;
    hash_table_t *clusters;  // set of noted u32 cluster numbers
    uint64_t mask;
    uint32_t magic2;
};

// A new budget (the caller's, `sq_blob_budget_destroy`) whose first window is granted.
// A window of 0 asserts "BLOB budget window is zero.".
sq_blob_budget_t *sq_blob_budget_create(uint64_t window, int64_t read_count, int64_t write_count, uint64_t mask);
// From settings BLOBBudgetWindow, BLOBBudgetReadCount, BLOBBudgetWriteCount and
// BLOBBudgetOperations.
sq_blob_budget_t *sq_blob_budget_create_from_settings(const sq_settings *settings);
// A budget that limits nothing.
sq_blob_budget_t *sq_blob_budget_create_unlimited();
// Frees the cluster set and the budget (dead magics first). NULL is ignored.
void sq_blob_budget_destroy(sq_blob_budget_t *budget);
// Asserts "BLOB Budget is NULL.", "BLOB Budget MAG1.", "BLOB Budget MAG2." in order.
void sq_blob_budget_check(const sq_blob_budget_t *budget);

// Adds stored bytes and grants the windows the new total reaches (allowances saturate).
void sq_blob_budget_add_bytes(sq_blob_budget_t *budget, uint64_t bytes);
// True when operation 0 or 2 may be done now; nothing is deducted. Operation 1 asserts
// "This function is not for cluster header writes.", an id above 2 "Not a valid BLOB
// budget operation: %d.".
bool sq_blob_budget_allow(const sq_blob_budget_t *budget, uint32_t operation);
// Deducts the costs of operation 0 or 2 (same assertions) without checking first.
void sq_blob_budget_charge(sq_blob_budget_t *budget, uint32_t operation);
// True when the store may dirty the header of `cluster`: always for a noted cluster.
bool sq_blob_budget_allow_cluster_write(const sq_blob_budget_t *budget, uint32_t cluster);
// Remembers a touched cluster, charging one cluster header write the first time; the
// set stops growing at SQ_BLOB_BUDGET_CLUSTER_LIMIT clusters.
void sq_blob_budget_note_cluster(sq_blob_budget_t *budget, uint32_t cluster);
// Distinct clusters noted.
uint64_t sq_blob_budget_get_cluster_count(const sq_blob_budget_t *budget);
