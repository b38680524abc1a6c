// Flex5: the content-defined chunk parser that stores use by default (id 5).
//
// A position is a boundary candidate when the 16-bit rolling value of the 16 bytes
// before it hits a 64 KiB flag table (one entry in about "stage-1 modulus"), and a
// boundary when, in addition, the CRC-32 of those 16 bytes modulo the stage-2
// divisor is 1 (no second stage when the divisor is below 2). Chunklets are cut at
// the first boundary at or after the minimum, never after the maximum.
//
// Four variants with identical results differ in the first-stage scan only; each
// is an entry function of the parser table. All failures are fatal assertions of
// module "pf_flex5". A state is used by one thread at a time.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Variant numbers.
enum : int {
    PF_FLEX5_CK = 0,  // "Flex5-CK": runs both scans, asserts they agree
    PF_FLEX5_01 = 1,  // "Flex5-01": byte at a time
    PF_FLEX5_02 = 2,  // "Flex5-02": 8 bytes per step, 16 with AVX2, 32 with AVX-512 (default for id 5)
    PF_FLEX5_03 = 3,  // "Flex5-03": never available
};

constexpr uwide PF_FLEX5_TABLE_SIZE = 65536;
constexpr uwide PF_FLEX5_WINDOW = 16;
// Largest maximum chunklet length the parser accepts (20 MiB).
constexpr uint64_t PF_FLEX5_MAXIMUM_LIMIT = 20971520;
// Cap of the stage-1 modulus.
constexpr uint64_t PF_FLEX5_MODULUS_CAP = 4095;

// Private state (operation 2695 answers its size); created zero-filled.
struct pf_flex5_state_t {
    uint64_t minimum;   // default 512
    uint64_t expected;  // default 2048
    uint64_t maximum;   // default 8192
    uint64_t modulus;   // stage-1 modulus, at most 4095
    uint8_t *table;     // 65,536 flag bytes aligned to 65,536, owned
    uint64_t divisor;   // stage-2 divisor; below 2 means no second stage
    uint8_t derived_valid;  // modulus, divisor and table match the lengths
};

// The entry functions of the four variants.
uint64_t pf_flex5_ck(int32_t operation, void *state, void *context, uint64_t argument);
uint64_t pf_flex5_01(int32_t operation, void *state, void *context, uint64_t argument);
uint64_t pf_flex5_02(int32_t operation, void *state, void *context, uint64_t argument);
uint64_t pf_flex5_03(int32_t operation, void *state, void *context, uint64_t argument);

// The shared implementation behind them. A variant above 3 (or negative) asserts
// "Flex5: Invalid implementation type %d" (at initialise "Invalid parser
// implementation %d.").
uint64_t pf_flex5(int variant, int32_t operation, void *state, void *context, uint64_t argument);

// Derives modulus, divisor and table from the lengths if they are stale (the parse
// does this itself). Asserts "Min.", "Min2.", "Max.", "MM.", "Stage 1 mean.",
// "Stage 2 mean." for unusable lengths.
void pf_flex5_derive(pf_flex5_state_t *state);

// The first boundary candidate in [p, end) of `data` (end when there is none) by the
// fastest first-stage scan that `features` (a tl_cpu_features_wide mask) allows, 0
// giving the portable one: the switch by which tests hold every path to the same
// positions. Derives the state if stale; asserts "Scan range." unless
// minimum <= p <= end.
uwide pf_flex5_scan_for(uint32_t features, pf_flex5_state_t *state, const uint8_t *data, uwide p, uwide end);

// The 16-bit rolling value at `position` of `data`: the 16 bytes before it, each
// shifted left by its distance minus one. `position` must be at least 16.
uint16_t pf_flex5_rolling_value(const uint8_t *data, uwide position);
