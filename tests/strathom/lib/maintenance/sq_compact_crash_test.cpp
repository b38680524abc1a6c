// Compaction killed in the middle of a batch: a child process compacts a store whose
// writes fail at an injected point (the child then dies with SIGKILL); the reopened
// store must still read back every referenced chunklet, and a new run finishes the compaction. Index entries of chunklets dropped
// just before the kill may stay behind: the index treats an entry whose cluster no
// longer holds the chunklet as stale, so they cost a lookup, never data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "containers/array.h"
#include "engine/sq_session_journal.h"
#include "maintenance/sq_compact.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/compact_fixture.h"
#include "support/file_faults.h"

namespace sq_compact_crash_test {

namespace {

using compact_test::CompactTest;
using compact_test::Filled;
using tl_test::Bytes;
using tl_test::ok;

struct Injection {
    plat_file_op op;
    uint32_t skip;
};

struct Report {
    uint32_t step;  // 1: compaction started, 2: finished and closed
};

// After the crash: a new compaction finishes what the crashed one left, and a clean
// reopen finds every cluster compacted.
class CrashedCompactTest : public CompactTest {
  protected:
    void compact_again(const std::vector<Filled> &clusters) {
        sq_transaction *transaction = nullptr;
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        bool cancelled = false;
        ASSERT_TRUE(ok(sq_compact_run(transaction, &cancelled, log_)));
        finish(transaction);
        expect_compacted(clusters, false);
        reopen();
        EXPECT_FALSE(unclean_);
        expect_compacted(clusters, false);
    }
};

class CompactCrashTest : public CrashedCompactTest, public ::testing::WithParamInterface<Injection> {};

TEST_P(CompactCrashTest, ReferencedChunkletsSurviveAndANewRunFinishes) {
    set(SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 2);
    const std::vector<Filled> clusters = fill_mixed(6, 3, 2);
    end();
    close(true);
    const Injection inject = GetParam();
    const auto reports = run_child<Report>(inject.op, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store, log_, &transaction));
        report(fd, Report{1});
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        bool cancelled = false;
        die_on(sq_compact_run(transaction, &cancelled, log_));
        die_on(sq_transaction_finish(transaction, log_));
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{2});
    });
    ASSERT_FALSE(reports.empty());
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, reports.back().step != 2);
    for (const Filled &f : clusters)
        for (const Bytes &data : f.kept)
            EXPECT_EQ(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact) << f.number;
    compact_again(clusters);
}

const Injection kInjections[] = {
    {PLAT_FILE_OP_WRITE, 0}, {PLAT_FILE_OP_WRITE, 1}, {PLAT_FILE_OP_WRITE, 2}, {PLAT_FILE_OP_WRITE, 3},
    {PLAT_FILE_OP_WRITE, 4}, {PLAT_FILE_OP_WRITE, 12},
    {PLAT_FILE_OP_SYNC, 0},  {PLAT_FILE_OP_SYNC, 4},  {PLAT_FILE_OP_WRITE, 100000},
};

INSTANTIATE_TEST_SUITE_P(Points, CompactCrashTest, ::testing::ValuesIn(kInjections),
                         [](const ::testing::TestParamInfo<Injection> &info) {
                             return std::string(info.param.op == PLAT_FILE_OP_WRITE ? "write_" : "sync_") +
                                    std::to_string(info.param.skip);
                         });

// A truncation cut short between its two steps on disk: the shorter header and the cut
// of the body file. Each case leaves the window open in a child that then dies; the
// open after it must settle every cluster (the recovery verify passes), keep the
// referenced chunklets, and leave a body exactly as long as the header says.
enum class Window {
    body_not_cut,         // the header is written, cutting the body fails
    header_not_written,   // writing the header fails: nothing may be cut
    body_cut_old_header,  // the body was cut under the older header (by hand)
};

struct Cut {
    const char *name;
    Window window;
    bool body_cut_after_recovery;  // else the body keeps its old length
};

class CutCrashTest : public CrashedCompactTest, public ::testing::WithParamInterface<Cut> {
protected:
    static uint64_t file_size(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return static_cast<uint64_t>(st.st_size);
    }
};

TEST_P(CutCrashTest, RecoveryFinishesOrUndoesTheCut) {
    const Cut cut = GetParam();
    set(SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 2);
    const std::vector<Filled> clusters = fill_mixed(4, 3, 2);
    std::vector<uint64_t> kept_end, full;
    std::vector<std::string> bodies;
    for (const Filled &f : clusters) {
        const sq_cluster_chunklet_entry_t last = row_of(f.number, f.kept.back());
        kept_end.push_back(uint64_t(last.body_offset) + last.serialised_length);
        bodies.push_back(body_file(f.number));
        full.push_back(file_size(bodies.back()));
        ASSERT_GT(full.back(), kept_end.back());
    }
    end();
    close(true);
    const auto reports = run_child<int>(PLAT_FILE_OP_WRITE, UINT32_MAX, 0, [&](int fd) {
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);  // the rules by path below decide
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store, log_, &transaction));
        report(fd, 1);
        if (cut.window == Window::body_cut_old_header) {
            die_on(sq_transaction_begin_operation(transaction, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT));
            array_t *numbers = array_create(sizeof(uint32_t));
            for (const Filled &f : clusters)
                array_append(numbers, &f.number);
            die_on(sq_session_journal_open_clusters(sq_transaction_get_session_journal(transaction), log_, numbers));
            for (size_t i = 0; i < bodies.size(); ++i)
                if (::truncate(bodies[i].c_str(), static_cast<off_t>(kept_end[i])) != 0)
                    _exit(3);
            raise(SIGKILL);
        }
        if (cut.window == Window::body_not_cut) {
            for (const std::string &body : bodies)
                tl_test::add_file_fault(body, PLAT_FILE_OP_TRUNCATE, EIO, 0);
        } else {
            tl_test::add_file_fault("*cluster_headers*", PLAT_FILE_OP_WRITE, EIO, 0);
        }
        bool cancelled = false;
        die_on(sq_compact_run(transaction, &cancelled, log_));
        report(fd, 2);  // the compaction was to fail
    });
    ASSERT_EQ(reports, std::vector<int>{1});
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_FALSE(captured_.contains("could not be verified"));
    for (size_t i = 0; i < clusters.size(); ++i) {
        EXPECT_EQ(file_size(bodies[i]), cut.body_cut_after_recovery ? kept_end[i] : full[i]) << clusters[i].number;
        for (const Bytes &data : clusters[i].kept)
            EXPECT_EQ(tl_test::read_chunklet(store_, log_, clusters[i].number, data), tl_test::Readback::intact);
    }
    compact_again(clusters);
    // Cut to the kept rows, or rewritten with them (rounded to whole 512-byte units) when
    // the recovery had left the cluster complete in the cache.
    for (size_t i = 0; i < clusters.size(); ++i)
        EXPECT_THAT(file_size(bodies[i]), ::testing::AnyOf(kept_end[i], (kept_end[i] + 511) / 512 * 512))
            << clusters[i].number;
}

const Cut kCuts[] = {
    {"body_not_cut", Window::body_not_cut, true},
    {"header_not_written", Window::header_not_written, false},
    {"body_cut_old_header", Window::body_cut_old_header, true},
};

INSTANTIATE_TEST_SUITE_P(Windows, CutCrashTest, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });

// A compaction that rewrites bodies (an unreferenced chunklet sits before each
// referenced one, so no truncation can drop it) cut short at each write, truncation,
// rename and sync it makes, one child per point, every child starting from the same
// store. A rewrite replaces the body file (a temporary copy renamed over it) and
// appends the cluster's new header: after the crash and the recovery every cluster
// loads and verifies, each referenced chunklet reads back with its one reference,
// the dropped ones hold none, and a new run finishes the compaction.
constexpr const char *kRedone = "as a rewrite placed them";

struct Point {
    uint32_t step;   // 1: compaction started, 2: finished and closed
    uint64_t calls;  // with step 2: calls of the kind swept that the run made
};

class RewriteCrash : public CrashedCompactTest {
protected:
    // The compaction in a child whose calls of `op` fail from the `skip`th on
    // (UINT32_MAX: none fail).
    std::vector<Point> compact_in_child(plat_file_op op, uint32_t skip) {
        return run_child<Point>(op, UINT32_MAX, 0, [&](int fd) {
            sq_strathom *store = nullptr;
            die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
            sq_transaction *transaction = nullptr;
            die_on(sq_transaction_start(store, log_, &transaction));
            const uint64_t before = plat_file_test_calls(op);
            report(fd, Point{1, 0});
            if (skip != UINT32_MAX)
                plat_file_test_fail(op, EIO, skip, 1000000, 0);
            bool cancelled = false;
            die_on(sq_compact_run(transaction, &cancelled, log_));
            die_on(sq_transaction_finish(transaction, log_));
            die_on(sq_strathom_close(store, true, log_));
            report(fd, Point{2, plat_file_test_calls(op) - before});
        });
    }
    static uint64_t file_size(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return static_cast<uint64_t>(st.st_size);
    }
    void restore(const std::filesystem::path &pristine) {
        std::filesystem::remove_all(root_);
        std::filesystem::copy(pristine, root_, std::filesystem::copy_options::recursive);
    }
    void expect_recovered(const std::vector<Filled> &clusters) {
        EXPECT_FALSE(captured_.contains("could not be verified"));
        for (const Filled &f : clusters) {
            for (const Bytes &data : f.kept) {
                EXPECT_EQ(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact)
                    << f.number;
                EXPECT_EQ(row_of(f.number, data).reference_count, 1u) << f.number;
            }
            for (const Bytes &data : f.dropped) {
                uint32_t row = 0;
                const sq_cluster_chunklet_entry_t entry = row_of(f.number, data, &row);
                EXPECT_TRUE(row == SQ_CLUSTER_NOT_FOUND || entry.reference_count == 0) << f.number;
            }
        }
    }
};

class RewriteCrashTest : public RewriteCrash, public ::testing::WithParamInterface<plat_file_op> {};

TEST_P(RewriteCrashTest, EveryPointLeavesClustersThatLoadAndANewRunFinishes) {
    const plat_file_op op = GetParam();
    set(SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 2);
    const std::vector<Filled> clusters = fill_mixed(4, 3, 2, 1000, true);
    end();
    close(true);
    const std::filesystem::path pristine = std::filesystem::path(root_).parent_path().parent_path() / "pristine";
    std::filesystem::copy(root_, pristine, std::filesystem::copy_options::recursive);

    // A run without failures counts the points; it compacts by rewriting only.
    const std::vector<Point> clean = compact_in_child(op, UINT32_MAX);
    ASSERT_FALSE(clean.empty());
    ASSERT_EQ(clean.back().step, 2u);
    const uint64_t points = clean.back().calls;
    ASSERT_GT(points, 0u);
    ASSERT_TRUE(ok(open()));
    expect_recovered(clusters);
    expect_compacted(clusters, false);
    close(true);

    uint32_t redone = 0;  // points after which the open finished a rewrite
    for (uint32_t skip = 0; skip <= points && !HasFailure(); ++skip) {
        SCOPED_TRACE("failing from call " + std::to_string(skip) + " of " + std::to_string(points));
        restore(pristine);
        const std::vector<Point> reports = compact_in_child(op, skip);
        ASSERT_FALSE(reports.empty());
        captured_.clear();
        ASSERT_TRUE(ok(open()));
        EXPECT_EQ(unclean_, reports.back().step != 2);
        redone += captured_.contains(kRedone) ? 1 : 0;
        expect_recovered(clusters);
        compact_again(clusters);
        close(true);
    }
    // The new headers are on disk before any body file is replaced.
    if (op == PLAT_FILE_OP_RENAME) {
        EXPECT_GT(redone, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, RewriteCrashTest,
                         ::testing::Values(PLAT_FILE_OP_WRITE, PLAT_FILE_OP_TRUNCATE, PLAT_FILE_OP_RENAME,
                                           PLAT_FILE_OP_SYNC),
                         [](const ::testing::TestParamInfo<plat_file_op> &info) {
                             switch (info.param) {
                             case PLAT_FILE_OP_WRITE:
                                 return std::string("write");
                             case PLAT_FILE_OP_TRUNCATE:
                                 return std::string("truncate");
                             case PLAT_FILE_OP_RENAME:
                                 return std::string("rename");
                             default:
                                 return std::string("sync");
                             }
                         });

// The window itself, held open: the new headers are on disk and replacing each body
// file fails, so the older bodies stay under them when the child dies. The open
// finishes every rewrite from the older body: the file ends up the rewritten length,
// also when the older body had the same length once rounded to whole 512-byte units
// (the dropped chunklet being small), where only the chunklets' hashes tell.
struct Held {
    const char *name;
    uint32_t dropped_length;
    bool same_rounded_length;
};

class RewriteWindowTest : public RewriteCrash, public ::testing::WithParamInterface<Held> {};

TEST_P(RewriteWindowTest, TheOpenFinishesTheRewriteFromTheOlderBody) {
    const Held w = GetParam();
    std::vector<Filled> clusters;
    uint32_t seed = 5000;
    for (uint32_t i = 0; i < 3; ++i) {
        Filled f;
        f.kept = chunklets(seed, 3, 1000);
        f.dropped = chunklets(seed + 3, 1, w.dropped_length);
        seed += 4;
        const std::vector<Bytes> all{f.kept[0], f.dropped[0], f.kept[1], f.kept[2]};
        f.number = fill(all, 1, true, [&](sq_cluster_t *cluster) {
            const Bytes h = hash(f.dropped[0]);
            sq_cluster_set_reference_count(cluster, sq_strathom_get_statistics(store_), log_,
                                           sq_cluster_find_chunklet(cluster, h.data()), 0);
        });
        ASSERT_NE(f.number, 0u);
        clusters.push_back(f);
    }
    write_and_drop();
    std::vector<std::string> bodies;
    std::vector<uint64_t> rewritten;
    for (const Filled &f : clusters) {
        bodies.push_back(body_file(f.number));
        const uint64_t kept_end = 3 * (1000 + 4);
        rewritten.push_back((kept_end + 511) / 512 * 512);
        EXPECT_EQ(file_size(bodies.back()) == rewritten.back(), w.same_rounded_length) << f.number;
    }
    end();
    close(true);
    const auto reports = run_child<int>(PLAT_FILE_OP_WRITE, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store, log_, &transaction));
        report(fd, 1);
        for (const std::string &body : bodies)
            tl_test::add_file_fault(body, PLAT_FILE_OP_RENAME, EIO, 0);
        bool cancelled = false;
        die_on(sq_compact_run(transaction, &cancelled, log_));
        die_on(sq_transaction_finish(transaction, log_));
        report(fd, 2);  // the compaction was to fail
    });
    ASSERT_EQ(reports, std::vector<int>{1});
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_TRUE(unclean_);
    EXPECT_TRUE(captured_.contains(kRedone));
    EXPECT_FALSE(captured_.contains("reconstructed"));
    expect_recovered(clusters);
    for (size_t i = 0; i < clusters.size(); ++i) {
        EXPECT_EQ(file_size(bodies[i]), rewritten[i]) << clusters[i].number;
        EXPECT_EQ(row_of(clusters[i].number, clusters[i].kept[1]).body_offset, 1004u) << clusters[i].number;
    }
    compact_again(clusters);
}

const Held kHeld[] = {
    {"shorter_body", 1000, false},
    {"same_rounded_length", 40, true},
};

INSTANTIATE_TEST_SUITE_P(Windows, RewriteWindowTest, ::testing::ValuesIn(kHeld),
                         [](const ::testing::TestParamInfo<Held> &info) { return std::string(info.param.name); });

}  // namespace

}  // namespace sq_compact_crash_test
