/*
 * Computes a 16-bit Fletcher checksum over bytes that may arrive in pieces of any size. The
 * descriptor row hands out functions that share one 32-bit state passed in by the caller, so init
 * must run before the first block call. Retrieve only reads that state, which leaves it ready for
 * more data.
 */
#include "hash/sf_fletcher.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_fletcher";

namespace {

// State: s2 x 256 + s1, both reduced modulo 255.
void fletcher_init(void *state) { *static_cast<uint32_t *>(state) = 0; }

void fletcher_block(void *state, const void *data, uint64_t length) {
    auto *packed = static_cast<uint32_t *>(state);
    uint32_t s1 = *packed & 0xFF;
    uint32_t s2 = *packed >> 8;
    const auto *in = static_cast<const uint8_t *>(data);
    // 256 bytes cannot overflow the 32-bit sums, so they are reduced once per group.
    while (length != 0) {
        uint64_t group = length < 256 ? length : 256;
        // Starting from at most 254, a group of 256 bytes of value 255 brings s1 to 65,534 and s2
        // to 8,453,758, far below 2^32.
        for (uint64_t k = 0; k < group; ++k) {
            s1 += in[k];
            s2 += s1;
        }
        s1 %= 255;
        s2 %= 255;
        in += group;
        length -= group;
    }
    *packed = s2 * 256 + s1;
}

void fletcher_retrieve(const void *state, uint8_t *digest) {
    uint32_t packed = *static_cast<const uint32_t *>(state);
    uint32_t s1 = packed & 0xFF;
    uint32_t s2 = packed >> 8;
    // Chosen so that s1 + s2 + y is a multiple of 255; x then does the same for s1 + y. A
    // remainder of 0 gives 255, so neither byte is ever 0. The single byte 0x31 leaves both sums
    // at 49: y = 255 - 98 = 157, x = 255 - 206 = 49, digest 319D.
    uint32_t y = 255 - ((s1 + s2) % 255);
    uint32_t x = 255 - ((s1 + y) % 255);
    digest[0] = static_cast<uint8_t>(x);
    digest[1] = static_cast<uint8_t>(y);
}

const char *fletcher_answer(uint64_t test) {
    switch (test) {
    case 0: return "FFFF";
    case 1: return "319D";
    case 2: return "9408";
    case 3: return "2B3E";
    case 4: return "F53F";
    case 5: return "F50A";
    case 6: return "2C9D";
    case 7: return "99F8";
    case 8: return "3F1B";
    case 9: return "1E03";
    case 10: return "613D";
    case 11: return "4C8C";
    case 12: return "FCD8";
    case 13: return "90E4";
    case 14: return "A050";
    case 15: return "0CD3";
    case 16: return "E1A5";
    case 100: return "2DD2";
    case 101: return "7364";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 2, sizeof(uint32_t), "fle", "fle: Fletcher checksum (16-bits)",
    fletcher_init, nullptr, fletcher_block, fletcher_retrieve, fletcher_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_fletcher_descriptor() { return &kRow; }
