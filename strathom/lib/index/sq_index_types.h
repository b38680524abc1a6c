// Types shared by the chunklet index modules: the 12-byte (partial hash, cluster)
// entry, the lookup result codes, the match function that the chunklet matcher hands
// to every lookup, and the lookup context that a cycle lock carries.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;

// Cluster number that never stands in a used index slot.
constexpr uint32_t SQ_CLUSTER_NONE = 0;

// Results of the index lookups.
enum : uint32_t {
    SQ_INDEX_LOOKUP_FOUND = 0,
    SQ_INDEX_LOOKUP_ABSENT = 1,
    SQ_INDEX_LOOKUP_UNDETERMINED = 2,  // a deeper lookup is needed
};

// One (partial hash, cluster) pair as stored in write caches and the index disk cache.
struct __attribute__((packed)) sq_index_entry_t {
    uint64_t hash;
    uint32_t cluster;
};
static_assert(sizeof(sq_index_entry_t) == 12, "index entries are 12 bytes");

// Called for each candidate cluster of a lookup; sets `*matched` when the cluster holds
// the chunklet whose hash is given. NULL or an error stack the caller of the lookup owns.
typedef errstack_t *(*sq_index_match_fn)(void *data, log_t *log, const uint8_t *chunklet_hash, uint32_t cluster,
                                         uint8_t *matched);

// Where a lookup ended: the partial hash and the bucket of the match, of the first
// bucket that was not full, or the home bucket.
struct sq_cycle_lookup_context_t {
    uint64_t hash;
    uint32_t bucket;
};
