// The processor feature mask: which instruction-set extensions the processor offers,
// so that counting, checksum and digest routines can pick their fastest path.
#pragma once

#include <cstdint>

// Bits of the mask (12 are used; the rest are 0). AVX, AVX2 and the AVX-512 bits
// below are reported only when the operating system saves the registers they use
// (xgetbv: XCR0 bits 1-2, and 5-7 for AVX-512).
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

// Bits of the wide mask beyond the 12 above (cpuid leaf 7 sub-leaf 0, EBX).
enum : uint32_t {
    TL_CPU_FEATURE_AVX512F = 0x1000,   // EBX bit 16
    TL_CPU_FEATURE_AVX512DQ = 0x2000,  // EBX bit 17
    TL_CPU_FEATURE_AVX512BW = 0x4000,  // EBX bit 30
    TL_CPU_FEATURE_AVX512VL = 0x8000,  // EBX bit 31
    // The four together: what the AVX-512 code paths need.
    TL_CPU_FEATURE_AVX512 = 0xF000,
};

// The mask, computed by `tl_cpu_features_detect` on first use and cached for the
// process. Never fails. Safe from any thread: concurrent first calls compute and
// store the same value.
uint32_t tl_cpu_features();

// The 12-bit mask plus the AVX-512 bits (12-15), cached alongside it. Never fails;
// safe from any thread.
uint32_t tl_cpu_features_wide();

// Reads the processor's identification, stores the masks as the cached ones and
// returns the 12-bit mask. Safe from any thread.
uint32_t tl_cpu_features_detect();
