/*
 * Computes CRC-32 behind two constant descriptor rows that differ only in their block routine, one
 * folding through ISA-L and one using look-up tables built at compile time. The CPU feature mask
 * picks the row, and the one-shot function and the self-test both go through that choice. Between
 * feeds the state holds a finished CRC, so feeds can be chained at any split. The table routine at
 * the end also serves CRC-32C by switching table sets.
 */
#include "hash/sf_crc32.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_cpu_features.h"

static constexpr const char *AS_MODULE = "sf_crc32";

namespace {

// T0..T3 of one polynomial: T0[n] is the reflected CRC of byte n, Tk[n] continues
// Tk-1[n] by one zero byte, so a 4-byte word folds in with four look-ups.
using CrcTables = std::array<std::array<uint32_t, 256>, 4>;

// Runs at compile time. T0 takes each byte through eight shift steps: for n = 0x80 seven shifts
// leave 1, and the eighth drops that bit and leaves the polynomial itself.
constexpr CrcTables make_tables(uint32_t polynomial) {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        t[0][n] = c;
    }
    // Ascending k matters, since each table is derived from the one before it.
    for (unsigned k = 1; k < 4; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

// The position in this array is the set number, so the order must match the CRC32_TABLE_SET
// constants.
constexpr CrcTables kTableSets[2] = {make_tables(0xEDB88320), make_tables(0x82F63B78)};

// Software feeds take a 32-bit count; longer feeds go in pieces (the CRC chains).
constexpr uint64_t kPieceMax = 0x80000000;

void put_be32(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Zero is the CRC of no bytes. The inversion that CRC-32 needs happens inside the update routines,
// not here.
void crc32_init(void *state) { static_cast<sf_crc32_state_t *>(state)->crc = 0; }

void crc32_block_table(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<sf_crc32_state_t *>(state);
    const auto *p = static_cast<const uint8_t *>(data);
    // A 5 GiB feed goes as pieces of 2, 2 and 1 GiB, each continuing the last CRC. With length 0
    // the loop never runs, which keeps the register intact even for null data, where tl::crc32
    // would return 0.
    while (length > 0) {
        const uint64_t piece = std::min(length, kPieceMax);
        s->crc = tl::crc32(s->crc, p, static_cast<uint32_t>(piece));
        p += piece;
        length -= piece;
    }
}

void crc32_block_clmul(void *state, const void *data, uint64_t length) {
    auto *s = static_cast<sf_crc32_state_t *>(state);
    // An empty feed leaves the register unchanged, just as in the table block.
    if (length > 0)
        s->crc = crc32_gzip_refl(s->crc, static_cast<const unsigned char *>(data), length);
}

void crc32_retrieve(const void *state, uint8_t *digest) {
    put_be32(digest, static_cast<const sf_crc32_state_t *>(state)->crc);
}

constexpr sg_descriptor make_row(sg_block_t block) {
    return sg_descriptor{
        SG_DESCRIPTOR_MAGIC1,   4,     sizeof(sf_crc32_state_t), "crc32", "crc32: CRC32 algorithm.",
        crc32_init,             nullptr, block,                  crc32_retrieve, sf_crc32_answer,
        sf_crc32_self_test,     nullptr, SG_DESCRIPTOR_MAGIC2,
    };
}

// The two completions of the row; which one a processor gets never changes.
constexpr sg_descriptor kRowTable = make_row(crc32_block_table);
constexpr sg_descriptor kRowClmul = make_row(crc32_block_clmul);

constexpr uint32_t kClmulFeatures = TL_CPU_FEATURE_SSE | TL_CPU_FEATURE_PCLMULQDQ;

}  // namespace

const sg_descriptor *sf_crc32_descriptor_for(uint32_t features) {
    // Both bits must be present; a mask with only one of them gets the table row.
    return (features & kClmulFeatures) == kClmulFeatures ? &kRowClmul : &kRowTable;
}

const sg_descriptor *sf_crc32_descriptor() { return sf_crc32_descriptor_for(tl_cpu_features()); }

uint32_t sf_crc32_compute(const void *data, uint64_t length) {
    const sg_descriptor *row = sf_crc32_descriptor();
    sf_crc32_state_t state;
    uint8_t digest[4];
    row->initializer(&state);
    row->block(&state, data, length);
    row->retrieval(&state, digest);
    // Undoes put_be32: CB F4 39 26 becomes 0xCBF43926. The bytes are widened to unsigned before
    // shifting so that a top byte of 0x80 or more does not shift into the sign bit of an int.
    return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
}

// Checks the row chosen for the running processor, whichever row's self-test slot was called,
// because it goes through sf_crc32_compute.
void sf_crc32_self_test() {
    static const char kInput[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    static const char kExpected[] = "171A3F5F";
    static const char kHex[] = "0123456789ABCDEF";
    uint8_t digest[4];
    // The minus 1 leaves out the string's terminating zero, which would change the CRC.
    put_be32(digest, sf_crc32_compute(kInput, sizeof(kInput) - 1));
    char text[9];
    for (int i = 0; i < 4; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    text[8] = '\0';
    TL_ASSERT(strcmp(text, kExpected) == 0, "CRC %s does not match expected %s.", text, kExpected);
}

const char *sf_crc32_answer(uint64_t test) {
    static const char *const kAnswers[17] = {
        "00000000", "83DCEFB7", "4F5344CD", "884863D2", "9BE3E0A3", "CBF53A1C", "0972D361", "5003699F", "9AE0DAAF",
        "CBF43926", "E8B7BE43", "352441C2", "4C2750BD", "20159D7F", "171A3F5F", "1FC2E6D2", "7CA94A72",
    };
    if (test <= 16)
        return kAnswers[test];
    if (test == 100)
        return "87FAFB7A";
    if (test == 101)
        return "DC25BFBC";
    TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
    return nullptr;
}

namespace tl {

uint32_t crc32_sliced(uint32_t crc, const void *data, uint32_t length, unsigned set) {
    if (set > CRC32_TABLE_SET_CRC32C) {
        TL_FAIL("Unknown CRC table set %u.", set);
        return 0;
    }
    // The incoming CRC is dropped here, so a null feed in the middle of a chain restarts it at 0.
    if (data == nullptr)
        return 0;
    const CrcTables &t = kTableSets[set];
    const auto *p = static_cast<const uint8_t *>(data);
    // Inverted on entry and again on return, so consecutive calls cancel out the inner pair and
    // chain exactly.
    uint32_t c = ~crc;
    // Takes at most three bytes, one at a time, until p is a multiple of 4 or the data ends.
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        --length;
    }
    auto word_step = [&]() {
        uint32_t w;
        memcpy(&w, p, 4);  // little-endian on every supported processor
        p += 4;
        c ^= w;
        // The lowest byte of the word came first in memory and has three more bytes after it, so
        // it uses T3; the highest byte has none after it and uses T0.
        c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
    };
    // Eight words per round only reduce loop overhead. From an aligned start, 47 bytes go as one
    // round of 32, three single words and three tail bytes.
    while (length >= 32) {
        for (int i = 0; i < 8; ++i)
            word_step();
        length -= 32;
    }
    while (length >= 4) {
        word_step();
        length -= 4;
    }
    while (length > 0) {
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        --length;
    }
    return ~c;
}

uint32_t crc32(uint32_t crc, const void *data, uint32_t length) {
    return crc32_sliced(crc, data, length, CRC32_TABLE_SET_CRC32);
}

uint32_t crc32c(uint32_t crc, const void *data, uint32_t length) {
    return crc32_sliced(crc, data, length, CRC32_TABLE_SET_CRC32C);
}

}  // namespace tl
