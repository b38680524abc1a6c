// The processor feature mask: which instruction-set extensions the processor offers,
// so that counting, checksum and digest routines can pick their fastest path.
#pragma once

#include <cstdint>

// Bits of the mask (12 are used; the rest are 0).
enum : uint32_t {
    TL_CPU_FEATURE_MMX = 0x1,         // cpuid leaf 1, EDX bit 23
    TL_CPU_FEATURE_SSE = 0x2,         // leaf 1, EDX bit 25
    TL_CPU_FEATURE_SSE2 = 0x4,        // leaf 1, EDX bit 26
    TL_CPU_FEATURE_SSE3 = 0x8,        // leaf 1, ECX bit 0
    TL_CPU_FEATURE_SSSE3 = 0x10,      // leaf 1, ECX bit 9
    TL_CPU_FEATURE_SSE4_1 = 0x20,     // leaf 1, ECX bit 19
    TL_CPU_FEATURE_SSE4_2 = 0x40,     // leaf 1, ECX bit 20
    TL_CPU_FEATURE_POPCNT = 0x80,     // leaf 1, ECX bit 23
    TL_CPU_FEATURE_MOVBE = 0x100,     // leaf 1, ECX bit 22
    TL_CPU_FEATURE_AVX = 0x200,       // leaf 1, ECX bit 28
    TL_CPU_FEATURE_AVX2 = 0x400,      // leaf 7 sub-leaf 0, EBX bit 5
    TL_CPU_FEATURE_PCLMULQDQ = 0x800, // leaf 1, ECX bit 1
};

// The mask, computed by `tl_cpu_features_detect` on first use and cached for the
// process. Never fails. Safe from any thread: concurrent first calls compute and
// store the same value.
uint32_t tl_cpu_features();

// Reads the processor's identification, stores the mask as the cached one and
// returns it. Safe from any thread.
uint32_t tl_cpu_features_detect();
