// Chunklet filter: the Bloom filter with which a liberate pass learns which chunklets
// of a batch of clusters some BLOB still uses. Each cluster of the batch belongs to
// one of up to 128 partitions (by its place in the batch); a partition is one bitmap
// of 7 bits per chunklet of its clusters. A cluster's mark (CityHash64 of its number)
// says that some BLOB uses the cluster at all; a chunklet hash sets four bits (the
// little-endian words at byte offsets 0, 2, 5 and 8). The filter errs only towards
// "used", so a hold is never cleared for a chunklet that a BLOB read into it uses.
//
// BLOBs being stored while the filter exists are kept on its list of partial BLOBs
// (through the BLOB's filter link) and read into every rebuild; the store path adds
// each chunklet it records to the filter at once, while it holds that chunklet's
// cluster, so that a hold update (which only runs on a cluster nobody holds) always
// sees it.
//
// Concurrency: the filter lock ("Chunklet Filter") is held shared by adds, tests and
// updates and exclusive by a rebuild; each partition has its own mutex. All calls are
// safe from any thread. Results: NULL or an error stack owned by the caller. Misuse
// is an assertion of module "sq_chunklet_filter".
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "containers/link.h"
#include "threads/mutex_shared.h"
#include "threads/tl_mutex.h"

#include "cluster/sq_cluster_cache.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_t;
struct sq_cluster_t;
struct sq_statistics_t;

constexpr uint32_t SQ_CHUNKLET_FILTER_MAGIC1 = 0x2192DD88;
constexpr uint32_t SQ_CHUNKLET_FILTER_DEAD1 = 0xDE6D2277;
constexpr uint32_t SQ_CHUNKLET_FILTER_MAGIC2 = 0xF1769AE3;
constexpr uint32_t SQ_CHUNKLET_FILTER_DEAD2 = 0x0E89651C;
constexpr uint32_t SQ_CHUNKLET_FILTER_PARTITIONS = 128;
// Bits per chunklet of a partition bitmap.
constexpr uint64_t SQ_CHUNKLET_FILTER_BITS_PER_CHUNKLET = 7;
// Hash bytes the four bit positions read.
constexpr uint64_t SQ_CHUNKLET_FILTER_MIN_HASH_WIDTH = 16;

// One partition: its mutex and its bitmap (empty before the first rebuild).
struct sq_chunklet_filter_partition_t {
    tl_mutex_t *mutex;  // "chunklet filter map entry %llu"
    std::vector<uint64_t> bits;
    uint64_t bit_count;
};

// "Chunklet filter" in the object-type registry.
struct sq_chunklet_filter_t {
    uint32_t magic1;
    mutex_shared_t lock;                                // "Chunklet Filter"
    std::unordered_map<uint32_t, uint32_t> *map;        // cluster -> partition; NULL before a rebuild
    uint64_t capacity;                                  // most clusters the map was built for
    uint32_t partition_count;                           // m of the last rebuild
    sq_chunklet_filter_partition_t partitions[SQ_CHUNKLET_FILTER_PARTITIONS];
    uint64_t chunklets_per_cluster;                     // k
    link_t partial_blobs;
    tl_mutex_t *partial_mutex;                          // "Chunklet filter partial BLOB list"
    uint32_t magic2;
};

// Asserts "chunklet_filter is NULL.", "Chunklet filter MAG1.", "Chunklet filter MAG2.".
void sq_chunklet_filter_check(const sq_chunklet_filter_t *filter);

// An empty filter (the caller's, `sq_chunklet_filter_destroy`) for batches of up to
// `capacity` clusters of at most `chunklets_per_cluster` chunklets (both at least 1).
sq_chunklet_filter_t *sq_chunklet_filter_create(uint64_t capacity, uint64_t chunklets_per_cluster);
// Frees everything; BLOBs still on the partial list are unlinked. REQUIRES: no other
// thread uses the filter.
void sq_chunklet_filter_destroy(sq_chunklet_filter_t *filter);

// Code 8 unless every number of `clusters` (u32) is at least 1, at most `highest` and
// met once: the list a rebuild may take. The text names the first bad number.
[[nodiscard]] errstack_t *sq_chunklet_filter_check_clusters(const array_t *clusters, uint32_t highest);

// Rebuilds the filter empty for `clusters` (u32; NULL: clusters 0 to capacity - 1,
// which the map must already have room for, "Filter too small."), then reads every
// partial BLOB into it; the first error of those reads is returned. A number met
// twice asserts "Duplicate cluster number" (refuse such lists first with
// `sq_chunklet_filter_check_clusters`).
[[nodiscard]] errstack_t *sq_chunklet_filter_reset(sq_chunklet_filter_t *filter, const array_t *clusters,
                                                   log_t *log);
// Adds every chunklet of `blob` (read through its chunklet list) whose cluster is in
// the filter. Code 7 when the BLOB's hashes are narrower than 16 bytes.
[[nodiscard]] errstack_t *sq_chunklet_filter_add_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob, log_t *log);
// Adds one chunklet of `cluster` (nothing when the cluster is not in the filter).
// Asserts "Hash width is too small." below 16 bytes.
void sq_chunklet_filter_add_chunklet(sq_chunklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                                     uint32_t cluster);
// True when the cluster is not in the filter; else whether its mark and the hash's
// four bits are all set.
bool sq_chunklet_filter_contains(sq_chunklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                                 uint32_t cluster);
// Whether `cluster` is in the filter.
bool sq_chunklet_filter_has_cluster(sq_chunklet_filter_t *filter, uint32_t cluster);
// The partition of `cluster`, or UINT32_MAX when it is not in the filter.
uint32_t sq_chunklet_filter_get_partition(sq_chunklet_filter_t *filter, uint32_t cluster);
// Bytes held by the partition bitmaps.
uint64_t sq_chunklet_filter_get_memory(sq_chunklet_filter_t *filter);

// The BLOB list of BLOBs being stored (the link lives in the BLOB).
void sq_chunklet_filter_register_partial_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob);
void sq_chunklet_filter_unregister_partial_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob);
uint64_t sq_chunklet_filter_get_partial_count(sq_chunklet_filter_t *filter);

// The store path's calls: each does nothing when `filter` is NULL (a store that
// keeps reference counts has none). End is safe for a BLOB that never began.
void sq_chunklet_filter_begin_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob);
void sq_chunklet_filter_end_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob);
void sq_chunklet_filter_add(sq_chunklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                            uint32_t cluster);

// Sets the holds of the rows of `cluster` (which the caller holds) from the filter:
// a cluster not in the filter is left alone; with its mark each row's hold becomes 1
// when the filter holds its hash and 0 otherwise; without the mark (no BLOB uses the
// cluster) every held row is set to 0. Rows left by compaction (no data) never gain
// a hold. `*changed` (may be NULL): some hold changed; `*reclaimable` (may be NULL):
// some row with data is now without a hold, so compaction would free space.
void sq_chunklet_filter_update_cluster(sq_chunklet_filter_t *filter, sq_cluster_t *cluster, log_t *log,
                                       sq_statistics_t *statistics, bool *changed, bool *reclaimable);

// The filter as the cluster cache's filter pass sees it: one cluster update, noting
// whether anything changed and whether the cluster now has space to reclaim. One
// object per pass (it is not shared between threads).
class sq_chunklet_filter_pass_t final : public sq_cluster_cache_chunklet_filter_t {
public:
    explicit sq_chunklet_filter_pass_t(sq_chunklet_filter_t *filter) : filter_(filter) {}
    [[nodiscard]] errstack_t *apply(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics) override;
    bool changed() const { return changed_; }
    bool reclaimable() const { return reclaimable_; }

private:
    sq_chunklet_filter_t *filter_;
    bool changed_ = false;
    bool reclaimable_ = false;
};
