#include "base/tl_random.h"

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_random";

namespace {

constexpr uwide N = TL_RANDOM_STATE_WORDS;
constexpr uwide M = 397;
constexpr uint32_t kMatrix = 0x9908B0DF;
constexpr uint32_t kUpper = 0x80000000;
constexpr uint32_t kLower = 0x7FFFFFFF;

void seed_word(tl_random_t *r, uint32_t s) {
    r->state[0] = s;
    for (uwide i = 1; i < N; ++i) {
        uint32_t prev = r->state[i - 1];
        r->state[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
    }
    r->index = N;
}

void regenerate(tl_random_t *r) {
    uint32_t *mt = r->state;
    for (uwide i = 0; i < N; ++i) {
        uint32_t y = (mt[i] & kUpper) | (mt[(i + 1) % N] & kLower);
        mt[i] = mt[(i + M) % N] ^ (y >> 1) ^ ((y & 1) != 0 ? kMatrix : 0);
    }
    r->index = 0;
}

}  // namespace

void tl_random_init_array(tl_random_t *random, const uint32_t *words, uwide count) {
    if (random == nullptr) {
        TL_FAIL("NULL random object!");
        return;
    }
    if (count > N) {
        TL_FAIL("Seed array length too large!");
        return;
    }
    random->magic1 = TL_RANDOM_MAGIC1;
    random->magic2 = TL_RANDOM_MAGIC2;
    memset(random->state, 0, sizeof random->state);
    seed_word(random, 19650218u);
    uint32_t *mt = random->state;
    uwide i = 1;
    uwide j = 0;
    // The reference mixing; an empty key mixes in zero words.
    for (uwide k = (N > count ? N : count); k != 0; --k) {
        uint32_t key = count != 0 ? words[j] : 0;
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key + static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
        if (j >= count)
            j = 0;
    }
    for (uwide k = N - 1; k != 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
        ++i;
        if (i >= N) {
            mt[0] = mt[N - 1];
            i = 1;
        }
    }
    mt[0] = 0x80000000u;
    random->index = N;
}

void tl_random_init(tl_random_t *random, uint64_t seed) {
    const uint32_t words[2] = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
    tl_random_init_array(random, words, 2);
}

uint32_t tl_random_u32(tl_random_t *random) {
    if (random->index == TL_RANDOM_UNSEEDED)
        seed_word(random, TL_RANDOM_DEFAULT_SEED);
    if (random->index >= N)
        regenerate(random);
    uint32_t y = random->state[random->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint64_t tl_random_range(tl_random_t *random, uint64_t n) {
    if (n == 0) {
        TL_FAIL("Argument is zero!");
        return 0;
    }
    double scaled = static_cast<double>(tl_random_u32(random)) / 4294967296.0 * static_cast<double>(n);
    // Near 2^64 the product can round up to n itself; keep the result within 1 .. n.
    if (scaled >= static_cast<double>(n))
        return n;
    return 1 + static_cast<uint64_t>(scaled);
}

void tl_random_fini(tl_random_t *random) {
    memset(random->state, 0, sizeof random->state);
    random->index = 0;
    random->magic1 = TL_RANDOM_DEAD1;
    random->magic2 = TL_RANDOM_DEAD2;
}
