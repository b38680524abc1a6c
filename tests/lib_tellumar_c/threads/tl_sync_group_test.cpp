#include "threads/tl_sync_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tl_sync_group_test {

TEST(TlSyncGroup, ASyncWithNoChangeSinceTheLastOneIsNotRepeated) {
    tl_sync_group_t group;
    int runs = 0;
    auto run = [&] {
        runs += 1;
        return true;
    };
    // A new group owes one sync for what came before it.
    EXPECT_TRUE(group.sync(group.ticket(), run));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(group.sync(group.ticket(), run));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(group.sync(group.changed(), run));
    EXPECT_EQ(runs, 2);
}

TEST(TlSyncGroup, ASyncThatRaisesItsCoverCoversTheChangesMadeBeforeItBegan) {
    tl_sync_group_t group;
    uint64_t later = 0;
    EXPECT_TRUE(group.sync(group.changed(), [&](uint64_t &covered) {
        later = group.changed();  // made before the sync proper began
        covered = group.ticket();
        return true;
    }));
    int runs = 0;
    EXPECT_TRUE(group.sync(later, [&] {
        runs += 1;
        return true;
    }));
    EXPECT_EQ(runs, 0);
}

// A sync made outside the group (under the owner's lock) counts as one: what it
// covered is not synced again, what came after it is.
TEST(TlSyncGroup, ASyncNotedFromOutsideCoversWhatWasCountedBeforeIt) {
    tl_sync_group_t group;
    const uint64_t first = group.changed();
    group.note_synced(group.ticket());
    int runs = 0;
    auto run = [&] {
        runs += 1;
        return true;
    };
    EXPECT_TRUE(group.sync(first, run));
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(group.sync(group.changed(), run));
    EXPECT_EQ(runs, 1);
    // Never lowers what is known synced.
    group.note_synced(1);
    EXPECT_TRUE(group.sync(group.ticket(), run));
    EXPECT_EQ(runs, 1);
}

// A caller waiting behind a running sync returns, successfully, as soon as a sync
// noted from outside covers its change, even when the running one then fails.
TEST(TlSyncGroup, AWaiterCoveredByANotedSyncReturnsWhileTheRunningOneFails) {
    tl_sync_group_t group;
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<bool> leading{false};
    std::thread leader([&] {
        EXPECT_FALSE(group.sync(group.changed(), [&] {
            leading = true;
            std::lock_guard<std::mutex> wait(gate);  // runs until the main thread lets go
            return false;
        }));
    });
    while (!leading)
        std::this_thread::yield();
    const uint64_t mine = group.changed();
    std::atomic<bool> returned{false};
    std::atomic<bool> result{false};
    std::thread waiter([&] {
        result = group.sync(mine, [] { return true; });
        returned = true;
    });
    group.note_synced(mine);
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(result);
    hold.unlock();
    leader.join();
}

TEST(TlSyncGroup, AFailedSyncIsRunAgainByTheNextCaller) {
    tl_sync_group_t group;
    int runs = 0;
    EXPECT_FALSE(group.sync(group.changed(), [&] {
        runs += 1;
        return false;
    }));
    EXPECT_TRUE(group.sync(group.ticket(), [&] {
        runs += 1;
        return true;
    }));
    EXPECT_EQ(runs, 2);
}

// Threads change and sync in rounds; a sync "covers" what was changed when it began.
// Every caller must return only once a successful sync that began after its change
// has returned, and the callers share syncs.
TEST(TlSyncGroup, EveryCallerReturnsAfterASyncThatBeganAfterItsChange) {
    constexpr int kThreads = 8, kRounds = 200;
    tl_sync_group_t group;
    std::atomic<uint64_t> changes{0};  // the "data" the threads write
    std::atomic<uint64_t> durable{0};  // the changes a completed sync covers
    std::atomic<int> runs{0}, calls{0}, early{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                const uint64_t mine = changes.fetch_add(1) + 1;
                calls += 1;
                const bool ok = group.sync(group.changed(), [&] {
                    runs += 1;
                    const uint64_t seen = changes.load();
                    std::this_thread::yield();
                    uint64_t before = durable.load();
                    while (before < seen && !durable.compare_exchange_weak(before, seen)) {
                    }
                    return true;
                });
                if (!ok || durable.load() < mine)
                    early += 1;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_LE(runs.load(), calls.load());
}

// A caller whose change only a failed sync covered never reports success on the
// strength of that sync: it fails with it or, arriving after it, waits for a
// successful one (its own or another's).
TEST(TlSyncGroup, NoCallerSucceedsOnAFailedSync) {
    tl_sync_group_t group;
    std::atomic<bool> leading{false}, release{false};
    std::atomic<int> borrowed{0}, successes{0};
    const uint64_t ticket = group.changed();
    std::thread leader([&] {
        EXPECT_FALSE(group.sync(ticket, [&] {
            leading = true;
            while (!release.load())
                std::this_thread::yield();
            return false;
        }));
    });
    while (!leading.load())
        std::this_thread::yield();
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (group.sync(ticket, [&] {
                    successes += 1;
                    return true;
                }) &&
                successes.load() == 0)
                borrowed += 1;
        });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    release = true;
    leader.join();
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(borrowed.load(), 0);
}

// A leader lets in the changes announced before it asked (not later ones), so that
// they share its sync.
TEST(TlSyncGroup, ALeaderAwaitsTheArrivalsAnnouncedBeforeItsMarkOnly) {
    tl_sync_group_t group;
    EXPECT_EQ(group.arrivals_mark(), 0u);
    group.await_arrivals(group.arrivals_mark());  // nothing on its way: returns at once
    group.arriving();
    group.arriving();
    const uint64_t mark = group.arrivals_mark();
    EXPECT_NE(mark, 0u);
    std::atomic<bool> done{false};
    std::thread leader([&] {
        group.await_arrivals(mark);
        done = true;
    });
    group.arriving();  // announced after the mark
    group.arrived();
    EXPECT_FALSE(done.load());  // one of the two announced before the mark is still on its way
    group.arrived();
    leader.join();
    EXPECT_TRUE(done.load());
    EXPECT_NE(group.arrivals_mark(), 0u);  // the later one
    group.arrived();
    EXPECT_EQ(group.arrivals_mark(), 0u);
}

// Writers announce a change, make and count it, then sync; whoever leads lets the
// announced ones in before its sync begins. Every caller still returns only after a
// sync that covers its change, and nobody waits for ever.
TEST(TlSyncGroup, ArrivalsLetInByALeaderAreCoveredByItsSync) {
    constexpr int kThreads = 8, kRounds = 200;
    tl_sync_group_t group;
    std::mutex changing;  // what keeps changes out while a sync runs
    uint64_t changes = 0, durable = 0;
    std::atomic<int> early{0}, runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                group.arriving();
                uint64_t mine = 0, ticket = 0;
                {
                    std::lock_guard<std::mutex> hold(changing);
                    mine = ++changes;
                    ticket = group.changed();
                }
                group.arrived();
                const bool ok = group.sync(ticket, [&](uint64_t &covered) {
                    runs += 1;
                    std::unique_lock<std::mutex> hold(changing);
                    const uint64_t mark = group.arrivals_mark();
                    if (mark != 0) {
                        hold.unlock();
                        group.await_arrivals(mark);
                        hold.lock();
                    }
                    covered = group.ticket();
                    durable = changes;
                    return true;
                });
                std::lock_guard<std::mutex> hold(changing);
                if (!ok || durable < mine)
                    early += 1;
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_LE(runs.load(), kThreads * kRounds);
    EXPECT_EQ(group.arrivals_mark(), 0u);
}

}  // namespace tl_sync_group_test
