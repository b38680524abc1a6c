// The feature mask against the register state the operating system saves: AVX, AVX2
// and AVX-512 are reported only with OSXSAVE and the matching XCR0 bits.
#include <gtest/gtest.h>

#include "base/tl_cpu_features.h"
#include "platform/plat_cpu.h"

namespace tl_cpu_features_os_test {

namespace {

bool all_bits(uint32_t, uint32_t, plat_cpuid_t *out) {
    *out = plat_cpuid_t{~0u, ~0u, ~0u, ~0u};
    return true;
}

// XCR0 as the test sets it; `g_osxsave` false: the instruction is not enabled.
uint64_t g_xcr0;
bool g_osxsave;
bool fake_xgetbv(uint32_t index, uint64_t *out) {
    *out = 0;
    if (!g_osxsave)
        return false;
    *out = index == 0 ? g_xcr0 : 0;
    return true;
}

constexpr uint32_t kAvxFamily = TL_CPU_FEATURE_AVX | TL_CPU_FEATURE_AVX2 | TL_CPU_FEATURE_AVX512;

}  // namespace

TEST(CpuFeaturesOsTest, AvxFamilyFollowsTheSavedRegisterState) {
    struct Case {
        bool osxsave;
        uint64_t xcr0;
        uint32_t wide;
    };
    const Case cases[] = {
        {false, 0xFF, 0xFFFFu & ~kAvxFamily},                   // xgetbv not enabled
        {true, 0x3, 0xFFFFu & ~kAvxFamily},                     // x87 and SSE state only
        {true, 0x5, 0xFFFFu & ~kAvxFamily},                     // AVX state without SSE state
        {true, 0x7, 0xFFFFu & ~TL_CPU_FEATURE_AVX512},          // no opmask / zmm state
        {true, 0x67, 0xFFFFu & ~TL_CPU_FEATURE_AVX512},         // opmask and upper zmm0-15, no zmm16-31
        {true, 0xE7, 0xFFFFu},                                  // everything
        {true, 0xE6, 0xFFFFu},                                  // x87 bit is not asked for
    };
    plat_cpuid_set_hook(all_bits);
    plat_xgetbv_set_hook(fake_xgetbv);
    for (const Case &c : cases) {
        g_osxsave = c.osxsave;
        g_xcr0 = c.xcr0;
        EXPECT_EQ(tl_cpu_features_detect(), c.wide & 0xFFFu) << "xcr0 " << c.xcr0;
        EXPECT_EQ(tl_cpu_features_wide(), c.wide) << "xcr0 " << c.xcr0;
        EXPECT_EQ(tl_cpu_features(), c.wide & 0xFFFu);
    }
    plat_xgetbv_set_hook(nullptr);
    plat_cpuid_set_hook(nullptr);
    tl_cpu_features_detect();
}

TEST(CpuFeaturesOsTest, WithoutAvxTheOperatingSystemIsNotAsked) {
    // A processor without AVX leaves xgetbv unasked: the hook would fail the test.
    plat_cpuid_set_hook([](uint32_t leaf, uint32_t, plat_cpuid_t *out) {
        *out = plat_cpuid_t{0, 0, leaf == 1 ? 1u << 23 : 0u, 0};
        return true;
    });
    plat_xgetbv_set_hook([](uint32_t, uint64_t *out) {
        ADD_FAILURE() << "xgetbv asked";
        *out = 0;
        return false;
    });
    EXPECT_EQ(tl_cpu_features_detect(), TL_CPU_FEATURE_POPCNT);
    plat_xgetbv_set_hook(nullptr);
    plat_cpuid_set_hook(nullptr);
    tl_cpu_features_detect();
}

TEST(CpuFeaturesOsTest, WideMaskMatchesTheCompilersDetection) {
    __builtin_cpu_init();
    uint32_t expected = tl_cpu_features();
    if (__builtin_cpu_supports("avx512f"))
        expected |= TL_CPU_FEATURE_AVX512F;
    if (__builtin_cpu_supports("avx512dq"))
        expected |= TL_CPU_FEATURE_AVX512DQ;
    if (__builtin_cpu_supports("avx512bw"))
        expected |= TL_CPU_FEATURE_AVX512BW;
    if (__builtin_cpu_supports("avx512vl"))
        expected |= TL_CPU_FEATURE_AVX512VL;
    EXPECT_EQ(tl_cpu_features_wide(), expected);
    // The real instruction answers on this processor exactly when it reports OSXSAVE.
    uint64_t xcr0 = 0;
    if ((tl_cpu_features() & TL_CPU_FEATURE_AVX) != 0) {
        ASSERT_TRUE(plat_xgetbv(0, &xcr0));
        EXPECT_EQ(xcr0 & 0x6, 0x6u);
    }
}

}  // namespace tl_cpu_features_os_test
