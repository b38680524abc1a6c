// BLOB B+ tree maintenance: recovering the right directory of a sub-tree after an
// interrupted defragmentation, rebuilding a corrupt sub-tree's index from its data
// heap, and verifying a sub-tree (blob/sq_blob_bplus_tree holds the sub-tree itself).
//
// A sub-tree uses three directories: D, "D_defrag/" and "D_temp/". The state of one
// is 7 (directory, data file and index), 3 (directory and data file), 1 (directory
// only) or 0 (absent). Repair steps, verification and the switch hold the sub-tree's
// exclusive lock. Results: NULL or a new error stack owned by the caller. Misuse is an
// assertion of module "sq_blob_bplus_tree_maintenance".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct block_t;
struct errstack_t;
struct log_t;
struct sq_blob_bplus_tree_t;
struct tl_strand_repair_t;

constexpr uint32_t SQ_BLOB_BPLUS_TREE_REPAIR_MAGIC1 = 0x5ECE90E8;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_REPAIR_MAGIC2 = 0x368EEE1E;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_REPAIR_DEAD1 = 0xC97111E1;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_REPAIR_DEAD2 = 0xA1316F17;

// "BLOB B+ tree repair" in the object-type registry.
struct sq_blob_bplus_tree_repair_t {
    uint32_t magic1;
    sq_blob_bplus_tree_t *tree;
    tl_strand_repair_t *strand_repair;
    bool repairing;
    uint32_t tenure;  // BLOBTenureThreshold_
    bool references_trusted;
    uint64_t tag_width;
    uint32_t magic2;
};

// The state (0, 1, 3 or 7) of `directory`; `*missing` gets the code of the first
// missing item (333 directory, 332 data file, 331 index; 0 for none). The error, when
// something is missing, carries that code and its message; other failures of the
// checks are returned with their own code.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_directory_state(sq_blob_bplus_tree_t *tree, const char *directory,
                                                             log_t *log, uint32_t *missing);
// Chooses between D, the defragmentation and the temporary directory after an
// interrupted switch, recreates an empty sub-tree when none holds one (logged at
// Error: its BLOBs are gone) and removes the leftovers. All three present: 10000
// "Unknown BLOB sub-tree 0x%08X directory state.". Exclusive lock held.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_resolve_directories(sq_blob_bplus_tree_t *tree, log_t *log);
// Notes an error of opening in the corruption state and returns it with its engine
// code (17 for damage and missing files). Exclusive lock held.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_classify_open_error(sq_blob_bplus_tree_t *tree, errstack_t *error,
                                                                 log_t *log);

// A repair of the sub-tree (it must have its strand system object, "BLOB sub-tree
// 0x%08X files not open. %s" otherwise); the caller destroys it.
sq_blob_bplus_tree_repair_t *sq_blob_bplus_tree_repair_create(sq_blob_bplus_tree_t *tree);
// Starts the repair for the sub-tree's corruption code (10000 "... repair failed.
// Error code %u is not repairable." for others).
[[nodiscard]] errstack_t *sq_blob_bplus_tree_repair_start(sq_blob_bplus_tree_repair_t *repair, log_t *log);
// One batch (BLOBTreeRepairBatchBlocks blocks); true when nothing remains.
bool sq_blob_bplus_tree_repair_batch(sq_blob_bplus_tree_repair_t *repair, log_t *log, bool *progressed);
void sq_blob_bplus_tree_repair_progress(sq_blob_bplus_tree_repair_t *repair, uint64_t *done, uint64_t *total);
// Installs the rebuilt index, reopens the sub-tree and clears the corruption.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_repair_finish(sq_blob_bplus_tree_repair_t *repair, log_t *log);
void sq_blob_bplus_tree_repair_destroy(sq_blob_bplus_tree_repair_t *repair);

// Verifies the strand system (the heap always; the index and its agreement with the
// heap for a full verification), unless a verification of that kind already passed
// without changes since ("not needed" is logged).
[[nodiscard]] errstack_t *sq_blob_bplus_tree_verify(sq_blob_bplus_tree_t *tree, bool quick, log_t *log);
