// The chunklet matcher over a real cluster cache and chunklet index: full-hash faults,
// collisions, repair of corrupt entries and of rows whose data compaction removed,
// budget refusals, stale index entries, copy modes and the lock order between cycles
// and clusters.
#include "index/sq_chunklet_matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "blob/sq_blob_budget.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "containers/array.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_sort_chunklet.h"
#include "retrieve_fixture.h"

namespace sq_chunklet_matcher_test {

namespace {

using retrieve_fixture::Bytes;
using tl_test::ok;

// Sets up one cluster holding two chunklets, the first of which (data_, hash_) is the usual
// target. Tests put an index entry in place with index_pair, run the matcher, and then inspect the
// result, the row flags or the stale list. lock_ connects these steps: the matcher leaves the
// cycle locked in it, and the stale entries are read from it afterwards.
class ChunkletMatcherTest : public retrieve_fixture::RetrieveTest {
protected:
    void SetUp() override {
        RetrieveTest::SetUp();
        candidates_ = array_create(sizeof(uint32_t));
        data_ = chunklet(31, 3000);
        hash_ = hash_of(data_);
        number_ = store_all({data_, chunklet(32, 3000)}).front();
    }
    void TearDown() override {
        // A test that never locks leaves lock_ zeroed, so the magic is compared before the lock is
        // queried. A cycle still held is released here, while the store and its index exist, ahead
        // of the base teardown.
        if (lock_.magic1 == SQ_CYCLE_LOCK_MAGIC1 && sq_cycle_lock_is_locked(&lock_))
            sq_index_unlock_cycle(store_->index, log_, &lock_);
        array_destroy(candidates_);
        RetrieveTest::TearDown();
    }
    void index_pair(const Bytes &hash, uint32_t cluster) {
        // A separate lock, released before returning, keeps lock_ free for the match that follows.
        // The matcher has to lock the same cycle itself.
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(store_->index, log_, hash.data(), &lock)));
        EXPECT_TRUE(ok(sq_index_insert(store_->index, log_, &lock, cluster, hash.data())));
        sq_index_unlock_cycle(store_->index, log_, &lock);
    }
    // Match by parsed chunklet through the index (and `more` sources); the cluster
    // returned is checked in again.
    sq_chunklet_match_result_t match(const sq_parsed_chunklet &chunklet, uint32_t more = 0,
                                     sq_blob_budget_t *budget = nullptr, sq_cluster_t *in = nullptr) {
        // The cluster argument works in both directions. A cluster passed as `in` is handed over
        // to the matcher, and what comes back is the matching cluster or null. The caller must
        // therefore not check `in` in again.
        sq_cluster_t *cluster = in;
        sq_chunklet_match_result_t result{};
        EXPECT_TRUE(ok(sq_chunklet_matcher_match_parsed(store_, view_, log_, budget, candidates_, &chunklet, false,
                                                        SQ_MATCH_SOURCE_INDEX | more, &lock_, &cluster, &result)));
        EXPECT_EQ(result.found, cluster != nullptr);
        if (cluster != nullptr) {
            // The number is read before the check-in, since the cluster no longer belongs to this
            // thread afterwards.
            returned_ = sq_cluster_get_number(cluster);
            check_in(cluster);
        }
        return result;
    }
    uint32_t flags_of(const Bytes &hash) {
        sq_cluster_t *cluster = check_out(number_);
        sq_cluster_chunklet_entry_t entry{};
        // The hash must be present in the cluster: the row found is used without a check. The
        // flags are copied into a local entry, so they can be returned after the check-in.
        sq_cluster_get_chunklet(cluster, sq_cluster_find_chunklet(cluster, hash.data()), &entry);
        check_in(cluster);
        return entry.flags;
    }
    void set_flag(const Bytes &hash, uint32_t flag) {
        sq_cluster_t *cluster = check_out(number_);
        sq_cluster_set_chunklet_flags(cluster, sq_cluster_find_chunklet(cluster, hash.data()), flag, true);
        check_in(cluster);
    }
    size_t stale_count() {
        array_t *stale = sq_cycle_lock_get_stale_entries(&lock_);
        // A null array means that nothing was recorded, which counts as zero stale entries.
        return stale == nullptr ? 0 : array_get_length(stale);
    }

    array_t *candidates_ = nullptr;
    Bytes data_;
    Bytes hash_;
    uint32_t number_ = 0;
    uint32_t returned_ = 0;
    sq_cycle_lock_t lock_{};
};

}  // namespace

TEST_F(ChunkletMatcherTest, TheIndexedCopyMatchesAndComesBackCheckedOut) {
    open_index(2);
    index_pair(hash_, number_);
    const sq_chunklet_match_result_t result = match(parsed(data_, hash_));
    EXPECT_TRUE(result.found);
    EXPECT_EQ(returned_, number_);
    EXPECT_GE(result.entry, 0);
    EXPECT_TRUE(sq_cycle_lock_is_locked(&lock_));  // left to the caller
}

TEST_F(ChunkletMatcherTest, EqualPartialHashButOtherFullHashIsAHeaderFaultNotAStaleEntry) {
    open_index(2);
    Bytes other = hash_;
    // Changing the last byte alone keeps the partial hash equal, so the cluster still looks like a
    // candidate and the difference shows up when full hashes are compared. That is counted as a
    // header fault; the index entry itself is not blamed.
    other.back() ^= 0x5A;
    index_pair(other, number_);
    const int64_t faults = stat(SQ_STAT_CLUSTER_HEADER_FAULT_COUNT);
    const sq_chunklet_match_result_t result = match(parsed(data_, other));
    EXPECT_FALSE(result.found);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_HEADER_FAULT_COUNT), faults + 1);
    EXPECT_EQ(stale_count(), 0u);
}

TEST_F(ChunkletMatcherTest, EqualHashOtherLengthIsACollisionMarkedOnTheEntry) {
    open_index(2);
    index_pair(hash_, number_);
    // The hash belongs to the 3000-byte chunklet, but the parsed one claims 1000 bytes. The index
    // and the full hash both agree, which leaves the length as the sole evidence of a collision.
    const Bytes shorter(data_.begin(), data_.begin() + 1000);
    const int64_t collisions = stat(SQ_STAT_CHUNKLET_HASH_COLLISION_COUNT);
    const sq_chunklet_match_result_t result = match(parsed(shorter, hash_));
    EXPECT_FALSE(result.found);
    EXPECT_TRUE(result.collision);
    EXPECT_EQ(stat(SQ_STAT_CHUNKLET_HASH_COLLISION_COUNT), collisions + 1);
    // The mark lands on the stored row, so the collision remains visible after this match has
    // ended.
    EXPECT_NE(flags_of(hash_) & SQ_CHUNKLET_FLAG_STORE_1, 0u);
    EXPECT_TRUE(captured_.contains("Chunklet hash collision detected by chunklet length check."));
}

TEST_F(ChunkletMatcherTest, ACorruptEntryOfTheSameLengthIsRepairedFromTheParsedData) {
    open_index(2);
    index_pair(hash_, number_);
    set_flag(hash_, SQ_CHUNKLET_FLAG_CORRUPT);
    // The parsed chunklet carries the same hash and length as the damaged row, so its data can
    // replace the row's. The match then succeeds instead of treating the chunklet as missing.
    const sq_chunklet_match_result_t result = match(parsed(data_, hash_));
    EXPECT_TRUE(result.found);
    EXPECT_EQ(flags_of(hash_) & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
}

TEST_F(ChunkletMatcherTest, ARefusedDeepLookupIsUnavailableAndCounted) {
    open_index(0);  // Disk mode: the quick lookup cannot decide
    // This budget refuses the deep index lookup. Since the quick lookup cannot decide either, the
    // matcher has no answer, and `unavailable` distinguishes that from a chunklet known to be
    // absent.
    sq_blob_budget_t *budget = sq_blob_budget_create(1 << 20, 0, 0, SQ_BLOB_BUDGET_MASK_ALL);
    const int64_t denied = stat(SQ_STAT_BUDGET_DENIED_INDEX_LOOKUP);
    const sq_chunklet_match_result_t result = match(parsed(data_, hash_), SQ_MATCH_SOURCE_DEEP, budget);
    EXPECT_FALSE(result.found);
    EXPECT_TRUE(result.unavailable);
    EXPECT_EQ(stat(SQ_STAT_BUDGET_DENIED_INDEX_LOOKUP), denied + 1);
    sq_blob_budget_destroy(budget);
}

TEST_F(ChunkletMatcherTest, AnIndexEntryNamingAClusterWithoutTheChunkletIsRecordedStale) {
    open_index(2);
    const Bytes absent_data = chunklet(77, 3000);
    const Bytes absent = hash_of(absent_data);
    // The chunklet was never stored, yet the index now says that number_ holds it. The matcher
    // follows the entry, finds no such row and notes the pair of hash and cluster in lock_.
    index_pair(absent, number_);
    const int64_t followed = stat(SQ_STAT_STALE_ENTRIES_FOLLOWED);
    const sq_chunklet_match_result_t result = match(parsed(absent_data, absent));
    EXPECT_FALSE(result.found);
    EXPECT_EQ(stale_count(), 1u);
    EXPECT_TRUE(sq_cycle_lock_has_stale(&lock_, absent.data(), number_));
    EXPECT_EQ(stat(SQ_STAT_STALE_ENTRIES_FOLLOWED), followed + 1);
}

TEST_F(ChunkletMatcherTest, MatchByHashWithoutLengthTrustsTheHashAndSkipsCopies) {
    open_index(2);
    index_pair(hash_, number_);
    sq_cluster_t *cluster = nullptr;
    sq_chunklet_match_result_t result{};
    // A length of 0 means that none is known, so no length check takes place and the hash alone
    // decides. The later call passes 3000 and fails because of the copy flag, not the length.
    ASSERT_TRUE(ok(sq_chunklet_matcher_match_hash(store_, view_, log_, nullptr, candidates_, hash_.data(), 0,
                                                  SQ_MATCH_SOURCES_STORE, false, &cluster, &result)));
    EXPECT_TRUE(result.found);
    ASSERT_NE(cluster, nullptr);
    check_in(cluster);
    // The pointer is cleared after the check-in because the next call would otherwise take it for
    // a cluster still held by the caller.
    cluster = nullptr;
    set_flag(hash_, SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED);  // a copy: never matched by the store path
    ASSERT_TRUE(ok(sq_chunklet_matcher_match_hash(store_, view_, log_, nullptr, candidates_, hash_.data(), 3000,
                                                  SQ_MATCH_SOURCES_STORE, false, &cluster, &result)));
    EXPECT_FALSE(result.found);
    EXPECT_EQ(cluster, nullptr);
    // ... but found by the copy lookup of delete.
    ASSERT_TRUE(ok(sq_index_lock_cycle(store_->index, log_, hash_.data(), &lock_)));
    ASSERT_TRUE(ok(sq_chunklet_matcher_find_copy(store_, view_, log_, nullptr, 0, hash_.data(), &lock_, &cluster,
                                                 &result)));
    EXPECT_TRUE(result.found);
    ASSERT_NE(cluster, nullptr);
    check_in(cluster);
    bool references = false;
    // This asks what the index says, not what kind of row it leads to, so the answer stays true
    // although the row is now a copy. It needs the cycle lock taken above for find_copy, which
    // TearDown releases.
    ASSERT_TRUE(ok(sq_chunklet_matcher_index_references_cluster(store_, view_, log_, number_, hash_.data(), &lock_,
                                                                &references)));
    EXPECT_TRUE(references);
}

// The copy modes: the store path (never copies) finds only an original, the copy
// lookup (copies only) only a copy, whichever the row is.
TEST_F(ChunkletMatcherTest, CopyModesFindOnlyTheirKindOfRow) {
    open_index(2);
    index_pair(hash_, number_);
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "original");
        sq_cluster_t *row = check_out(number_);
        // The last argument sets or clears the flag, so the same row is an original in the first
        // round and a copy in the second. Its hash, data and index entry stay as they were.
        sq_cluster_set_chunklet_flags(row, sq_cluster_find_chunklet(row, hash_.data()),
                                      SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED, copy);
        check_in(row);
        EXPECT_EQ((flags_of(hash_) & SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED) != 0, copy);
        sq_cluster_t *cluster = nullptr;
        sq_chunklet_match_result_t never{};
        ASSERT_TRUE(ok(sq_chunklet_matcher_match_hash(store_, view_, log_, nullptr, candidates_, hash_.data(), 3000,
                                                      SQ_MATCH_SOURCES_STORE, false, &cluster, &never)));
        EXPECT_EQ(never.found, !copy);
        EXPECT_EQ(cluster != nullptr, !copy);
        if (cluster != nullptr) check_in(cluster);
        cluster = nullptr;
        sq_chunklet_match_result_t only{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(store_->index, log_, hash_.data(), &lock_)));
        ASSERT_TRUE(ok(sq_chunklet_matcher_find_copy(store_, view_, log_, nullptr, 0, hash_.data(), &lock_, &cluster,
                                                     &only)));
        // The cycle is released inside the loop because the next round locks it again through the
        // same lock_.
        sq_index_unlock_cycle(store_->index, log_, &lock_);
        EXPECT_EQ(only.found, copy);
        EXPECT_EQ(cluster != nullptr, copy);
        if (cluster != nullptr) check_in(cluster);
    }
}

// A row whose data compaction removed (a data placeholder) is repaired from the
// parsed chunklet at the body's end: after compacting the cluster when only dead data
// stands in the way, not at all when the live data leaves no room.
TEST_F(ChunkletMatcherTest, APlaceholderIsRepairedAfterCompactionAndNotWithoutRoom) {
    for (const uint32_t filler_references : {0u, 1u}) {
        SCOPED_TRACE(filler_references);
        const Bytes lost = chunklet(40 + filler_references, 3000);
        const Bytes lost_hash = hash_of(lost);
        const sq_parsed_chunklet from = parsed(lost, lost_hash);
        const uint32_t number = store_all({chunklet(50 + filler_references, 3000)}).front();
        sq_cluster_t *cluster = check_out(number);
        ASSERT_NE(cluster, nullptr);
        // Fill the body up with rows of `filler_references` references.
        for (uint32_t seed = 100 * (filler_references + 1); sq_cluster_get_free_bytes(cluster) >= 3004; ++seed) {
            const Bytes filler = chunklet(seed, 3000);
            ASSERT_TRUE(sq_cluster_add_stored(cluster, nullptr, SQ_CLUSTER_OWN_COMPRESSION, filler.data(), 3000, 3000,
                                              hash_of(filler).data(), 0x100, filler_references, nullptr));
        }
        // The placeholder is added once the body is full. It records the length and hash of the
        // lost chunklet without its bytes, which gives the repair a row to fill.
        ASSERT_TRUE(sq_cluster_add_data_placeholder(cluster, log_, 3000, lost_hash.data(), false, 1));
        int32_t entry = static_cast<int32_t>(sq_cluster_find_chunklet(cluster, lost_hash.data()));
        // Fillers with 0 references are dead data that compaction can drop, so room appears
        // afterwards. With 1 reference they are live and have to stay, so there is no room either
        // way.
        EXPECT_EQ(sq_cluster_check_room(cluster, static_cast<uint32_t>(entry), 3004),
                  filler_references == 0 ? SQ_CLUSTER_ROOM_AFTER_COMPACTION : SQ_CLUSTER_ROOM_NONE);
        bool repaired = false;
        // Lack of room is not an error: the call succeeds and reports the outcome through
        // `repaired`. `entry` is passed by pointer because compaction can change row numbers.
        ASSERT_TRUE(ok(sq_chunklet_matcher_repair_chunklet(view_, cluster, log_, &entry, &from, &repaired)));
        EXPECT_EQ(repaired, filler_references == 0);
        if (repaired) {
            ASSERT_GE(entry, 0);
            // A fresh lookup confirms that `entry` names the right row after the repair. Reading
            // the data through it then proves that the bytes came back, not just the row's flags.
            EXPECT_EQ(static_cast<uint32_t>(entry), sq_cluster_find_chunklet(cluster, lost_hash.data()));
            Bytes got(3000);
            ASSERT_TRUE(ok(sq_cluster_get_chunklet_data(cluster, log_, nullptr, static_cast<uint32_t>(entry),
                                                        got.data(), got.size())));
            EXPECT_EQ(got, lost);
        } else {
            EXPECT_TRUE(captured_.contains("Cluster body does not have enough space."));
            // A refused repair leaves the placeholder under the same row number, so `entry`
            // remains valid for the caller.
            EXPECT_EQ(sq_cluster_find_chunklet(cluster, lost_hash.data()), static_cast<uint32_t>(entry));
        }
        check_in(cluster);
    }
}

// Builds the two halves of a deadlock. The other thread holds the cycle and wants the cluster,
// while the matcher starts with the cluster and needs the cycle. The matcher must give up the
// cluster before it waits. The other thread can then take it, return it and release the cycle,
// after which the matcher fetches the cluster again and still finds the chunklet.
TEST_F(ChunkletMatcherTest, NeverWaitsForACycleLockWhileHoldingACluster) {
    open_index(2);
    index_pair(hash_, number_);
    sq_cluster_t *mine = check_out(number_);
    std::atomic<bool> locked{false};
    std::atomic<bool> freed{false};
    std::thread other([&] {
        // Holds the cycle, then wants the cluster the matcher holds.
        sq_cycle_lock_t held{};
        EXPECT_EQ(sq_index_lock_cycle(store_->index, nullptr, hash_.data(), &held), nullptr);
        locked = true;
        // Up to thirty seconds for the matcher to let the cluster go.
        for (int i = 0; i < 3000 && !freed; ++i) {
            sq_cluster_t *cluster = nullptr;
            // Polling without waiting keeps a wrong lock order from hanging the test. After 3000
            // tries with 10 ms pauses the thread gives up and releases the cycle, so the matcher
            // can finish and `freed` reports the failure.
            errstack_t *error = sq_cluster_cache_check_out(cache_, nullptr, number_, SQ_CLUSTER_CACHE_NO_WAIT, &cluster);
            if (error != nullptr)
                es_destroy(error);
            if (cluster != nullptr) {
                freed = true;
                EXPECT_EQ(sq_cluster_cache_check_in(cache_, nullptr, cluster, 0), nullptr);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        sq_index_unlock_cycle(store_->index, nullptr, &held);
    });
    // The match may start once the cycle is really held. If it started earlier, the matcher could
    // take the cycle unopposed and the conflict would never arise.
    while (!locked)
        std::this_thread::yield();
    // `mine` passes to the matcher here, so there is no check-in for it in this test.
    const sq_chunklet_match_result_t result = match(parsed(data_, hash_), 0, nullptr, mine);
    other.join();
    EXPECT_TRUE(freed) << "the matcher held the cluster for 30 s while it waited for the cycle";
    EXPECT_TRUE(result.found);
}

TEST(SortChunkletTest, BatchesAndOrders) {
    // The batch is limited by memory or by the count, whichever is smaller. 1048576 bytes for
    // 32768 records comes to 32 bytes each; ten records fit whole, and 63 bytes have room for one.
    EXPECT_EQ(sq_sort_chunklet_batch_size(100000, 1048576), 32768u);
    EXPECT_EQ(sq_sort_chunklet_batch_size(10, 1048576), 10u);
    EXPECT_EQ(sq_sort_chunklet_batch_size(10, 63), 1u);
    array_t *records = array_create(sizeof(sq_sort_chunklet_t));
    const uint32_t slots[4] = {5, 2, 5, 2};
    for (uint32_t i = 0; i < 4; ++i) {
        sq_sort_chunklet_t record{};
        // The four records get clusters 10, 9, 8, 7 and positions 3, 2, 1, 0 with slots 5, 2, 5,
        // 2. Input order thus disagrees with the sorted orders checked below.
        sq_sort_chunklet_init(&record, 10 - i, 100 + i, slots[i], 3 - i);
        record.order_key = i;
        array_append(records, &record);
    }
    auto position = [&](uwide i) { return static_cast<sq_sort_chunklet_t *>(array_get(records, i))->position; };
    sq_sort_chunklets_by_slot_position(records);
    // Slot 2 comes first with positions 0 and 2, then slot 5 with 1 and 3. Sorting by position
    // alone would give 0, 1, 2, 3.
    EXPECT_EQ((std::vector<uint64_t>{position(0), position(1), position(2), position(3)}),
              (std::vector<uint64_t>{0, 2, 1, 3}));
    sq_sort_chunklets_by_position(records);
    EXPECT_EQ(position(0), 0u);
    sq_sort_chunklets_by_order_key_descending(records);
    EXPECT_EQ(static_cast<sq_sort_chunklet_t *>(array_get(records, 0))->order_key, 3u);
    sq_sort_chunklets_by_slot_cluster_hash(records);
    // Within slot 2 the clusters are 9 and 7, so the record with cluster 7 leads.
    EXPECT_EQ(static_cast<sq_sort_chunklet_t *>(array_get(records, 0))->cluster, 7u);
    array_destroy(records);
}

TEST(SortChunkletDeathTest, AnArrayOfAnotherElementSizeAsserts) {
    // The array is empty, so the assertion must come from the element size and not from a record.
    // The death happens in a child process, which is why the array is still destroyed here.
    array_t *records = array_create(16);
    EXPECT_DEATH(sq_sort_chunklets_by_position(records), "Invalid array size.");
    array_destroy(records);
}

}  // namespace sq_chunklet_matcher_test
