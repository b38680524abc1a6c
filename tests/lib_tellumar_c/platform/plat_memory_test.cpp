#include "platform/plat_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace plat_memory_test {

namespace {

constexpr size_t kMiB = 1u << 20;

// Memory the heap holds from the system: its arenas and the blocks mapped alone.
size_t held() {
    const struct mallinfo2 info = mallinfo2();
    return info.arena + info.hblkhd;
}

void use_and_free(size_t size) {
    void *block = malloc(size);
    memset(block, 1, size);
    free(block);
}

// In a child of its own, since the settings are the process's: sets `variable` (when
// given) and asks for the limits. Then an 8 MiB block is used and freed (glibc raises
// its own mapping threshold past it), and a 6 MiB block after it. Reports whether the
// limits were applied and whether the heap holds no more than before once both are
// freed, as exit status bits 1 and 2 (-1 for a child that did not exit).
int run_child(const char *variable, const char *value) {
    const pid_t child = fork();
    if (child == 0) {
        for (const char *name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"})
            unsetenv(name);
        if (variable != nullptr)
            setenv(variable, value, 1);
        const bool applied = plat_heap_limit_retention(2, kMiB);
        malloc_trim(0);
        const size_t before = held();
        use_and_free(8 * kMiB);
        use_and_free(6 * kMiB);
        const bool returned = held() < before + kMiB;
        _exit((applied ? 1 : 0) | (returned ? 2 : 0));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(PlatMemory, RetentionLimitsReturnFreedLargeBlocksUnlessTheEnvironmentChose) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
    // Where the environment chose, what glibc keeps is its own affair: only the
    // refusal is checked.
    struct Case {
        const char *variable;
        const char *value;
        bool applied;
    };
    for (const Case &c : {Case{nullptr, nullptr, true}, Case{"MALLOC_ARENA_MAX", "16", false},
                          Case{"MALLOC_MMAP_THRESHOLD_", "65536", false},
                          Case{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", false},
                          Case{"GLIBC_TUNABLES", "glibc.rtld.nns=2", true}}) {
        SCOPED_TRACE(c.variable != nullptr ? std::string(c.variable) + "=" + c.value : "no variable");
        const int reported = run_child(c.variable, c.value);
        if (c.applied)
            EXPECT_EQ(reported, 3);
        else
            EXPECT_EQ(reported & 1, 0);
    }
}

TEST(PlatMemory, PopulateMakesTheWholePagesOfARangePresentAndKeepsTheirBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 16;
    void *mapped = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(mapped);
    bytes[3 * page + 5] = 0x5A;
    // From inside page 1 to inside page 14: whole pages 2 to 13 are populated.
    if (!plat_memory_populate(bytes + page + 100, 13 * page)) {
        munmap(mapped, pages * page);
        GTEST_SKIP() << "populating pages is not supported here";
    }
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(mapped, pages * page, resident.data()), 0);
    for (size_t i = 2; i <= 13; ++i)
        EXPECT_TRUE((resident[i] & 1) != 0) << "page " << i;
    EXPECT_EQ(bytes[3 * page + 5], 0x5A);
    EXPECT_EQ(bytes[7 * page], 0);
    munmap(mapped, pages * page);
}

TEST(PlatMemory, PopulateOfNoWholePageDoesNothing) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<uint8_t> block(4 * page);
    EXPECT_FALSE(plat_memory_populate(nullptr, 4 * page));
    EXPECT_FALSE(plat_memory_populate(block.data(), 0));
    // Less than a page past an unaligned start holds no whole page.
    uint8_t *unaligned = block.data() + (page - reinterpret_cast<uintptr_t>(block.data()) % page) + 1;
    EXPECT_FALSE(plat_memory_populate(unaligned, page - 2));
}

// The VmFlags line of the mapping that holds `address` in /proc/self/smaps.
std::string mapping_flags(const void *address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find(':') > line.find('-'))
            inside = at >= from && at < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

TEST(PlatMemory, LargePagesAreAskedForTheWholeLargePagesOfARangeAndBytesAreKept) {
    constexpr size_t kLarge = size_t{2} << 20;
    const size_t length = 4 * kLarge;
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(mapped);
    bytes[12345] = 0xA5;
    // Whatever the mapping's alignment, a range this long holds a whole large page.
    if (!plat_memory_prefer_large_pages(bytes + 100, length - 200)) {
        munmap(mapped, length);
        GTEST_SKIP() << "large pages cannot be asked for here";
    }
    const auto start = reinterpret_cast<uintptr_t>(bytes);
    const uintptr_t first = (start + 100 + kLarge - 1) / kLarge * kLarge;
    EXPECT_NE(mapping_flags(reinterpret_cast<void *>(first)).find(" hg"), std::string::npos);
    // Bytes before the first whole large page keep a mapping of their own, unmarked.
    if (first > start) {
        EXPECT_EQ(mapping_flags(bytes).find(" hg"), std::string::npos);
    }
    std::memset(bytes + kLarge, 0x3C, kLarge);
    EXPECT_EQ(bytes[12345], 0xA5);
    EXPECT_EQ(bytes[kLarge + kLarge / 2], 0x3C);
    EXPECT_EQ(bytes[3 * kLarge], 0);
    munmap(mapped, length);
}

TEST(PlatMemory, LargePagesAreNotAskedForARangeWithoutAWholeOne) {
    constexpr size_t kLarge = size_t{2} << 20;
    std::vector<uint8_t> block(2 * kLarge);
    EXPECT_FALSE(plat_memory_prefer_large_pages(nullptr, 4 * kLarge));
    EXPECT_FALSE(plat_memory_prefer_large_pages(block.data(), 0));
    const auto start = reinterpret_cast<uintptr_t>(block.data());
    uint8_t *aligned = block.data() + ((start + kLarge - 1) / kLarge * kLarge - start);
    EXPECT_FALSE(plat_memory_prefer_large_pages(aligned + 1, kLarge - 1));
}

TEST(PlatMemory, RetentionLimitsRefuseValuesGlibcCannotTake) {
    for (const auto &[arenas, mapped_from] : {std::pair<unsigned, size_t>{0, kMiB}, {4, 0}, {4, size_t{1} << 40}})
        EXPECT_FALSE(plat_heap_limit_retention(arenas, mapped_from)) << arenas << " " << mapped_from;
}

}  // namespace plat_memory_test
