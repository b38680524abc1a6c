/*
 * Generates pseudo-random numbers with the Mersenne Twister and derives bytes, reals, ranges and
 * biased sizes from its 32-bit draws. Seeding fills the state and marks it used up, so the first
 * tl_random_u32 regenerates it; the other generators draw through that function. The same seed and
 * the same sequence of calls therefore give the same results, and changing how many draws a
 * function takes shifts everything after it. Nothing here locks, so threads that share a generator
 * must serialise their calls.
 */
#include "base/tl_random.h"

#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_random";

namespace {

constexpr uwide N = TL_RANDOM_STATE_WORDS;
constexpr uwide M = 397;
constexpr uint32_t kMatrix = 0x9908B0DF;
constexpr uint32_t kUpper = 0x80000000;
constexpr uint32_t kLower = 0x7FFFFFFF;

// Each word is computed from the one before it plus its position, so the single seed spreads
// through the whole state. An index of N means that no word is left to hand out.
void seed_word(tl_random_t *r, uint32_t s) {
    r->state[0] = s;
    for (uwide i = 1; i < N; ++i) {
        uint32_t prev = r->state[i - 1];
        r->state[i] = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i);
    }
    r->index = N;
}

// The reference array seeding; an empty key mixes in zero words.
void seed_array(tl_random_t *r, const uint32_t *words, uwide count) {
    memset(r->state, 0, sizeof r->state);
    seed_word(r, 19650218u);
    uint32_t *mt = r->state;
    uwide i = 1;
    uwide j = 0;
    // Enough rounds to touch the whole state and use every key word. The key index j wraps
    // separately from i: with two words it runs 0, 1, 0, 1, and with an empty key it returns to 0
    // after each round.
    for (uwide k = (N > count ? N : count); k != 0; --k) {
        uint32_t key = count != 0 ? words[j] : 0;
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key + static_cast<uint32_t>(j);
        ++i;
        ++j;
        if (i >= N) {
            // Carries the last word to the front, because the next round at i = 1 mixes in word 0
            // as its predecessor.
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
    // Guarantees a state that is not all zero; from an all-zero state the twist would produce only
    // zeros.
    mt[0] = 0x80000000u;
    r->index = N;
}

void seed_u64(tl_random_t *r, uint64_t seed) {
    // The high half comes first and both halves are passed even for small seeds: seed 1 becomes
    // the words 0 and 1.
    const uint32_t words[2] = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
    seed_array(r, words, 2);
}

// Twists the whole state in three runs so that no index needs a modulo.
void regenerate(tl_random_t *r) {
    uint32_t *mt = r->state;
    auto twist = [mt](uwide i, uwide next, uwide far) {
        uint32_t y = (mt[i] & kUpper) | (mt[next] & kLower);
        mt[i] = mt[far] ^ (y >> 1) ^ ((y & 1) != 0 ? kMatrix : 0);
    };
    uwide i = 0;
    for (; i < N - M; ++i)
        twist(i, i + 1, i + M);
    // The far index wraps here, starting at word 0, and reads words the first run has already
    // replaced. The update is in place, so the runs must keep this order.
    for (; i < N - 1; ++i)
        twist(i, i + 1, i + M - N);
    twist(N - 1, 0, M - 1);
    r->index = 0;
}

}  // namespace

tl_random_t *tl_random_create(uint64_t seed) {
    auto *random = static_cast<tl_random_t *>(mem_alloc(sizeof(tl_random_t)));
    tl_random_init(random, seed);
    return random;
}

// Leaves the state zeroed under a marker index; the first draw then seeds it with the default
// seed, unless a seeding call comes earlier.
tl_random_t *tl_random_create_unseeded() {
    auto *random = static_cast<tl_random_t *>(mem_alloc(sizeof(tl_random_t)));
    random->magic1 = TL_RANDOM_MAGIC1;
    memset(random->state, 0, sizeof random->state);
    random->index = TL_RANDOM_UNSEEDED;
    random->magic2 = TL_RANDOM_MAGIC2;
    return random;
}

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
    seed_array(random, words, count);
}

// Sets the magics itself, so it works on raw memory as well as on an existing object.
// tl_random_reseed replaces only the state and index and expects an initialised object.
void tl_random_init(tl_random_t *random, uint64_t seed) {
    if (random == nullptr) {
        TL_FAIL("NULL random object!");
        return;
    }
    random->magic1 = TL_RANDOM_MAGIC1;
    random->magic2 = TL_RANDOM_MAGIC2;
    seed_u64(random, seed);
}

void tl_random_reseed(tl_random_t *random, uint64_t seed) { seed_u64(random, seed); }

void tl_random_fini(tl_random_t *random) {
    memset(random->state, 0, sizeof random->state);
    random->index = 0;
    random->magic1 = TL_RANDOM_DEAD1;
    random->magic2 = TL_RANDOM_DEAD2;
}

// For objects from the create functions only; one initialised in the caller's own storage ends
// with tl_random_fini.
void tl_random_destroy(tl_random_t *random) {
    tl_random_fini(random);
    mem_free(random);
}

uint32_t tl_random_u32(tl_random_t *random) {
    // One comparison covers both a used-up state and the unseeded marker, which therefore has to
    // lie above N.
    if (random->index >= N) [[unlikely]] {
        if (random->index == TL_RANDOM_UNSEEDED)
            seed_word(random, TL_RANDOM_DEFAULT_SEED);
        regenerate(random);
    }
    uint32_t y = random->state[random->index++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint64_t tl_random_u64(tl_random_t *random) {
    uint64_t value = 0;
    // Takes eight draws and uses the top byte of each, filling the result from its lowest byte up.
    for (unsigned i = 0; i < 8; ++i)
        value |= static_cast<uint64_t>(tl_random_u32(random) >> 24) << (8 * i);
    return value;
}

double tl_random_real(tl_random_t *random) {
    // The added half keeps the result strictly between 0 and 1, even for the smallest and largest
    // draw.
    return (static_cast<double>(tl_random_u32(random)) + 0.5) / 4294967296.0;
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
    // Scaling starts at 0, so 1 is added: for n = 10 a draw of 0x80000000 scales to 5.0 and gives
    // 6.
    uint64_t result = 1 + static_cast<uint64_t>(scaled);
    return result > n ? n : result;
}

bool tl_random_bool(tl_random_t *random) { return (tl_random_u32(random) & 0x80000000u) == 0; }

void tl_random_bytes(tl_random_t *random, void *buffer, uwide length) {
    auto *out = static_cast<uint8_t *>(buffer);
    for (uwide i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(tl_random_u32(random) >> 24);
}

// Spends one draw on four bytes, lowest byte first on every platform, and leaves the tail to
// tl_random_bytes at one draw per byte. Ten bytes take two draws for the first eight and two more
// for the rest, so the output differs from tl_random_bytes.
void tl_random_fill(tl_random_t *random, void *buffer, uwide length) {
    auto *out = static_cast<uint8_t *>(buffer);
    uwide whole = length & ~static_cast<uwide>(3);
    for (uwide i = 0; i < whole; i += 4) {
        uint32_t draw = tl_random_u32(random);
        out[i] = static_cast<uint8_t>(draw);
        out[i + 1] = static_cast<uint8_t>(draw >> 8);
        out[i + 2] = static_cast<uint8_t>(draw >> 16);
        out[i + 3] = static_cast<uint8_t>(draw >> 24);
    }
    tl_random_bytes(random, out + whole, length - whole);
}

// Picks a number from min to max that favours the low end. For 1, 4 and 100 the step starts at 4:
// with probability 1/2 the range narrows to 1..8, otherwise 16, 32 and 64 are tried in turn, and
// if no draw stops the loop the full 1..100 is used.
uint64_t tl_random_biased(tl_random_t *random, uint64_t min, uint64_t mean, uint64_t max) {
    if (min == 0) {
        TL_FAIL("minval is zero!");
        return 0;
    }
    if (min > mean) {
        TL_FAIL("minval  > meanval!");
        return min;
    }
    if (mean > max) {
        TL_FAIL("meanval > maxval!");
        return min;
    }
    // With min >= 1 neither difference + 1 can wrap.
    uint64_t span = max - min + 1;
    uint64_t step = mean - min + 1;
    // Each doubling that still fits the span ends the narrowing with probability 1/2;
    // comparing with span / 2 keeps the doubled step from wrapping.
    while (step <= span / 2) {
        step *= 2;
        if ((tl_random_u32(random) & 0x80000000u) != 0) {
            span = step;
            break;
        }
    }
    // tl_random_range starts at 1, hence min - 1; the lowest draw gives exactly min.
    uint64_t result = min - 1 + tl_random_range(random, span);
    TL_ASSERT(result >= min, "Result is too small.");
    TL_ASSERT(result <= max, "Result is too big.");
    return result;
}
