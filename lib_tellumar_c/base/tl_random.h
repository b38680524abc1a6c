// Pseudo-random generator: MT19937 exactly as published (state of 624 words, the
// reference seeding by one word and by a word array, the reference tempering), so a
// saved seed reproduces a run.
//
// For sampling, tests and reproducible sequences only: anything an attacker could
// guess (keys, challenges, seeds of security material) takes its bytes from
// `plat_random_fill` instead.
//
// A generator has no lock; every user serialises its own draws. A "draw" is the
// next 32-bit MT19937 output. Broken preconditions are assertions of module
// "tl_random".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t TL_RANDOM_MAGIC1 = 0x187404AA;
constexpr uint32_t TL_RANDOM_MAGIC2 = 0x69A9B7E6;
constexpr uint32_t TL_RANDOM_DEAD1 = 0xE78BFB55;
constexpr uint32_t TL_RANDOM_DEAD2 = 0x96564819;

constexpr uwide TL_RANDOM_STATE_WORDS = 624;
// Index of a generator never seeded: its first draw seeds it with 5489.
constexpr uint64_t TL_RANDOM_UNSEEDED = 625;
constexpr uint32_t TL_RANDOM_DEFAULT_SEED = 5489;

struct tl_random_t {
    uint32_t magic1;
    uint32_t state[TL_RANDOM_STATE_WORDS];
    uint64_t index;  // next word; 624: regenerate first; 625: never seeded
    uint32_t magic2;
};

// ---- Life cycle -------------------------------------------------------------

// A new generator seeded as `tl_random_init` does; the caller owns it
// (`tl_random_destroy`).
tl_random_t *tl_random_create(uint64_t seed);
// A new generator that seeds itself with the single word 5489 at its first draw,
// so it yields the reference MT19937 sequence. The caller owns it.
tl_random_t *tl_random_create_unseeded();

// Seeds `random` (caller storage): sets the magic words, clears the state and seeds
// by array with the seed's high 32 bits, then its low 32 bits. Asserts "NULL random
// object!" for NULL.
void tl_random_init(tl_random_t *random, uint64_t seed);
// As `tl_random_init`, seeding by array with `count` words; more than 624 asserts
// "Seed array length too large!".
void tl_random_init_array(tl_random_t *random, const uint32_t *words, uwide count);
// Seeds again as `tl_random_init` does, without touching the magic words.
void tl_random_reseed(tl_random_t *random, uint64_t seed);

// Clears the state and the index and writes the dead magic words (caller storage).
void tl_random_fini(tl_random_t *random);
// As `tl_random_fini`, then frees a generator made by `tl_random_create*`.
void tl_random_destroy(tl_random_t *random);

// ---- Draws --------------------------------------------------------------------

// The next 32-bit output.
uint32_t tl_random_u32(tl_random_t *random);
// Eight draws; byte i (from the least significant) is the top 8 bits of draw i.
uint64_t tl_random_u64(tl_random_t *random);
// (draw + 0.5) / 2^32: strictly between 0 and 1.
double tl_random_real(tl_random_t *random);
// A value from 1 to n: 1 + floor(draw / 2^32 * n) in double precision (kept at most
// n where the product rounds up). n = 0 asserts "Argument is zero!".
uint64_t tl_random_range(tl_random_t *random, uint64_t n);
// True when the draw's top bit is 0.
bool tl_random_bool(tl_random_t *random);
// Each of the `length` bytes is the top 8 bits of its own draw.
void tl_random_bytes(tl_random_t *random, void *buffer, uwide length);
// Each group of 4 bytes is one draw stored little-endian; each of the last
// length mod 4 bytes is the top 8 bits of its own draw.
void tl_random_fill(tl_random_t *random, void *buffer, uwide length);
// A number from `min` to `max` skewed towards `mean`. Asserts "minval is zero!" for
// min = 0, "minval  > meanval!" for min > mean and "meanval > maxval!" for
// mean > max.
uint64_t tl_random_biased(tl_random_t *random, uint64_t min, uint64_t mean, uint64_t max);
