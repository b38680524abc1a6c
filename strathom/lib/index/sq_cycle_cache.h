// Cycle cache: the in-memory representative of one index cycle. It holds the cycle in
// one of the five cache modes and hands every operation on the cycle to that mode:
//   0 "Disk"     nothing held; buckets read and written one at a time;
//   1 "Hybrid"   write cache of pending changes and a bitmap filter over the disk cycle;
//   2 "Memory"   the whole cycle image;
//   3 "Compact"  the cycle's entries in a compacted bucket array;
//   4 "Extended" like Disk, but even the quick lookup reads the buckets.
// Every operation that needs the cycle loads it first (returning the load's error).
// Check-out hands the whole cycle out for restructuring; until check-in every other
// loading operation is refused.
//
// No lock of its own: only the holder of the cycle's mutex in the index cache uses it.
// Results are NULL or a new error stack owned by the caller. Misuse (operations on a
// checked-out cycle, an unknown mode, a second check-out) is an assertion of module
// "sq_cycle_cache".
#pragma once

#include <cstdint>

#include "index/sq_cycle_mode.h"
#include "index/sq_index_types.h"

struct errstack_t;
struct sq_blob_budget_t;
struct sq_cycle_t;

enum : uint32_t {
    SQ_CACHE_MODE_DISK = 0,
    SQ_CACHE_MODE_HYBRID = 1,
    SQ_CACHE_MODE_MEMORY = 2,
    SQ_CACHE_MODE_COMPACT = 3,
    SQ_CACHE_MODE_EXTENDED = 4,
    SQ_CACHE_MODE_COUNT = 5,
};

constexpr uint32_t SQ_CYCLE_CACHE_MAGIC1 = 0xD7790156;
constexpr uint32_t SQ_CYCLE_CACHE_MAGIC2 = 0xC213DB4D;
constexpr uint32_t SQ_CYCLE_CACHE_DEAD1 = 0x2886FEA9;
constexpr uint32_t SQ_CYCLE_CACHE_DEAD2 = 0x3DEC24B2;

// Bytes one cycle cache object counts in the memory estimate.
constexpr uint64_t SQ_CYCLE_CACHE_OBJECT_SIZE = 56;

// "cycle cache". Fields belong to this module; the modes see the holder.
struct sq_cycle_cache_t {
    uint32_t magic1;
    sq_cycle_holder_t holder;  // number, entry count, split threshold, mode data
    uint8_t checked_out;
    uint32_t mode;
    uint8_t loaded;
    uint32_t magic2;
};

// The settings' name of a mode ("Disk" .. "Extended"); "Unknown" above 4.
const char *sq_cache_mode_name(uint32_t mode);

// A new object, not loaded, not checked out (the caller's, `sq_cycle_cache_destroy`).
// A mode above 4 asserts "Unknown index cache mode.".
sq_cycle_cache_t *sq_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entry_count,
                                        uint64_t split_threshold);
// Refused while checked out ("Cycle is checked out."); unloads and frees.
void sq_cycle_cache_destroy(sq_cycle_cache_t *cache);
// Asserts "Cycle cache is NULL.", "Cycle cache mag1.", "Cycle cache mag2.".
void sq_cycle_cache_check(const sq_cycle_cache_t *cache);

// Loads the mode unless loaded; `image` (may be NULL) is a copy of the cycle the caller
// already read. Time goes to the metric "cycle cache load". On an error it stays not loaded.
[[nodiscard]] errstack_t *sq_cycle_cache_load(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                              sq_cycle_t *image);
// Drops what a loaded cycle holds (without saving).
void sq_cycle_cache_unload(sq_cycle_cache_t *cache);
// Saves what a loaded cycle holds in memory (Hybrid may park it in the index disk cache).
[[nodiscard]] errstack_t *sq_cycle_cache_flush(sq_cycle_cache_t *cache, const sq_cycle_context_t *context);
// As flush, but a Hybrid cycle writes its pending entries into the disk cycle (read
// into `scratch`); used before a roll-over.
[[nodiscard]] errstack_t *sq_cycle_cache_write_back(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                    sq_cycle_t *scratch);

// `bucket` is the caller's 512-byte buffer; Disk, Extended and Hybrid lookups need it.
[[nodiscard]] errstack_t *sq_cycle_cache_insert(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                uint32_t cluster, uint64_t hash, uint8_t *bucket);
// Inserts where the last lookup of `hash` ended; `lookup->hash` must be `hash`
// ("Context does not match chunklet.") and is set to 0 afterwards, also on an error.
[[nodiscard]] errstack_t *sq_cycle_cache_insert_at_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                          sq_cycle_lookup_context_t *lookup, uint32_t cluster,
                                                          uint64_t hash, uint8_t *bucket);
// Removes the pair; `report` logs a missing entry where the mode does.
[[nodiscard]] errstack_t *sq_cycle_cache_delete(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                uint32_t cluster, uint64_t hash, uint8_t *bucket, bool report);
// The complete lookup (disk reads charged to `budget`, may be NULL).
[[nodiscard]] errstack_t *sq_cycle_cache_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                sq_blob_budget_t *budget, const uint8_t *chunklet_hash,
                                                uint64_t hash, sq_index_match_fn match, void *match_data,
                                                bool *found, uint32_t *cluster, sq_cycle_lookup_context_t *lookup,
                                                uint8_t *bucket);
// The lookup without disk reads where the mode can answer from memory: `*result` 0
// found, 1 absent, 2 undetermined. Disk answers 2 without reading; Extended reads.
[[nodiscard]] errstack_t *sq_cycle_cache_quick_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                      const uint8_t *chunklet_hash, uint64_t hash,
                                                      sq_index_match_fn match, void *match_data, uint32_t *result,
                                                      uint32_t *cluster, sq_cycle_lookup_context_t *lookup,
                                                      uint8_t *bucket);
// After an undetermined quick lookup: Disk and Hybrid read the buckets; Memory,
// Compact and Extended answer "not found" at once (their quick lookup was final).
[[nodiscard]] errstack_t *sq_cycle_cache_disk_lookup(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                     sq_blob_budget_t *budget, const uint8_t *chunklet_hash,
                                                     uint64_t hash, sq_index_match_fn match, void *match_data,
                                                     bool *found, uint32_t *cluster,
                                                     sq_cycle_lookup_context_t *lookup, uint8_t *bucket);

// Hands the whole cycle out in `*image` ("Cycle is already checked out."). Memory
// hands out its live image; the others a new one. Sets the checked-out flag on success.
[[nodiscard]] errstack_t *sq_cycle_cache_check_out(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                   sq_cycle_t **image);
// Takes the image back ("The cycle cache is caching a different cycle!", "Cycle is not
// checked out."); it is written and, unless it is the Memory mode's own, freed. The
// flag is cleared also on an error.
[[nodiscard]] errstack_t *sq_cycle_cache_check_in(sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                                  sq_cycle_t *image);
// Unloads and switches mode (refused while checked out); number, count and threshold stay.
void sq_cycle_cache_set_mode(sq_cycle_cache_t *cache, uint32_t mode);
// Adds the object's 56 bytes and, when loaded, the mode's memory.
void sq_cycle_cache_estimate_memory(const sq_cycle_cache_t *cache, const sq_cycle_context_t *context,
                                    sq_cycle_memory_estimate_t *estimate);

uint32_t sq_cycle_cache_get_number(const sq_cycle_cache_t *cache);
bool sq_cycle_cache_is_checked_out(const sq_cycle_cache_t *cache);
bool sq_cycle_cache_is_loaded(const sq_cycle_cache_t *cache);
uint64_t sq_cycle_cache_get_entry_count(const sq_cycle_cache_t *cache);
uint64_t sq_cycle_cache_get_split_threshold(const sq_cycle_cache_t *cache);
void sq_cycle_cache_set_split_threshold(sq_cycle_cache_t *cache, uint64_t threshold);
uint32_t sq_cycle_cache_get_mode(const sq_cycle_cache_t *cache);
