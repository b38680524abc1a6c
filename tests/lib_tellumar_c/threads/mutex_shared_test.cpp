#include "threads/mutex_shared.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "support/assert_capture.h"

namespace mutex_shared_test {

namespace {

constexpr uint32_t SHARED = MUTEX_SHARED_LOCK_SHARED;
constexpr uint32_t EXCLUSIVE = MUTEX_SHARED_LOCK_EXCLUSIVE;

class MutexSharedTest : public testing::Test {
protected:
    void SetUp() override { mutex_shared_init(&mutex_, "catalog", 35); }
    void TearDown() override {
        plat_cond_set_wait_hook(nullptr, nullptr);
        mutex_shared_deinit(&mutex_);
    }

    // The bookkeeping, read under the inner mutex.
    uint64_t waiting_writers() {
        tl_mutex_lock(&mutex_.inner);
        uint64_t n = mutex_.waiting_writers;
        tl_mutex_unlock(&mutex_.inner);
        return n;
    }
    uint64_t readers() {
        tl_mutex_lock(&mutex_.inner);
        uint64_t n = mutex_.readers;
        tl_mutex_unlock(&mutex_.inner);
        return n;
    }
    uint32_t state() {
        tl_mutex_lock(&mutex_.inner);
        uint32_t s = mutex_.state;
        tl_mutex_unlock(&mutex_.inner);
        return s;
    }
    // Returns once `count` writers sleep on the writers condition: a writer counts
    // itself under the inner mutex and releases it only inside the wait.
    void await_waiting_writers(uint64_t count) {
        while (waiting_writers() != count)
            std::this_thread::yield();
    }

    mutex_shared_t mutex_;
};

// Stands in for the first platform sleep of a reader: the reader announces that it
// waits, leaves the inner lock as a real wait would and parks until the test lets it
// go; its wait then ends as a spurious wake, after which it waits for real.
struct parking_t {
    mutex_shared_t *mutex = nullptr;
    std::latch parked{1};
    std::latch relocked{1};
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
};

plat_wait_result park(uint32_t, void *context) {
    auto *parking = static_cast<parking_t *>(context);
    plat_mutex_unlock(&parking->mutex->inner.lock);
    parking->parked.count_down();
    {
        std::unique_lock<std::mutex> lock(parking->gate_mutex);
        parking->gate.wait(lock, [parking] { return parking->open; });
    }
    plat_mutex_lock(&parking->mutex->inner.lock);
    parking->relocked.count_down();
    return PLAT_WAIT_WOKEN;
}

}  // namespace

TEST_F(MutexSharedTest, ModesAndNames) {
    EXPECT_STREQ(mutex_shared_name(&mutex_), "catalog");
    EXPECT_STREQ(tl_mutex_name(&mutex_.inner), "catalog");
    EXPECT_STREQ(mutex_shared_lock_type_name(MUTEX_SHARED_UNLOCKED), "unlocked");
    EXPECT_STREQ(mutex_shared_lock_type_name(SHARED), "lock shared");
    EXPECT_STREQ(mutex_shared_lock_type_name(EXCLUSIVE), "lock exclusive");
    EXPECT_ASSERTION(mutex_shared_lock_type_name(7), "Unknown lock type 7.");
    EXPECT_ASSERTION(mutex_shared_lock(&mutex_, MUTEX_SHARED_UNLOCKED),
                     "Trying to lock shared mutex \"catalog\" with unlocked.");
    EXPECT_ASSERTION(mutex_shared_try_lock(&mutex_, MUTEX_SHARED_UNLOCKED),
                     "Trying to lock shared mutex \"catalog\" with unlocked.");
    EXPECT_ASSERTION(mutex_shared_lock(&mutex_, 12), "Unknown lock type 12.");
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
}

TEST_F(MutexSharedTest, ChecksInOrder) {
    EXPECT_ASSERTION(mutex_shared_check(nullptr), "mutex_shared is NULL.");
    mutex_shared_t copy = mutex_;
    copy.magic1 = MUTEX_SHARED_DEAD1;
    copy.magic2 = MUTEX_SHARED_DEAD2;
    EXPECT_ASSERTION(mutex_shared_check(&copy), "Magic1 is wrong.");
    copy.magic1 = MUTEX_SHARED_MAGIC1;
    EXPECT_ASSERTION(mutex_shared_check(&copy), "Magic2 is wrong.");
    EXPECT_ASSERTION(mutex_shared_init(nullptr, "x", 0), "NULL shared mutex object.");

    mutex_shared_t *allocated = mutex_shared_create("heap", TL_MUTEX_RANK_NONE);
    mutex_shared_lock(allocated, EXCLUSIVE);
    mutex_shared_unlock(allocated, EXCLUSIVE);
    mutex_shared_destroy(allocated);
}

TEST_F(MutexSharedTest, TryLockFollowsTheState) {
    EXPECT_TRUE(mutex_shared_try_lock(&mutex_, SHARED));
    EXPECT_TRUE(mutex_shared_try_lock(&mutex_, SHARED));
    EXPECT_EQ(readers(), 2u);
    // Held shared: exclusive is refused at once.
    EXPECT_FALSE(mutex_shared_try_lock(&mutex_, EXCLUSIVE));
    mutex_shared_unlock(&mutex_, SHARED);
    mutex_shared_unlock(&mutex_, SHARED);
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
    EXPECT_TRUE(mutex_shared_try_lock(&mutex_, EXCLUSIVE));
    EXPECT_FALSE(mutex_shared_try_lock(&mutex_, SHARED));
    EXPECT_FALSE(mutex_shared_try_lock(&mutex_, EXCLUSIVE));
    mutex_shared_unlock(&mutex_, EXCLUSIVE);
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
}

// Releasing a hold that does not exist would wrap the reader count.
TEST_F(MutexSharedTest, ReleasingWithoutAHoldAsserts) {
    EXPECT_ASSERTION(mutex_shared_unlock(&mutex_, SHARED),
                     "Releasing shared mutex \"catalog\" with lock shared while it is unlocked.");
    EXPECT_ASSERTION(mutex_shared_unlock(&mutex_, EXCLUSIVE),
                     "Releasing shared mutex \"catalog\" with lock exclusive while it is unlocked.");
    mutex_shared_lock(&mutex_, SHARED);
    EXPECT_ASSERTION(mutex_shared_unlock(&mutex_, EXCLUSIVE),
                     "Releasing shared mutex \"catalog\" with lock exclusive while it is lock shared.");
    EXPECT_EQ(readers(), 1u);
    mutex_shared_unlock(&mutex_, SHARED);
    EXPECT_EQ(readers(), 0u);
}

// A downgraded hold lets the waiting reader in at once and keeps the waiting writer
// out until the last shared hold goes; downgrading without an exclusive hold asserts.
TEST_F(MutexSharedTest, DowngradeAdmitsWaitingReadersAndKeepsWritersOut) {
    EXPECT_ASSERTION(mutex_shared_downgrade(&mutex_), "Downgrading shared mutex \"catalog\" while it is unlocked.");
    mutex_shared_lock(&mutex_, EXCLUSIVE);
    std::atomic<bool> read{false};
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        mutex_shared_lock(&mutex_, EXCLUSIVE);
        wrote = true;
        mutex_shared_unlock(&mutex_, EXCLUSIVE);
    });
    await_waiting_writers(1);
    std::thread reader([&] {
        mutex_shared_lock(&mutex_, SHARED);
        read = true;
        mutex_shared_unlock(&mutex_, SHARED);
    });
    mutex_shared_downgrade(&mutex_);
    reader.join();  // admitted beside the downgraded hold
    EXPECT_TRUE(read);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(state(), MUTEX_SHARED_LOCK_SHARED);
    EXPECT_EQ(readers(), 1u);
    EXPECT_ASSERTION(mutex_shared_downgrade(&mutex_),
                     "Downgrading shared mutex \"catalog\" while it is lock shared.");
    mutex_shared_unlock(&mutex_, SHARED);
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
}

TEST_F(MutexSharedTest, WriterWaitsForBothReaders) {
    mutex_shared_lock(&mutex_, SHARED);
    mutex_shared_lock(&mutex_, SHARED);
    std::atomic<bool> acquired{false};
    std::thread writer([&] {
        mutex_shared_lock(&mutex_, EXCLUSIVE);
        acquired = true;
        mutex_shared_unlock(&mutex_, EXCLUSIVE);
    });
    await_waiting_writers(1);
    // A reader arriving while writers wait is admitted at once.
    EXPECT_TRUE(mutex_shared_try_lock(&mutex_, SHARED));
    std::thread reader([&] { mutex_shared_lock(&mutex_, SHARED); });
    reader.join();
    EXPECT_EQ(readers(), 4u);
    for (int i = 0; i < 3; i++) {
        mutex_shared_unlock(&mutex_, SHARED);
        EXPECT_FALSE(acquired);  // still held shared: no release reached zero readers
        EXPECT_EQ(state(), MUTEX_SHARED_LOCK_SHARED);
    }
    mutex_shared_unlock(&mutex_, SHARED);
    writer.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
    EXPECT_EQ(waiting_writers(), 0u);
}

// An exclusive release with a writer and a reader waiting hands the lock to the
// writer; the reader stays asleep until the writer's release finds no writer waiting.
TEST_F(MutexSharedTest, ExclusiveReleasePrefersOneWaitingWriter) {
    mutex_shared_lock(&mutex_, EXCLUSIVE);

    parking_t parking;
    parking.mutex = &mutex_;
    plat_cond_set_wait_hook(park, &parking);
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        mutex_shared_lock(&mutex_, SHARED);
        reader_in = true;
        mutex_shared_unlock(&mutex_, SHARED);
    });
    parking.parked.wait();
    plat_cond_set_wait_hook(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(parking.gate_mutex);
        parking.open = true;
    }
    parking.gate.notify_all();
    parking.relocked.wait();
    // The reader holds the inner mutex from the end of its parked wait until its real
    // wait releases it, so taking the inner mutex here means that it sleeps for real.
    tl_mutex_lock(&mutex_.inner);
    EXPECT_EQ(mutex_.readers, 0u);
    tl_mutex_unlock(&mutex_.inner);

    std::latch writer_in(1);
    std::latch writer_may_leave(1);
    std::thread writer([&] {
        mutex_shared_lock(&mutex_, EXCLUSIVE);
        writer_in.count_down();
        writer_may_leave.wait();
        mutex_shared_unlock(&mutex_, EXCLUSIVE);
    });
    await_waiting_writers(1);

    mutex_shared_unlock(&mutex_, EXCLUSIVE);
    writer_in.wait();
    EXPECT_FALSE(reader_in);
    EXPECT_EQ(readers(), 0u);
    EXPECT_EQ(state(), MUTEX_SHARED_LOCK_EXCLUSIVE);

    writer_may_leave.count_down();
    writer.join();
    reader.join();
    EXPECT_TRUE(reader_in);
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
}

// Readers and writers in a loop: a writer is alone, readers never meet a writer.
TEST_F(MutexSharedTest, WritersExcludeEveryone) {
    std::atomic<int> readers_in{0};
    std::atomic<int> writers_in{0};
    std::atomic<bool> overlap{false};
    uint64_t guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                if ((t + i) % 3 == 0) {
                    mutex_shared_lock(&mutex_, EXCLUSIVE);
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0)
                        overlap = true;
                    guarded++;
                    writers_in.fetch_sub(1);
                    mutex_shared_unlock(&mutex_, EXCLUSIVE);
                } else {
                    mutex_shared_lock(&mutex_, SHARED);
                    readers_in.fetch_add(1);
                    if (writers_in.load() != 0)
                        overlap = true;
                    readers_in.fetch_sub(1);
                    mutex_shared_unlock(&mutex_, SHARED);
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(guarded, 4000u);
    EXPECT_EQ(state(), MUTEX_SHARED_UNLOCKED);
    EXPECT_EQ(readers(), 0u);
    EXPECT_EQ(waiting_writers(), 0u);
}

}  // namespace mutex_shared_test
