#include "text/tl_keysearch.h"

#include <immintrin.h>

#include <algorithm>

#include "base/assertion.h"
#include "base/tl_cpu_features.h"

static constexpr const char *AS_MODULE = "tl_keysearch";

namespace {

// Walks the trie from `position` to the haystack's end at most, ranking the needles
// of every state entered; returns the number ranked.
uwide walk(uwide *matches, const uwide *const *gotos, const uwide *const *outputs, const uint8_t *haystack,
           uwide position, uwide length) {
    uwide state = 0;
    uwide ranked = 0;
    for (uwide i = position; i < length; i++) {
        state = gotos[state][haystack[i]];
        if (state == TL_KEYSEARCH_NONE)
            break;
        const uwide *list = outputs[state];
        for (uwide k = 0; k < list[0]; k++)
            matches[list[1 + k]] = ranked++;
    }
    return ranked;
}

// A zero entry would stall the search; every move is at least one byte.
uwide step(const uwide *skip, uint8_t byte) { return std::max<uwide>(1, skip[byte]); }

}  // namespace

uwide tl_keysearch_forward(uwide *matches, uwide *match_count, uwide m, const uwide *skip, const uwide *const *gotos,
                           const uwide *const *outputs, const uint8_t *haystack, uwide length) {
    *match_count = 0;
    TL_ASSERT(m != 0, "The minimum trie needle length must not be zero.");
    if (m == 0)
        return TL_KEYSEARCH_NONE;
    const auto base = reinterpret_cast<uintptr_t>(haystack);
    TL_ASSERT(base + length >= base, "Invalid haystack length.");
    if (length < m || base + length < base)
        return TL_KEYSEARCH_NONE;
    const uwide *root = gotos[0];
    // The window [start, start + m) must lie wholly inside the haystack.
    for (uwide start = 0; start <= length - m; start += step(skip, haystack[start + m - 1])) {
        if (root[haystack[start]] == TL_KEYSEARCH_NONE)
            continue;
        const uwide ranked = walk(matches, gotos, outputs, haystack, start, length);
        if (ranked != 0) {
            *match_count = ranked;
            return start;
        }
    }
    return TL_KEYSEARCH_NONE;
}

void tl_keysearch_pairs_build(tl_keysearch_pairs_t *pairs, uwide m, const uwide *const *gotos) {
    std::fill(pairs->bits, pairs->bits + 1024, uint64_t{0});
    for (uint8_t *table : {pairs->first_low, pairs->first_high, pairs->second_low, pairs->second_high})
        std::fill(table, table + 16, uint8_t{0});
    for (uint8_t *table : {pairs->third_low, pairs->third_high})
        std::fill(table, table + 16, static_cast<uint8_t>(m >= 3 ? 0 : 0xff));
    unsigned bucket = 0;
    for (unsigned b0 = 0; b0 < 256; b0++) {
        const uwide state = gotos[0][b0];
        if (state == TL_KEYSEARCH_NONE)
            continue;
        const auto bit = static_cast<uint8_t>(1u << (bucket++ % 8));
        pairs->first_low[b0 & 15] |= bit;
        pairs->first_high[b0 >> 4] |= bit;
        for (unsigned b1 = 0; b1 < 256; b1++) {
            if (m >= 2 && gotos[state][b1] == TL_KEYSEARCH_NONE)
                continue;
            const unsigned key = b0 << 8 | b1;
            pairs->bits[key >> 6] |= uint64_t{1} << (key & 63);
            pairs->second_low[b1 & 15] |= bit;
            pairs->second_high[b1 >> 4] |= bit;
            if (m < 3)
                continue;
            const uwide second = gotos[state][b1];
            for (unsigned b2 = 0; b2 < 256; b2++) {
                if (gotos[second][b2] == TL_KEYSEARCH_NONE)
                    continue;
                pairs->third_low[b2 & 15] |= bit;
                pairs->third_high[b2 >> 4] |= bit;
            }
        }
    }
}

namespace {

// 1 when a needle may begin at haystack[p] (p + 1 must lie inside the haystack).
inline uint64_t may_begin(const tl_keysearch_pairs_t *pairs, const uint8_t *haystack, uwide p) {
    const unsigned key = unsigned{haystack[p]} << 8 | haystack[p + 1];
    return pairs->bits[key >> 6] >> (key & 63) & 1;
}

#define TL_KEYSEARCH_AVX2 __attribute__((target("avx2"), always_inline)) inline

// A 16-entry table in both halves of a vector (the byte shuffle looks up within each half).
TL_KEYSEARCH_AVX2 __m256i nibble_table(const uint8_t *t) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(t)));
}

// Per byte of v: the buckets both its nibbles allow.
TL_KEYSEARCH_AVX2 __m256i buckets(__m256i v, __m256i low, __m256i high) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
                            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// The positions of [*p, end) (32 at a time, while a byte past the last one can be read) at
// which the nibble buckets let a needle begin, confirmed by the pair bits and a walk in
// order: the first position where a needle begins, or none with *p left where the vector
// test stopped.
__attribute__((target("avx2"))) uwide first_vector(uwide *matches, uwide *match_count, const tl_keysearch_pairs_t *pairs,
                                                   const uwide *const *gotos, const uwide *const *outputs,
                                                   const uint8_t *haystack, uwide length, uwide end, uwide *p) {
    const __m256i first_low = nibble_table(pairs->first_low), first_high = nibble_table(pairs->first_high);
    const __m256i second_low = nibble_table(pairs->second_low), second_high = nibble_table(pairs->second_high);
    const __m256i third_low = nibble_table(pairs->third_low), third_high = nibble_table(pairs->third_high);
    const __m256i zero = _mm256_setzero_si256();
    uwide at = *p;
    // The third load reads up to at + 33, which must lie inside the haystack.
    for (; at + 32 <= end && at + 34 <= length; at += 32) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(haystack + at));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(haystack + at + 1));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(haystack + at + 2));
        const __m256i both =
            _mm256_and_si256(_mm256_and_si256(buckets(v0, first_low, first_high), buckets(v1, second_low, second_high)),
                             buckets(v2, third_low, third_high));
        auto hits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, zero)));
        while (hits != 0) {
            const uwide q = at + static_cast<uwide>(__builtin_ctz(hits));
            hits &= hits - 1;
            if (may_begin(pairs, haystack, q) == 0)
                continue;
            if (const uwide ranked = walk(matches, gotos, outputs, haystack, q, length); ranked != 0) {
                *match_count = ranked;
                return q;
            }
        }
    }
    *p = at;
    return TL_KEYSEARCH_NONE;
}

}  // namespace

uwide tl_keysearch_first(uwide *matches, uwide *match_count, uwide m, const tl_keysearch_pairs_t *pairs,
                         const uwide *const *gotos, const uwide *const *outputs, const uint8_t *haystack,
                         uwide length) {
    *match_count = 0;
    TL_ASSERT(m != 0, "The minimum trie needle length must not be zero.");
    if (m == 0)
        return TL_KEYSEARCH_NONE;
    const auto base = reinterpret_cast<uintptr_t>(haystack);
    TL_ASSERT(base + length >= base, "Invalid haystack length.");
    if (length < m || base + length < base)
        return TL_KEYSEARCH_NONE;
    // Windows start at 0 .. length - m; a pair is read at p < length - 1 only.
    const uwide windows = length - m + 1;
    const uwide paired = std::min(windows, length - 1);
    uwide p = 0;
    if ((tl_cpu_features() & TL_CPU_FEATURE_AVX2) != 0) {
        const uwide found = first_vector(matches, match_count, pairs, gotos, outputs, haystack, length, paired, &p);
        if (found != TL_KEYSEARCH_NONE)
            return found;
    }
    while (p < paired) {
        // Eight positions at a time while none may begin there: the common case.
        if (p + 8 <= paired &&
            (may_begin(pairs, haystack, p) | may_begin(pairs, haystack, p + 1) | may_begin(pairs, haystack, p + 2) |
             may_begin(pairs, haystack, p + 3) | may_begin(pairs, haystack, p + 4) |
             may_begin(pairs, haystack, p + 5) | may_begin(pairs, haystack, p + 6) |
             may_begin(pairs, haystack, p + 7)) == 0) {
            p += 8;
            continue;
        }
        if (may_begin(pairs, haystack, p) != 0) {
            const uwide ranked = walk(matches, gotos, outputs, haystack, p, length);
            if (ranked != 0) {
                *match_count = ranked;
                return p;
            }
        }
        p++;
    }
    // A one-byte needle may begin at the last byte, where no pair is read.
    for (; p < windows; p++) {
        if (gotos[0][haystack[p]] == TL_KEYSEARCH_NONE)
            continue;
        const uwide ranked = walk(matches, gotos, outputs, haystack, p, length);
        if (ranked != 0) {
            *match_count = ranked;
            return p;
        }
    }
    return TL_KEYSEARCH_NONE;
}

uwide tl_keysearch_backward(uwide *matches, uwide *match_count, uwide m, const uwide *skip, const uwide *const *gotos,
                            const uwide *const *outputs, const uint8_t *haystack, uwide start, uwide length) {
    *match_count = 0;
    TL_ASSERT(m != 0, "The minimum trie needle length must not be zero.");
    if (m == 0 || length < m)
        return TL_KEYSEARCH_NONE;
    uwide position = std::min(start, length - m);
    for (;;) {
        const uwide ranked = walk(matches, gotos, outputs, haystack, position, length);
        if (ranked != 0) {
            *match_count = ranked;
            return position;
        }
        const uwide back = step(skip, haystack[position]);
        if (back > position)
            return TL_KEYSEARCH_NONE;
        position -= back;
    }
}
