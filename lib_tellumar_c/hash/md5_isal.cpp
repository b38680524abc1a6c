// GCC 12 warns falsely inside its own AVX-512 intrinsics (the "undefined" source
// operand of the unmasked forms), at the header's lines: off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "hash/md5_isal.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/assertion.h"
#include "base/tl_cpu_features.h"
#include "hash/sf_md5.h"

static constexpr const char *AS_MODULE = "md5_isal";

namespace {

constexpr int kWidth = 8;             // lanes of one AVX2 vector
constexpr int kWidth512 = 16;         // lanes of one AVX-512 vector
constexpr int kLanes = 2 * kWidth512; // two vectors run interleaved (at most)
constexpr int kScalarLanes = 3;       // this many busy lanes or fewer run in scalar registers
static_assert(kScalarLanes == 3, "the scalar kernels below are instantiated for 1 to 3 lanes");
constexpr uint64_t kBlock = 64;
constexpr uint32_t kInitial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// ---- The 8-lane compression function ----------------------------------------
// Lane i of each vector belongs to message i; the words of one message's block are
// gathered into the lanes by an 8 x 8 transpose.

// The kernels and their helpers are compiled optimized in every build. Unoptimized,
// each of the 64 unrolled steps kept its vector temporaries in stack slots of their
// own: the frame of the two-vector AVX-512 kernel was 124 KiB (the one-vector kernel
// 68 KiB, the two AVX2 groups 119 KiB), more than a thread of a debug build under
// ThreadSanitizer had. Optimized they are 0.6 to 6 KiB.
#define TL_KERNEL_OPTIMIZE optimize("O2")

#define TL_AVX2 __attribute__((target("avx2"), always_inline, TL_KERNEL_OPTIMIZE)) inline
#define TL_AVX2_KERNEL __attribute__((target("avx2"), TL_KERNEL_OPTIMIZE))

TL_AVX2 __m256i rotl(__m256i x, int s) {
    return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

// Transposes eight rows of eight 32-bit words: out[j] holds word j of every row.
TL_AVX2 void transpose8(const __m256i r[8], __m256i out[8]) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// A constant from memory: a broadcast load costs no arithmetic slot.
// A step constant in every lane (a broadcast from the constant pool).
TL_AVX2 __m256i broadcast(uint32_t k) {
    return _mm256_broadcastd_epi32(_mm_cvtsi32_si128(static_cast<int>(k)));
}

TL_AVX2 __m256i md5_f(__m256i b, __m256i c, __m256i d) {
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
}
TL_AVX2 __m256i md5_g(__m256i b, __m256i c, __m256i d) {
    return _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
}
TL_AVX2 __m256i md5_h(__m256i b, __m256i c, __m256i d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
// c ^ (b | ~d) = c ^ ~(~b & d)
TL_AVX2 __m256i md5_i(__m256i b, __m256i c, __m256i d) {
    return _mm256_xor_si256(_mm256_xor_si256(c, _mm256_andnot_si256(b, d)), _mm256_set1_epi32(-1));
}

// One MD5 step on one group: a = b + rotl(a + f + k + m, s). The message and constant
// are added to a first, off the chain through b.
#define MD5_STEP1(f, a, b, c, d, i, k, s)                                                     \
    do {                                                                                      \
        const __m256i pre = _mm256_add_epi32(a, _mm256_add_epi32(w[i], broadcast(k)));       \
        a = _mm256_add_epi32(b, rotl(_mm256_add_epi32(pre, f(b, c, d)), s));                  \
    } while (0);

// The same step on two independent groups, whose dependency chains interleave.
#define MD5_STEP2(f, a, b, c, d, i, k, s)                                                     \
    do {                                                                                      \
        const __m256i kk = broadcast(k);                                                      \
        const __m256i pre = _mm256_add_epi32(a, _mm256_add_epi32(w[i], kk));                 \
        const __m256i pre##2 = _mm256_add_epi32(a##2, _mm256_add_epi32(w2[i], kk));           \
        a = _mm256_add_epi32(b, rotl(_mm256_add_epi32(pre, f(b, c, d)), s));                  \
        a##2 = _mm256_add_epi32(b##2, rotl(_mm256_add_epi32(pre##2, f(b##2, c##2, d##2)), s)); \
    } while (0);

// The 64 steps: function, the rotating roles of the chaining words, message word,
// constant, shift.
#define MD5_ROUNDS(S) \
    S(md5_f, a, b, c, d, 0, 0xd76aa478, 7) \
    S(md5_f, d, a, b, c, 1, 0xe8c7b756, 12) \
    S(md5_f, c, d, a, b, 2, 0x242070db, 17) \
    S(md5_f, b, c, d, a, 3, 0xc1bdceee, 22) \
    S(md5_f, a, b, c, d, 4, 0xf57c0faf, 7) \
    S(md5_f, d, a, b, c, 5, 0x4787c62a, 12) \
    S(md5_f, c, d, a, b, 6, 0xa8304613, 17) \
    S(md5_f, b, c, d, a, 7, 0xfd469501, 22) \
    S(md5_f, a, b, c, d, 8, 0x698098d8, 7) \
    S(md5_f, d, a, b, c, 9, 0x8b44f7af, 12) \
    S(md5_f, c, d, a, b, 10, 0xffff5bb1, 17) \
    S(md5_f, b, c, d, a, 11, 0x895cd7be, 22) \
    S(md5_f, a, b, c, d, 12, 0x6b901122, 7) \
    S(md5_f, d, a, b, c, 13, 0xfd987193, 12) \
    S(md5_f, c, d, a, b, 14, 0xa679438e, 17) \
    S(md5_f, b, c, d, a, 15, 0x49b40821, 22) \
    S(md5_g, a, b, c, d, 1, 0xf61e2562, 5) \
    S(md5_g, d, a, b, c, 6, 0xc040b340, 9) \
    S(md5_g, c, d, a, b, 11, 0x265e5a51, 14) \
    S(md5_g, b, c, d, a, 0, 0xe9b6c7aa, 20) \
    S(md5_g, a, b, c, d, 5, 0xd62f105d, 5) \
    S(md5_g, d, a, b, c, 10, 0x02441453, 9) \
    S(md5_g, c, d, a, b, 15, 0xd8a1e681, 14) \
    S(md5_g, b, c, d, a, 4, 0xe7d3fbc8, 20) \
    S(md5_g, a, b, c, d, 9, 0x21e1cde6, 5) \
    S(md5_g, d, a, b, c, 14, 0xc33707d6, 9) \
    S(md5_g, c, d, a, b, 3, 0xf4d50d87, 14) \
    S(md5_g, b, c, d, a, 8, 0x455a14ed, 20) \
    S(md5_g, a, b, c, d, 13, 0xa9e3e905, 5) \
    S(md5_g, d, a, b, c, 2, 0xfcefa3f8, 9) \
    S(md5_g, c, d, a, b, 7, 0x676f02d9, 14) \
    S(md5_g, b, c, d, a, 12, 0x8d2a4c8a, 20) \
    S(md5_h, a, b, c, d, 5, 0xfffa3942, 4) \
    S(md5_h, d, a, b, c, 8, 0x8771f681, 11) \
    S(md5_h, c, d, a, b, 11, 0x6d9d6122, 16) \
    S(md5_h, b, c, d, a, 14, 0xfde5380c, 23) \
    S(md5_h, a, b, c, d, 1, 0xa4beea44, 4) \
    S(md5_h, d, a, b, c, 4, 0x4bdecfa9, 11) \
    S(md5_h, c, d, a, b, 7, 0xf6bb4b60, 16) \
    S(md5_h, b, c, d, a, 10, 0xbebfbc70, 23) \
    S(md5_h, a, b, c, d, 13, 0x289b7ec6, 4) \
    S(md5_h, d, a, b, c, 0, 0xeaa127fa, 11) \
    S(md5_h, c, d, a, b, 3, 0xd4ef3085, 16) \
    S(md5_h, b, c, d, a, 6, 0x04881d05, 23) \
    S(md5_h, a, b, c, d, 9, 0xd9d4d039, 4) \
    S(md5_h, d, a, b, c, 12, 0xe6db99e5, 11) \
    S(md5_h, c, d, a, b, 15, 0x1fa27cf8, 16) \
    S(md5_h, b, c, d, a, 2, 0xc4ac5665, 23) \
    S(md5_i, a, b, c, d, 0, 0xf4292244, 6) \
    S(md5_i, d, a, b, c, 7, 0x432aff97, 10) \
    S(md5_i, c, d, a, b, 14, 0xab9423a7, 15) \
    S(md5_i, b, c, d, a, 5, 0xfc93a039, 21) \
    S(md5_i, a, b, c, d, 12, 0x655b59c3, 6) \
    S(md5_i, d, a, b, c, 3, 0x8f0ccc92, 10) \
    S(md5_i, c, d, a, b, 10, 0xffeff47d, 15) \
    S(md5_i, b, c, d, a, 1, 0x85845dd1, 21) \
    S(md5_i, a, b, c, d, 8, 0x6fa87e4f, 6) \
    S(md5_i, d, a, b, c, 15, 0xfe2ce6e0, 10) \
    S(md5_i, c, d, a, b, 6, 0xa3014314, 15) \
    S(md5_i, b, c, d, a, 13, 0x4e0811a1, 21) \
    S(md5_i, a, b, c, d, 4, 0xf7537e82, 6) \
    S(md5_i, d, a, b, c, 11, 0xbd3af235, 10) \
    S(md5_i, c, d, a, b, 2, 0x2ad7d2bb, 15) \
    S(md5_i, b, c, d, a, 9, 0xeb86d391, 21)

// Loads the 16 message words of block `offset` of eight rows into w[0..15].
TL_AVX2 void load_words(const uint8_t *const rows[kWidth], uint64_t offset, __m256i w[16]) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[i] + offset));
    transpose8(r, w);
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rows[i] + offset + 32));
    transpose8(r, w + 8);
}

TL_AVX2 __m256i load_state(const uint32_t *words) { return _mm256_load_si256(reinterpret_cast<const __m256i *>(words)); }
TL_AVX2 void store_state(uint32_t *words, __m256i v) { _mm256_store_si256(reinterpret_cast<__m256i *>(words), v); }

// Runs `blocks` 64-byte blocks of eight lanes, lane i reading consecutive blocks from
// rows[i], on the chaining words st[word][lane] (st[w] points at 8 aligned words).
TL_AVX2_KERNEL void md5_x8_avx2(uint32_t *const st[4], const uint8_t *const rows[kWidth], uint64_t blocks) {
    __m256i a = load_state(st[0]), b = load_state(st[1]), c = load_state(st[2]), d = load_state(st[3]);
    for (uint64_t n = 0; n < blocks; ++n) {
        __m256i w[16];
        load_words(rows, n * kBlock, w);
        const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
        MD5_ROUNDS(MD5_STEP1)
        a = _mm256_add_epi32(a, a0);
        b = _mm256_add_epi32(b, b0);
        c = _mm256_add_epi32(c, c0);
        d = _mm256_add_epi32(d, d0);
    }
    store_state(st[0], a);
    store_state(st[1], b);
    store_state(st[2], c);
    store_state(st[3], d);
}

// Two groups of eight lanes at once (st/rows for the first, st2/rows2 for the second):
// each step's chain is only a few operations long, so one group alone leaves the
// vector units waiting.
TL_AVX2_KERNEL void md5_x8x2_avx2(uint32_t *const st[4], const uint8_t *const rows[kWidth], uint32_t *const st2[4],
                                  const uint8_t *const rows2[kWidth], uint64_t blocks) {
    __m256i a = load_state(st[0]), b = load_state(st[1]), c = load_state(st[2]), d = load_state(st[3]);
    __m256i a2 = load_state(st2[0]), b2 = load_state(st2[1]), c2 = load_state(st2[2]), d2 = load_state(st2[3]);
    for (uint64_t n = 0; n < blocks; ++n) {
        __m256i w[16];
        __m256i w2[16];
        load_words(rows, n * kBlock, w);
        load_words(rows2, n * kBlock, w2);
        const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
        const __m256i a20 = a2, b20 = b2, c20 = c2, d20 = d2;
        MD5_ROUNDS(MD5_STEP2)
        a = _mm256_add_epi32(a, a0);
        b = _mm256_add_epi32(b, b0);
        c = _mm256_add_epi32(c, c0);
        d = _mm256_add_epi32(d, d0);
        a2 = _mm256_add_epi32(a2, a20);
        b2 = _mm256_add_epi32(b2, b20);
        c2 = _mm256_add_epi32(c2, c20);
        d2 = _mm256_add_epi32(d2, d20);
    }
    store_state(st[0], a);
    store_state(st[1], b);
    store_state(st[2], c);
    store_state(st[3], d);
    store_state(st2[0], a2);
    store_state(st2[1], b2);
    store_state(st2[2], c2);
    store_state(st2[3], d2);
}

// ---- The 16-lane compression function (AVX-512) -----------------------------
// One 512-bit vector holds sixteen messages, one per 32-bit lane. The round functions
// are single ternary-logic instructions and the rotations single vprold, so a step is
// five vector operations, four of them on the chain through b.

#define TL_AVX512_TARGET target("avx512f,avx512bw,avx512dq,avx512vl")
#define TL_AVX512 __attribute__((TL_AVX512_TARGET, always_inline, TL_KERNEL_OPTIMIZE)) inline
#define TL_AVX512_KERNEL __attribute__((TL_AVX512_TARGET, TL_KERNEL_OPTIMIZE))

// Transposes sixteen rows of sixteen 32-bit words: out[j] holds word j of every row.
TL_AVX512 void transpose16(const __m512i r[16], __m512i out[16]) {
    // Pairs of rows interleaved by words, then by double words: u[4k + j] holds, in
    // its 128-bit lane L, word 4L + j of rows 4k to 4k + 3.
    __m512i t[16];
    __m512i u[16];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
    }
    // A 4 x 4 transpose of 128-bit lanes across u[j], u[4 + j], u[8 + j], u[12 + j].
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
        const __m512i v1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
        const __m512i v2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
        const __m512i v3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
        out[j] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        out[4 + j] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
        out[8 + j] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        out[12 + j] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
}

// Truth tables over (b, c, d) = (0xF0, 0xCC, 0xAA).
TL_AVX512 __m512i md5_f_x16(__m512i b, __m512i c, __m512i d) { return _mm512_ternarylogic_epi32(b, c, d, 0xCA); }
TL_AVX512 __m512i md5_g_x16(__m512i b, __m512i c, __m512i d) { return _mm512_ternarylogic_epi32(b, c, d, 0xE4); }
TL_AVX512 __m512i md5_h_x16(__m512i b, __m512i c, __m512i d) { return _mm512_ternarylogic_epi32(b, c, d, 0x96); }
TL_AVX512 __m512i md5_i_x16(__m512i b, __m512i c, __m512i d) { return _mm512_ternarylogic_epi32(b, c, d, 0x39); }

#define MD5_STEP16(f, a, b, c, d, i, k, s)                                                  \
    do {                                                                                    \
        const __m512i kk = _mm512_set1_epi32(static_cast<int>(k));                          \
        const __m512i pre = _mm512_add_epi32(a, _mm512_add_epi32(w[i], kk));                \
        a = _mm512_add_epi32(b, _mm512_rol_epi32(_mm512_add_epi32(pre, f##_x16(b, c, d)), s)); \
    } while (0);

// Runs `blocks` 64-byte blocks of sixteen lanes, lane i reading consecutive blocks
// from rows[i], on the chaining words st[word][lane] (st[w] points at 16 words).
TL_AVX512_KERNEL void md5_x16_avx512(uint32_t *const st[4], const uint8_t *const rows[kWidth512], uint64_t blocks) {
    __m512i a = _mm512_loadu_si512(st[0]), b = _mm512_loadu_si512(st[1]);
    __m512i c = _mm512_loadu_si512(st[2]), d = _mm512_loadu_si512(st[3]);
    for (uint64_t n = 0; n < blocks; ++n) {
        __m512i r[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            r[i] = _mm512_loadu_si512(rows[i] + n * kBlock);
        __m512i w[16];
        transpose16(r, w);
        const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
        MD5_ROUNDS(MD5_STEP16)
        a = _mm512_add_epi32(a, a0);
        b = _mm512_add_epi32(b, b0);
        c = _mm512_add_epi32(c, c0);
        d = _mm512_add_epi32(d, d0);
    }
    _mm512_storeu_si512(st[0], a);
    _mm512_storeu_si512(st[1], b);
    _mm512_storeu_si512(st[2], c);
    _mm512_storeu_si512(st[3], d);
}

// The same step on two independent vectors, whose dependency chains interleave.
#define MD5_STEP16x2(f, a, b, c, d, i, k, s)                                                    \
    do {                                                                                        \
        const __m512i kk = _mm512_set1_epi32(static_cast<int>(k));                              \
        const __m512i pre = _mm512_add_epi32(a, _mm512_add_epi32(w[i], kk));                    \
        const __m512i pre##2 = _mm512_add_epi32(a##2, _mm512_add_epi32(w2[i], kk));             \
        a = _mm512_add_epi32(b, _mm512_rol_epi32(_mm512_add_epi32(pre, f##_x16(b, c, d)), s));   \
        a##2 = _mm512_add_epi32(b##2,                                                           \
                                _mm512_rol_epi32(_mm512_add_epi32(pre##2, f##_x16(b##2, c##2, d##2)), s)); \
    } while (0);

// Two vectors of sixteen lanes at once (st/rows for lanes 0-15, st2/rows2 for the
// other sixteen). A step of one vector is a chain of four operations whose latency,
// not the vector units, sets the pace: a second, independent chain runs in the gaps
// at little extra cost per block.
TL_AVX512_KERNEL void md5_x16x2_avx512(
    uint32_t *const st[4], const uint8_t *const rows[kWidth512], uint32_t *const st2[4],
    const uint8_t *const rows2[kWidth512], uint64_t blocks) {
    __m512i a = _mm512_loadu_si512(st[0]), b = _mm512_loadu_si512(st[1]);
    __m512i c = _mm512_loadu_si512(st[2]), d = _mm512_loadu_si512(st[3]);
    __m512i a2 = _mm512_loadu_si512(st2[0]), b2 = _mm512_loadu_si512(st2[1]);
    __m512i c2 = _mm512_loadu_si512(st2[2]), d2 = _mm512_loadu_si512(st2[3]);
    for (uint64_t n = 0; n < blocks; ++n) {
        __m512i r[16];
        __m512i w[16];
        __m512i w2[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            r[i] = _mm512_loadu_si512(rows[i] + n * kBlock);
        transpose16(r, w);
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i)
            r[i] = _mm512_loadu_si512(rows2[i] + n * kBlock);
        transpose16(r, w2);
        const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
        const __m512i a20 = a2, b20 = b2, c20 = c2, d20 = d2;
        MD5_ROUNDS(MD5_STEP16x2)
        a = _mm512_add_epi32(a, a0);
        b = _mm512_add_epi32(b, b0);
        c = _mm512_add_epi32(c, c0);
        d = _mm512_add_epi32(d, d0);
        a2 = _mm512_add_epi32(a2, a20);
        b2 = _mm512_add_epi32(b2, b20);
        c2 = _mm512_add_epi32(c2, c20);
        d2 = _mm512_add_epi32(d2, d20);
    }
    _mm512_storeu_si512(st[0], a);
    _mm512_storeu_si512(st[1], b);
    _mm512_storeu_si512(st[2], c);
    _mm512_storeu_si512(st[3], d);
    _mm512_storeu_si512(st2[0], a2);
    _mm512_storeu_si512(st2[1], b2);
    _mm512_storeu_si512(st2[2], c2);
    _mm512_storeu_si512(st2[3], d2);
}

#undef MD5_STEP16x2
#undef MD5_STEP16
#undef TL_AVX512_KERNEL
#undef TL_AVX512
#undef TL_AVX512_TARGET

// ---- A few lanes in general-purpose registers -------------------------------
// Vector operations take two cycles each on some processors, scalar ones one: with
// only a few busy lanes, their messages run faster side by side in general-purpose
// registers (their independent chains overlap) than in a vector whose other lanes are
// idle.

inline uint32_t md5_f_x1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t md5_g_x1(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t md5_h_x1(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t md5_i_x1(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

inline uint32_t load_word(const uint8_t *p) {
    uint32_t word;
    memcpy(&word, p, sizeof word);  // little-endian, any alignment
    return word;
}

// One step of each of the N lanes; the loop is unrolled, the lanes' chains interleave.
#define MD5_STEP_X1(f, a, b, c, d, i, k, s)                                  \
    do {                                                                     \
        _Pragma("GCC unroll 4") for (int j = 0; j < N; ++j) {                \
            a[j] += load_word(rows[j] + 4 * (i)) + static_cast<uint32_t>(k); \
            a[j] = b[j] + std::rotl(a[j] + f##_x1(b[j], c[j], d[j]), s);     \
        }                                                                    \
    } while (0);

// Runs `blocks` 64-byte blocks of the N lanes lanes[j], lane lanes[j] reading
// consecutive blocks from start[j], on the chaining words st[word][lane]. Kept out of
// vector registers: the compiler would otherwise pack the lanes' words into one
// vector, back to the slow chain.
template <int N>
__attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize"))) void md5_scalar_lanes(
    uint32_t *const st[4], const int lanes[N], const uint8_t *const start[N], uint64_t blocks) {
    uint32_t a[N], b[N], c[N], d[N];
    const uint8_t *rows[N];
    for (int j = 0; j < N; ++j) {
        a[j] = st[0][lanes[j]];
        b[j] = st[1][lanes[j]];
        c[j] = st[2][lanes[j]];
        d[j] = st[3][lanes[j]];
        rows[j] = start[j];
    }
    for (uint64_t n = 0; n < blocks; ++n) {
        uint32_t a0[N], b0[N], c0[N], d0[N];
        for (int j = 0; j < N; ++j) {
            a0[j] = a[j];
            b0[j] = b[j];
            c0[j] = c[j];
            d0[j] = d[j];
        }
        MD5_ROUNDS(MD5_STEP_X1)
        for (int j = 0; j < N; ++j) {
            a[j] += a0[j];
            b[j] += b0[j];
            c[j] += c0[j];
            d[j] += d0[j];
            rows[j] += kBlock;
        }
    }
    for (int j = 0; j < N; ++j) {
        st[0][lanes[j]] = a[j];
        st[1][lanes[j]] = b[j];
        st[2][lanes[j]] = c[j];
        st[3][lanes[j]] = d[j];
    }
}

#undef MD5_STEP_X1

#undef MD5_ROUNDS
#undef MD5_STEP2
#undef MD5_STEP1
#undef TL_AVX2_KERNEL
#undef TL_AVX2
#undef TL_KERNEL_OPTIMIZE

// ---- The lane manager -------------------------------------------------------
// Each busy lane works through two segments of its record: the whole blocks, read in
// place, then one or two padding blocks built in the lane's tail buffer. When every
// block of a record is done its digest is written and the lane takes the next record.
// Two vector groups of `width` lanes each (8 with AVX2, 16 with AVX-512): lanes 0 to
// width - 1 form group 0, the next width lanes group 1. Once width or fewer records
// are left they are gathered into group 0, which then runs alone; three or fewer run
// side by side in general-purpose registers.

struct Lane {
    sg_batch_record *record;  // NULL: idle
    const uint8_t *next;      // next block of the current segment
    uint64_t blocks;          // blocks left in the current segment
    bool in_tail;             // the current segment is `tail`
    uint8_t tail_blocks;
    uint8_t tail[2 * kBlock];
};

struct Manager {
    alignas(32) uint32_t state[4][kLanes];
    Lane lanes[kLanes];
    uint64_t completed;
};

void lane_start(Manager *m, int i, sg_batch_record *record) {
    Lane &lane = m->lanes[i];
    for (int w = 0; w < 4; ++w)
        m->state[w][i] = kInitial[w];
    const auto *data = static_cast<const uint8_t *>(record->data);
    const uint64_t whole = record->length / kBlock;
    const uint64_t rest = record->length % kBlock;

    // Padding: the rest of the message, 0x80, zeros, then the length in bits
    // (little-endian) in the last 8 bytes of the final block.
    lane.tail_blocks = rest < kBlock - 8 ? 1 : 2;
    const uint64_t tail_bytes = lane.tail_blocks * kBlock;
    memset(lane.tail, 0, tail_bytes);
    if (rest > 0)
        memcpy(lane.tail, data + whole * kBlock, rest);
    lane.tail[rest] = 0x80;
    const uint64_t bits = record->length * 8;
    for (int k = 0; k < 8; ++k)
        lane.tail[tail_bytes - 8 + k] = static_cast<uint8_t>(bits >> (8 * k));

    lane.record = record;
    if (whole > 0) {
        lane.next = data;
        lane.blocks = whole;
        lane.in_tail = false;
    } else {
        lane.next = lane.tail;
        lane.blocks = lane.tail_blocks;
        lane.in_tail = true;
    }
}

void lane_finish(Manager *m, int i) {
    Lane &lane = m->lanes[i];
    uint8_t *digest = lane.record->digest;
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 4; ++k)
            digest[4 * w + k] = static_cast<uint8_t>(m->state[w][i] >> (8 * k));
    lane.record = nullptr;
    ++m->completed;
}

// Moves busy lane `from` to idle lane `to` (its chaining words and its segment).
void lane_move(Manager *m, int from, int to) {
    Lane &source = m->lanes[from];
    Lane &target = m->lanes[to];
    for (int w = 0; w < 4; ++w)
        m->state[w][to] = m->state[w][from];
    const bool in_tail = source.in_tail;
    const uint64_t tail_offset = in_tail ? static_cast<uint64_t>(source.next - source.tail) : 0;
    target = source;
    if (in_tail)
        target.next = target.tail + tail_offset;
    source.record = nullptr;
}

// With `width` or fewer busy lanes, gathers them into group 0 (lanes 0 to width - 1).
void gather_into_group0(Manager *m, int width) {
    int to = 0;
    for (int from = width; from < 2 * width; ++from) {
        if (m->lanes[from].record == nullptr)
            continue;
        while (m->lanes[to].record != nullptr)
            ++to;
        lane_move(m, from, to);
    }
}

// Records taken into the lanes in one window, longest first.
constexpr uint64_t kWindow = 256;

// Digests the `count` (<= kWindow) records of `order` in that order.
void digest_window(sg_batch_record *const *order, uint64_t count, bool avx512) {
    // The manager (about 6 KiB) lives on the caller's stack.
    Manager manager{};
    Manager *m = &manager;
    const int width = avx512 ? kWidth512 : kWidth;
    uint64_t submitted = 0;
    for (int i = 0; i < 2 * width && submitted < count; ++i)
        lane_start(m, i, order[submitted++]);

    for (;;) {
        // Every busy lane runs as many blocks as the nearest segment end.
        int busy_count = 0;
        for (int i = 0; i < 2 * width; ++i)
            busy_count += m->lanes[i].record != nullptr ? 1 : 0;
        if (busy_count == 0)
            break;
        if (busy_count <= width)
            gather_into_group0(m, width);
        const int groups = busy_count > width ? 2 : 1;

        // Idle lanes shadow a busy one; their results are ignored.
        int busy = -1;
        uint64_t run = UINT64_MAX;
        for (int i = 0; i < groups * width; ++i)
            if (m->lanes[i].record != nullptr) {
                busy = i;
                run = std::min(run, m->lanes[i].blocks);
            }
        const uint8_t *rows[kLanes];
        for (int i = 0; i < groups * width; ++i)
            rows[i] = m->lanes[m->lanes[i].record != nullptr ? i : busy].next;
        uint32_t *const st[4] = {m->state[0], m->state[1], m->state[2], m->state[3]};
        uint32_t *const st2[4] = {m->state[0] + width, m->state[1] + width, m->state[2] + width,
                                  m->state[3] + width};
        if (busy_count <= kScalarLanes) {
            int lanes[kScalarLanes];
            const uint8_t *starts[kScalarLanes];
            int n = 0;
            for (int i = 0; i < width; ++i)
                if (m->lanes[i].record != nullptr) {
                    lanes[n] = i;
                    starts[n++] = rows[i];
                }
            if (n == 1)
                md5_scalar_lanes<1>(st, lanes, starts, run);
            else if (n == 2)
                md5_scalar_lanes<2>(st, lanes, starts, run);
            else
                md5_scalar_lanes<3>(st, lanes, starts, run);
        } else if (avx512 && groups == 1)
            md5_x16_avx512(st, rows, run);
        else if (avx512)
            md5_x16x2_avx512(st, rows, st2, rows + width, run);
        else if (groups == 1)
            md5_x8_avx2(st, rows, run);
        else
            md5_x8x2_avx2(st, rows, st2, rows + width, run);

        for (int i = 0; i < groups * width; ++i) {
            Lane &lane = m->lanes[i];
            if (lane.record == nullptr)
                continue;
            lane.next += run * kBlock;
            lane.blocks -= run;
            if (lane.blocks > 0)
                continue;
            if (!lane.in_tail) {
                lane.next = lane.tail;
                lane.blocks = lane.tail_blocks;
                lane.in_tail = true;
                continue;
            }
            lane_finish(m, i);
            if (submitted < count)
                lane_start(m, i, order[submitted++]);
        }
    }

    const uint64_t completed = m->completed;
    TL_ASSERT(completed == count, "Completed count (%llu), doesn't match record count (%llu)",
              static_cast<unsigned long long>(completed), static_cast<unsigned long long>(count));
}

// The lanes take each window's records longest first: the batch then ends on short
// records, and few blocks run beside idle lanes while the last ones finish (a pass of
// chunklets of mixed lengths otherwise ends on a long one running nearly alone).
void digest_batch_lanes(sg_batch_record *records, uint64_t count, bool avx512) {
    sg_batch_record *order[kWindow];
    for (uint64_t first = 0; first < count; first += kWindow) {
        const uint64_t n = std::min(kWindow, count - first);
        for (uint64_t k = 0; k < n; ++k)
            order[k] = &records[first + k];
        std::sort(order, order + n,
                  [](const sg_batch_record *a, const sg_batch_record *b) { return a->length > b->length; });
        digest_window(order, n, avx512);
    }
}

void digest_batch_serial(sg_batch_record *records, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k)
        sf_md5_digest_buffer(records[k].data, records[k].length, records[k].digest);
}

}  // namespace

void md5_isal_digest_batch_for(uint32_t features, sg_batch_record *records, uint64_t count) {
    if (count == 0)
        return;
    if ((features & TL_CPU_FEATURE_AVX512) == TL_CPU_FEATURE_AVX512)
        digest_batch_lanes(records, count, true);
    else if ((features & TL_CPU_FEATURE_AVX2) != 0)
        digest_batch_lanes(records, count, false);
    else
        digest_batch_serial(records, count);
}

void md5_isal_digest_batch(sg_batch_record *records, uint64_t count) {
    md5_isal_digest_batch_for(tl_cpu_features_wide(), records, count);
}

void md5_isal_self_test() { sf_md5_batch_self_test(md5_isal_digest_batch); }
