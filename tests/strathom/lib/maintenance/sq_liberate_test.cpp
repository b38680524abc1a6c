// Liberate on a real store without reference counts: holds of chunklets that no BLOB
// uses any more are cleared (and their space compacted unless skipped), everything a
// live or half-stored BLOB uses is kept, batches follow LiberateClusterCount, bad
// cluster lists and counted stores are refused, and a cancel in the filter phase
// changes nothing. The property test liberates while other threads store and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "blob/sq_delete.h"
#include "cluster/sq_cluster.h"
#include "engine/sq_access.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_strathom.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_chunklet_filter.h"
#include "maintenance/sq_liberate.h"
#include "strathom/lib/blob/parsed_store_fixture.h"
#include "support/file_bytes.h"
#include "threads/tl_mutex.h"

namespace sq_liberate_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

// Owns the array handed to liberate and destroys it when the scope ends, also when a failing
// ASSERT leaves the test early. Numbers go in as given, unchecked and unsorted, so a test can pass
// repeats or zero. Copying is deleted because two owners would destroy the same array twice.
struct ClusterList {
    explicit ClusterList(const std::vector<uint32_t> &numbers) : array(array_create(sizeof(uint32_t))) {
        for (uint32_t n : numbers)
            array_append(array, &n);
    }
    ~ClusterList() { array_destroy(array); }
    ClusterList(const ClusterList &) = delete;
    ClusterList &operator=(const ClusterList &) = delete;
    array_t *array;
};

// Each test starts with an open store whose reference counting is off and an operation begun on
// transaction_. The helpers work on that transaction unless they are given another one.
class LiberateTest : public tl_test::ParsedStoreTest {
protected:
    void SetUp() override {
        ParsedStoreTest::SetUp();
        // This has to come before create_and_open: the store makes its chunklet filter when
        // counting is off, and CountedStoreTest, which leaves the setting alone, finds none.
        sq_settings_set_integer(settings_, SQ_SETTINGS_REFERENCE_COUNTING, 0);
        create_and_open();
        begin();
    }
    // Changes the settings of the store that is already open, while settings_ in SetUp is what the
    // store is created from.
    void set(uint64_t number, int64_t value) {
        sq_settings_set_integer(sq_strathom_get_settings(store_), number, value);
    }
    // Deletes the BLOB on transaction_ by default. A thread passes its own transaction, since the
    // main thread may be running liberate on transaction_ meanwhile. The tag value is destroyed
    // after the call whether the delete worked or not, and the error goes back to the caller.
    errstack_t *remove(const Bytes &blob_tag, sq_transaction *transaction = nullptr) {
        sq_blob_tag_t *value = sq_blob_tag_create(blob_tag.data(), blob_tag.size());
        const sq_delete_request_t request{value, 0, 1, 1};
        errstack_t *error =
            sq_delete_blob_all(transaction != nullptr ? transaction : transaction_, log_, &request, nullptr);
        sq_blob_tag_destroy(value);
        return error;
    }
    // Starts and finishes one run in a single call. A null pointer passes no list, which the tests
    // use to cover the whole store; a vector, even an empty one, is passed as a list. Tests that
    // need progress or a cancel drive sq_liberate_start and sq_liberate_finish themselves.
    errstack_t *liberate(const std::vector<uint32_t> *clusters = nullptr, bool skip_compaction = false) {
        if (clusters == nullptr)
            return sq_liberate_run(transaction_, log_, nullptr, nullptr, skip_compaction);
        // The list has to outlive the run, which holds here because sq_liberate_run returns only
        // when the run is over.
        ClusterList list(*clusters);
        return sq_liberate_run(transaction_, log_, nullptr, list.array, skip_compaction);
    }
    uint32_t highest() { return sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_)); }
    // The cluster of each chunklet of the stored BLOB, in order.
    std::vector<uint32_t> clusters_of(const Bytes &blob_tag) {
        std::vector<uint32_t> out;
        for (const tl_test::StoredRecord &r : records(blob_tag))
            out.push_back(r.cluster);
        return out;
    }
    // Borrowed from the store, so it must not be kept across a close or reopen.
    sq_chunklet_filter_t *filter() { return sq_strathom_get_chunklet_filter(store_); }
};

TEST_F(LiberateTest, TheStoreKeepsAFilterSizedForOneBatchOfFullClusters) {
    ASSERT_NE(filter(), nullptr);
    // Capacity counts clusters, not chunklets: it equals the batch size, and the next check gives
    // the chunklets for each of them.
    EXPECT_EQ(filter()->capacity,
              static_cast<uint64_t>(sq_strathom_get_setting(store_, SQ_SETTINGS_LIBERATE_CLUSTER_COUNT)));
    EXPECT_EQ(filter()->chunklets_per_cluster,
              sq_cluster_max_chunklets(sq_strathom_get_settings(store_), sq_strathom_get_states(store_)));
    EXPECT_EQ(sq_chunklet_filter_get_memory(filter()), 0u);  // nothing until a batch needs it
}

// Uses the parent fixture directly, because LiberateTest would switch counting off before the
// store is created.
class CountedStoreTest : public tl_test::ParsedStoreTest {};

TEST_F(CountedStoreTest, AStoreWithReferenceCountsHasNoFilter) {
    create_and_open();
    EXPECT_EQ(sq_strathom_get_chunklet_filter(store_), nullptr);
}

TEST_F(LiberateTest, ChunkletsOfDeletedBlobsLoseTheirHoldsAndLiveBlobsKeepTheirs) {
    const std::vector<Bytes> gone = chunklets(1, 60);
    std::vector<Bytes> kept = chunklets(2, 40);
    kept.push_back(gone[5]);  // shared with the deleted BLOB
    store_blob(gone, tag(1));
    store_blob(kept, tag(2));
    // Clusters are noted before the delete, since the later row checks need a cluster and a hash
    // for each chunklet and the tag no longer leads to them.
    const std::vector<uint32_t> gone_clusters = clusters_of(tag(1));
    const std::vector<uint32_t> kept_clusters = clusters_of(tag(2));
    ASSERT_TRUE(ok(remove(tag(1))));
    // Without reference counts a delete releases nothing.
    EXPECT_EQ(row(gone_clusters[0], gone[0]).references, 1u);

    ASSERT_TRUE(ok(liberate(nullptr, true)));
    for (size_t i = 0; i < gone.size(); ++i) {
        const tl_test::RowState state = row(gone_clusters[i], gone[i]);
        EXPECT_TRUE(state.present) << i;  // compaction skipped
        // Only gone[5] keeps its hold, because the live BLOB lists it as its last chunklet. It was
        // stored by two BLOBs and is still expected at 1; the other 59 drop to 0.
        EXPECT_EQ(state.references, i == 5 ? 1u : 0u) << i;
    }
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(row(kept_clusters[i], kept[i]).references, 1u) << i;
    EXPECT_GT(stat(SQ_STAT_LIBERATE_BLOBS_PROCESSED), 0);
    EXPECT_GT(stat(SQ_STAT_LIBERATE_CLUSTERS_MODIFIED), 0);

    // With compaction the space goes; the live BLOB reads back unchanged.
    ASSERT_TRUE(ok(liberate()));
    // The run before this one already cleared the holds, so this run has to compact rows that were
    // at zero when it began. The test asks only that some of the 59 go, not how many, and leaves
    // out index 5 because it is still in use.
    uint32_t dropped = 0;
    for (size_t i = 0; i < gone.size(); ++i)
        if (i != 5 && !row(gone_clusters[i], gone[i]).present)
            ++dropped;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(read_back(tag(2)), join(kept));
    // The second read goes through a freshly opened store, so it proves what was written to disk
    // and not just what was in memory.
    reopen_store();
    EXPECT_EQ(read_back(tag(2)), join(kept));
}

TEST_F(LiberateTest, AClusterNoBlobUsesLosesEveryHoldAndWithSkipIsNotCompacted) {
    const std::vector<Bytes> gone = chunklets(3, 100);  // more than one cluster
    store_blob(gone, tag(1));
    store_blob(chunklets(4, 10), tag(2));
    const std::vector<uint32_t> clusters = clusters_of(tag(1));
    const uint32_t only_gone = clusters.front();  // filled by the first BLOB alone
    // The two BLOBs may meet in the cluster where the first one ends, so the first cluster is
    // picked and checked not to be where the second BLOB starts. Otherwise some of its holds would
    // rightly stay.
    ASSERT_NE(only_gone, clusters_of(tag(2)).front());
    ASSERT_TRUE(ok(remove(tag(1))));
    const std::vector<uint32_t> list{only_gone};
    ASSERT_TRUE(ok(liberate(&list, true)));
    for (size_t i = 0; i < gone.size(); ++i) {
        // The deleted BLOB spans several clusters and only the listed one is expected to change,
        // so its chunklets elsewhere are passed over here.
        if (clusters[i] != only_gone)
            continue;
        const tl_test::RowState state = row(only_gone, gone[i]);
        EXPECT_TRUE(state.present) << i;
        EXPECT_EQ(state.references, 0u) << i;
    }
    // Clusters outside the list were not touched.
    EXPECT_EQ(row(clusters.back(), gone.back()).references, 1u);
}

TEST_F(LiberateTest, BatchesFollowTheClusterCount) {
    for (uint8_t i = 0; i < 6; ++i)
        store_blob(chunklets(10 + i, 60), tag(i + 1));
    // The list below names clusters 1 to 5, and a number above the highest cluster would make the
    // start fail instead of testing the batches.
    ASSERT_GE(highest(), 5u);
    set(SQ_SETTINGS_LIBERATE_CLUSTER_COUNT, 2);
    // Out of order on purpose: a list need not be sorted to be accepted.
    const std::vector<uint32_t> numbers{5, 1, 4, 2, 3};
    ClusterList list(numbers);
    sq_liberate_t *l = sq_liberate_create();
    ASSERT_TRUE(ok(sq_liberate_start(l, transaction_, log_, nullptr, list.array, false)));
    EXPECT_TRUE(ok(sq_liberate_finish(l)));
    sq_liberate_status_t status{};
    // Progress is read after finish, when the numbers are final, and before destroy, which ends
    // the handle.
    sq_liberate_get_progress(l, &status);
    sq_liberate_destroy(l);
    EXPECT_EQ(status.state, SQ_LIBERATE_IDLE);
    EXPECT_EQ(status.clusters_per_batch, 2u);
    EXPECT_EQ(status.clusters_total, 5u);
    EXPECT_EQ(status.clusters_done, 5u);
    // Five clusters at two per batch give batches of 2, 2 and 1, so the count rounds up to 3.
    EXPECT_EQ(status.batches, 3u);
    EXPECT_EQ(status.blobs_in_store, 6u);
    // Each BLOB counts once for the run: six BLOBs and three batches give 6, not 18.
    EXPECT_EQ(status.blobs_added, 6u);
    for (const char *text : {"Verify holds array [1,3]", "Verify holds array [2,3]", "Verify holds array [3,3]"})
        EXPECT_TRUE(captured_.contains(text)) << text;
    EXPECT_FALSE(captured_.contains("Verify holds array [4,3]"));
    for (uint8_t i = 0; i < 6; ++i)
        EXPECT_EQ(read_back(tag(i + 1)), join(chunklets(10 + i, 60))) << int(i);
}

// 250 clusters of one chunklet each (filled directly, no BLOB uses them), listed
// in a shuffled order and liberated 100 at a time: three batches, every hold cleared.
TEST_F(LiberateTest, A250ClusterListRunsInThreeBatchesOf100) {
    // The clusters are filled through a transaction of their own, which is finished before
    // liberate starts on transaction_.
    sq_transaction *filler = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &filler)));
    ASSERT_TRUE(ok(sq_transaction_begin_operation(filler, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(filler);
    std::vector<uint32_t> numbers;
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 250; ++i) {
        // A different first argument for each chunklet gives different bytes and so a different
        // hash, which row() later needs to find each one.
        data.push_back(tl_test::chunklet(7000 + i, 300));
        const Bytes h = tl_test::hash_of(store_, data.back());
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        ASSERT_TRUE(ok(sq_cluster_view_get_store_cluster(view, log_, h.data(), false, &cluster, &has)));
        ASSERT_TRUE(sq_cluster_add_stored(cluster, nullptr, 0, data.back().data(), 300, 300, h.data(), 0, 1, log_));
        numbers.push_back(sq_cluster_get_number(cluster));
        ASSERT_TRUE(ok(sq_cluster_view_release_cluster(view, log_, cluster)));
    }
    // Modified clusters are written while the operation is still open; only then is it ended and
    // the transaction finished.
    ASSERT_TRUE(ok(sq_cluster_view_write_modified(view, log_)));
    sq_transaction_end_operation(filler);
    ASSERT_TRUE(ok(sq_transaction_finish(filler, log_)));
    const std::vector<uint32_t> filled = numbers;  // cluster of data[i]
    // The fixed seed gives the same shuffled order on each run, so a failure can be repeated. The
    // unshuffled copy above still matches data[i] by index.
    std::mt19937 random(250);
    std::shuffle(numbers.begin(), numbers.end(), random);

    set(SQ_SETTINGS_LIBERATE_CLUSTER_COUNT, 100);
    ClusterList list(numbers);
    sq_liberate_t *l = sq_liberate_create();
    ASSERT_TRUE(ok(sq_liberate_start(l, transaction_, log_, nullptr, list.array, true)));
    EXPECT_TRUE(ok(sq_liberate_finish(l)));
    sq_liberate_status_t status{};
    sq_liberate_get_progress(l, &status);
    sq_liberate_destroy(l);
    EXPECT_EQ(status.batches, 3u);
    EXPECT_EQ(status.clusters_total, 250u);
    EXPECT_EQ(status.clusters_done, 250u);
    // The three lines must each appear exactly once, and their sizes 100, 100 and 50 add up to the
    // 250 listed clusters.
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Verify holds array [1,3]: 100 clusters."), 1u);
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Verify holds array [2,3]: 100 clusters."), 1u);
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Verify holds array [3,3]: 50 clusters."), 1u);
    // No BLOB uses any of them: every hold went, and (compaction skipped) every row stayed.
    for (uint32_t i = 0; i < 250; ++i) {
        const tl_test::RowState state = row(filled[i], data[i]);
        EXPECT_TRUE(state.present) << i;
        EXPECT_EQ(state.references, 0u) << i;
    }
}

TEST_F(LiberateTest, ClusterListsWithRepeatsZeroOrUnknownNumbersAreRefusedBeforeTheRun) {
    store_blob(chunklets(20, 10), tag(1));
    const uint32_t top = highest();
    // Valid numbers run from 1 to the highest cluster. The last list starts with a good number, so
    // a check of the first entry alone would not catch it.
    const std::vector<std::vector<uint32_t>> bad{{1, 1}, {0}, {top + 1}, {1, top + 1}};
    sq_liberate_t *l = sq_liberate_create();
    // One handle serves all the bad lists and then the good one, which shows that a refused start
    // leaves it ready for another.
    for (const std::vector<uint32_t> &numbers : bad) {
        ClusterList list(numbers);
        errstack_t *error = sq_liberate_start(l, transaction_, log_, nullptr, list.array, false);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
        es_destroy(error);
        // The refusal must leave no operation begun on the transaction, or the next start would
        // find it in use.
        EXPECT_FALSE(sq_transaction_in_operation(transaction_));
    }
    // Still idle: a good list runs.
    ClusterList good({top});
    ASSERT_TRUE(ok(sq_liberate_start(l, transaction_, log_, nullptr, good.array, false)));
    EXPECT_TRUE(ok(sq_liberate_finish(l)));
    sq_liberate_destroy(l);
}

TEST_F(LiberateTest, AStoreWithReferenceCountsIsRefused) {
    set(SQ_SETTINGS_REFERENCE_COUNTING, 1);
    // The store was opened with counting off and so has its filter. The refusal therefore has to
    // come from the setting as it stands when the run starts, not from a missing filter.
    errstack_t *error = liberate();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
    es_destroy(error);
    set(SQ_SETTINGS_REFERENCE_COUNTING, 0);
}

TEST_F(LiberateTest, ACancelInTheFilterPhaseChangesNoHold) {
    const std::vector<Bytes> gone = chunklets(30, 40);
    store_blob(gone, tag(1));
    const std::vector<uint32_t> clusters = clusters_of(tag(1));
    ASSERT_TRUE(ok(remove(tag(1))));
    // The rebuild waits for the partial BLOB list after it made the new map: the
    // cancel lands inside the filter phase.
    tl_mutex_lock(filter()->partial_mutex);
    sq_liberate_t *l = sq_liberate_create();
    ASSERT_TRUE(ok(sq_liberate_start(l, transaction_, log_, nullptr, nullptr, false)));
    sq_liberate_status_t status{};
    // Waits until the run reports its batches, so that the cancel cannot arrive before the run is
    // under way.
    do {
        std::this_thread::yield();
        sq_liberate_get_progress(l, &status);
    } while (status.batches == 0);
    // Cancel comes before the unlock, or the run could get through the filter phase first. Finish
    // comes after the unlock, or it would wait for a run that is itself waiting for this mutex.
    sq_liberate_cancel(l);
    tl_mutex_unlock(filter()->partial_mutex);
    errstack_t *error = sq_liberate_finish(l);
    sq_liberate_destroy(l);
    tl_test::expect_error(error, SQ_ERROR_CANCELLED, {"Liberate cancelled by user."});
    for (size_t i = 0; i < gone.size(); ++i)
        EXPECT_EQ(row(clusters[i], gone[i]).references, 1u) << i;
}

TEST_F(LiberateTest, ABlobBeingStoredKeepsWhatItRecordedSoFar) {
    const std::vector<Bytes> old = chunklets(40, 20);
    store_blob(old, tag(1));
    ASSERT_TRUE(ok(remove(tag(1))));
    // A second transaction stores a BLOB that shares chunklets with the deleted one
    // and has new ones; liberate runs before it finishes.
    sq_transaction *writer = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &writer)));
    sq_parsed_store_t *ps = nullptr;
    const sq_store_options_t o = options();
    ASSERT_TRUE(ok(sq_store_parsed_start(writer, &o, log_, &ps)));
    // The first ten chunklets are ones whose only finished BLOB is deleted, so for now nothing but
    // the partial BLOB list protects them. The ten new ones have never belonged to a finished
    // BLOB.
    std::vector<Bytes> parts(old.begin(), old.begin() + 10);
    const std::vector<Bytes> fresh = chunklets(41, 10);
    parts.insert(parts.end(), fresh.begin(), fresh.end());
    for (const Bytes &data : parts) {
        sq_parsed_chunklet c = parsed(data);
        ASSERT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
    }
    ASSERT_TRUE(ok(sq_store_parsed_flush(ps, log_)));  // gives its clusters back
    EXPECT_EQ(sq_chunklet_filter_get_partial_count(filter()), 1u);
    // Runs while the BLOB has no tag in the store yet. If its recorded chunklets were not counted
    // as used, they could be compacted away and the finished BLOB would not read back.
    ASSERT_TRUE(ok(liberate()));
    ASSERT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(2).data())));
    sq_store_parsed_destroy(ps, log_);
    EXPECT_EQ(sq_chunklet_filter_get_partial_count(filter()), 0u);
    ASSERT_TRUE(ok(sq_transaction_finish(writer, log_)));
    EXPECT_EQ(read_back(tag(2)), join(parts));
    // The partial entry is gone by now, so this second run has to find the same chunklets through
    // the stored BLOB itself.
    ASSERT_TRUE(ok(liberate()));
    EXPECT_EQ(read_back(tag(2)), join(parts));
}

// A BLOB whose chunklet list fails its checksum may use any chunklet: the pass ends
// with the corruption before a hold changes, and the run returns it.
TEST_F(LiberateTest, ACorruptBlobEndsThePassWithoutChangingAHold) {
    const std::vector<Bytes> gone = chunklets(50, 30);
    const std::vector<Bytes> live = chunklets(51, 30);
    store_blob(gone, tag(1));
    store_blob(live, tag(2));
    const std::vector<uint32_t> clusters = clusters_of(tag(1));
    ASSERT_TRUE(ok(remove(tag(1))));
    // The hash is taken while the store is open, as hash_of needs it, and then serves to find the
    // place in the files after the close.
    const Bytes marker = tl_test::hash_of(store_, live[3]);
    end_transaction();
    close(true);
    // Spoil the live BLOB's list where its fourth chunklet's hash is kept.
    ASSERT_TRUE(tl_test::damage_after(root_ + "blobs", marker, 4, 8));
    ASSERT_TRUE(ok(open()));
    begin();
    errstack_t *error = liberate();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    for (size_t i = 0; i < gone.size(); ++i)
        EXPECT_EQ(row(clusters[i], gone[i]).references, 1u) << i;
}

// Liberate runs over and over while other threads store BLOBs (sharing chunklets)
// and delete some of them: afterwards every BLOB whose store completed and that was
// not deleted reads back byte-identical, also after a final liberate that compacts.
// TL_PROPERTY_SEEDS sets the number of seeds (2 by default).
TEST_F(LiberateTest, LiberateWhileStoringAndDeletingKeepsEveryLiveBlob) {
    const char *text = std::getenv("TL_PROPERTY_SEEDS");
    // Without the variable two seeds run; a value of 0 runs none.
    const uint32_t seeds = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : 2;
    set(SQ_SETTINGS_LIBERATE_CLUSTER_COUNT, 3);
    // Tags and the live map carry on from seed to seed, 24 tags each, so BLOBs left by seed 1 must
    // also survive the liberate runs of seed 2.
    uint8_t next_tag = 1;
    std::map<uint8_t, Bytes> live;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        const std::vector<Bytes> pool = chunklets(1000 + seed, 120);
        std::mutex mutex;
        // Tags are handed out before the threads start, so the writers only read this vector and
        // need no lock for it.
        std::vector<uint8_t> tags;
        constexpr int kWriters = 3;
        constexpr int kBlobs = 8;
        for (int w = 0; w < kWriters; ++w)
            for (int b = 0; b < kBlobs; ++b)
                tags.push_back(next_tag++);
        std::vector<std::thread> writers;
        std::atomic<int> running{kWriters};
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                // Each writer has its own generator, for example 2 * 31 + 1 = 63 for writer 1 of
                // seed 2. Its choices repeat from run to run, but how the threads interleave does
                // not.
                std::mt19937 random(seed * 31 + static_cast<uint32_t>(w));
                sq_transaction *transaction = nullptr;
                // Checks in the thread are EXPECT, not ASSERT: an ASSERT would return from the
                // lambda before running is lowered, and the main loop would never end.
                EXPECT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
                std::vector<uint8_t> mine;
                for (int b = 0; b < kBlobs; ++b) {
                    // Each writer takes its own stretch of eight tags: writer 2 at b = 3 uses
                    // index 19, which is tag 20 in seed 1.
                    const uint8_t t = tags[static_cast<size_t>(w * kBlobs + b)];
                    std::vector<Bytes> parts;
                    // About half the twelve chunklets come from the shared pool, so writers and
                    // deleted BLOBs overlap. The others are unique to the BLOB: seed 1, tag 20, i
                    // = 3 gives 102003, and i stays below 100, so tags do not collide.
                    for (int i = 0; i < 12; ++i)
                        parts.push_back(random() % 2 == 0 ? pool[random() % pool.size()]
                                                          : tl_test::chunklet(seed * 100000 + t * 100u + i, 1200));
                    sq_store_options_t o = options();
                    sq_parsed_store_t *ps = nullptr;
                    EXPECT_TRUE(ok(sq_store_parsed_start(transaction, &o, log_, &ps)));
                    for (const Bytes &data : parts) {
                        sq_parsed_chunklet c = parsed(data);
                        EXPECT_TRUE(ok(sq_store_parsed_data(ps, log_, &c)));
                    }
                    EXPECT_TRUE(ok(sq_store_parsed_finish(ps, log_, tag(t).data())));
                    sq_store_parsed_destroy(ps, log_);
                    {
                        // The BLOB is expected to survive only from here, after its store has
                        // finished. The lock is for the other writers; the main thread reads the
                        // map after joining them.
                        std::lock_guard<std::mutex> hold(mutex);
                        live[t] = join(parts);
                    }
                    mine.push_back(t);
                    if (mine.size() > 2 && random() % 3 == 0) {
                        // The modulus leaves out the last entry, so the BLOB just stored is never
                        // the victim: with three entries the index is 0 or 1.
                        const uint8_t victim = mine[random() % (mine.size() - 1)];
                        mine.erase(std::find(mine.begin(), mine.end(), victim));
                        EXPECT_TRUE(ok(remove(tag(victim), transaction)));
                        std::lock_guard<std::mutex> hold(mutex);
                        live.erase(victim);
                    }
                }
                EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
                // Lowered after the transaction is finished, so the main loop keeps liberating for
                // as long as any writer still has work open.
                --running;
            });
        }
        // Liberate overlaps the writers here on the fixture's own transaction. Small batches of
        // three clusters give stores and deletes many points at which to fall between them.
        while (running.load() > 0)
            EXPECT_TRUE(ok(liberate()));
        for (std::thread &t : writers)
            t.join();
        // With all writers joined, this pass sees a quiet store, and the comparison that follows
        // needs no lock.
        EXPECT_TRUE(ok(liberate()));
        for (const auto &[t, data] : live)
            EXPECT_EQ(read_back(tag(t)), data) << int(t);
    }
    // All seeds are checked once more from a reopened store, so the result has to hold on disk
    // too.
    reopen_store();
    for (const auto &[t, data] : live)
        EXPECT_EQ(read_back(tag(t)), data) << int(t);
}

}  // namespace

}  // namespace sq_liberate_test
