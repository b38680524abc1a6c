/*
 * Computes the MD4 digest of a byte stream. Update tops up a partly filled 64-byte buffer first,
 * then hashes whole blocks straight from the input and keeps the remainder for the next call. The
 * state holds the four chaining words, the pending bytes and the bit count, and init must set it
 * up before any data. Retrieve pads a copy through the same update, so the original can still be
 * extended.
 */
#include "hash/sf_md4.h"

#include <bit>
#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sf_md4";

// Both the load of the message words and the copy of the digest out of the chaining words depend
// on this.
static_assert(std::endian::native == std::endian::little, "message words are read in native order");

namespace {

struct md4_state_t {
    uint32_t pending;  // bytes in `buffer`, below 64 between calls
    uint8_t buffer[64];
    uint64_t bits;     // message length in bits
    uint32_t words[4];
};

// Bitwise choice: y where x has a 1, z where it has a 0.
inline uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Bitwise majority of the three words.
inline uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void transform(uint32_t w[4], const uint8_t *block) {
    uint32_t x[16];
    memcpy(x, block, sizeof x);  // little-endian words
    // Work on copies, since the old chaining values are added back at the end.
    uint32_t a = w[0], b = w[1], c = w[2], d = w[3];

    constexpr int kRound1[4] = {3, 7, 11, 19};
    // The words take turns as a, d, c, b, and each step uses the result of the one before, so the
    // four lines cannot be reordered.
    for (int k = 0; k < 16; k += 4) {
        a = std::rotl(a + f(b, c, d) + x[k], kRound1[0]);
        d = std::rotl(d + f(a, b, c) + x[k + 1], kRound1[1]);
        c = std::rotl(c + f(d, a, b) + x[k + 2], kRound1[2]);
        b = std::rotl(b + f(c, d, a) + x[k + 3], kRound1[3]);
    }
    constexpr uint32_t kRound2 = 0x5A827999u;
    // Message words are taken by column here: 0, 4, 8, 12, then 1, 5, 9, 13, and so on.
    for (int k = 0; k < 4; ++k) {
        a = std::rotl(a + g(b, c, d) + x[k] + kRound2, 3);
        d = std::rotl(d + g(a, b, c) + x[k + 4] + kRound2, 5);
        c = std::rotl(c + g(d, a, b) + x[k + 8] + kRound2, 9);
        b = std::rotl(b + g(c, d, a) + x[k + 12] + kRound2, 13);
    }
    constexpr uint32_t kRound3 = 0x6ED9EBA1u;
    constexpr int kOrder3[4] = {0, 2, 1, 3};
    // With this order of k the words are used as 0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7,
    // 15.
    for (int k : kOrder3) {
        a = std::rotl(a + h(b, c, d) + x[k] + kRound3, 3);
        d = std::rotl(d + h(a, b, c) + x[k + 8] + kRound3, 9);
        c = std::rotl(c + h(d, a, b) + x[k + 4] + kRound3, 11);
        b = std::rotl(b + h(c, d, a) + x[k + 12] + kRound3, 15);
    }
    w[0] += a;
    w[1] += b;
    w[2] += c;
    w[3] += d;
}

void update(md4_state_t *s, const uint8_t *in, uint64_t length) {
    if (length == 0)
        return;  // `in` may then be NULL, which memcpy must not see
    s->bits += length * 8;  // wraps like the RFC's modulo-2^64 length
    if (s->pending != 0) {
        uint64_t take = 64 - s->pending;
        if (take > length)
            take = length;
        memcpy(s->buffer + s->pending, in, take);
        s->pending += static_cast<uint32_t>(take);
        in += take;
        length -= take;
        // Still short of a block, which means all the input has been taken.
        if (s->pending < 64)
            return;
        transform(s->words, s->buffer);
        s->pending = 0;
    }
    for (; length >= 64; in += 64, length -= 64)
        transform(s->words, in);
    // The buffer is empty at this point, so the remainder of at most 63 bytes goes to its start.
    if (length != 0) {
        memcpy(s->buffer, in, length);
        s->pending = static_cast<uint32_t>(length);
    }
}

void md4_init(void *state) {
    auto *s = static_cast<md4_state_t *>(state);
    // The buffer needs no clearing, because only its first `pending` bytes are ever read.
    s->pending = 0;
    s->bits = 0;
    s->words[0] = 0x67452301u;
    s->words[1] = 0xEFCDAB89u;
    s->words[2] = 0x98BADCFEu;
    s->words[3] = 0x10325476u;
}

void md4_block(void *state, const void *data, uint64_t length) {
    update(static_cast<md4_state_t *>(state), static_cast<const uint8_t *>(data), length);
}

// Pads a copy: 0x80, zeros to 56 mod 64, the bit count little-endian.
void md4_retrieve(const void *state, uint8_t *digest) {
    md4_state_t copy = *static_cast<const md4_state_t *>(state);
    uint64_t bits = copy.bits;
    uint8_t tail[128] = {0x80};
    // Leaves exactly 8 bytes for the length at the end of a block. With 3 bytes pending, pad is 53
    // and 3 + 53 + 8 = 64; with 60 pending it is 60, making 128. The largest tail, at 56 pending,
    // is 72 bytes.
    uint64_t pad = copy.pending < 56 ? 56 - copy.pending : 120 - copy.pending;
    for (int k = 0; k < 8; ++k)
        tail[pad + k] = static_cast<uint8_t>(bits >> (8 * k));
    // The tail must be complete before this call, because update adds the padding to copy.bits as
    // well. It ends on a block boundary, so copy.words is then final.
    update(&copy, tail, pad + 8);
    memcpy(digest, copy.words, 16);
}

const char *md4_answer(uint64_t test) {
    switch (test) {
    // RFC 1320's suite (tests 0, 10 to 13, 15, 16) and the other standard inputs.
    case 0: return "31D6CFE0D16AE931B73C59D7E0C089C0";
    case 1: return "8BE1EC697B14AD3A53B371436120641D";
    case 2: return "114C5A33B8D4127FBE492BD6583AEB4D";
    case 3: return "C58CDA49F00748A3BC0FCFA511D516CB";
    case 4: return "F375F401DDC698AF533F16F8AC1E91C1";
    case 5: return "23580E2A459F7EA40F9EFA148B63CAFB";
    case 6: return "585028AA0F794AF812EE3BE8804EB14A";
    case 7: return "BF75555CA19051F694224F2F5E0B219D";
    case 8: return "012D73E0FAB8D26E0F4D65E36077511E";
    case 9: return "2AE523785D0CAF4D2FB557C12016185C";
    case 10: return "BDE52CB31DE33E46245E05FBDBD6FB24";
    case 11: return "A448017AAF21D8525FC10AE87AA6729D";
    case 12: return "D79E1C308AA5BBCDEEA8ED63DF412DA9";
    case 13: return "D9130A8164549FE818874806E1C7014B";
    case 14: return "4691A9EC81B1A6BD1AB8557240B245C5";
    case 15: return "043F8582F241DB351CE627E153E7F0E4";
    case 16: return "E33B4DDC9C38F2199C3E7B164FCC0536";
    case 100: return "AE00070E22457FF67CCF3E69EEAB3E9C";
    case 101: return "BBCE80CC6BB65E5C6745E30D4EECA9A4";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1, 16, sizeof(md4_state_t), "md4",
    "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm",
    md4_init, nullptr, md4_block, md4_retrieve, md4_answer, nullptr, nullptr, SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_md4_descriptor() { return &kRow; }
