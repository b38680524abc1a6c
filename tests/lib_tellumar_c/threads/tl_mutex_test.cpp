/*
 * Exercises the mutex wrapper on two fronts: the ownership checks, which turn a wrong lock or
 * unlock into an assertion, and the bookkeeping around them, such as names, magic words and the
 * package counter. Since ownership belongs to a thread, the locking tests ask a second thread
 * whether the mutex is really free. Memory tests compare the default bank's byte count before and
 * after, so a leaked or wrongly freed name shows as a difference.
 */
#include "threads/tl_mutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "support/assert_capture.h"

namespace tl_mutex_test {

namespace {

uint64_t bytes_in_use() { return mem_bank_bytes_allocated(mem_get_default_bank()); }

// Tells whether a thread that owns nothing can take the mutex, which the holder cannot learn by
// trying it itself. A successful try is undone on the same thread, since unlocking from another
// one asserts. The join comes before the return, so the plain bool is read after the thread has
// finished writing it.
bool try_from_other_thread(tl_mutex_t *mutex) {
    bool got = false;
    std::thread([&] {
        got = tl_mutex_try_lock(mutex);
        if (got)
            tl_mutex_unlock(mutex);
    }).join();
    return got;
}

}  // namespace

TEST(TlMutex, LockingAHeldMutexAssertsWithoutDeadlock) {
    tl_mutex_t *mutex = tl_mutex_create("pool mutex", false, TL_MUTEX_RANK_NONE);
    tl_mutex_lock(mutex);
    // The assertion must come before the platform lock is touched: blocking on a lock this thread
    // already holds would hang the test instead of failing it.
    EXPECT_ASSERTION(tl_mutex_lock(mutex), "Attempt to lock locked mutex pool mutex.");
    EXPECT_FALSE(try_from_other_thread(mutex));  // still held once by us
    tl_mutex_unlock(mutex);
    EXPECT_TRUE(try_from_other_thread(mutex));  // and the platform lock is free again
    tl_mutex_destroy(mutex);
}

TEST(TlMutex, UnlockingAFreeMutexAsserts) {
    tl_mutex_t mutex;
    tl_mutex_init(&mutex, "free one", 7);
    EXPECT_ASSERTION(tl_mutex_unlock(&mutex), "Attempt to unlock unlocked mutex free one.");
    tl_mutex_deinit(&mutex);
}

TEST(TlMutex, UnlockingAnotherThreadsMutexAsserts) {
    tl_mutex_t *mutex = tl_mutex_create("theirs", false, TL_MUTEX_RANK_NONE);
    // Two promises fix the order: held tells the main thread that the lock is taken, and done
    // keeps the holder from releasing it until the wrong unlock has been tried.
    std::promise<void> held, done;
    std::thread holder([&] {
        tl_mutex_lock(mutex);
        held.set_value();
        done.get_future().wait();
        tl_mutex_unlock(mutex);
    });
    held.get_future().wait();
    EXPECT_ASSERTION(tl_mutex_unlock(mutex), "Attempt to unlock unowned mutex theirs.");
    // The refused unlock must leave the holder's lock in place, so a try from here still fails.
    EXPECT_FALSE(tl_mutex_try_lock(mutex));
    done.set_value();
    holder.join();
    EXPECT_TRUE(tl_mutex_try_lock(mutex));
    tl_mutex_unlock(mutex);
    tl_mutex_destroy(mutex);
}

TEST(TlMutex, TryLockRefusesItsOwnHolderAndTakesAFreeMutex) {
    tl_mutex_t mutex;
    tl_mutex_init(&mutex, "try", TL_MUTEX_RANK_NONE);
    EXPECT_TRUE(tl_mutex_try_lock(&mutex));
    // The second try returns false and adds no count, which is why the single unlock below frees
    // the mutex and the next unlock asserts.
    EXPECT_FALSE(tl_mutex_try_lock(&mutex));
    EXPECT_FALSE(try_from_other_thread(&mutex));
    tl_mutex_unlock(&mutex);  // held exactly once
    EXPECT_ASSERTION(tl_mutex_unlock(&mutex), "Attempt to unlock unlocked mutex try.");
    tl_mutex_deinit(&mutex);
}

TEST(TlMutex, PrintfNameIsOwnedAndFreedBorrowedNameIsLeftAlone) {
    uint64_t before = bytes_in_use();
    tl_mutex_t *owning = tl_mutex_create_printf(43, "BLOB sub-tree 0x%08X repair mutex", 0xABCu);
    EXPECT_STREQ(tl_mutex_name(owning), "BLOB sub-tree 0x00000ABC repair mutex");
    // The name block is sized exactly: 37 characters plus the terminator make 38 bytes.
    EXPECT_EQ(mem_block_size(tl_mutex_name(owning)), strlen("BLOB sub-tree 0x00000ABC repair mutex") + 1);
    tl_mutex_destroy(owning);
    // The count returns to its start only if destroy frees the formatted name as well as the
    // mutex.
    EXPECT_EQ(bytes_in_use(), before);

    // The borrowed name comes from the heap, so a destroy that wrongly freed it would lower the
    // byte count measured after this allocation.
    auto *name = static_cast<char *>(mem_alloc(8));
    strcpy(name, "kept");
    uint64_t with_name = bytes_in_use();
    tl_mutex_t *borrowing = tl_mutex_create(name, false, TL_MUTEX_RANK_NONE);
    tl_mutex_destroy(borrowing);
    EXPECT_EQ(bytes_in_use(), with_name);
    EXPECT_STREQ(name, "kept");
    mem_free(name);
}

TEST(TlMutex, NullNameFormatGivesAnEmptyOwnedName) {
    uint64_t before = bytes_in_use();
    const char *no_format = nullptr;
    tl_mutex_t *mutex = tl_mutex_create_printf(TL_MUTEX_RANK_NONE, no_format);
    EXPECT_STREQ(tl_mutex_name(mutex), "");
    tl_mutex_destroy(mutex);
    EXPECT_EQ(bytes_in_use(), before);
}

TEST(TlMutex, ValidityFollowsTheMagicWords) {
    tl_mutex_t mutex{};
    EXPECT_FALSE(tl_mutex_is_valid(&mutex));  // zeroed static storage: initialise lazily
    tl_mutex_init(&mutex, "lazy", TL_MUTEX_RANK_NONE);
    EXPECT_TRUE(tl_mutex_is_valid(&mutex));
    tl_mutex_deinit(&mutex);
    EXPECT_FALSE(tl_mutex_is_valid(&mutex));
    // Deinit writes dead values rather than zeros, so a finished mutex can be told from one that
    // was never initialised, though both count as invalid.
    EXPECT_EQ(mutex.magic1, TL_MUTEX_DEAD1);
    EXPECT_EQ(mutex.magic2, TL_MUTEX_DEAD2);
}

TEST(TlMutex, PrintNameAppendsTheQuotedName) {
    tl_mutex_t mutex;
    tl_mutex_init(&mutex, "log mutex", TL_MUTEX_RANK_NONE);
    // The text starts with a line already in it, to show that the name is appended on an indented
    // line of its own and nothing before it is overwritten.
    char text[AS_REPORT_SIZE] = "Mutex\n";
    tl_mutex_print_name(&mutex, text);
    EXPECT_STREQ(text, "Mutex\n   \"log mutex\"\n");
    tl_mutex_deinit(&mutex);
}

TEST(TlMutex, PackageCounterNests) {
    // Expects the package counter to stand at zero, so an initialise left unmatched earlier in the
    // same process would make this first check fail.
    EXPECT_ASSERTION(tl_mutex_finalise(), "Mutex pkg init unmatched with finalise.");
    tl_mutex_initialise();
    tl_mutex_initialise();
    tl_mutex_finalise();
    tl_mutex_finalise();
    EXPECT_ASSERTION(tl_mutex_finalise(), "Mutex pkg init unmatched with finalise.");
}

TEST(TlMutex, ExcludesOtherThreads) {
    constexpr int kThreads = 4, kRounds = 5000;
    tl_mutex_t mutex;
    tl_mutex_init(&mutex, "counter", TL_MUTEX_RANK_NONE);
    long counter = 0;  // guarded by mutex; a lost update shows as a short count
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Even rounds block in lock and odd rounds spin on try-lock, so both ways in have
                // to exclude each other as well as themselves.
                if (i % 2 == 0) {
                    tl_mutex_lock(&mutex);
                } else {
                    while (!tl_mutex_try_lock(&mutex))
                        std::this_thread::yield();
                }
                // The increment is split into a read and a write with a yield between them. If two
                // threads were inside at once, both could read 7 and both write 8, losing one
                // update.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                tl_mutex_unlock(&mutex);
            }
        });
    for (auto &thread : threads)
        thread.join();
    // With 4 threads of 5000 rounds each, the total must be exactly 20000.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    tl_mutex_deinit(&mutex);
}

}  // namespace tl_mutex_test
