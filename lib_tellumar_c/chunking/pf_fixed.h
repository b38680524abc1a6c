// The Fixed chunk parser (id 0): chunklets of one length, the last one shorter.
//
// Only the expected length can be set; callers never set its minimum or maximum
// (doing so is fatal). All failures are fatal assertions of module "pf_fixed".
#pragma once

#include <cstdint>

// Default and smallest allowed length.
constexpr uint64_t PF_FIXED_DEFAULT_LENGTH = 2048;
constexpr uint64_t PF_FIXED_MINIMUM_LENGTH = 64;

// Private state: the length.
struct pf_fixed_state_t {
    uint64_t length;
};

// The entry function ("Fixed-01").
uint64_t pf_fixed(int32_t operation, void *state, void *context, uint64_t argument);
