/*
 * Adds up the fed bytes in one 32-bit word and prints its low end as the digest. The three rows
 * share the initialiser and the summing; they differ in how many bytes the retrieval template
 * writes and which column of the answer table they use. A single 32-bit sum serves the narrower
 * widths because 2^8 and 2^16 divide 2^32, so wrapping never disturbs their bytes.
 */
#include "hash/sf_sum.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_sum";

namespace {

void sum_init(void *state) { *static_cast<uint32_t *>(state) = 0; }

void sum_block(void *state, const void *data, uint64_t length) {
    const auto *in = static_cast<const uint8_t *>(data);
    uint32_t sum = *static_cast<uint32_t *>(state);
    for (uint64_t k = 0; k < length; ++k)
        sum += in[k];  // modulo 2^32
    *static_cast<uint32_t *>(state) = sum;
}

// The low `width` bytes of the sum, most significant first.
template <int width>
void sum_retrieve(const void *state, uint8_t *digest) {
    uint32_t sum = *static_cast<const uint32_t *>(state);
    // For a sum of 0x0135 and width 2, the shifts are 8 and 0 and give 01 35; width 1 has the
    // single shift 0 and gives 35.
    for (int k = 0; k < width; ++k)
        digest[k] = static_cast<uint8_t>(sum >> (8 * (width - 1 - k)));
}

// Rows: 0 sum1, 1 sum2, 2 sum4; tests 0 to 16, then 100 and 101.
const char *answer_of(int row, uint64_t test) {
    // The columns are truncations of one sum: test 6 adds 0x31 to 0x36, which is 0x135.
    static constexpr const char *kTable[][3] = {
        {"00", "0000", "00000000"}, {"31", "0031", "00000031"}, {"63", "0063", "00000063"},
        {"96", "0096", "00000096"}, {"CA", "00CA", "000000CA"}, {"FF", "00FF", "000000FF"},
        {"35", "0135", "00000135"}, {"6C", "016C", "0000016C"}, {"A4", "01A4", "000001A4"},
        {"DD", "01DD", "000001DD"}, {"61", "0061", "00000061"}, {"26", "0126", "00000126"},
        {"1F", "0B1F", "00000B1F"}, {"85", "0585", "00000585"}, {"F8", "16F8", "000016F8"},
        {"0B", "150B", "0000150B"}, {"68", "1068", "00001068"}, {"00", "0000", "07F80000"},
        {"40", "1A40", "05C81A40"},
    };
    if (test <= 16)
        return kTable[test][row];
    // Tests 100 and 101 sit right after test 16, at indexes 17 and 18.
    if (test == 100 || test == 101)
        return kTable[test - 100 + 17][row];
    TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
    return nullptr;
}

const char *sum1_answer(uint64_t test) { return answer_of(0, test); }
const char *sum2_answer(uint64_t test) { return answer_of(1, test); }
const char *sum4_answer(uint64_t test) { return answer_of(2, test); }

// The order must match the indexes in `sf_sum_descriptor`.
constexpr sg_descriptor kRows[3] = {
    {SG_DESCRIPTOR_MAGIC1, 1, sizeof(uint32_t), "sum1", "sum1: Sum of bytes mod 2^8.", sum_init, nullptr, sum_block,
     sum_retrieve<1>, sum1_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2},
    {SG_DESCRIPTOR_MAGIC1, 2, sizeof(uint32_t), "sum2", "sum2: Sum of bytes mod 2^16.", sum_init, nullptr, sum_block,
     sum_retrieve<2>, sum2_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2},
    {SG_DESCRIPTOR_MAGIC1, 4, sizeof(uint32_t), "sum4", "sum4: Sum of bytes mod 2^32.", sum_init, nullptr, sum_block,
     sum_retrieve<4>, sum4_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2},
};

}  // namespace

const sg_descriptor *sf_sum_descriptor(int type) {
    switch (type) {
    case SG_SUM1: return &kRows[0];
    case SG_SUM2: return &kRows[1];
    case SG_SUM4: return &kRows[2];
    default:
        TL_FAIL("Invalid case %d.", type);
        return nullptr;
    }
}
