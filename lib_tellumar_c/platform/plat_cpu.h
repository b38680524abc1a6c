// Processor identification: the cpuid and xgetbv instructions, each with a test hook
// that lets a test present a processor without some feature, or an operating system
// that does not save some register state.
#pragma once

#include <cstdint>

struct plat_cpuid_t {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

// Runs cpuid for `leaf` and `subleaf`. False, with `*out` zeroed, when the processor
// does not offer the leaf. Safe from any thread.
bool plat_cpuid(uint32_t leaf, uint32_t subleaf, plat_cpuid_t *out);

// Test hook: when set, `plat_cpuid` returns what the hook answers instead of asking
// the processor. NULL restores the processor. Set it before other threads run.
typedef bool (*plat_cpuid_hook_t)(uint32_t leaf, uint32_t subleaf, plat_cpuid_t *out);
void plat_cpuid_set_hook(plat_cpuid_hook_t hook);

// Reads extended control register `index` (0 is XCR0, the register state the
// operating system saves) with xgetbv. False, with `*out` zeroed, when the running
// processor does not report OSXSAVE (the instruction would fault). The check asks the
// processor itself, not the cpuid hook. Safe from any thread.
bool plat_xgetbv(uint32_t index, uint64_t *out);

// Test hook: when set, `plat_xgetbv` returns what the hook answers. NULL restores the
// processor. Set it before other threads run.
typedef bool (*plat_xgetbv_hook_t)(uint32_t index, uint64_t *out);
void plat_xgetbv_set_hook(plat_xgetbv_hook_t hook);
