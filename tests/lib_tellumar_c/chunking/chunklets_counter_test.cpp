#include "chunking/chunklets_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/errstack.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace chunklets_counter_test {

namespace {

class ChunkletsCounter : public testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        ASSERT_EQ(chunklets_counter_create(nullptr, &counter_), nullptr);
    }
    void TearDown() override {
        chunklets_counter_destroy(counter_);
        es_finalise();
    }
    chunklets_counter_t *counter_ = nullptr;
};

TEST_F(ChunkletsCounter, NewCounterIsIdleAndEmpty) {
    uint32_t parsed = 1;
    uint32_t hashed = 1;
    chunklets_counter_counts(counter_, &parsed, &hashed);
    EXPECT_EQ(parsed, 0u);
    EXPECT_EQ(hashed, 0u);
    EXPECT_FALSE(chunklets_counter_wait_parsed(counter_, 0));
    chunklets_counter_wait_idle(counter_, true);
}

// The checks run under the counter mutex: each is its own process.
TEST_F(ChunkletsCounter, MisuseIsFatal) {
    EXPECT_DEATH(chunklets_counter_add_parsed(counter_, 1), "Incrementing parse count while parser is idle.");
    chunklets_counter_set_idle(counter_, false);
    chunklets_counter_add_parsed(counter_, 2);
    EXPECT_DEATH(chunklets_counter_add_hashed(counter_, 3), "Hashed count greater than parsed count.");
    EXPECT_DEATH(chunklets_counter_raise_hashed(counter_, 3), "Hashed count greater than parsed count.");
    EXPECT_DEATH(chunklets_counter_add_parsed(counter_, 0xFFFFFFFE), "Parse count overflow.");
    EXPECT_ASSERTION(chunklets_counter_check(nullptr), "Chunklets counter is NULL.");
    chunklets_counter_add_hashed(counter_, 2);
    chunklets_counter_set_idle(counter_, true);
}

TEST_F(ChunkletsCounter, RaisedHashCountNeverFalls) {
    chunklets_counter_set_idle(counter_, false);
    chunklets_counter_add_parsed(counter_, 10);
    chunklets_counter_raise_hashed(counter_, 6);
    chunklets_counter_raise_hashed(counter_, 4);  // a stale report
    uint32_t parsed = 0;
    uint32_t hashed = 0;
    chunklets_counter_counts(counter_, &parsed, &hashed);
    EXPECT_EQ(hashed, 6u);
    chunklets_counter_raise_hashed(counter_, 10);
    chunklets_counter_set_idle(counter_, true);
    chunklets_counter_wait_idle(counter_, true);
}

// Waiters with different thresholds each wake when their own count is reached, and a
// parsed waiter beyond the end is answered by the end of the cut.
// Ready means the waits for chunklet i (its hash; with_next also the cut of i + 1 or
// the end of the cut) would return at once.
TEST_F(ChunkletsCounter, ReadyOnlyWhenNoWaitFollows) {
    struct Case {
        uint32_t parsed, hashed;
        bool cutting;
        uint64_t i;
        bool with_next, ready;
    };
    const Case cases[] = {
        {4, 4, true, 2, true, true},     // i and i + 1 cut, i hashed
        {4, 4, true, 3, true, false},    // i + 1 not cut yet
        {4, 4, true, 3, false, true},    // the next one not asked for
        {4, 2, true, 2, false, false},   // i's hash still to come
        {4, 2, true, 1, true, true},
        {4, 4, false, 3, true, true},    // the cut ended at i: no i + 1 to wait for
        {4, 4, true, 4, false, false},   // i not cut yet
        {4, 4, false, 4, true, true},    // nor ever: the end answers at once
        {4, 3, false, 3, true, false},   // ended, but i's hash is still to come
        {0, 0, false, 0, true, true},
    };
    for (const Case &c : cases) {
        chunklets_counter_reset(counter_);
        chunklets_counter_set_idle(counter_, false);
        chunklets_counter_add_parsed(counter_, c.parsed);
        chunklets_counter_add_hashed(counter_, c.hashed);
        if (!c.cutting)
            chunklets_counter_set_idle(counter_, true);
        EXPECT_EQ(chunklets_counter_ready(counter_, c.i, c.with_next), c.ready)
            << "parsed " << c.parsed << " hashed " << c.hashed << " cutting " << c.cutting << " i " << c.i
            << " with_next " << c.with_next;
        if (c.cutting) {
            chunklets_counter_add_hashed(counter_, c.parsed - c.hashed);
            chunklets_counter_set_idle(counter_, true);
        }
    }
}

TEST_F(ChunkletsCounter, EveryWaiterWakesForItsOwnCount) {
    tl_thread_initialise();
    chunklets_counter_set_idle(counter_, false);
    std::vector<std::thread> waiters;
    std::vector<int> answers(6, -1);
    for (uint64_t k = 0; k < 4; ++k)
        waiters.emplace_back([this, k] { chunklets_counter_wait_hashed(counter_, 10 * k + 5); });
    waiters.emplace_back([this, &answers] { answers[4] = chunklets_counter_wait_parsed(counter_, 39) ? 1 : 0; });
    waiters.emplace_back([this, &answers] { answers[5] = chunklets_counter_wait_parsed(counter_, 40) ? 1 : 0; });
    waiters.emplace_back([this] { chunklets_counter_wait_idle(counter_, true); });
    for (int step = 0; step < 40; ++step) {
        chunklets_counter_add_parsed(counter_, 1);
        chunklets_counter_add_hashed(counter_, 1);
    }
    chunklets_counter_set_idle(counter_, true);
    for (std::thread &waiter : waiters)
        waiter.join();
    EXPECT_EQ(answers[4], 1);
    EXPECT_EQ(answers[5], 0);
    // Nobody is left waiting: a reset goes through.
    chunklets_counter_reset(counter_);
    EXPECT_EQ(counter_->hash_threshold, CHUNKLETS_COUNTER_NO_THRESHOLD);
    tl_thread_finalise();
}

}  // namespace

}  // namespace chunklets_counter_test
