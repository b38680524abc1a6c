/*
 * Checks the processor feature mask against the compiler's own detection and against made-up CPUID
 * answers supplied through a hook. Detection probes the processor and replaces the cached mask,
 * while the plain getter returns the cache. Hook and cache belong to the whole process, so a test
 * that detects with a hook in place must remove it and detect again before it ends.
 */
#include "base/tl_cpu_features.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/plat_cpu.h"

namespace tl_cpu_features_test {

namespace {

// GCC's own processor detection is the independent answer for each feature.
uint32_t mask_from_compiler() {
    __builtin_cpu_init();
    struct Pair {
        bool present;
        uint32_t bit;
    };
    // Each row stands alone and its bit is merged with OR, so the order of rows does not matter.
    const Pair pairs[] = {
        {__builtin_cpu_supports("mmx") != 0, TL_CPU_FEATURE_MMX},
        {__builtin_cpu_supports("sse") != 0, TL_CPU_FEATURE_SSE},
        {__builtin_cpu_supports("sse2") != 0, TL_CPU_FEATURE_SSE2},
        {__builtin_cpu_supports("sse3") != 0, TL_CPU_FEATURE_SSE3},
        {__builtin_cpu_supports("ssse3") != 0, TL_CPU_FEATURE_SSSE3},
        {__builtin_cpu_supports("sse4.1") != 0, TL_CPU_FEATURE_SSE4_1},
        {__builtin_cpu_supports("sse4.2") != 0, TL_CPU_FEATURE_SSE4_2},
        {__builtin_cpu_supports("popcnt") != 0, TL_CPU_FEATURE_POPCNT},
        {__builtin_cpu_supports("movbe") != 0, TL_CPU_FEATURE_MOVBE},
        {__builtin_cpu_supports("avx") != 0, TL_CPU_FEATURE_AVX},
        {__builtin_cpu_supports("avx2") != 0, TL_CPU_FEATURE_AVX2},
        {__builtin_cpu_supports("pclmul") != 0, TL_CPU_FEATURE_PCLMULQDQ},
    };
    uint32_t mask = 0;
    for (const Pair &p : pairs)
        if (p.present)
            mask |= p.bit;
    return mask;
}

// A processor that answers with every register bit set in every leaf.
bool all_bits(uint32_t, uint32_t, plat_cpuid_t *out) {
    *out = plat_cpuid_t{~0u, ~0u, ~0u, ~0u};
    // True tells the detection that the leaf was answered; no_leaf7 returns false to refuse one.
    return true;
}

// One register bit set at a time, chosen by the test.
uint32_t g_leaf, g_reg, g_bit;
bool one_bit(uint32_t leaf, uint32_t subleaf, plat_cpuid_t *out) {
    *out = plat_cpuid_t{};
    // Every other leaf and subleaf is answered with zeros, so a single bit in the whole processor
    // is set. g_reg picks the register: 0 is eax, 3 is edx.
    if (leaf == g_leaf && subleaf == 0) {
        uint32_t *regs[] = {&out->eax, &out->ebx, &out->ecx, &out->edx};
        *regs[g_reg] = 1u << g_bit;
    }
    return true;
}

// A processor whose highest leaf is 1: leaf 7 is refused.
bool no_leaf7(uint32_t leaf, uint32_t, plat_cpuid_t *out) {
    *out = plat_cpuid_t{};
    // The output is already cleared at this point, so a refused leaf leaves zeros behind.
    if (leaf != 1)
        return false;
    *out = plat_cpuid_t{~0u, ~0u, ~0u, ~0u};
    return true;
}

}  // namespace

TEST(CpuFeaturesTest, MatchesTheCompilersDetection) {
    EXPECT_EQ(tl_cpu_features(), mask_from_compiler());
    EXPECT_EQ(tl_cpu_features_detect(), tl_cpu_features());
    // The twelve features fill the low twelve bits; this mask must hold nothing above them.
    EXPECT_EQ(tl_cpu_features() & ~0xFFFu, 0u);
}

TEST(CpuFeaturesTest, EachFeatureComesFromItsRegisterBit) {
    // The values 0 to 3 must keep the order of the register table in one_bit, which they index.
    enum { EAX, EBX, ECX, EDX };
    struct Case {
        uint32_t leaf, reg, bit, feature;
    };
    const Case cases[] = {
        {1, EDX, 23, TL_CPU_FEATURE_MMX},     {1, EDX, 25, TL_CPU_FEATURE_SSE},
        {1, EDX, 26, TL_CPU_FEATURE_SSE2},    {1, ECX, 0, TL_CPU_FEATURE_SSE3},
        {1, ECX, 9, TL_CPU_FEATURE_SSSE3},    {1, ECX, 19, TL_CPU_FEATURE_SSE4_1},
        {1, ECX, 20, TL_CPU_FEATURE_SSE4_2},  {1, ECX, 23, TL_CPU_FEATURE_POPCNT},
        {1, ECX, 22, TL_CPU_FEATURE_MOVBE},   {1, ECX, 28, TL_CPU_FEATURE_AVX},
        {7, EBX, 5, TL_CPU_FEATURE_AVX2},     {1, ECX, 1, TL_CPU_FEATURE_PCLMULQDQ},
        {1, EAX, 23, 0},  // nothing is read from EAX
        {7, ECX, 5, 0},   // nor from leaf 7's other registers
    };
    plat_cpuid_set_hook(one_bit);
    for (const Case &c : cases) {
        // Set before detecting, as the hook reads them. The row {1, ECX, 23} makes one_bit write 1
        // << 23 to ecx in leaf 1, and the mask must be POPCNT alone.
        g_leaf = c.leaf, g_reg = c.reg, g_bit = c.bit;
        EXPECT_EQ(tl_cpu_features_detect(), c.feature) << "leaf " << c.leaf << " reg " << c.reg << " bit " << c.bit;
    }
    // Only CPUID is replaced here, not xgetbv, so the AVX expectations also rest on the register
    // state that the running system saves.
    plat_cpuid_set_hook(all_bits);
    EXPECT_EQ(tl_cpu_features_detect(), 0xFFFu);
    EXPECT_EQ(tl_cpu_features(), 0xFFFu);  // the detection is what is cached
    plat_cpuid_set_hook(no_leaf7);
    // Losing leaf 7 costs AVX2 alone; the other eleven features come from leaf 1.
    EXPECT_EQ(tl_cpu_features_detect(), 0xFFFu & ~TL_CPU_FEATURE_AVX2);
    plat_cpuid_set_hook(nullptr);
    // Detecting without the hook also puts the true mask back into the cache for later callers.
    EXPECT_EQ(tl_cpu_features_detect(), mask_from_compiler());
}

TEST(CpuFeaturesTest, ComputedOncePerProcess) {
    uint32_t first = tl_cpu_features();
    // No detection runs while this hook is set, so the cache needs no repair afterwards.
    plat_cpuid_set_hook(all_bits);
    EXPECT_EQ(tl_cpu_features(), first);  // cached: the processor is not asked again
    plat_cpuid_set_hook(nullptr);
}

TEST(CpuFeaturesTest, ConcurrentFirstCallsAgree) {
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<uint32_t> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] { seen[t] = tl_cpu_features(); });
    // All threads must be joined before their results are read.
    for (auto &th : threads)
        th.join();
    for (uint32_t mask : seen)
        EXPECT_EQ(mask, mask_from_compiler());
}

}  // namespace tl_cpu_features_test
