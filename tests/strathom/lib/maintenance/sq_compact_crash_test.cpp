// Compaction killed in the middle of a batch: a child process compacts a store whose
// writes fail at an injected point (the child then dies with SIGKILL); the reopened
// store must still read back every referenced chunklet, and a new run finishes the compaction. Index entries of chunklets dropped
// just before the kill may stay behind: the index treats an entry whose cluster no
// longer holds the chunklet as stale, so they cost a lookup, never data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

}  // namespace sq_compact_crash_test
