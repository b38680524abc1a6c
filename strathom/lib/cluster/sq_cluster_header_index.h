// Cluster header index: which slot of the cluster header log holds the current header
// of each cluster, in both directions, kept durable in the disk array
// "<directory>cluster_header_index" of 64-byte records (the header-log entry header
// layout). Written only by the header log, which appends every entry it writes at
// the same slot and in the same order; records reach the disk in batches of R (one
// optimum transfer), a trailing partial batch being rewritten as it fills.
//
// Both maps are paged: a page (1,048,576 elements) is made when first written, and an
// absent page reads as unmapped, so memory follows the clusters and slots in use.
//
// One mutex guards the object; every operation holds it throughout, disk writes
// included. Results: NULL or an error stack owned by the caller. Misuse is an
// assertion of module "sq_cluster_header_index".
#pragma once

#include <cstdint>
#include <vector>

#include "base/tl_types.h"

struct errstack_t;
struct log_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_disk_array_t;
struct tl_mutex_t;

constexpr uint32_t SQ_CLUSTER_HEADER_INDEX_MAGIC1 = 0xD0749EF0;
constexpr uint32_t SQ_CLUSTER_HEADER_INDEX_MAGIC2 = 0x42426687;
constexpr uint32_t SQ_CLUSTER_HEADER_INDEX_DEAD1 = 0x2F8B610F;
constexpr uint32_t SQ_CLUSTER_HEADER_INDEX_DEAD2 = 0xBDBD9978;
constexpr uint32_t SQ_CLUSTER_HEADER_INDEX_NO_SLOT = 0xFFFFFFFF;
constexpr uint64_t SQ_CLUSTER_HEADER_INDEX_DUMMY_TIME = ~0ULL;
constexpr uint32_t SQ_CLUSTER_HEADER_INDEX_KIND_DUMMY = 2;
constexpr uint64_t SQ_CLUSTER_HEADER_INDEX_PAGE = 1048576;

// One log entry to index: kind 2 marks a dummy (padding) entry.
struct sq_cluster_header_index_entry_t {
    uint32_t cluster;
    uint32_t kind;
    uint32_t rewrite_count;
};

struct sq_cluster_header_index_record_t {
    uint64_t slot;
    uint64_t time_stamp;
    uint32_t cluster;
    uint32_t rewrite_count;
    uint32_t flags;
};

// A u32 map of pages made on first write; `fill` is what absent elements read as.
struct sq_cluster_header_index_map_t {
    std::vector<uint32_t *> pages;
    uint64_t length = 0;
    uint32_t fill = 0;
};

// "cluster header index" in the object-type registry.
struct sq_cluster_header_index_t {
    uint32_t magic1;
    sq_statistics_t *statistics;
    sq_states *states;
    sq_settings *settings;
    log_t *log;
    uint64_t disk_count;  // records in the disk array
    tl_mutex_t *mutex;    // "cluster header index mutex"
    tl_disk_array_t *array;
    sq_cluster_header_index_map_t cluster_to_slot;  // element c - 1: slot of cluster c
    sq_cluster_header_index_map_t slot_to_cluster;  // element n: cluster in slot n
    uint32_t mapped;
    uint32_t highest;
    uint64_t tail;             // record after the newest written; state 14
    uint64_t base;             // record number of the first pending record
    uint64_t next_time_stamp;  // 1 for an empty index
    std::vector<sq_cluster_header_index_record_t> pending;
    uint32_t batch;            // R
    uint64_t slot_count;       // slots of the header log
    uint32_t magic2;
};

// Asserts "Cluster header index is NULL.", "Cluster header index MAG1.", "Cluster
// header index MAG2.", beyond TL_CHECK_LIGHT "Cluster header index disk array is NULL.".
void sq_cluster_header_index_check(const sq_cluster_header_index_t *index, uint32_t strength);
// Creates the empty disk array of a new store and adds its size to SQ_STAT_DISK.
[[nodiscard]] errstack_t *sq_cluster_header_index_create_file(sq_statistics_t *statistics, log_t *log,
                                                              const char *directory);
// Opens (recreating a missing or damaged array with a Warning) and loads the index
// for a header log of `slot_count` slots; see the module's contract for what is
// kept. On failure `*out` is NULL and nothing stays open.
[[nodiscard]] errstack_t *sq_cluster_header_index_open(sq_settings *settings, log_t *log, sq_statistics_t *statistics,
                                                       sq_states *states, const char *directory, uint64_t slot_count,
                                                       sq_cluster_header_index_t **out);
// Writes all pending records, frees the index and closes the array; the combined
// errors. The index is freed in any case.
[[nodiscard]] errstack_t *sq_cluster_header_index_close(sq_cluster_header_index_t *index, log_t *log);
// Appends the records of `count` entries written at consecutive slots from `slot`.
// A slot other than 0 or base + pending count asserts "Unexpected offset.".
[[nodiscard]] errstack_t *sq_cluster_header_index_append(sq_cluster_header_index_t *index, log_t *log,
                                                         const sq_cluster_header_index_entry_t *entries,
                                                         uint64_t count, uint64_t slot);
[[nodiscard]] errstack_t *sq_cluster_header_index_append_one(sq_cluster_header_index_t *index, log_t *log,
                                                             uint32_t cluster, uint32_t rewrite_count, uint64_t slot);
// `count` (> 0, else "Zero dummy count.") dummy records from `slot`.
[[nodiscard]] errstack_t *sq_cluster_header_index_append_dummies(sq_cluster_header_index_t *index, log_t *log,
                                                                 uint64_t count, uint64_t slot);
// Writes every pending record (a trailing partial batch stays pending) and syncs.
[[nodiscard]] errstack_t *sq_cluster_header_index_flush(sq_cluster_header_index_t *index, log_t *log);
// The cluster's slot or SQ_CLUSTER_HEADER_INDEX_NO_SLOT; 0 asserts "Can't find
// non-existent cluster.".
uint32_t sq_cluster_header_index_get_slot(sq_cluster_header_index_t *index, uint32_t cluster);
// The cluster in `slot`, 0 when none; a slot beyond the map asserts "Offset is not in
// index.".
uint32_t sq_cluster_header_index_get_cluster(sq_cluster_header_index_t *index, uint64_t slot);
bool sq_cluster_header_index_get_cluster_ex(sq_cluster_header_index_t *index, uint64_t slot, uint32_t *cluster);
// The number of slots the index maps (a slot below it may be asked for its cluster).
uint64_t sq_cluster_header_index_get_slot_count(sq_cluster_header_index_t *index);
// First slot at or after `start` holding a cluster, wrapping once; NO_SLOT when none.
uint32_t sq_cluster_header_index_find_used_slot(sq_cluster_header_index_t *index, uint64_t start);
uint32_t sq_cluster_header_index_get_count(sq_cluster_header_index_t *index);
uint32_t sq_cluster_header_index_get_highest_cluster(sq_cluster_header_index_t *index);
void sq_cluster_header_index_set_highest_cluster(sq_cluster_header_index_t *index, uint32_t cluster);
uint64_t sq_cluster_header_index_get_next_time_stamp(sq_cluster_header_index_t *index);
void sq_cluster_header_index_set_next_time_stamp(sq_cluster_header_index_t *index, uint64_t time_stamp);
uint64_t sq_cluster_header_index_get_tail(sq_cluster_header_index_t *index);
uint64_t sq_cluster_header_index_get_size(sq_cluster_header_index_t *index);
// Memory of both maps (pages made so far).
uint64_t sq_cluster_header_index_estimate_memory(sq_cluster_header_index_t *index);
// Records per batch: round-up(OptimumBlockTransferSize, 64) / 64.
uint32_t sq_cluster_header_index_batch(const sq_settings *settings);
