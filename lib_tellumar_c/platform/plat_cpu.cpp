/*
 * Runs cpuid and xgetbv, unless an installed hook answers in their place. Each query clears its
 * output first, then loads its hook pointer once, so the null test and the call see the same
 * pointer. The release stores that set the hooks pair with these acquire loads.
 */
#include "platform/plat_cpu.h"

#include <cpuid.h>

#include <atomic>

namespace {
std::atomic<plat_cpuid_hook_t> g_hook{nullptr};
std::atomic<plat_xgetbv_hook_t> g_xgetbv_hook{nullptr};
}  // namespace

bool plat_cpuid(uint32_t leaf, uint32_t subleaf, plat_cpuid_t *out) {
    *out = plat_cpuid_t{};
    if (plat_cpuid_hook_t hook = g_hook.load(std::memory_order_acquire))
        return hook(leaf, subleaf, out);
    // __get_cpuid_count refuses leaves above the processor's highest one.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d) == 0)
        return false;
    *out = plat_cpuid_t{a, b, c, d};
    return true;
}

void plat_cpuid_set_hook(plat_cpuid_hook_t hook) { g_hook.store(hook, std::memory_order_release); }

bool plat_xgetbv(uint32_t index, uint64_t *out) {
    *out = 0;
    // The hook comes before the OSXSAVE check, so it can answer even where that check would fail.
    if (plat_xgetbv_hook_t hook = g_xgetbv_hook.load(std::memory_order_acquire))
        return hook(index, out);
    // Leaf 1 ECX bit 27 (OSXSAVE): the operating system has enabled xgetbv.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(1, 0, &a, &b, &c, &d) == 0 || ((c >> 27) & 1) == 0)
        return false;
    uint32_t low = 0, high = 0;
    // The value arrives in two halves: EDX 1 and EAX 7 combine to 0x100000007.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    *out = (uint64_t{high} << 32) | low;
    return true;
}

void plat_xgetbv_set_hook(plat_xgetbv_hook_t hook) { g_xgetbv_hook.store(hook, std::memory_order_release); }
