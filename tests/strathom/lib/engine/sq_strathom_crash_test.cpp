// Kill-and-reopen tests of the store sequence: a child creates a store, stores
// chunklets through transactions, or closes the store, and is killed (SIGKILL) when a
// write, sync or rename that the platform's hook makes fail returns its error. The
// parent reopens: an interrupted create is refused cleanly; every chunklet of a commit
// that returned reads back byte-identical, any other reads back identical, absent or
// refused as damaged (code 6), never as other bytes; an interrupted close reopens
// unclean and a completed one clean.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/sq_access.h"
#include "engine/sq_transaction.h"
#include "support/store_fixture.h"

namespace sq_strathom_crash_test {

namespace {

namespace fs = std::filesystem;
using tl_test::Bytes;
using tl_test::Readback;
using tl_test::ok;

constexpr uint32_t ROUNDS = 5;
constexpr uint32_t CHUNKLETS_PER_ROUND = 24;

struct Injection {
    plat_file_op op;
    uint32_t skip;
};

// What the child reported: a chunklet stored in a round (not yet committed), the
// round's commit returned, or the close returned.
enum : uint32_t { STORED = 0, COMMITTED = 1, CLOSED = 2 };

struct Report {
    uint32_t kind;
    uint32_t round;
    uint32_t seed;
    uint32_t length;
    uint32_t cluster;
};

Bytes data_of(const Report &r) { return tl_test::chunklet(r.seed, r.length); }

class StrathomCrashTest : public tl_test::StoreTest, public ::testing::WithParamInterface<Injection> {
protected:
    // One transaction storing the round's chunklets (lengths from 300 bytes to 4 KiB,
    // so that clusters fill and new ones are allocated), each reported once stored,
    // then the commit reported once it returned.
    static errstack_t *store_round(sq_strathom *store, log_t *log, uint32_t round, int fd) {
        sq_transaction *transaction = nullptr;
        errstack_t *error = sq_transaction_start(store, log, &transaction);
        if (error != nullptr)
            return error;
        error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT);
        for (uint32_t i = 0; i < CHUNKLETS_PER_ROUND && error == nullptr; ++i) {
            Report r{STORED, round, round * 1000 + i, 300 + (round * 7919 + i * 104729) % 3796, 0};
            error = tl_test::store_chunklet(transaction, log, data_of(r), &r.cluster);
            if (error == nullptr && fd >= 0)
                report(fd, r);
        }
        if (sq_transaction_in_operation(transaction))
            sq_transaction_end_operation(transaction);
        error = es_keep_first(error, sq_transaction_finish(transaction, log));
        if (error == nullptr && fd >= 0)
            report(fd, Report{COMMITTED, round, 0, 0, 0});
        return error;
    }
    // Every stored chunklet of a committed round intact; no chunklet wrong.
    void check_chunklets(const std::vector<Report> &reports) {
        uint32_t committed = 0;
        for (const Report &r : reports)
            if (r.kind == COMMITTED)
                committed = r.round;
        for (const Report &r : reports) {
            if (r.kind != STORED)
                continue;
            const Readback got = tl_test::read_chunklet(store_, log_, r.cluster, data_of(r));
            if (r.round <= committed) {
                EXPECT_EQ(got, Readback::intact) << "committed chunklet " << r.seed << " in cluster " << r.cluster
                                                 << ": " << tl_test::readback_name(got);
            } else {
                EXPECT_NE(got, Readback::wrong) << "chunklet " << r.seed << " in cluster " << r.cluster;
            }
        }
    }
    static bool closed(const std::vector<Report> &reports) {
        return !reports.empty() && reports.back().kind == CLOSED;
    }
};

TEST_P(StrathomCrashTest, InterruptedCreateIsRefusedCleanly) {
    const Injection inject = GetParam();
    auto reports = run_child<Report>(inject.op, inject.skip, 0, [&](int fd) {
        die_on(create());
        report(fd, Report{CLOSED, 0, 0, 0, 0});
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

TEST_P(StrathomCrashTest, CommittedChunkletsSurviveAKill) {
    ASSERT_TRUE(ok(create()));
    const Injection inject = GetParam();
    auto reports = run_child<Report>(inject.op, inject.skip + 20, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        for (uint32_t round = 1; round <= ROUNDS; ++round)
            die_on(store_round(store, log_, round, fd));
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{CLOSED, ROUNDS, 0, 0, 0});
    });
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, !closed(reports));
    check_chunklets(reports);
    // Verified and cleared: the next open is clean and reads the same.
    reopen();
    EXPECT_FALSE(unclean_);
    check_chunklets(reports);
}

TEST_P(StrathomCrashTest, InterruptedCloseReopensUnclean) {
    ASSERT_TRUE(ok(create()));
    const Injection inject = GetParam();
    // The open and both rounds come before the injected point: the close is what fails.
    auto reports = run_child<Report>(inject.op, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        die_on(store_round(store, log_, 1, fd));
        die_on(store_round(store, log_, 2, fd));
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{CLOSED, 2, 0, 0, 0});
    });
    ASSERT_EQ(reports.size(), 2 * CHUNKLETS_PER_ROUND + 2 + (closed(reports) ? 1 : 0));
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, !closed(reports));
    check_chunklets(reports);
}

const Injection INJECTIONS[] = {
    {PLAT_FILE_OP_WRITE, 0}, {PLAT_FILE_OP_WRITE, 40},  {PLAT_FILE_OP_WRITE, 130}, {PLAT_FILE_OP_SYNC, 5},
    {PLAT_FILE_OP_SYNC, 60}, {PLAT_FILE_OP_SYNC, 120}, {PLAT_FILE_OP_RENAME, 3}, {PLAT_FILE_OP_RENAME, 200},
};

std::string injection_name(const ::testing::TestParamInfo<Injection> &info) {
    static const char *const names[] = {"open", "read",  "write", "seek", "length", "truncate",
                                        "sync", "lock",  "close", "stat", "rename"};
    return std::string(names[info.param.op]) + "_" + std::to_string(info.param.skip);
}

INSTANTIATE_TEST_SUITE_P(Points, StrathomCrashTest, ::testing::ValuesIn(INJECTIONS), injection_name);

}  // namespace

}  // namespace sq_strathom_crash_test
