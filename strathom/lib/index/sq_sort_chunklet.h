// Chunklet sort records: the 32-byte records with which delete and verification order
// the chunklets of a BLOB by the place of their clusters (header-log slot), so that
// each cluster is checked out once and in disk order. Records live in an `array_t`
// whose element size must be 32 (every sort asserts "Invalid array size.").
//
// Plain data without a lock. Misuse is an assertion of module "sq_sort_chunklet".
#pragma once

#include <cstdint>

struct array_t;

struct sq_sort_chunklet_t {
    uint64_t partial_hash;  // first 8 bytes of the chunklet hash, little-endian
    uint32_t cluster;
    uint32_t header_slot;   // the cluster's header-log slot; all ones when it has none
    uint64_t order_key;     // 0 when made; delete may set it
    uint64_t position;      // place of the chunklet in its BLOB's chunklet list
};
static_assert(sizeof(sq_sort_chunklet_t) == 32, "A sort record is 32 bytes.");

// The header slot of a cluster without one.
constexpr uint32_t SQ_SORT_CHUNKLET_NO_SLOT = 0xFFFFFFFF;

// Fills a record; the order key becomes 0.
void sq_sort_chunklet_init(sq_sort_chunklet_t *record, uint32_t cluster, uint64_t partial_hash, uint32_t header_slot,
                           uint64_t position);
// Records per batch for a buffer of `buffer_size` bytes: min(count, max(size / 32, 1)).
uint64_t sq_sort_chunklet_batch_size(uint64_t count, uint64_t buffer_size);

// In-place sorts, all ascending unless named otherwise.
void sq_sort_chunklets_by_slot_cluster_hash(array_t *records);  // slot, cluster, partial hash
void sq_sort_chunklets_by_slot_position(array_t *records);      // slot, position
void sq_sort_chunklets_by_position(array_t *records);           // position
void sq_sort_chunklets_by_order_key_descending(array_t *records);  // order key, largest first
