// The array-file queue: tickets, jobs on worker threads over several member files,
// and the collection of the first error of a ticket.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/tl_array_file.h"
#include "storage/tl_array_file_queue.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"
#include "../files/files_fixture.h"

namespace tl_array_file_queue_test {

namespace {

using files_test::ok;

// Block size in bytes of the member files; block numbers in the jobs below are multiplied by it to
// get file offsets.
constexpr uint32_t kBlock = 512;

// Thread support comes up after the base fixture and goes down before it. The member files belong
// to the fixture, while each test destroys its own queue before TearDown destroys the files that
// its jobs used.
class ArrayFileQueueTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        tl_thread_initialise();
    }
    void TearDown() override {
        // Clears an injected read fault, so that it cannot reach the next test even if this one
        // ended early on a failed ASSERT.
        plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
        for (tl_array_file_t *file : files_) {
            EXPECT_TRUE(ok(tl_array_file_destroy(file, nullptr, nullptr)));
        }
        tl_thread_finalise();
        FilesTest::TearDown();
    }
    tl_array_file_t *member(const std::string &name, const std::string &bytes) {
        put(path(name), bytes);
        tl_array_file_t *file = nullptr;
        EXPECT_TRUE(ok(tl_array_file_create(path(name).c_str(), kBlock, false, true, nullptr, &file)));
        // Jobs beyond the capacity would trip the bounds assertion. Sixteen blocks leave room for
        // the write at block 1 of an empty file.
        EXPECT_TRUE(ok(tl_array_file_set_capacity(file, nullptr, 16)));
        files_.push_back(file);
        return file;
    }

    std::vector<tl_array_file_t *> files_;
};

TEST_F(ArrayFileQueueTest, JobsOfATicketRunOnTheWorkers) {
    tl_array_file_queue_t *queue = nullptr;
    ASSERT_TRUE(ok(tl_array_file_queue_create(nullptr, 3, "disk", &queue)));
    // Tickets count up from 1. This first one gets no jobs and is never waited for, which must not
    // disturb the second.
    EXPECT_EQ(tl_array_file_queue_new_ticket(queue), 1u);
    uint64_t ticket = tl_array_file_queue_new_ticket(queue);
    EXPECT_EQ(ticket, 2u);

    constexpr int kFiles = 4;
    std::vector<std::string> data;
    std::vector<iostat_t> stats(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        member("m" + std::to_string(i), "");
        data.push_back(std::string(3 * kBlock, static_cast<char>('a' + i)));
        iostat_initialise(&stats[i]);
    }
    for (int i = 0; i < kFiles; ++i) {
        // Starts at block 1, so block 0 is a hole that must come out as zeros.
        tl_array_file_queue_write(queue, ticket, files_[i], &stats[i], 1, 0, data[i].data(), data[i].size());
        tl_array_file_queue_sync(queue, ticket, files_[i]);
    }
    // File contents and counters are looked at only after the wait, when the ticket's writes and
    // syncs have finished.
    ASSERT_TRUE(ok(tl_array_file_queue_wait(queue, ticket)));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(get(path("m" + std::to_string(i))), std::string(kBlock, '\0') + data[i]);
        // Three blocks were passed but four are counted: the skipped block 0 is part of the
        // extension.
        EXPECT_EQ(iostat_get_write_bytes(&stats[i]), 4u * kBlock);
    }

    // Reads of another ticket, with the short flag handed through.
    uint64_t reads = tl_array_file_queue_new_ticket(queue);
    std::vector<std::string> back(kFiles, std::string(kBlock, 'x'));
    // A plain array, because the elements of a vector of bool have no address that a job could
    // write to.
    bool flags[kFiles] = {};
    for (int i = 0; i < kFiles; ++i)
        tl_array_file_queue_read(queue, reads, files_[i], &stats[i], 3, 256, &flags[i], back[i].data(), kBlock);
    // The read starts at 3 * 512 + 256 = 1792 and the file ends at 2048, giving 256 letters and
    // 256 zeros. The zeros lie past the known length, so the flag stays false.
    ASSERT_TRUE(ok(tl_array_file_queue_wait(queue, reads)));
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(back[i], std::string(256, static_cast<char>('a' + i)) + std::string(256, '\0'));
        EXPECT_FALSE(flags[i]);
        iostat_finalise(&stats[i]);
    }
    // A ticket without jobs returns at once.
    EXPECT_TRUE(ok(tl_array_file_queue_wait(queue, tl_array_file_queue_new_ticket(queue))));
    tl_array_file_queue_destroy(queue);
}

TEST_F(ArrayFileQueueTest, WaitReturnsTheFirstOfTwoFailures) {
    tl_array_file_queue_t *queue = nullptr;
    ASSERT_TRUE(ok(tl_array_file_queue_create(nullptr, 1, "one", &queue)));  // one worker: jobs run in order
    tl_array_file_t *a = member("a", std::string(4 * kBlock, 'a'));
    tl_array_file_t *b = member("b", std::string(4 * kBlock, 'b'));
    // Block 2 of b starts at 1024, inside the known 2048 bytes but past the 512 left on disk, so
    // reading it is a short read.
    std::filesystem::resize_file(path("b"), kBlock);  // b's known length is now too long

    uint64_t ticket = tl_array_file_queue_new_ticket(queue);
    uint64_t other = tl_array_file_queue_new_ticket(queue);
    std::string first(kBlock, 'x'), second(kBlock, 'x'), third(kBlock, 'x');
    bool flag1 = false, flag2 = false, flag3 = false;
    // Set before any job is queued, as a worker need not wait for the later ones.
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);  // the first read job's system read fails
    tl_array_file_queue_read(queue, ticket, a, nullptr, 0, 0, &flag1, first.data(), kBlock);
    tl_array_file_queue_read(queue, ticket, b, nullptr, 2, 0, &flag2, second.data(), kBlock);
    tl_array_file_queue_read(queue, other, a, nullptr, 1, 0, &flag3, third.data(), kBlock);

    errstack_t *error = tl_array_file_queue_wait(queue, ticket);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50000);  // the I/O error, not the later "Short read."
    EXPECT_EQ(files_test::entries(error).back(), "Error reading from file \"" + path("a") + "\".");
    es_destroy(error);
    EXPECT_TRUE(flag2);  // the failing short read still ran and reported itself

    // Errors belong to their ticket: this job ran on the same worker after two failures, yet its
    // own ticket reports success.
    EXPECT_TRUE(ok(tl_array_file_queue_wait(queue, other)));
    EXPECT_EQ(third, std::string(kBlock, 'a'));
    tl_array_file_queue_destroy(queue);
}

TEST_F(ArrayFileQueueTest, Misuse) {
    tl_array_file_queue_t *queue = nullptr;
    // The assertion comes before a queue exists, so nothing has to be destroyed here.
    EXPECT_ASSERTION((void)tl_array_file_queue_create(nullptr, 0, "none", &queue), "Thread count is 0.");
    EXPECT_ASSERTION(tl_array_file_queue_check(nullptr), "Array file queue is NULL.");
}

}  // namespace

}  // namespace tl_array_file_queue_test
