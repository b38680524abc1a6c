// CityHash v1.1 (Geoff Pike and Jyrki Alakuijala), from the published algorithm.
// Words are read little-endian with memcpy, so any alignment is fine.
#include "hash/cityhash.h"

#include <bit>
#include <cstring>
#include <utility>

namespace {

// Primes between 2^63 and 2^64.
constexpr uint64_t K0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t K1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t K2 = 0x9ae16a3b2f90404fULL;
// Murmur3's 32-bit multipliers.
constexpr uint32_t C1 = 0xcc9e2d51;
constexpr uint32_t C2 = 0x1b873593;

// The published code reads host-order words; its reference values are those of a
// little-endian machine, which is what the byte swap below keeps on any host.
inline uint64_t fetch64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

inline uint32_t fetch32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

// A shift of 0 returns early, because the other half would then shift by the full width of the
// type, which is undefined in C++.
inline uint64_t rotate64(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }
inline uint32_t rotate32(uint32_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (32 - shift)); }

// Multiplication carries differences only towards higher bits. This folds the top 17 bits back
// into the lowest 17, so that a following multiplication can spread them again.
inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// Murmur3's 32-bit finaliser.
inline uint32_t fmix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

// Murmur3's step combining two 32-bit values.
inline uint32_t mur(uint32_t a, uint32_t h) {
    // `a` is the new input word and `h` the running state, so nested calls take in their words
    // from the innermost outwards.
    a *= C1;
    a = rotate32(a, 17);
    a *= C2;
    h ^= a;
    h = rotate32(h, 19);
    return h * 5 + 0xe6546b64;
}

// The callers here derive `mul` from the length, so inputs of different length are mixed with
// different multipliers.
inline uint64_t hash_len16(uint64_t u, uint64_t v, uint64_t mul) { return tl_cityhash_len16(u, v, mul); }

inline uint64_t hash_len16(uint64_t u, uint64_t v) { return tl_cityhash128_to_64({u, v}); }

// ---- 32-bit -----------------------------------------------------------------

uint32_t hash32_len0to4(const uint8_t *s, size_t len) {
    // An empty input skips the loop and hashes just these two start values and the length 0.
    uint32_t b = 0;
    uint32_t c = 9;
    for (size_t i = 0; i < len; i++) {
        // The published code adds the byte as a signed char.
        b = b * C1 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s[i])));
        c ^= b;
    }
    return fmix(mur(b, mur(static_cast<uint32_t>(len), c)));
}

// Three 4-byte reads cover the input and overlap when it is short. The third offset is 0 for
// lengths 5 to 7 and 4 for 8 to 12: length 12 reads at 0, 8 and 4, length 7 at 0, 3 and 0.
uint32_t hash32_len5to12(const uint8_t *s, size_t len) {
    uint32_t a = static_cast<uint32_t>(len), b = a * 5, c = 9, d = b;
    a += fetch32(s);
    b += fetch32(s + len - 4);
    c += fetch32(s + ((len >> 1) & 4));
    return fmix(mur(c, mur(b, mur(a, d))));
}

// Six reads placed from the start, middle and end cover the whole input. Length 24 reads at 8, 4,
// 16, 12, 0 and 20 without overlap; length 13 reads at 2, 4, 5, 6, 0 and 9.
uint32_t hash32_len13to24(const uint8_t *s, size_t len) {
    uint32_t a = fetch32(s - 4 + (len >> 1));
    uint32_t b = fetch32(s + 4);
    uint32_t c = fetch32(s + len - 8);
    uint32_t d = fetch32(s + (len >> 1));
    uint32_t e = fetch32(s);
    uint32_t f = fetch32(s + len - 4);
    uint32_t h = static_cast<uint32_t>(len);
    return fmix(mur(f, mur(e, mur(d, mur(c, mur(b, mur(a, h)))))));
}

// ---- 64-bit -----------------------------------------------------------------

uint64_t hash_len0to16(const uint8_t *s, size_t len) {
    // The length picks the widest read that fits. One word from each end then covers the input
    // without a loop, overlapping for lengths 8 to 15 and again for 4 to 7.
    if (len >= 8)
        return tl_cityhash64_words(fetch64(s), fetch64(s + len - 8), len);
    if (len >= 4) {
        uint64_t mul = K2 + len * 2;
        uint64_t a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        uint8_t a = s[0];
        // Index len >> 1 is 0, 1 and 1 for lengths 1, 2 and 3, so the three picks cover the input
        // and repeat a byte when it is shorter than 3.
        uint8_t b = s[len >> 1];
        uint8_t c = s[len - 1];
        uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return shift_mix(y * K2 ^ z * K0) * K2;
    }
    // Reached only for length 0, where no byte has been read.
    return K2;
}

// Takes 16 bytes from the front and 16 from the end, which overlap below length 32: at 17 the
// second block starts at byte 1.
uint64_t hash_len17to32(const uint8_t *s, size_t len) {
    uint64_t mul = K2 + len * 2;
    uint64_t a = fetch64(s) * K1;
    uint64_t b = fetch64(s + 8);
    uint64_t c = fetch64(s + len - 8) * mul;
    uint64_t d = fetch64(s + len - 16) * K2;
    return hash_len16(rotate64(a + b, 43) + rotate64(c, 30) + d, a + rotate64(b + K2, 18) + c, mul);
}

// A quick 16-byte hash of 32 bytes and two seeds.
std::pair<uint64_t, uint64_t> weak_hash_len32_with_seeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                         uint64_t b) {
    a += w;
    b = rotate64(b + a + z, 21);
    // Keeps the sum from before `x` and `y` are added, because the second result needs it.
    uint64_t c = a;
    a += x;
    a += y;
    b += rotate64(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weak_hash_len32_with_seeds(const uint8_t *s, uint64_t a, uint64_t b) {
    return weak_hash_len32_with_seeds(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

// Takes 32 bytes from the front and 32 from the end, so the blocks overlap below length 64. A
// length under 32 would make the end reads start before the input.
uint64_t hash_len33to64(const uint8_t *s, size_t len) {
    uint64_t mul = K2 + len * 2;
    uint64_t a = fetch64(s) * K2;
    uint64_t b = fetch64(s + 8);
    uint64_t c = fetch64(s + len - 24);
    uint64_t d = fetch64(s + len - 32);
    uint64_t e = fetch64(s + 16) * K2;
    uint64_t f = fetch64(s + 24) * 9;
    uint64_t g = fetch64(s + len - 8);
    uint64_t h = fetch64(s + len - 16) * mul;
    uint64_t u = rotate64(a + g, 43) + (rotate64(b, 30) + c) * 9;
    uint64_t v = ((a + g) ^ d) + f + 1;
    // Here the byte swap is a mixing step that brings high bits down to the low end. It runs on
    // any host, unlike the one in fetch64, which depends on the byte order.
    uint64_t w = __builtin_bswap64((u + v) * mul) + h;
    uint64_t x = rotate64(e + f, 42) + c;
    uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    uint64_t z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

// ---- 128-bit ----------------------------------------------------------------

// Hash of strings shorter than 128 bytes, after City and Murmur.
tl_uint128_t city_murmur(const uint8_t *s, size_t len, tl_uint128_t seed) {
    uint64_t a = seed.low;
    uint64_t b = seed.high;
    uint64_t c;
    uint64_t d;
    if (len <= 16) {
        a = shift_mix(a * K1) * K1;
        c = b * K1 + hash_len0to16(s, len);
        // Below 8 bytes an 8-byte read would pass the end, so `c`, which already contains the hash
        // of the input, is used instead.
        d = shift_mix(a + (len >= 8 ? fetch64(s) : c));
    } else {
        // The last 16 bytes go in first, while `s` still points at the start and s + len at the
        // end.
        c = hash_len16(fetch64(s + len - 8) + K1, a);
        d = hash_len16(b + len, c + fetch64(s + len - 16));
        a += d;
        // 16-byte steps while more than 16 bytes are left ahead of the last step.
        size_t left = len - 16;
        // For 40 bytes `left` runs 24, 8, 0: two steps cover bytes 0 to 31, and the end reads
        // above cover 24 to 39. `left` is unsigned, so it is set to 0 where a subtraction would
        // wrap.
        do {
            a ^= shift_mix(fetch64(s) * K1) * K1;
            a *= K1;
            b ^= a;
            c ^= shift_mix(fetch64(s + 8) * K1) * K1;
            c *= K1;
            d ^= c;
            s += 16;
            left = left > 16 ? left - 16 : 0;
        } while (left > 0);
    }
    a = hash_len16(a, c);
    b = hash_len16(d, b);
    return {a ^ b, hash_len16(b, a)};
}

}  // namespace

// `high` goes in a second time after the first fold, so exchanging the two words generally gives a
// different result.
uint64_t tl_cityhash128_to_64(tl_uint128_t value) {
    constexpr uint64_t MUL = 0x9ddfea08eb382d69ULL;
    uint64_t a = (value.low ^ value.high) * MUL;
    a ^= a >> 47;
    uint64_t b = (value.high ^ a) * MUL;
    b ^= b >> 47;
    return b * MUL;
}

uint32_t tl_cityhash32(const void *data, size_t len) {
    const auto *s = static_cast<const uint8_t *>(data);
    // Besides choosing the short forms, this keeps the end reads further down, which reach back 20
    // bytes, inside the input.
    if (len <= 24) {
        if (len <= 12)
            return len <= 4 ? hash32_len0to4(s, len) : hash32_len5to12(s, len);
        return hash32_len13to24(s, len);
    }

    uint32_t h = static_cast<uint32_t>(len), g = C1 * h, f = g;
    // The last 20 bytes are mixed in ahead of the loop, which stops before it has covered the end
    // of the input.
    uint32_t a0 = rotate32(fetch32(s + len - 4) * C1, 17) * C2;
    uint32_t a1 = rotate32(fetch32(s + len - 8) * C1, 17) * C2;
    uint32_t a2 = rotate32(fetch32(s + len - 16) * C1, 17) * C2;
    uint32_t a3 = rotate32(fetch32(s + len - 12) * C1, 17) * C2;
    uint32_t a4 = rotate32(fetch32(s + len - 20) * C1, 17) * C2;
    h ^= a0;
    h = rotate32(h, 19);
    h = h * 5 + 0xe6546b64;
    h ^= a2;
    h = rotate32(h, 19);
    h = h * 5 + 0xe6546b64;
    g ^= a1;
    g = rotate32(g, 19);
    g = g * 5 + 0xe6546b64;
    g ^= a3;
    g = rotate32(g, 19);
    g = g * 5 + 0xe6546b64;
    f += a4;
    f = rotate32(f, 19);
    f = f * 5 + 0xe6546b64;
    // Leaves 1 to 20 bytes to the end words read above: lengths 25 and 40 give one round, 41 gives
    // two. The count is at least 1 here, which the do loop needs because it decrements before
    // testing.
    size_t iters = (len - 1) / 20;
    do {
        uint32_t b0 = rotate32(fetch32(s) * C1, 17) * C2;
        uint32_t b1 = fetch32(s + 4);
        uint32_t b2 = rotate32(fetch32(s + 8) * C1, 17) * C2;
        uint32_t b3 = rotate32(fetch32(s + 12) * C1, 17) * C2;
        uint32_t b4 = fetch32(s + 16);
        h ^= b0;
        h = rotate32(h, 18);
        h = h * 5 + 0xe6546b64;
        f += b1;
        f = rotate32(f, 19);
        f = f * C1;
        g += b2;
        g = rotate32(g, 18);
        g = g * 5 + 0xe6546b64;
        h ^= b3 + b1;
        h = rotate32(h, 19);
        h = h * 5 + 0xe6546b64;
        g ^= b4;
        g = __builtin_bswap32(g) * 5;
        h += b4 * 5;
        h = __builtin_bswap32(h);
        f += b0;
        // (f, h, g) <- (g, f, h)
        std::swap(f, h);
        std::swap(f, g);
        s += 20;
    } while (--iters != 0);
    // `g` and `f` are scrambled on their own and then folded into `h` one after the other, so all
    // three lanes reach the result.
    g = rotate32(g, 11) * C1;
    g = rotate32(g, 17) * C1;
    f = rotate32(f, 11) * C1;
    f = rotate32(f, 17) * C1;
    h = rotate32(h + g, 19);
    h = h * 5 + 0xe6546b64;
    h = rotate32(h, 17) * C1;
    h = rotate32(h + f, 19);
    h = h * 5 + 0xe6546b64;
    h = rotate32(h, 17) * C1;
    return h;
}

uint64_t tl_cityhash64(const void *data, size_t len) {
    const auto *s = static_cast<const uint8_t *>(data);
    if (len <= 32)
        return len <= 16 ? hash_len0to16(s, len) : hash_len17to32(s, len);
    if (len <= 64)
        return hash_len33to64(s, len);

    // Longer strings: hash the end first, then 64-byte chunks from the start with
    // 56 bytes of state (v, w, x, y, z).
    uint64_t x = fetch64(s + len - 40);
    // The end reads reach back up to 64 bytes, which the length tests above make valid. They need
    // the original `len`, so they must stay ahead of the rounding below.
    uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
    uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
    std::pair<uint64_t, uint64_t> v = weak_hash_len32_with_seeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = weak_hash_len32_with_seeds(s + len - 32, y + K1, x);
    x = x * K1 + fetch64(s);

    // The largest multiple of 64 below the length: 65 and 128 both give 64, 129 gives 128. The 1
    // to 64 bytes left over were already taken in by the end reads.
    len = (len - 1) & ~static_cast<size_t>(63);
    do {
        // Each line uses state changed by the lines before it, so reordering them changes the hash
        // values.
        x = rotate64(x + y + v.first + fetch64(s + 8), 37) * K1;
        y = rotate64(y + v.second + fetch64(s + 48), 42) * K1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate64(z + w.first, 33) * K1;
        v = weak_hash_len32_with_seeds(s, v.second * K1, x + w.first);
        w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * K1 + z, hash_len16(v.second, w.second) + x);
}

uint64_t tl_cityhash64_with_seed(const void *data, size_t length, uint64_t seed) {
    return tl_cityhash64_with_seeds(data, length, K2, seed);
}

uint64_t tl_cityhash64_with_seeds(const void *data, size_t length, uint64_t seed0, uint64_t seed1) {
    // The seeds enter only after the data has been hashed, so the pass over the data is the same
    // for any seed. The subtraction wraps modulo 2^64.
    return hash_len16(tl_cityhash64(data, length) - seed0, seed1);
}

tl_uint128_t tl_cityhash128_with_seed(const void *data, size_t len, tl_uint128_t seed) {
    const auto *s = static_cast<const uint8_t *>(data);
    // Past this point at least 128 bytes are present, which the read at s + 88 and the first round
    // rely on.
    if (len < 128)
        return city_murmur(s, len, seed);

    std::pair<uint64_t, uint64_t> v, w;
    uint64_t x = seed.low;
    uint64_t y = seed.high;
    uint64_t z = len * K1;
    v.first = rotate64(y ^ K1, 49) * K1 + fetch64(s);
    v.second = rotate64(v.first, 42) * K1 + fetch64(s + 8);
    w.first = rotate64(y + z, 35) * K1 + x;
    w.second = rotate64(x + fetch64(s + 88), 53) * K1;

    // The 64-bit inner loop, two chunks per round.
    do {
        for (int half = 0; half < 2; half++) {
            x = rotate64(x + y + v.first + fetch64(s + 8), 37) * K1;
            y = rotate64(y + v.second + fetch64(s + 48), 42) * K1;
            x ^= w.second;
            y += v.first + fetch64(s + 40);
            z = rotate64(z + w.first, 33) * K1;
            v = weak_hash_len32_with_seeds(s, v.second * K1, x + w.first);
            w = weak_hash_len32_with_seeds(s + 32, z + w.second, y + fetch64(s + 16));
            std::swap(z, x);
            s += 64;
        }
        // `s` has moved on by the same 128 bytes, so s + len still marks the end of the input for
        // the tail.
        len -= 128;
    } while (len >= 128);
    x += rotate64(v.first + z, 49) * K0;
    y = y * K0 + rotate64(w.second, 37);
    z = z * K0 + rotate64(w.first, 27);
    w.first *= 9;
    v.first *= K0;
    // Up to four 32-byte chunks of the tail, taken from its end.
    for (size_t tail_done = 0; tail_done < len;) {
        // Advancing first makes the reads count back from the end. Of 200 bytes 72 remain after
        // one round, and the chunks start at s + 40, s + 8 and s - 24. The last one reaches back
        // into bytes already hashed, which exist because a full round came before.
        tail_done += 32;
        y = rotate64(x + y, 42) * K0 + v.second;
        w.first += fetch64(s + len - tail_done + 16);
        x = x * K0 + w.first;
        z += w.second + fetch64(s + len - tail_done);
        w.second += v.first;
        v = weak_hash_len32_with_seeds(s + len - tail_done, v.first + z, v.second);
        v.first *= K0;
    }
    x = hash_len16(x, v.first);
    y = hash_len16(y + z, w.first);
    return {hash_len16(x + v.second, w.second) + y, hash_len16(x + w.second, y + v.second)};
}

tl_uint128_t tl_cityhash128(const void *data, size_t len) {
    const auto *s = static_cast<const uint8_t *>(data);
    // The first 16 bytes become the seed and are left out of the hashed data. Exactly 16 bytes
    // pass on a length of 0, for which city_murmur reads nothing.
    if (len >= 16)
        return tl_cityhash128_with_seed(s + 16, len - 16, {fetch64(s), fetch64(s + 8) + K0});
    return tl_cityhash128_with_seed(s, len, {K0, K1});
}
