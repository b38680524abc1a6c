// The chunklet index object and the helpers its modules share (the object in
// sq_index.cpp, size limits in sq_index_resize.cpp). Nothing outside the chunklet
// index includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/tl_random.h"
#include "index/sq_cycle_cache.h"
#include "index/sq_index.h"
#include "index/sq_index_cache.h"
#include "settings/sq_settings.h"

struct sq_index_disk_cache_t;
struct tl_disk_array_t;
struct tl_mutex_t;

struct sq_index_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // "index object mutex": the tree, states, split/sift decisions
    sq_statistics_t *stats;
    sq_states *states;
    const sq_settings *settings;
    std::string directory;
    uint32_t mode;
    log_t *log;  // of open: the cycle operations report to it
    tl_disk_array_t *array;
    sq_index_tree_t *tree;
    sq_index_cache_t *cache;
    sq_index_disk_cache_t *disk_cache;
    tl_random_t random;
    uint8_t loaded;
    uint8_t rebuilt;  // the open recreated or repaired the data, or dropped or re-headed cycles
    uint64_t id;  // unique in the process: the key of the threads' remembered routes
    uint64_t frequency_mask;
    uint8_t *bucket_block;
    // The bucket slab without a lock: slot i holds buffer i while it is free, NULL
    // while a cycle lock has it.
    std::unique_ptr<std::atomic<uint8_t *>[]> free_buckets;
    // The open recreated the data array or rebuilt the tree: entries of any age may be
    // gone, not only those of the changes made since the last save.
    bool repaired_at_open;
    uint32_t magic2;
};

constexpr const char *SQ_INDEX_DATA_SUFFIX = ".dat";

inline std::string sq_index_data_prefix(const sq_index_t *index) { return index->directory + "index_data"; }
inline std::string sq_index_reorder_prefix(const sq_index_t *index) { return sq_index_data_prefix(index) + "_reorder"; }
inline int64_t sq_index_setting(const sq_index_t *index, uint64_t number) {
    return sq_settings_get_integer(index->settings, number);
}
inline uint32_t sq_index_file_count(const sq_index_t *index) {
    return static_cast<uint32_t>(sq_index_setting(index, SQ_SETTINGS_INDEX_FILE_COUNT));
}
inline uint64_t sq_index_cycles_per_run(const sq_index_t *index) {
    return static_cast<uint64_t>(sq_index_setting(index, SQ_SETTINGS_INDEX_FILE_CYCLES_PER_RUN));
}
inline const char *sq_index_affinity(const sq_index_t *index) {
    return sq_index_setting(index, SQ_SETTINGS_FILE_AFFINITIES) != 0 ? "SQIX" : nullptr;
}
inline const sq_cycle_context_t *sq_index_context(const sq_index_t *index) {
    return sq_index_cache_get_context(index->cache);
}

// Records in the tree the entry counts that inserts and deletes below the split
// threshold left with the index cache (index mutex held). Whoever reads or saves the
// tree's counts calls it first.
void sq_index_record_deferred_counts(sq_index_t *index, log_t *log);
// Splits the checked-out cycle in two (index mutex held): the new cycle takes the next
// number and the half of the entries that it owns.
[[nodiscard]] errstack_t *sq_index_split(sq_index_t *index, log_t *log, sq_cycle_cache_t *cycle, sq_cycle_t *image);
// Saves every cycle; with `allow_disk_cache` false Hybrid cycles write into the data
// array. Then makes the array, the disk cache and the tree durable.
[[nodiscard]] errstack_t *sq_index_save(sq_index_t *index, log_t *log, bool allow_disk_cache);
// Opens the data array with the index's settings into `index->array`.
[[nodiscard]] errstack_t *sq_index_open_array(sq_index_t *index, log_t *log, bool *repaired);
// Replaces the index cache by one over the current array holding the tree's cycles,
// none loaded. Nobody may hold a cycle.
void sq_index_reset_cache(sq_index_t *index, log_t *log);
