// The work queue of an open store: a change of the run-time settings throttles it again,
// and a store throttled to 0 % still closes, running the jobs that block its close.
#include "maintenance/sq_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "settings/sq_settings_array.h"
#include "support/store_fixture.h"

namespace sq_work_queue_store_test {

namespace {

using tl_test::ok;

// A custom job that completes after `runs` runs.
struct Job {
    std::atomic<uint32_t> runs{0};
    std::atomic<uint32_t> destroyed{0};
    uint32_t wanted = 3;

    static uint32_t run(void *object, log_t *) {
        auto *job = static_cast<Job *>(object);
        return ++job->runs >= job->wanted ? SQ_WORK_STATUS_COMPLETED : SQ_WORK_STATUS_CONTINUE;
    }
    static errstack_t *progress(void *, uint64_t *done, uint64_t *remaining) {
        *done = *remaining = 0;
        return nullptr;
    }
    static int compare(void *queued, void *added) { return queued == added ? 0 : 1; }
    static void merge(void *, void *) {}
    static void destroy(void *object, log_t *) { ++static_cast<Job *>(object)->destroyed; }
};

class WorkQueueStoreTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        sq_settings_set_integer(settings_, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, 4);
    }
    errstack_t *throttle(int64_t percent) {
        sq_settings_array *array = sq_settings_array_create();
        sq_settings_array_set_integer(array, SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, percent);
        errstack_t *error = sq_strathom_set_settings_remote(store_, array, log_);
        sq_settings_array_destroy(array);
        return error;
    }
    uint64_t add(Job &job, bool blocks) {
        return sq_work_queue_add_custom(sq_strathom_get_work_queue(store_), "TEST", "test job",
                                        SQ_WORK_PRIORITY_NORMAL, &job, Job::run, Job::compare, Job::merge,
                                        Job::progress, Job::destroy, blocks, log_);
    }
};

TEST_F(WorkQueueStoreTest, RunTimeSettingsChangeThrottlesTheQueueAgain) {
    create_and_open();
    sq_work_queue_t *queue = sq_strathom_get_work_queue(store_);
    EXPECT_EQ(sq_work_queue_throttled_thread_count(queue), 4u);
    ASSERT_TRUE(ok(throttle(50)));
    EXPECT_EQ(sq_work_queue_throttled_thread_count(queue), 2u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Work queue is throttled at 50% (previously was 100%)."));
    ASSERT_TRUE(ok(throttle(0)));
    EXPECT_EQ(sq_work_queue_throttled_thread_count(queue), 0u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING,
                              "Work queue is throttled at 0% (previously was 50%). All work will be suspended."));
    Job job;
    const uint64_t number = add(job, false);
    ASSERT_NE(number, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(job.runs.load(), 0u);
    ASSERT_TRUE(ok(throttle(25)));
    EXPECT_EQ(sq_work_queue_throttled_thread_count(queue), 1u);
    sq_work_queue_wait_job(queue, number, log_);
    EXPECT_EQ(job.runs.load(), 3u);
    EXPECT_EQ(job.destroyed.load(), 1u);
}

TEST_F(WorkQueueStoreTest, AStoreThrottledToNothingStillClosesAndFinishesItsBlockingJobs) {
    create_and_open();
    ASSERT_TRUE(ok(throttle(0)));
    Job blocking, other;
    ASSERT_NE(add(blocking, true), 0u);
    ASSERT_NE(add(other, false), 0u);
    close(true);
    // Ran to completion during the close. With the throttle lifted by termination up to
    // four workers share the entry, so runs already under way when one completes it
    // still count.
    EXPECT_GE(blocking.runs.load(), 3u);
    EXPECT_LE(blocking.runs.load(), 3u + 3u);
    EXPECT_EQ(blocking.destroyed.load(), 1u);
    EXPECT_EQ(other.runs.load(), 0u);  // cancelled
    EXPECT_EQ(other.destroyed.load(), 1u);
}

}  // namespace

}  // namespace sq_work_queue_store_test
