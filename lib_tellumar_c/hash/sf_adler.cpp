/*
 * Computes Adler-32 through zlib and offers it as one constant descriptor row. A caller runs the
 * row's initializer, then its block feeds, then retrieval; all that passes between them is a
 * single 32-bit running value in state the caller owns.
 */
#include "hash/sf_adler.h"

#include <zlib.h>

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_adler";

namespace {

// With a null buffer zlib returns its starting value, which is 1 and not 0, so a state that was
// fed nothing retrieves as 00 00 00 01.
void adler_init(void *state) { *static_cast<uint32_t *>(state) = static_cast<uint32_t>(adler32(0, nullptr, 0)); }

void adler_block(void *state, const void *data, uint64_t length) {
    // zlib answers a null buffer with 1, so an empty feed with null data would otherwise discard
    // the running sum.
    if (length == 0)
        return;
    auto *value = static_cast<uint32_t *>(state);
    // adler32_z takes a size_t length, so no feed needs splitting.
    *value = static_cast<uint32_t>(adler32_z(*value, static_cast<const Bytef *>(data), length));
}

void adler_retrieve(const void *state, uint8_t *digest) {
    uint32_t value = *static_cast<const uint32_t *>(state);
    // The shifts run 24, 16, 8, 0, so 0x024D0127 is written as 02 4D 01 27 on any byte order.
    for (int k = 0; k < 4; ++k)
        digest[k] = static_cast<uint8_t>(value >> (24 - 8 * k));
}

const char *adler_answer(uint64_t test) {
    switch (test) {
    case 0: return "00000001";
    case 1: return "00320032";
    case 2: return "00960064";
    case 3: return "012D0097";
    case 4: return "01F800CB";
    case 5: return "02F80100";
    case 6: return "042E0136";
    case 7: return "059B016D";
    case 8: return "074001A5";
    case 9: return "091E01DE";
    case 10: return "00620062";
    case 11: return "024D0127";
    case 12: return "90860B20";
    case 13: return "29750586";
    case 14: return "807416F9";
    case 15: return "8ADB150C";
    case 16: return "97B61069";
    case 100: return "486F7789";
    case 101: return "15D870F9";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 4, sizeof(uint32_t), "adler", "adler: Adler checksum (32-bits)",
    adler_init, nullptr, adler_block, adler_retrieve, adler_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_adler_descriptor() { return &kRow; }
