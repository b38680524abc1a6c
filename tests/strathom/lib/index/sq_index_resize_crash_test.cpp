// Kill-and-reopen tests of index resizing: a child opens an index whose size limits
// make it grow, or reorder and shrink, and is killed (SIGKILL) at the first write,
// sync, rename or removal that the platform's test hook fails. The parent reopens the
// index without limits: it opens, its tree agrees with the array and every entry is
// found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/plat_file.h"
#include "strathom/lib/index/index_object_fixture.h"

namespace sq_index_resize_crash_test {

namespace {

using index_fixture::IndexObjectTest;
using tl_test::ok;

constexpr uint64_t kEntries = 600;
constexpr uint32_t kGrowth = 12;

enum Resize { kGrow, kShrink };

// (resize, failing operation, calls let through before it fails)
using CrashPoint = std::tuple<Resize, plat_file_op, uint32_t>;

class IndexResizeCrashTest : public IndexObjectTest, public ::testing::WithParamInterface<CrashPoint> {
protected:
    // An index whose inserts split cycles out of canonical order, grown thin.
    void SetUp() override {
        IndexObjectTest::SetUp();
        open(SQ_CACHE_MODE_MEMORY, 1);
        for (uint64_t i = 0; i < kEntries; ++i)
            insert(i);
        ASSERT_TRUE(ok(sq_index_resize(index_, log_, (sq_index_get_cycle_count(index_) + kGrowth) * cycle_size())));
        cycles_ = sq_index_get_cycle_count(index_);
        close();
    }
    [[noreturn]] void run_child() {
        const auto [resize, op, skip] = GetParam();
        if (resize == kGrow)
            set(SQ_SETTINGS_INDEX_MIN_SIZE, static_cast<int64_t>((cycles_ + 9) * cycle_size()));
        else
            set(SQ_SETTINGS_INDEX_MAX_SIZE, static_cast<int64_t>((cycles_ - 9) * cycle_size()));
        plat_file_test_fail(op, EIO, skip, 1, 100);
        bool created = false;
        if (sq_index_create(&index_, nullptr, stats_, states_, directory_.c_str(), settings_, SQ_CACHE_MODE_MEMORY) !=
                nullptr ||
            sq_index_open(index_, nullptr, cycle_size(), &created) != nullptr)
            raise(SIGKILL);
        _exit(0);
    }
    uint32_t cycles_ = 0;
};

}  // namespace

TEST_P(IndexResizeCrashTest, ReopenedIndexIsCompleteAndAgrees) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        run_child();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crash point was never reached: " << status;

    open(SQ_CACHE_MODE_MEMORY, 1);
    const uint32_t cycles = sq_index_get_cycle_count(index_);
    if (std::get<0>(GetParam()) == kGrow) {
        EXPECT_GE(cycles, cycles_);
        EXPECT_LE(cycles, cycles_ + 9);
    } else {
        EXPECT_LE(cycles, cycles_);
        EXPECT_GE(cycles, cycles_ - 9);
    }
    expect_tree_agrees_with_array();
    for (uint64_t i = 0; i < kEntries; ++i)
        ASSERT_TRUE(found(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Points, IndexResizeCrashTest,
    ::testing::Values(CrashPoint{kGrow, PLAT_FILE_OP_WRITE, 4}, CrashPoint{kGrow, PLAT_FILE_OP_WRITE, 5},
                      CrashPoint{kGrow, PLAT_FILE_OP_WRITE, 11}, CrashPoint{kGrow, PLAT_FILE_OP_WRITE, 21},
                      CrashPoint{kGrow, PLAT_FILE_OP_SYNC, 1}, CrashPoint{kGrow, PLAT_FILE_OP_RENAME, 0},
                      CrashPoint{kShrink, PLAT_FILE_OP_WRITE, 5}, CrashPoint{kShrink, PLAT_FILE_OP_WRITE, 30},
                      CrashPoint{kShrink, PLAT_FILE_OP_WRITE, 20}, CrashPoint{kShrink, PLAT_FILE_OP_SYNC, 1},
                      CrashPoint{kShrink, PLAT_FILE_OP_SYNC, 2}, CrashPoint{kShrink, PLAT_FILE_OP_SYNC, 3},
                      CrashPoint{kShrink, PLAT_FILE_OP_SYNC, 5}, CrashPoint{kShrink, PLAT_FILE_OP_RENAME, 0},
                      CrashPoint{kShrink, PLAT_FILE_OP_REMOVE, 0}, CrashPoint{kShrink, PLAT_FILE_OP_REMOVE, 1},
                      CrashPoint{kShrink, PLAT_FILE_OP_TRUNCATE, 0}));

}  // namespace sq_index_resize_crash_test
