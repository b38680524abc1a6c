// BLOB tree instances: where new BLOBs go, how a finished BLOB is matched against the
// instances of its tag (identical, different, colliding), find, query, find by order
// and delete.
#include <gtest/gtest.h>

#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_blob_tree_repair.h"
#include "strathom/lib/blob/blob_tree_instances_fixture.h"

namespace sq_blob_tree_instances_test {

namespace {

using tl_test::BlobTreeInstancesTest;
using tl_test::expect_error;
using tl_test::ok;

// Both iterators are held until the last choice has been checked, so each scan is still open when
// a place is picked. With no scan the choice is 0, with sub-tree 0 scanned it is 1, and with both
// scanned it falls back to 0: a scan makes a sub-tree less wanted but does not close it to new
// BLOBs.
TEST_F(BlobTreeInstancesTest, NewBlobsAvoidScannedSubTrees) {
    create_files(2);
    open();
    EXPECT_EQ(new_blob_sub_tree(), 0u);
    sq_blob_bplus_tree_iterator_t *scan0 = nullptr;
    ASSERT_TRUE(ok(sq_blob_tree_iterate_sub_tree(tree_, log_, 0, &scan0)));
    EXPECT_EQ(new_blob_sub_tree(), 1u);
    sq_blob_bplus_tree_iterator_t *scan1 = nullptr;
    ASSERT_TRUE(ok(sq_blob_tree_iterate_sub_tree(tree_, log_, 1, &scan1)));
    EXPECT_EQ(new_blob_sub_tree(), 0u);  // both scanned: the lowest
    sq_blob_bplus_tree_iterator_destroy(scan0);
    sq_blob_bplus_tree_iterator_destroy(scan1);
}

// Unlike a scan, being out of service closes a sub-tree to new BLOBs, so with both indexes damaged
// there is no fallback and the call fails.
TEST_F(BlobTreeInstancesTest, EverySubTreeOutOfServiceRefusesNewBlobs) {
    create_files(2);
    damage_index(0);
    damage_index(1);
    ASSERT_TRUE(ok(create()));
    EXPECT_TRUE(ok(sq_blob_tree_open(tree_)));  // out of service still counts as opened
    sq_blob_t *blob = nullptr;
    expect_error(sq_blob_tree_new_blob(tree_, log_, 8, false, &blob), SQ_ERROR_UNAVAILABLE,
                 {"BLOB tree out of service."});
    // A refusal leaves the out-pointer null, so there is no BLOB to destroy here.
    EXPECT_EQ(blob, nullptr);
}

// The second BLOB has the same tag, chunklet count and clusters as the first, so the store ends
// with one instance that carries two references.
TEST_F(BlobTreeInstancesTest, IdenticalInstanceGainsAReference) {
    create_files(1);
    open();
    store(make_blob(0xA1, 3, 10));
    // Read after the first store, so the later comparison covers the second store alone and shows
    // that it had no net effect on the statistic.
    const int64_t blobs = sq_statistics_get(statistics_, SQ_STAT_DATA_BLOBS);
    store(make_blob(0xA1, 3, 10));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 1u);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_DATA_BLOBS), blobs);  // the new record went again
    sq_blob_t *found = find(0xA1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(sq_blob_get_reference_count(found), 2u);
    EXPECT_EQ(sq_blob_get_chunklet_reference_count(found), 2u);
    sq_blob_destroy(found);
    EXPECT_EQ(query(0xA1).references, 2u);
}

// Three chunklets against four under one tag give different lengths, which cannot be the same
// content. The store must report this instead of adding a second instance.
TEST_F(BlobTreeInstancesTest, OtherLengthUnderOneTagIsAHashCollision) {
    create_files(1);
    open();
    store(make_blob(0xA2, 3, 10));
    sq_blob_t *blob = make_blob(0xA2, 4, 10);
    expect_error(sq_blob_tree_store_blob(tree_, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_),
                 SQ_ERROR_HASH_COLLISION, {"BLOB hash collision."});
    // The refused BLOB is still the caller's, so the test destroys it itself.
    sq_blob_destroy(blob);
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_BLOB_HASH_COLLISION_COUNT), 1);
    // The collision must leave the tree as it was: one instance with one reference.
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 1u);
    EXPECT_EQ(query(0xA2).references, 1u);
}

struct ExamineCase {
    // Value of the setting: a positive number is how many instances are compared, 0 compares none,
    // and -1 sets no limit.
    int64_t limit;
    uint64_t instances_after;  // after a fourth store identical to the first
};

class BlobTreeExamineTest : public BlobTreeInstancesTest, public ::testing::WithParamInterface<ExamineCase> {};

// Three instances with other chunklets, then one identical to the oldest: with the
// limit at 2 the oldest is never reached, with 0 nothing is examined.
TEST_P(BlobTreeExamineTest, LimitDecidesHowManyInstancesAreCompared) {
    const ExamineCase c = GetParam();
    create_files(1);
    open();
    sq_settings_set_integer(settings_, SQ_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE, c.limit);
    // The first clusters are 10, 20 and 30. Tag and length agree, so these are no collisions, but
    // the chunklet lists differ and each store adds an instance.
    for (uint32_t i = 0; i < 3; ++i)
        store(make_blob(0xA3, 3, 10 + 10 * i));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 3u);
    // Matches the instance stored first (cluster 10), which is the last one reached because the
    // comparison starts at the newest.
    store(make_blob(0xA3, 3, 10));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), c.instances_after);
    // The sum over the instances is 4 in each case: 2 + 1 + 1 when the oldest one was shared, 1 +
    // 1 + 1 + 1 when a fourth was added.
    EXPECT_EQ(query(0xA3).references, 4u);
}

// Limit 2 compares clusters 30 and 20 and stops before 10, so a fourth instance appears. Limit 0
// compares nothing, with the same result. Limit -1 gets as far as 10 and shares it, which leaves
// three.
INSTANTIATE_TEST_SUITE_P(Limits, BlobTreeExamineTest,
                         ::testing::Values(ExamineCase{2, 4}, ExamineCase{0, 4}, ExamineCase{-1, 3}));

TEST_F(BlobTreeInstancesTest, ReferencesRequiredInstanceIsNotShared) {
    create_files(1);
    open();
    sq_blob_t *first = make_blob(0xA4, 2, 10);
    // Set before the store, so the flag is already on the instance when the second BLOB is matched
    // against it. Apart from this flag the two BLOBs are identical and would end as one instance.
    sq_blob_set_flag(first, log_, SQ_BLOB_FLAG_REFERENCES_REQUIRED, true);
    store(first);
    store(make_blob(0xA4, 2, 10));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 2u);
    EXPECT_TRUE(captured_.contains("Tag exists in the BLOB tree, but no BLOB with a matching chunklet list was found."));
}

// The flagged BLOB is stored last, so a find that simply took the newest instance would return
// cluster 20 and fail here.
TEST_F(BlobTreeInstancesTest, FindPrefersTheInstanceNotPossiblyCorrupt) {
    create_files(1);
    open();
    store(make_blob(0xA5, 2, 10));
    sq_blob_t *newer = make_blob(0xA5, 2, 20);
    sq_blob_set_flag(newer, log_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    store(newer);
    ASSERT_EQ(sq_blob_tree_get_blob_count(tree_), 2u);
    // Starts as true so that the check below proves the find wrote false into it.
    bool mismatch = true;
    sq_blob_t *found = nullptr;
    ASSERT_TRUE(ok(sq_blob_tree_find_blob(tree_, tag(0xA5).data(), SQ_BLOB_LOCK_READ, false, SQ_BLOB_FIND_COMPLETE, log_,
                                          &mismatch, &found)));
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(mismatch);
    EXPECT_FALSE(sq_blob_test_flag(found, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_EQ(first_cluster(found), 10u);
    sq_blob_destroy(found);
    // Wanting the flag finds the newer one.
    ASSERT_TRUE(ok(sq_blob_tree_find_blob(tree_, tag(0xA5).data(), SQ_BLOB_LOCK_UNLOCKED, true, SQ_BLOB_FIND_COMPLETE,
                                          log_, &mismatch, &found)));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(first_cluster(found), 20u);
    sq_blob_destroy(found);
}

// Cluster statistics are reported for a tag when its instances have them. The second BLOB is
// stored without any, so the query falls back to zeros instead of giving the first one's range (10
// to 11) for the whole tag.
TEST_F(BlobTreeInstancesTest, QueryWithoutClusterStatisticsOnOneInstanceReportsNone) {
    create_files(1);
    open();
    sq_blob_t *first = make_blob(0xA6, 2, 10);
    sq_blob_set_cluster_statistics(first, log_, 2, 10, 11);
    store(first);
    sq_blob_tree_query_t q = query(0xA6);
    EXPECT_EQ(q.unique_clusters, 2u);
    EXPECT_EQ(q.lowest_cluster, 10u);
    EXPECT_EQ(q.highest_cluster, 11u);
    store(make_blob(0xA6, 2, 20));
    q = query(0xA6);
    EXPECT_TRUE(q.exists);
    // References are added up over the instances (1 + 1), while the length is that of one BLOB:
    // 200, not 400.
    EXPECT_EQ(q.references, 2u);
    EXPECT_EQ(q.length, 200u);
    EXPECT_EQ(q.unique_clusters, 0u);
    EXPECT_EQ(q.lowest_cluster, 0u);
    EXPECT_EQ(q.highest_cluster, 0u);
    EXPECT_FALSE(query(0xEE).exists);
    // Two queries of 0xA6 and one of 0xEE: a query that finds nothing is counted too.
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_OP_QUERY_BLOB_COUNT), 3);
}

// The store order tells instances of one tag apart. The test collects the orders by iterating over
// the headers, then opens each instance again by its order.
TEST_F(BlobTreeInstancesTest, FindByOrderReopensThatInstance) {
    create_files(1);
    open();
    store(make_blob(0xA7, 2, 10));
    store(make_blob(0xA7, 2, 20));
    sq_blob_iterator_t *it = sq_blob_tree_iterate_tag(tree_, tag(0xA7).data(), SQ_BLOB_LOCK_UNLOCKED,
                                                      SQ_BLOB_ITERATOR_FORWARD);
    std::vector<uint64_t> orders;
    for (;;) {
        sq_blob_header_t *header = nullptr;
        uint64_t order = 0;
        ASSERT_TRUE(ok(sq_blob_iterator_next_header(it, log_, &header, &order)));
        // A null header without an error marks the end of the iteration. Each header returned
        // before that belongs to the caller.
        if (header == nullptr)
            break;
        orders.push_back(order);
        sq_blob_header_destroy(header);
    }
    sq_blob_iterator_destroy(it);
    ASSERT_EQ(orders.size(), 2u);
    for (uint64_t order : orders) {
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_tree_find_blob_by_order(tree_, tag(0xA7).data(), order, 0, SQ_BLOB_LOCK_READ, log_, &blob)));
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(static_cast<uint64_t>(sq_blob_get_store_order(blob)), order);
        sq_blob_destroy(blob);
    }
    sq_blob_t *blob = nullptr;
    // Order 1 belongs to neither instance. The miss comes back as an error, not as success with a
    // null BLOB.
    errstack_t *error = sq_blob_tree_find_blob_by_order(tree_, tag(0xA7).data(), 1, 0, SQ_BLOB_LOCK_READ, log_, &blob);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
}

// The BLOB goes into sub-tree 0, the first choice for new BLOBs, yet the delete is refused while
// sub-tree 1 is out. One missing sub-tree is enough to block deletes.
TEST_F(BlobTreeInstancesTest, DeleteRemovesTheInstanceAndIsRefusedWhileDegraded) {
    create_files(2);
    open();
    store(make_blob(0xA8, 2, 10));
    sq_blob_t *found = find(0xA8, SQ_BLOB_LOCK_DELETE);
    ASSERT_NE(found, nullptr);
    sq_blob_tree_queue_repair(tree_, 1, log_);  // sub-tree 1 leaves service (no work queue)
    expect_error(sq_blob_tree_delete_blob(tree_, found, log_), SQ_ERROR_UNAVAILABLE, {"BLOB tree out of service."});
    // Puts sub-tree 1 back into service by hand, as no repair job will do it. The count of
    // available sub-trees is changed with the tree mutex held.
    tl_mutex_lock(tree_->mutex);
    sq_blob_tree_available_increment(tree_, 1);
    tl_mutex_unlock(tree_->mutex);
    // The same handle works after the refusal, so a failed delete neither closes the BLOB nor uses
    // it up.
    EXPECT_TRUE(ok(sq_blob_tree_delete_blob(tree_, found, log_)));
    sq_blob_destroy(found);
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 0u);
    EXPECT_EQ(find(0xA8), nullptr);
}

TEST_F(BlobTreeInstancesTest, RepairedSubTreeTakesNewBlobsAgain) {
    create_files(2);
    damage_index(0);
    // The queue has to run before the tree is opened, because opening is what finds the damage and
    // registers the repair job.
    start_work_queue();
    open();
    ASSERT_TRUE(wait_repairs());
    // Were sub-tree 0 still out of service, the choice would be 1.
    EXPECT_EQ(new_blob_sub_tree(), 0u);
}

class BlobTreeSequenceTagTest : public BlobTreeInstancesTest {
    bool sequence_tags() const override { return true; }
};

// The second BLOB is identical to the first, which without sequence tags would just add a
// reference. Here a tag may be used once, so the match is an error and the caller keeps the BLOB.
TEST_F(BlobTreeSequenceTagTest, AnyInstanceUnderTheTagIsATagCollision) {
    create_files(1);
    open();
    store(make_blob(0xA9, 2, 10));
    sq_blob_t *blob = make_blob(0xA9, 2, 10);
    expect_error(sq_blob_tree_store_blob(tree_, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_), SQ_ERROR_STORE_INTERNAL,
                 {"BLOB tag collision."});
    sq_blob_destroy(blob);
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 1u);
}

}  // namespace

}  // namespace sq_blob_tree_instances_test
