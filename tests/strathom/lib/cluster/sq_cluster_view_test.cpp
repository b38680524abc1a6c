// The cluster view over a real cluster cache, allocator, cluster table and session
// journal: finding store clusters, the modified set and writing it back.
#include "cluster/sq_cluster_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

#include "cluster_view_fixture.h"
#include "cluster/sq_cluster_context.h"
#include "engine/sq_statistics.h"

namespace sq_cluster_view_test {

namespace {

using cluster_view::Bytes;
using cluster_view::kMaxChunklet;

class ClusterViewTest : public cluster_view::ViewTest {
protected:
    // Open or closed state of a cluster in the session journal; -1 without an entry.
    int journal_state(uint32_t cluster) {
        auto found = journal_->cluster_entries.find(cluster);
        return found == journal_->cluster_entries.end() ? -1 : static_cast<int>(found->second.state);
    }
    sq_cluster_t *check_out(uint32_t number, uint32_t flags = 0) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_EQ(sq_cluster_view_check_out(view_, log_, number, flags, &cluster), nullptr);
        return cluster;
    }
};

}  // namespace

TEST_F(ClusterViewTest, AFreshBatchIsOpenInTheJournalUntilWrittenBack) {
    const uint32_t first = store(chunklet(1, 3000));
    ASSERT_NE(first, 0u);
    EXPECT_EQ(view_->current, first);
    const std::vector<uint32_t> batch = allocated();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.front(), first);
    for (uint32_t c : batch) {
        EXPECT_EQ(journal_state(c), SQ_SESSION_JOURNAL_OPEN) << c;
        EXPECT_TRUE(sq_cluster_allocator_is_allocated(allocator_, c)) << c;
    }
    // The same cluster keeps filling.
    EXPECT_EQ(store(chunklet(2, 3000)), first);
    EXPECT_EQ(stat(SQ_STAT_CHECKOUT_THIN_SUCCESS), 2);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_REUSE_ALLOC_COUNT), 2);
    EXPECT_EQ(sq_cluster_view_get_modified_count(view_), 1u);

    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    EXPECT_TRUE(allocated().empty());
    EXPECT_EQ(view_->current, 0u);
    EXPECT_EQ(sq_cluster_view_get_modified_count(view_), 0u);
    EXPECT_EQ(view_->dirty, 0);
    // Written clusters keep their open records for the next view that fills them; the
    // unused ones stay closed until retired.
    EXPECT_EQ(journal_state(first), static_cast<int>(SQ_SESSION_JOURNAL_WRITTEN));
    for (uint32_t c : batch)
        EXPECT_NE(journal_state(c), SQ_SESSION_JOURNAL_OPEN) << c;
    EXPECT_TRUE(sq_cluster_cache_is_written(cache_, first));

    // The filled cluster was handed back for later views to fill on.
    EXPECT_EQ(store(chunklet(3, 3000)), first);
}

// A cluster another view took while its write was under way would have to copy the
// whole body block the write still reads before it could add a chunklet: the written
// clusters go back to the allocator when the write ends, not when it starts.
TEST_F(ClusterViewTest, AClusterGoesBackToTheAllocatorOnlyWhenItsWriteHasEnded) {
    const uint32_t home = store(chunklet(81, 3000));
    ASSERT_NE(home, 0u);
    sq_cluster_view_write_t *write = sq_cluster_view_write_modified_start(view_, log_);
    EXPECT_TRUE(allocated().empty());
    EXPECT_EQ(view_->current, 0u);

    sq_cluster_view_t *other = nullptr;
    ASSERT_EQ(sq_cluster_view_create(log_, cache_, settings_, statistics_, states_, nullptr, &other), nullptr);
    const Bytes data = chunklet(82, 3000);
    const Bytes hash = hash_of(data);
    sq_cluster_t *cluster = nullptr;
    bool has = false;
    ASSERT_EQ(sq_cluster_view_get_store_cluster(other, log_, hash.data(), true, &cluster, &has), nullptr);
    EXPECT_NE(sq_cluster_get_number(cluster), home);
    ASSERT_EQ(sq_cluster_view_check_in(other, log_, cluster, 0), nullptr);

    // Handed back when the write has ended, the cluster fills on.
    ASSERT_EQ(sq_cluster_view_write_modified_end(view_, log_, write), nullptr);
    EXPECT_EQ(store(chunklet(83, 3000)), home);
    EXPECT_EQ(sq_cluster_view_write_modified(other, log_), nullptr);
    sq_cluster_view_destroy(other);
}

TEST_F(ClusterViewTest, ACandidateHoldingTheChunkletIsReturnedEvenWhenFull) {
    const Bytes wanted = chunklet(7, kMaxChunklet);
    const uint32_t home = store(wanted);
    // Fill the home cluster until it has no room for another chunklet.
    for (uint32_t seed = 100;; ++seed) {
        sq_cluster_t *cluster = check_out(home);
        const bool full = sq_cluster_is_full(cluster);
        ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
        if (full)
            break;
        const Bytes data = chunklet(seed, 2000);
        cluster = check_out(home);
        ASSERT_EQ(sq_cluster_cache_complete(cache_, log_, cluster), nullptr);
        const Bytes hash = hash_of(data);
        const bool added = sq_cluster_add_stored(cluster, statistics_, 0, data.data(), 2000, 2000, hash.data(), 0, 1,
                                                 log_);
        ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
        if (!added)
            break;
    }
    const Bytes hash = hash_of(wanted);
    sq_cluster_t *cluster = nullptr;
    bool has = false;
    ASSERT_EQ(sq_cluster_view_get_store_cluster(view_, log_, hash.data(), true, &cluster, &has), nullptr);
    ASSERT_NE(cluster, nullptr);
    EXPECT_TRUE(has);
    EXPECT_EQ(sq_cluster_get_number(cluster), home);
    EXPECT_TRUE(sq_cluster_is_complete(cluster));
    EXPECT_EQ(stat(SQ_STAT_CHECKOUT_THIN_MATCH), 1);
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);

    // Not looking for it, the full cluster is given up as not reusable.
    ASSERT_EQ(sq_cluster_view_get_store_cluster(view_, log_, hash.data(), false, &cluster, &has), nullptr);
    EXPECT_FALSE(has);
    EXPECT_NE(sq_cluster_get_number(cluster), home);
    EXPECT_EQ(stat(SQ_STAT_CHECKOUT_THIN_NOT_THIN), 1);
    EXPECT_EQ(journal_state(home), SQ_SESSION_JOURNAL_CLOSED);
    EXPECT_FALSE(sq_cluster_allocator_is_allocated(allocator_, home));
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
}

TEST_F(ClusterViewTest, APartialHashCollisionIsCheckedBackInWithoutLoadingTheBody) {
    const Bytes stored = chunklet(11, 1000);
    const uint32_t home = store(stored);
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    sq_cluster_cache_drop_unmodified(cache_);
    // Same first eight bytes, another full hash.
    Bytes other = hash_of(stored);
    other.back() ^= 0x5A;
    sq_cluster_t *cluster = nullptr;
    bool has = false;
    ASSERT_EQ(sq_cluster_view_get_store_cluster(view_, log_, other.data(), true, &cluster, &has), nullptr);
    ASSERT_NE(cluster, nullptr);
    EXPECT_NE(sq_cluster_get_number(cluster), home);
    EXPECT_FALSE(has);
    EXPECT_EQ(stat(SQ_STAT_CHECKOUT_THIN_COLLISION), 1);
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
    // The home cluster is still cached without its body.
    sq_cluster_t *cached = check_out(home, SQ_CLUSTER_CACHE_CACHED_ONLY);
    ASSERT_NE(cached, nullptr);
    EXPECT_FALSE(sq_cluster_is_complete(cached));
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cached, 0), nullptr);
}

TEST_F(ClusterViewTest, UnusableAllocatedClustersAreReleasedAndClosedBeforeAFreshBatch) {
    store(chunklet(21, 1000));
    const std::vector<uint32_t> first = allocated();
    ASSERT_EQ(first.size(), 3u);
    // Every allocated cluster gets a corrupt chunklet.
    uint32_t seed = 30;
    for (uint32_t c : first) {
        sq_cluster_t *cluster = check_out(c, SQ_CLUSTER_CACHE_COMPLETE);
        ASSERT_NE(cluster, nullptr);
        if (sq_cluster_get_chunklet_count(cluster) == 0) {
            const Bytes data = chunklet(seed++, 500);
            const Bytes hash = hash_of(data);
            ASSERT_TRUE(sq_cluster_add_stored(cluster, statistics_, 0, data.data(), 500, 500, hash.data(), 0, 1, log_));
        }
        sq_cluster_set_chunklet_flags(cluster, 0, 0x2, true);
        ASSERT_TRUE(sq_cluster_has_corrupt(cluster));
        ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
    }
    const uint32_t next = store(chunklet(22, 1000));
    EXPECT_EQ(stat(SQ_STAT_CHECKOUT_THIN_NOT_THIN), 3);
    const std::vector<uint32_t> second = allocated();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second.front(), next);
    for (uint32_t c : first) {
        EXPECT_EQ(std::count(second.begin(), second.end(), c), 0) << c;
        EXPECT_EQ(journal_state(c), SQ_SESSION_JOURNAL_CLOSED) << c;
        EXPECT_FALSE(sq_cluster_allocator_is_allocated(allocator_, c)) << c;
        bool not_reusable = false;
        ASSERT_EQ(sq_cluster_view_test_table_flags(view_, c, 0x01, true, &not_reusable), nullptr);
        EXPECT_TRUE(not_reusable) << c;
    }
    for (uint32_t c : second)
        EXPECT_EQ(journal_state(c), SQ_SESSION_JOURNAL_OPEN) << c;
}

TEST_F(ClusterViewTest, WritingTheModifiedSetOfAViewThatModifiedNothingDoesNothing) {
    const uint32_t home = store(chunklet(61, 1000));
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    sq_cluster_cache_drop_unmodified(cache_);
    const int64_t writes = stat(SQ_STAT_CLUSTER_HEADER_WRITE_COUNT);
    const size_t entries = journal_->cluster_entries.size();
    sq_cluster_t *cluster = check_out(home);
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
    EXPECT_EQ(view_->dirty, 0);
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_HEADER_WRITE_COUNT), writes);
    EXPECT_EQ(journal_->cluster_entries.size(), entries);
}

// A cluster taken for a chunklet that never went in (the store failed first) is still
// closed by writing the modified set back: the session can open it again, as a
// delete of the BLOBs it already holds does.
TEST_F(ClusterViewTest, AClusterTakenButNeverChangedIsClosedWhenTheModifiedSetIsWritten) {
    const uint32_t home = store(chunklet(71, 1000));
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    const Bytes data = chunklet(72, 1000);
    const Bytes hash = hash_of(data);
    sq_cluster_t *cluster = nullptr;
    bool has = false;
    ASSERT_EQ(sq_cluster_view_get_store_cluster(view_, log_, hash.data(), true, &cluster, &has), nullptr);
    ASSERT_EQ(sq_cluster_get_number(cluster), home);  // the cluster filled before
    EXPECT_EQ(journal_state(home), SQ_SESSION_JOURNAL_OPEN);
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
    EXPECT_EQ(view_->dirty, 0);
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    EXPECT_TRUE(allocated().empty());
    EXPECT_NE(journal_state(home), SQ_SESSION_JOURNAL_OPEN);
    array_t *numbers = array_create(sizeof(uint32_t));
    array_append(numbers, &home);
    EXPECT_EQ(sq_session_journal_open_clusters(journal_, log_, numbers), nullptr);
    EXPECT_EQ(sq_session_journal_close_clusters(journal_, log_, numbers), nullptr);
    array_destroy(numbers);
    EXPECT_EQ(store(data), home);
}

// At capacity the set first sheds the clusters the cache has written; it doubles
// only when that frees nothing.
TEST_F(ClusterViewTest, TheModifiedSetPrunesWrittenClustersBeforeItGrows) {
    view_->modified_capacity = 2;
    auto modify = [&](uint32_t number) {
        sq_cluster_t *cluster = check_out(number);
        sq_cluster_set_integrity_tag(cluster, number);
        sq_cluster_mark_modified(cluster, 0x2);
        ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
    };
    modify(1);
    modify(2);
    ASSERT_EQ(sq_cluster_cache_flush(cache_, log_), nullptr);
    modify(3);
    EXPECT_EQ(sq_cluster_view_get_modified_count(view_), 1u);
    EXPECT_EQ(view_->modified_capacity, 2u);
    modify(4);
    modify(5);
    EXPECT_EQ(sq_cluster_view_get_modified_count(view_), 3u);
    EXPECT_EQ(view_->modified_capacity, 4u);
}

TEST_F(ClusterViewTest, StaleTableFlagsFollowTheHeaderWithADebugLine) {
    const uint32_t home = store(chunklet(41, 1000));
    ASSERT_EQ(sq_cluster_table_set_flags(table_, home, 0x10, true, SQ_CLUSTER_TABLE_QUIET), nullptr);
    sq_cluster_t *cluster = check_out(home);
    ASSERT_EQ(sq_cluster_view_correct_stale_flags(view_, log_, cluster), nullptr);
    ASSERT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
    bool set = true;
    ASSERT_EQ(sq_cluster_view_test_table_flags(view_, home, 0x10, true, &set), nullptr);
    EXPECT_FALSE(set);
    {
        std::lock_guard<std::mutex> hold(captured_.mutex);
        int lines = 0;
        for (const auto &[level, text] : captured_.lines)
            lines += level == LOG_LEVEL_DEBUG && text.find("flag \"Corrupt\" is stale (set)") != std::string::npos &&
                     text.find("7916F0E2") != std::string::npos;
        EXPECT_EQ(lines, 1);
    }
}

// Threads of one operation check clusters in concurrently; every modified one is
// written back once.
TEST_F(ClusterViewTest, ConcurrentCheckInsCollectEveryModifiedCluster) {
    constexpr uint32_t kThreads = 4, kEach = 6;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const uint32_t number = 1 + t * kEach + i;
                sq_cluster_t *cluster = nullptr;
                errstack_t *error = sq_cluster_view_check_out(view_, log_, number, 0, &cluster);
                if (error != nullptr) {
                    es_destroy(error);
                    ++failures;
                    continue;
                }
                sq_cluster_set_integrity_tag(cluster, number);
                sq_cluster_mark_modified(cluster, 0x2);
                error = sq_cluster_view_check_in(view_, log_, cluster, 0);
                if (error != nullptr) {
                    es_destroy(error);
                    ++failures;
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(sq_cluster_view_get_modified_count(view_), 1u);
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    for (uint32_t number = 1; number <= kThreads * kEach; ++number)
        EXPECT_TRUE(sq_cluster_cache_is_written(cache_, number)) << number;
}

TEST_F(ClusterViewTest, DestroyingAViewWithAllocatedClustersIsABrokenInvariant) {
    store(chunklet(51, 1000));
    EXPECT_DEATH(sq_cluster_view_destroy(view_), "Clusters are still allocated.");
}

// Compaction through the view of a cluster the view stored into: the pooled cluster's
// table is duplicated for the rewrite and the survivors keep their data.
TEST_F(ClusterViewTest, CompactingAStoredClusterKeepsItsReferencedChunklets) {
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 4; ++i)
        data.push_back(chunklet(40 + i, 1200));
    uint32_t number = 0;
    for (const Bytes &d : data)
        number = store(d);
    ASSERT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
    sq_cluster_t *cluster = check_out(number, SQ_CLUSTER_CACHE_COMPLETE);
    ASSERT_NE(cluster, nullptr);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 1, 0);
    uint64_t freed = 0;
    bool done = false;
    ASSERT_EQ(sq_cluster_view_compact(view_, log_, cluster, &freed, &done), nullptr);
    EXPECT_TRUE(done);
    EXPECT_GT(freed, 0u);
    sq_cluster_context_t *context = sq_cluster_context_create(settings_);
    for (size_t i = 0; i < data.size(); ++i) {
        const Bytes hash = hash_of(data[i]);
        const uint32_t row = sq_cluster_find_chunklet(cluster, hash.data());
        if (i == 1) {
            EXPECT_EQ(row, SQ_CLUSTER_NOT_FOUND);
            continue;
        }
        ASSERT_NE(row, SQ_CLUSTER_NOT_FOUND) << i;
        Bytes got(data[i].size() + 64);
        EXPECT_EQ(sq_cluster_get_chunklet_data(cluster, log_, context, row, got.data(), got.size()), nullptr);
        EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), got.begin())) << i;
    }
    sq_cluster_context_destroy(context);
    EXPECT_EQ(sq_cluster_view_check_in(view_, log_, cluster, SQ_CLUSTER_CACHE_WRITE_BACK), nullptr);
}

}  // namespace sq_cluster_view_test

namespace sq_cluster_view_test {

// A cluster's body is loaded whole only at the third read in a row of it: reads of a restore
// that meet one cluster again and again load it, random reads that meet the cluster before by
// chance do not.
TEST_F(ClusterViewTest, ABodyIsLoadedWholeOnlyFromTheThirdReadInARowOfItsCluster) {
    struct Case {
        uint32_t cluster;
        bool load;
    };
    const Case reads[] = {
        {5, false}, {5, false}, {5, true},  {5, true},  // a run of one cluster
        {7, false}, {5, false}, {5, false}, {7, false},  // a hop ends the run
        {7, false}, {7, true},  {9, false}, {9, false}, {9, true},
    };
    for (size_t i = 0; i < std::size(reads); ++i)
        EXPECT_EQ(sq_cluster_view_note_read(view_, reads[i].cluster), reads[i].load) << "read " << i;
}

}  // namespace sq_cluster_view_test
