// Kill-and-reopen test of a BLOB sub-tree: a child process stores BLOBs the way the
// BLOB layer does (a partial BLOB under the zero tag with its first segment, a second
// segment, the finished header under its tag, every third one deleted again) and
// reports each step after its call returned, until it is killed (SIGKILL). The parent
// reopens the sub-tree (repairing it when needed): every finished BLOB reads back
// whole, every deleted one is gone, and whatever else is there parses. The sweeps stop
// the child instead at the n-th write (cut short), at each rename of a defragmentation
// switch and during the finish of a repair, through the platform's file test hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "blob/sq_blob_bplus_tree_defrag.h"
#include "platform/plat_file.h"
#include "strathom/lib/blob/blob_sub_tree_fixture.h"
#include "threads/tl_deferred_sync.h"
#include "threads/tl_thread.h"

namespace sq_blob_bplus_tree_crash_test {

namespace {

using tl_test::BlobSubTreeTest;
using tl_test::ok;


using Reports = std::map<uint32_t, uint32_t>;  // number -> last reported step

enum : uint32_t { kFinished = 1, kDeleted = 2, kUpdated = 3 };
constexpr uint32_t kUpdatedReferences = 3;

// Ends the child: at an injected failure as a crash would, otherwise with `code`.
[[noreturn]] void child_fail(bool injected, int code) {
    if (injected)
        raise(SIGKILL);
    _exit(code);
}

// Stores `blobs` BLOBs (without end when 0); each second one's reference count is
// raised after it was finished, each third one deleted again.
[[noreturn]] void child_run(log_t *log, sq_blob_bplus_tree_t *tree, int fd, uint32_t round,
                            uwide tag_width, bool injected = false, uint32_t blobs = 0) {
    for (uint32_t i = 0; blobs == 0 || i < blobs; ++i) {
        const uint32_t number = round * 1000 + i;
        sq_blob_header_t *header = sq_blob_header_create_width(tag_width);
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, true, nullptr);
        for (int c = 0; c < 20; ++c)
            sq_blob_header_add_chunklet(header, static_cast<uint64_t>(c) * 100, 0, 100, 100);
        sq_blob_chunklet_list_t *first = BlobSubTreeTest::list_of(0, 10);
        sq_blob_chunklet_list_t *second = BlobSubTreeTest::list_of(10, 10);
        sq_blob_store_t *store = nullptr;
        if (sq_blob_bplus_tree_store(tree, header, first, log, &store) != nullptr)
            child_fail(injected, 3);
        if (sq_blob_store_write_chunklets(store, 10, second, log) != nullptr)
            child_fail(injected, 4);
        std::vector<uint8_t> tag(tag_width, 0);
        std::memcpy(tag.data(), &number, sizeof number);
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, false, nullptr);
        sq_blob_header_set_tag(header, tag.data());
        if (sq_blob_store_replace_header(store, header, log) != nullptr)
            child_fail(injected, 5);
        uint32_t report[2] = {number, kFinished};
        if (write(fd, report, sizeof report) != sizeof report)
            child_fail(injected, 6);
        if (i % 3 == 1) {
            sq_blob_header_set_reference_counts(header, kUpdatedReferences, kUpdatedReferences);
            if (sq_blob_store_update_header(store, header, false, log) != nullptr)
                child_fail(injected, 9);
            report[1] = kUpdated;
            if (write(fd, report, sizeof report) != sizeof report)
                child_fail(injected, 10);
        }
        if (i % 3 == 2) {
            bool deleted = false;
            if (sq_blob_store_delete(store, log, &deleted) != nullptr || !deleted)
                child_fail(injected, 7);
            report[1] = kDeleted;
            if (write(fd, report, sizeof report) != sizeof report)
                child_fail(injected, 8);
        } else {
            sq_blob_store_close(store);
        }
        sq_blob_chunklet_list_destroy(first);
        sq_blob_chunklet_list_destroy(second);
        sq_blob_header_destroy(header);
    }
    _exit(0);
}

// Rounds of child_run_direct: 100 + 10 x round + an odd thread number.
bool round_of_partials(uint32_t number) {
    const uint32_t round = number / 1000;
    return round < 100 || round >= 200 || round % 2 == 0;
}

// Stores BLOBs without end as the BLOB layer stores a small one: under its own tag at
// once, its second segment, and the data flush that ends its save; each one whose
// calls returned is reported finished.
[[noreturn]] void child_run_direct(log_t *log, sq_blob_bplus_tree_t *tree, int fd, uint32_t round,
                                   uwide tag_width) {
    for (uint32_t i = 0;; ++i) {
        const uint32_t number = round * 1000 + i;
        std::vector<uint8_t> tag(tag_width, 0);
        std::memcpy(tag.data(), &number, sizeof number);
        sq_blob_header_t *header = sq_blob_header_create_width(tag_width);
        sq_blob_header_set_tag(header, tag.data());
        for (int c = 0; c < 20; ++c)
            sq_blob_header_add_chunklet(header, static_cast<uint64_t>(c) * 100, 0, 100, 100);
        sq_blob_chunklet_list_t *first = BlobSubTreeTest::list_of(0, 10);
        sq_blob_chunklet_list_t *second = BlobSubTreeTest::list_of(10, 10);
        sq_blob_store_t *store = nullptr;
        if (sq_blob_bplus_tree_store(tree, header, first, log, &store) != nullptr)
            _exit(3);
        if (sq_blob_store_write_chunklets(store, 10, second, log) != nullptr)
            _exit(4);
        // Every other one flushes only its own changes, as a BLOB's save does.
        errstack_t *flushed = i % 2 == 0 ? sq_blob_bplus_tree_flush(tree, SQ_BLOB_BPLUS_TREE_FLUSH_DATA, log)
                                         : sq_blob_store_flush(store, log);
        if (flushed != nullptr)
            _exit(5);
        const uint32_t report[2] = {number, kFinished};
        if (write(fd, report, sizeof report) != sizeof report)
            _exit(6);
        sq_blob_store_close(store);
        sq_blob_chunklet_list_destroy(first);
        sq_blob_chunklet_list_destroy(second);
        sq_blob_header_destroy(header);
    }
}

// Walks the sub-tree over and over, reading each BLOB's header, as lookups of other
// sessions do while stores wait for their flush; a failed walk ends the child.
[[noreturn]] void child_walk(log_t *log, sq_blob_bplus_tree_t *tree) {
    for (;;) {
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        if (sq_blob_bplus_tree_iterator_create(tree, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log, &it) !=
            nullptr)
            _exit(11);
        while (!sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_header_t *header = nullptr;
            if (sq_blob_bplus_tree_iterator_read_header(it, log, &header) != nullptr)
                _exit(12);
            sq_blob_header_destroy(header);
            if (sq_blob_bplus_tree_iterator_next(it, log) != nullptr)
                _exit(13);
        }
        sq_blob_bplus_tree_iterator_destroy(it);
    }
}

void read_reports(int fd, Reports &state, size_t wanted) {
    uint32_t report[2];
    for (size_t got = 0; got < wanted && ::read(fd, report, sizeof report) == sizeof report; ++got)
        state[report[0]] = report[1];
}

class BlobSubTreeCrashTest : public BlobSubTreeTest {
protected:
    // Runs `child` (which must not return) in a child process writing reports to a
    // pipe; kills it after `wanted` reports (never when 0) and collects the rest.
    template <class Child>
    void run_child(Reports &state, size_t wanted, Child child) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child(fds[1]);
            _exit(1);
        }
        ::close(fds[1]);
        if (wanted != 0) {
            read_reports(fds[0], state, wanted);
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        read_reports(fds[0], state, SIZE_MAX);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "child exit " << WEXITSTATUS(status);
    }

    // Creates and opens the sub-tree in a child process.
    void open_in_child() {
        if (sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_, nullptr, space_,
                                      0, on_corruption, this) != nullptr ||
            sq_blob_bplus_tree_open(tree_, log_) != nullptr)
            _exit(2);
    }

    // Reopens (repairing when needed) and checks: one sub-tree directory, every strand
    // parses, BLOBs whose calls returned are whole and in their last reported state,
    // partial ones sit under the zero tag.
    void check_reopened(const Reports &state) {
        open_repairing();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(std::filesystem::exists(directory_));
        EXPECT_FALSE(std::filesystem::exists(path("blobs/0000002A_defrag")));
        EXPECT_FALSE(std::filesystem::exists(path("blobs/0000002A_temp")));
        std::map<uint32_t, int> seen;
        std::map<uint32_t, uint32_t> references;
        // Held by guards: a failed check leaves the sub-tree closable in TearDown.
        sq_blob_bplus_tree_iterator_t *raw = nullptr;
        ASSERT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &raw)));
        std::unique_ptr<sq_blob_bplus_tree_iterator_t, decltype(&sq_blob_bplus_tree_iterator_destroy)> it(
            raw, sq_blob_bplus_tree_iterator_destroy);
        std::vector<uint8_t> zero(tag_width(), 0);
        while (!sq_blob_bplus_tree_iterator_at_end(it.get())) {
            sq_blob_store_t *store = nullptr;
            ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it.get(), log_, &store)));
            std::unique_ptr<sq_blob_store_t, decltype(&sq_blob_store_close)> held(store, sq_blob_store_close);
            uint32_t number = 0;
            std::memcpy(&number, sq_blob_header_get_tag(store->header), sizeof number);
            if (sq_blob_header_test_flag(store->header, SQ_BLOB_FLAG_PARTIAL)) {
                EXPECT_EQ(std::memcmp(sq_blob_header_get_tag(store->header), zero.data(), zero.size()), 0);
            } else {
                ++seen[number];
                references[number] = static_cast<uint32_t>(sq_blob_header_get_blob_references(store->header));
                std::unique_ptr<sq_blob_chunklet_list_t, decltype(&sq_blob_chunklet_list_destroy)> list(
                    sq_blob_chunklet_list_create(8, false), sq_blob_chunklet_list_destroy);
                uint64_t first = 0;
                ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 19, &first, log_, list.get()))) << number;
                // One stored under its own tag at once may have been cut short before
                // its second segment; one reported finished never.
                if (state.count(number) != 0 || round_of_partials(number)) {
                    sq_blob_chunklet_list_t *wanted = list_of(10, 10);
                    EXPECT_EQ(first, 10u);
                    EXPECT_TRUE(sq_blob_chunklet_list_equal(list.get(), wanted)) << number;
                    sq_blob_chunklet_list_destroy(wanted);
                }
            }
            held.reset();
            ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it.get(), log_)));
        }
        it.reset();
        for (const auto &[number, step] : state) {
            const uint32_t i = number % 1000;
            if (step == kDeleted)
                EXPECT_EQ(seen.count(number), 0u) << number;
            else if (i % 3 == 2)  // its deletion may have been under way
                EXPECT_LE(seen[number], 1) << number;
            else
                EXPECT_EQ(seen[number], 1) << number;
            if (step == kUpdated && seen[number] == 1) {
                EXPECT_EQ(references[number], kUpdatedReferences) << number;
            }
        }
        close();
    }

    // Stores `blobs` BLOBs in the parent, reporting them as finished.
    void store_finished(Reports &state, uint32_t blobs) {
        run_child(state, 0, [&](int fd) {
            open_in_child();
            child_run(log_, tree_, fd, 900, tag_width(), false, blobs);
        });
    }
};

}  // namespace

TEST_F(BlobSubTreeCrashTest, KilledWriterLosesNoReturnedBlob) {
    create_files();
    Reports state;
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        run_child(state, 2 + round * 5, [&](int fd) {
            open_in_child();
            child_run(log_, tree_, fd, round, tag_width());
        });
        check_reopened(state);
    }
}

TEST_F(BlobSubTreeCrashTest, KilledConcurrentWritersLoseNoReturnedBlob) {
    // Four threads store at once, so that their new BLOBs share flushes, and a fifth
    // walks the sub-tree meanwhile; the child is killed while some of them wait for a
    // flush. In every other round the index's data-file syncs run on the sync thread, as
    // in the storage server: a flush then waits for the last one's sync before taking
    // the tree's lock.
    constexpr uint32_t kThreads = 4;
    create_files();
    Reports state;
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        run_child(state, 12 + round * 20, [&](int fd) {
            if (round % 2 == 1)
                tl_deferred_sync_use_thread(true);
            open_in_child();
            // Half the threads store as the BLOB layer stores a small BLOB, half as it
            // stores a large one (partial first).
            for (uint32_t t = 1; t < kThreads; ++t)
                std::thread([&, t] {
                    if (t % 2 == 0)
                        child_run(log_, tree_, fd, 100 + round * 10 + t, tag_width());
                    child_run_direct(log_, tree_, fd, 100 + round * 10 + t, tag_width());
                }).detach();
            std::thread([&] { child_walk(log_, tree_); }).detach();
            child_run(log_, tree_, fd, 100 + round * 10, tag_width());
        });
        check_reopened(state);
    }
}

// The child dies at write `skip` (the failing one writes `partial` bytes), storing,
// updating, replacing, writing segments and deleting.
class BlobSubTreeWriteSweepTest : public BlobSubTreeCrashTest,
                                  public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

TEST_P(BlobSubTreeWriteSweepTest, StoppedWriterLosesNoReturnedBlob) {
    const auto [first, partial] = GetParam();
    create_files();
    Reports state;
    store_finished(state, 2);
    // Each point starts over from the same two BLOBs.
    const std::string saved = path("saved");
    std::filesystem::copy(directory_, saved, std::filesystem::copy_options::recursive);
    for (uint32_t skip = first; skip < first + 60; skip += 1) {
        SCOPED_TRACE(skip);
        std::filesystem::remove_all(directory_);
        std::filesystem::copy(saved, directory_, std::filesystem::copy_options::recursive);
        Reports run = state;
        run_child(run, 0, [&](int fd) {
            open_in_child();
            plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, skip, UINT32_MAX, partial);
            child_run(log_, tree_, fd, 1, tag_width(), true, 4);
        });
        check_reopened(run);
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Points, BlobSubTreeWriteSweepTest,
                         ::testing::Values(std::pair{0u, 0u}, std::pair{1u, 7u}, std::pair{2u, 100u}));

// The child dies at rename `skip` (or at the removal after the renames) of a
// defragmentation switch.
class BlobSubTreeDefragCrashTest : public BlobSubTreeCrashTest,
                                   public ::testing::WithParamInterface<std::pair<plat_file_op, uint32_t>> {};

TEST_P(BlobSubTreeDefragCrashTest, InterruptedSwitchLeavesOneWholeSubTree) {
    const auto [op, skip] = GetParam();
    create_files();
    Reports state;
    store_finished(state, 6);
    run_child(state, 0, [&](int) {
        tl_thread_initialise();
        open_in_child();
        if (sq_blob_bplus_tree_defrag_start(tree_, log_) != nullptr)
            _exit(3);
        errstack_t *error = sq_blob_bplus_tree_defrag_run(tree_, log_);
        plat_file_test_fail(op, EIO, skip, UINT32_MAX, 0);
        if (sq_blob_bplus_tree_defrag_finish(tree_, error, log_) != nullptr)
            raise(SIGKILL);
        _exit(0);
    });
    check_reopened(state);
}

INSTANTIATE_TEST_SUITE_P(Points, BlobSubTreeDefragCrashTest,
                         ::testing::Values(std::pair{PLAT_FILE_OP_RENAME, 0u}, std::pair{PLAT_FILE_OP_RENAME, 1u},
                                           std::pair{PLAT_FILE_OP_RENAME, 2u}, std::pair{PLAT_FILE_OP_REMOVE, 0u}));

// The child dies at write or rename `skip` while a repair installs the rebuilt index.
class BlobSubTreeRepairCrashTest : public BlobSubTreeCrashTest,
                                   public ::testing::WithParamInterface<std::pair<plat_file_op, uint32_t>> {};

TEST_P(BlobSubTreeRepairCrashTest, InterruptedRepairFinishIsRepairedAgain) {
    const auto [op, skip] = GetParam();
    create_files();
    Reports state;
    store_finished(state, 6);
    for (const auto &entry : std::filesystem::directory_iterator(directory_))
        if (entry.path().filename().string().rfind("blob_index", 0) == 0)
            std::filesystem::remove_all(entry.path());
    run_child(state, 0, [&](int) {
        if (sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_, nullptr, space_,
                                      0, on_corruption, this) != nullptr)
            _exit(2);
        errstack_t *error = sq_blob_bplus_tree_open(tree_, log_);
        if (error == nullptr)
            _exit(3);
        es_destroy(error);
        sq_blob_bplus_tree_repair_t *repair = sq_blob_bplus_tree_repair_create(tree_);
        if (sq_blob_bplus_tree_repair_start(repair, log_) != nullptr)
            _exit(4);
        while (!sq_blob_bplus_tree_repair_batch(repair, log_, nullptr)) {
        }
        plat_file_test_fail(op, EIO, skip, UINT32_MAX, 0);
        if (sq_blob_bplus_tree_repair_finish(repair, log_) != nullptr)
            raise(SIGKILL);
        _exit(0);
    });
    check_reopened(state);
}

INSTANTIATE_TEST_SUITE_P(Points, BlobSubTreeRepairCrashTest,
                         ::testing::Values(std::pair{PLAT_FILE_OP_WRITE, 0u}, std::pair{PLAT_FILE_OP_WRITE, 2u},
                                           std::pair{PLAT_FILE_OP_WRITE, 5u}, std::pair{PLAT_FILE_OP_WRITE, 11u},
                                           std::pair{PLAT_FILE_OP_RENAME, 0u}, std::pair{PLAT_FILE_OP_RENAME, 1u},
                                           std::pair{PLAT_FILE_OP_SYNC, 0u}));

}  // namespace sq_blob_bplus_tree_crash_test
