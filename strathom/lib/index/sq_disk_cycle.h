// Disk cycles (cache modes Disk and Extended): nothing of the cycle stays in memory;
// every operation reads and writes 512-byte buckets or the whole cycle in the index
// data array. The operations use the caller's cycle-lock bucket buffer (512 bytes,
// required: "Bucket must not be NULL.") and lookup context, and keep the holder's
// entry count up to date.
//
// Run under the cycle's lock. Results are NULL or a new error stack owned by the
// caller (read and write errors of cycles and buckets).
#pragma once

#include <cstdint>

#include "index/sq_cycle_mode.h"
#include "index/sq_index_types.h"

struct errstack_t;
struct sq_blob_budget_t;
struct sq_cycle_t;
struct sq_disk_cache_cycle_t;

// Takes the cycle's slot of the index disk cache (when there is one) into `record`,
// initialised here; the caller releases it.
[[nodiscard]] errstack_t *sq_cycle_take_pending(const sq_cycle_context_t *context, uint32_t number,
                                                sq_disk_cache_cycle_t *record);

// Applies the cycle's parked entries, when its slot holds any, to `image` (may be NULL:
// the cycle is read) and writes the cycle.
[[nodiscard]] errstack_t *sq_disk_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                             sq_cycle_t *image);
// Looks `hash` up bucket by bucket from its home: reads a bucket into `bucket`
// (charged to `budget`, may be NULL), calls `match` (may be NULL) for each slot of the
// hash, and stops at a match or at the first bucket that is not full. Afterwards
// `bucket` holds the bucket named in `lookup`. `*matched` is the match function's output.
[[nodiscard]] errstack_t *sq_disk_cycle_lookup(const sq_cycle_context_t *context, sq_blob_budget_t *budget,
                                               uint32_t number, const uint8_t *chunklet_hash, uint64_t hash,
                                               sq_index_match_fn match, void *match_data, uint8_t *matched,
                                               uint32_t *cluster, sq_cycle_lookup_context_t *lookup, uint8_t *bucket);
// Appends the pair to the first bucket of its probe that is not full and writes it.
[[nodiscard]] errstack_t *sq_disk_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                               uint8_t *bucket, uint32_t cluster, uint64_t hash);
// Appends the pair to the bucket in `bucket` (that of the last lookup) and writes it.
[[nodiscard]] errstack_t *sq_disk_cycle_insert_at_lookup(sq_cycle_holder_t *holder,
                                                         const sq_cycle_context_t *context,
                                                         const sq_cycle_lookup_context_t *lookup, uint8_t *bucket,
                                                         uint32_t cluster, uint64_t hash);
// Removes the pair: one bucket rewritten when its home bucket is not full, else the
// whole cycle (the removal may shift entries back). `*removed` tells whether it was there.
[[nodiscard]] errstack_t *sq_disk_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                               uint8_t *bucket, uint32_t cluster, uint64_t hash, bool report,
                                               bool *removed);
// A new image of the cycle read from disk (the caller's until check-in).
[[nodiscard]] errstack_t *sq_disk_cycle_check_out(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                  sq_cycle_t **image);
// Writes `image`, takes its entry count and frees it.
[[nodiscard]] errstack_t *sq_disk_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                 sq_cycle_t *image);
