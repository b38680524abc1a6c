// Pseudo-random generator: MT19937 exactly as published (reference seeding by a
// word array, reference tempering), so a saved seed reproduces a run.
//
// A generator has no lock; every user serialises its own draws.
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

// Seeds `random` (caller storage) by array with the seed's high 32 bits, then its
// low 32 bits. Asserts "NULL random object!" for NULL.
void tl_random_init(tl_random_t *random, uint64_t seed);

// Seeds `random` by array with `count` words; more than 624 asserts
// "Seed array length too large!".
void tl_random_init_array(tl_random_t *random, const uint32_t *words, uwide count);

// The next 32-bit output; a never-seeded generator first seeds itself by the
// single word 5489, as the reference does.
uint32_t tl_random_u32(tl_random_t *random);

// A value from 1 to n: 1 + floor(draw / 2^32 * n). n = 0 asserts "Argument is zero!".
uint64_t tl_random_range(tl_random_t *random, uint64_t n);

// Clears the state and writes the dead magic words.
void tl_random_fini(tl_random_t *random);
