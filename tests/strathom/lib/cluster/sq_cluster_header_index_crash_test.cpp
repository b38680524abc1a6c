// Kill-and-reopen tests of the cluster header index: a child appends records as the
// header log would, flushing now and then and reporting the states a store sync would
// save; it is killed (SIGKILL) where the platform's test hook makes a write or a sync
// fail. The parent reopens the index with the last reported states and finds it
// either empty or holding exactly the first k appends, state 14 matching its tail.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "base/errstack.h"
#include "cluster/sq_cluster_header_index.h"
#include "crash_child.h"
#include "engine/sq_states.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"

namespace sq_cluster_header_index_crash_test {

namespace {

// Runs the index through nine injected failures, each in a child process that dies at the failing
// call, and checks the file it leaves behind. The index file is the only thing passed on directly;
// the states reach the parent as Saved records, which child() sends after each successful flush.
// check_reopened() puts a record into fresh states, opens the index and compares it with the fixed
// sequence from cluster_at(). Each round has to start from a newly created file.
constexpr uint64_t kSlots = 64;
// Stays below the 64 slots, so the index never fills. With a flush after every 9 appends a full
// run reports at 9, 18 and so on to 54; the last 6 appends have no flush after them.
constexpr uint32_t kAppends = 60;
constexpr uint32_t kFlushEvery = 9;

// Gives 1, 8, 15 and so on to 414 for slot 59. The numbers are distinct, never zero and differ
// from the slot, so a mix-up of slot and cluster shows.
uint32_t cluster_at(uint32_t slot) { return slot * 7 % 1000 + 1; }

// The states a store sync saves: the index's tail, the log's time stamp and tail.
struct Saved {
    // All zeroes describe a store that never synced: the check k <= log_time then demands an empty
    // index.
    uint64_t index_tail = 0, log_time = 0, log_tail = 0;
};

class ClusterHeaderIndexCrashTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings_ = sq_settings_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
        // The trailing slash matters, as file names are appended to this string directly.
        directory_ = dir_ + "/";
    }
    void TearDown() override {
        log_destroy(log_);
        sq_settings_destroy(settings_);
        TempDirTest::TearDown();
    }

    // Leaves through _exit or SIGKILL, so the test framework's exit handlers do not run in the
    // child. Code 2 means the open failed, 3 that a report could not be sent.
    [[noreturn]] void child(int report, plat_file_op op, uint32_t skip) {
        sq_states *states = sq_states_create();
        sq_cluster_header_index_t *index = nullptr;
        if (sq_cluster_header_index_open(settings_, log_, nullptr, states, directory_.c_str(), kSlots, &index) !=
            nullptr)
            _exit(2);
        // Armed only after the open, so that the open's own writes and syncs cannot trip it.
        plat_file_test_fail(op, EIO, skip, 1, op == PLAT_FILE_OP_WRITE ? 100 : 0);
        for (uint32_t slot = 0; slot < kAppends; ++slot) {
            // The failing call is the moment of the crash. SIGKILL prevents any close or cleanup
            // that could still repair the file.
            if (sq_cluster_header_index_append_one(index, log_, cluster_at(slot), 0, slot) != nullptr)
                kill(getpid(), SIGKILL);
            // The log's own states move with every entry it writes.
            sq_states_set(states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, slot + 1);
            sq_states_set(states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, slot + 1);
            if ((slot + 1) % kFlushEvery != 0)
                continue;
            if (sq_cluster_header_index_flush(index, log_) != nullptr)
                kill(getpid(), SIGKILL);
            // Read after the flush has succeeded, so a reported tail never runs ahead of flushed
            // data.
            const Saved saved{sq_states_get(states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), slot + 1ull,
                              slot + 1ull};
            if (write(report, &saved, sizeof saved) != sizeof saved)
                _exit(3);
        }
        _exit(0);
    }

    void check_reopened(const Saved &saved, const std::string &what) {
        sq_states *states = sq_states_create();
        sq_states_set(states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, saved.index_tail);
        sq_states_set(states, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, saved.log_time);
        sq_states_set(states, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, saved.log_tail);
        sq_cluster_header_index_t *index = nullptr;
        errstack_t *error =
            sq_cluster_header_index_open(settings_, log_, nullptr, states, directory_.c_str(), kSlots, &index);
        ASSERT_EQ(error, nullptr) << what;
        // Time stamps start at 1, so the next one less 1 is the number of appends found.
        const uint64_t k = sq_cluster_header_index_get_next_time_stamp(index) - 1;
        // The file may hold more than was reported. With a report at 18 and a crash at 25, entries
        // 19 and up must not appear, because the log's saved state does not know them.
        EXPECT_LE(k, saved.log_time) << what;
        EXPECT_EQ(sq_cluster_header_index_get_count(index), k) << what;
        EXPECT_EQ(sq_states_get(states, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET),
                  sq_cluster_header_index_get_tail(index))
            << what;
        // Runs over all 60 slots and not just the first k, so an entry that wrongly survived past
        // the tail is caught too.
        for (uint32_t slot = 0; slot < kAppends; ++slot) {
            const uint32_t mapped = sq_cluster_header_index_get_slot(index, cluster_at(slot));
            if (slot < k) {
                EXPECT_EQ(mapped, slot) << what;
                EXPECT_EQ(sq_cluster_header_index_get_cluster(index, slot), cluster_at(slot)) << what;
            } else {
                EXPECT_EQ(mapped, SQ_CLUSTER_HEADER_INDEX_NO_SLOT) << what << " slot " << slot;
            }
        }
        EXPECT_EQ(sq_cluster_header_index_close(index, log_), nullptr) << what;
        sq_states_destroy(states);
    }

    sq_settings *settings_ = nullptr;
    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    std::string directory_;
};

}  // namespace

TEST_F(ClusterHeaderIndexCrashTest, ReopensConsistentOrEmpty) {
    struct Point {
        plat_file_op op;
        uint32_t skip;
    };
    constexpr std::array<Point, 9> points{{{PLAT_FILE_OP_WRITE, 0},
                                           {PLAT_FILE_OP_WRITE, 1},
                                           {PLAT_FILE_OP_WRITE, 2},
                                           {PLAT_FILE_OP_WRITE, 5},
                                           {PLAT_FILE_OP_WRITE, 9},
                                           {PLAT_FILE_OP_WRITE, 14},
                                           {PLAT_FILE_OP_SYNC, 0},
                                           {PLAT_FILE_OP_SYNC, 2},
                                           {PLAT_FILE_OP_SYNC, 5}}};
    for (const Point &point : points) {
        // The file left by the previous point would otherwise bring its entries into this one.
        std::remove((directory_ + "cluster_header_index").c_str());
        ASSERT_EQ(sq_cluster_header_index_create_file(nullptr, log_, directory_.c_str()), nullptr);
        const std::string what = "op " + std::to_string(point.op) + " skip " + std::to_string(point.skip);
        check_reopened(crash_child::run<Saved>([&](int report) { child(report, point.op, point.skip); }), what);
    }
}

}  // namespace sq_cluster_header_index_crash_test
