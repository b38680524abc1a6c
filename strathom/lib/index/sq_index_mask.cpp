/*
 * Computes cycle prefixes and the tree's split limit by bit arithmetic alone.
 */
#include "index/sq_index_mask.h"

#include <bit>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_index_mask";

uint64_t sq_index_mask_prefix(uint64_t hash, uint32_t bits) {
    TL_ASSERT(bits <= SQ_INDEX_MASK_MAX_BITS, "Hash mask bit count too high.");
    // Zero bits would shift by 64 below, which is undefined.
    if (bits == 0)
        return 0;
    if (bits > SQ_INDEX_MASK_MAX_BITS)
        bits = SQ_INDEX_MASK_MAX_BITS;
    return hash & ~((1ULL << (64 - bits)) - 1);
}

uint32_t sq_index_mask_depth_limit(uint64_t frequency_mask) {
    // A mask of 7 gives 32 - 3 = 29.
    return 32 - static_cast<uint32_t>(std::popcount(frequency_mask & 0xFF));
}
