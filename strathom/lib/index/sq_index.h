// Chunklet index: the store's map from a chunklet's 64-bit partial hash (the first 8
// bytes of its hash, little-endian) to the clusters that hold a chunklet with that
// hash. It owns the index data disk array "<dir>index_data" (one cycle per block), the
// index tree "<dir>index_tree.dat" that assigns hash prefixes to cycles, the index
// cache holding each cycle in its cache mode and the index disk cache
// "<dir>index_cache.dat".
//
// Callers work cycle by cycle: lock the cycle owning a hash into a cycle lock, look up
// with a match function, insert or delete, unlock. A cycle that grows past its split
// threshold is split in two, or sifted when the index may not grow.
//
// Concurrency: any number of threads. A cycle lock is taken before the index mutex;
// the index mutex is never held while waiting for a cycle. A thread must not hold two
// cycles whose numbers are congruent modulo IndexMutexCount_. The common store path
// takes no global mutex: a thread remembers the owners of the hash prefixes it locked
// until the tree's layout moves, and an insert or delete that leaves a cycle at or
// below its split threshold leaves the cycle's count for the next reader of the tree's
// counts (entry count, flush, split) to record. Results are NULL or a new
// error stack owned by the caller. Misuse is an assertion of module "sq_index".
#pragma once

#include <cstdint>

#include "index/sq_cycle_lock.h"
#include "index/sq_index_types.h"

struct errstack_t;
struct log_t;
struct sq_blob_budget_t;
struct sq_cycle_t;
struct sq_index_cache_t;
struct sq_index_t;
struct sq_index_tree_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;

constexpr uint32_t SQ_INDEX_MAGIC1 = 0xD45D5613;
constexpr uint32_t SQ_INDEX_MAGIC2 = 0xC4DD112F;
constexpr uint32_t SQ_INDEX_DEAD1 = 0x2BA2A9EC;
constexpr uint32_t SQ_INDEX_DEAD2 = 0x3B22EED0;
// Bucket buffers shared by the locks of cycles read from disk.
constexpr uint32_t SQ_INDEX_BUCKET_BUFFERS = 1500;

// What the index holds in memory (`sq_index_get_memory_usage`).
struct sq_index_memory_usage_t {
    uint64_t total;
    uint64_t cycle_data;
    uint64_t tree;
    uint64_t per_cycle;  // total / cycles
};

// A new index for `directory` (ending in a separator; "Directory is empty." when empty)
// in cache mode `mode` (above 4: "Unknown mode."). The frequency (ChunkletIndexFrequency)
// must be a power of 2 in 1..256; states 9 and 10 record the smallest and largest ever
// configured. No file is touched. `stats`, `states` and `settings` must outlive it.
[[nodiscard]] errstack_t *sq_index_create(sq_index_t **out, log_t *log, sq_statistics_t *stats, sq_states *states,
                                          const char *directory, const sq_settings *settings, uint32_t mode);
// Opens the index files, or recreates them at `size` bytes (a multiple of the cycle
// size) when the data array is missing (`*created` set, state 0 cleared). A leftover
// reorder copy is deleted beside the data array and moved into place without it. A
// tree file that disagrees with the array is rebuilt from the cycle headers.
[[nodiscard]] errstack_t *sq_index_open(sq_index_t *index, log_t *log, uint64_t size, bool *created);
// Whether the open recreated the data array, found it damaged, or rebuilt the tree from
// cycles of which it had to drop or re-head some: entries the clusters hold may then be
// missing from the index.
bool sq_index_was_rebuilt(const sq_index_t *index);
// Whether the open recreated the data array or rebuilt the tree (entries of any age
// may be missing).
bool sq_index_was_repaired_at_open(const sq_index_t *index);
// Brings an opened index within IndexMinSize and a non-zero IndexMaxSize (called by
// `sq_index_open`; negative sizes or a maximum below the minimum assert).
[[nodiscard]] errstack_t *sq_index_apply_size_limits(sq_index_t *index, log_t *log);
// Saves and unloads every cycle, merges the disk cache, grows to `target` bytes (not 0)
// or reorders and shrinks to it, and saves the tree, also after a cancellation (code
// 10017). An index loaded before is loaded again. Errors end "Error resizing index.".
// Runs inside open: nobody else uses the index.
[[nodiscard]] errstack_t *sq_index_resize(sq_index_t *index, log_t *log, uint64_t target);
// Adds ceil((to - from) / cycle size) cycles by splitting cycles breadth-first.
[[nodiscard]] errstack_t *sq_index_grow(sq_index_t *index, log_t *log, uint64_t from, uint64_t to);
// Removes ceil((from - to) / cycle size) cycles by merging the last cycle into its
// sibling, in runs. A last cycle that is not the deepest ends it early with the Warning
// "Index is not yet ordered properly. Shrinking aborted." and success. Every cycle must
// be unloaded and the disk cache empty.
[[nodiscard]] errstack_t *sq_index_shrink(sq_index_t *index, log_t *log, uint64_t from, uint64_t to);
// Rewrites the data array with the cycles numbered in the tree's canonical order (Notice
// "The index is already ordered." when they are). Needs free space for a full copy
// (else code 10007, nothing written). Every cycle must be unloaded and the disk cache
// empty. Errors end "Error reordering index cycles.".
[[nodiscard]] errstack_t *sq_index_reorder(sq_index_t *index, log_t *log);
// Writes the disk cache's pending entries into the unloaded cycles of the data array;
// the slots are taken back once the array is durable.
[[nodiscard]] errstack_t *sq_index_merge_disk_cache(sq_index_t *index, log_t *log);
// Saves and closes; NULL is allowed. Returns the first error of the final save.
[[nodiscard]] errstack_t *sq_index_destroy(sq_index_t *index, log_t *log);
// Saves every loaded cycle, then makes the data array and the tree durable.
[[nodiscard]] errstack_t *sq_index_flush(sq_index_t *index, log_t *log);

// Locks the cycle owning the hash (waits). Gives up with an error after 10001 attempts
// that each found the owner changed by a split, holding nothing.
[[nodiscard]] errstack_t *sq_index_lock_cycle(sq_index_t *index, log_t *log, const uint8_t *chunklet_hash,
                                              sq_cycle_lock_t *lock);
// Never waits; true when locked on the owner of the hash.
bool sq_index_try_lock_cycle(sq_index_t *index, const uint8_t *chunklet_hash, sq_cycle_lock_t *lock);
void sq_index_lock_cycle_number(sq_index_t *index, uint32_t number, sq_cycle_lock_t *lock);
bool sq_index_try_lock_cycle_number(sq_index_t *index, uint32_t number, sq_cycle_lock_t *lock);
// True when the locked cycle owns the hash (asked under the index mutex).
bool sq_index_lock_owns(sq_index_t *index, const sq_cycle_lock_t *lock, const uint8_t *chunklet_hash);
// Returns the cycle ("Cycle is still checked out."), deletes the lock's stale entries
// from cycles that can be locked without waiting (errors dropped), frees the bucket.
void sq_index_unlock_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock);
[[nodiscard]] errstack_t *sq_index_load_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock);

// The quick lookup: `*result` 0 found (`*cluster`), 1 absent, 2 undetermined (Disk
// mode: nothing read). "Missing match function." when `match` is NULL.
[[nodiscard]] errstack_t *sq_index_lookup(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                          const uint8_t *chunklet_hash, sq_index_match_fn match, void *match_data,
                                          uint32_t *result, uint32_t *cluster);
// Searches whatever the mode holds (Disk and Extended on disk), reads charged to `budget`.
[[nodiscard]] errstack_t *sq_index_lookup_full(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                               sq_blob_budget_t *budget, const uint8_t *chunklet_hash,
                                               sq_index_match_fn match, void *match_data, uint8_t *matched,
                                               uint32_t *cluster);
// The deep lookup: the disk cycle in Disk and Hybrid mode; not matched in the others.
[[nodiscard]] errstack_t *sq_index_lookup_budgeted(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                                   sq_blob_budget_t *budget, const uint8_t *chunklet_hash,
                                                   sq_index_match_fn match, void *match_data, uint8_t *matched,
                                                   uint32_t *cluster);
// Adds the pair, then splits or sifts a cycle grown past its threshold.
[[nodiscard]] errstack_t *sq_index_insert(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, uint32_t cluster,
                                          const uint8_t *chunklet_hash);
// As insert, at the place of the last lookup; a pair on the lock's stale list is only
// taken off the list.
[[nodiscard]] errstack_t *sq_index_insert_at_lookup(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                                    uint32_t cluster, const uint8_t *chunklet_hash);
// Removes the pair (absence is no error).
[[nodiscard]] errstack_t *sq_index_delete(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                          const uint8_t *chunklet_hash, uint32_t cluster);
// True when the chunklet is not indexed at the configured frequency.
bool sq_index_skips_hash(const sq_index_t *index, const uint8_t *chunklet_hash);
// The full image of the locked cycle until check-in.
[[nodiscard]] errstack_t *sq_index_check_out_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                                   sq_cycle_t **cycle);
[[nodiscard]] errstack_t *sq_index_check_in_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                                  sq_cycle_t *cycle);
// Checks the cycle out, repairs it against the tree (entries with clusters above
// `highest_cluster`, unowned, duplicated or after a gap go) and checks it in.
[[nodiscard]] errstack_t *sq_index_repair_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock,
                                                uint32_t highest_cluster, bool *repaired);
// Lays the checked-out cycle of the lock out afresh ("Lock/cycle mismatch.") and records
// its entry count in the tree.
void sq_index_rehash_cycle(sq_index_t *index, log_t *log, sq_cycle_lock_t *lock, sq_cycle_t *cycle);

uint32_t sq_index_get_cycle_count(sq_index_t *index);
uint64_t sq_index_get_bucket_count(sq_index_t *index);
uint64_t sq_index_get_entry_count(sq_index_t *index);
uint64_t sq_index_get_size(sq_index_t *index);
uint64_t sq_index_get_disk_size(sq_index_t *index);
bool sq_index_is_at_max_size(sq_index_t *index);
// Never lost an entry (state 0 is 0) and always indexed every chunklet (state 10 is 1).
bool sq_index_is_exact(sq_index_t *index);
bool sq_index_is_loaded(const sq_index_t *index);
void sq_index_set_loaded(sq_index_t *index, bool loaded);
// Waits (1000 ms at a time) until the index is loaded; a termination request ends the
// wait with its error.
[[nodiscard]] errstack_t *sq_index_wait_loaded(const sq_index_t *index);
uint32_t sq_index_get_mode_cycle_count(sq_index_t *index, uint32_t mode);
uint32_t sq_index_get_cache_mode(sq_index_t *index);
// One roll-over step of the index cache; false without one.
bool sq_index_roll_cache_mode(sq_index_t *index);
void sq_index_get_memory_usage(sq_index_t *index, sq_index_memory_usage_t *usage);
sq_index_tree_t *sq_index_get_tree(sq_index_t *index);
sq_index_cache_t *sq_index_get_cache(sq_index_t *index);
// Asserts "Index is null.", "Index mag1.", "Index mag2.".
void sq_index_check(const sq_index_t *index);
