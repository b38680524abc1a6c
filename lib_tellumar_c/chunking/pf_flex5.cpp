#include "chunking/pf_flex5.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_cpu_features.h"
#include "chunking/chunklet_parser.h"
#include "hash/sf_crc32.h"
#include "memory/mem_aligned.h"
#include "text/misc.h"

static constexpr const char *AS_MODULE = "pf_flex5";

namespace {

constexpr const char *FAMILY_NAME = "Flex5";
constexpr const char *DESCRIPTION = "High-speed parser with settable chunklet lengths";
constexpr const char *VERSION_NAMES[] = {"Flex5-CK", "Flex5-01", "Flex5-02", "Flex5-03"};

constexpr uint64_t DEFAULT_MINIMUM = 512;
constexpr uint64_t DEFAULT_EXPECTED = 2048;
constexpr uint64_t DEFAULT_MAXIMUM = 8192;

uint64_t text_answer(const char *text) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)); }

bool variant_valid(int variant) { return variant >= 0 && variant <= PF_FLEX5_03; }

bool variant_available(int variant) { return variant != PF_FLEX5_03; }

const char *version_name(int variant) {
    if (!variant_valid(variant)) {
        TL_FAIL("Flex5: Invalid implementation type %d", variant);
        return "Flex5-??";
    }
    return VERSION_NAMES[variant];
}

// The word loads below read bytes in memory order as a little-endian value.
static_assert(std::endian::native == std::endian::little);

inline uint32_t fold(uint32_t v, uint8_t byte) { return ((v << 1) + byte) & 0xFFFF; }

// First position q in [p, end) whose rolling value hits the table, else end.
uwide scan_bytes(const uint8_t *table, const uint8_t *data, uwide p, uwide end) {
    uint32_t v = pf_flex5_rolling_value(data, p);
    while (table[v] == 0 && p < end) {
        v = fold(v, data[p]);
        ++p;
    }
    TL_ASSERT(p <= end, "Result is too high.");
    return p;
}

// The same result, eight positions per step. The rolling value is kept unmasked: its
// low 16 bits are the 16-bit value (bytes shifted past bit 15 never come back), so
// each position costs one shift-and-add on the chain, and the mask is taken only for
// the table index, off the chain.
uwide scan_words(const uint8_t *table, const uint8_t *data, uwide p, uwide end) {
    uint32_t v = pf_flex5_rolling_value(data, p);
#define TL_FLEX5_POSITION(k)                  \
    if (table[v & 0xFFFF] != 0)               \
        return p + (k);                       \
    v = (v << 1) + data[p + (k)];
    while (end - p >= 8) {
        TL_FLEX5_POSITION(0)
        TL_FLEX5_POSITION(1)
        TL_FLEX5_POSITION(2)
        TL_FLEX5_POSITION(3)
        TL_FLEX5_POSITION(4)
        TL_FLEX5_POSITION(5)
        TL_FLEX5_POSITION(6)
        TL_FLEX5_POSITION(7)
        p += 8;
    }
#undef TL_FLEX5_POSITION
    while (table[v & 0xFFFF] == 0 && p < end) {
        v = (v << 1) + data[p];
        ++p;
    }
    TL_ASSERT(p <= end, "Result is too high.");
    return p;
}

// The table flags exactly the values v with v % modulus == 1, so for an odd modulus
// the lookup can be replaced by arithmetic: v % m == 1 exactly when v != 0 and
// (v - 1) * inverse(m) mod 2^16 <= 0xFFFF / m, multiplication by the inverse
// mapping the multiples of m below 2^16 onto 0 .. 0xFFFF / m.
struct Divisibility {
    uint16_t inverse;
    uint16_t limit;
};

bool arithmetic_test(uint64_t modulus) { return modulus >= 3 && modulus % 2 == 1 && modulus < PF_FLEX5_TABLE_SIZE; }

Divisibility divisibility(uint64_t modulus) {
    uint32_t inverse = static_cast<uint32_t>(modulus);  // right to 3 bits; each step doubles them
    for (int i = 0; i < 3; ++i)
        inverse *= 2 - static_cast<uint32_t>(modulus) * inverse;
    return {static_cast<uint16_t>(inverse), static_cast<uint16_t>(0xFFFF / modulus)};
}

#define TL_FLEX5_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// The 32 bytes at data + q - back as 16-bit lanes.
TL_FLEX5_AVX512 __m512i widened(const uint8_t *data, uwide q, uwide back) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + q - back)));
}

// a() below at the 32 positions starting at q: Horner over the eight bytes before each.
TL_FLEX5_AVX512 __m512i partial(const uint8_t *data, uwide q) {
    __m512i a = widened(data, q, 8);
    for (uwide back = 7; back >= 1; --back)
        a = _mm512_add_epi16(_mm512_add_epi16(a, a), widened(data, q, back));
    return a;
}

// The rolling value at 32 positions at once, one per 16-bit lane, with the
// arithmetic test in place of the table. The value at q is sum(data[q-1-j] << j)
// for j < 16, split as a(q) + (a(q-8) << 8) with a(q) the sum over j < 8. Returns
// the same position as `scan_words`, which finishes the last 31 positions or fewer.
__attribute__((target("avx512f,avx512bw"))) uwide scan_vectors(const uint8_t *table, uint64_t modulus,
                                                                 const uint8_t *data, uwide p, uwide end) {
    const Divisibility d = divisibility(modulus);
    const __m512i inverse = _mm512_set1_epi16(static_cast<short>(d.inverse));
    const __m512i limit = _mm512_set1_epi16(static_cast<short>(d.limit));
    const __m512i one = _mm512_set1_epi16(1);
    if (end - p < 32)
        return scan_words(table, data, p, end);
    // a() at p-32 .. p-1: the position is at least the minimum, past 40 bytes of data.
    __m512i previous = partial(data, p - 32);
    while (end - p >= 32) {
        const __m512i current = partial(data, p);
        // a() at p-8 .. p+23: the last two quadwords of `previous`, six of `current`
        // (the zero-masking form: the plain one trips a false uninitialised warning).
        const __m512i behind = _mm512_maskz_alignr_epi64(0xFF, current, previous, 6);
        const __m512i v = _mm512_add_epi16(current, _mm512_slli_epi16(behind, 8));
        const __m512i residue = _mm512_mullo_epi16(_mm512_sub_epi16(v, one), inverse);
        const __mmask32 hits = _mm512_mask_cmple_epu16_mask(_mm512_test_epi16_mask(v, v), residue, limit);
        if (hits != 0)
            return p + static_cast<uwide>(std::countr_zero(hits));
        previous = current;
        p += 32;
    }
    return scan_words(table, data, p, end);
}

#define TL_FLEX5_AVX2 __attribute__((target("avx2"), always_inline)) inline

TL_FLEX5_AVX2 __m256i widened_avx2(const uint8_t *data, uwide q, uwide back) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + q - back)));
}

TL_FLEX5_AVX2 __m256i partial_avx2(const uint8_t *data, uwide q) {
    __m256i a = widened_avx2(data, q, 8);
    for (uwide back = 7; back >= 1; --back)
        a = _mm256_add_epi16(_mm256_add_epi16(a, a), widened_avx2(data, q, back));
    return a;
}

// The same as `scan_vectors`, 16 positions per step: a(q-8) is exactly the upper
// half of the previous step's a() and the lower half of this one's.
__attribute__((target("avx2"))) uwide scan_vectors_avx2(const uint8_t *table, uint64_t modulus, const uint8_t *data,
                                                          uwide p, uwide end) {
    const Divisibility d = divisibility(modulus);
    const __m256i inverse = _mm256_set1_epi16(static_cast<short>(d.inverse));
    const __m256i limit = _mm256_set1_epi16(static_cast<short>(d.limit));
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    if (end - p < 16)
        return scan_words(table, data, p, end);
    __m256i previous = partial_avx2(data, p - 16);
    while (end - p >= 16) {
        const __m256i current = partial_avx2(data, p);
        const __m256i behind = _mm256_permute2x128_si256(previous, current, 0x21);
        const __m256i v = _mm256_add_epi16(current, _mm256_slli_epi16(behind, 8));
        const __m256i residue = _mm256_mullo_epi16(_mm256_sub_epi16(v, one), inverse);
        // residue <= limit, unsigned, where v != 0; two mask bits per lane.
        const __m256i within = _mm256_cmpeq_epi16(_mm256_max_epu16(residue, limit), limit);
        const __m256i hits = _mm256_andnot_si256(_mm256_cmpeq_epi16(v, zero), within);
        const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(hits));
        if (bits != 0)
            return p + static_cast<uwide>(std::countr_zero(bits)) / 2;
        previous = current;
        p += 16;
    }
    return scan_words(table, data, p, end);
}

// The fastest scan the processor allows (features as in tl_cpu_features_wide).
uwide scan_fastest(uint32_t features, const pf_flex5_state_t *state, const uint8_t *data, uwide p, uwide end) {
    if (!arithmetic_test(state->modulus))
        return scan_words(state->table, data, p, end);
    constexpr uint32_t avx512 = TL_CPU_FEATURE_AVX512F | TL_CPU_FEATURE_AVX512BW;
    if ((features & avx512) == avx512)
        return scan_vectors(state->table, state->modulus, data, p, end);
    if ((features & TL_CPU_FEATURE_AVX2) != 0)
        return scan_vectors_avx2(state->table, state->modulus, data, p, end);
    return scan_words(state->table, data, p, end);
}

uwide scan(int variant, const pf_flex5_state_t *state, const uint8_t *data, uwide p, uwide end) {
    const uint8_t *table = state->table;
    switch (variant) {
    case PF_FLEX5_CK: {
        uwide opt = scan_fastest(tl_cpu_features_wide(), state, data, p, end);
        uwide unopt = scan_bytes(table, data, p, end);
        TL_ASSERT(opt == unopt, "Optimised and non-optimised differ: unopt %llu, opt %llu",
                  static_cast<unsigned long long>(unopt), static_cast<unsigned long long>(opt));
        return opt;
    }
    case PF_FLEX5_01:
        return scan_bytes(table, data, p, end);
    case PF_FLEX5_02:
        return scan_fastest(tl_cpu_features_wide(), state, data, p, end);
    case PF_FLEX5_03:
        TL_FAIL("Flex5-03: Runtime support for this parser isn't available.");
        return end;
    default:
        TL_FAIL("Invalid Flex5 Implementation.");
        return end;
    }
}

uint64_t parse(int variant, pf_flex5_state_t *state, const uint8_t *data, uint64_t n) {
    if (!state->derived_valid)
        pf_flex5_derive(state);
    if (n <= state->minimum)
        return n;
    const uwide end = n < state->maximum ? n : state->maximum;
    uwide p = state->minimum;
    uwide q;
    for (;;) {
        q = scan(variant, state, data, p, end);
        if (q >= end || state->divisor < 2)
            break;
        uint32_t crc = sf_crc32_compute(data + q - PF_FLEX5_WINDOW, PF_FLEX5_WINDOW);
        if (crc % state->divisor == 1)
            break;
        p = q + 1;
        if (p >= end) {
            q = end;
            break;
        }
    }
    TL_ASSERT(q > 0, "p <= p_block.");
    TL_ASSERT(q <= end, "p > p_post.");
    TL_ASSERT(q >= state->minimum, "Min.");
    TL_ASSERT(q <= end, "Max.");
    return q;
}

pf_flex5_state_t *needed(void *state, int32_t operation) {
    TL_ASSERT(state != nullptr, "p_context can not be NULL for operation %d", operation);
    return static_cast<pf_flex5_state_t *>(state);
}

void initialise(int variant, pf_flex5_state_t *state) {
    if (!variant_valid(variant)) {
        TL_FAIL("Invalid parser implementation %d.", variant);
        return;
    }
    TL_ASSERT(variant_available(variant), "%s: Runtime support for this parser isn't available.",
              VERSION_NAMES[variant]);
    state->derived_valid = 0;
    state->minimum = DEFAULT_MINIMUM;
    state->expected = DEFAULT_EXPECTED;
    state->maximum = DEFAULT_MAXIMUM;
    state->modulus = 0;
    state->divisor = 0;
    // Built at the first parse; aligned to its size so it sits in whole pages.
    state->table = static_cast<uint8_t *>(mem_aligned_alloc(PF_FLEX5_TABLE_SIZE, PF_FLEX5_TABLE_SIZE));
}

}  // namespace

uwide pf_flex5_scan_for(uint32_t features, pf_flex5_state_t *state, const uint8_t *data, uwide p, uwide end) {
    if (!state->derived_valid)
        pf_flex5_derive(state);
    TL_ASSERT(p >= state->minimum && p <= end, "Scan range.");
    return scan_fastest(features, state, data, p, end);
}

uint16_t pf_flex5_rolling_value(const uint8_t *data, uwide position) {
    uint32_t v = 0;
    for (uwide i = position - PF_FLEX5_WINDOW; i < position; ++i)
        v = fold(v, data[i]);
    return static_cast<uint16_t>(v);
}

void pf_flex5_derive(pf_flex5_state_t *state) {
    TL_ASSERT(state->minimum >= 64, "Min.");
    TL_ASSERT(state->minimum > PF_FLEX5_WINDOW, "Min2.");
    TL_ASSERT(state->maximum <= PF_FLEX5_MAXIMUM_LIMIT, "Max.");
    TL_ASSERT(state->minimum < state->maximum, "MM.");
    uint64_t prime = chunklet_boundary_modulus(state->minimum, state->expected, state->maximum);
    // Exact arithmetic: P x 1000 must not wrap for a huge expected length.
    unsigned __int128 c = static_cast<unsigned __int128>(prime) * 1000;
    unsigned __int128 d = (c / PF_FLEX5_MODULUS_CAP + 999) / 1000;
    // A prime below 5 would give a divisor of 0; no second stage is what it means.
    if (d == 0)
        d = 1;
    unsigned __int128 e = (c / d + 500) / 1000;
    TL_ASSERT(e <= UINT32_MAX, "Stage 1 mean.");
    TL_ASSERT(d <= UINT32_MAX, "Stage 2 mean.");
    uint64_t modulus = misc_find_nearest_prime(static_cast<uint64_t>(e));
    if (modulus > PF_FLEX5_MODULUS_CAP)
        modulus = PF_FLEX5_MODULUS_CAP;
    state->modulus = modulus;
    state->divisor = static_cast<uint64_t>(d);
    // Entry i is set when i % modulus == 1: entries 1, 1 + modulus, ... A modulus of 0
    // (expected length 0) marks no position, as a modulus of 1 does. Stepping instead of
    // dividing per entry: a parser is made per stored BLOB, and the 65,536 divisions were
    // most of a small BLOB's parse.
    std::memset(state->table, 0, PF_FLEX5_TABLE_SIZE);
    if (modulus >= 2)
        for (uwide i = 1; i < PF_FLEX5_TABLE_SIZE; i += modulus)
            state->table[i] = 1;
    state->derived_valid = 1;
}

uint64_t pf_flex5(int variant, int32_t operation, void *state, void *context, uint64_t argument) {
    if (operation == CHUNKLET_PARSER_OP_INITIALISE) {
        initialise(variant, needed(state, operation));
        return 0;
    }
    const char *version = version_name(variant);
    switch (operation) {
    case CHUNKLET_PARSER_OP_IDENTITY:
        return CHUNKLET_PARSER_IDENTITY;
    case CHUNKLET_PARSER_OP_NAME:
        return text_answer(FAMILY_NAME);
    case CHUNKLET_PARSER_OP_VERSION:
        return text_answer(version);
    case CHUNKLET_PARSER_OP_DESCRIPTION:
        return text_answer(DESCRIPTION);
    case CHUNKLET_PARSER_OP_AVAILABLE:
        return variant_available(variant) ? 1 : 0;
    case CHUNKLET_PARSER_OP_STATE_SIZE:
        return sizeof(pf_flex5_state_t);
    case CHUNKLET_PARSER_OP_DEINITIALISE: {
        pf_flex5_state_t *s = needed(state, operation);
        mem_aligned_free(s->table);
        s->table = nullptr;
        s->derived_valid = 0;
        return 0;
    }
    case CHUNKLET_PARSER_OP_GET_MINIMUM:
    case CHUNKLET_PARSER_OP_GET_EXPECTED:
    case CHUNKLET_PARSER_OP_GET_MAXIMUM:
    case CHUNKLET_PARSER_OP_SET_MINIMUM:
    case CHUNKLET_PARSER_OP_SET_EXPECTED:
    case CHUNKLET_PARSER_OP_SET_MAXIMUM: {
        pf_flex5_state_t *s = needed(state, operation);
        return chunklet_parser_length_operation(operation, *s, argument, s->derived_valid);
    }
    case CHUNKLET_PARSER_OP_PARSE:
        return parse(variant, needed(state, operation), static_cast<const uint8_t *>(context), argument);
    default:
        TL_FAIL("%s: Unknown operation argument.", version);
        return 0;
    }
}

uint64_t pf_flex5_ck(int32_t operation, void *state, void *context, uint64_t argument) {
    return pf_flex5(PF_FLEX5_CK, operation, state, context, argument);
}

uint64_t pf_flex5_01(int32_t operation, void *state, void *context, uint64_t argument) {
    return pf_flex5(PF_FLEX5_01, operation, state, context, argument);
}

uint64_t pf_flex5_02(int32_t operation, void *state, void *context, uint64_t argument) {
    return pf_flex5(PF_FLEX5_02, operation, state, context, argument);
}

uint64_t pf_flex5_03(int32_t operation, void *state, void *context, uint64_t argument) {
    return pf_flex5(PF_FLEX5_03, operation, state, context, argument);
}
