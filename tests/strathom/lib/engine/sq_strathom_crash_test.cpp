// Kill-and-reopen tests of the store sequence: a child creates a store, stores
// cluster headers through transactions, or closes the store, and is killed (SIGKILL)
// when a write, sync or rename that the platform's hook makes fail returns its error.
// The parent reopens: an interrupted create is refused cleanly, every cluster of a
// commit that returned reads back as committed (or as a later write), an interrupted
// close reopens unclean and a completed one clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_transaction.h"
#include "support/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using tl_test::ok;

constexpr uint32_t CLUSTERS = 8;
constexpr uint32_t ROUNDS = 6;

struct Injection {
    plat_file_op op;
    uint32_t skip;
};

// What the child reported: the last round whose commit returned, and whether the
// close returned.
struct Report {
    uint32_t round;
    uint32_t closed;
};

class StrathomCrashTest : public tl_test::StoreTest, public ::testing::WithParamInterface<Injection> {
protected:
    // One transaction writing round `round` into every cluster's header, with the
    // clusters held open in the session journal while they change.
    static errstack_t *store_round(sq_strathom *store, log_t *log, uint32_t round) {
        sq_transaction *transaction = nullptr;
        errstack_t *error = sq_transaction_start(store, log, &transaction);
        if (error != nullptr)
            return error;
        error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT);
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t n = 1; n <= CLUSTERS; ++n)
            array_append(numbers, &n);
        sq_session_journal *journal = sq_transaction_get_session_journal(transaction);
        if (error == nullptr)
            error = sq_session_journal_open_clusters(journal, log, numbers);
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
        for (uint32_t n = 1; n <= CLUSTERS && error == nullptr; ++n) {
            sq_cluster_t *cluster = nullptr;
            error = sq_cluster_cache_check_out(cache, log, n, 0, &cluster);
            if (error != nullptr)
                break;
            sq_cluster_set_integrity_tag(cluster, round);
            sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
            error = sq_cluster_cache_check_in(cache, log, cluster, 0);
        }
        if (error == nullptr)
            error = sq_session_journal_close_clusters(journal, log, numbers);
        array_destroy(numbers);
        if (sq_transaction_in_operation(transaction))
            sq_transaction_end_operation(transaction);
        return es_keep_first(error, sq_transaction_finish(transaction, log));
    }
    // The round each cluster's header holds.
    std::map<uint32_t, uint32_t> rounds() {
        std::map<uint32_t, uint32_t> found;
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        for (uint32_t n = 1; n <= CLUSTERS; ++n) {
            sq_cluster_t *cluster = nullptr;
            EXPECT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, n, 0, &cluster)));
            if (cluster == nullptr)
                continue;
            found[n] = sq_cluster_get_integrity_tag(cluster);
            EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, cluster, 0)));
        }
        return found;
    }
};

TEST_P(StrathomCrashTest, InterruptedCreateIsRefusedCleanly) {
    const Injection inject = GetParam();
    auto reports = run_child<Report>(inject.op, inject.skip, 0, [&](int fd) {
        die_on(create());
        report(fd, Report{0, 1});
    });
    const bool completed = !reports.empty();
    errstack_t *error = open();
    if (completed) {
        ASSERT_TRUE(ok(error));
        EXPECT_FALSE(unclean_);
        return;
    }
    if (error == nullptr) {
        // Killed after the settings file was in place: the store is whole.
        EXPECT_TRUE(fs::exists(file("admin/settings.dat")));
        return;
    }
    es_destroy(error);
    EXPECT_EQ(store_, nullptr);
    EXPECT_FALSE(fs::exists(file("admin/file_lock.txt")));
}

TEST_P(StrathomCrashTest, CommittedClustersSurviveAKill) {
    ASSERT_TRUE(ok(create()));
    const Injection inject = GetParam();
    auto reports = run_child<Report>(inject.op, inject.skip + 20, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        for (uint32_t round = 1; round <= ROUNDS; ++round) {
            die_on(store_round(store, log_, round));
            report(fd, Report{round, 0});
        }
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{ROUNDS, 1});
    });
    const Report last = reports.empty() ? Report{0, 0} : reports.back();
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, last.closed == 0);
    for (const auto &[n, round] : rounds()) {
        EXPECT_GE(round, last.round) << n;
        EXPECT_LE(round, last.round + 1) << n;
    }
    // Verified and cleared: the next open is clean.
    reopen();
    EXPECT_FALSE(unclean_);
}

TEST_P(StrathomCrashTest, InterruptedCloseReopensUnclean) {
    ASSERT_TRUE(ok(create()));
    ASSERT_TRUE(ok(open()));
    ASSERT_TRUE(ok(store_round(store_, log_, 1)));
    close(true);
    const Injection inject = GetParam();
    // The open and a round come before the injected point: the close is what fails.
    auto reports = run_child<Report>(inject.op, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        die_on(store_round(store, log_, 2));
        report(fd, Report{2, 0});
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{2, 1});
    });
    ASSERT_FALSE(reports.empty());
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, reports.back().closed == 0);
    for (const auto &[n, round] : rounds())
        EXPECT_EQ(round, 2u) << n;
}

const Injection INJECTIONS[] = {
    {PLAT_FILE_OP_WRITE, 0}, {PLAT_FILE_OP_WRITE, 40},  {PLAT_FILE_OP_SYNC, 5},
    {PLAT_FILE_OP_SYNC, 30}, {PLAT_FILE_OP_RENAME, 3}, {PLAT_FILE_OP_RENAME, 200},
};

std::string injection_name(const ::testing::TestParamInfo<Injection> &info) {
    static const char *const names[] = {"open", "read",  "write", "seek", "length", "truncate",
                                        "sync", "lock",  "close", "stat", "rename"};
    return std::string(names[info.param.op]) + "_" + std::to_string(info.param.skip);
}

INSTANTIATE_TEST_SUITE_P(Points, StrathomCrashTest, ::testing::ValuesIn(INJECTIONS), injection_name);

}  // namespace
