/*
 * Fills, orders and converts the records that say which chunklet goes to which destination. A
 * record starts without a row index; sorting then brings records of one cluster together, so that
 * the run length call can mark them off. The conversion copies the index into the request as its
 * row, so the index has to be looked up first. Pattern records take their bytes from the pattern
 * fill.
 */
#include "blob/sq_retrieve_chunklet.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "cluster/sq_cluster.h"

static constexpr const char *AS_MODULE = "sq_retrieve_chunklet";

namespace {

template <typename T>
int order(T a, T b) {
    // Comparing instead of subtracting keeps unsigned values in order: 0 minus 0xFFFFFFFF would
    // wrap to 1.
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

void sq_retrieve_chunklet_init(sq_retrieve_chunklet_t *record, sq_parsed_chunklet *parsed, void *destination,
                               uint64_t partial_hash, uint32_t cluster, uint32_t pattern, uint64_t length,
                               sq_chunklet_quarantine_t *quarantine) {
    TL_ASSERT(cluster == 0 || pattern == 0, "Chunklet must either be real data or a pattern, but not both.");
    record->cluster = cluster;
    record->pattern = pattern;
    record->partial_hash = partial_hash;
    record->index = SQ_RETRIEVE_CHUNKLET_NO_INDEX;
    record->destination = destination;
    record->length = length;
    record->parsed = parsed;
    record->quarantine = quarantine;
}

int sq_retrieve_chunklet_compare(const sq_retrieve_chunklet_t *a, const sq_retrieve_chunklet_t *b) {
    if (a->cluster != b->cluster)
        return order(a->cluster, b->cluster);
    // Only `a` is tested, so the records of one cluster must either all have an index or all lack
    // one, or the sort gets no consistent order.
    if (a->index == SQ_RETRIEVE_CHUNKLET_NO_INDEX)
        return order(a->partial_hash, b->partial_hash);
    return order(a->index, b->index);
}

void sq_retrieve_chunklet_sort(sq_retrieve_chunklet_t *records, uint64_t count) {
    std::sort(records, records + count, [](const sq_retrieve_chunklet_t &a, const sq_retrieve_chunklet_t &b) {
        return sq_retrieve_chunklet_compare(&a, &b) < 0;
    });
}

uint64_t sq_retrieve_chunklet_run_length(const sq_retrieve_chunklet_t *records, uint64_t count, uint64_t start) {
    uint64_t end = start;
    while (end < count && records[end].cluster == records[start].cluster)
        ++end;
    return end - start;
}

void sq_retrieve_chunklet_fill_pattern(void *destination, uint64_t length, uint32_t pattern) {
    auto *out = static_cast<uint8_t *>(destination);
    // Shifts fix the byte order on any host: pattern 0x04030201 over 6 bytes gives 01 02 03 04 01
    // 02.
    const uint8_t bytes[4] = {static_cast<uint8_t>(pattern), static_cast<uint8_t>(pattern >> 8),
                              static_cast<uint8_t>(pattern >> 16), static_cast<uint8_t>(pattern >> 24)};
    for (uint64_t i = 0; i < length; ++i)
        out[i] = bytes[i & 3];
}

void sq_retrieve_chunklet_to_extract_request(sq_cluster_read_request_t *request,
                                             const sq_retrieve_chunklet_t *record) {
    std::memset(request, 0, sizeof(*request));
    request->buffer = record->destination;
    request->capacity = record->length;
    request->row = record->index;
}
