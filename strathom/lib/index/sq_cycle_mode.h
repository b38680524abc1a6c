// What the per-mode cycle implementations (Disk, Memory, Compact, Hybrid) share: the
// context handed down by the cycle cache, the part of a cycle cache entry that they
// read and update, and the memory estimate record they add to.
#pragma once

#include <cstdint>

struct log_t;
struct sq_index_disk_cache_t;
struct sq_settings;
struct sq_statistics_t;
struct tl_disk_array_t;

// Where a cycle lives and what it reports to. `disk_cache` may be NULL (no index disk
// cache); `log` may be NULL.
struct sq_cycle_context_t {
    log_t *log;
    const sq_settings *settings;
    sq_statistics_t *stats;
    sq_index_disk_cache_t *disk_cache;
    tl_disk_array_t *array;  // the index data array
};

// The cycle cache's record of one cycle as the modes see it: its number, its entry
// count (kept up to date by every operation), its split threshold (Hybrid bitmaps) and
// the mode's in-memory data (NULL while not loaded).
struct sq_cycle_holder_t {
    uint32_t number;
    uint64_t entry_count;
    uint64_t split_threshold;
    void *data;
};

// Bytes of memory that loaded cycles hold, in total and as cycle data.
struct sq_cycle_memory_estimate_t {
    uint64_t total;
    uint64_t cycle_data;
};
