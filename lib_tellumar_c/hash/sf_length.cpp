/*
 * Counts the bytes of a stream and delivers the count as the digest, ignoring what the bytes are.
 * The state is a single 64-bit counter that init clears, each block call raises and retrieve
 * writes out without changing it.
 */
#include "hash/sf_length.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_length";

namespace {

void length_init(void *state) { *static_cast<uint64_t *>(state) = 0; }

void length_block(void *state, const void *, uint64_t length) {
    auto *count = static_cast<uint64_t *>(state);
    // Compared by subtraction, because *count + length could itself wrap and look small. On
    // failure the counter keeps its old value; a total of exactly 2^64 - 1 is still accepted.
    if (length > UINT64_MAX - *count) {
        TL_FAIL("Data stream is too long.");
        return;
    }
    *count += length;
}

void length_retrieve(const void *state, uint8_t *digest) {
    uint64_t count = *static_cast<const uint64_t *>(state);
    // The shift falls from 56 to 0, so the order does not depend on the host. A count of 1,000,000
    // (0x0F4240) puts 0F, 42 and 40 in the last three bytes.
    for (int k = 0; k < 8; ++k)
        digest[k] = static_cast<uint8_t>(count >> (56 - 8 * k));
}

const char *length_answer(uint64_t test) {
    switch (test) {
    case 0: return "0000000000000000";
    case 1: return "0000000000000001";
    case 2: return "0000000000000002";
    case 3: return "0000000000000003";
    case 4: return "0000000000000004";
    case 5: return "0000000000000005";
    case 6: return "0000000000000006";
    case 7: return "0000000000000007";
    case 8: return "0000000000000008";
    case 9: return "0000000000000009";
    case 10: return "0000000000000001";
    case 11: return "0000000000000003";
    case 12: return "000000000000001A";
    case 13: return "000000000000000E";
    case 14: return "0000000000000038";
    case 15: return "000000000000003E";
    case 16: return "0000000000000050";
    case 100: return "0000000000100000";
    case 101: return "00000000000F4240";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 8, sizeof(uint64_t), "len", "len: Length signature (number of bytes).",
    length_init, nullptr, length_block, length_retrieve, length_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_length_descriptor() { return &kRow; }
