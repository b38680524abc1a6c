/*
 * Checks a mutex space, which gives each name a lock of its own by mapping it, through a hash
 * table, to a reference-counted record with a member mutex. Records come from a pool of spares and
 * go back to it when a clean-up, run after a set number of unlocks, finds their names idle. The
 * helpers look straight into the table, so a test can follow a name from held, to idle but still
 * listed, to gone. Most tests lock from one thread, or from a second one joined before the checks
 * go on; the last lets four threads compete.
 */
#include "threads/mutex_space.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "containers/hash_table.h"
#include "containers/object_pool.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

namespace mutex_space_test {

namespace {

constexpr uint32_t SHARED = MUTEX_SHARED_LOCK_SHARED;
constexpr uint32_t EXCLUSIVE = MUTEX_SHARED_LOCK_EXCLUSIVE;

// Lock names of 8 bytes.
struct name_t {
    uint64_t value;
};

// The table stores a pointer to the record as its value, so the bytes found are copied out as a
// pointer. The key is read as 8 bytes, which fits only spaces created with that name size. No lock
// is taken here, so call it only while no other thread is changing the space.
mutex_space_record_t *record_of(mutex_space_t *space, uint64_t name) {
    void *value = hash_table_find(space->table, &name);
    if (value == nullptr)
        return nullptr;
    mutex_space_record_t *record;
    std::memcpy(&record, value, sizeof record);
    return record;
}

// Gives -1 for a name that is not in the table, to tell it from 0, a name that is listed but held
// by nobody.
int32_t references(mutex_space_t *space, uint64_t name) {
    mutex_space_record_t *record = record_of(space, name);
    return record == nullptr ? -1 : atomic32_get(&record->references);
}

}  // namespace

TEST(MutexSpaceTest, CreationRefusesBadArguments) {
    // Each call spoils a single argument and keeps the others acceptable, so the message can only
    // come from that one. Size 3 is just under the limit, and size 4 then passes in the threshold
    // case.
    EXPECT_ASSERTION(mutex_space_create("s", 8, 1, 0, 2), "Unknown mutex space kind.");
    EXPECT_ASSERTION(mutex_space_create("s", 3, 1, 0, MUTEX_SPACE_PLAIN), "Lockname_size must be at least 4.");
    EXPECT_ASSERTION(mutex_space_create_with_threshold("s", 4, 1, 0, MUTEX_SPACE_PLAIN, 0),
                     "Cleanup threshold must be greater than zero.");
    EXPECT_ASSERTION(mutex_space_check(nullptr), "NULL.");
}

TEST(MutexSpaceTest, NamesSparesAndChecks) {
    for (uint8_t kind : {MUTEX_SPACE_PLAIN, MUTEX_SPACE_SHARED}) {
        mutex_space_t *space = mutex_space_create("chunks", 8, 20, 43, kind);
        ASSERT_NE(space, nullptr);
        EXPECT_STREQ(rope_get_string(space->main_name), "chunks main mutex");
        EXPECT_STREQ(rope_get_string(space->member_name), "chunks mutex space shared mutex");
        EXPECT_STREQ(mutex_shared_name(space->space_lock), "chunks main mutex");
        EXPECT_EQ(space->cleanup_threshold, 100);
        // The 20 members asked for and the threshold of 100 add up to 120, since up to a
        // threshold's worth of idle names can stay listed beside the held ones.
        EXPECT_EQ(object_pool_count(space->spares), 120u);
        EXPECT_EQ(space->table->capacity, 120u);
        EXPECT_EQ(space->table->kind, HASH_TABLE_LINEAR);
        // Spares are complete before any name is locked: the first slot already has a member mutex
        // of the space's kind, carrying the shared member name.
        auto *record = static_cast<mutex_space_record_t *>(space->spares->slots[0]);
        const char *member_name = kind == MUTEX_SPACE_SHARED
                                      ? mutex_shared_name(static_cast<mutex_shared_t *>(record->member))
                                      : tl_mutex_name(static_cast<tl_mutex_t *>(record->member));
        EXPECT_STREQ(member_name, "chunks mutex space shared mutex");

        // One magic is broken at a time and then restored, so each message is tied to its own
        // field and the space is whole again for the calls below.
        space->magic1 = MUTEX_SPACE_DEAD1;
        EXPECT_ASSERTION(mutex_space_check(space), "Magic1.");
        space->magic1 = MUTEX_SPACE_MAGIC1;
        space->magic2 = MUTEX_SPACE_DEAD2;
        EXPECT_ASSERTION(mutex_space_check(space), "Magic2.");
        space->magic2 = MUTEX_SPACE_MAGIC2;

        // The 30 new records join the 120 spares and make 150, whereas the capacity of the still
        // empty table becomes 30 instead of growing by 30.
        EXPECT_TRUE(mutex_space_reserve(space, 30));
        EXPECT_EQ(object_pool_count(space->spares), 150u);
        EXPECT_EQ(space->table->capacity, 30u);
        mutex_space_destroy(space);
    }
}

TEST(MutexSpaceTest, PlainMembersExcludeOtherThreads) {
    mutex_space_t *space = mutex_space_create("plain", 8, 4, TL_MUTEX_RANK_NONE, MUTEX_SPACE_PLAIN);
    uint64_t a = 1, b = 2;
    mutex_space_lock(space, SHARED, &a);  // the mode is ignored by a plain space
    EXPECT_EQ(references(space, a), 1);
    // The refusal has to be seen from a second thread, because a repeated lock by the holder ends
    // in the assertion tested further down.
    std::thread other([&] {
        EXPECT_FALSE(mutex_space_try_lock(space, EXCLUSIVE, &a));
        EXPECT_EQ(references(space, a), 1);  // the failed try gave its reference back
        EXPECT_TRUE(mutex_space_try_lock(space, EXCLUSIVE, &b));
        EXPECT_EQ(references(space, b), 1);
        mutex_space_unlock(space, EXCLUSIVE, &b);
    });
    other.join();
    // Zero and not -1: a single unlock is far from the clean-up threshold, so the idle name is
    // still listed.
    EXPECT_EQ(references(space, b), 0);
    // Locking a held name again from the same thread stops on the member mutex.
    EXPECT_ASSERTION(mutex_space_lock(space, EXCLUSIVE, &a),
                     "Attempt to lock locked mutex plain mutex space shared mutex.");
    // The asserted lock had raised the count from 1 to 2, so this unlock brings it to 1.
    mutex_space_unlock(space, EXCLUSIVE, &a);
    EXPECT_EQ(references(space, a), 1);  // the asserted lock's reference stays
    mutex_space_destroy(space);
}

TEST(MutexSpaceTest, SharedMembersTakeModes) {
    mutex_space_t *space = mutex_space_create("shared", 8, 4, TL_MUTEX_RANK_NONE, MUTEX_SPACE_SHARED);
    uint64_t a = 7;
    mutex_space_lock(space, SHARED, &a);
    std::thread other([&] {
        EXPECT_TRUE(mutex_space_try_lock(space, SHARED, &a));
        // Refused because the main thread still holds the name shared. The refusal must leave no
        // reference behind, or the count after the join would be 2.
        EXPECT_FALSE(mutex_space_try_lock(space, EXCLUSIVE, &a));
        mutex_space_unlock(space, SHARED, &a);
    });
    other.join();
    EXPECT_EQ(references(space, a), 1);
    mutex_space_unlock(space, SHARED, &a);
    // Exclusive mode is granted now that the last shared holder has gone.
    EXPECT_TRUE(mutex_space_try_lock(space, EXCLUSIVE, &a));
    mutex_space_unlock(space, EXCLUSIVE, &a);
    EXPECT_EQ(references(space, a), 0);
    mutex_space_destroy(space);
}

// After the 100th unlock every name not held leaves the table and its record goes
// back to the spares, to serve the next new name.
TEST(MutexSpaceTest, HundredthUnlockRecyclesIdleNames) {
    // No members are asked for, so the 100 spares come from the default threshold alone.
    mutex_space_t *space = mutex_space_create("recycle", 8, 0, TL_MUTEX_RANK_NONE, MUTEX_SPACE_PLAIN);
    ASSERT_EQ(object_pool_count(space->spares), 100u);
    uint64_t held = 1000;
    mutex_space_lock(space, EXCLUSIVE, &held);
    std::set<mutex_space_record_t *> idle;
    for (uint64_t name = 0; name < 100; name++) {
        mutex_space_lock(space, EXCLUSIVE, &name);
        idle.insert(record_of(space, name));
        // Name 99 stays locked, which stops the count at 99 unlocks, one short of a clean-up,
        // until the state before it has been checked.
        if (name < 99) {
            mutex_space_unlock(space, EXCLUSIVE, &name);
            // Unlocked names remain listed: after name 0 the table has that name and the held one,
            // 2 in all, and after name 98 it has 100.
            EXPECT_EQ(hash_table_count(space->table), name + 2);
        }
    }
    // 101 names in use: the spares ran out and one record was made.
    EXPECT_EQ(object_pool_count(space->spares), 0u);
    EXPECT_EQ(atomic32_get(&space->unlock_counter), 99);
    uint64_t last = 99;
    // This is the 100th unlock: the counter restarts, names 0 to 99 leave the table, and their 100
    // records fill the empty pool. The held name keeps its record.
    mutex_space_unlock(space, EXCLUSIVE, &last);
    EXPECT_EQ(atomic32_get(&space->unlock_counter), 0);
    EXPECT_EQ(hash_table_count(space->table), 1u);
    EXPECT_NE(record_of(space, held), nullptr);
    EXPECT_EQ(object_pool_count(space->spares), 100u);

    uint64_t fresh = 5000;
    mutex_space_lock(space, EXCLUSIVE, &fresh);
    // The new name must get one of the records noted in the loop, which shows that they are reused
    // and not replaced by new ones.
    EXPECT_EQ(idle.count(record_of(space, fresh)), 1u);
    EXPECT_EQ(object_pool_count(space->spares), 99u);
    mutex_space_unlock(space, EXCLUSIVE, &fresh);
    mutex_space_unlock(space, EXCLUSIVE, &held);
    mutex_space_destroy(space);
}

// Threads lock a few names in turn while clean-ups run every seven unlocks; each
// name's counter is only touched under its member lock.
TEST(MutexSpaceTest, ConcurrentLockingWithFrequentCleanUps) {
    for (uint8_t kind : {MUTEX_SPACE_PLAIN, MUTEX_SPACE_SHARED}) {
        // The name size of 4 matches the uint32_t names locked below.
        mutex_space_t *space =
            mutex_space_create_with_threshold("busy", 4, 2, TL_MUTEX_RANK_NONE, kind, 7);
        uint64_t counters[5] = {};
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 4; t++) {
            threads.emplace_back([&, t] {
                for (uint32_t i = 0; i < 2000; i++) {
                    // Steps of 7 modulo 5 move by 2, so thread 0 goes through 0, 2, 4, 1, 3 and
                    // each thread visits all five names in every five rounds.
                    uint32_t name = (i * 7 + t) % 5;
                    if (i % 3 == 0) {
                        mutex_space_lock(space, SHARED, &name);
                        // A plain space ignores the mode, so the holder is alone and may write. In
                        // a shared space other readers may hold the same name, and an unguarded
                        // increment could be lost.
                        if (kind == MUTEX_SPACE_PLAIN)
                            counters[name]++;
                        mutex_space_unlock(space, SHARED, &name);
                    } else {
                        mutex_space_lock(space, EXCLUSIVE, &name);
                        counters[name]++;
                        mutex_space_unlock(space, EXCLUSIVE, &name);
                    }
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        uint64_t total = 0;
        for (uint64_t c : counters)
            total += c;
        // Of the rounds 0 to 1999, 667 are multiples of 3. A shared space skips those increments
        // in four threads, leaving 8000 - 2668 = 5332; a lower total would mean two threads were
        // inside one name together.
        EXPECT_EQ(total, kind == MUTEX_SPACE_PLAIN ? 8000u : 8000u - 4 * 667u);
        // Whatever is still in the table is idle.
        uwide it;
        // The threads are joined, so the table can be walked without a lock.
        hash_table_iterate_begin(space->table, &it);
        void *value;
        while (hash_table_iterate_next(space->table, &it, &value) != nullptr) {
            mutex_space_record_t *record;
            std::memcpy(&record, value, sizeof record);
            EXPECT_EQ(atomic32_get(&record->references), 0);
        }
        mutex_space_destroy(space);
    }
}

}  // namespace mutex_space_test
