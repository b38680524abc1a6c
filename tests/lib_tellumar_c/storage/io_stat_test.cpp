/*
 * Exercises a set of I/O counters through its add, get, reset and accumulate functions, including
 * calls with a null object and adds from several threads. Stack objects go through
 * iostat_initialise before use, while heap objects come from iostat_create and end with
 * iostat_destroy. Operations and bytes are counted apart, except that new and existing allocations
 * share one byte total. Two magic fields mark a live object, and the last test breaks them one at
 * a time to see which one the check reports.
 */
#include "storage/io_stat.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/assert_capture.h"

namespace io_stat_test {

namespace {

// The byte amounts all differ, so an amount that lands in the wrong byte counter shows up as a
// wrong value.
TEST(IoStatTest, EachAddLandsInItsCounters) {
    iostat_t stat;
    iostat_initialise(&stat);
    iostat_add_other(&stat, 3);
    iostat_add_reads(&stat, 2, 100);
    iostat_add_seeks(&stat, 4);
    iostat_add_writes(&stat, 5, 200);
    iostat_add_extension(&stat, 1, 300);
    iostat_add_new_allocation(&stat, 1, 400);
    iostat_add_existing_allocation(&stat, 2, 500);
    iostat_add_unallocation(&stat, 3, 600);
    iostat_add_unused_allocation(&stat, 700);

    EXPECT_EQ(iostat_get_other(&stat), 3u);
    EXPECT_EQ(iostat_get_reads(&stat), 2u);
    EXPECT_EQ(iostat_get_read_bytes(&stat), 100u);
    EXPECT_EQ(iostat_get_seeks(&stat), 4u);
    EXPECT_EQ(iostat_get_writes(&stat), 5u);
    EXPECT_EQ(iostat_get_write_bytes(&stat), 200u);
    EXPECT_EQ(iostat_get_extensions(&stat), 1u);
    EXPECT_EQ(iostat_get_extension_bytes(&stat), 300u);
    EXPECT_EQ(iostat_get_new_allocations(&stat), 1u);
    EXPECT_EQ(iostat_get_existing_allocations(&stat), 2u);
    EXPECT_EQ(iostat_get_allocation_bytes(&stat), 900u);  // new and existing together
    EXPECT_EQ(iostat_get_unallocations(&stat), 3u);
    EXPECT_EQ(iostat_get_unallocation_bytes(&stat), 600u);
    EXPECT_EQ(iostat_get_unused_allocation_bytes(&stat), 700);

    // Reset clears the values but leaves the object live, so the getters work without another
    // initialise.
    iostat_reset(&stat);
    EXPECT_EQ(iostat_get_reads(&stat), 0u);
    EXPECT_EQ(iostat_get_allocation_bytes(&stat), 0u);
    EXPECT_EQ(iostat_get_unused_allocation_bytes(&stat), 0);
    // Finalise overwrites both magic fields with dead markers, which is how later use of the
    // object can be told from use of a live one.
    iostat_finalise(&stat);
    EXPECT_EQ(stat.magic1, IOSTAT_DEAD1);
    EXPECT_EQ(stat.magic2, IOSTAT_DEAD2);
}

// The byte amount decides whether an event counts at all. The two allocation kinds report through
// the same byte getter, so each case gets a fresh object and carries nothing over from the one
// before.
TEST(IoStatTest, ZeroByteEventsAreNotCounted) {
    using add_fn = void (*)(iostat_t *, uint64_t, uint64_t);
    using get_fn = uint64_t (*)(const iostat_t *);
    struct Case {
        add_fn add;
        get_fn operations;
        get_fn bytes;
    };
    const Case cases[] = {
        {iostat_add_extension, iostat_get_extensions, iostat_get_extension_bytes},
        {iostat_add_new_allocation, iostat_get_new_allocations, iostat_get_allocation_bytes},
        {iostat_add_existing_allocation, iostat_get_existing_allocations, iostat_get_allocation_bytes},
        {iostat_add_unallocation, iostat_get_unallocations, iostat_get_unallocation_bytes},
    };
    for (const Case &c : cases) {
        iostat_t *stat = iostat_create();
        // Operation counts of 1 and 5 are both dropped because they come with 0 bytes. The later
        // add of 5 operations with 1 byte counts in full, giving 5 and 1 rather than 11 and 1.
        c.add(stat, 1, 0);
        c.add(stat, 5, 0);
        EXPECT_EQ(c.operations(stat), 0u);
        EXPECT_EQ(c.bytes(stat), 0u);
        c.add(stat, 5, 1);
        EXPECT_EQ(c.operations(stat), 5u);
        EXPECT_EQ(c.bytes(stat), 1u);
        iostat_destroy(stat);
    }
}

// This counter is signed and may fall below zero: 10 - 25 = -15.
TEST(IoStatTest, NegativeUnusedDeltaLowersTheCounter) {
    iostat_t stat;
    iostat_initialise(&stat);
    iostat_add_unused_allocation(&stat, 10);
    iostat_add_unused_allocation(&stat, -25);
    EXPECT_EQ(iostat_get_unused_allocation_bytes(&stat), -15);
    // Read as unsigned, the stored bits of -15 are 2^64 - 15, which equals UINT64_MAX - 14.
    EXPECT_EQ(static_cast<uint64_t>(atomic64_get(&stat.unused_allocation_bytes)), UINT64_MAX - 14);
}

// Code that keeps no statistics can pass null without testing for it first. Most of these calls
// pass simply by returning.
TEST(IoStatTest, NullObjectMakesEveryAddANoOperation) {
    iostat_add_other(nullptr, 1);
    iostat_add_seeks(nullptr, 1);
    iostat_add_reads(nullptr, 1, 1);
    iostat_add_writes(nullptr, 1, 1);
    iostat_add_extension(nullptr, 1, 1);
    iostat_add_new_allocation(nullptr, 1, 1);
    iostat_add_existing_allocation(nullptr, 1, 1);
    iostat_add_unallocation(nullptr, 1, 1);
    iostat_add_unused_allocation(nullptr, 1);
    iostat_reset(nullptr);
    iostat_initialise(nullptr);
    iostat_finalise(nullptr);
    iostat_destroy(nullptr);
    iostat_t stat;
    iostat_initialise(&stat);
    // With null on either side, accumulate must leave the other object as it was, so the counter
    // is still 0 below.
    iostat_accumulate(&stat, nullptr);
    iostat_accumulate(nullptr, &stat);
    EXPECT_EQ(iostat_get_other(&stat), 0u);
}

// Accumulating twice tells adding from copying. The counter that starts at 1 ends at 1 + 2 + 2 =
// 5, and the others end at double their source. Allocation bytes are (11 + 13) * 2 = 48, and the
// negative delta gives -16 * 2 = -32.
TEST(IoStatTest, AccumulateAddsEveryCounter) {
    iostat_t to, from;
    iostat_initialise(&to);
    iostat_initialise(&from);
    iostat_add_other(&to, 1);
    iostat_add_other(&from, 2);
    iostat_add_reads(&from, 3, 4);
    iostat_add_writes(&from, 5, 6);
    iostat_add_seeks(&from, 7);
    iostat_add_extension(&from, 8, 9);
    iostat_add_new_allocation(&from, 10, 11);
    iostat_add_existing_allocation(&from, 12, 13);
    iostat_add_unallocation(&from, 14, 15);
    iostat_add_unused_allocation(&from, -16);
    iostat_accumulate(&to, &from);
    iostat_accumulate(&to, &from);
    EXPECT_EQ(iostat_get_other(&to), 5u);
    EXPECT_EQ(iostat_get_reads(&to), 6u);
    EXPECT_EQ(iostat_get_read_bytes(&to), 8u);
    EXPECT_EQ(iostat_get_writes(&to), 10u);
    EXPECT_EQ(iostat_get_write_bytes(&to), 12u);
    EXPECT_EQ(iostat_get_seeks(&to), 14u);
    EXPECT_EQ(iostat_get_extensions(&to), 16u);
    EXPECT_EQ(iostat_get_extension_bytes(&to), 18u);
    EXPECT_EQ(iostat_get_new_allocations(&to), 20u);
    EXPECT_EQ(iostat_get_existing_allocations(&to), 24u);
    EXPECT_EQ(iostat_get_allocation_bytes(&to), 48u);
    EXPECT_EQ(iostat_get_unallocations(&to), 28u);
    EXPECT_EQ(iostat_get_unallocation_bytes(&to), 30u);
    EXPECT_EQ(iostat_get_unused_allocation_bytes(&to), -32);
    EXPECT_EQ(iostat_get_other(&from), 2u);  // the source is unchanged
}

// Parallel workers share one object, as the disk-array readers and writers do.
TEST(IoStatTest, ConcurrentAddsAddUp) {
    iostat_t *stat = iostat_create();
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([stat] {
            for (int i = 0; i < kRounds; ++i) {
                iostat_add_reads(stat, 1, 512);
                iostat_add_writes(stat, 1, 4096);
                // Odd rounds add 3 and even rounds take 1 away, so each pair of rounds nets 2. A
                // thread's 20000 rounds therefore give 20000, and four threads give 80000. The mix
                // of signs also has increases and decreases race each other.
                iostat_add_unused_allocation(stat, (i % 2) != 0 ? 3 : -1);
            }
        });
    // All workers must be joined before the totals are read, or adds could still be under way. A
    // lost update would leave a count short of 80000.
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(iostat_get_reads(stat), uint64_t{kThreads} * kRounds);
    EXPECT_EQ(iostat_get_read_bytes(stat), uint64_t{kThreads} * kRounds * 512);
    EXPECT_EQ(iostat_get_writes(stat), uint64_t{kThreads} * kRounds);
    EXPECT_EQ(iostat_get_write_bytes(stat), uint64_t{kThreads} * kRounds * 4096);
    EXPECT_EQ(iostat_get_unused_allocation_bytes(stat), int64_t{kThreads} * kRounds);
    iostat_destroy(stat);
}

TEST(IoStatTest, CheckNamesTheBrokenPart) {
    EXPECT_ASSERTION(iostat_check(nullptr), "iostat_check: NULL.");
    iostat_t stat;
    iostat_initialise(&stat);
    // The check looks at the first magic field before the second, so breaking the first is enough
    // to be reported as MAG1.
    stat.magic1 = 0;
    EXPECT_ASSERTION(iostat_add_other(&stat, 1), "iostat_check: MAG1");
    iostat_initialise(&stat);
    iostat_finalise(&stat);
    // Finalise killed both fields. Restoring the first lets the check get past it and report the
    // second.
    stat.magic1 = IOSTAT_MAGIC1;
    EXPECT_ASSERTION(iostat_reset(&stat), "iostat_check: MAG2");
}

}  // namespace

}  // namespace io_stat_test
