/*
 * Checks a bounded stack of 64-bit indices that is stored in a block and can point to a next list
 * held in an overflow block. The helpers turn a list into bytes and back, so tests can compare the
 * stored form or set single header fields before reading it in. The balancing tests build a head
 * and a next list by hand, and the head's record of the next list's capacity and active count has
 * to agree with the real list. Lists are plain C objects, so the tests destroy them by hand.
 */
#include "storage/tl_free_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/errstack.h"
#include "memory/block.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace tl_free_list_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class FreeListTest : public ::testing::Test {
protected:
    // SetUp runs before each test, so the check keeps es_initialise from being called again once
    // the error stack is ready.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

std::vector<uint8_t> serialise(const tl_free_list_t *list, uwide length) {
    // The 0xEE fill makes bytes that serialising leaves untouched stand out, so the zero checks on
    // unused slots and on the tail also prove that those were written.
    std::vector<uint8_t> bytes(length, 0xEE);
    block_t block;
    block_init(&block, bytes.data(), bytes.size());
    tl_free_list_serialise(list, &block);
    return bytes;
}

uint64_t le(const std::vector<uint8_t> &bytes, uwide at, int n) {
    uint64_t value = 0;
    // Runs from the highest byte down, so the byte at `at` ends up lowest: 09 00 00 00 gives 9. n
    // may be at most 8, and the caller has to keep at + n within the vector, as operator[] checks
    // nothing.
    for (int i = n - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + static_cast<uwide>(i)];
    return value;
}

void put(std::vector<uint8_t> &bytes, uwide at, uint64_t value, int n) {
    // The reverse of le(): byte i takes the eight bits from 8 * i up. With n above 8 the shift
    // would reach 64 bits, which is undefined.
    for (int i = 0; i < n; ++i)
        bytes[at + static_cast<uwide>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// On success *out receives a list that the caller must destroy. The limits min and max are not
// among the stored bytes, so they have to be supplied again on reading.
errstack_t *deserialise(std::vector<uint8_t> &bytes, uint64_t min, uint64_t max, tl_free_list_t **out) {
    block_t block;
    block_init(&block, bytes.data(), bytes.size());
    return tl_free_list_deserialise(out, &block, min, max);
}

// A list of `capacity` holding `active` entries 100, 101, ... and the given chain.
tl_free_list_t *make(uint32_t capacity, uint32_t active, uint64_t overflow = 0, uint32_t overflow_capacity = 0,
                     uint32_t overflow_active = 0) {
    // Created with no active entries and filled by pushes, so the last one, 100 + active - 1, is
    // on top. active must not exceed capacity, nor 901, because indices above 1000 are refused.
    tl_free_list_t *list = tl_free_list_create(capacity, 1, 1000, 0, overflow, overflow_capacity, overflow_active);
    for (uint32_t i = 0; i < active; ++i)
        tl_free_list_push(list, 100 + i);
    return list;
}

TEST_F(FreeListTest, LengthGivesCapacityAndTooSmallBlockIsRefused) {
    // A stored list takes 24 header bytes and 8 per slot, so 56 bytes give (56 - 24) / 8 = 4
    // slots. One byte less leaves room for 3 whole slots and is refused.
    tl_free_list_t *list = tl_free_list_create_for_length(56, 1, 10);
    EXPECT_EQ(tl_free_list_capacity(list), 4u);
    EXPECT_TRUE(tl_free_list_is_exhausted(list));
    tl_free_list_destroy(list);
    EXPECT_ASSERTION(tl_free_list_create_for_length(55, 1, 10), "Buffer too small.");
    // 3 active entries in 2 slots break the rule that active stays within capacity. The next call
    // breaks it for the overflow list, with 2 active in 1.
    EXPECT_ASSERTION(tl_free_list_create(2, 1, 10, 3, 0, 0, 0), "Inconsistent lengths.");
    EXPECT_ASSERTION(tl_free_list_create(2, 1, 10, 0, 5, 1, 2), "Inconsistent overflow lengths.");
}

TEST_F(FreeListTest, EmptyListSerialisesAsHeaderAndZeros) {
    // (100 - 24) / 8 rounds down to 9 slots, which leaves 4 spare bytes at the end that must be
    // zeroed too.
    tl_free_list_t *list = tl_free_list_create_for_length(100, 1, 10);
    std::vector<uint8_t> bytes = serialise(list, 100);
    EXPECT_EQ(le(bytes, 0, 4), 9u);
    for (uwide i = 4; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    tl_free_list_destroy(list);
}

TEST_F(FreeListTest, SerialisedLayoutIsLittleEndian) {
    tl_free_list_t *list = tl_free_list_create(6, 1, 0x1000000000ull, 0, 0x0102030405ull, 7, 3);
    tl_free_list_push(list, 0x0A0B0C0D0Eull);
    tl_free_list_push(list, 2);
    std::vector<uint8_t> bytes = serialise(list, 80);
    // Capacity is at 0, the active count at 4, the overflow index at 8, its capacity at 16 and its
    // active count at 20. Entries follow from 24, bottom of the stack first. Six slots need 72
    // bytes, so bytes 40 to 79 are four unused slots and 8 spare bytes.
    const std::vector<uint8_t> head = {6, 0, 0, 0, 2, 0, 0, 0, 5, 4, 3, 2, 1, 0, 0, 0,
                                       7, 0, 0, 0, 3, 0, 0, 0, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0,
                                       2, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40), head);
    for (uwide i = 40; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], 0) << i;

    tl_free_list_t *back = nullptr;
    ASSERT_TRUE(ok(deserialise(bytes, 1, 0x1000000000ull, &back)));
    EXPECT_EQ(tl_free_list_capacity(back), 6u);
    EXPECT_EQ(tl_free_list_active_count(back), 2u);
    EXPECT_EQ(tl_free_list_overflow_index(back), 0x0102030405ull);
    EXPECT_EQ(tl_free_list_overflow_capacity(back), 7u);
    EXPECT_EQ(tl_free_list_overflow_active_count(back), 3u);
    uint64_t index = 0;
    tl_free_list_pop(back, &index);
    EXPECT_EQ(index, 2u);
    tl_free_list_pop(back, &index);
    EXPECT_EQ(index, 0x0A0B0C0D0Eull);
    tl_free_list_destroy(back);
    tl_free_list_destroy(list);

    tl_free_list_t *small = tl_free_list_create(6, 1, 10, 0, 0, 0, 0);
    // One byte short of the 24 + 6 * 8 = 72 that six slots need.
    std::vector<uint8_t> short_block(71);
    block_t block;
    block_init(&block, short_block.data(), short_block.size());
    EXPECT_ASSERTION(tl_free_list_serialise(small, &block), "Block too small.");
    tl_free_list_destroy(small);
}

TEST_F(FreeListTest, StackOperationsAndTheirAssertions) {
    tl_free_list_t *list = tl_free_list_create_for_length(56, 5, 20);
    // The range goes in from its high end, 12, 11, 10, so the lowest index is popped first.
    tl_free_list_push_range(list, 10, 3);
    uint64_t index = 0;
    for (uint64_t want : {10u, 11u, 12u}) {
        tl_free_list_pop(list, &index);
        EXPECT_EQ(index, want);
    }
    EXPECT_ASSERTION(tl_free_list_pop(list, &index), "Attempt to pop underflowing free list.");
    // The list is still empty, so this also shows that the pointer is checked before the
    // underflow.
    EXPECT_ASSERTION(tl_free_list_pop(list, nullptr), "NULL index pointer.");
    EXPECT_ASSERTION(tl_free_list_push(list, 21), "Attempt to add an index higher than allowed.");
    EXPECT_ASSERTION(tl_free_list_push(list, 4), "Attempt to add an index lower than allowed.");
    // Fills the four slots exactly, which works only if the refused pushes above left nothing
    // behind. With no overflow list, full and full with overflow agree.
    tl_free_list_push_range(list, 5, 4);
    EXPECT_TRUE(tl_free_list_is_full(list));
    EXPECT_TRUE(tl_free_list_is_full_with_overflow(list));
    EXPECT_ASSERTION(tl_free_list_push(list, 9), "Attempt to push overflowing free list.");

    tl_free_list_t *other = tl_free_list_create_for_length(64, 5, 20);  // capacity 5
    tl_free_list_transfer(list, other, 3);
    EXPECT_EQ(tl_free_list_active_count(list), 1u);
    tl_free_list_pop(other, &index);
    EXPECT_EQ(index, 7u);  // the run 7, 6, 5 (5 on top) arrives reversed: 5, 6, 7 (7 on top)
    // The source has one entry left, 8, so 2 are too many. After the next push it holds 4, but the
    // destination has 2 of its 5 slots taken and room for 3.
    EXPECT_ASSERTION(tl_free_list_transfer(list, other, 2), "Transfer too large for source.");
    tl_free_list_push_range(list, 10, 3);
    EXPECT_ASSERTION(tl_free_list_transfer(list, other, 4), "Transfer too large for destination.");
    tl_free_list_destroy(other);
    tl_free_list_destroy(list);

    EXPECT_ASSERTION(tl_free_list_destroy(nullptr), "Free list is NULL.");
    // Set up by hand, one field at a time, as the check reports the first fault it meets. Both
    // capacities are 0, so a count of 1 is already too high. The list lives on the stack and must
    // not be passed to tl_free_list_destroy.
    tl_free_list_t broken = {};
    broken.magic1 = TL_FREE_LIST_MAGIC1;
    EXPECT_ASSERTION(tl_free_list_check(&broken), "Free list MAG2.");
    broken.magic2 = TL_FREE_LIST_MAGIC2;
    broken.active = 1;
    EXPECT_ASSERTION(tl_free_list_check(&broken), "Active count to long.");
    broken.active = 0;
    broken.overflow_active = 1;
    EXPECT_ASSERTION(tl_free_list_check(&broken), "Overflow active count to long.");
}

TEST_F(FreeListTest, MaximumIndexChanges) {
    tl_free_list_t *list = tl_free_list_create(8, 2, 50, 0, 30, 4, 0);
    tl_free_list_push(list, 40);
    tl_free_list_extend_max_index(list, 10);
    EXPECT_EQ(tl_free_list_max_index(list), 60u);
    // 29 is below both the overflow index 30 and the entry 40, and the overflow index is reported
    // first. With 35 just the entry is in the way. A refused change keeps the old maximum of 60,
    // and 40 passes because the limit is inclusive.
    expect_error(tl_free_list_set_max_index(list, 29), TL_FREE_LIST_ERROR_RANGE,
                 {"Overflow buffer index larger than new free list max index."});
    expect_error(tl_free_list_set_max_index(list, 35), TL_FREE_LIST_ERROR_RANGE,
                 {"Existing entry larger than new free list max index."});
    EXPECT_EQ(tl_free_list_max_index(list), 60u);
    EXPECT_TRUE(ok(tl_free_list_set_max_index(list, 40)));
    EXPECT_EQ(tl_free_list_max_index(list), 40u);
    tl_free_list_destroy(list);
}

TEST_F(FreeListTest, DeserialiseChecksRangesInOrder) {
    struct Case {
        uint64_t overflow;
        uint64_t entry;
        const char *message;  // nullptr: accepted
        const char *extra;
    };
    const Case cases[] = {
        {0, 10, nullptr, nullptr},
        {50, 10, nullptr, nullptr},  // overflow index equal to the maximum
        {51, 10, "Overflow index too big.", nullptr},
        {4, 10, "Overflow index too small.", nullptr},
        {0, 4, "Free list contains entry too low.", "Free list creation failed, values out of range."},
        {0, 51, "Free list contains entry too high.", "Free list creation failed, values out of range."},
    };
    for (const Case &c : cases) {
        // 88 bytes hold 8 slots, one of them active. The other seven contain 0, below the minimum
        // of 5, and the accepted cases show that unused slots are not range-checked.
        std::vector<uint8_t> bytes(88, 0);
        put(bytes, 0, 8, 4);
        put(bytes, 4, 1, 4);
        put(bytes, 8, c.overflow, 8);
        put(bytes, 24, c.entry, 8);
        tl_free_list_t *list = nullptr;
        errstack_t *error = deserialise(bytes, 5, 50, &list);
        if (c.message == nullptr) {
            EXPECT_TRUE(ok(error));
            ASSERT_NE(list, nullptr);
            tl_free_list_destroy(list);
        } else {
            EXPECT_EQ(list, nullptr);
            std::vector<std::string> tail = {c.message};
            if (c.extra != nullptr)
                tail.emplace_back(c.extra);
            expect_error(error, TL_FREE_LIST_ERROR_CORRUPT, tail);
        }
    }
    // An overflow index of 0 is accepted whatever the minimum.
    std::vector<uint8_t> bytes(56, 0);
    put(bytes, 0, 4, 4);
    tl_free_list_t *list = nullptr;
    EXPECT_TRUE(ok(deserialise(bytes, 9, 9, &list)));
    tl_free_list_destroy(list);
}

TEST_F(FreeListTest, InconsistentLengthsAssertAndReport) {
    std::vector<uint8_t> bytes(56, 0);
    put(bytes, 0, 5, 4);  // 5 slots do not fit 56 bytes
    block_t block;
    block_init(&block, bytes.data(), bytes.size());
    EXPECT_FALSE(tl_free_list_serialised_fits(&block));
    tl_free_list_t *list = nullptr;
    EXPECT_ASSERTION(ok(tl_free_list_deserialise(&list, &block, 1, 10)), "Oh dear!");
    // The block still refers to these bytes, so each put() changes what the next check sees
    // without another block_init.
    put(bytes, 0, 4, 4);
    put(bytes, 4, 5, 4);  // active above capacity
    EXPECT_FALSE(tl_free_list_serialised_fits(&block));
    put(bytes, 4, 0, 4);
    put(bytes, 16, 2, 4);
    put(bytes, 20, 3, 4);  // overflow active above overflow capacity
    EXPECT_FALSE(tl_free_list_serialised_fits(&block));
    put(bytes, 20, 2, 4);
    EXPECT_TRUE(tl_free_list_serialised_fits(&block));
    EXPECT_ASSERTION(ok(tl_free_list_deserialise(nullptr, &block, 1, 10)), "Passed NULL handle.");
}

TEST_F(FreeListTest, BalanceMovesHalfOrFillsNext) {
    struct Case {
        uint32_t next_active;
        uint32_t head_after;
        uint32_t next_after;
    };
    // A full head of 8 against a next list of 10: excess 4; room 3 fills the next list.
    for (const Case &c : {Case{0, 4, 4}, Case{7, 5, 10}}) {
        // The head records the next list's true capacity and count, and balancing brings that
        // count up to date. Half of 8 is 4, so 4 entries move into an empty next list, but with 7
        // of 10 slots taken just 3 do.
        tl_free_list_t *head = make(8, 8, 500, 10, c.next_active);
        tl_free_list_t *next = make(10, c.next_active);
        bool keep = false;
        tl_free_list_balance(head, next, &keep);
        EXPECT_TRUE(keep);
        EXPECT_EQ(tl_free_list_active_count(head), c.head_after);
        EXPECT_EQ(tl_free_list_active_count(next), c.next_after);
        EXPECT_EQ(tl_free_list_overflow_active_count(head), c.next_after);
        tl_free_list_destroy(next);
        tl_free_list_destroy(head);
    }
}

TEST_F(FreeListTest, BalanceTakesFromOrAbsorbsNext) {
    // An empty head of 8 against a next list holding 3: absorbed, the next list's own
    // block becomes the last entry and its chain is taken over.
    tl_free_list_t *head = make(8, 0, 500, 10, 3);
    tl_free_list_t *next = make(10, 3, 600, 12, 5);
    // Starts as true so that the false below must come from the call. The 3 entries and the index
    // 500 itself make the 4 counted in the head.
    bool keep = true;
    tl_free_list_balance(head, next, &keep);
    EXPECT_FALSE(keep);
    EXPECT_EQ(tl_free_list_active_count(head), 4u);
    EXPECT_EQ(tl_free_list_overflow_index(head), 600u);
    EXPECT_EQ(tl_free_list_overflow_capacity(head), 12u);
    EXPECT_EQ(tl_free_list_overflow_active_count(head), 5u);
    uint64_t index = 0;
    tl_free_list_pop(head, &index);
    EXPECT_EQ(index, 500u);
    // Even with keep false, the next list's memory is still the caller's to destroy.
    tl_free_list_destroy(next);
    tl_free_list_destroy(head);

    // Enough in the next list: the head is filled to half.
    head = make(8, 1, 500, 10, 9);
    next = make(10, 9);
    // The head needs 3 more entries to reach 4, which leaves 9 - 3 = 6 in the next list.
    tl_free_list_balance(head, next, &keep);
    EXPECT_TRUE(keep);
    EXPECT_EQ(tl_free_list_active_count(head), 4u);
    EXPECT_EQ(tl_free_list_active_count(next), 6u);
    EXPECT_EQ(tl_free_list_overflow_active_count(head), 6u);
    tl_free_list_destroy(next);
    tl_free_list_destroy(head);
}

TEST_F(FreeListTest, OverflowOnlyAboveHalfPlusOne) {
    tl_free_list_t *head = make(8, 5);
    tl_free_list_t *next = nullptr;
    tl_free_list_overflow(head, 104, &next);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(tl_free_list_active_count(head), 5u);
    tl_free_list_destroy(head);

    head = make(8, 6, 700, 9, 2);  // entries 100 .. 105, an older chain behind
    // 104 is the new block's length in bytes, (104 - 24) / 8 = 10 slots. Of the 6 entries one
    // becomes the new list's index and one moves into it, which brings the head down to half, 4.
    tl_free_list_overflow(head, 104, &next);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(tl_free_list_overflow_index(head), 105u);  // the popped top holds the new list
    EXPECT_EQ(tl_free_list_capacity(next), 10u);
    EXPECT_EQ(tl_free_list_overflow_capacity(head), 10u);
    EXPECT_EQ(tl_free_list_active_count(head), 4u);
    EXPECT_EQ(tl_free_list_active_count(next), 1u);
    EXPECT_EQ(tl_free_list_overflow_active_count(head), 1u);
    EXPECT_EQ(tl_free_list_overflow_index(next), 700u);  // the new list inherits the chain
    EXPECT_EQ(tl_free_list_overflow_capacity(next), 9u);
    EXPECT_EQ(tl_free_list_overflow_active_count(next), 2u);
    tl_free_list_destroy(next);
    tl_free_list_destroy(head);
}

TEST_F(FreeListTest, BalanceWithBlockChecksAndWritesBack) {
    tl_free_list_t *head = make(8, 8, 500, 10, 2);
    tl_free_list_t *stored = make(10, 2);
    // 104 bytes fit the 10 slots exactly. The list object can go afterwards, as the calls below
    // work on the bytes.
    std::vector<uint8_t> bytes = serialise(stored, 104);
    tl_free_list_destroy(stored);
    block_t block;
    block_init(&block, bytes.data(), bytes.size());
    bool keep = false;
    EXPECT_ASSERTION(ok(tl_free_list_balance_with_block(head, 501, &block, &keep)), "Wrong overflow index.");
    EXPECT_ASSERTION(ok(tl_free_list_balance_with_block(head, 500, &block, nullptr)), "NULL keep pointer.");

    tl_free_list_t *wrong = make(8, 8, 500, 10, 3);  // the head believes 3 are stored
    expect_error(tl_free_list_balance_with_block(wrong, 500, &block, &keep), TL_FREE_LIST_ERROR_CORRUPT,
                 {"Free list balancing failed, data corrupt."});
    tl_free_list_destroy(wrong);

    ASSERT_TRUE(ok(tl_free_list_balance_with_block(head, 500, &block, &keep)));
    EXPECT_TRUE(keep);
    EXPECT_EQ(tl_free_list_active_count(head), 4u);
    // The 2 stored entries plus the 4 moved ones. The total also shows that the refused calls
    // above left the block's entries alone.
    EXPECT_EQ(le(bytes, 4, 4), 6u);  // the block now holds the moved entries
    tl_free_list_t *back = nullptr;
    ASSERT_TRUE(ok(deserialise(bytes, 1, 1000, &back)));
    EXPECT_EQ(tl_free_list_active_count(back), 6u);
    tl_free_list_destroy(back);
    tl_free_list_destroy(head);
}

}  // namespace

}  // namespace tl_free_list_test
