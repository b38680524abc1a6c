// BLOB tree: the store's index of every stored BLOB, spread over up to
// `BLOBTreeMaximumSubTrees` BLOB sub-trees (blob/sq_blob_bplus_tree), sub-tree n in the
// directory "<root>%08X/". State 31 holds the number of sub-trees; the numbers are
// consecutive from 0. The tree owns the BLOB space through which tags are referenced
// and locked, takes corrupt sub-trees out of service and has them repaired on the
// work queue (blob/sq_blob_tree_repair). Operations on BLOB instances are in
// blob/sq_blob_tree_instances, iterators in blob/sq_blob_iterator.
//
// Concurrency: the tree mutex "BLOB tree sub-tree mutex" guards the slots, counts,
// corruption epoch, defrag marks and the may-grow flag. It is never held across a call
// into a sub-tree that can meet corruption (the sub-tree then calls the corruption
// handler, which takes the mutex), across the creation of an in-memory BLOB, or
// across a wait for a tag lock. Results: NULL or a new error stack owned by the
// caller. Misuse is an assertion of module "sq_blob_tree".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct mutex_variable_t;
struct o_stream_t;
struct rope_t;
struct sq_blob_bplus_tree_t;
struct sq_blob_record_t;
struct sq_blob_space_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct sq_transaction;
struct sq_work_queue_t;
struct tl_mutex_t;

constexpr uint32_t SQ_BLOB_TREE_MAGIC1 = 0x83E4CC31;
constexpr uint32_t SQ_BLOB_TREE_MAGIC2 = 0xEC0A176D;
constexpr uint32_t SQ_BLOB_TREE_DEAD1 = 0x7C1B33CE;
constexpr uint32_t SQ_BLOB_TREE_DEAD2 = 0x13F5E892;

// Metric names (the metrics registry must exist).
constexpr const char *SQ_BLOB_TREE_FIND_METRIC = "blob tree find blob";
constexpr const char *SQ_BLOB_TREE_DELETE_METRIC = "blob tree delete blob";

// "BLOB tree" in the object-type registry.
struct sq_blob_tree_t {
    uint32_t magic1;
    log_t *log;
    bool open;
    tl_mutex_t *mutex;  // "BLOB tree sub-tree mutex"
    sq_blob_bplus_tree_t **slots;  // (m) one per possible sub-tree
    uint8_t *defrag_marks;         // (m)
    uint32_t attached;             // (m)
    uint32_t available;            // (m)
    uint32_t maximum;              // (m)
    int64_t epoch;                 // (m) corruption epoch
    rope_t *root;                  // ends with '/'
    sq_settings *settings;
    bool sequence_tags;
    sq_statistics_t *statistics;
    sq_states *states;
    uint32_t signature;
    uint64_t tag_width;
    uint8_t *zero_tag;
    sq_blob_space_t *space;
    sq_work_queue_t *work_queue;
    uint32_t repair_option;
    mutex_variable_t *total_repairs;        // "Total number of BLOB tree repair jobs"
    mutex_variable_t *outstanding_repairs;  // "Number of outstanding BLOB tree repair jobs"
    bool repair_enabled;
    bool may_grow;  // (m)
    uint32_t magic2;
};

// `sq_blob_tree_get_info`.
struct sq_blob_tree_info_t {
    uint32_t largest_levels;  // largest first value of the sub-trees' index reports
    uint64_t sums[10];        // sums of the ten counters of the index reports
    bool open;
    uint64_t epoch;
    uint32_t slots;
    uint32_t reported;
    uint32_t index_reported;
    uint32_t healthy;
    bool all_healthy;
};

// Asserts "BLOB tree is NULL." and the magics; safe without the tree's mutex.
void sq_blob_tree_check(const sq_blob_tree_t *tree);
// Asserts the sub-tree counts and the corruption epoch. The tree's mutex is held.
void sq_blob_tree_check_counts(const sq_blob_tree_t *tree);

// ---- Life ----------------------------------------------------------------------------

// Creates the tree (sub-trees attached, not opened) for `root` (ending with '/'),
// upgrading an old single-tree layout when state 31 is 0. Settings, statistics, states,
// log and work queue (may be NULL) are borrowed. Code 6 when BLOBTreeMaximumSubTrees is
// below state 31; 10009 when the BLOB space cannot be made.
[[nodiscard]] errstack_t *sq_blob_tree_create(sq_blob_tree_t **tree, sq_work_queue_t *work_queue,
                                              uint32_t repair_option, log_t *log, uint32_t signature,
                                              const char *root, sq_settings *settings, sq_statistics_t *statistics,
                                              sq_states *states, uint64_t space_records);
// Opens every attached sub-tree; succeeds when at least one opened (or is out of
// service). 10002 when already open.
[[nodiscard]] errstack_t *sq_blob_tree_open(sq_blob_tree_t *tree);
// Closes the sub-trees and frees the tree. REQUIRES: no repair job outstanding (the
// work queue terminated first).
void sq_blob_tree_close(sq_blob_tree_t *tree);
// For a new store: creates `root` and sub-trees 0 to count - 1 (state 31 follows).
[[nodiscard]] errstack_t *sq_blob_tree_create_sub_trees(const char *root, uint32_t count, const sq_settings *settings,
                                                        sq_states *states, log_t *log, sq_statistics_t *statistics);
// Moves an old single-tree layout in `root` into sub-tree 0 (resumable: an interrupted
// run is finished by the next); state 31 becomes 1.
[[nodiscard]] errstack_t *sq_blob_tree_upgrade(const char *root, log_t *log, sq_states *states);
// "<root without its '/'>_tmp/" (the caller's).
rope_t *sq_blob_tree_upgrade_tmp_path(const char *root);

// ---- Sub-trees -----------------------------------------------------------------------

// Adds one sub-tree (mutex held; released around the sub-tree calls). At the maximum it
// logs and succeeds without adding.
[[nodiscard]] errstack_t *sq_blob_tree_add_sub_tree(sq_blob_tree_t *tree, log_t *log);
// Adds sub-trees until there are `count`; the first error stops.
[[nodiscard]] errstack_t *sq_blob_tree_grow(sq_blob_tree_t *tree, log_t *log, uint32_t count);
uint32_t sq_blob_tree_get_sub_tree_count(sq_blob_tree_t *tree);
// True while a sub-tree is out of service.
bool sq_blob_tree_is_degraded(sq_blob_tree_t *tree);
uint64_t sq_blob_tree_get_blob_count(sq_blob_tree_t *tree);
// The sub-tree in slot `index` (NULL when none); read under the mutex. The object
// stays valid while the tree is open (sub-trees are never removed).
sq_blob_bplus_tree_t *sq_blob_tree_get_sub_tree(sq_blob_tree_t *tree, uint32_t index);
bool sq_blob_tree_sub_tree_is_corrupt(sq_blob_tree_t *tree, uint32_t index);
int64_t sq_blob_tree_get_epoch(sq_blob_tree_t *tree);
// Under the mutex: "Available sub-tree count too small." / "too large.", "Sub-tree out
// of range."; the epoch rises by 1 ("No corrupted sub-trees.", "Corruption epoch
// overflow.").
void sq_blob_tree_available_increment(sq_blob_tree_t *tree, uint32_t index);
void sq_blob_tree_available_decrement(sq_blob_tree_t *tree, uint32_t index);
void sq_blob_tree_bump_corruption_epoch(sq_blob_tree_t *tree);

// ---- Bulk operations (each sub-tree in turn; failures do not stop the others) ---------

[[nodiscard]] errstack_t *sq_blob_tree_flush(sq_blob_tree_t *tree, log_t *log, uint32_t mode);
[[nodiscard]] errstack_t *sq_blob_tree_empty_caches(sq_blob_tree_t *tree, log_t *log);
[[nodiscard]] errstack_t *sq_blob_tree_verify(sq_blob_tree_t *tree, bool quick, log_t *log);
[[nodiscard]] errstack_t *sq_blob_tree_get_size(sq_blob_tree_t *tree, uint64_t *size);
void sq_blob_tree_get_info(sq_blob_tree_t *tree, sq_blob_tree_info_t *info);
void sq_blob_tree_print_blob_space(sq_blob_tree_t *tree, o_stream_t *stream);
// Defragments one sub-tree while other operations go on (access lock of mode 3 around
// start and finish). Code 8 for a sub-tree that does not exist, 1 for one not open,
// 17 for one out of service.
[[nodiscard]] errstack_t *sq_blob_tree_defrag_sub_tree(sq_transaction *transaction, log_t *log, uint32_t index);
[[nodiscard]] errstack_t *sq_blob_tree_attach_range_buffer(sq_blob_tree_t *tree, uint32_t index, log_t *log,
                                                           uint64_t start, uint64_t length, void *memory);
[[nodiscard]] errstack_t *sq_blob_tree_detach_range_buffer(sq_blob_tree_t *tree, uint32_t index, const void *memory,
                                                           uint64_t *hits, uint64_t *bytes_served);

// ---- Tags ----------------------------------------------------------------------------

sq_blob_record_t *sq_blob_tree_reference_tag(sq_blob_tree_t *tree, const void *tag);
void sq_blob_tree_release_tag(sq_blob_tree_t *tree, const void *tag, sq_blob_record_t *record);
// References the tag and waits for its lock; the record holds the reference.
sq_blob_record_t *sq_blob_tree_lock_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type);
// References and tries the lock; not granted drops the reference again.
bool sq_blob_tree_try_lock_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type);
// Unlocks and drops the reference ("Locked BLOB tag is not referenced.").
void sq_blob_tree_unlock_tag(sq_blob_tree_t *tree, const void *tag, uint32_t lock_type);

uint64_t sq_blob_tree_get_tag_width(sq_blob_tree_t *tree);
uint64_t sq_blob_tree_get_chunklet_buffer_size(sq_blob_tree_t *tree);
sq_blob_space_t *sq_blob_tree_get_blob_space(sq_blob_tree_t *tree);
// True when exactly `count` repair jobs are outstanding now.
bool sq_blob_tree_repair_jobs_equal(sq_blob_tree_t *tree, uint64_t count);
// Waits until no repair job is outstanding, at most `timeout_ms`; true when none is.
bool sq_blob_tree_wait_for_repairs(sq_blob_tree_t *tree, uint64_t timeout_ms);
