/*
 * Adds up the input as big-endian 16-bit words in one's-complement arithmetic and delivers the
 * complement of the sum. The state passed between the functions holds the folded sum and the byte
 * position, so the way a stream is cut into block calls does not change the digest. Init must come
 * first; retrieve leaves the state as it was.
 */
#include "hash/sf_ipc.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_ipc";

namespace {

struct ipc_state_t {
    uint8_t position;  // bytes since the reset, modulo 256; only the parity matters
    uint32_t sum;      // 16-bit one's-complement sum
};

void ipc_init(void *state) { *static_cast<ipc_state_t *>(state) = {0, 0}; }

void ipc_block(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<ipc_state_t *>(state);
    const auto *in = static_cast<const uint8_t *>(data);
    // After a call of odd length the next byte is the low half of a word, which is why the
    // position is kept. Its wrap from 255 to 0 preserves the parity.
    uint8_t position = s->position;
    uint32_t sum = s->sum;
    for (uint64_t k = 0; k < length; ++k, ++position) {
        // Even positions are the high byte of a 16-bit word.
        sum += (position & 1) == 0 ? uint32_t{in[k]} << 8 : uint32_t{in[k]};
        // The sum is at most 0xFFFF before the addition, so one fold is enough: 0xFFFF + 0xFF00 =
        // 0x1FEFF becomes 0xFF00.
        if ((sum & 0x10000) != 0)
            sum = (sum + 1) & 0xFFFF;  // end-around carry
    }
    s->position = position;
    s->sum = sum;
}

void ipc_retrieve(const void *state, uint8_t *digest) {
    // The single byte 0x31 gives the sum 0x3100 and the check value 0xCEFF; no input gives 0xFFFF.
    uint32_t check = ~static_cast<const ipc_state_t *>(state)->sum & 0xFFFF;
    digest[0] = static_cast<uint8_t>(check >> 8);
    digest[1] = static_cast<uint8_t>(check);
}

const char *ipc_answer(uint64_t test) {
    switch (test) {
    case 0: return "FFFF";
    case 1: return "CEFF";
    case 2: return "CECD";
    case 3: return "9BCD";
    case 4: return "9B99";
    case 5: return "6699";
    case 6: return "6663";
    case 7: return "2F63";
    case 8: return "2F2B";
    case 9: return "F62A";
    case 10: return "9EFF";
    case 11: return "3B9D";
    case 12: return "7164";
    case 13: return "195C";
    case 14: return "866A";
    case 15: return "7F60";
    case 16: return "AFD7";
    case 100: return "03FC";
    case 101: return "EBEB";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 2, sizeof(ipc_state_t), "ipc", "ipc: Internet Protocol Checksum algorithm.",
    ipc_init, nullptr, ipc_block, ipc_retrieve, ipc_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_ipc_descriptor() { return &kRow; }
