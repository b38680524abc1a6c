// XM library helpers: bounded copy, time of day, tokenizer and MD5 (RFC 1321).
#include "util.h"

#include <time.h>

#include <cstring>

// Copies strings within a size limit, reads the wall clock, splits strings and computes MD5
// digests. None of it keeps global state: the tokenizer's position and the digest's progress live
// in objects the caller passes in. A digest needs xm_md5_init, then any number of xm_md5_update
// calls, then xm_md5_final. Updates feed full 64-byte blocks to md5_block and park the rest in the
// context's buffer, where the next update or the final padding picks it up.
size_t xm_strlcpy(char *dst, const char *src, size_t size) {
    size_t len = std::strlen(src);
    if (size > 0) {
        // One byte is kept for the terminator: size 4 and "abcdef" store "abc". Size 0 writes
        // nothing.
        size_t n = len < size - 1 ? len : size - 1;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
        dst[size - 1] = '\0';  // the last byte is a terminator whatever the source's length
    }
    // Counts the terminator, so the copy was cut exactly when the result exceeds size; the example
    // gives 7 against 4.
    return len + 1;
}

// A null tv is accepted and ignored. Nanoseconds are truncated, not rounded: 1999 ns become 1 us.
int xm_gettimeofday(struct timeval *tv, void * /*unused*/) {
    if (tv == nullptr) return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

// The first call passes the string, later ones null with the same saveptr; the string is modified
// in place.
char *xm_strtok_r(char *str, const char *delim, char **saveptr) {
    return strtok_r(str, delim, saveptr);
}

namespace {

// n must be 1 to 31, as a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Folds one 64-byte block into the state.
void md5_block(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Assembled byte by byte as little-endian, so the result does not depend on the host's
        // byte order or the block's alignment.
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round visits all 16 words in its own order; this one starts 1, 6, 11, 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    // Added to the old state, not stored over it, which chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void xm_md5_init(xm_md5_ctx_t *ctx) {
    ctx->count = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void xm_md5_update(xm_md5_ctx_t *ctx, const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // count is in bits, so this is the number of bytes waiting in the buffer; it must be taken
    // before count grows.
    size_t used = static_cast<size_t>((ctx->count >> 3) & 63);
    ctx->count += static_cast<uint64_t>(len) << 3;
    if (used > 0) {
        size_t take = 64 - used < len ? 64 - used : len;
        std::memcpy(ctx->buffer + used, p, take);
        p += take;
        len -= take;
        // Still no full block, so the bytes wait. With 60 waiting, 10 new bytes give 4 to complete
        // the block and leave 6 for the buffer's start.
        if (used + take < 64) return;
        md5_block(ctx->state, ctx->buffer);
    }
    for (; len >= 64; p += 64, len -= 64) md5_block(ctx->state, p);
    if (len > 0) std::memcpy(ctx->buffer, p, len);
}

void xm_md5_final(xm_md5_ctx_t *ctx, uint8_t digest[16]) {
    uint8_t length[8];
    // Saved before padding, because the padding goes through xm_md5_update and raises count.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(ctx->count >> (8 * i));
    size_t used = static_cast<size_t>((ctx->count >> 3) & 63);
    static const uint8_t kPad[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 10 bytes waiting, 46 are added;
    // with 60, another 60 spill into a further block. The most is 64, the size of kPad.
    xm_md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    xm_md5_update(ctx, length, 8);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
    }
    // The context must go through xm_md5_init again before reuse, since zeros are not the starting
    // state.
    std::memset(ctx, 0, sizeof *ctx);
}
