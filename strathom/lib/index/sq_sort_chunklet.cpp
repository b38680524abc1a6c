/*
 * Fills chunklet sort records, sizes batches of them and sorts arrays of them in place by four
 * different keys. Each public sort passes its own comparison to one shared helper, which checks
 * the element size and runs `std::sort`. That sort is not stable, so records with equal keys end
 * up in no particular order.
 */
#include "index/sq_sort_chunklet.h"

#include <algorithm>
#include <tuple>

#include "base/assertion.h"
#include "containers/array.h"

static constexpr const char *AS_MODULE = "sq_sort_chunklet";

namespace {

template <typename Less>
void sort(array_t *records, Less less) {
    // The pointer arithmetic below steps by 32 bytes, so another element size would mix bytes of
    // neighbouring elements.
    TL_ASSERT(array_element_size(records) == sizeof(sq_sort_chunklet_t), "Invalid array size.");
    auto *first = static_cast<sq_sort_chunklet_t *>(array_data(records));
    std::sort(first, first + array_get_length(records), less);
}

}  // namespace

void sq_sort_chunklet_init(sq_sort_chunklet_t *record, uint32_t cluster, uint64_t partial_hash, uint32_t header_slot,
                           uint64_t position) {
    record->partial_hash = partial_hash;
    record->cluster = cluster;
    record->header_slot = header_slot;
    record->order_key = 0;
    record->position = position;
}

uint64_t sq_sort_chunklet_batch_size(uint64_t count, uint64_t buffer_size) {
    // A buffer of 100 bytes gives 100 / 32 = 3 records, one of 20 bytes is raised from 0 to 1, and
    // a count of 0 gives 0.
    return std::min(count, std::max<uint64_t>(buffer_size / sizeof(sq_sort_chunklet_t), 1));
}

void sq_sort_chunklets_by_slot_cluster_hash(array_t *records) {
    sort(records, [](const sq_sort_chunklet_t &a, const sq_sort_chunklet_t &b) {
        return std::tie(a.header_slot, a.cluster, a.partial_hash) < std::tie(b.header_slot, b.cluster, b.partial_hash);
    });
}

void sq_sort_chunklets_by_slot_position(array_t *records) {
    sort(records, [](const sq_sort_chunklet_t &a, const sq_sort_chunklet_t &b) {
        return std::tie(a.header_slot, a.position) < std::tie(b.header_slot, b.position);
    });
}

void sq_sort_chunklets_by_position(array_t *records) {
    sort(records, [](const sq_sort_chunklet_t &a, const sq_sort_chunklet_t &b) { return a.position < b.position; });
}

void sq_sort_chunklets_by_order_key_descending(array_t *records) {
    sort(records,
         [](const sq_sort_chunklet_t &a, const sq_sort_chunklet_t &b) { return a.order_key > b.order_key; });
}
