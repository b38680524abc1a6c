// Hybrid cycles (cache mode Hybrid, the default): the cycle's buckets stay in the index
// data array while recent changes collect in a write cache of pending new and deleted
// entries and a bitmap filter of the hashes present (BitmapSize_ above 0) answers most
// lookups of absent hashes without a disk read. Pending changes reach the disk cycle
// when the write cache fills, before a roll-over (write back), at check-in, and at a
// flush, which may park them in the index disk cache instead.
//
// The holder's data is the hybrid cycle; its entry count is the disk count plus the
// pending new minus the pending deleted entries (never below 0). Run under the cycle's
// lock. Results are NULL or a new error stack owned by the caller; the write cache keeps
// its entries when writing them out fails. Misuse is an assertion of module
// "sq_hybrid_cycle".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "index/sq_bitmap.h"
#include "index/sq_cycle_mode.h"
#include "index/sq_index_types.h"
#include "index/sq_index_write_cache.h"

struct errstack_t;
struct sq_blob_budget_t;
struct sq_cycle_t;

constexpr uint32_t SQ_HYBRID_CYCLE_MAGIC1 = 0xD515AC76;
constexpr uint32_t SQ_HYBRID_CYCLE_MAGIC2 = 0xE785231C;
constexpr uint32_t SQ_HYBRID_CYCLE_DEAD1 = 0x2AEA5389;
constexpr uint32_t SQ_HYBRID_CYCLE_DEAD2 = 0x187ADCE3;
// Parked entries above this count never go into a write cache (its counts are 16 bits).
constexpr uint64_t SQ_HYBRID_CYCLE_MOST_PARKED = 32767;

// "hybrid cycle" in the registry. Fields belong to this module.
struct sq_hybrid_cycle_t {
    uint32_t magic1;
    sq_index_write_cache_t write_cache;
    sq_bitmap_t bitmap;
    uint8_t bitmap_enabled;
    uint32_t magic2;
};

// A hybrid cycle with an empty write cache and, when enabled, an empty bitmap.
sq_hybrid_cycle_t *sq_hybrid_cycle_create(const sq_settings *settings, uint32_t number, uint64_t split_threshold);
// Asserts "Hybrid cycle is NULL.", "Hybrid cycle mag1.", "Hybrid cycle mag2.".
void sq_hybrid_cycle_check(const sq_hybrid_cycle_t *hybrid);
// Loads the holder: `image` (may be NULL: the cycle is read), the parked entries of the
// index disk cache (into the write cache when it has room, else applied to the cycle,
// which is written), the bitmap and the entry count. On an error nothing stays loaded.
[[nodiscard]] errstack_t *sq_hybrid_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                               sq_cycle_t *image);
// Sets the bitmap from every entry of `image` and every pending new entry. Asserts
// "load_bitmap() called but bitmap disabled.".
void sq_hybrid_cycle_load_bitmap(sq_hybrid_cycle_t *hybrid, log_t *log, const sq_cycle_t *image);
// Parks the pending entries in the index disk cache when there is one that can hold
// them (the write cache keeps them), else writes them into the disk cycle.
[[nodiscard]] errstack_t *sq_hybrid_cycle_flush(sq_cycle_holder_t *holder, const sq_cycle_context_t *context);
// Before a roll-over: applies the pending entries to the cycle read into `scratch` and
// writes it; the bitmap is not rebuilt.
[[nodiscard]] errstack_t *sq_hybrid_cycle_write_back(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                     sq_cycle_t *scratch);
// Adds a pending new entry (writing a full write cache out first).
[[nodiscard]] errstack_t *sq_hybrid_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                 uint32_t cluster, uint64_t hash);
// Adds a pending deletion (writing a full write cache out first); the bitmap keeps the bit.
[[nodiscard]] errstack_t *sq_hybrid_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                 uint32_t cluster, uint64_t hash);
// A new image of the cycle with the pending entries applied (the caller's until check-in).
[[nodiscard]] errstack_t *sq_hybrid_cycle_check_out(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                    sq_cycle_t **image);
// Rebuilds the bitmap from `image`, takes its count, writes it and frees it.
[[nodiscard]] errstack_t *sq_hybrid_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                   sq_cycle_t *image);
// From memory only: the bitmap (absent when a bit is clear), then the write cache.
// `*result` 0 found (with `*cluster`), 1 absent, 2 undetermined.
[[nodiscard]] errstack_t *sq_hybrid_cycle_quick_lookup(sq_cycle_holder_t *holder, log_t *log, sq_statistics_t *stats,
                                                       const uint8_t *chunklet_hash, uint64_t hash,
                                                       sq_index_match_fn match, void *match_data, uint32_t *result,
                                                       uint32_t *cluster);
// The quick lookup, then for an undetermined answer the disk lookup of the buckets
// (charged to `budget`, using the caller's bucket buffer).
[[nodiscard]] errstack_t *sq_hybrid_cycle_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                 sq_blob_budget_t *budget, const uint8_t *chunklet_hash,
                                                 uint64_t hash, sq_index_match_fn match, void *match_data,
                                                 uint8_t *bucket, sq_cycle_lookup_context_t *lookup, bool *found,
                                                 uint32_t *cluster);
// True when the write cache is full or holds fewer than 2 pending new entries.
bool sq_hybrid_cycle_may_restructure(const sq_cycle_holder_t *holder);
// Adds the write cache and bitmap memory to the total and the cycle data.
void sq_hybrid_cycle_estimate_memory(const sq_cycle_holder_t *holder, sq_cycle_memory_estimate_t *estimate);
// Bytes one hybrid cycle holds: write cache plus bitmap.
uwide sq_hybrid_cycle_memory_size(const sq_hybrid_cycle_t *hybrid);
// Frees everything without saving (the pending entries are dropped).
void sq_hybrid_cycle_unload(sq_cycle_holder_t *holder);
