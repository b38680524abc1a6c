// Kill-and-reopen tests of storing through a cluster view with a session journal: a
// child stores chunklets and writes its modified clusters back now and then, and is
// killed (SIGKILL) when a write or sync that the platform's test hook makes fail
// returns its error. The parent reopens the store and checks that
//   - every chunklet stored before the last completed write-back reads back intact;
//   - every cluster changed after it is among the master journal's recovered clusters;
//   - no chunklet of a recovered cluster reads back as wrong bytes after verification.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "cluster/sq_cluster_context.h"
#include "cluster_view_fixture.h"
#include "crash_child.h"
#include "engine/sq_states.h"
#include "platform/plat_file.h"

namespace sq_cluster_view_crash_test {

namespace {

using cluster_view::Bytes;

// One report of the child: a chunklet stored in a cluster, or (`durable`) the end of
// a completed write-back of the view's modified clusters.
struct Report {
    uint32_t cluster;
    uint32_t seed;
    uint32_t length;
    uint32_t durable;
};

struct Injection {
    plat_file_op op;
    uint32_t skip;
    uint32_t partial;
};

class ClusterViewCrashTest : public cluster_view::ViewTest {
protected:
    [[noreturn]] void child(int fd, uint64_t seed, const Injection &inject) {
        open_store();
        if (view_ == nullptr)
            _exit(3);
        auto report = [&](Report r) {
            if (write(fd, &r, sizeof r) != sizeof r)
                _exit(4);
        };
        std::mt19937_64 random(seed);
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, inject.partial);
        for (uint32_t i = 0; i < 40; ++i) {
            const uint32_t data_seed = static_cast<uint32_t>(seed * 1000 + i);
            const uint32_t length = 500 + static_cast<uint32_t>(random() % 3500);
            const Bytes data = chunklet(data_seed, length);
            const Bytes hash = hash_of(data);
            sq_cluster_t *cluster = nullptr;
            bool has = false;
            if (sq_cluster_view_get_store_cluster(view_, log_, hash.data(), true, &cluster, &has) != nullptr)
                raise(SIGKILL);
            if (!has && !sq_cluster_add_stored(cluster, statistics_, 0, data.data(), length, length, hash.data(), 0,
                                               1, log_))
                _exit(5);
            const uint32_t number = sq_cluster_get_number(cluster);
            if (sq_cluster_view_check_in(view_, log_, cluster, 0) != nullptr)
                raise(SIGKILL);
            report({number, data_seed, length, 0});
            if (i % 8 == 7) {
                if (sq_cluster_view_write_modified(view_, log_) != nullptr)
                    raise(SIGKILL);
                report({0, 0, 0, 1});
            }
        }
        plat_file_test_fail(inject.op, 0, 0, 0, 0);
        close_store();
        _exit(0);
    }

    std::vector<Report> run_child(uint64_t seed, const Injection &inject) {
        close_store();
        return crash_child::run_all<Report>([&](int fd) { child(fd, seed, inject); });
    }

    // A chunklet's bytes as `cluster` (complete) holds them: 0 intact, 1 absent or
    // refused as damaged, 2 wrong bytes.
    int compare(sq_cluster_context_t *context, sq_cluster_t *cluster, const Report &r) {
        const Bytes data = chunklet(r.seed, r.length);
        const Bytes hash = hash_of(data);
        const uint32_t row = sq_cluster_find_chunklet(cluster, hash.data());
        if (row == SQ_CLUSTER_NOT_FOUND)
            return 1;
        Bytes got(r.length + 64);
        errstack_t *error = sq_cluster_get_chunklet_data(cluster, log_, context, row, got.data(), got.size());
        if (error != nullptr) {
            es_destroy(error);
            return 1;
        }
        return std::equal(data.begin(), data.end(), got.begin()) ? 0 : 2;
    }
    // Through the cache, as any later operation reads.
    int read_cached(sq_cluster_context_t *context, const Report &r) {
        sq_cluster_t *cluster = nullptr;
        errstack_t *error = sq_cluster_cache_check_out(cache_, log_, r.cluster, SQ_CLUSTER_CACHE_COMPLETE, &cluster);
        if (error != nullptr) {
            es_destroy(error);
            return 1;
        }
        const int result = compare(context, cluster, r);
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
        return result;
    }
    // As the recovery verify loads a cluster the journals held open: header and body
    // from disk, the header rebuilt from the body where they disagree, then verified.
    sq_cluster_t *load_verified(sq_cluster_context_t *context, uint32_t number) {
        sq_cluster_t *cluster = nullptr;
        errstack_t *error = sq_cluster_header_log_read_cluster(chl_, log_, number, &cluster);
        EXPECT_EQ(error, nullptr) << number << ": " << es_text(error, ES_STYLE_ONE_LINE);
        if (error != nullptr) {
            es_destroy(error);
            return nullptr;
        }
        bool exists = false;
        EXPECT_EQ(sq_cluster_body_tree_exists(tree_, log_, number, false, &exists), nullptr);
        sq_cluster_body_t *body = sq_cluster_body_create();
        if (exists) {
            EXPECT_EQ(sq_cluster_body_tree_read(tree_, log_, number, body), nullptr);
        }
        error = sq_cluster_complete(cluster, log_, statistics_, body, true, nullptr);
        if (error != nullptr) {
            EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << number << ": " << es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
            sq_cluster_body_destroy(body);
            sq_cluster_pool_put(pool_, cluster);
            return nullptr;
        }
        error = sq_cluster_verify(cluster, log_, context, true);
        EXPECT_TRUE(error == nullptr || es_get_code(error) == SQ_ERROR_CORRUPT) << number;
        if (error != nullptr)
            es_destroy(error);
        return cluster;
    }

    void verify(const std::vector<Report> &reports) {
        std::vector<Report> durable, recent;
        for (const Report &r : reports) {
            if (r.durable != 0) {
                durable.insert(durable.end(), recent.begin(), recent.end());
                recent.clear();
            } else {
                recent.push_back(r);
            }
        }
        // A fresh process: the child's states are gone, positions are found again.
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, 0);
        sq_states_set(states_, SQ_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
        reopen_tree();
        open_store();
        ASSERT_NE(view_, nullptr);
        const bool everything = sq_master_journal_needs_recovery(master_);
        std::set<uint32_t> recovered;
        array_t *numbers = sq_master_journal_recovered_clusters(master_);
        for (uwide i = 0; i < array_get_length(numbers); ++i)
            recovered.insert(*static_cast<uint32_t *>(array_get(numbers, i)));
        array_destroy(numbers);
        auto covered = [&](uint32_t number) { return everything || recovered.count(number) != 0; };
        // Every cluster changed after the last completed write-back is to be verified.
        for (const Report &r : recent)
            EXPECT_TRUE(covered(r.cluster)) << "cluster " << r.cluster << " not recovered";
        sq_cluster_context_t *context = sq_cluster_context_create(settings_);
        std::map<uint32_t, sq_cluster_t *> checked;
        for (const Report &r : reports) {
            if (r.durable != 0 || !covered(r.cluster) || checked.count(r.cluster) != 0)
                continue;
            checked[r.cluster] = load_verified(context, r.cluster);
        }
        for (const Report &r : durable) {
            if (!covered(r.cluster)) {
                EXPECT_EQ(read_cached(context, r), 0) << "durable chunklet " << r.seed << " in " << r.cluster;
            } else if (checked[r.cluster] != nullptr) {
                EXPECT_EQ(compare(context, checked[r.cluster], r), 0)
                    << "durable chunklet " << r.seed << " in verified " << r.cluster;
            }
        }
        for (const Report &r : recent) {
            if (checked[r.cluster] != nullptr) {
                EXPECT_NE(compare(context, checked[r.cluster], r), 2) << "chunklet " << r.seed << " in " << r.cluster;
            }
        }
        for (auto &[number, cluster] : checked)
            if (cluster != nullptr)
                sq_cluster_pool_put(pool_, cluster);
        sq_cluster_context_destroy(context);
        EXPECT_EQ(sq_master_journal_recovery_done(master_, log_), nullptr);
    }
};

}  // namespace

TEST_F(ClusterViewCrashTest, KilledWhileStoringLeavesEveryUndurableClusterRecovered) {
    const std::array<Injection, 3> injections{{{PLAT_FILE_OP_WRITE, 12, 0},
                                               {PLAT_FILE_OP_WRITE, 14, 100},
                                               {PLAT_FILE_OP_SYNC, 9, 0}}};
    uint64_t seed = 1;
    for (const Injection &inject : injections) {
        SCOPED_TRACE(testing::Message() << "op " << inject.op << " skip " << inject.skip);
        const std::vector<Report> reports = run_child(seed++, inject);
        EXPECT_LT(reports.size(), 45u) << "the child was not stopped";
        verify(reports);
        if (HasFatalFailure())
            return;
    }
}

}  // namespace sq_cluster_view_crash_test
