// Kill-and-reopen tests of the cluster table: a child sets flags phase by phase, syncing
// after each, and is killed (SIGKILL) where the platform's test hook makes a write or a
// sync fail; the parent reopens the table and finds every flag of the synced phases,
// no flag that was never set, and any torn run read as the flag's default with the
// Warning that names it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "cluster/sq_cluster_table.h"
#include "cluster_tree_fixture.h"
#include "crash_child.h"
#include "platform/plat_file.h"

namespace sq_cluster_table_crash_test {

namespace {

constexpr uint32_t kPhases = 6;
constexpr uint32_t kPerPhase = 30;
constexpr uint32_t kRunBits = 3968;
constexpr std::array<uint8_t, 2> kFlags{0x20, 0x02};  // "Verified", "Skipped compaction"

// Clusters given flag `flag_index` in phase p: spread over three runs.
std::vector<uint32_t> phase_clusters(uint32_t phase, size_t flag_index) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kPerPhase; ++i)
        out.push_back((phase * 37 + i * 401 + static_cast<uint32_t>(flag_index) * 11) % (3 * kRunBits) + 1);
    return out;
}

class ClusterTableCrashTest : public cluster_tree::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, dir_.c_str()), nullptr);
    }

    // The child's work: phases of sets, each synced and then reported on `report`.
    [[noreturn]] void child(int report, plat_file_op op, uint32_t skip) {
        sq_cluster_table_t *table = nullptr;
        if (sq_cluster_table_open(statistics_, log_, dir_.c_str(), settings_, states_, false, 0, &table) != nullptr)
            _exit(2);
        plat_file_test_fail(op, EIO, skip, 1, op == PLAT_FILE_OP_WRITE ? 100 : 0);
        for (uint32_t phase = 1; phase <= kPhases; ++phase) {
            for (size_t f = 0; f < kFlags.size(); ++f)
                for (uint32_t cluster : phase_clusters(phase, f))
                    if (sq_cluster_table_set_flags(table, cluster, kFlags[f], true, SQ_CLUSTER_TABLE_QUIET) != nullptr)
                        kill(getpid(), SIGKILL);
            if (sq_cluster_table_sync(table) != nullptr)
                kill(getpid(), SIGKILL);
            if (write(report, &phase, sizeof phase) != sizeof phase)
                _exit(3);
        }
        _exit(0);
    }

    void check_reopened(uint32_t synced, const std::string &what) {
        sq_cluster_table_t *table = nullptr;
        ASSERT_EQ(sq_cluster_table_open(statistics_, log_, dir_.c_str(), settings_, states_, false, 0, &table), nullptr)
            << what;
        for (size_t f = 0; f < kFlags.size(); ++f) {
            std::set<uint32_t> durable, maybe;
            for (uint32_t phase = 1; phase <= kPhases; ++phase)
                for (uint32_t cluster : phase_clusters(phase, f))
                    (phase <= synced ? durable : maybe).insert(cluster);
            for (uint32_t cluster = 1; cluster <= 3 * kRunBits; ++cluster) {
                bool on = false;
                ASSERT_EQ(sq_cluster_table_test_flags(table, cluster, kFlags[f], false, &on), nullptr);
                const uint64_t run = (cluster - 1) / kRunBits;
                const std::string torn = "Cluster table run " + std::to_string(run) + " read for " +
                                         sq_cluster_table_flag_name(kFlags[f]) + " encountered corruption.";
                if (captured_.contains(torn)) {
                    ASSERT_FALSE(on) << what << " torn run reads as the default, cluster " << cluster;
                } else if (durable.contains(cluster)) {
                    ASSERT_TRUE(on) << what << " lost synced flag of cluster " << cluster;
                } else if (!maybe.contains(cluster)) {
                    ASSERT_FALSE(on) << what << " flag never set on cluster " << cluster;
                }
            }
        }
        ASSERT_EQ(sq_cluster_table_close(table), nullptr);
    }

    void reset_files() {
        std::filesystem::remove_all(dir_ + "/cluster_table");
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, dir_.c_str()), nullptr);
        captured_.clear();
    }
};

}  // namespace

TEST_F(ClusterTableCrashTest, ReopensWithEveryFlagOfItsLastSync) {
    struct Point {
        plat_file_op op;
        uint32_t skip;
    };
    // Writes are torn (100 bytes of a run reach the file); syncs simply fail.
    constexpr std::array<Point, 10> points{{{PLAT_FILE_OP_WRITE, 0},
                                            {PLAT_FILE_OP_WRITE, 3},
                                            {PLAT_FILE_OP_WRITE, 7},
                                            {PLAT_FILE_OP_WRITE, 12},
                                            {PLAT_FILE_OP_WRITE, 19},
                                            {PLAT_FILE_OP_WRITE, 26},
                                            {PLAT_FILE_OP_WRITE, 41},
                                            {PLAT_FILE_OP_SYNC, 0},
                                            {PLAT_FILE_OP_SYNC, 5},
                                            {PLAT_FILE_OP_SYNC, 17}}};
    for (const Point &point : points) {
        const std::string what = "op " + std::to_string(point.op) + " skip " + std::to_string(point.skip);
        const uint32_t synced = crash_child::run<uint32_t>([&](int report) { child(report, point.op, point.skip); });
        check_reopened(synced, what);
        reset_files();
    }
}

}  // namespace sq_cluster_table_crash_test
