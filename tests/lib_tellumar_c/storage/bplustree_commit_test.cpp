// A B+ tree's flush is durable once its journal is: the data file's nodes and header
// are synced later, in the background. These tests kill a writer (SIGKILL) right
// after a flush returned and then play every state its data file could be found in
// after a power loss (any of the flush's nodes or its header written or not); and
// they fail the background sync and check that the failure is reported, mended from
// the journal, and that no acknowledged change is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "memory/block.h"
#include "platform/plat_file.h"
#include "storage/bplustree.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "support/file_faults.h"
#include "support/log_capture.h"
#include "threads/tl_deferred_sync.h"

namespace bplustree_commit_test {

namespace {

using tl_test::ok;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNode = 104;  // leaf and internal order 4: every few inserts split a node

Bytes key_of(uint32_t n) {
    Bytes k(4, 0);
    for (uint32_t i = 0; i < 4; ++i)
        k[3 - i] = static_cast<uint8_t>(n >> (8 * i));
    return k;
}

class BplusTreeCommitTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_deferred_sync_use_thread(true);  // as the storage server runs
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
        uint64_t size = 0;
        ASSERT_TRUE(ok(bplustree_create(nullptr, nullptr, tree().c_str(), kNode, 4, 0, nullptr, log_, &size)));
    }
    void TearDown() override {
        log_destroy(log_);
        tl_deferred_sync_use_thread(false);
        TempDirTest::TearDown();
    }

    std::string tree() const { return path("tree"); }
    std::string data() const { return path("tree.dat"); }
    std::string journal() const { return path("tree_journal.dat"); }

    errstack_t *open(bplustree_t **out) {
        return bplustree_open(out, nullptr, nullptr, tree().c_str(), 0, 3, 5, "test tree", log_);
    }

    static errstack_t *insert(bplustree_t *t, uint32_t n) {
        Bytes k = key_of(n);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        uint32_t serial = 0;
        return bplustree_insert(t, &kb, nullptr, n, nullptr, &serial);
    }

    // Looks key n up: *found, and its value in *value.
    errstack_t *find(bplustree_t *t, uint32_t n, uint64_t *value, bool *found) {
        Bytes k = key_of(n);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        *value = 0;
        *found = false;
        return bplustree_find_value(t, &kb, log_, value, found);
    }

    // Opens the tree, inserts keys 1..flushed each flushed at once, then up to pending
    // with the flush delayed, and sets the immediate mode back: a flush is then pending.
    errstack_t *open_with_pending(bplustree_t **out, uint32_t flushed, uint32_t pending) {
        errstack_t *error = bplustree_open(out, nullptr, nullptr, tree().c_str(), 0, 64, 64, "test tree", log_);
        for (uint32_t i = 1; error == nullptr && i <= flushed; ++i)
            error = insert(*out, i);
        if (error != nullptr)
            return error;
        bplustree_set_flush_mode(*out, BPLUSTREE_FLUSH_DELAYED);
        for (uint32_t i = flushed + 1; error == nullptr && i <= pending; ++i)
            error = insert(*out, i);
        bplustree_set_flush_mode(*out, BPLUSTREE_FLUSH_IMMEDIATE);
        return error;
    }

    // Opens the tree and checks that it verifies and holds exactly the keys of 1..last
    // that `present` names (and not last + 1).
    void expect_keys_where(uint32_t last, const std::function<bool(uint32_t)> &present, const std::string &context) {
        bplustree_t *t = nullptr;
        ASSERT_TRUE(ok(open(&t))) << context;
        uint64_t count = 0;
        EXPECT_TRUE(ok(bplustree_verify(t, log_, &count))) << context;
        uint64_t expected = 0;
        for (uint32_t i = 1; i <= last + 1; ++i) {
            const bool wanted = i <= last && present(i);
            expected += wanted ? 1 : 0;
            uint64_t value = 0;
            bool found = false;
            EXPECT_TRUE(ok(find(t, i, &value, &found))) << context;
            EXPECT_EQ(found, wanted) << context << ": key " << i;
        }
        EXPECT_EQ(count, expected) << context;
        EXPECT_TRUE(ok(bplustree_close(t, log_, nullptr))) << context;
    }

    // Opens the tree and checks that it verifies and holds exactly keys 1..n.
    void expect_keys(uint32_t n, const std::string &context) {
        expect_keys_where(n, [](uint32_t) { return true; }, context);
    }

    // Runs `body` in a child that must end by SIGKILL.
    template <typename Body>
    void in_killed_child(Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            body();
            raise(SIGKILL);
            _exit(9);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
};

TEST_F(BplusTreeCommitTest, KilledAfterAFlushReturnedOpensWithItWhicheverOfItsDataFileWritesReachedTheDisk) {
    constexpr uint32_t kKeys = 31;
    const std::string before_path = path("before.dat");
    // The child saves the data file as the previous flush left it, makes one more
    // flush (one insert, which splits nodes) and is killed as soon as it returned.
    in_killed_child([&] {
        bplustree_t *t = nullptr;
        if (open(&t) != nullptr)
            _exit(3);
        for (uint32_t i = 1; i < kKeys; ++i) {
            if (insert(t, i) != nullptr)
                _exit(4);
        }
        tl_test::write_file(before_path, tl_test::read_file(data()));
        if (insert(t, kKeys) != nullptr)
            _exit(5);
    });
    const Bytes before = tl_test::read_file(before_path);
    const Bytes after = tl_test::read_file(data());
    const Bytes journal_bytes = tl_test::read_file(journal());
    ASSERT_GE(before.size(), kNode);
    const uint32_t header_blocks = static_cast<uint32_t>(before[8] | before[9] << 8 | before[10] << 16 | before[11] << 24);
    ASSERT_GE(header_blocks, 1u);
    const size_t header_bytes = size_t{header_blocks} * kNode;
    std::vector<size_t> nodes;  // the blocks past the header area that the last flush changed
    for (size_t at = header_bytes; at + kNode <= std::min(before.size(), after.size()); at += kNode) {
        if (!std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                        before.begin() + static_cast<std::ptrdiff_t>(at + kNode),
                        after.begin() + static_cast<std::ptrdiff_t>(at)))
            nodes.push_back(at);
    }
    ASSERT_GE(nodes.size(), 2u) << "the last flush should rewrite several nodes";

    // Each case: the data file after the crash holds the flush's header area or the
    // previous one, and of its changed nodes those in the mask.
    struct Case {
        bool new_header;
        std::vector<bool> written;
    };
    std::vector<Case> cases;
    cases.push_back({true, std::vector<bool>(nodes.size(), true)});
    cases.push_back({true, std::vector<bool>(nodes.size(), false)});
    cases.push_back({false, std::vector<bool>(nodes.size(), true)});
    cases.push_back({false, std::vector<bool>(nodes.size(), false)});
    for (size_t j = 0; j < nodes.size(); ++j) {
        for (bool header : {true, false}) {
            std::vector<bool> one(nodes.size(), true);
            one[j] = false;
            cases.push_back({header, one});
        }
    }
    for (const Case &c : cases) {
        Bytes image = after;
        if (!c.new_header)
            std::copy(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(header_bytes), image.begin());
        std::string mask;
        for (size_t j = 0; j < nodes.size(); ++j) {
            mask += c.written[j] ? '1' : '0';
            if (!c.written[j])
                std::copy(before.begin() + static_cast<std::ptrdiff_t>(nodes[j]),
                          before.begin() + static_cast<std::ptrdiff_t>(nodes[j] + kNode),
                          image.begin() + static_cast<std::ptrdiff_t>(nodes[j]));
        }
        const std::string context = std::string(c.new_header ? "new" : "old") + " header, nodes " + mask;
        tl_test::write_file(data(), image);
        tl_test::write_file(journal(), journal_bytes);
        captured_.clear();
        expect_keys(kKeys, context);
        EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, c.new_header
                                                         ? "test tree was closed uncleanly. Verified with journal."
                                                         : "test tree was closed uncleanly. Applying journal."))
            << context;
        if (HasFailure())
            return;
    }
}

TEST_F(BplusTreeCommitTest, FailedBackgroundSyncsAreReportedUntilTheJournalMendsTheDataFile) {
    constexpr uint32_t kFirst = 20, kLast = 40, kFailures = 3;
    // The child makes the next three data-file syncs after key 20 fail (a disk that
    // fails for a while), goes on inserting, closes, and is killed. It reports each
    // insert's code and the close's.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    in_killed_child([&] {
        close(fds[0]);
        bplustree_t *t = nullptr;
        if (open(&t) != nullptr)
            _exit(3);
        for (uint32_t i = 1; i <= kFirst; ++i) {
            if (insert(t, i) != nullptr)
                _exit(4);
        }
        if (tl_test::add_file_fault(data(), PLAT_FILE_OP_SYNC, EIO, kFailures) == 0)
            _exit(5);
        for (uint32_t i = kFirst + 1; i <= kLast + 1; ++i) {
            errstack_t *error = i <= kLast ? insert(t, i) : bplustree_close(t, log_, nullptr);
            int32_t code = error != nullptr ? es_get_code(error) : 0;
            if (error != nullptr)
                es_destroy(error);
            if (write(fds[1], &code, sizeof code) != sizeof code)
                _exit(6);
        }
    });
    close(fds[1]);
    std::vector<int32_t> codes;
    int32_t code = 0;
    while (read(fds[0], &code, sizeof code) == sizeof code)
        codes.push_back(code);
    close(fds[0]);
    ASSERT_EQ(codes.size(), kLast - kFirst + 1);

    // A failed sync surfaces at the next flush, which writes the last flush's nodes
    // again from the journal and syncs them; while those syncs fail too, flushes fail
    // (their keys are refused). Once a sync succeeds, flushes and the close succeed
    // again without a reopen.
    uint32_t refused = 0;
    uint32_t last_refused = 0;
    for (uint32_t i = kFirst + 1; i <= kLast + 1; ++i) {
        const int32_t c = codes[i - kFirst - 1];
        EXPECT_TRUE(c == 0 || c == BPLUSTREE_ERROR_WRITE) << "key " << i << ": " << c;
        if (c != 0) {
            EXPECT_TRUE(refused == 0 || last_refused == i - 1) << "refusals not in one run at key " << i;
            ++refused;
            last_refused = i;
        }
    }
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, kFailures);
    EXPECT_LT(last_refused, kLast) << "the tree did not recover";

    // Every acknowledged key is there, no refused one, and the close was clean.
    captured_.clear();
    expect_keys_where(
        kLast, [&](uint32_t i) { return i <= kFirst || codes[i - kFirst - 1] == 0; }, "after the failed syncs");
    EXPECT_FALSE(captured_.has(LOG_LEVEL_WARNING, "test tree was closed uncleanly"));
}

TEST_F(BplusTreeCommitTest, AFlushInTwoStepsLetsReadersInBetweenAndIsDurableOnceItEnded) {
    constexpr uint32_t kFlushed = 10, kPending = 30;
    // The child inserts 1..10 flushed, 11..30 delayed, and flushes those in two steps,
    // looking every key up in between; it is killed as soon as the flush ended.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    in_killed_child([&] {
        close(fds[0]);
        bplustree_t *t = nullptr;
        if (open_with_pending(&t, kFlushed, kPending) != nullptr)
            _exit(3);
        bool pending = false;
        if (bplustree_flush_begin(t, log_, &pending) != nullptr || !pending)
            _exit(6);
        int32_t found_all = 1;
        for (uint32_t i = 1; i <= kPending; ++i) {
            uint64_t value = 0;
            bool found = false;
            if (find(t, i, &value, &found) != nullptr || !found || value != i)
                found_all = 0;
        }
        if (bplustree_flush_end(t, log_) != nullptr)
            _exit(7);
        // Nothing is left for a plain flush.
        bool again = true;
        if (bplustree_flush_begin(t, log_, &again) != nullptr || again)
            _exit(8);
        if (write(fds[1], &found_all, sizeof found_all) != sizeof found_all)
            _exit(9);
    });
    close(fds[1]);
    int32_t found_all = 0;
    EXPECT_EQ(read(fds[0], &found_all, sizeof found_all), static_cast<ssize_t>(sizeof found_all));
    close(fds[0]);
    EXPECT_EQ(found_all, 1);
    expect_keys(kPending, "killed after the two-step flush");
}

TEST_F(BplusTreeCommitTest, KilledBetweenTheStepsOfAFlushOpensWithTheTreeBeforeOrAfterIt) {
    constexpr uint32_t kFlushed = 10, kPending = 30;
    in_killed_child([&] {
        bplustree_t *t = nullptr;
        if (open_with_pending(&t, kFlushed, kPending) != nullptr)
            _exit(3);
        bool pending = false;
        if (bplustree_flush_begin(t, log_, &pending) != nullptr || !pending)
            _exit(6);
    });
    // The journal written by the first step may or may not be whole on disk: the tree
    // opens with the keys of one of the two flushes, never a mix.
    bplustree_t *t = nullptr;
    ASSERT_TRUE(ok(open(&t)));
    uint64_t count = 0;
    EXPECT_TRUE(ok(bplustree_verify(t, log_, &count)));
    EXPECT_TRUE(count == kFlushed || count == kPending) << count;
    EXPECT_TRUE(ok(bplustree_close(t, log_, nullptr)));
    expect_keys(static_cast<uint32_t>(count), "killed between the steps");
}

TEST_F(BplusTreeCommitTest, AFailedStepOfATwoStepFlushLeavesItsChangesToTheNextFlush) {
    constexpr uint32_t kFlushed = 10, kPending = 30;
    struct Case {
        const char *name;
        plat_file_op op;
        int error;
        bool at_begin;  // the journal's write fails, else its sync
        int32_t code;
    };
    for (const Case &c : {Case{"journal write finds the disk full", PLAT_FILE_OP_WRITE, ENOSPC, true, BPLUSTREE_ERROR_DISK_FULL},
                          Case{"journal write fails", PLAT_FILE_OP_WRITE, EIO, true, BPLUSTREE_ERROR_WRITE},
                          Case{"journal sync fails", PLAT_FILE_OP_SYNC, EIO, false, BPLUSTREE_ERROR_WRITE}}) {
        SCOPED_TRACE(c.name);
        bplustree_delete_files(tree().c_str());
        uint64_t size = 0;
        ASSERT_TRUE(ok(bplustree_create(nullptr, nullptr, tree().c_str(), kNode, 4, 0, nullptr, log_, &size)));
        bplustree_t *t = nullptr;
        ASSERT_TRUE(ok(open_with_pending(&t, kFlushed, kPending)));
        const uint32_t id = tl_test::add_file_fault(journal(), c.op, c.error, 1);
        ASSERT_NE(id, 0u);
        bool pending = false;
        errstack_t *error = bplustree_flush_begin(t, log_, &pending);
        if (!c.at_begin) {
            ASSERT_TRUE(ok(error));
            ASSERT_TRUE(pending);
            error = bplustree_flush_end(t, log_);
        } else {
            EXPECT_FALSE(pending);
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), c.code);
        es_destroy(error);
        EXPECT_EQ(plat_file_fault_hits(id), 1u);
        plat_file_fault_remove(id);
        // Every key is still there, and the next flush writes them.
        for (uint32_t i = 1; i <= kPending; ++i) {
            uint64_t value = 0;
            bool found = false;
            EXPECT_TRUE(ok(find(t, i, &value, &found)));
            EXPECT_TRUE(found) << i;
        }
        ASSERT_TRUE(ok(bplustree_flush(t, log_, nullptr)));
        ASSERT_TRUE(ok(bplustree_close(t, log_, nullptr)));
        expect_keys(kPending, c.name);
    }
}

}  // namespace

}  // namespace bplustree_commit_test
