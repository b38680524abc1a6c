// Kill-and-reopen tests of the cluster header log: a child appends batches (with
// low-space moves and roll-overs) and flushes, and is killed (SIGKILL) when a write
// or sync that the platform's test hook makes fail returns its error. The parent
// reopens the log and checks that every cluster reads back either its version of the
// last completed flush or a version written after it, never a torn or foreign one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "cluster/sq_cluster_header_log_header.h"
#include "cluster_header_log_fixture.h"
#include "crash_child.h"
#include "engine/sq_states.h"
#include "platform/plat_file.h"

namespace sq_cluster_header_log_crash_test {

namespace {

// One report of the child: a cluster written at a version; `flushed` marks the end
// of a completed flush (cluster and version unused).
struct Report {
    uint32_t cluster;
    uint32_t version;
    uint32_t flushed;
};

struct Injection {
    plat_file_op op;
    uint32_t skip;
    uint32_t partial;
};

class HeaderLogCrashTest : public cluster_log::HeaderLogTest {
protected:
    void SetUp() override {
        HeaderLogTest::SetUp();
        configure(12, 3, 4);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_RATIO, 100);
        create_log();
    }

    [[noreturn]] void child(int fd, uint64_t seed, const Injection &inject) {
        if (open_log() != nullptr)
            _exit(3);
        std::mt19937_64 random(seed);
        auto report = [&](Report r) {
            if (write(fd, &r, sizeof r) != sizeof r)
                _exit(4);
        };
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, inject.partial);
        uint32_t version = 1;
        for (uint32_t round = 0; round < 60; ++round) {
            std::vector<std::pair<uint32_t, uint32_t>> batch;
            const uint32_t size = 1 + static_cast<uint32_t>(random() % 5);
            for (uint32_t i = 0; i < size; ++i) {
                // Clusters 1..20 are cold, 21..30 hot.
                const uint32_t c = random() % 4 == 0 ? 1 + random() % 20 : 21 + random() % 10;
                batch.push_back({c, version++});
            }
            // Reported before the append: a version may be durable without the call
            // having returned.
            for (const auto &[c, v] : batch)
                report({c, v, 0});
            if (append(batch) != nullptr)
                raise(SIGKILL);
            if (round % 3 == 2) {
                if (sq_cluster_header_log_flush(chl_, log_, round % 6 == 5) != nullptr)
                    raise(SIGKILL);
                report({0, 0, 1});
            }
        }
        _exit(0);
    }

    std::vector<Report> run_child(uint64_t seed, const Injection &inject) {
        return crash_child::run_all<Report>([&](int fd) { child(fd, seed, inject); });
    }

    void verify(const std::vector<Report> &reports) {
        std::map<uint32_t, uint32_t> flushed, current;
        std::map<uint32_t, std::set<uint32_t>> later;
        for (const Report &r : reports) {
            if (r.flushed != 0) {
                flushed = current;
                later.clear();
            } else {
                current[r.cluster] = r.version;
                later[r.cluster].insert(r.version);
            }
        }
        // A fresh process: the states file of the child is gone, its positions are found
        // from the slots.
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        ASSERT_EQ(open_log(), nullptr);
        for (uint32_t c = 1; c <= 30; ++c) {
            const uint32_t read = version_of(c);
            const auto at_flush = flushed.find(c);
            const bool allowed = (at_flush != flushed.end() && read == at_flush->second) ||
                                 (later.count(c) != 0 && later[c].count(read) != 0) ||
                                 (at_flush == flushed.end() && read == 0);
            EXPECT_TRUE(allowed) << "cluster " << c << " read version " << read << " flushed "
                                 << (at_flush == flushed.end() ? 0 : at_flush->second);
        }
        // The index agrees with the slots it names.
        for (uint32_t c = 1; c <= 30; ++c) {
            const uint64_t slot = sq_cluster_header_log_get_offset(chl_, c);
            if (slot == SQ_CLUSTER_HEADER_LOG_NONE)
                continue;
            const auto bytes = slot_bytes(slot);
            sq_cluster_header_log_entry_t header{};
            if (sq_cluster_header_log_read_entry_header(bytes.data(), nullptr, &header)) {
                EXPECT_EQ(header.cluster, c);
                EXPECT_EQ(header.position, slot);
            }
        }
        // Appending goes on from the found tail.
        ASSERT_EQ(append({{1, 999999}}), nullptr);
        EXPECT_EQ(version_of(1), 999999u);
    }
};

}  // namespace

TEST_F(HeaderLogCrashTest, KilledAtAWriteOrSyncKeepsEveryFlushedHeader) {
    struct Case {
        Injection inject;
        uint64_t seed;
    };
    const Case cases[] = {
        {{PLAT_FILE_OP_WRITE, 17, 100}, 1}, {{PLAT_FILE_OP_WRITE, 45, 0}, 2},   {{PLAT_FILE_OP_SYNC, 5, 0}, 3},
        {{PLAT_FILE_OP_WRITE, 80, 700}, 4}, {{PLAT_FILE_OP_SYNC, 11, 0}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        // Each case starts from a new log.
        close_log();
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        create_log();
        const auto reports = run_child(c.seed, c.inject);
        ASSERT_FALSE(reports.empty());
        verify(reports);
    }
}

}  // namespace sq_cluster_header_log_crash_test
