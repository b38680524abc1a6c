/*
 * Runs scripted jobs through a real work queue and checks order, merging, throttling, termination,
 * cancelling and waiting. A job's script decides what each run returns, and its atomic counters
 * record the runs, merges and destroys that the queue's callbacks make. The fixture builds the
 * settings, statistics and captured log before a test calls open(), which starts the queue with a
 * chosen thread count and throttle. Jobs are locals of the tests while the queue holds plain
 * pointers to them, so a job must be destroyed by the queue, through a wait or a termination,
 * before its test returns.
 */
#include "maintenance/sq_work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "threads/tl_thread.h"

namespace sq_work_queue_test {

namespace {

// A job whose run returns the scripted statuses in turn (Completed once they run out).
struct Job {
    // One entry per run. Besides real statuses it may hold 98 and 99, which job_run acts on itself
    // and reports to the queue as Continue.
    std::vector<uint32_t> script;
    // Atomic because two workers may be inside the same job, while the test thread reads the
    // count.
    std::atomic<size_t> runs{0};
    int key = 0;  // jobs with equal keys are duplicates
    // Points to a counter of the test, which several jobs may share; null means that nobody
    // counts.
    std::atomic<int> *destroyed = nullptr;
    std::atomic<int> merged{0};
    std::atomic<int> *started = nullptr;  // raised at the first run
    struct Meeting *meeting = nullptr;    // for script step 98
};

// Step 98 of a script: the job stays until another job is inside as well; the most
// jobs ever inside at once are counted. A queue running one at a time fails instead of
// hanging: the first job to wait thirty seconds in vain gives up, and the others no
// longer wait.
struct Meeting {
    // Calls of attend() now in progress.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    // Stays true once two were inside, so later steps no longer wait for company and only make the
    // short stay at the end of attend().
    std::atomic<bool> met{false};
    std::atomic<bool> gave_up{false};

    // Callable from several workers at once. The count is raised before anything else, so that a
    // worker already waiting is joined by the next one to arrive.
    void attend() {
        const int now = ++inside;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // when this thread has stored its count or another has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (now >= 2) met = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!met && !gave_up) {
            if (std::chrono::steady_clock::now() > deadline)
                gave_up = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A while inside together, for a third job to show if the queue let one in.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    }
};

// The run callback: each call uses up one script step. With the script {Continue, Continue} the
// third call finds no step left and returns Completed, so `runs` ends at 3.
uint32_t job_run(void *object, log_t *) {
    auto *job = static_cast<Job *>(object);
    if (job->started != nullptr && job->runs == 0)
        ++*job->started;
    // Taking the step and counting the run are one atomic operation, so two workers inside the
    // same job never play the same step.
    const size_t n = job->runs++;
    if (job->script.empty() || n >= job->script.size())
        return SQ_WORK_STATUS_COMPLETED;
    if (job->script[n] == 98) {
        job->meeting->attend();
        return SQ_WORK_STATUS_CONTINUE;
    }
    if (job->script[n] == 99) {  // a slow unit of work
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return SQ_WORK_STATUS_CONTINUE;
    }
    return job->script[n];
}
errstack_t *job_progress(void *, uint64_t *done, uint64_t *remaining) {
    *done = *remaining = 0;
    return nullptr;
}
// Zero means duplicate. Keys default to 0, so jobs whose keys a test leaves alone are equal to
// each other.
int job_compare(void *queued, void *added) {
    return static_cast<Job *>(queued)->key == static_cast<Job *>(added)->key ? 0 : 1;
}
// Counted on the job already queued, which is the one that survives a merge.
void job_merge(void *queued, void *) { ++static_cast<Job *>(queued)->merged; }
// Only counts and frees nothing, as the jobs belong to the test.
void job_destroy(void *object, log_t *) {
    auto *job = static_cast<Job *>(object);
    if (job->destroyed != nullptr)
        ++*job->destroyed;
}

class WorkQueueTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        settings_ = sq_settings_create();
        statistics_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        // The tests look for debug lines, which have to pass the log's level to be captured.
        log_set_level(log_, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
        captured_.attach(log_);
    }
    // Takes things down in reverse order of SetUp: the queue goes before the log, statistics and
    // settings it was created with.
    void TearDown() override {
        if (queue_ != nullptr) {
            // A test may have terminated the queue itself. A second termination is an assertion,
            // and so is destroying a queue still active, so the flag decides whether to terminate
            // first.
            if (queue_->accepting)
                sq_work_queue_terminate(queue_, log_);
            sq_work_queue_destroy(queue_);
        }
        log_destroy(log_);
        sq_statistics_destroy(statistics_);
        sq_settings_destroy(settings_);
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    // The settings are written first because the queue is created from them. A `percent` of 0
    // gives a queue that accepts jobs but runs none, which lets a test inspect the ring at rest.
    void open(int64_t threads, int64_t percent) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, threads);
        sq_settings_set_integer(settings_, SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, percent);
        ASSERT_TRUE(tl_test::ok(sq_work_queue_create(settings_, statistics_, log_, &queue_)));
    }
    // Returns the job number, or 0 if the queue refuses the entry. With `blocks` set, termination
    // runs the job to its end instead of cancelling it.
    uint64_t add(Job &job, uint32_t priority, bool blocks = false, const char *custom = "TEST") {
        return sq_work_queue_add_custom(queue_, custom, "test job", priority, &job, job_run, job_compare, job_merge,
                                        job_progress, job_destroy, blocks, log_);
    }
    // Copies the entries out, so that the array can be destroyed here and the result stays valid
    // while the queue moves on.
    std::vector<sq_work_job_info_t> list() {
        array_t *a = sq_work_queue_list(queue_);
        std::vector<sq_work_job_info_t> out;
        for (uwide i = 0; i < array_get_length(a); ++i)
            out.push_back(*static_cast<sq_work_job_info_t *>(array_get(a, i)));
        array_destroy(a);
        return out;
    }

    sq_settings *settings_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    sq_work_queue_t *queue_ = nullptr;
    tl_test::CapturedLog captured_;
};

TEST_F(WorkQueueTest, RingIsHighestPriorityFirstAndFifoWithinOne) {
    open(2, 0);  // nothing runs
    std::atomic<int> destroyed{0};
    std::array<Job, 4> jobs;
    const uint32_t priorities[] = {SQ_WORK_PRIORITY_LOW, SQ_WORK_PRIORITY_HIGH, SQ_WORK_PRIORITY_NORMAL,
                                   SQ_WORK_PRIORITY_HIGH};
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Distinct keys keep the two High jobs apart; with equal keys the second would be merged
        // into the first.
        jobs[i].key = static_cast<int>(i);
        jobs[i].destroyed = &destroyed;
        EXPECT_EQ(add(jobs[i], priorities[i]), i + 1);
    }
    const auto ring = list();
    ASSERT_EQ(ring.size(), 4u);
    // Jobs are numbered from 1 in the order added: 1 Low, 2 High, 3 Normal, 4 High. By priority,
    // then by age, that gives 2, 4, 3, 1.
    const uint64_t expected_jobs[] = {2, 4, 3, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ring[i].job_number, expected_jobs[i]);
        EXPECT_EQ(ring[i].type, SQ_WORK_TYPE_CUSTOM);
        EXPECT_EQ(ring[i].status, SQ_WORK_STATUS_CONTINUE);
    }
    sq_work_queue_terminate(queue_, log_);
    EXPECT_EQ(destroyed, 4);
    for (const Job &job : jobs)
        EXPECT_EQ(job.runs, 0u);  // cancelled, never run
}

// All three jobs keep key 0. The new object is destroyed within the add itself, and the caller
// gets the number of the entry already queued.
TEST_F(WorkQueueTest, DuplicateIsMergedAndItsObjectDestroyedOnce) {
    open(1, 0);
    std::atomic<int> destroyed_queued{0}, destroyed_new{0}, destroyed_other{0};
    Job queued, duplicate, other_priority;
    queued.destroyed = &destroyed_queued;
    duplicate.destroyed = &destroyed_new;
    other_priority.destroyed = &destroyed_other;
    const uint64_t first = add(queued, SQ_WORK_PRIORITY_NORMAL);
    EXPECT_EQ(add(duplicate, SQ_WORK_PRIORITY_NORMAL), first);
    EXPECT_EQ(destroyed_new, 1);
    EXPECT_EQ(queued.merged, 1);
    EXPECT_EQ(destroyed_queued, 0);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Duplicated entry with type \"CUSTOM\", priority \"Normal\" and "
                                               "status \"Continue\" in the queue, skip adding the new one."));
    // Equal by compare, but another priority: queued separately.
    EXPECT_EQ(add(other_priority, SQ_WORK_PRIORITY_HIGH), first + 1);
    EXPECT_EQ(list().size(), 2u);
    sq_work_queue_terminate(queue_, log_);
    EXPECT_EQ(destroyed_new, 1);
    EXPECT_EQ(destroyed_queued, 1);
    EXPECT_EQ(destroyed_other, 1);
}

TEST_F(WorkQueueTest, SameObjectTwiceIsABrokenInvariant) {
    // This style runs the statement in a freshly started process, as forking alone is unreliable
    // once threads exist. The queue is therefore opened inside the statement.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            open(1, 0);
            Job same;
            add(same, SQ_WORK_PRIORITY_LOW);
            add(same, SQ_WORK_PRIORITY_LOW);
        },
        "Same handle is passed into the work queue.");
}

TEST_F(WorkQueueTest, ThrottleZeroRunsNothingUntilRaised) {
    open(2, 0);
    EXPECT_EQ(sq_work_queue_throttled_thread_count(queue_), 0u);
    Job job;
    job.script = {SQ_WORK_STATUS_CONTINUE, SQ_WORK_STATUS_CONTINUE};
    const uint64_t number = add(job, SQ_WORK_PRIORITY_NORMAL);
    // Time for a worker to pick the job up wrongly; without it, zero runs would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(job.runs, 0u);
    sq_settings_set_integer(settings_, SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 50);
    // The test changes the setting first and then calls this to have the queue take it up. Half of
    // two threads is one.
    sq_work_queue_set_throttle(queue_, log_);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Work queue is throttled at 50% (previously was 0%)."));
    EXPECT_EQ(sq_work_queue_throttled_thread_count(queue_), 1u);
    sq_work_queue_wait_job(queue_, number, log_);
    EXPECT_EQ(job.runs, 3u);
    sq_settings_set_integer(settings_, SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 0);
    sq_work_queue_set_throttle(queue_, log_);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING,
                              "Work queue is throttled at 0% (previously was 50%). All work will be suspended."));
    sq_work_queue_terminate(queue_, log_);  // every destroy has run before the job goes
}

// The thread share is rounded up, and the pause makes up for the excess. For 8 threads at 10 %,
// 0.8 becomes 1 thread, which is 12.5 %, rounded up to 13; a run of 1000 then needs a pause of
// 1000 x (13 - 10) / 10 = 300. For 3 threads at 20 %, one thread is 34 %, and the pause is 1000 x
// (34 - 20) / 20 = 700.
TEST(WorkQueueThrottle, PauseFollowsTheThrottledThreadShare) {
    const struct {
        uint64_t threads;
        int64_t percent;
        uint64_t allowed, thread_percent, delay_of_1000;
    } cases[] = {
        {8, 10, 1, 13, 300},  // a worker pauses 0.3 x t
        {4, 50, 2, 50, 0},    // q = p: never pauses
        {1, 100, 1, 100, 0},
        {3, 0, 0, 0, 0},
        {3, 20, 1, 34, 700},
    };
    for (const auto &c : cases) {
        // Names the failing case in one number: 8 threads at 10 % show as 8010.
        SCOPED_TRACE(c.threads * 1000 + static_cast<uint64_t>(c.percent));
        // No case expects 99, so an output left unwritten fails the checks.
        uint64_t allowed = 99, thread_percent = 99;
        EXPECT_EQ(sq_work_queue_throttle_delay_for(c.threads, c.percent, 1000, &allowed, &thread_percent),
                  c.delay_of_1000);
        EXPECT_EQ(allowed, c.allowed);
        EXPECT_EQ(thread_percent, c.thread_percent);
    }
}

TEST_F(WorkQueueTest, FourWorkersAtHalfRunTwoAtOnceWithoutPausing) {
    open(4, 50);
    Meeting meeting;
    std::array<Job, 4> jobs;
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Separate keys, or the four jobs would merge into one entry.
        jobs[i].key = static_cast<int>(i);
        jobs[i].meeting = &meeting;
        jobs[i].script = {98, 98, 98};
    }
    std::vector<uint64_t> numbers;
    for (Job &job : jobs)
        numbers.push_back(add(job, SQ_WORK_PRIORITY_NORMAL));
    for (uint64_t n : numbers)
        sq_work_queue_wait_job(queue_, n, log_);
    sq_work_queue_terminate(queue_, log_);
    // Two jobs were inside together, never three.
    EXPECT_TRUE(meeting.met) << "no second job was inside beside the first within 30 s";
    EXPECT_EQ(meeting.most.load(), 2);
    EXPECT_EQ(captured_.count(LOG_LEVEL_DEBUG_1, "Work queue is waiting"), 0u);
}

// With a single worker nobody else can clear the block, so the queue turns the status into
// Continue and runs the job again. The statistics show it counted as a status change and not as a
// block.
TEST_F(WorkQueueTest, LoneWouldBlockBecomesContinue) {
    open(1, 100);
    Job job;
    job.script = {SQ_WORK_STATUS_WOULD_BLOCK, SQ_WORK_STATUS_COMPLETED};
    const uint64_t number = add(job, SQ_WORK_PRIORITY_HIGH);
    sq_work_queue_wait_job(queue_, number, log_);
    sq_work_queue_terminate(queue_, log_);
    EXPECT_EQ(job.runs, 2u);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT), 1);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT), 0);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG_1, "The work entry is blocked without other threads working on it. "
                                                 "Setting work entry status to continue."));
}

// Termination cancels what may be cancelled and waits for what must finish, even at
// a throttle of 0 % (otherwise the store's close would hang).
TEST_F(WorkQueueTest, TerminationCancelsOrWaitsAndThenRefusesEntries) {
    for (const int64_t percent : {int64_t{100}, int64_t{0}}) {
        SCOPED_TRACE(percent);
        // On the second pass the queue of the first is already terminated and only has to be
        // destroyed.
        if (queue_ != nullptr)
            sq_work_queue_destroy(queue_);
        queue_ = nullptr;
        open(2, percent);
        std::atomic<int> destroyed{0};
        Job cancelled, blocking;
        cancelled.key = 1;
        // Far more steps than can run before the termination, so the job is still unfinished when
        // it is cancelled.
        cancelled.script = std::vector<uint32_t>(1000000, SQ_WORK_STATUS_CONTINUE);
        blocking.key = 2;
        // Five steps of 20 ms each keep this job busy for a while, so that termination really has
        // to wait for it.
        blocking.script = {99, 99, 99, 99, 99};
        cancelled.destroyed = blocking.destroyed = &destroyed;
        add(cancelled, SQ_WORK_PRIORITY_HIGH, false);
        add(blocking, SQ_WORK_PRIORITY_LOW, true);
        sq_work_queue_terminate(queue_, log_);
        EXPECT_EQ(destroyed, 2);
        // Five Continue, then Completed (a second worker may have been inside at the end).
        EXPECT_GE(blocking.runs, 6u);
        EXPECT_LE(blocking.runs, 7u);
        EXPECT_LT(cancelled.runs, 1000000u);
        EXPECT_TRUE(list().empty());
        Job late;
        late.destroyed = &destroyed;
        EXPECT_EQ(add(late, SQ_WORK_PRIORITY_HIGH), 0u);
        EXPECT_EQ(destroyed, 2);  // no callback for a refused entry
        EXPECT_EQ(late.runs, 0u);
    }
}

TEST_F(WorkQueueTest, CancelOfAFinishedJobOnlyLogs) {
    open(1, 100);
    std::atomic<int> destroyed{0};
    Job job;
    job.destroyed = &destroyed;
    const uint64_t number = add(job, SQ_WORK_PRIORITY_NORMAL);
    sq_work_queue_wait_job(queue_, number, log_);
    for (int i = 0; i < 100 && destroyed == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sq_work_queue_cancel(queue_, number, log_);
    sq_work_queue_terminate(queue_, log_);
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG_1, "Work entry with job number 1 is cancelled."));
}

// Sleeps before counting, so a wait that returned ahead of the callback would still read 0.
void slow_destroy(void *object, log_t *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    job_destroy(object, nullptr);
}

// The caller may free what the job refers to once the wait returns.
TEST_F(WorkQueueTest, WaitReturnsAfterTheDestroyCallback) {
    open(2, 100);
    std::atomic<int> destroyed{0};
    Job job;
    job.destroyed = &destroyed;
    const uint64_t number = sq_work_queue_add_custom(queue_, "SLOW", "slow destroy", SQ_WORK_PRIORITY_NORMAL, &job,
                                                     job_run, job_compare, job_merge, job_progress, slow_destroy,
                                                     false, log_);
    sq_work_queue_wait_job(queue_, number, log_);
    EXPECT_EQ(destroyed, 1);
}

// The calls are made in turn on one live queue, and assertion_of returns the text of the assertion
// each one raised. The jobs are locals of the lambdas, so the check must fire before the queue
// keeps a pointer to them. The throttle of 0 % keeps workers out of the way.
TEST_F(WorkQueueTest, MisuseIsABrokenInvariant) {
    open(1, 0);
    const struct {
        const char *message;
        std::function<void()> call;
    } cases[] = {
        {"Invalid job number.", [&] { sq_work_queue_wait_job(queue_, 0, log_); }},
        {"Invalid job number.", [&] { sq_work_queue_cancel(queue_, 0, log_); }},
        {"Attempt to destroy active work queue.", [&] { sq_work_queue_destroy(queue_); }},
        {"Expected custom type string.",
         [&] {
             Job j;
             sq_work_queue_add_custom(queue_, nullptr, "d", 0, &j, job_run, job_compare, job_merge, job_progress,
                                      job_destroy, false, log_);
         }},
        {"Callback function for custom work entry is NULL.",
         [&] {
             Job j;
             sq_work_queue_add_custom(queue_, "X", "d", 0, &j, job_run, job_compare, job_merge, nullptr,
                                      job_destroy, false, log_);
         }},
        {"No callbacks for work type 3.",
         [&] {
             Job j;
             sq_work_queue_add(queue_, SQ_WORK_TYPE_VERIFY_REFERENCES_ONLINE, nullptr, 0, &j, false, log_);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_NE(tl_test::assertion_of(c.call).find(c.message), std::string::npos);
    }
    // This first termination is legitimate and shows the queue still works after the misuse; the
    // next one must assert.
    sq_work_queue_terminate(queue_, log_);
    EXPECT_NE(tl_test::assertion_of([&] { sq_work_queue_terminate(queue_, log_); })
                  .find("Attempt to terminate already-terminated work queue."),
              std::string::npos);
}

TEST_F(WorkQueueTest, BuiltInTypeUsesItsRegisteredCallbacksAndLongName) {
    // The order here is run, progress, compare, merge, destroy, whereas sq_work_queue_add_custom
    // takes progress after merge.
    const sq_work_callbacks_t callbacks{job_run, job_progress, job_compare, job_merge, job_destroy};
    // Registered per type and without a queue, so it is done before open() and is not undone by
    // the fixture.
    sq_work_queue_set_type_callbacks(SQ_WORK_TYPE_SCRUB_BLOBS_FAST, &callbacks);
    open(1, 100);
    std::atomic<int> destroyed{0};
    Job job;
    job.destroyed = &destroyed;
    job.script = {SQ_WORK_STATUS_CONTINUE};
    const uint64_t number =
        sq_work_queue_add(queue_, SQ_WORK_TYPE_SCRUB_BLOBS_FAST, nullptr, SQ_WORK_PRIORITY_LOW, &job, false, log_);
    sq_work_queue_wait_job(queue_, number, log_);
    sq_work_queue_terminate(queue_, log_);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(job.runs, 2u);
    // The log carries the long name of the type; the short name is looked up without a queue.
    EXPECT_TRUE(captured_.contains("(Verify Scrub BLOBs Fast)"));
    EXPECT_STREQ(sq_work_type_short_name(SQ_WORK_TYPE_VERIFY_REFERENCES_ONLINE), "RCVOL");
}

}  // namespace

}  // namespace sq_work_queue_test
