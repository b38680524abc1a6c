/*
 * Computes the MD2 digest of a byte stream. Input is gathered in a 16-byte buffer, and each time
 * it fills, one transform mixes it into both the running state and a running checksum. Retrieve
 * completes the message on a copy, first with padding and then with the checksum as a last block,
 * so the caller's state can take more data afterwards. The self-test checks the two constant
 * tables this depends on.
 */
#include "hash/sf_md2.h"

#include <array>
#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_md2";

namespace {

// RFC 1319's permutation of 0..255 built from the digits of pi.
constexpr uint8_t kPiPerm[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Entry i: i bytes of value i and a terminating zero byte.
constexpr std::array<std::array<uint8_t, 18>, 17> kPadding = [] {
    // Value-initialised to zero, so byte i of entry i is already the terminator. Entry 16 needs 17
    // bytes, which fit in the 18 of a row.
    std::array<std::array<uint8_t, 18>, 17> table{};
    for (unsigned i = 0; i <= 16; ++i)
        for (unsigned k = 0; k < i; ++k)
            table[i][k] = static_cast<uint8_t>(i);
    return table;
}();

struct md2_state_t {
    uint8_t count;  // bytes in `buffer`, below 16 between calls
    uint8_t buffer[16];
    uint8_t state[16];
    uint8_t checksum[16];
};

// Hashes the full buffer into the state and the checksum.
void transform(md2_state_t *s) {
    // Only a full buffer may be hashed; a partial one would mix in bytes left over from an earlier
    // block.
    if (s->count != 16) {
        TL_FAIL("Buffer is not full.");
        return;
    }
    // Three 16-byte parts: the old state, the message block, and the XOR of the two. Only the
    // first part survives as the new state.
    uint8_t x[48];
    for (unsigned j = 0; j < 16; ++j) {
        x[j] = s->state[j];
        x[16 + j] = s->buffer[j];
        x[32 + j] = static_cast<uint8_t>(s->state[j] ^ s->buffer[j]);
    }
    unsigned t = 0;
    // t runs on from byte to byte and from round to round, so each byte depends on those handled
    // before it.
    for (unsigned round = 0; round < 18; ++round) {
        for (unsigned k = 0; k < 48; ++k)
            t = x[k] ^= kPiPerm[t];
        // The mask keeps t a valid index into the 256-entry table once the round number is added.
        t = (t + round) & 0xFF;
    }
    memcpy(s->state, x, 16);
    // The checksum as corrected in the RFC's errata (the published digests use it).
    unsigned l = s->checksum[15];
    // l is the checksum byte written last, starting with byte 15 of the previous block's checksum,
    // which chains the blocks together. This needs the message bytes, so it runs before the buffer
    // is released.
    for (unsigned j = 0; j < 16; ++j)
        l = s->checksum[j] ^= kPiPerm[s->buffer[j] ^ l];
    // Marks the buffer as empty; update relies on this to compute its free space.
    s->count = 0;
}

void update(md2_state_t *s, const uint8_t *in, uint64_t length) {
    if (length == 0)
        return;  // `in` may then be NULL, which memcpy must not see
    while (length != 0) {
        // At least 1, because a full buffer is hashed at once and count is back at 0 before the
        // next pass. The loop therefore always advances.
        unsigned take = 16 - s->count;
        if (take > length)
            take = static_cast<unsigned>(length);
        memcpy(s->buffer + s->count, in, take);
        s->count = static_cast<uint8_t>(s->count + take);
        in += take;
        length -= take;
        if (s->count == 16)
            transform(s);
    }
}

// All zeros is the proper start: empty buffer, zero state, zero checksum.
void md2_init(void *state) { memset(state, 0, sizeof(md2_state_t)); }

void md2_block(void *state, const void *data, uint64_t length) {
    update(static_cast<md2_state_t *>(state), static_cast<const uint8_t *>(data), length);
}

void md2_retrieve(const void *state, uint8_t *digest) {
    md2_state_t copy = *static_cast<const md2_state_t *>(state);
    // Between 1 and 16, so padding is added even when the message ends on a block boundary. Three
    // pending bytes get 13 bytes of value 13; none pending gets a whole block of 16s.
    unsigned pad = 16 - copy.count;
    update(&copy, kPadding[pad].data(), pad);
    uint8_t checksum[16];
    // Taken after the padding, because the padded block counts towards the checksum too.
    memcpy(checksum, copy.checksum, 16);
    // The padding left the buffer empty, so these 16 bytes fill it exactly and trigger the final
    // transform.
    update(&copy, checksum, 16);
    memcpy(digest, copy.state, 16);
}

void md2_self_test() {
    // Checks each entry in use order: i bytes of value i, then the zero. Entry 0 has only the
    // zero.
    for (unsigned i = 0; i <= 16; ++i) {
        bool good = kPadding[i][i] == 0;
        for (unsigned k = 0; k < i; ++k)
            good = good && kPadding[i][k] == i;
        if (!good)
            TL_FAIL("Padding string array is bogus.");
    }
    sg_table_checksum(kPiPerm, 1, 256, 56100, "pi_perm has been corrupted.");
}

const char *md2_answer(uint64_t test) {
    switch (test) {
    // RFC 1319's test suite.
    case 0: return "8350E5A3E24C153DF2275C9F80692773";
    case 10: return "32EC01EC4A6DAC72C0AB96FB34C0B5D1";
    case 11: return "DA853B0D3F88D99B30283A69E6DED6BB";
    case 12: return "4E8DDFF3650292AB5A4108C3AA47940B";
    case 13: return "AB4F496BFB2A530B219FF33031FE06B0";
    case 15: return "DA33DEF2A42DF13975352846C30338CD";
    case 16: return "D5976F79D83D3A0DC9806C3C66F3EFD8";
    // The digits "1" to "123456789", the 56-byte text and the two long inputs.
    case 1: return "C92C0BABDC764D8674BCEA14A55D867D";
    case 2: return "D818FDDA9B607DE69729F9E602ED56EF";
    case 3: return "EF1FEDF5D32EAD6B7AAF687DE4ED1B71";
    case 4: return "45337AB528AB456381FD0FE311633A6B";
    case 5: return "2FE3CB9E21922819E79A2781AF74E36D";
    case 6: return "D4541250B586296FCCE5DEA4463AE17F";
    case 7: return "A9F6DDD4144344EDFDD5A50EFB814119";
    case 8: return "DB5D888A0480461F4FB978746D1BAF34";
    case 9: return "12BD4EFDD922B5C8C7B773F26EF4E35F";
    case 14: return "0DFF6B398AD5A62AC8D97566B80C3A7F";
    case 100: return "20D00D104D761C8B1226AC6C767715BB";
    case 101: return "8C0A09FF1216ECAF95C8130953C62EFD";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 16, sizeof(md2_state_t), "md2",
    "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm",
    md2_init, nullptr, md2_block, md2_retrieve, md2_answer, md2_self_test, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_md2_descriptor() { return &kRow; }
