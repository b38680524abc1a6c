// Cluster table: six persistent per-cluster flags ("Skip Reuse" 0x01, "Skipped
// compaction" 0x02, "Skipped compression" 0x04, "Skipped dedupe" 0x08, "Corrupt" 0x10,
// "Verified" 0x20), one disk bitmap per flag in "<directory>cluster_table/". Cluster
// n is bit (n - 1) mod B of run (n - 1) div B, B = (ClusterTableBlockSize - 16) x 8.
// Runs in use are cached with a dirty count; a run is written when 1 % of its bits
// changed (ClusterTableFlushPercent_), when it leaves the cache and on flush; a
// "Corrupt" mark is written and flushed before the call returns. A run that fails its
// checksum reads as the flag's default (set for "Corrupt", clear otherwise).
//
// One mutex guards the table; every operation holds it. Results: NULL or an error
// stack owned by the caller. Misuse is an assertion of module "sq_cluster_table".
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct rope_t;
struct log_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_bitmap_t;
struct tl_disk_bitmap_t;
struct tl_mutex_t;
struct tl_range_list_t;

constexpr uint32_t SQ_CLUSTER_TABLE_FLAGS = 6;
constexpr uint8_t SQ_CLUSTER_TABLE_ALL_FLAGS = 0x3F;
constexpr uint8_t SQ_CLUSTER_TABLE_CORRUPT = 0x10;

// Change reasons.
constexpr uint32_t SQ_CLUSTER_TABLE_AUTOMATIC = 0x26FE25EE;
constexpr uint32_t SQ_CLUSTER_TABLE_LOGGED = 0x4B4F018E;
constexpr uint32_t SQ_CLUSTER_TABLE_QUIET = 0x7C21923D;

struct sq_cluster_table_run_t {
    uint8_t flag;     // index 0 .. 5
    uint32_t first;   // first cluster of the run
    tl_bitmap_t *bits;
    uint32_t set;     // set bits
    uint32_t dirty;   // bits changed since written
    uint32_t pin;
};

// "cluster table".
struct sq_cluster_table_t {
    uint32_t magic1;
    uint8_t verify_needed;
    uint8_t quiet;
    uint8_t lagging;  // corrections the headers make are expected: logged as Information
    tl_mutex_t *mutex;  // "cluster table mutex"
    sq_statistics_t *statistics;
    log_t *log;
    tl_disk_bitmap_t *bitmaps[SQ_CLUSTER_TABLE_FLAGS];
    std::list<sq_cluster_table_run_t *> lru;  // most recently used first
    std::unordered_map<uint64_t, std::list<sq_cluster_table_run_t *>::iterator> runs;
    uint64_t cache_runs;  // most runs cached
    uint32_t bits;        // B
    uint32_t dirty_threshold;
    uint32_t highest;
    uint32_t magic2;
};

// "cluster table iterator": the clusters carrying any flag of a set, in increasing
// order. One thread at a time; the table must outlive it.
struct sq_cluster_table_iterator_t {
    uint32_t magic1;
    sq_cluster_table_t *table;
    uint8_t flags;
    uint32_t last;      // last cluster returned, 0 at the start
    uint32_t returned;  // clusters returned so far
    uint32_t magic2;
};

// Creates "cluster_table/" below `directory` and both files of every flag's bitmap.
[[nodiscard]] errstack_t *sq_cluster_table_create_files(sq_statistics_t *statistics, log_t *log,
                                                        const char *directory);
// Deletes both files of every flag's bitmap, going on after a failure; the first error.
// The directory stays.
[[nodiscard]] errstack_t *sq_cluster_table_delete_files(const char *directory);
// Whether `path` is a directory whose "cluster_table/" holds the data file of a flag.
[[nodiscard]] errstack_t *sq_cluster_table_exists(const char *path, bool *exists);
// Opens (creating what is missing) the six bitmaps; with `check_files` cuts or extends
// each to the runs that `highest` needs, with a Warning each. `*out` on success.
[[nodiscard]] errstack_t *sq_cluster_table_open(sq_statistics_t *statistics, log_t *log, const char *directory,
                                                sq_settings *settings, sq_states *states, bool check_files,
                                                uint32_t highest, sq_cluster_table_t **out);
// Writes dirty runs, flushes and closes; frees the table in any case.
[[nodiscard]] errstack_t *sq_cluster_table_close(sq_cluster_table_t *table);
[[nodiscard]] errstack_t *sq_cluster_table_flush(sq_cluster_table_t *table);
[[nodiscard]] errstack_t *sq_cluster_table_sync(sq_cluster_table_t *table);
// Sets or clears the flags of `flags` for cluster n (raising the highest cluster).
[[nodiscard]] errstack_t *sq_cluster_table_set_flags(sq_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                                     bool set, uint32_t reason);
// True in `*result` when cluster n carries any (`all` false) or every flag of the set.
[[nodiscard]] errstack_t *sq_cluster_table_test_flags(sq_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                                      bool all, bool *result);
// As test, never reading: 0, 1, or 2 when a needed run is not cached.
uint32_t sq_cluster_table_test_flags_cached(sq_cluster_table_t *table, uint32_t cluster, uint8_t flags, bool all);
[[nodiscard]] errstack_t *sq_cluster_table_get_flags(sq_cluster_table_t *table, uint32_t cluster, uint8_t *flags);
// First cluster from `first` to `last` whose flag of the set has the wanted value
// (0: none).
[[nodiscard]] errstack_t *sq_cluster_table_find_next(sq_cluster_table_t *table, uint32_t first, uint32_t last,
                                                     uint8_t flag, bool want, uint32_t *cluster);
// The run with the most clusters whose flag has the wanted value, not counting the
// clusters of `exclude` (may be NULL); the first run wins ties. No runs yet: cluster
// 1 with B (want clear) or 0.
[[nodiscard]] errstack_t *sq_cluster_table_find_best_run(sq_cluster_table_t *table, uint8_t flag, bool want,
                                                         const tl_range_list_t *exclude, uint32_t *first,
                                                         uint64_t *count);
uint32_t sq_cluster_table_run_first_cluster(sq_cluster_table_t *table, uint32_t cluster);
uint32_t sq_cluster_table_get_highest_cluster(sq_cluster_table_t *table);
bool sq_cluster_table_needs_verify(sq_cluster_table_t *table);
// Display name of one flag ("Skip Reuse" ...).
const char *sq_cluster_table_flag_name(uint8_t flag);
// As set flags for every cluster first..last in order, stopping at the first error; a
// last of all ones stands for the highest cluster.
[[nodiscard]] errstack_t *sq_cluster_table_set_flags_range(sq_cluster_table_t *table, uint32_t first, uint32_t last,
                                                           uint8_t flags, bool set, uint32_t reason);
// Makes the flags of `mask` equal to `values` for cluster n: those in values & mask are
// set, then those in mask & ~values cleared, each with `reason`.
[[nodiscard]] errstack_t *sq_cluster_table_write_flags(sq_cluster_table_t *table, uint32_t cluster, uint8_t values,
                                                       uint8_t mask, uint32_t reason);
// Current value: every flag of the set is set. When it differs from `expected`, sets or
// clears the set quietly and says so in `*changed`.
[[nodiscard]] errstack_t *sq_cluster_table_correct_flags(sq_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                                         bool expected, bool *changed);
// Clears one flag for every cluster above n that its bitmap covers.
[[nodiscard]] errstack_t *sq_cluster_table_clear_flag_above(sq_cluster_table_t *table, uint32_t cluster, uint8_t flag);
// Loads the runs of one flag covering first..last and sets their pin (0 unpins);
// pinned runs are never evicted.
[[nodiscard]] errstack_t *sq_cluster_table_pin_range(sq_cluster_table_t *table, uint32_t first, uint32_t last,
                                                     uint8_t flag, uint32_t pin);
// Drops every cached run that is neither dirty nor pinned.
void sq_cluster_table_empty_cache(sq_cluster_table_t *table);
// Bytes of the six bitmaps on disk.
uint64_t sq_cluster_table_get_disk_size(sq_cluster_table_t *table);
// Runs in the cache now.
uint64_t sq_cluster_table_cached_runs(sq_cluster_table_t *table);
// Memory of the cache: the bitmap bytes of one run times the runs cached now.
uint64_t sq_cluster_table_get_cache_memory(sq_cluster_table_t *table);
// Called when a verification of the table finished: no verify needed, not quiet.
void sq_cluster_table_clear_verify(sq_cluster_table_t *table);
// While `lagging`, a flag found stale with respect to the header is corrected at
// Information rather than Warning: after an unclean stop the table has not written
// what the headers already hold, and the open settles it.
void sq_cluster_table_set_lagging(sq_cluster_table_t *table, bool lagging);
// "Dumping cluster table flags for cluster[s] n1, n2." (u32 array, may be NULL:
// "... for each cluster."); the caller destroys the rope.
rope_t *sq_cluster_table_dump_title(const array_t *clusters);

// An iterator over the clusters carrying any flag of `flags`; the caller destroys it.
sq_cluster_table_iterator_t *sq_cluster_table_iterator_create(sq_cluster_table_t *table, uint8_t flags);
// The next such cluster above the last returned, up to the highest cluster; 0 at the end.
[[nodiscard]] errstack_t *sq_cluster_table_iterator_next(sq_cluster_table_iterator_t *iterator, uint32_t *cluster);
// Clusters returned so far plus those still ahead.
[[nodiscard]] errstack_t *sq_cluster_table_iterator_get_count(sq_cluster_table_iterator_t *iterator,
                                                              uint64_t *count);
void sq_cluster_table_iterator_destroy(sq_cluster_table_iterator_t *iterator);
