/*
 * Compares needles directly with the haystack at one position after another, with no tables or
 * other preparation beyond copying the needles. Positions form the outer loop and needle numbers
 * the inner one, so matches come out in the required order without sorting. Zero-length needles
 * are looked for before the positions are scanned.
 */
#include "text/tl_scanner_linear.h"

#include <algorithm>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_scanner_linear";

struct tl_scanner_linear_t {
    block_t *needles;  // each owns a copy of the caller's bytes
    uwide count;
};

namespace {

bool matches_at(const block_t &needle, const uint8_t *haystack, uwide position, uwide limit) {
    // `position` must not exceed `limit`, or the subtraction wraps around and the length test lets
    // an overlong needle through. A zero-length needle agrees at any such position.
    return needle.length <= limit - position &&
           std::equal(needle.address, needle.address + needle.length, haystack + position);
}

// The lowest-numbered zero-length needle, or count.
uwide first_empty(const tl_scanner_linear_t *linear) {
    for (uwide i = 0; i < linear->count; i++)
        if (linear->needles[i].length == 0)
            return i;
    return linear->count;
}

}  // namespace

tl_scanner_linear_t *tl_scanner_linear_create(const block_t *needles, uwide count) {
    TL_ASSERT(count != 0, "tl_scanner_linear_create: No needles specified.");
    TL_ASSERT(needles != nullptr, "tl_scanner_linear_create: NULL needles specified.");
    auto *linear = static_cast<tl_scanner_linear_t *>(mem_alloc(sizeof(tl_scanner_linear_t)));
    // Without an array the count becomes 0, so later loops do not read needles that were never
    // copied.
    linear->count = needles == nullptr ? 0 : count;
    linear->needles = static_cast<block_t *>(mem_alloc(sizeof(block_t) * std::max<uwide>(linear->count, 1)));
    for (uwide i = 0; i < linear->count; i++) {
        // A zero-length needle keeps this empty block; the others get their own copy.
        linear->needles[i] = {nullptr, 0};
        if (needles[i].length != 0) {
            block_alloc(&linear->needles[i], needles[i].length);
            block_mem_copy(linear->needles[i].address, needles[i].address, needles[i].length);
        }
    }
    return linear;
}

void tl_scanner_linear_destroy(tl_scanner_linear_t *linear) {
    for (uwide i = 0; i < linear->count; i++)
        block_free_data(&linear->needles[i]);
    mem_free(linear->needles);
    mem_free(linear);
}

bool tl_scanner_linear_find_one(const tl_scanner_linear_t *linear, const block_t *haystack, uwide end, uwide start,
                                tl_scanner_match_t *match) {
    const uwide empty = first_empty(linear);
    if (empty < linear->count) {
        *match = {start, empty};
        return true;
    }
    // The first agreement found is the answer: no earlier position matched, and no lower-numbered
    // needle matched here.
    for (uwide p = start; p < end; p++)
        for (uwide i = 0; i < linear->count; i++)
            if (matches_at(linear->needles[i], haystack->address, p, end)) {
                *match = {p, i};
                return true;
            }
    return false;
}

void tl_scanner_linear_find_all(const tl_scanner_linear_t *linear, const block_t *haystack, uwide end, uwide start,
                                array_t *matches) {
    for (uwide i = 0; i < linear->count; i++)
        if (linear->needles[i].length == 0) {
            tl_scanner_match_t m{start, i};
            array_append(matches, &m);
        }
    // Zero-length needles are left out here because they would agree at each position and be
    // reported again and again.
    for (uwide p = start; p < end; p++)
        for (uwide i = 0; i < linear->count; i++)
            if (linear->needles[i].length != 0 && matches_at(linear->needles[i], haystack->address, p, end)) {
                tl_scanner_match_t m{p, i};
                array_append(matches, &m);
            }
}

bool tl_scanner_linear_find_one_bytes(const tl_scanner_linear_t *linear, const uint8_t *data, uwide length,
                                      uwide start, tl_scanner_match_t *match) {
    const uwide empty = first_empty(linear);
    if (empty < linear->count) {
        *match = {start, empty};
        return true;
    }
    // Runs from min(start, length) down to 0. With start = length = 5, p is first 5, which the p <
    // length test skips before the subtraction in `matches_at`, and then 4.
    for (uwide p = std::min(start, length) + 1; p-- > 0;)
        for (uwide i = 0; i < linear->count; i++)
            if (p < length && matches_at(linear->needles[i], data, p, length)) {
                *match = {p, i};
                return true;
            }
    return false;
}
