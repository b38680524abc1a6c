/*
 * Checks a counter guarded by a mutex, on which threads can sleep until its value meets a relation
 * such as equal, below or above. The fixture gives each test a fresh variable holding 5. Tests of
 * timeouts put a scripted function in place of the platform sleep, so they take no real time and
 * can check the exact waits asked for. The last two tests use real threads and real sleeps.
 */
#include "threads/mutex_variable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/assert_capture.h"

namespace mutex_variable_test {

namespace {

class MutexVariableTest : public testing::Test {
protected:
    void SetUp() override { variable_ = mutex_variable_create(5, "work count"); }
    // The hook goes first: its context is a waits_t local to the test body, which no longer exists
    // when this runs.
    void TearDown() override {
        plat_cond_set_wait_hook(nullptr, nullptr);
        mutex_variable_destroy(variable_);
    }
    mutex_variable_t *variable_ = nullptr;
};

// Stands in for the platform sleep: records each wait and answers from a script.
struct waits_t {
    std::vector<uint32_t> asked;
    size_t woken_count;  // the first this many waits are woken, the rest time out
};

// The wait is recorded before it is counted, so a woken_count of 2 wakes the first and second
// waits and times out the third, and 0 times out the very first.
plat_wait_result scripted_wait(uint32_t milliseconds, void *context) {
    auto *waits = static_cast<waits_t *>(context);
    waits->asked.push_back(milliseconds);
    return waits->asked.size() <= waits->woken_count ? PLAT_WAIT_WOKEN : PLAT_WAIT_TIMED_OUT;
}

}  // namespace

TEST_F(MutexVariableTest, ArithmeticReturnsAndHoldsValues) {
    EXPECT_EQ(variable_->name, std::string("work count"));
    EXPECT_EQ(mutex_variable_get(variable_), 5u);
    // Add and increment return the value from before the change: 5 becomes 8, then 8 becomes 9,
    // and taking 4 away leaves 5.
    EXPECT_EQ(mutex_variable_add(variable_, 3), 5u);
    EXPECT_EQ(mutex_variable_get(variable_), 8u);
    EXPECT_EQ(mutex_variable_increment(variable_), 8u);
    mutex_variable_subtract(variable_, 4);
    EXPECT_EQ(mutex_variable_get(variable_), 5u);
    mutex_variable_decrement(variable_);
    EXPECT_EQ(mutex_variable_get(variable_), 4u);
    // The largest value can be reached without an assertion; only going past it is refused.
    mutex_variable_set(variable_, UWIDE_MAX - 1);
    EXPECT_EQ(mutex_variable_add(variable_, 1), UWIDE_MAX - 1);
    EXPECT_EQ(mutex_variable_get(variable_), UWIDE_MAX);
}

TEST_F(MutexVariableTest, BrokenArithmeticAssertsAndKeepsTheValue) {
    mutex_variable_set(variable_, 0);
    EXPECT_ASSERTION(mutex_variable_decrement(variable_), "mutex_variable_decrement: Attempted decrement when zero");
    mutex_variable_set(variable_, 2);
    EXPECT_ASSERTION(mutex_variable_subtract(variable_, 3),
                     "mutex_variable_subtract: Subtraction would result in negative value");
    EXPECT_EQ(mutex_variable_get(variable_), 2u);
    // 2 + (UWIDE_MAX - 1) is one more than the type can hold.
    EXPECT_ASSERTION(mutex_variable_add(variable_, UWIDE_MAX - 1),
                     "Addition would result in value greater than UWIDE_MAX");
    EXPECT_EQ(mutex_variable_get(variable_), 2u);  // the mutex was given back as well
}

TEST_F(MutexVariableTest, CheckNamesNullAndBadMagic) {
    EXPECT_ASSERTION(mutex_variable_check(nullptr), "mutex_variable_check: NULL");
    // The magics are spoiled in a copy, because TearDown still has to destroy the real variable. A
    // fault in either field gives the same message.
    mutex_variable_t copy = *variable_;
    copy.magic2 = 0;
    EXPECT_ASSERTION(mutex_variable_check(&copy), "mutex_variable_check: Mag1.");
    copy.magic1 = 0;
    copy.magic2 = MUTEX_VARIABLE_MAGIC2;
    EXPECT_ASSERTION(mutex_variable_check(&copy), "mutex_variable_check: Mag1.");
}

TEST_F(MutexVariableTest, ZeroTimeoutMakesOneZeroWait) {
    waits_t waits{{}, 0};
    plat_cond_set_wait_hook(scripted_wait, &waits);
    // The value stays 5, so equality with 6 fails, yet a time of 0 still leads to one wait of 0
    // milliseconds before the call gives up.
    EXPECT_FALSE(mutex_variable_wait_equal_timeout(variable_, 0, 6));
    EXPECT_EQ(waits.asked, std::vector<uint32_t>{0});
    // A relation that holds already returns without waiting.
    waits.asked.clear();
    // The hook is still set and would record any wait. With the value at 5, below 6 and above 4
    // are strict relations, while at least 5 includes 5 itself.
    EXPECT_TRUE(mutex_variable_wait_equal_timeout(variable_, 0, 5));
    EXPECT_TRUE(mutex_variable_wait_below_timeout(variable_, 10, 6));
    EXPECT_TRUE(mutex_variable_wait_above_timeout(variable_, 10, 4));
    EXPECT_TRUE(mutex_variable_wait_at_least_timeout(variable_, 10, 5));
    EXPECT_TRUE(waits.asked.empty());
}

// Every wake-up that leaves the relation false starts the full time again.
TEST_F(MutexVariableTest, WakeUpsRestartTheFullTime) {
    waits_t waits{{}, 2};
    plat_cond_set_wait_hook(scripted_wait, &waits);
    // 5 is not above 5, so two wake-ups and a timeout make three waits of 250. The time limits
    // each wait and not the whole call, which could here last up to 750 milliseconds.
    EXPECT_FALSE(mutex_variable_wait_above_timeout(variable_, 250, 5));
    EXPECT_EQ(waits.asked, (std::vector<uint32_t>{250, 250, 250}));
}

TEST_F(MutexVariableTest, NegativeTimeWaitsUntilEqual) {
    mutex_variable_set(variable_, 0);
    std::thread worker([this] {
        for (int i = 0; i < 3; i++)
            mutex_variable_increment(variable_);
    });
    // A time of -1 sets no limit. The worker stops at 3, so the value stays there once reached and
    // the waiter cannot miss it.
    EXPECT_TRUE(mutex_variable_wait_equal_timeout(variable_, -1, 3));
    worker.join();
    EXPECT_EQ(mutex_variable_get(variable_), 3u);
}

// A count of outstanding work: workers wait for their start signal and count down;
// the caller waits for each relation in turn.
TEST_F(MutexVariableTest, RelationsReleaseWaitersAcrossThreads) {
    mutex_variable_t *start = mutex_variable_create(0, "start");
    mutex_variable_set(variable_, 4);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; i++) {
        workers.emplace_back([this, start] {
            mutex_variable_wait_above(start, 0);
            mutex_variable_decrement(variable_);
        });
    }
    // One increment frees all four workers, since nothing lowers this variable again; a worker
    // that arrives late finds it already above 0.
    mutex_variable_increment(start);
    // The count only falls, from 4 to 0, so each relation stays true once met: below 3 holds after
    // two workers have counted down, and equal to 0 after all four.
    mutex_variable_wait_below(variable_, 3);
    mutex_variable_wait_equal(variable_, 0);
    // Reaching 0 does not prove that the workers have returned from their calls, so they are
    // joined before the start variable is destroyed.
    for (std::thread &t : workers)
        t.join();

    std::thread adder([this] { mutex_variable_add(variable_, 10); });
    mutex_variable_wait_at_least(variable_, 10);
    adder.join();
    EXPECT_EQ(mutex_variable_get(variable_), 10u);
    mutex_variable_destroy(start);
}

}  // namespace mutex_variable_test
