/*
 * Checks which access locks on one sq_access can be held side by side, what a refused request
 * reports, and how a thread waits for locks to go. The helpers take and refused ask with
 * SQ_ACCESS_TRY, so a conflict comes back at once as SQ_ERROR_BUSY instead of blocking the test.
 * Two tests add a second thread, one blocked in sq_access_begin and one in sq_access_wait, and use
 * atomics to prove the order of events. Locks that were granted have to be given back through
 * sq_access_end before the fixture destroys the sq_access.
 */
#include "engine/sq_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/errstack.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "threads/tl_mutex.h"

namespace sq_access_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// A test starts with an sq_access without locks. A lock still held when TearDown runs would kill
// the whole test program, because sq_access_destroy is fatal then.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs again for the next test in the same process, while the error stacks are set
        // up once.
        if (!es_is_initialised()) es_initialise();
        ASSERT_TRUE(ok(sq_access_create(&access_, nullptr)));
    }
    void TearDown() override {
        // Google Test runs TearDown even after SetUp failed its assertion, and access_ may still
        // be null then.
        if (access_ != nullptr)
            sq_access_destroy(access_);
    }

    // Expects the request to be granted without waiting. The caller owns the lock and ends it with
    // sq_access_end.
    sq_access_lock *take(uint32_t mode, uint32_t kind = SQ_ACCESS_KIND_NONE) {
        sq_access_lock *lock = nullptr;
        EXPECT_TRUE(ok(sq_access_begin(access_, mode, kind, SQ_ACCESS_TRY, &lock)));
        return lock;
    }
    void refused(uint32_t mode, uint32_t kind, const std::string &text) {
        // Starts from a junk address that is not null, so that the check below proves a refusal
        // sets the result to null. The address is not dereferenced here.
        sq_access_lock *lock = reinterpret_cast<sq_access_lock *>(1);
        expect_error(sq_access_begin(access_, mode, kind, SQ_ACCESS_TRY, &lock), SQ_ERROR_BUSY, {text});
        EXPECT_EQ(lock, nullptr);
    }

    sq_access *access_ = nullptr;
};

// Shared read alone counts as read-only; exclusive read does not. The modes run from 0 to 3, so 4
// is the first value outside the range and asserts.
TEST_F(AccessTest, ReadOnlyModes) {
    EXPECT_TRUE(sq_access_mode_is_read_only(SQ_ACCESS_SHARED_READ));
    EXPECT_FALSE(sq_access_mode_is_read_only(SQ_ACCESS_SHARED_WRITE));
    EXPECT_FALSE(sq_access_mode_is_read_only(SQ_ACCESS_EXCLUSIVE_WRITE));
    EXPECT_FALSE(sq_access_mode_is_read_only(SQ_ACCESS_EXCLUSIVE_READ));
    EXPECT_ASSERTION(sq_access_mode_is_read_only(4), "Unknown access mode.");
}

TEST_F(AccessTest, SharedLocksRefuseExclusiveWriter) {
    sq_access_lock *r1 = take(SQ_ACCESS_SHARED_READ);
    sq_access_lock *r2 = take(SQ_ACCESS_SHARED_READ);
    sq_access_lock *w = take(SQ_ACCESS_SHARED_WRITE);
    // Sequences are handed out from 1 in the order of granting: r1 has 1, r2 has 2 and w has 3.
    EXPECT_EQ(sq_access_lock_get_sequence(r1), 1u);
    EXPECT_EQ(sq_access_lock_get_sequence(w), 3u);
    EXPECT_EQ(sq_access_lock_get_mode(w), SQ_ACCESS_SHARED_WRITE);
    refused(SQ_ACCESS_EXCLUSIVE_WRITE, SQ_ACCESS_KIND_NONE, "Operation requires exclusive write access.");
    refused(SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_NONE, "Operation requires exclusive write access.");
    sq_access_end(access_, w);
    // Shared readers alone still refuse mode 3 but let an exclusive writer in.
    refused(SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_NONE, "Operation requires exclusive write access.");
    // r1 and r2 are still held here, so this grant shows that it was the shared writer w that kept
    // the exclusive writer out.
    sq_access_lock *x = take(SQ_ACCESS_EXCLUSIVE_WRITE);
    sq_access_end(access_, x);
    sq_access_end(access_, r1);
    sq_access_end(access_, r2);
}

// The same pair as in the test before, taken in the other order: a shared reader may join a
// running exclusive writer, while a second writer of either sort is refused.
TEST_F(AccessTest, ExclusiveWriterLetsReadersIn) {
    sq_access_lock *x = take(SQ_ACCESS_EXCLUSIVE_WRITE);
    sq_access_lock *r = take(SQ_ACCESS_SHARED_READ);
    refused(SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_NONE, "Existing operation has exclusive write access.");
    refused(SQ_ACCESS_EXCLUSIVE_WRITE, SQ_ACCESS_KIND_NONE, "Existing operation has exclusive write access.");
    sq_access_end(access_, r);
    sq_access_end(access_, x);
}

TEST_F(AccessTest, ExclusiveReaderRefusesEverything) {
    sq_access_lock *x = take(SQ_ACCESS_EXCLUSIVE_READ);
    refused(SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, "Existing operation has exclusive read access.");
    refused(SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_NONE, "Existing operation has exclusive read access.");
    refused(SQ_ACCESS_EXCLUSIVE_READ, SQ_ACCESS_KIND_NONE, "Existing operation has exclusive read access.");
    refused(SQ_ACCESS_EXCLUSIVE_WRITE, SQ_ACCESS_KIND_NONE, "Existing operation has exclusive write access.");
    sq_access_end(access_, x);
    // Exclusive read tolerates no other lock, so getting it again shows that the release was
    // complete and that the four refusals left nothing counted.
    sq_access_end(access_, take(SQ_ACCESS_EXCLUSIVE_READ));
}

TEST_F(AccessTest, OneVerifyAndOneCompactAtATime) {
    sq_access_lock *v = take(SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_VERIFY);
    // The running verify holds a shared read lock, which by mode alone would admit another reader.
    // The verify text for all four modes shows that the kind decides before the mode does.
    for (uint32_t mode = 0; mode < 4; ++mode)
        refused(mode, SQ_ACCESS_KIND_VERIFY, "Repository verify operation is already running.");
    // A kind excludes just its own like: a compact may start while the verify is running.
    sq_access_lock *c = take(SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_COMPACT);
    EXPECT_EQ(sq_access_lock_get_kind(c), SQ_ACCESS_KIND_COMPACT);
    refused(SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_COMPACT, "Compact operation is already running.");
    sq_access_end(access_, c);
    sq_access_end(access_, v);
    sq_access_end(access_, take(SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_VERIFY));
}

// EXPECT_DEATH runs its statement in a child process. In this process the sq_access survives and
// the lock is still held, so it must be ended as usual.
TEST_F(AccessTest, DestroyWhileLockedIsFatal) {
    sq_access_lock *c = take(SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_COMPACT);
    EXPECT_DEATH(sq_access_destroy(access_), "Access still locked.");
    sq_access_end(access_, c);
}

// These locks are built directly and were not granted by access_, so its counts for their modes
// are zero and ending them is fatal. The deaths happen in child processes, which leaves both
// records to be destroyed here.
TEST_F(AccessTest, ReleasingWhatWasNotGrantedIsFatal) {
    sq_access_lock *fake = sq_access_lock_create(SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, 1);
    EXPECT_DEATH(sq_access_end(access_, fake), "No shared read operation running.");
    sq_access_lock *fake2 = sq_access_lock_create(SQ_ACCESS_EXCLUSIVE_WRITE, SQ_ACCESS_KIND_NONE, 1);
    EXPECT_DEATH(sq_access_end(access_, fake2), "No exclusive write operation running.");
    sq_access_lock_destroy(fake);
    sq_access_lock_destroy(fake2);
}

TEST_F(AccessTest, ChecksOfDeadRecords) {
    EXPECT_ASSERTION(sq_access_check(nullptr), "NULL.");
    EXPECT_ASSERTION(sq_access_lock_check(nullptr), "NULL.");
    EXPECT_ASSERTION(sq_access_waiter_check(nullptr), "access_waiter is NULL.");
    // The creator insists that the result pointer is null on entry; 8 is merely an address that is
    // not null.
    sq_access_waiter *waiter = reinterpret_cast<sq_access_waiter *>(8);
    EXPECT_ASSERTION((void)sq_access_waiter_create(0, 0, nullptr, &waiter), "Null access waiter check.");
}

// The other thread first finds the lock busy (so it asks while the exclusive lock
// is held), then waits; it must never be granted before the release, which the main
// thread announces before it releases.
TEST_F(AccessTest, BlockingBeginWaitsForRelease) {
    sq_access_lock *x = take(SQ_ACCESS_EXCLUSIVE_READ);
    std::atomic<bool> tried{false};
    std::atomic<bool> released{false};
    std::atomic<bool> granted_after_release{false};
    std::thread other([&] {
        sq_access_lock *lock = nullptr;
        errstack_t *busy = sq_access_begin(access_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_TRY, &lock);
        EXPECT_NE(busy, nullptr);
        EXPECT_EQ(es_get_code_or_zero(busy), SQ_ERROR_BUSY);
        if (busy != nullptr) es_destroy(busy);
        tried = true;
        // The main thread may release before this call is reached. The lock is then granted at
        // once, and the released flag is already true, so the test holds in both cases.
        EXPECT_TRUE(ok(sq_access_begin(access_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE, SQ_ACCESS_WAIT, &lock)));
        granted_after_release = released.load();
        sq_access_end(access_, lock);
    });
    while (!tried) std::this_thread::yield();
    released = true;
    sq_access_end(access_, x);
    other.join();
    EXPECT_TRUE(granted_after_release.load());
}

TEST_F(AccessTest, WaitWithNoLockReturnsAtOnce) {
    EXPECT_TRUE(ok(sq_access_wait(access_, nullptr)));
}

TEST_F(AccessTest, WaitEndsWhenEarlierLocksAreGoneDespiteNewOnes) {
    sq_access_lock *a = take(SQ_ACCESS_SHARED_READ);
    sq_access_lock *b = take(SQ_ACCESS_SHARED_WRITE);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_TRUE(ok(sq_access_wait(access_, nullptr)));
        done = true;
    });
    // The waiter has started waiting once it is in the list.
    for (bool registered = false; !registered; std::this_thread::yield()) {
        // The other thread changes the list of waiters, so it is looked at under the mutex. Taking
        // lock c before the waiter is registered would make c one of the locks it waits for.
        tl_mutex_lock(access_->mutex);
        registered = !link_is_empty(&access_->waiters);
        tl_mutex_unlock(access_->mutex);
    }
    sq_access_lock *c = take(SQ_ACCESS_SHARED_READ);  // later lock: does not count
    sq_access_end(access_, a);
    EXPECT_FALSE(done.load());
    sq_access_end(access_, b);
    waiter.join();
    EXPECT_TRUE(done.load());
    sq_access_end(access_, c);
}

// The waiter stands for two locks with sequences up to and including 5. Notifying 6 changes
// nothing, 5 and 1 bring the count from 2 to 0, and the further 2 leaves it at 0 instead of
// wrapping round. Waiting then returns at once.
TEST_F(AccessTest, WaiterCountsOnlyEarlierSequences) {
    sq_access_waiter *waiter = nullptr;
    ASSERT_TRUE(ok(sq_access_waiter_create(5, 2, nullptr, &waiter)));
    sq_access_waiter_notify(waiter, 6);
    EXPECT_EQ(sq_access_waiter_get_remaining(waiter), 2u);
    sq_access_waiter_notify(waiter, 5);
    sq_access_waiter_notify(waiter, 1);
    EXPECT_EQ(sq_access_waiter_get_remaining(waiter), 0u);
    sq_access_waiter_notify(waiter, 2);
    EXPECT_EQ(sq_access_waiter_get_remaining(waiter), 0u);
    sq_access_waiter_wait(waiter);
    sq_access_waiter_destroy(waiter);
}

}  // namespace

}  // namespace sq_access_test
