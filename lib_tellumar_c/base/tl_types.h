// Basic types shared by every module of the base runtime.
#pragma once

#include <cstddef>
#include <cstdint>

// The library's unsigned 64-bit integer: sizes, counts and offsets.
typedef uint64_t uwide;
#define UWIDE_MAX UINT64_MAX

// Strength of an object check (second argument of most `_check` functions).
enum : uint32_t {
    TL_CHECK_LIGHT = 837552661,   // NULL and both magic words only
    TL_CHECK_MEDIUM = 837552662,  // also member pointers and simple invariants
    TL_CHECK_FULL = 837552663,    // also walks the contents with recounts
};

#define TL_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
