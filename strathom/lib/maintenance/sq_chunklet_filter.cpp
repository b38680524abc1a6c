/*
 * Keeps a partitioned Bloom filter of the chunklets that BLOBs use and turns its answers into hold
 * counts on cluster rows. A reset maps a batch of clusters to partitions, sizes empty bitmaps and
 * reads in the BLOBs still being stored; further BLOBs and single chunklets are then added, and an
 * update tests each row of a cluster against the bits. The BLOBs that use the batch must have been
 * added before holds are updated, since a missing bit clears a hold. Where locks nest, the order
 * is partial list, filter lock, partition mutex.
 */
#include "maintenance/sq_chunklet_filter.h"

#include <cstddef>
#include <cstring>
#include <unordered_set>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet_list.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "containers/array.h"
#include "hash/cityhash.h"

static constexpr const char *AS_MODULE = "sq_chunklet_filter";

namespace {

// Byte offsets of the four little-endian words of a hash that pick its bits.
constexpr size_t kHashWords[] = {0, 2, 5, 8};

uint64_t word_at(const uint8_t *hash, size_t offset) {
    uint64_t word = 0;
    // Offsets 2 and 5 are not aligned for a 64-bit read, hence the copy. The last word starts at
    // offset 8 and ends with byte 15, which is why hashes need at least 16 bytes.
    std::memcpy(&word, hash + offset, sizeof(word));  // x86-64: little-endian
    return word;
}

uint64_t mark_of(uint32_t cluster) {
    uint8_t bytes[4] = {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8),
                        static_cast<uint8_t>(cluster >> 16), static_cast<uint8_t>(cluster >> 24)};
    return tl_cityhash64(bytes, sizeof(bytes));
}

// Maps a value to one bit by its remainder: with 1645 bits, value 5000 gives 5000 % 1645 = 65,
// which is bit 1 of word 1. The caller holds the partition's mutex, and `bit_count` must not be 0,
// which holds for the partitions the map refers to.
void set_bit(sq_chunklet_filter_partition_t *p, uint64_t value) {
    const uint64_t bit = value % p->bit_count;
    p->bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool test_bit(const sq_chunklet_filter_partition_t *p, uint64_t value) {
    const uint64_t bit = value % p->bit_count;
    return (p->bits[bit / 64] & (uint64_t{1} << (bit % 64))) != 0;
}

void set_hash(sq_chunklet_filter_partition_t *p, const uint8_t *hash) {
    for (size_t offset : kHashWords)
        set_bit(p, word_at(hash, offset));
}

// One clear bit proves that the hash was not added since the last reset. Four set bits may come
// from other hashes or marks in the same bitmap, so true only means possibly used.
bool test_hash(const sq_chunklet_filter_partition_t *p, const uint8_t *hash) {
    for (size_t offset : kHashWords)
        if (!test_bit(p, word_at(hash, offset)))
            return false;
    return true;
}

// The partition of `cluster` under the lock held shared, NULL when not in the map.
sq_chunklet_filter_partition_t *partition_of(sq_chunklet_filter_t *filter, uint32_t cluster) {
    // Before the first reset there is no map and the bitmaps are empty. Returning NULL here keeps
    // callers from dividing by a `bit_count` of 0.
    if (filter->map == nullptr)
        return nullptr;
    auto found = filter->map->find(cluster);
    return found == filter->map->end() ? nullptr : &filter->partitions[found->second];
}

// Steps back from the link embedded in a BLOB to the BLOB itself. Only links of list members may
// be passed: the list head lies in the filter, not in a BLOB.
sq_blob_t *blob_of(link_t *link) {
    return reinterpret_cast<sq_blob_t *>(reinterpret_cast<char *>(link) - offsetof(sq_blob_t, filter_link));
}

// Holds the filter lock shared until the end of the scope, so early returns release it too.
// Meanwhile a reset cannot replace the map or resize bitmaps. The bits themselves still need the
// partition's mutex, because several threads may hold the lock shared.
struct shared_hold {
    explicit shared_hold(sq_chunklet_filter_t *f) : filter(f) {
        mutex_shared_lock(&filter->lock, MUTEX_SHARED_LOCK_SHARED);
    }
    ~shared_hold() { mutex_shared_unlock(&filter->lock, MUTEX_SHARED_LOCK_SHARED); }
    shared_hold(const shared_hold &) = delete;
    shared_hold &operator=(const shared_hold &) = delete;
    sq_chunklet_filter_t *filter;
};

// Adds the BLOB's chunklets under the lock held shared.
errstack_t *add_blob_locked(sq_chunklet_filter_t *filter, sq_blob_t *blob, log_t *log) {
    const uint64_t width = sq_blob_get_hash_width(blob);
    // Checked before the list is read, because `word_at` would read past the end of a narrower
    // hash.
    if (width < SQ_CHUNKLET_FILTER_MIN_HASH_WIDTH)
        return es_create(SQ_ERROR_UNSUPPORTED, "Hash width is too small.");
    sq_blob_chunklet_list_t *list = nullptr;
    errstack_t *error = sq_blob_read_all_chunklets(blob, log, &list);
    if (error != nullptr)
        return error;
    std::vector<uint8_t> hash(width);
    sq_chunklet_filter_partition_t *current = nullptr;
    uint32_t previous = 0;
    bool first = true;
    const uint64_t count = sq_blob_chunklet_list_get_count(list);
    for (uint64_t i = 0; i < count; ++i) {
        sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(list);
        sq_blob_chunklet_list_get(list, i, record);
        const uint32_t cluster = sq_blob_chunklet_get_cluster(record);
        sq_blob_chunklet_destroy(record);
        if (cluster == 0)
            continue;  // a pattern or a hole: no cluster holds it
        // Neighbouring chunklets of one cluster share a single mutex hold. On a change of cluster
        // the old mutex is released before the next is taken: both clusters may map to the same
        // partition, and a thread that never holds two partition mutexes cannot wait in a circle
        // with another adder.
        if (first || cluster != previous) {
            if (current != nullptr)
                tl_mutex_unlock(current->mutex);
            current = partition_of(filter, cluster);
            if (current != nullptr) {
                tl_mutex_lock(current->mutex);
                // The mark is set once per run of chunklets; without it the hash bits count for
                // nothing, since tests look at the mark first.
                set_bit(current, mark_of(cluster));
            }
            previous = cluster;
            first = false;
        }
        if (current == nullptr)
            continue;
        sq_blob_chunklet_list_get_hash(list, i, hash.data(), width);
        set_hash(current, hash.data());
    }
    if (current != nullptr)
        tl_mutex_unlock(current->mutex);
    sq_blob_chunklet_list_destroy(list);
    return nullptr;
}

}  // namespace

void sq_chunklet_filter_check(const sq_chunklet_filter_t *filter) {
    TL_ASSERT(filter != nullptr, "chunklet_filter is NULL.");
    TL_ASSERT(filter->magic1 == SQ_CHUNKLET_FILTER_MAGIC1, "Chunklet filter MAG1.");
    TL_ASSERT(filter->magic2 == SQ_CHUNKLET_FILTER_MAGIC2, "Chunklet filter MAG2.");
}

sq_chunklet_filter_t *sq_chunklet_filter_create(uint64_t capacity, uint64_t chunklets_per_cluster) {
    TL_ASSERT(capacity >= 1 && chunklets_per_cluster >= 1, "Chunklet filter size.");
    auto *filter = new sq_chunklet_filter_t{};
    filter->magic1 = SQ_CHUNKLET_FILTER_MAGIC1;
    mutex_shared_init(&filter->lock, "Chunklet Filter", TL_MUTEX_RANK_NONE);
    filter->capacity = capacity;
    filter->chunklets_per_cluster = chunklets_per_cluster;
    for (uint32_t i = 0; i < SQ_CHUNKLET_FILTER_PARTITIONS; ++i)
        filter->partitions[i].mutex =
            tl_mutex_create_printf(TL_MUTEX_RANK_NONE, "chunklet filter map entry %llu", static_cast<unsigned long long>(i));
    link_init(&filter->partial_blobs);
    filter->partial_mutex = tl_mutex_create("Chunklet filter partial BLOB list", false, TL_MUTEX_RANK_NONE);
    filter->magic2 = SQ_CHUNKLET_FILTER_MAGIC2;
    return filter;
}

void sq_chunklet_filter_destroy(sq_chunklet_filter_t *filter) {
    sq_chunklet_filter_check(filter);
    filter->magic2 = SQ_CHUNKLET_FILTER_DEAD2;
    // A BLOB still listed (its store never ended) must not keep a link into freed memory.
    while (link_t *node = link_pop_first(&filter->partial_blobs))
        link_init(node);
    tl_mutex_destroy(filter->partial_mutex);
    for (sq_chunklet_filter_partition_t &p : filter->partitions)
        tl_mutex_destroy(p.mutex);
    delete filter->map;
    mutex_shared_deinit(&filter->lock);
    filter->magic1 = SQ_CHUNKLET_FILTER_DEAD1;
    delete filter;
}

errstack_t *sq_chunklet_filter_check_clusters(const array_t *clusters, uint32_t highest) {
    std::unordered_set<uint32_t> seen;
    const uwide count = array_get_length(clusters);
    seen.reserve(count);
    for (uwide i = 0; i < count; ++i) {
        const uint32_t number = *static_cast<const uint32_t *>(array_get(clusters, i));
        if (number == 0 || number > highest)
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "Cluster %u is not in the strathom (highest %u).", number,
                             highest);
        if (!seen.insert(number).second)
            return es_create(SQ_ERROR_INVALID_ARGUMENT, "Cluster %u is listed more than once.", number);
    }
    return nullptr;
}

errstack_t *sq_chunklet_filter_reset(sq_chunklet_filter_t *filter, const array_t *clusters, log_t *log) {
    sq_chunklet_filter_check(filter);
    // The new map is made before the lock is taken: readers wait only for the swap,
    // and a broken list leaves the filter as it was.
    const uint64_t n = clusters != nullptr ? array_get_length(clusters) : filter->capacity;
    TL_ASSERT(clusters != nullptr || filter->map != nullptr, "Filter too small.");
    // With fewer than 128 clusters each gets a partition of its own; with 300, m is 128 and the
    // places 0, 128 and 256 share partition 0.
    const uint64_t m = n < SQ_CHUNKLET_FILTER_PARTITIONS ? n : SQ_CHUNKLET_FILTER_PARTITIONS;
    auto *map = new std::unordered_map<uint32_t, uint32_t>();
    map->reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t number =
            clusters != nullptr ? *static_cast<const uint32_t *>(array_get(clusters, i)) : static_cast<uint32_t>(i);
        if (!map->emplace(number, static_cast<uint32_t>(i % m)).second) {
            delete map;
            TL_ASSERT(false, "Duplicate cluster number");
        }
    }
    // Exclusive, so that no add, test or update is between looking up its partition and using the
    // bitmap when both are replaced.
    mutex_shared_lock(&filter->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (n > filter->capacity)
        filter->capacity = n;
    delete filter->map;
    filter->map = map;
    filter->partition_count = static_cast<uint32_t>(m);
    // The average share, rounded up. For 300 clusters of 100 chunklets: (30000 + 127) / 128 = 235
    // chunklets, so 7 * 235 = 1645 bits in (1645 + 63) / 64 = 26 words. An empty list gives m = 0,
    // and the test avoids dividing by it.
    const uint64_t per_partition = m == 0 ? 0 : (n * filter->chunklets_per_cluster + m - 1) / m;
    for (uint32_t i = 0; i < SQ_CHUNKLET_FILTER_PARTITIONS; ++i) {
        sq_chunklet_filter_partition_t &p = filter->partitions[i];
        // The swap gives the old storage back, which `clear` would not; partitions from m on stay
        // without bitmap memory.
        std::vector<uint64_t>().swap(p.bits);
        p.bit_count = 0;
        if (i < m) {
            p.bit_count = SQ_CHUNKLET_FILTER_BITS_PER_CHUNKLET * per_partition;
            p.bits.assign((p.bit_count + 63) / 64, 0);
        }
    }
    mutex_shared_unlock(&filter->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);

    // BLOBs being stored: what they recorded before the rebuild is in their lists;
    // what they record from now on the store path adds itself.
    errstack_t *error = nullptr;
    // The filter lock had to be released by now because each BLOB read takes it shared. The list
    // mutex is held over the whole walk, so no BLOB can leave the list while it is read; begin and
    // end calls wait meanwhile. After an error the remaining BLOBs are not read, so the filter may
    // lack their bits and must not decide holds.
    tl_mutex_lock(filter->partial_mutex);
    for (link_t *node = link_next(&filter->partial_blobs, &filter->partial_blobs); node != nullptr && error == nullptr;
         node = link_next(&filter->partial_blobs, node))
        error = sq_chunklet_filter_add_blob(filter, blob_of(node), log);
    tl_mutex_unlock(filter->partial_mutex);
    return error;
}

errstack_t *sq_chunklet_filter_add_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob, log_t *log) {
    sq_chunklet_filter_check(filter);
    shared_hold hold(filter);
    return add_blob_locked(filter, blob, log);
}

void sq_chunklet_filter_add_chunklet(sq_chunklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                                     uint32_t cluster) {
    sq_chunklet_filter_check(filter);
    TL_ASSERT(hash_width >= SQ_CHUNKLET_FILTER_MIN_HASH_WIDTH, "Hash width is too small.");
    shared_hold hold(filter);
    sq_chunklet_filter_partition_t *p = partition_of(filter, cluster);
    if (p == nullptr)
        return;
    tl_mutex_lock(p->mutex);
    set_bit(p, mark_of(cluster));
    set_hash(p, hash);
    tl_mutex_unlock(p->mutex);
}

bool sq_chunklet_filter_contains(sq_chunklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                                 uint32_t cluster) {
    sq_chunklet_filter_check(filter);
    TL_ASSERT(hash_width >= SQ_CHUNKLET_FILTER_MIN_HASH_WIDTH, "Hash width is too small.");
    shared_hold hold(filter);
    sq_chunklet_filter_partition_t *p = partition_of(filter, cluster);
    // Nothing is known about a cluster outside the batch, and the doubtful answer has to be "used"
    // so that nothing still needed is dropped.
    if (p == nullptr)
        return true;
    tl_mutex_lock(p->mutex);
    // The mark is tested first: when it is clear, no added BLOB uses the cluster, and hash bits
    // set by other clusters of the partition are not looked at.
    const bool found = test_bit(p, mark_of(cluster)) && test_hash(p, hash);
    tl_mutex_unlock(p->mutex);
    return found;
}

bool sq_chunklet_filter_has_cluster(sq_chunklet_filter_t *filter, uint32_t cluster) {
    return sq_chunklet_filter_get_partition(filter, cluster) != UINT32_MAX;
}

uint32_t sq_chunklet_filter_get_partition(sq_chunklet_filter_t *filter, uint32_t cluster) {
    sq_chunklet_filter_check(filter);
    shared_hold hold(filter);
    sq_chunklet_filter_partition_t *p = partition_of(filter, cluster);
    return p == nullptr ? UINT32_MAX : static_cast<uint32_t>(p - filter->partitions);
}

uint64_t sq_chunklet_filter_get_memory(sq_chunklet_filter_t *filter) {
    sq_chunklet_filter_check(filter);
    shared_hold hold(filter);
    uint64_t bytes = 0;
    // Bitmap sizes change only under the exclusive lock, so the partition mutexes are not needed
    // for reading them.
    for (const sq_chunklet_filter_partition_t &p : filter->partitions)
        bytes += p.bits.size() * sizeof(uint64_t);
    return bytes;
}

void sq_chunklet_filter_register_partial_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob) {
    sq_chunklet_filter_check(filter);
    link_t *link = sq_blob_get_filter_link(blob);
    tl_mutex_lock(filter->partial_mutex);
    // Inserting a link that is already in a ring would break that ring, hence the test under the
    // list mutex.
    TL_ASSERT(link_is_empty(link), "BLOB is already registered.");
    link_insert_before(&filter->partial_blobs, link);
    tl_mutex_unlock(filter->partial_mutex);
}

void sq_chunklet_filter_unregister_partial_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob) {
    sq_chunklet_filter_check(filter);
    link_t *link = sq_blob_get_filter_link(blob);
    tl_mutex_lock(filter->partial_mutex);
    if (!link_is_empty(link)) {
        link_remove(link);
        link_init(link);  // a node alone in its ring reads as not registered
    }
    tl_mutex_unlock(filter->partial_mutex);
}

uint64_t sq_chunklet_filter_get_partial_count(sq_chunklet_filter_t *filter) {
    sq_chunklet_filter_check(filter);
    tl_mutex_lock(filter->partial_mutex);
    const uint64_t count = link_count(&filter->partial_blobs) - 1;  // the head counts
    tl_mutex_unlock(filter->partial_mutex);
    return count;
}

void sq_chunklet_filter_begin_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob) {
    if (filter != nullptr)
        sq_chunklet_filter_register_partial_blob(filter, blob);
}

void sq_chunklet_filter_end_blob(sq_chunklet_filter_t *filter, sq_blob_t *blob) {
    if (filter != nullptr)
        sq_chunklet_filter_unregister_partial_blob(filter, blob);
}

void sq_chunklet_filter_add(sq_chunklet_filter_t *filter, const uint8_t *hash, uint64_t hash_width,
                            uint32_t cluster) {
    if (filter != nullptr)
        sq_chunklet_filter_add_chunklet(filter, hash, hash_width, cluster);
}

void sq_chunklet_filter_update_cluster(sq_chunklet_filter_t *filter, sq_cluster_t *cluster, log_t *log,
                                       sq_statistics_t *statistics, bool *changed, bool *reclaimable) {
    sq_chunklet_filter_check(filter);
    // The results are cleared before the lookup, so a cluster outside the batch reports neither a
    // change nor space to reclaim.
    if (changed != nullptr)
        *changed = false;
    if (reclaimable != nullptr)
        *reclaimable = false;
    shared_hold hold(filter);
    const uint32_t number = sq_cluster_get_number(cluster);
    sq_chunklet_filter_partition_t *p = partition_of(filter, number);
    if (p == nullptr)
        return;
    tl_mutex_lock(p->mutex);
    const bool marked = test_bit(p, mark_of(number));
    const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
    for (uint32_t row = 0; row < rows; ++row) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, row, &entry);
        // Any count other than 0 is a hold, so a row counted 3 that is still used keeps its 3 and
        // is not reported as changed.
        const bool held = sq_cluster_get_reference_count(cluster, row) != 0;
        bool used = marked && test_hash(p, entry.hash.bytes);
        if ((entry.flags & SQ_CHUNKLET_FLAG_COMPACTED) != 0)
            used = false;  // a placeholder has no data to keep
        const bool placeholder = (entry.flags & SQ_CHUNKLET_FLAG_COMPACTED) != 0;
        // This follows the filter's answer, not a change: a row that was already without a hold
        // before this call also makes the cluster reclaimable.
        if (!used && !placeholder && reclaimable != nullptr)
            *reclaimable = true;
        if (used == held || (!held && placeholder))
            continue;
        sq_cluster_set_reference_count(cluster, statistics, log, row, used ? 1 : 0);
        if (changed != nullptr)
            *changed = true;
    }
    tl_mutex_unlock(p->mutex);
}

errstack_t *sq_chunklet_filter_pass_t::apply(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics) {
    bool changed = false;
    bool reclaimable = false;
    sq_chunklet_filter_update_cluster(filter_, cluster, log, statistics, &changed, &reclaimable);
    // Results add up over calls: one changed or reclaimable cluster keeps its flag set for the
    // object's life, while the locals start fresh for each cluster.
    changed_ = changed_ || changed;
    reclaimable_ = reclaimable_ || reclaimable;
    return nullptr;
}
