// The read-ahead thread of the cluster header log: moves in the background
// while appends and header reads go on, its read errors reaching the appender,
// and a prompt stop at close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "cluster_header_log_fixture.h"
#include "platform/plat_file.h"

namespace sq_cluster_header_log_reader_test {

namespace {

using cluster_log::HeaderLogTest;

// Round `round` rewrites three of ten hot clusters above the cold ones.
std::vector<std::pair<uint32_t, uint32_t>> hot_batch(uint32_t cold, uint32_t round) {
    std::vector<std::pair<uint32_t, uint32_t>> batch;
    for (uint32_t c = 0; c < 3; ++c)
        batch.push_back({cold + 1 + (round * 3 + c) % 10, round});
    return batch;
}

}  // namespace

TEST_F(HeaderLogTest, MovesAreReadAheadWhileAppendsAndHeaderReadsGoOn) {
    open_tight_log(20);
    std::map<uint32_t, uint32_t> newest;
    for (uint32_t c = 1; c <= 20; ++c)
        newest[c] = c;
    // A second thread keeps reading the cold clusters while they move.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (uint32_t c = 1; c <= 20; ++c) {
                sq_cluster_t *cluster = nullptr;
                errstack_t *error = sq_cluster_header_log_read_cluster(chl_, log_, c, &cluster);
                if (error != nullptr) {
                    es_destroy(error);
                    ++bad;
                    continue;
                }
                if (sq_cluster_get_number(cluster) != c || sq_cluster_get_integrity_tag(cluster) != c)
                    ++bad;
                sq_cluster_pool_put(pool_, cluster);
            }
        }
    });
    for (uint32_t round = 1; round <= 60; ++round) {
        const auto batch = hot_batch(20, round);
        ASSERT_EQ(append(batch), nullptr);
        for (const auto &[c, v] : batch)
            newest[c] = v;
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    expect_newest_across_reopen(newest);
}

// The read-ahead thread has no timer: the close signals it and joins it, which takes
// milliseconds, well under a second even in a sanitizer build on a busy machine. A
// thread that missed the signal would keep the close waiting for ever; the bound of ten
// seconds, with room for such a machine, makes a stop that is slow fail clearly.
TEST_F(HeaderLogTest, CloseStopsTheReadAheadThreadPromptly) {
    open_tight_log(20);
    for (uint32_t round = 1; round <= 10; ++round)
        ASSERT_EQ(append(hot_batch(20, round)), nullptr);
    const auto start = std::chrono::steady_clock::now();
    close_log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A log that never reached low space stops as promptly.
    ASSERT_EQ(open_log(), nullptr);
    const auto again = std::chrono::steady_clock::now();
    close_log();
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));
}

TEST_F(HeaderLogTest, AReadAheadErrorIsReturnedByTheNextAppendAndNothingIsLost) {
    open_tight_log(20);
    ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, true), nullptr);
    close_log();
    ASSERT_EQ(open_log(), nullptr);  // nothing of the log left in memory
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1000000, 0);
    errstack_t *error = nullptr;
    uint32_t round = 1;
    for (; round <= 40 && error == nullptr; ++round)
        error = append(hot_batch(20, round));
    plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    // The failed read moved nothing: the cold clusters still read back, and
    // appends go on once the disk reads again.
    for (uint32_t c = 1; c <= 20; ++c)
        EXPECT_EQ(version_of(c), c) << c;
    for (uint32_t more = 0; more < 20; ++more)
        ASSERT_EQ(append(hot_batch(20, round + more)), nullptr);
    for (uint32_t c = 1; c <= 20; ++c)
        EXPECT_EQ(version_of(c), c) << c;
}

}  // namespace sq_cluster_header_log_reader_test
