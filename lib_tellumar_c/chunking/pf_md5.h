// The MD5 chunk parser (id 6): a content-defined reference parser that digests the
// 16-byte window at every position from the minimum on and cuts before the first
// window whose digest (first eight bytes, big-endian) modulo the boundary modulus
// is 1. Slow by design; it serves as a reference.
//
// All failures are fatal assertions of module "pf_md5". A state is used by one
// thread at a time.
#pragma once

#include <cstdint>

struct sg_instance;

// Largest maximum chunklet length the parser accepts.
constexpr uint64_t PF_MD5_MAXIMUM_LIMIT = 102400;

// Private state (created zero-filled).
struct pf_md5_state_t {
    uint64_t minimum;   // default 128
    uint64_t expected;  // default 2048
    uint64_t maximum;   // default 8192
    uint64_t modulus;   // derived from the three lengths
    uint8_t modulus_valid;  // cleared by initialise and by every set
    sg_instance *digest;    // MD5 signature instance, owned
};

// The entry function ("MD5-01").
uint64_t pf_md5(int32_t operation, void *state, void *context, uint64_t argument);
