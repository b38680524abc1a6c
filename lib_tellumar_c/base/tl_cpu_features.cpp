#include "base/tl_cpu_features.h"

#include <atomic>

#include "platform/plat_cpu.h"

namespace {

// The cached wide mask beside its "computed" flag. Both are atomics, so a thread that
// sees the flag also sees the mask stored before it.
std::atomic<uint32_t> g_mask{0};
std::atomic<bool> g_computed{false};

struct FeatureBit {
    uint32_t feature;
    uint32_t plat_cpuid_t::*reg;
    unsigned bit;
};

// Leaf 1 features.
constexpr FeatureBit kLeaf1[] = {
    {TL_CPU_FEATURE_MMX, &plat_cpuid_t::edx, 23},      {TL_CPU_FEATURE_SSE, &plat_cpuid_t::edx, 25},
    {TL_CPU_FEATURE_SSE2, &plat_cpuid_t::edx, 26},     {TL_CPU_FEATURE_SSE3, &plat_cpuid_t::ecx, 0},
    {TL_CPU_FEATURE_SSSE3, &plat_cpuid_t::ecx, 9},     {TL_CPU_FEATURE_SSE4_1, &plat_cpuid_t::ecx, 19},
    {TL_CPU_FEATURE_SSE4_2, &plat_cpuid_t::ecx, 20},   {TL_CPU_FEATURE_POPCNT, &plat_cpuid_t::ecx, 23},
    {TL_CPU_FEATURE_MOVBE, &plat_cpuid_t::ecx, 22},    {TL_CPU_FEATURE_AVX, &plat_cpuid_t::ecx, 28},
    {TL_CPU_FEATURE_PCLMULQDQ, &plat_cpuid_t::ecx, 1},
};

// Leaf 7 sub-leaf 0 features.
constexpr FeatureBit kLeaf7[] = {
    {TL_CPU_FEATURE_AVX2, &plat_cpuid_t::ebx, 5},      {TL_CPU_FEATURE_AVX512F, &plat_cpuid_t::ebx, 16},
    {TL_CPU_FEATURE_AVX512DQ, &plat_cpuid_t::ebx, 17}, {TL_CPU_FEATURE_AVX512BW, &plat_cpuid_t::ebx, 30},
    {TL_CPU_FEATURE_AVX512VL, &plat_cpuid_t::ebx, 31},
};

constexpr uint32_t kNarrow = 0xFFF;
constexpr uint32_t kAvxFamily = TL_CPU_FEATURE_AVX | TL_CPU_FEATURE_AVX2 | TL_CPU_FEATURE_AVX512;
// XCR0: SSE and AVX state; opmask, upper halves of zmm0-15, zmm16-31.
constexpr uint64_t kXcr0Avx = 0x6;
constexpr uint64_t kXcr0Avx512 = 0xE6;

bool has(const plat_cpuid_t &regs, const FeatureBit &f) { return ((regs.*f.reg >> f.bit) & 1) != 0; }

// Drops the features whose registers the operating system does not save: using them
// would fault, or lose register contents at a context switch.
uint32_t os_supported(uint32_t mask) {
    if ((mask & kAvxFamily) == 0)
        return mask;
    uint64_t xcr0 = 0;
    if (!plat_xgetbv(0, &xcr0) || (xcr0 & kXcr0Avx) != kXcr0Avx)
        return mask & ~kAvxFamily;
    if ((xcr0 & kXcr0Avx512) != kXcr0Avx512)
        return mask & ~TL_CPU_FEATURE_AVX512;
    return mask;
}

}  // namespace

uint32_t tl_cpu_features_detect() {
    uint32_t mask = 0;
    plat_cpuid_t regs;
    if (plat_cpuid(1, 0, &regs)) {
        for (const FeatureBit &f : kLeaf1)
            if (has(regs, f))
                mask |= f.feature;
    }
    if (plat_cpuid(7, 0, &regs)) {
        for (const FeatureBit &f : kLeaf7)
            if (has(regs, f))
                mask |= f.feature;
    }
    mask = os_supported(mask);
    g_mask.store(mask, std::memory_order_relaxed);
    g_computed.store(true, std::memory_order_release);
    return mask & kNarrow;
}

uint32_t tl_cpu_features_wide() {
    if (g_computed.load(std::memory_order_acquire))
        return g_mask.load(std::memory_order_relaxed);
    tl_cpu_features_detect();
    return g_mask.load(std::memory_order_relaxed);
}

uint32_t tl_cpu_features() { return tl_cpu_features_wide() & kNarrow; }
