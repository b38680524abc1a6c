/*
 * Decides whether two chunklet references stand for the same chunklet, first by comparing the
 * references themselves and then by what their clusters hold. sq_compare_chunklets picks the data
 * or the hash path; each path finishes reading side a before it touches side b, through
 * with_chunklet, which brackets the work on a row with a check-out and a check-in. Bytes or hashes
 * are copied into the path's own buffers, so the two clusters need not be held together. Past the
 * shortcut for equal references, the result is written once both reads have succeeded.
 */
#include "blob/sq_compare_chunklets.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "chunking/sq_chunklet_hash.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_view.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_compare_chunklets";

namespace {

// The code 6 is set once, by es_create; the two pushes add text. read_data and read_hash pass
// different reference texts, so an error shows which path met the missing chunklet.
errstack_t *missing(const char *reference, uint32_t cluster, uint64_t partial) {
    errstack_t *error = es_create(6, "%s", reference);
    es_push(error, "Cluster %u does not contain chunklet with partial hash %llx.", cluster,
            static_cast<unsigned long long>(partial));
    es_push(error, "BLOB or chunklet data is missing or corrupt.");
    return error;
}

// Checks `number` out with `flags`, finds the row of `partial` and hands the cluster
// and row to `use`; the cluster is checked in again in every case, the first error kept.
template <typename Use>
errstack_t *with_chunklet(sq_cluster_view_t *view, log_t *log, uint32_t number, uint64_t partial, uint32_t flags,
                          const char *reference, Use use) {
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, number, flags, &cluster);
    if (error != nullptr)
        return error;
    const uint32_t row = sq_cluster_find_partial_hash(cluster, partial);
    if (row == SQ_CLUSTER_NOT_FOUND)
        error = missing(reference, number, partial);
    else
        error = use(cluster, row);
    // The row is an index into this cluster, so `use` has to be done with it before this check-in.
    // The flags are 0 since a comparison changes nothing that would have to be written back.
    return es_keep_first(error, sq_cluster_view_check_in(view, log, cluster, 0));
}

errstack_t *read_data(sq_cluster_view_t *view, log_t *log, uint32_t number, uint64_t partial, rope_t *rope) {
    TL_ASSERT(rope_get_length(rope) == 0, "Rope is not empty.");
    // COMPLETE is asked for because the chunklet's bytes are read here; read_hash passes 0, as it
    // needs the entry alone.
    return with_chunklet(view, log, number, partial, SQ_CLUSTER_CACHE_COMPLETE, "Internal reference #3EDE42C1.",
                         [&](sq_cluster_t *cluster, uint32_t row) {
                             sq_cluster_chunklet_entry_t entry{};
                             sq_cluster_get_chunklet(cluster, row, &entry);
                             // The rope is sized before the read so that its buffer can take
                             // input_length bytes.
                             rope_set_length(rope, entry.input_length);
                             return sq_cluster_get_chunklet_data(cluster, log, nullptr, row, rope_get_data(rope),
                                                                 entry.input_length);
                         });
}

errstack_t *read_hash(sq_cluster_view_t *view, log_t *log, uint32_t number, uint64_t partial, uint8_t *hash,
                      uint64_t width) {
    return with_chunklet(view, log, number, partial, 0, "Internal reference #62649B2E.",
                         [&](sq_cluster_t *cluster, uint32_t row) -> errstack_t * {
                             sq_cluster_chunklet_entry_t entry{};
                             sq_cluster_get_chunklet(cluster, row, &entry);
                             memcpy(hash, sq_chunklet_hash_bytes(&entry.hash), width);
                             return nullptr;
                         });
}

errstack_t *compare_chunklet_data(sq_cluster_view_t *view, log_t *log, uint32_t cluster_a, uint64_t partial_a,
                                  uint32_t cluster_b, uint64_t partial_b, bool *equal) {
    rope_t *a = rope_create(nullptr);
    rope_t *b = rope_create(nullptr);
    errstack_t *error = read_data(view, log, cluster_a, partial_a, a);
    if (error == nullptr)
        error = read_data(view, log, cluster_b, partial_b, b);
    // Lengths are compared first: 4096 against 4000 bytes is already unequal, and a memcmp over
    // 4096 would run past the shorter rope.
    if (error == nullptr) {
        TL_ASSERT(rope_get_data(a) != nullptr && rope_get_data(b) != nullptr,
                  "sq_compare_chunklets.compare_chunklet_data: Missing chunklets.");
        *equal = rope_get_length(a) == rope_get_length(b) &&
                 memcmp(rope_get_data(a), rope_get_data(b), rope_get_length(a)) == 0;
    }
    rope_destroy(a);
    rope_destroy(b);
    return error;
}

errstack_t *compare_chunklet_hashes(int signature_type, sq_cluster_view_t *view, log_t *log, uint32_t cluster_a,
                                    uint64_t partial_a, uint32_t cluster_b, uint64_t partial_b, bool *equal) {
    // Both buffers have this width and read_hash copies as many bytes from the entry, so
    // `signature_type` must fit the hashes kept in the clusters.
    const uint64_t width = sg_width_of_type(signature_type);
    auto *a = static_cast<uint8_t *>(mem_alloc(width));
    auto *b = static_cast<uint8_t *>(mem_alloc(width));
    errstack_t *error = read_hash(view, log, cluster_a, partial_a, a, width);
    if (error == nullptr)
        error = read_hash(view, log, cluster_b, partial_b, b, width);
    if (error == nullptr)
        *equal = memcmp(a, b, width) == 0;
    mem_free(a);
    mem_free(b);
    return error;
}

}  // namespace

errstack_t *sq_compare_chunklets(int signature_type, sq_cluster_view_t *view, log_t *log, bool compare_data,
                                 uint32_t cluster_a, uint64_t partial_a, uint32_t cluster_b, uint64_t partial_b,
                                 bool *equal) {
    TL_ASSERT(equal != nullptr, "Parameter is NULL.");
    *equal = false;
    // Equal references are answered without reading a cluster, so cluster 7 with hash 0xAB against
    // itself is equal even when cluster 7 does not hold that hash.
    if (cluster_a == cluster_b && partial_a == partial_b) {
        *equal = true;
        return nullptr;
    }
    if (compare_data)
        return compare_chunklet_data(view, log, cluster_a, partial_a, cluster_b, partial_b, equal);
    return compare_chunklet_hashes(signature_type, view, log, cluster_a, partial_a, cluster_b, partial_b, equal);
}
