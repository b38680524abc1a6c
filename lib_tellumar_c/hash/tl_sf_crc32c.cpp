#include "hash/tl_sf_crc32c.h"

#include <nmmintrin.h>

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_cpu_features.h"
#include "hash/sf_crc32.h"

static constexpr const char *AS_MODULE = "tl_sf_crc32c";

namespace {

// Software feeds take a 32-bit count; longer feeds go in pieces (the CRC chains).
constexpr uint64_t kPieceMax = 0x80000000;
// The hardware block takes fewer than 2^32 bytes per call.
constexpr uint64_t kHardwareLimit = uint64_t{1} << 32;

void crc32c_init(void *state) { static_cast<sf_crc32_state_t *>(state)->crc = 0; }

void crc32c_block_software(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<sf_crc32_state_t *>(state);
    const auto *p = static_cast<const uint8_t *>(data);
    while (length > 0) {
        const uint64_t piece = std::min(length, kPieceMax);
        s->crc = tl::crc32c(s->crc, p, static_cast<uint32_t>(piece));
        p += piece;
        length -= piece;
    }
}

void crc32c_block_hardware(void *state, const void *data, uint64_t length) {
    TL_ASSERT(length < kHardwareLimit, "CRC32C length too long.");
    auto *s = static_cast<sf_crc32_state_t *>(state);
    if (length > 0)
        s->crc = tl_crc32c_sse42(data, length, s->crc);
}

// The digest is the complement of the standard CRC-32C, most significant byte first.
void crc32c_retrieve(const void *state, uint8_t *digest) {
    const uint32_t value = ~static_cast<const sf_crc32_state_t *>(state)->crc;
    digest[0] = static_cast<uint8_t>(value >> 24);
    digest[1] = static_cast<uint8_t>(value >> 16);
    digest[2] = static_cast<uint8_t>(value >> 8);
    digest[3] = static_cast<uint8_t>(value);
}

// The row's self-test slot: the tables are computed, not stored, so there is nothing
// to check.
void crc32c_self_test() {}

constexpr sg_descriptor make_row(sg_block_t block) {
    return sg_descriptor{
        SG_DESCRIPTOR_MAGIC1, 4,       sizeof(sf_crc32_state_t), "crc32c",        "crc32c: CRC32 Castagnoli algorithm.",
        crc32c_init,          nullptr, block,                    crc32c_retrieve, tl_sf_crc32c_answer,
        crc32c_self_test,     nullptr, SG_DESCRIPTOR_MAGIC2,
    };
}

// The two completions of the row; which one a processor gets never changes.
constexpr sg_descriptor kRowSoftware = make_row(crc32c_block_software);
constexpr sg_descriptor kRowHardware = make_row(crc32c_block_hardware);

}  // namespace

const sg_descriptor *tl_sf_crc32c_descriptor_for(uint32_t features) {
    return (features & TL_CPU_FEATURE_SSE4_2) != 0 ? &kRowHardware : &kRowSoftware;
}

const sg_descriptor *tl_sf_crc32c_descriptor() { return tl_sf_crc32c_descriptor_for(tl_cpu_features()); }

uint32_t tl_sf_crc32c_compute(const void *data, uint64_t length) {
    sf_crc32_state_t state{0};
    tl_sf_crc32c_descriptor()->block(&state, data, length);
    return ~state.crc;
}

const char *tl_sf_crc32c_answer(uint64_t test) {
    static const char *const kAnswers[17] = {
        "FFFFFFFF", "6F0A661C", "8CAA3B9F", "EF84D04D", "09C50B11", "E72EDCCA", "BECA8E79", "EDBD6815", "9F787F65",
        "1CF96D7C", "3E2FBCCF", "C9B4C048", "611910DA", "FD42862F", "F8ECDA0A", "5DBA2A82", "B885987E",
    };
    if (test <= 16)
        return kAnswers[test];
    if (test == 100)
        return "83B29979";
    if (test == 101)
        return "BC901DBF";
    TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
    return nullptr;
}

namespace {

// ---- Joining interleaved streams ---------------------------------------------
// The CRC32 instruction has a latency of three cycles but accepts one per cycle, so
// long buffers run as three interleaved streams of `kLong` (or `kShort`) bytes whose
// registers are joined afterwards: a register is moved past n zero bytes by a linear
// operator over GF(2), applied with four table look-ups.

constexpr uint64_t kLong = 8192;
constexpr uint64_t kShort = 256;

// Operator matrices over GF(2): column n is the image of bit n.
uint32_t gf2_times(const uint32_t *matrix, uint32_t vector) {
    uint32_t sum = 0;
    for (; vector != 0; vector >>= 1, ++matrix)
        if (vector & 1)
            sum ^= *matrix;
    return sum;
}

void gf2_square(uint32_t *square, const uint32_t *matrix) {
    for (int n = 0; n < 32; ++n)
        square[n] = gf2_times(matrix, matrix[n]);
}

struct ZeroTables {
    uint32_t t[4][256];
};

// Tables that move a raw register past `length` zero bytes (`length` a power of two).
ZeroTables make_zero_tables(uint64_t length) {
    uint32_t odd[32];
    uint32_t even[32];
    odd[0] = 0x82F63B78;  // one zero bit
    for (int n = 1; n < 32; ++n)
        odd[n] = uint32_t{1} << (n - 1);
    gf2_square(even, odd);  // two zero bits
    gf2_square(odd, even);  // four zero bits
    const uint32_t *op = nullptr;
    for (;;) {
        gf2_square(even, odd);  // 1, 4, 16, ... bytes
        length >>= 1;
        if (length == 0) {
            op = even;
            break;
        }
        gf2_square(odd, even);  // 2, 8, 32, ... bytes
        length >>= 1;
        if (length == 0) {
            op = odd;
            break;
        }
    }
    ZeroTables z{};
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 0; k < 4; ++k)
            z.t[k][n] = gf2_times(op, n << (8 * k));
    return z;
}

uint32_t shift(const ZeroTables &z, uint32_t crc) {
    return z.t[0][crc & 0xFF] ^ z.t[1][(crc >> 8) & 0xFF] ^ z.t[2][(crc >> 16) & 0xFF] ^ z.t[3][crc >> 24];
}

const ZeroTables &long_tables() {
    static const ZeroTables tables = make_zero_tables(kLong);
    return tables;
}

const ZeroTables &short_tables() {
    static const ZeroTables tables = make_zero_tables(kShort);
    return tables;
}

__attribute__((target("sse4.2"))) inline uint64_t load64(const uint8_t *p) {
    uint64_t group;
    memcpy(&group, p, 8);
    return group;
}

// Runs whole triples of `stream`-byte pieces through three interleaved registers.
__attribute__((target("sse4.2"))) uint64_t triples(uint64_t c, const uint8_t *&p, uint64_t &length,
                                                   uint64_t stream, const ZeroTables &z) {
    while (length >= 3 * stream) {
        uint64_t c1 = 0;
        uint64_t c2 = 0;
        for (const uint8_t *end = p + stream; p < end; p += 8) {
            c = _mm_crc32_u64(c, load64(p));
            c1 = _mm_crc32_u64(c1, load64(p + stream));
            c2 = _mm_crc32_u64(c2, load64(p + 2 * stream));
        }
        c = shift(z, static_cast<uint32_t>(c)) ^ c1;
        c = shift(z, static_cast<uint32_t>(c)) ^ c2;
        p += 2 * stream;
        length -= 3 * stream;
    }
    return c;
}

}  // namespace

// Equals the plain loop (the CRC32 instruction on each 8-byte group, then on each
// remaining byte); long buffers take the three-stream form first.
__attribute__((target("sse4.2"))) uint32_t tl_crc32c_sse42(const void *data, uint64_t length, uint32_t crc) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t c = ~crc;
    if (length >= 3 * kLong)
        c = triples(c, p, length, kLong, long_tables());
    if (length >= 3 * kShort)
        c = triples(c, p, length, kShort, short_tables());
    for (; length >= 8; length -= 8, p += 8)
        c = _mm_crc32_u64(c, load64(p));
    auto c32 = static_cast<uint32_t>(c);
    for (; length > 0; --length)
        c32 = _mm_crc32_u8(c32, *p++);
    return ~c32;
}
