// Deferred syncs: a started sync runs once, on the sync thread or on its collector,
// and its result reaches the collector; a forked child collects its parent's syncs by
// running them itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "support/sync_thread.h"
#include "threads/tl_deferred_sync.h"

namespace tl_deferred_sync_test {

namespace {

// A sync that counts its runs and fails when told to.
struct Job {
    std::atomic<int> runs{0};
    bool fail = false;
};

void initialise() {
    if (!es_is_initialised())
        es_initialise();
}

using SyncThread = tl_test::SyncThreadOn;

errstack_t *run_job(void *argument) {
    auto *job = static_cast<Job *>(argument);
    job->runs.fetch_add(1);
    return job->fail ? es_create(602, "sync failed") : nullptr;
}

// Whether `error` (destroyed) is what a job told to fail, or not to, returns.
testing::AssertionResult as_told(errstack_t *error, bool fail) {
    const int32_t code = error != nullptr ? es_get_code(error) : 0;
    if (error != nullptr)
        es_destroy(error);
    if (code == (fail ? 602 : 0))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "code " << code << ", wanted " << (fail ? 602 : 0);
}

// A sync that holds the sync thread until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

errstack_t *run_gate(void *argument) {
    auto *gate = static_cast<Gate *>(argument);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [gate] { return gate->open; });
    return nullptr;
}

// Waits until the sync holding `gate` runs.
void hold_until_entered(Gate &gate) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.entered; });
}

// Lets the sync holding `gate` end.
void open_gate(Gate &gate) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
}

// A sync that holds the sync thread from its construction until release(), which
// expects it to end well; released (after a failed assertion) and destroyed with the
// object.
struct HeldSync {
    HeldSync() {
        tl_deferred_sync_start(sync, run_gate, &gate);
        hold_until_entered(gate);
    }
    ~HeldSync() {
        if (!gate.open)
            release();
        tl_deferred_sync_destroy(sync);
    }
    HeldSync(const HeldSync &) = delete;
    HeldSync &operator=(const HeldSync &) = delete;
    void release() {
        open_gate(gate);
        EXPECT_EQ(tl_deferred_sync_collect(sync), nullptr);
    }

    tl_deferred_sync_t *sync = tl_deferred_sync_create();
    Gate gate;
};

TEST(DeferredSyncTest, EachStartedSyncRunsOnceAndItsResultReachesTheCollector) {
    initialise();
    SyncThread thread;
    tl_deferred_sync_t *sync = tl_deferred_sync_create();
    EXPECT_FALSE(tl_deferred_sync_pending(sync));
    EXPECT_EQ(tl_deferred_sync_collect(sync), nullptr);  // nothing started
    for (bool fail : {false, true, false}) {
        Job job;
        job.fail = fail;
        tl_deferred_sync_start(sync, run_job, &job);
        EXPECT_TRUE(tl_deferred_sync_pending(sync));
        errstack_t *error = tl_deferred_sync_collect(sync);
        EXPECT_EQ(job.runs.load(), 1);
        EXPECT_FALSE(tl_deferred_sync_pending(sync));
        EXPECT_TRUE(as_told(error, fail));
        EXPECT_EQ(tl_deferred_sync_collect(sync), nullptr);  // collected once
    }
    tl_deferred_sync_destroy(sync);
}

TEST(DeferredSyncTest, WithoutTheSyncThreadASyncRunsWithinItsStart) {
    initialise();
    tl_deferred_sync_t *sync = tl_deferred_sync_create();
    Job job;
    tl_deferred_sync_start(sync, run_job, &job);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_TRUE(tl_deferred_sync_pending(sync));
    EXPECT_EQ(tl_deferred_sync_collect(sync), nullptr);
    EXPECT_EQ(job.runs.load(), 1);
    tl_deferred_sync_destroy(sync);
}

TEST(DeferredSyncTest, ACollectorRunsASyncTheBusyThreadHasNotTaken) {
    initialise();
    SyncThread thread;
    // The sync thread is held by one sync; a second, queued behind it, is run by its
    // collector instead of waiting.
    HeldSync held;
    tl_deferred_sync_t *queued = tl_deferred_sync_create();
    Job job;
    job.fail = true;
    tl_deferred_sync_start(queued, run_job, &job);
    errstack_t *error = tl_deferred_sync_collect(queued);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_TRUE(as_told(error, true));
    held.release();
    tl_deferred_sync_destroy(queued);
}

TEST(DeferredSyncTest, ASyncStartedApartRunsWhileTheSyncThreadIsHeldAndAtOnceWithoutIt) {
    initialise();
    {
        SyncThread thread;
        HeldSync held;
        tl_deferred_sync_t *apart = tl_deferred_sync_create();
        // Started apart, it runs (and is seen running) while the sync thread is held.
        Gate own;
        tl_deferred_sync_start_apart(apart, run_gate, &own);
        hold_until_entered(own);
        open_gate(own);
        EXPECT_EQ(tl_deferred_sync_collect(apart), nullptr);
        EXPECT_FALSE(tl_deferred_sync_pending(apart));
        for (bool fail : {true, false}) {
            Job job;
            job.fail = fail;
            tl_deferred_sync_start_apart(apart, run_job, &job);
            errstack_t *error = tl_deferred_sync_collect(apart);
            EXPECT_EQ(job.runs.load(), 1);
            EXPECT_TRUE(as_told(error, fail));
        }
        held.release();
        tl_deferred_sync_destroy(apart);
    }
    // Without the sync thread it runs within its start.
    tl_deferred_sync_t *sync = tl_deferred_sync_create();
    Job job;
    tl_deferred_sync_start_apart(sync, run_job, &job);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(tl_deferred_sync_collect(sync), nullptr);
    EXPECT_EQ(job.runs.load(), 1);
    tl_deferred_sync_destroy(sync);
}

TEST(DeferredSyncTest, ManyOwnersOnManyThreadsEachCollectTheirOwn) {
    initialise();
    SyncThread thread;
    constexpr int kOwners = 8, kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kOwners; ++t) {
        threads.emplace_back([&wrong, t] {
            tl_deferred_sync_t *sync = tl_deferred_sync_create();
            for (int round = 0; round < kRounds; ++round) {
                Job job;
                job.fail = (round + t) % 3 == 0;
                tl_deferred_sync_start(sync, run_job, &job);
                errstack_t *error = tl_deferred_sync_collect(sync);
                if (job.runs.load() != 1 || (error != nullptr) != job.fail)
                    wrong.fetch_add(1);
                if (error != nullptr)
                    es_destroy(error);
            }
            tl_deferred_sync_destroy(sync);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DeferredSyncTest, AForkedChildRunsTheSyncsItsParentStartedAndItsOwnAtOnce) {
    initialise();
    SyncThread thread;
    // The parent's sync thread is held inside one sync while the child is made: in the
    // child that sync ran nowhere, so its collector runs it; the child's own syncs run
    // within their start (no thread is started after a multi-threaded fork).
    HeldSync held;
    tl_deferred_sync_t *queued = tl_deferred_sync_create();
    Job parent_job;
    tl_deferred_sync_start(queued, run_job, &parent_job);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        errstack_t *error = tl_deferred_sync_collect(queued);
        if (error != nullptr || parent_job.runs.load() != 1)
            code |= 1;
        tl_deferred_sync_t *fresh = tl_deferred_sync_create();
        for (int round = 0; round < 20; ++round) {
            Job job;
            tl_deferred_sync_start(fresh, run_job, &job);
            if (job.runs.load() != 1)
                code |= 2;
            if (tl_deferred_sync_collect(fresh) != nullptr || job.runs.load() != 1)
                code |= 4;
        }
        tl_deferred_sync_destroy(fresh);
        _exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    held.release();
    EXPECT_EQ(tl_deferred_sync_collect(queued), nullptr);
    EXPECT_EQ(parent_job.runs.load(), 1);
    tl_deferred_sync_destroy(queued);
}

TEST(DeferredSyncTest, AnAwaiterRunsAQueuedSyncOnceAndLeavesItsResultToTheCollector) {
    initialise();
    SyncThread thread;
    HeldSync held;
    tl_deferred_sync_t *queued = tl_deferred_sync_create();
    Job job;
    job.fail = true;
    tl_deferred_sync_start(queued, run_job, &job);
    const uint64_t ticket = tl_deferred_sync_ticket(queued);
    ASSERT_NE(ticket, 0u);
    EXPECT_NE(ticket, tl_deferred_sync_ticket(held.sync));
    tl_deferred_sync_await(ticket);  // queued behind the held one: run here
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_TRUE(tl_deferred_sync_pending(queued));
    tl_deferred_sync_await(ticket);  // already run: not again
    tl_deferred_sync_await(0);
    EXPECT_TRUE(as_told(tl_deferred_sync_collect(queued), true));
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(tl_deferred_sync_ticket(queued), 0u);
    tl_deferred_sync_await(ticket);  // collected
    held.release();
    tl_deferred_sync_destroy(queued);
}

TEST(DeferredSyncTest, AnAwaiterReturnsOnlyOnceTheRunningSyncHasEnded) {
    initialise();
    SyncThread thread;
    tl_deferred_sync_t *sync = tl_deferred_sync_create();
    Gate gate;
    tl_deferred_sync_start(sync, run_gate, &gate);
    hold_until_entered(gate);
    std::atomic<bool> opened{false}, saw_open{false};
    std::thread awaiter([&] {
        tl_deferred_sync_await(tl_deferred_sync_ticket(sync));
        saw_open = opened.load();
    });
    opened = true;
    open_gate(gate);
    awaiter.join();
    EXPECT_TRUE(saw_open.load());
    EXPECT_EQ(tl_deferred_sync_collect(sync), nullptr);
    tl_deferred_sync_destroy(sync);
}

TEST(DeferredSyncTest, AwaitersBesideTheOwnersNeverRunASyncTwiceNorLoseItsResult) {
    initialise();
    SyncThread thread;
    constexpr int kOwners = 4, kAwaiters = 3, kRounds = 300;
    std::vector<std::atomic<uint64_t>> tickets(kOwners);
    std::atomic<int> owners_left{kOwners}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kOwners; ++t) {
        threads.emplace_back([&, t] {
            tl_deferred_sync_t *sync = tl_deferred_sync_create();
            for (int round = 0; round < kRounds; ++round) {
                Job job;
                job.fail = (round + t) % 4 == 0;
                tl_deferred_sync_start(sync, run_job, &job);
                tickets[t] = tl_deferred_sync_ticket(sync);
                errstack_t *error = tl_deferred_sync_collect(sync);
                if (job.runs.load() != 1 || (error != nullptr) != job.fail)
                    wrong.fetch_add(1);
                if (error != nullptr)
                    es_destroy(error);
            }
            tl_deferred_sync_destroy(sync);
            owners_left.fetch_sub(1);
        });
    }
    for (int a = 0; a < kAwaiters; ++a) {
        threads.emplace_back([&, a] {
            for (int i = a; owners_left.load() > 0; ++i)
                tl_deferred_sync_await(tickets[i % kOwners].load());
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

}  // namespace tl_deferred_sync_test
