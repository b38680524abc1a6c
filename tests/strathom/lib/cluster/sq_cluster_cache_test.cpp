// The cluster cache over the cluster queue and the real cluster header log.
#include "cluster/sq_cluster_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cluster/sq_cluster_queue.h"
#include "cluster_header_log_fixture.h"

namespace sq_cluster_cache_test {

namespace {

// The real log's adapter, whose serialising fails while `fail` is set.
class FailingHeaderLog final : public sq_cluster_queue_header_log_t {
public:
    explicit FailingHeaderLog(sq_cluster_header_log_t *chl) : real_(chl) {}
    uint64_t entry_size() override { return real_.entry_size(); }
    errstack_t *serialise(log_t *log, sq_cluster_t *cluster, uint8_t **block) override {
        // Returning before the real adapter is called leaves *block untouched, so the caller gets
        // an error and no block.
        if (fail)
            return es_create(SQ_ERROR_INTERNAL, "Injected serialise failure.");
        return real_.serialise(log, cluster, block);
    }
    errstack_t *rebuild(log_t *log, const uint8_t *block, sq_cluster_t **cluster) override {
        return real_.rebuild(log, block, cluster);
    }
    errstack_t *append(log_t *log, const sq_cluster_header_log_item_t *items, uint64_t count) override {
        return real_.append(log, items, count);
    }
    errstack_t *read(log_t *log, uint32_t cluster, sq_cluster_t **out) override { return real_.read(log, cluster, out); }
    errstack_t *sync(log_t *log) override { return real_.sync(log); }

    // Only serialise looks at this flag, so clusters can still be read and rebuilt while it is
    // set.
    bool fail = false;

private:
    sq_cluster_header_log_adapter_t real_;
};

// Stacks a cache of four clusters on a queue, on an adapter, on an open log. Tests use the
// integrity tag as a version number, so a lost or stale copy of a cluster shows as a wrong tag.
class ClusterCacheTest : public cluster_log::HeaderLogTest {
protected:
    void SetUp() override {
        HeaderLogTest::SetUp();
        // Needs settings_ from the base SetUp, and must come before open_all, which hands the
        // settings to the queue.
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
        open_tree();
        create_log();
        open_all(4);
    }
    void TearDown() override {
        close_all();
        HeaderLogTest::TearDown();
    }
    // Builds from the bottom up, since each layer takes the one before it. A failed ASSERT leaves
    // only this helper, with the later pointers still null, which close_all copes with.
    void open_all(uint32_t capacity) {
        ASSERT_EQ(open_log(), nullptr);
        adapter_ = new FailingHeaderLog(chl_);
        ASSERT_EQ(sq_cluster_queue_create(log_, tree_, adapter_, statistics_, settings_, states_, &queue_), nullptr);
        ASSERT_EQ(sq_cluster_cache_create(pool_, queue_, capacity, &cache_), nullptr);
    }
    // Takes the layers down in the reverse order of open_all. Each pointer is cleared once its
    // object is gone, so a test may call this and reopen, and TearDown can still call it again.
    void close_all() {
        if (cache_ != nullptr) {
            // The cache goes first, because it writes its modified clusters through the queue,
            // which in turn needs the adapter and the log.
            EXPECT_EQ(sq_cluster_cache_destroy(cache_, log_), nullptr);
            cache_ = nullptr;
        }
        if (queue_ != nullptr) {
            EXPECT_EQ(sq_cluster_queue_destroy(queue_, log_), nullptr);
            queue_ = nullptr;
        }
        delete adapter_;
        adapter_ = nullptr;
        close_log();
    }
    // An error is recorded as a test failure, but a null cluster without an error is passed on, as
    // the CACHED_ONLY and NO_WAIT flags can give one.
    sq_cluster_t *check_out(uint32_t number, uint32_t flags = 0) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_EQ(sq_cluster_cache_check_out(cache_, log_, number, flags, &cluster), nullptr);
        return cluster;
    }
    // Checks the cluster out, stamps `version` as its tag, marks it modified, checks it in.
    void stamp(uint32_t number, uint32_t version, uint32_t check_in_flags = 0) {
        sq_cluster_t *cluster = check_out(number);
        ASSERT_NE(cluster, nullptr);
        sq_cluster_set_integrity_tag(cluster, version);
        sq_cluster_mark_modified(cluster, 0x2);
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, check_in_flags), nullptr);
    }
    uint32_t cached_version(uint32_t number) {
        sq_cluster_t *cluster = check_out(number);
        // The tag has to be read before the check-in, as the cluster is held only until then.
        const uint32_t version = sq_cluster_get_integrity_tag(cluster);
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
        return version;
    }

    FailingHeaderLog *adapter_ = nullptr;
    sq_cluster_queue_t *queue_ = nullptr;
    sq_cluster_cache_t *cache_ = nullptr;
};

}  // namespace

TEST_F(ClusterCacheTest, ModifiedClustersSurviveEvictionFlushAndReopen) {
    // Ten clusters through a cache of four: six are evicted and written back on the way.
    for (uint32_t c = 1; c <= 10; ++c)
        stamp(c, 100 + c);
    EXPECT_EQ(sq_cluster_cache_get_count(cache_), 4u);
    // Four places cannot hold ten clusters, so at least six of these must be loaded back; a
    // version lost at eviction would show here.
    for (uint32_t c = 1; c <= 10; ++c)
        EXPECT_EQ(cached_version(c), 100 + c) << c;
    stamp(3, 303, SQ_CLUSTER_CACHE_WRITE_BACK);
    // CACHED_ONLY shows that the immediate write-back left cluster 3 in the cache, now unmodified.
    sq_cluster_t *written = check_out(3, SQ_CLUSTER_CACHE_CACHED_ONLY);
    ASSERT_NE(written, nullptr);
    EXPECT_FALSE(sq_cluster_is_modified(written));
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, written, 0), nullptr);
    ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
    EXPECT_TRUE(sq_cluster_cache_is_written(cache_, 3));
    // The new cache starts empty, so the versions below come from the log: 303 for cluster 3, and
    // 100 + c for the others, such as 104 for cluster 4.
    close_all();
    open_all(4);
    for (uint32_t c = 1; c <= 10; ++c)
        EXPECT_EQ(cached_version(c), c == 3 ? 303u : 100 + c) << c;
}

TEST_F(ClusterCacheTest, CachedOnlyOfAnUncachedClusterGivesNoneAndLeavesItsLockFree) {
    sq_cluster_t *cluster = check_out(7, SQ_CLUSTER_CACHE_CACHED_ONLY);
    EXPECT_EQ(cluster, nullptr);
    EXPECT_EQ(sq_cluster_cache_get_count(cache_), 0u);
    // NO_WAIT would give none if the miss above had left the lock of cluster 7 held.
    cluster = check_out(7, SQ_CLUSTER_CACHE_NO_WAIT);
    ASSERT_NE(cluster, nullptr);  // never written: an empty cluster
    EXPECT_EQ(sq_cluster_get_chunklet_count(cluster), 0u);
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
    cluster = check_out(7, SQ_CLUSTER_CACHE_CACHED_ONLY);
    EXPECT_NE(cluster, nullptr);
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
    // Two check-outs gave a cluster; the miss at the start is not counted.
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 7), 2u);
}

TEST_F(ClusterCacheTest, NoWaitOfAHeldClusterGivesNoneAndNoError) {
    sq_cluster_t *held = check_out(5);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(sq_cluster_cache_is_written(cache_, 5));
    // The attempt has to come from a second thread, as this one is the holder.
    std::thread other([&] {
        // Starts as a non-null value, so that null afterwards proves the call set it.
        sq_cluster_t *cluster = reinterpret_cast<sq_cluster_t *>(1);
        EXPECT_EQ(sq_cluster_cache_check_out(cache_, log_, 5, SQ_CLUSTER_CACHE_NO_WAIT, &cluster), nullptr);
        EXPECT_EQ(cluster, nullptr);
    });
    // Joining before the check-in keeps cluster 5 held for the whole attempt.
    other.join();
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, held, 0), nullptr);
}

TEST_F(ClusterCacheTest, ReloadDropsTheCachedCopyAfterWritingItBack) {
    stamp(2, 77);
    sq_cluster_t *cluster = check_out(2, SQ_CLUSTER_CACHE_RELOAD);
    ASSERT_NE(cluster, nullptr);
    // Tag 77 existed only in the modified cached copy, so finding it in the reloaded cluster
    // proves it was written before the copy was dropped.
    EXPECT_EQ(sq_cluster_get_integrity_tag(cluster), 77u);
    EXPECT_FALSE(sq_cluster_is_modified(cluster));
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
    // The stamp and the reload are two check-outs, but the count starts again with the newly
    // loaded copy.
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 2), 1u);
}

TEST_F(ClusterCacheTest, AFullCacheOfHeldClustersMakesACheckOutWaitForACheckIn) {
    std::vector<sq_cluster_t *> held;
    // Fills all four places with held clusters, leaving none that could be evicted for a fifth.
    for (uint32_t c = 1; c <= 4; ++c)
        held.push_back(check_out(c));
    // Atomic because this thread reads it while the waiter may be setting it.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        sq_cluster_t *cluster = check_out(9);
        ASSERT_NE(cluster, nullptr);
        done = true;
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
    });
    // The check-out reports the cache too small just before it waits for a check-in;
    // then a moment for a check-out wrongly let through to show.
    const char *too_small = "Cluster header cache is too small.";
    // Polls at most 3000 times 10 ms, which is 30 s, and stops as soon as the warning is logged.
    for (int i = 0; i < 3000 && !captured_.has(LOG_LEVEL_WARNING, too_small); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, too_small)) << "the check-out did not wait within 30 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // Releasing cluster 1 gives the waiter a place to evict, so the join below can finish.
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, held[0], 0), nullptr);
    waiter.join();
    EXPECT_TRUE(done.load());
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, held[i], 0), nullptr);
    // Still four: cluster 9 took the place of cluster 1.
    EXPECT_EQ(sq_cluster_cache_get_count(cache_), 4u);
}

TEST_F(ClusterCacheTest, ConcurrentCheckOutsOfOneClusterAreSerialised) {
    constexpr int threads = 4, rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                // Two rounds in three go to cluster 1, for contention on one lock; the others
                // spread over clusters 1 to 6, more than the four places, to force evictions. For
                // t = 2, r = 3 the number is 1 + 5 % 6 = 6. Four threads holding one cluster each
                // always fit the cache.
                const uint32_t number = (r % 3 == 0) ? 1 + (t + r) % 6 : 1;
                sq_cluster_t *cluster = check_out(number);
                ASSERT_NE(cluster, nullptr);
                const uint32_t tag = sq_cluster_get_integrity_tag(cluster);
                sq_cluster_set_integrity_tag(cluster, tag + 1);  // a lost update shows in the sum
                sq_cluster_mark_modified(cluster, 0x2);
                EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
            }
        });
    for (auto &w : workers)
        w.join();
    // Each round adds one to one tag, and an unwritten cluster starts at 0, so the tags sum to 4 *
    // 200 = 800 however the rounds were interleaved.
    uint32_t total = 0;
    for (uint32_t c = 1; c <= 6; ++c)
        total += cached_version(c);
    EXPECT_EQ(total, static_cast<uint32_t>(threads * rounds));
}

TEST_F(ClusterCacheTest, AFailedImmediateWriteBackIsReturnedAndTheClusterStaysModified) {
    sq_cluster_t *cluster = check_out(4);
    ASSERT_NE(cluster, nullptr);
    sq_cluster_set_integrity_tag(cluster, 44);
    sq_cluster_mark_modified(cluster, 0x2);
    // Set only after the check-out, and cleared again before close_all, whose flush has to
    // succeed.
    adapter_->fail = true;
    errstack_t *error = sq_cluster_cache_check_in(cache_, log_, cluster, SQ_CLUSTER_CACHE_WRITE_BACK);
    ASSERT_NE(error, nullptr);
    // The error belongs to the caller, even when it was expected.
    es_destroy(error);
    adapter_->fail = false;
    cluster = check_out(4, SQ_CLUSTER_CACHE_NO_WAIT);  // the lock was released
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(sq_cluster_is_modified(cluster));
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
    close_all();  // the flush writes it now
    open_all(4);
    EXPECT_EQ(cached_version(4), 44u);
}

// Cluster 1 is modified, 2 is unmodified and free, 3 is unmodified but held. The use count tells
// which are still cached: it is 0 for a dropped one.
TEST_F(ClusterCacheTest, DroppingUnmodifiedClustersKeepsModifiedAndHeldOnes) {
    stamp(1, 11);
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, check_out(2), 0), nullptr);
    sq_cluster_t *held = check_out(3);
    sq_cluster_cache_drop_unmodified(cache_);
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 1), 1u);
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 2), 0u);
    EXPECT_EQ(sq_cluster_cache_get_use_count(cache_, 3), 1u);
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, held, 0), nullptr);
}

// Pool, queue and log are all null, so the number has to be checked before any of them is used.
TEST(ClusterCacheDeathTest, ClusterZeroIsABadNumber) {
    EXPECT_DEATH(
        {
            sq_cluster_cache_t *cache = nullptr;
            ASSERT_EQ(sq_cluster_cache_create(nullptr, nullptr, 1, &cache), nullptr);
            sq_cluster_t *cluster = nullptr;
            (void)sq_cluster_cache_check_out(cache, nullptr, 0, 0, &cluster);
        },
        "Bad cluster number.");
}

// Which cached cluster an insert evicts follows ClusterCacheAgingAlgorithm_.
struct aging_case_t {
    uint32_t algorithm;
    uint32_t evicted;
};

class ClusterCacheAgingTest : public ClusterCacheTest, public ::testing::WithParamInterface<aging_case_t> {};

TEST_P(ClusterCacheAgingTest, TheVictimFollowsTheAgingAlgorithm) {
    // SetUp has already opened a cache without the algorithm under test. The stack is rebuilt by
    // hand because open_all passes no settings to the cache.
    close_all();
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM, GetParam().algorithm);
    ASSERT_EQ(open_log(), nullptr);
    adapter_ = new FailingHeaderLog(chl_);
    ASSERT_EQ(sq_cluster_queue_create(log_, tree_, adapter_, statistics_, settings_, states_, &queue_), nullptr);
    sq_cluster_cache_parts_t parts{};
    parts.pool = pool_;
    parts.queue = queue_;
    parts.header_capacity = 3;
    parts.settings = settings_;
    ASSERT_EQ(sq_cluster_cache_create_with(&parts, &cache_), nullptr);
    // Least recently used: 2; least frequently used: 1; newest: 3.
    for (uint32_t number : {1, 2, 2, 2, 3, 3, 3, 1})
        EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, check_out(number), 0), nullptr);
    // The fourth cluster exceeds the capacity of three and forces one eviction. By now 1 has been
    // used twice and last of all, 2 and 3 three times each, with 2 idle the longest.
    EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, check_out(4), 0), nullptr);
    for (uint32_t number = 1; number <= 3; ++number) {
        // CACHED_ONLY keeps the probe from loading the missing cluster, which would evict another;
        // NO_REFRESH asks for a look that does not count as a use.
        sq_cluster_t *cluster = check_out(number, SQ_CLUSTER_CACHE_CACHED_ONLY | SQ_CLUSTER_CACHE_NO_REFRESH);
        EXPECT_EQ(cluster == nullptr, number == GetParam().evicted) << number;
        if (cluster != nullptr) {
            EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
        }
    }
}

// Setting 0 evicts the least recently used cluster, 1 the least frequently used and 2 the newest.
INSTANTIATE_TEST_SUITE_P(Algorithms, ClusterCacheAgingTest,
                         ::testing::Values(aging_case_t{0, 2}, aging_case_t{1, 1}, aging_case_t{2, 3}));

}  // namespace sq_cluster_cache_test
