/*
 * Checks a first-in, first-out queue of fixed-size elements kept in a ring over a growable array.
 * The tests look past the interface at head (slot of the oldest element), last (slot of the
 * newest) and tail (slot for the next push), because wrapping, growth and compaction show there
 * and in the ring's length. Integers are pushed in rising order, so a slot moved wrongly shows up
 * as a wrong pop. The last test mixes these transitions at random and compares the queue with
 * std::deque.
 */
#include "containers/tl_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>

#include "containers/array.h"
#include "report_match.h"

namespace tl_queue_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

// Counts the ring's slots, used and free, unlike tl_queue_length, which counts the queued
// elements.
uwide ring_size(const tl_queue_t *q) { return array_get_length(q->ring); }

void push(tl_queue_t *q, uint64_t v) { tl_queue_push(q, &v); }

uint64_t pop(tl_queue_t *q) {
    uint64_t v = 0;
    tl_queue_pop(q, &v);
    return v;
}

}  // namespace

TEST(QueueTest, RingStartsAtTenAndDoublesWhenFull) {
    tl_queue_t *q = tl_queue_create(sizeof(uint64_t));
    // The ring gets no slots until the first push.
    EXPECT_EQ(ring_size(q), 0u);
    push(q, 0);
    EXPECT_EQ(ring_size(q), 10u);
    for (uint64_t v = 1; v < 10; ++v)
        push(q, v);
    EXPECT_EQ(ring_size(q), 10u);
    // The eleventh element finds all 10 slots taken, so the ring doubles.
    push(q, 10);
    EXPECT_EQ(ring_size(q), 20u);
    EXPECT_EQ(tl_queue_length(q), 11u);
    for (uint64_t v = 0; v < 11; ++v)
        EXPECT_EQ(pop(q), v);
    tl_queue_destroy(q);
}

TEST(QueueTest, PushesWrapAndAnOverrunOpensSlotsAtTheTail) {
    tl_queue_t *q = tl_queue_create(sizeof(uint64_t));
    for (uint64_t v = 0; v < 10; ++v)
        push(q, v);
    for (uint64_t v = 0; v < 3; ++v)
        EXPECT_EQ(pop(q), v);
    EXPECT_EQ(q->head, 3u);
    push(q, 10);
    EXPECT_EQ(q->last, 0u);  // wrapped to slot 0
    push(q, 11);
    push(q, 12);
    EXPECT_EQ(ring_size(q), 10u);
    // Head and tail both stand at slot 3 although the ring is full. They are equal in an empty
    // queue too, so their equality alone does not tell the two states apart.
    EXPECT_EQ(q->tail, 3u);
    push(q, 13);  // would overrun the head: 10 slots are inserted at the tail
    EXPECT_EQ(ring_size(q), 20u);
    // The 7 elements in slots 3 to 9 moved up by the 10 new slots to 13 to 19, so head is 13. The
    // value 13 went into slot 3, right behind 12 in slot 2, which keeps the order.
    EXPECT_EQ(q->head, 13u);
    EXPECT_EQ(q->last, 3u);
    for (uint64_t v = 3; v < 14; ++v)
        EXPECT_EQ(pop(q), v);
    EXPECT_EQ(tl_queue_length(q), 0u);
    tl_queue_destroy(q);
}

TEST(QueueTest, EmptyingResetsTheRingToTenSlots) {
    tl_queue_t *q = tl_queue_create(sizeof(uint64_t));
    for (uint64_t v = 0; v < 30; ++v)
        push(q, v);
    EXPECT_EQ(ring_size(q), 40u);
    for (uint64_t v = 0; v < 30; ++v)
        pop(q);
    EXPECT_EQ(q->head, 0u);
    EXPECT_EQ(q->last, 0u);
    EXPECT_EQ(q->tail, 0u);
    push(q, 7);
    EXPECT_EQ(ring_size(q), 10u);
    // The backing array gives up its larger capacity too, not just its length.
    EXPECT_EQ(q->ring->capacity, 10u);
    EXPECT_EQ(pop(q), 7u);
    tl_queue_destroy(q);
}

TEST(QueueTest, ALongUnwrappedRunIsCompacted) {
    tl_queue_t *q = tl_queue_create(sizeof(uint64_t));
    for (uint64_t v = 0; v < 100; ++v)
        push(q, v);
    // Doubling from 10 passes 20, 40 and 80, so 100 elements end up in 160 slots.
    EXPECT_EQ(ring_size(q), 160u);
    uint64_t next = 0;
    // Stops at the edge of the compaction rule: with 32 elements the 160 - 32 = 128 free slots are
    // exactly 4 x 32, not more, so the ring keeps its size.
    while (tl_queue_length(q) > 32)
        EXPECT_EQ(pop(q), next++);
    EXPECT_EQ(ring_size(q), 160u);
    EXPECT_EQ(pop(q), next++);  // 31 left: 129 free slots are more than 4 x 31
    // The 31 elements sit in slots 69 to 99. The unused slots behind them are cut off, which
    // leaves 100.
    EXPECT_EQ(ring_size(q), 100u);
    push(q, 100);  // the tail is at the end: wraps to slot 0
    EXPECT_EQ(q->last, 0u);
    for (uint64_t v = next; v <= 100; ++v)
        EXPECT_EQ(pop(q), v);
    tl_queue_destroy(q);
}

TEST(QueueTest, PeekGivesPointersFromTheFront) {
    // Peek hands back the stored pointer itself, not the address of its slot, so elements must be
    // at least as large as a pointer.
    tl_queue_t *q = tl_queue_create(sizeof(void *));
    int cells[3] = {};
    for (int &cell : cells) {
        void *p = &cell;
        tl_queue_push(q, &p);
    }
    EXPECT_EQ(tl_queue_peek(q), &cells[0]);
    EXPECT_EQ(tl_queue_peek_at(q, 2), &cells[2]);
    // With 3 elements the valid indexes are 0 to 2; index 3 is reported with the same message as
    // an empty queue.
    EXPECT_THAT(report_of([&] { tl_queue_peek_at(q, 3); }), is_report("tl_queue_peek: Queue is Empty", "tl_queue"));
    // A null destination drops the front element without copying it out.
    tl_queue_pop(q, nullptr);
    EXPECT_EQ(tl_queue_peek(q), &cells[1]);
    tl_queue_destroy(q);
}

TEST(QueueTest, MisuseAssertsWithTheModulesMessages) {
    tl_queue_t *q = tl_queue_create(sizeof(void *));
    tl_queue_t *small = tl_queue_create(sizeof(uint32_t));
    uint32_t one = 1;
    // One element is queued so that peek fails on the element size and not on emptiness.
    tl_queue_push(small, &one);
    // A shallow copy that shares its ring with q. Only its magic fields are altered, and only q is
    // destroyed.
    tl_queue_t broken = *q;
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    const Case cases[] = {
        {[&] { tl_queue_pop(q, nullptr); }, "tl_queue_pop: Queue is Empty"},
        {[&] { tl_queue_peek(q); }, "tl_queue_peek: Queue is Empty"},
        {[&] { tl_queue_peek_at(q, 0); }, "tl_queue_peek: Queue is Empty"},
        {[&] { tl_queue_peek(small); }, "tl_queue_peek: Elements are smaller than a pointer."},
        {[&] { tl_queue_check(nullptr); }, "queue_check: Queue is NULL."},
        {[&] { tl_queue_length(nullptr); }, "queue_check: Queue is NULL."},
        {[&] {
             broken.magic1 = TL_QUEUE_DEAD1;
             tl_queue_push(&broken, &one);
         },
         "tl_queue_check: Queue MAG1."},
        {[&] {
             // Copying again restores magic1, which the case before changed, so that only magic2
             // is wrong. The cases therefore depend on running in order.
             broken = *q;
             broken.magic2 = 0;
             tl_queue_check(&broken);
         },
         "tl_queue_check: Queue MAG2."},
    };
    for (const Case &c : cases)
        EXPECT_THAT(report_of(c.call), is_report(c.message, "tl_queue")) << c.message;
    EXPECT_EQ(tl_queue_length(q), 0u);
    tl_queue_destroy(q);
    tl_queue_destroy(small);
}

// An element of the queue itself pushed while the ring is full and wrapped, so the
// push moves it.
TEST(QueueTest, OwnElementMayBePushedWhileTheRingMoves) {
    tl_queue_t *q = tl_queue_create(sizeof(uint64_t));
    for (uint64_t v = 0; v < 10; ++v)
        push(q, v);
    pop(q);
    push(q, 10);  // full and wrapped
    // Passes the address of the slot that holds 1. Opening slots at the tail shifts that very
    // slot, so the value has to survive the move and come out last.
    tl_queue_push(q, array_get(q->ring, q->head));
    EXPECT_EQ(ring_size(q), 20u);
    for (uint64_t v = 1; v <= 10; ++v)
        EXPECT_EQ(pop(q), v);
    EXPECT_EQ(pop(q), 1u);
    tl_queue_destroy(q);
}

// A fixed-seed random sequence checked against std::deque, in phases that fill and
// drain the queue so that it wraps, grows, compacts and resets.
TEST(QueueTest, RandomTrafficMatchesADeque) {
    std::mt19937 gen(424242);
    tl_queue_t *q = tl_queue_create(sizeof(void *));
    std::deque<uint64_t> model;
    uint64_t next = 1;
    for (int step = 0; step < 40000; ++step) {
        // Phases of 1000 steps alternate between 65 and 35 percent pushes, a drift of about 300
        // elements up and then down again.
        unsigned push_percent = (step / 1000) % 2 == 0 ? 65 : 35;
        // An empty model forces a push, since popping an empty queue asserts.
        if (model.empty() || gen() % 100 < push_percent) {
            uint64_t v = next++;
            tl_queue_push(q, &v);
            model.push_back(v);
        } else {
            uint64_t v = 0;
            tl_queue_pop(q, &v);
            ASSERT_EQ(v, model.front()) << "step " << step;
            model.pop_front();
        }
        ASSERT_EQ(tl_queue_length(q), model.size());
        ASSERT_LE(q->count, ring_size(q));
        if (model.empty()) {
            ASSERT_EQ(q->head, 0u);
            ASSERT_EQ(q->tail, 0u);
        }
        // Comparing the whole queue takes time linear in its length, so it is done only on every
        // 97th step. The elements are pointer-sized integers, which peek returns as pointers.
        if (step % 97 == 0) {
            for (uwide i = 0; i < model.size(); ++i)
                ASSERT_EQ(reinterpret_cast<uint64_t>(tl_queue_peek_at(q, i)), model[i]) << "step " << step;
        }
    }
    while (!model.empty()) {
        ASSERT_EQ(reinterpret_cast<uint64_t>(tl_queue_peek(q)), model.front());
        tl_queue_pop(q, nullptr);
        model.pop_front();
    }
    tl_queue_destroy(q);
}

}  // namespace tl_queue_test
