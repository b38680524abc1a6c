/*
 * Keeps a 16-bit checksum in a 32-bit state, tripling it and adding for each byte, so unlike a
 * plain sum it depends on byte order.
 */
#include "hash/sf_tq1.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_tq1";

namespace {

void tq1_init(void *state) { *static_cast<uint32_t *>(state) = 0; }

void tq1_block(void *state, const void *data, uint64_t length) {
    auto *h = static_cast<uint32_t *>(state);
    const auto *in = static_cast<const uint8_t *>(data);
    uint32_t value = *h;
    // The added 1 makes zero bytes count: from 0, a zero byte gives 1. Bytes 31 32 give 0x31 + 1 =
    // 0x32, then 0x96 + 0x32 + 1 = 0xC9, the answer of test 2. Masking at each step keeps the
    // product far below 2^32.
    for (uint64_t k = 0; k < length; ++k)
        value = (value * 3 + in[k] + 1) & 0xFFFF;
    *h = value;
}

void tq1_retrieve(const void *state, uint8_t *digest) {
    uint32_t h = *static_cast<const uint32_t *>(state);
    // High byte first, whatever the machine's byte order; the mask left nothing above these two
    // bytes.
    digest[0] = static_cast<uint8_t>(h >> 8);
    digest[1] = static_cast<uint8_t>(h);
}

const char *tq1_answer(uint64_t test) {
    switch (test) {
    case 0: return "0000";
    case 1: return "0032";
    case 2: return "00C9";
    case 3: return "028F";
    case 4: return "07E2";
    case 5: return "17DC";
    case 6: return "47CB";
    case 7: return "D799";
    case 8: return "8704";
    case 9: return "9546";
    case 10: return "0062";
    case 11: return "04FF";
    case 12: return "1B55";
    case 13: return "6871";
    case 14: return "7E74";
    case 15: return "FDBB";
    case 16: return "5D38";
    case 100: return "0000";
    case 101: return "9500";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 2, sizeof(uint32_t), "chktq1", "chktq1: Triple-and-add 16-bit checksum algorithm one.",
    tq1_init, nullptr, tq1_block, tq1_retrieve, tq1_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_tq1_descriptor() { return &kRow; }
