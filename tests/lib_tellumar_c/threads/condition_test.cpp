/*
 * Exercises a condition variable tied to one mutex: ownership checks, timeouts, magic words and
 * wake-ups between threads. The timeout tests replace the platform sleep with a scripted hook, so
 * a wait of several weeks is checked at once by the slices it asks for. The threaded tests sleep
 * for real; they change shared state under the mutex and test it again in a loop after each wait.
 */
#include "threads/condition.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace condition_test {

namespace {

class ConditionTest : public testing::Test {
protected:
    void SetUp() override {
        // The thread layer comes up first, then the mutex, then the condition that refers to it.
        // TearDown undoes this in reverse order.
        tl_thread_initialise();
        tl_mutex_init(&mutex_, "cond mutex", TL_MUTEX_RANK_NONE);
        condition_init(&condition_, &mutex_);
    }
    void TearDown() override {
        // AnInfiniteWaitThatTimesOutAsserts leaves its hook installed with a pointer to a local
        // slices_t, which is gone by now, so the hook has to be cleared here.
        plat_cond_set_wait_hook(nullptr, nullptr);
        condition_deinit(&condition_);
        tl_mutex_deinit(&mutex_);
        tl_thread_finalise();
    }
    tl_mutex_t mutex_;
    condition_t condition_;
};

// Stands in for the platform sleep: records each slice and answers from a script.
struct slices_t {
    std::vector<uint32_t> asked;
    size_t woken_at;  // index of the slice that is woken; SIZE_MAX for none
};

plat_wait_result scripted_wait(uint32_t milliseconds, void *context) {
    auto *slices = static_cast<slices_t *>(context);
    slices->asked.push_back(milliseconds);
    // After the push, size() - 1 is the index of the current slice. No index reaches SIZE_MAX, so
    // with that value each slice times out.
    return slices->asked.size() - 1 == slices->woken_at ? PLAT_WAIT_WOKEN : PLAT_WAIT_TIMED_OUT;
}

}  // namespace

TEST_F(ConditionTest, WaitingWithoutTheMutexAssertsWithoutFullStop) {
    EXPECT_ASSERTION(condition_wait(&condition_), "Attempt to unlock unowned mutex cond mutex\n");
    EXPECT_ASSERTION(condition_wait_timeout(&condition_, 10), "Attempt to unlock unowned mutex cond mutex\n");
}

TEST_F(ConditionTest, ZeroTimeoutReturnsFalseAtOnceHoldingTheMutex) {
    tl_mutex_lock(&mutex_);
    EXPECT_FALSE(condition_wait_timeout(&condition_, 0));
    // The mutex is not recursive: a try-lock fails even for the thread that owns it.
    EXPECT_FALSE(tl_mutex_try_lock(&mutex_));  // still ours
    tl_mutex_unlock(&mutex_);
}

TEST_F(ConditionTest, LongWaitsAreSlicedBelowThePlatformLimit) {
    constexpr size_t kNone = SIZE_MAX;
    // The longest slice is 0xFFFFFFFE, so 5000000000 ms splits into 4294967294 + 705032706. A wake
    // in slice 0 ends the wait without asking for the second slice. A timeout of zero still asks
    // for one slice of zero, and an exact multiple of the limit adds no empty slice at the end.
    struct {
        uint64_t milliseconds;
        size_t woken_at;
        bool result;
        std::vector<uint32_t> slices;
    } const cases[] = {
        {0, kNone, false, {0}},
        {5000000000ull, kNone, false, {4294967294u, 705032706u}},
        {5000000000ull, 0, true, {4294967294u}},
        {5000000000ull, 1, true, {4294967294u, 705032706u}},
        {0xFFFFFFFEull, kNone, false, {0xFFFFFFFEu}},
        {0xFFFFFFFFull, kNone, false, {0xFFFFFFFEu, 1u}},
        {3 * 0xFFFFFFFEull, kNone, false, {0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEu}},
    };
    // One lock serves the whole table, because a wait must begin with the mutex owned and returns
    // with it owned.
    tl_mutex_lock(&mutex_);
    for (const auto &c : cases) {
        slices_t slices{{}, c.woken_at};
        plat_cond_set_wait_hook(scripted_wait, &slices);
        EXPECT_EQ(condition_wait_timeout(&condition_, c.milliseconds), c.result) << c.milliseconds;
        EXPECT_EQ(slices.asked, c.slices) << c.milliseconds;
    }
    plat_cond_set_wait_hook(nullptr, nullptr);
    tl_mutex_unlock(&mutex_);
}

TEST_F(ConditionTest, AnInfiniteWaitThatTimesOutAsserts) {
    slices_t slices{{}, SIZE_MAX};
    plat_cond_set_wait_hook(scripted_wait, &slices);
    tl_mutex_lock(&mutex_);
    EXPECT_ASSERTION(condition_wait(&condition_), "SleepConditionVariableCS() failed unexpectedly with error ");
    // The single entry shows that an infinite wait is passed on whole and not sliced.
    EXPECT_EQ(slices.asked, std::vector<uint32_t>{PLAT_WAIT_INFINITE});
    tl_mutex_unlock(&mutex_);
}

TEST_F(ConditionTest, CheckReportsNullAndBothMagicWords) {
    EXPECT_ASSERTION(condition_signal(nullptr), "Thread cond is NULL!");
    condition_t other;
    condition_init(&other, &mutex_);
    // Only the second word is damaged, so the check gets past the first and reports this one. It
    // is put back below before the condition is torn down.
    other.magic2 = CONDITION_DEAD2;
    EXPECT_ASSERTION(condition_broadcast(&other), "Mag2 failed.");
    other.magic2 = CONDITION_MAGIC2;
    condition_deinit(&other);
    EXPECT_EQ(other.magic1, CONDITION_DEAD1);
    // Deinit has stamped the first word, so a later use is caught even with a timeout of zero.
    EXPECT_ASSERTION(condition_wait_timeout(&other, 0), "Mag1 failed.");
    condition_t *allocated = condition_create(&mutex_);
    condition_signal(allocated);  // nobody waits: nothing happens
    condition_destroy(allocated);
}

namespace {

// A bounded queue guarded by one mutex with two conditions on it.
struct queue_t {
    tl_mutex_t mutex;
    condition_t not_empty;
    condition_t not_full;
    int items[4];
    // Number of filled slots, 0 to 4. They start at head and wrap round the array.
    int count;
    int head;
    long sum;
    int out_of_order;
    int inside;       // threads between lock and unlock; must never exceed 1
    int max_inside;
};

constexpr int kItems = 2000;

void enter(queue_t *q) {
    // Runs with the mutex held, so plain integers will do. If two threads were ever in the locked
    // section together, inside would reach 2 and max_inside would keep that.
    if (++q->inside > q->max_inside)
        q->max_inside = q->inside;
}

void produce(void *argument) {
    auto *q = static_cast<queue_t *>(argument);
    for (int value = 1; value <= kItems; ++value) {
        tl_mutex_lock(&q->mutex);
        enter(q);
        while (q->count == 4) {
            // The wait gives up the mutex, so this thread must stop counting as inside; otherwise
            // the consumer's enter would report 2 without a real overlap.
            --q->inside;
            condition_wait(&q->not_full);
            enter(q);
        }
        // The first free slot follows the filled ones: with head 3 and count 2 it is (3 + 2) % 4 =
        // 1.
        q->items[(q->head + q->count) % 4] = value;
        ++q->count;
        --q->inside;
        tl_mutex_unlock(&q->mutex);
        // Signalling after the unlock loses no wake-up: count changed under the mutex, so the
        // consumer either sees the new value or is already waiting when the signal comes.
        condition_signal(&q->not_empty);
    }
    // The producer ends through tl_thread_exit while consume simply returns, so the joins cover
    // both ways of ending a thread.
    tl_thread_exit();
}

void consume(void *argument) {
    auto *q = static_cast<queue_t *>(argument);
    for (int expected = 1; expected <= kItems; ++expected) {
        tl_mutex_lock(&q->mutex);
        enter(q);
        while (q->count == 0) {
            --q->inside;
            // The result can be ignored, since the loop tests count again and a timeout merely
            // leads to another wait.
            condition_wait_timeout(&q->not_empty, 60000);
            enter(q);
        }
        int value = q->items[q->head];
        q->head = (q->head + 1) % 4;
        --q->count;
        q->sum += value;
        // With one producer sending 1, 2, 3 and so on, first-in first-out order means that each
        // value equals the loop counter.
        if (value != expected)
            ++q->out_of_order;
        --q->inside;
        tl_mutex_unlock(&q->mutex);
        condition_broadcast(&q->not_full);
    }
}

}  // namespace

TEST_F(ConditionTest, ProducerAndConsumerExcludeAndWakeEachOther) {
    queue_t q{};
    tl_mutex_init(&q.mutex, "queue", TL_MUTEX_RANK_NONE);
    condition_init(&q.not_empty, &q.mutex);
    condition_init(&q.not_full, &q.mutex);
    tl_thread_t *consumer = tl_thread_create(consume, &q, "consumer");
    tl_thread_t *producer = tl_thread_create(produce, &q, "producer");
    ASSERT_NE(consumer, nullptr);
    ASSERT_NE(producer, nullptr);
    tl_thread_join(producer);
    tl_thread_join(consumer);
    // 2000 * 2001 / 2 = 2001000.
    EXPECT_EQ(q.sum, long{kItems} * (kItems + 1) / 2);
    EXPECT_EQ(q.out_of_order, 0);
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(q.max_inside, 1);
    condition_deinit(&q.not_full);
    condition_deinit(&q.not_empty);
    tl_mutex_deinit(&q.mutex);
}

TEST_F(ConditionTest, BroadcastWakesEveryWaiter) {
    struct shared_t {
        tl_mutex_t *mutex;
        condition_t *condition;
        bool open;
        int waiting;
        int through;
    } shared{&mutex_, &condition_, false, 0, 0};
    auto wait_for_open = [](void *argument) {
        auto *s = static_cast<shared_t *>(argument);
        tl_mutex_lock(s->mutex);
        ++s->waiting;
        while (!s->open)
            condition_wait(s->condition);
        ++s->through;
        tl_mutex_unlock(s->mutex);
    };
    tl_thread_t *threads[3];
    for (auto &thread : threads)
        thread = tl_thread_create(wait_for_open, &shared, "waiter");
    // A waiter raises waiting and keeps the mutex until its wait releases it, so reading 3 under
    // the mutex means that all three are waiting.
    for (;;) {  // let all three reach their wait first
        tl_mutex_lock(&mutex_);
        int waiting = shared.waiting;
        tl_mutex_unlock(&mutex_);
        if (waiting == 3)
            break;
        std::this_thread::yield();
    }
    tl_mutex_lock(&mutex_);
    shared.open = true;
    condition_broadcast(&condition_);
    tl_mutex_unlock(&mutex_);
    // Waking only one thread would leave the other two asleep, and these joins would not return.
    for (auto *thread : threads)
        tl_thread_join(thread);
    EXPECT_EQ(shared.through, 3);
}

}  // namespace condition_test
