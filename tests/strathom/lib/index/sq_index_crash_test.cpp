// Kill-and-reopen tests of the chunklet index: a child process inserts rounds of
// chunklets, flushing after each, and is killed (SIGKILL) at the first write, sync or
// rename that the platform's test hook fails, mid-insert, mid-split or mid-flush. The
// parent reopens the index: it opens, its tree agrees with the array, and every entry
// of the rounds the child reported flushed is found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/plat_file.h"
#include "strathom/lib/index/index_object_fixture.h"

namespace sq_index_crash_test {

namespace {

using index_fixture::chunklet;
using index_fixture::cluster_of;
using index_fixture::Hash;
using index_fixture::IndexObjectTest;
using tl_test::ok;

constexpr uint32_t kRounds = 6;
constexpr uint64_t kPerRound = 120;

// (cache mode, failing operation, calls let through before it fails)
using CrashPoint = std::tuple<uint32_t, plat_file_op, uint32_t>;

class IndexCrashTest : public IndexObjectTest, public ::testing::WithParamInterface<CrashPoint> {
protected:
    void SetUp() override {
        IndexObjectTest::SetUp();
        set(SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 240);
        set(SQ_SETTINGS_INDEX_DISK_CACHE, 1);
    }
    // The child: reports each completed flush on `report`, dies at the first failure.
    [[noreturn]] void run_child(int report) {
        const auto [mode, op, skip] = GetParam();
        bool created = false;
        if (sq_index_create(&index_, nullptr, stats_, states_, directory_.c_str(), settings_, mode) != nullptr ||
            sq_index_open(index_, nullptr, cycle_size(), &created) != nullptr)
            _exit(2);
        plat_file_test_fail(op, EIO, skip, 1, 100);
        for (uint32_t r = 0; r < kRounds; ++r) {
            for (uint64_t i = r * kPerRound; i < (r + 1) * kPerRound; ++i) {
                const Hash h = chunklet(i);
                sq_cycle_lock_t lock{};
                if (sq_index_lock_cycle(index_, nullptr, h.data(), &lock) != nullptr)
                    raise(SIGKILL);
                if (sq_index_insert(index_, nullptr, &lock, cluster_of(i), h.data()) != nullptr)
                    raise(SIGKILL);
                sq_index_unlock_cycle(index_, nullptr, &lock);
            }
            if (sq_index_flush(index_, nullptr) != nullptr)
                raise(SIGKILL);
            const uint8_t done = static_cast<uint8_t>(r + 1);
            if (write(report, &done, 1) != 1)
                _exit(3);
        }
        _exit(0);
    }
};

}  // namespace

TEST_P(IndexCrashTest, FlushedEntriesSurvive) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        run_child(pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    uint8_t flushed = 0;
    uint8_t byte = 0;
    while (read(pipe_ends[0], &byte, 1) == 1)
        flushed = byte;
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crash point was never reached: " << status;
    EXPECT_LT(flushed, kRounds);

    open(std::get<0>(GetParam()), 1);
    expect_tree_agrees_with_array();
    for (uint64_t i = 0; i < flushed * kPerRound; ++i)
        ASSERT_TRUE(found(i)) << i << " of " << int{flushed} << " rounds";
}

INSTANTIATE_TEST_SUITE_P(
    Points, IndexCrashTest,
    ::testing::Values(CrashPoint{SQ_CACHE_MODE_MEMORY, PLAT_FILE_OP_WRITE, 3},
                      CrashPoint{SQ_CACHE_MODE_MEMORY, PLAT_FILE_OP_WRITE, 14},
                      CrashPoint{SQ_CACHE_MODE_MEMORY, PLAT_FILE_OP_SYNC, 2},
                      CrashPoint{SQ_CACHE_MODE_MEMORY, PLAT_FILE_OP_RENAME, 3},
                      CrashPoint{SQ_CACHE_MODE_HYBRID, PLAT_FILE_OP_WRITE, 7},
                      CrashPoint{SQ_CACHE_MODE_HYBRID, PLAT_FILE_OP_WRITE, 18},
                      CrashPoint{SQ_CACHE_MODE_HYBRID, PLAT_FILE_OP_SYNC, 4},
                      CrashPoint{SQ_CACHE_MODE_HYBRID, PLAT_FILE_OP_RENAME, 2},
                      CrashPoint{SQ_CACHE_MODE_DISK, PLAT_FILE_OP_WRITE, 150},
                      CrashPoint{SQ_CACHE_MODE_DISK, PLAT_FILE_OP_SYNC, 3}));

}  // namespace sq_index_crash_test
