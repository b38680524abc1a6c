// Compact cycles (cache mode Compact): the entries stay in memory in a bucket array
// sized to the entry count rather than to the full cycle, kept between a low-water and
// a high-water fullness (IndexCompactTarget_ ± IndexCompactTolerance_ per cent of its
// slots): an add that finds the high-water mark grows the array first, a delete that
// leaves fewer than the low-water mark shrinks it. The array is laid out as a cycle
// image of its own bucket count, probed like a full cycle.
//
// Run under the cycle's lock; results are NULL or a new error stack owned by the caller.
// Misuse is an assertion of module "sq_compact_cycle".
#pragma once

#include <cstdint>

#include "index/sq_cycle_mode.h"
#include "index/sq_index_types.h"

struct errstack_t;
struct log_t;
struct sq_cycle_t;
struct sq_settings;

// The compact record, owned through the holder's data.
struct sq_compact_cycle_t {
    uint32_t number;
    uint32_t mask_bits;
    uint32_t capacity;  // of the full cycle: B x 42
    uint64_t prefix;
    uint32_t bucket_count;
    uint32_t entry_count;
    uint32_t low_water;
    uint32_t high_water;
    uint8_t target;
    uint8_t tolerance;
    sq_cycle_t *array;  // bucket_count buckets behind a cycle header
};

// Buckets for `entries` entries at `target` per cent: at least 1.
uint32_t sq_compact_cycle_bucket_count(uint64_t entries, uint32_t target);
// An empty record of one bucket. Target + tolerance above 100 asserts "Target fullness
// greater than 100%" (the settings check refuses such a pair).
sq_compact_cycle_t *sq_compact_cycle_create(const sq_settings *settings, uint32_t number, uint32_t mask_bits,
                                            uint64_t prefix);
void sq_compact_cycle_destroy(sq_compact_cycle_t *record);
// Asserts "Bucket array is NULL!", "Entry count too high", "Bucket count is zero.".
void sq_compact_cycle_check(const sq_compact_cycle_t *record);
// Inserts by probing (growing first at the high-water mark).
void sq_compact_cycle_add(sq_compact_cycle_t *record, log_t *log, uint32_t cluster, uint64_t hash);
// Removes the pair with shift-back (shrinking below the low-water mark); false when
// absent (Warning "Error deleting cycle entry, entry is missing." when `report`).
bool sq_compact_cycle_remove(sq_compact_cycle_t *record, log_t *log, uint32_t cluster, uint64_t hash, bool report);
// Resets `image` (a full cycle) to the record's header and inserts every entry.
void sq_compact_cycle_expand(const sq_compact_cycle_t *record, log_t *log, const sq_settings *settings,
                             sq_cycle_t *image);

// Mode operations, as those of the memory cycle.
[[nodiscard]] errstack_t *sq_compact_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                sq_cycle_t *image);
[[nodiscard]] errstack_t *sq_compact_cycle_save(sq_cycle_holder_t *holder, const sq_cycle_context_t *context);
[[nodiscard]] errstack_t *sq_compact_cycle_write_back(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                      sq_cycle_t *scratch);
void sq_compact_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                             uint64_t hash);
void sq_compact_cycle_insert_at_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                       const sq_cycle_lookup_context_t *lookup, uint32_t cluster, uint64_t hash);
bool sq_compact_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                             uint64_t hash, bool report);
// A new full image of the entries (the caller's until check-in).
sq_cycle_t *sq_compact_cycle_check_out(sq_cycle_holder_t *holder, const sq_cycle_context_t *context);
// Rebuilds the array from `image`, writes the image, takes its count and frees it.
[[nodiscard]] errstack_t *sq_compact_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                    sq_cycle_t *image);
[[nodiscard]] errstack_t *sq_compact_cycle_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                  const uint8_t *chunklet_hash, uint64_t hash,
                                                  sq_index_match_fn match, void *match_data, uint8_t *matched,
                                                  uint32_t *cluster, sq_cycle_lookup_context_t *lookup);
// Adds bucket count x 512 + 46 to the total and to the cycle data.
void sq_compact_cycle_estimate_memory(const sq_cycle_holder_t *holder, sq_cycle_memory_estimate_t *estimate);
void sq_compact_cycle_unload(sq_cycle_holder_t *holder);
