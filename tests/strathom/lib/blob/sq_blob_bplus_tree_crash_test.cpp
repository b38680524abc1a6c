// Kill-and-reopen test of a BLOB sub-tree: a child process stores BLOBs the way the
// BLOB layer does (a partial BLOB under the zero tag with its first segment, a second
// segment, the finished header under its tag, every third one deleted again) and
// reports each step after its call returned, until it is killed (SIGKILL). The parent
// reopens the sub-tree (repairing it when needed): every finished BLOB reads back
// whole, every deleted one is gone, and whatever else is there parses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "strathom/lib/blob/blob_sub_tree_fixture.h"

namespace {

using tl_test::BlobSubTreeTest;
using tl_test::ok;

class BlobSubTreeCrashTest : public BlobSubTreeTest {};

enum : uint32_t { kFinished = 1, kDeleted = 2 };

[[noreturn]] void child_run(log_t *log, sq_blob_bplus_tree_t *tree, int fd, uint32_t round,
                            uwide tag_width) {
    for (uint32_t i = 0;; ++i) {
        const uint32_t number = round * 1000 + i;
        sq_blob_header_t *header = sq_blob_header_create_width(tag_width);
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, true, nullptr);
        for (int c = 0; c < 20; ++c)
            sq_blob_header_add_chunklet(header, static_cast<uint64_t>(c) * 100, 0, 100, 100);
        sq_blob_chunklet_list_t *first = BlobSubTreeTest::list_of(0, 10);
        sq_blob_chunklet_list_t *second = BlobSubTreeTest::list_of(10, 10);
        sq_blob_store_t *store = nullptr;
        if (sq_blob_bplus_tree_store(tree, header, first, log, &store) != nullptr)
            _exit(3);
        if (sq_blob_store_write_chunklets(store, 10, second, log) != nullptr)
            _exit(4);
        std::vector<uint8_t> tag(tag_width, 0);
        std::memcpy(tag.data(), &number, sizeof number);
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, false, nullptr);
        sq_blob_header_set_tag(header, tag.data());
        if (sq_blob_store_replace_header(store, header, log) != nullptr)
            _exit(5);
        uint32_t report[2] = {number, kFinished};
        if (write(fd, report, sizeof report) != sizeof report)
            _exit(6);
        if (i % 3 == 2) {
            bool deleted = false;
            if (sq_blob_store_delete(store, log, &deleted) != nullptr || !deleted)
                _exit(7);
            report[1] = kDeleted;
            if (write(fd, report, sizeof report) != sizeof report)
                _exit(8);
        } else {
            sq_blob_store_close(store);
        }
        sq_blob_chunklet_list_destroy(first);
        sq_blob_chunklet_list_destroy(second);
        sq_blob_header_destroy(header);
    }
}

}  // namespace

TEST_F(BlobSubTreeCrashTest, KilledWriterLosesNoReturnedBlob) {
    create_files();
    std::map<uint32_t, uint32_t> state;  // number -> last reported step
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            if (sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_, nullptr,
                                          space_, 0, on_corruption, this) != nullptr ||
                sq_blob_bplus_tree_open(tree_, log_) != nullptr)
                _exit(2);
            child_run(log_, tree_, fds[1], round, tag_width());
        }
        ::close(fds[1]);
        const size_t wanted = 2 + round * 5;
        size_t got = 0;
        uint32_t report[2];
        while (got < wanted && ::read(fds[0], report, sizeof report) == sizeof report) {
            state[report[0]] = report[1];
            ++got;
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        while (::read(fds[0], report, sizeof report) == sizeof report)
            state[report[0]] = report[1];
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);

        ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                                 statistics_, space_, 0, on_corruption, this)));
        errstack_t *error = sq_blob_bplus_tree_open(tree_, log_);
        if (error != nullptr) {
            ASSERT_EQ(es_get_code(error), 17) << es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
            repair();
        }
        // Every strand parses; finished BLOBs are whole; partial ones sit under the zero tag.
        std::map<uint32_t, int> seen;
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        ASSERT_TRUE(
            ok(sq_blob_bplus_tree_iterator_create(tree_, SQ_BLOB_BPLUS_TREE_ITERATE_ALL, false, nullptr, log_, &it)));
        while (!sq_blob_bplus_tree_iterator_at_end(it)) {
            sq_blob_store_t *store = nullptr;
            ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_open_store(it, log_, &store)));
            uint32_t number = 0;
            std::memcpy(&number, sq_blob_header_get_tag(store->header), sizeof number);
            const bool partial = sq_blob_header_test_flag(store->header, SQ_BLOB_FLAG_PARTIAL);
            if (!partial) {
                ++seen[number];
                sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
                uint64_t first = 0;
                ASSERT_TRUE(ok(sq_blob_store_read_chunklets(store, 19, &first, log_, list))) << number;
                EXPECT_EQ(first, 10u);
                ASSERT_EQ(sq_blob_chunklet_list_get_count(list), 10u);
                EXPECT_EQ(sq_blob_chunklet_list_get_offset(list, 9), 1900u);
                sq_blob_chunklet_list_destroy(list);
            }
            sq_blob_store_close(store);
            ASSERT_TRUE(ok(sq_blob_bplus_tree_iterator_next(it, log_)));
        }
        sq_blob_bplus_tree_iterator_destroy(it);
        for (const auto &[number, step] : state) {
            if (step == kDeleted)
                EXPECT_EQ(seen.count(number), 0u) << number;
            else if ((number % 1000) % 3 == 2)  // its deletion may have been under way
                EXPECT_LE(seen[number], 1) << number;
            else
                EXPECT_EQ(seen[number], 1) << number;
        }
        close();
    }
}
