// Kill-and-reopen tests of the index disk cache: a child process parks a deterministic
// series of slots and is killed (SIGKILL) at a write that the platform's test hook cuts
// short; the parent reopens the file and checks that every slot reads back whole, as
// one of the versions that were saved for it, or as empty (a corrupt slot, with its
// Warning).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "index/sq_disk_cache_cycle.h"
#include "index/sq_index_disk_cache.h"
#include "index/sq_index_write_cache.h"
#include "platform/plat_file.h"
#include "strathom/lib/index/index_fixture.h"

namespace sq_index_disk_cache_crash_test {

namespace {

using index_fixture::IndexTest;
using tl_test::ok;
using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

constexpr uint32_t kCycles = 6;
constexpr uint32_t kRounds = 4;

// What round `r` parks for cycle `n`: new entries, then deletions.
std::pair<Pairs, Pairs> workload(uint32_t n, uint32_t r) {
    Pairs fresh, gone;
    for (uint32_t i = 0; i < (n + 3 * r) % 9 + 1; ++i)
        fresh.emplace_back((uint64_t{n} << 32) | (r * 1000 + i), r * 1000 + i + 1);
    for (uint32_t i = 0; i < (n + r) % 3; ++i)
        gone.emplace_back((uint64_t{n} << 40) | (r * 1000 + i), r * 1000 + i + 500);
    return {fresh, gone};
}

class DiskCacheCrashTest : public IndexTest, public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {
protected:
    // The child: parks every round, dying at the first failed write.
    [[noreturn]] void run_child(uint32_t skip, uint32_t partial) {
        sq_index_disk_cache_t *cache = nullptr;
        if (sq_index_disk_cache_create(settings_, stats_, nullptr, (dir_ + "/").c_str(), &cache) != nullptr)
            _exit(2);
        plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, skip, 1, partial);
        for (uint32_t r = 0; r < kRounds; ++r) {
            for (uint32_t n = 0; n < kCycles; ++n) {
                sq_index_write_cache_t pending;
                sq_index_write_cache_create(&pending, settings_, n);
                const auto [fresh, gone] = workload(n, r);
                for (const auto &p : fresh)
                    sq_index_write_cache_add(&pending, p.second, p.first);
                for (const auto &p : gone)
                    sq_index_write_cache_delete(&pending, p.second, p.first);
                if (sq_index_disk_cache_save_cycle(cache, nullptr, n, &pending) != nullptr)
                    raise(SIGKILL);
                sq_index_write_cache_destroy(&pending);
            }
        }
        _exit(0);
    }
};

}  // namespace

TEST_P(DiskCacheCrashTest, ReopenedSlotsAreWholeOrEmpty) {
    const auto [skip, partial] = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        run_child(skip, partial);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

    sq_index_disk_cache_t *cache = nullptr;
    ASSERT_TRUE(ok(sq_index_disk_cache_create(settings_, stats_, log_, (dir_ + "/").c_str(), &cache)));
    for (uint32_t n = 0; n < kCycles; ++n) {
        sq_disk_cache_cycle_t record;
        ASSERT_TRUE(ok(sq_index_disk_cache_take_cycle(cache, log_, n, false, &record)));
        std::pair<Pairs, Pairs> got;
        for (uint64_t i = 0; i < record.new_count; ++i)
            got.first.emplace_back(uint64_t{record.new_entries[i].hash}, uint32_t{record.new_entries[i].cluster});
        for (uint64_t i = 0; i < record.deleted_count; ++i)
            got.second.emplace_back(uint64_t{record.deleted_entries[i].hash},
                                    uint32_t{record.deleted_entries[i].cluster});
        sq_disk_cache_cycle_release(&record);
        if (got.first.empty() && got.second.empty())
            continue;  // never saved, lost with a damaged header, or corrupt (Warning)
        // Deletions are parked latest first; compare as sets.
        auto sorted = [](std::pair<Pairs, Pairs> lists) {
            std::sort(lists.first.begin(), lists.first.end());
            std::sort(lists.second.begin(), lists.second.end());
            return lists;
        };
        bool whole = false;
        for (uint32_t r = 0; r < kRounds; ++r)
            whole = whole || sorted(got) == sorted(workload(n, r));
        EXPECT_TRUE(whole) << "cycle " << n << " skip " << skip << " partial " << partial;
    }
    EXPECT_TRUE(sq_index_disk_cache_is_empty(cache));
    ASSERT_TRUE(ok(sq_index_disk_cache_destroy(cache, log_)));
}

INSTANTIATE_TEST_SUITE_P(Points, DiskCacheCrashTest,
                         ::testing::Values(std::pair{0u, 100u}, std::pair{1u, 30u}, std::pair{2u, 60u},
                                           std::pair{5u, 5000u}, std::pair{8u, 40u}, std::pair{13u, 0u},
                                           std::pair{20u, 20000u}, std::pair{31u, 43u}, std::pair{47u, 12u},
                                           std::pair{9u, 60u}, std::pair{11u, 70u}, std::pair{15u, 80u},
                                           std::pair{17u, 64u}, std::pair{22u, 100u}, std::pair{29u, 90u},
                                           std::pair{500u, 0u}));

}  // namespace sq_index_disk_cache_crash_test
