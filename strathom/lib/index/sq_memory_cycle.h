// Memory cycles (cache mode Memory): the whole cycle image stays in memory from load to
// unload, owned through the holder's data. Nothing reaches disk except by save, write
// back or check-in. Run under the cycle's lock; results are NULL or a new error stack
// owned by the caller.
#pragma once

#include <cstdint>

#include "index/sq_cycle_mode.h"
#include "index/sq_index_types.h"

struct errstack_t;
struct sq_cycle_t;

// Keeps a copy of `image` (may be NULL: the cycle is read), applies the parked entries
// of the index disk cache and takes the entry count from the image. On an error nothing
// stays loaded.
[[nodiscard]] errstack_t *sq_memory_cycle_load(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                               const sq_cycle_t *image);
// Writes the image (save and write back alike).
[[nodiscard]] errstack_t *sq_memory_cycle_save(sq_cycle_holder_t *holder, const sq_cycle_context_t *context);
void sq_memory_cycle_insert(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                            uint64_t hash);
// Appends the pair to the bucket of the last lookup.
void sq_memory_cycle_insert_at_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                      const sq_cycle_lookup_context_t *lookup, uint32_t cluster, uint64_t hash);
bool sq_memory_cycle_delete(sq_cycle_holder_t *holder, const sq_cycle_context_t *context, uint32_t cluster,
                            uint64_t hash, bool report);
// Hands out the live image until check-in.
sq_cycle_t *sq_memory_cycle_check_out(sq_cycle_holder_t *holder);
// `image` must be the held image ("Attempting to put wrong index cycle."); takes its
// count and writes it.
[[nodiscard]] errstack_t *sq_memory_cycle_check_in(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                   sq_cycle_t *image);
[[nodiscard]] errstack_t *sq_memory_cycle_lookup(sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                                 const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                                 void *match_data, uint8_t *matched, uint32_t *cluster,
                                                 sq_cycle_lookup_context_t *lookup);
void sq_memory_cycle_estimate_memory(const sq_cycle_holder_t *holder, const sq_cycle_context_t *context,
                                     sq_cycle_memory_estimate_t *estimate);
void sq_memory_cycle_unload(sq_cycle_holder_t *holder);

// The lookup of memory and compact cycles in an image: probes from the home bucket,
// calls `match` for each slot of the hash; with IndexSiftMethod_ 6 a matched entry
// moves behind the other entries of its bucket.
[[nodiscard]] errstack_t *sq_cycle_image_lookup(sq_cycle_t *image, const sq_cycle_context_t *context,
                                                const uint8_t *chunklet_hash, uint64_t hash, sq_index_match_fn match,
                                                void *match_data, uint8_t *matched, uint32_t *cluster,
                                                sq_cycle_lookup_context_t *lookup);
