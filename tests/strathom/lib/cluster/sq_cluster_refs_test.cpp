// Reference counts of cluster rows: tenure, suspect marking and their statistics.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "cluster_rows_fixture.h"
#include "support/assert_capture.h"

namespace sq_cluster_refs_test {

using namespace cluster_rows;

namespace {

// Adds a reader for the statistics_ object that these tests hand to the count functions. Its
// values are running totals, so an expectation late in a test includes the effect of the steps
// before it.
class ClusterRefsTest : public RowsTest {
protected:
    // Signed, because a row that leaves a counter standing at zero takes it below zero, to values
    // such as -1 and -500.
    int64_t stat(int32_t id) { return sq_statistics_get(statistics_, id); }
};

// Counted apart from the warning about a single row: the tests expect this one once for the whole
// store, however many clusters meet an impossible decrement.
constexpr const char *kUntrusted = "Cluster chunklet reference counts are now untrusted.";

TEST_F(ClusterRefsTest, TenureCeilingIsSticky) {
    // A threshold of 10 brings the ceiling within reach of small numbers: 8 + 5 would be 13, but
    // the count is held at 10.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, 10);
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    // The chunklet has 100 bytes but its row is entered with 300, and it is the 300 that the
    // tenure bytes follow.
    add(cluster, chunklet(1, 100, false), 8, 0, 300);
    sq_cluster_mark_unmodified(cluster);

    EXPECT_EQ(sq_cluster_increment_reference_count(cluster, statistics_, log_, 0, 5), 10u);
    EXPECT_EQ(stat(SQ_STAT_TENURE_CHUNKLETS), 1);
    EXPECT_EQ(stat(SQ_STAT_TENURE_BYTES), 300);
    EXPECT_EQ(sq_cluster_get_modified(cluster), SQ_CLUSTER_MODIFIED_HEADER);

    // Cleared again so that the check further down shows that changes to a row at the ceiling do
    // not touch the cluster at all.
    sq_cluster_mark_unmodified(cluster);
    EXPECT_EQ(sq_cluster_increment_reference_count(cluster, statistics_, log_, 0, 1), 10u);
    // Taking 7 from 10 would give 3, but a count at the ceiling no longer tells how many
    // references exist, so decrements leave it alone.
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, cluster, statistics_, 0, 7, nullptr, nullptr), 10u);
    // Starts as true so that the false expected below must have been written by the call.
    bool suspect = true;
    // 70 is more than the 10 recorded, yet at the ceiling this is no sign of a wrong count, so the
    // row is not suspect.
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, cluster, statistics_, 0, 70, nullptr, &suspect), 10u);
    EXPECT_FALSE(suspect);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 0), 10u);
    EXPECT_FALSE(sq_cluster_is_modified(cluster));
    EXPECT_EQ(stat(SQ_STAT_TENURE_CHUNKLETS), 1);

    // Setting below the ceiling leaves tenure again.
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 4);
    // The row takes its 1 chunklet and 300 bytes back out of the tenure totals when an explicit
    // set lowers the count.
    EXPECT_EQ(stat(SQ_STAT_TENURE_CHUNKLETS), 0);
    EXPECT_EQ(stat(SQ_STAT_TENURE_BYTES), 0);
}

TEST_F(ClusterRefsTest, IncrementsCapAtTheThresholdAlsoOnOverflow) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(2, 100, false), 0xFFFFFFF0u);
    // The true sum is 0x100000010, which would wrap to 0x10 in 32 bits and make a heavily used row
    // look nearly free. The increment must notice the overflow and stop at the ceiling.
    EXPECT_EQ(sq_cluster_increment_reference_count(cluster, nullptr, nullptr, 0, 0x20), 0xFFFFFFFFu);
    // One more from the ceiling would wrap to 0, which means unreferenced.
    EXPECT_EQ(sq_cluster_increment_reference_count(cluster, nullptr, nullptr, 0, 1), 0xFFFFFFFFu);
    EXPECT_EQ(stored_count(cluster, 0), 0xFFFFFFFFu);
}

TEST_F(ClusterRefsTest, DecrementBelowZeroMarksTheClusterSuspectOnce) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    // Row 0 will be decremented too far, row 1 is unreferenced from the start and row 2 stays in
    // use, so the tallies below can tell the three situations apart.
    add(cluster, chunklet(3, 100, false), 2);
    add(cluster, chunklet(4, 120, false), 0);
    add(cluster, chunklet(5, 140, false), 6);
    sq_cluster_mark_unmodified(cluster);
    ASSERT_EQ(sq_cluster_get_unreferenced_count(cluster), 1u);

    bool suspect = false;
    // 2 - 3 is clamped to 0 instead of wrapping to a huge count, and the caller learns of it
    // through the suspect flag.
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, cluster, statistics_, 0, 3, nullptr, &suspect), 0u);
    EXPECT_TRUE(suspect);
    // One impossible decrement discredits the counts of the whole cluster, so rows 1 and 2 are
    // flagged although their own counts were not touched.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_NE(row(cluster, i).flags & SQ_CHUNKLET_FLAG_SUSPECT, 0u) << i;
    // This mark lives in the states shared by the clusters, not in the cluster, which is why a
    // second cluster can find it already set.
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1u);
    EXPECT_EQ(warned("Cluster 9 contains a chunklet with hash "), 1);
    EXPECT_EQ(warned("whose reference count was too low. Reference count was 2, decrement was 3. Flagged as suspect."),
              1);
    EXPECT_EQ(warned(kUntrusted), 1);
    EXPECT_EQ(sq_cluster_get_modified(cluster), SQ_CLUSTER_MODIFIED_HEADER);
    // Both unreferenced rows now sit in the suspect tally.
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    // The rows move between tallies when they are flagged: row 0, now at zero, and row 1 are both
    // gone from the tally read with true. Row 2 still has 6 references and belongs to neither.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(table, true), 0u);
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_count(table, false), 2u);
    // Lengths are those of the stored elements, each with a 4-byte header before its data: 100 + 4
    // and 120 + 4.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(table, false), 104u + 124u);

    // Another cluster's impossible decrement warns about its row but not the store again.
    sq_cluster_t *other = new_cluster(true, 10);
    add(other, chunklet(6, 100, false), 1);
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, other, statistics_, 0, 5, nullptr, &suspect), 0u);
    EXPECT_TRUE(suspect);
    EXPECT_EQ(warned("Cluster 10 contains a chunklet with hash "), 1);
    EXPECT_EQ(warned(kUntrusted), 1);
}

TEST_F(ClusterRefsTest, AlreadySuspectRowDoesNotMarkTheOthers) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(7, 100, false), 1);
    add(cluster, chunklet(8, 100, false), 1);
    // Flagging row 0 beforehand makes the decrement below a repeated finding. It still clamps 1 -
    // 2 to 0 and reports suspect, but it must not spread the flag to row 1 or raise the state and
    // warning for the store.
    sq_cluster_set_chunklet_flags(cluster, 0, SQ_CHUNKLET_FLAG_SUSPECT, true);
    bool suspect = false;
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, cluster, nullptr, 0, 2, nullptr, &suspect), 0u);
    EXPECT_TRUE(suspect);
    EXPECT_EQ(row(cluster, 1).flags & SQ_CHUNKLET_FLAG_SUSPECT, 0u);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0u);
    EXPECT_EQ(warned(kUntrusted), 0);
}

TEST_F(ClusterRefsTest, DyingAndResurrectedChunkletsMoveTheStatistics) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(9, 200, false), 1, SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED | SQ_CHUNKLET_FLAG_BUDGET_LIMITED,
        500);
    // Starting values that leave room to go down: the dying row takes out 1 chunklet and its 500
    // input bytes, giving 4 and 4500.
    sq_statistics_set(statistics_, nullptr, SQ_STAT_DATA_CHUNKLETS, 5);
    sq_statistics_set(statistics_, nullptr, SQ_STAT_DATA_BYTES, 5000);

    sq_operation_statistics_t operation;
    sq_operation_statistics_init(&operation);
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, cluster, statistics_, 0, 1, &operation, nullptr), 0u);
    EXPECT_EQ(sq_cluster_get_unreferenced_count(cluster), 1u);
    // 200 bytes of data and the 4-byte element header.
    EXPECT_EQ(sq_cluster_chunklets_get_unreferenced_length(sq_cluster_get_chunklets(cluster), true), 204u);
    EXPECT_EQ(stat(SQ_STAT_DELETED_CHUNKLETS), 1);
    // Deleted bytes use the stored size of 204, while the data bytes below use the input size of
    // 500. Mixing the two would make the totals drift.
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), 204);
    EXPECT_EQ(stat(SQ_STAT_DATA_CHUNKLETS), 4);
    EXPECT_EQ(stat(SQ_STAT_DATA_BYTES), 4500);
    EXPECT_EQ(operation.valid, 1u);
    EXPECT_EQ(operation.input_bytes, 0u);
    EXPECT_EQ(operation.unique_bytes_before_compression, 204u);
    // Equal to the size before compression because the row is plain.
    EXPECT_EQ(operation.unique_bytes_after_compression, 204u);
    EXPECT_EQ(stat(SQ_STAT_RESURRECTED_CHUNKLETS), 0);
    // Both flags given to add() have counters of their own, and a dying row leaves each with 1
    // chunklet and 500 bytes.
    EXPECT_EQ(stat(SQ_STAT_DUPLICATE_CHUNKLETS), -1);
    EXPECT_EQ(stat(SQ_STAT_DUPLICATE_BYTES), -500);
    EXPECT_EQ(stat(SQ_STAT_BUDGET_LIMITED_CHUNKLETS), -1);
    EXPECT_EQ(stat(SQ_STAT_BUDGET_LIMITED_BYTES), -500);
    EXPECT_EQ(stat(SQ_STAT_SERIALISED_PRE_DATA_BYTES), -204);
    EXPECT_EQ(stat(SQ_STAT_SERIALISED_POST_DATA_BYTES), -204);
    EXPECT_EQ(warned(""), 0);

    // Leaving zero undoes each of the changes above. The row counts as 1 resurrected chunklet
    // although it gains 2 references, and the deleted totals go back to 0.
    EXPECT_EQ(sq_cluster_increment_reference_count(cluster, statistics_, log_, 0, 2), 2u);
    EXPECT_EQ(stat(SQ_STAT_RESURRECTED_CHUNKLETS), 1);
    EXPECT_EQ(stat(SQ_STAT_DELETED_CHUNKLETS), 0);
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), 0);
    EXPECT_EQ(stat(SQ_STAT_DATA_CHUNKLETS), 5);
    EXPECT_EQ(stat(SQ_STAT_DATA_BYTES), 5000);
    EXPECT_EQ(stat(SQ_STAT_DUPLICATE_CHUNKLETS), 0);
    EXPECT_EQ(stat(SQ_STAT_DUPLICATE_BYTES), 0);
    EXPECT_EQ(stat(SQ_STAT_BUDGET_LIMITED_BYTES), 0);
    EXPECT_EQ(stat(SQ_STAT_SERIALISED_POST_DATA_BYTES), 0);
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_CHUNKLETS), 0);
    EXPECT_EQ(sq_cluster_get_unreferenced_count(cluster), 0u);
}

TEST_F(ClusterRefsTest, CompressedRowDyingCountsItsCompression) {
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(10, 3000, true), 1);
    // Taken before the count changes. The compressed size depends on the compressor, so the
    // expectations use the entry's own length.
    const auto entry = row(cluster, 0);
    ASSERT_NE(entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED, 0u);
    // Setting the count to 0 must book the death of the row just as a decrement to 0 does.
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 0);
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_CHUNKLETS), -1);
    // Compression input includes the element header: 3000 + 4.
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_INPUT_BYTES), -3004);
    EXPECT_EQ(stat(SQ_STAT_COMPRESS_OUTPUT_BYTES), -int64_t(entry.serialised_length));
    EXPECT_EQ(stat(SQ_STAT_DELETED_BYTES), entry.serialised_length);
}

TEST_F(ClusterRefsTest, SettingTheSameCountChangesNothing) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(11, 100, false), 3);
    sq_cluster_mark_unmodified(cluster);
    // Drops whatever the setup has booked, so that a dirty mark afterwards could come from the set
    // call alone.
    sq_statistics_clear(statistics_);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 0, 3);
    EXPECT_FALSE(sq_cluster_is_modified(cluster));
    EXPECT_FALSE(sq_statistics_is_dirty(statistics_));

    sq_operation_statistics_t operation;
    sq_operation_statistics_init(&operation);
    // A decrement of 0 still fills in the operation as valid, with nothing in it, and leaves the
    // cluster unmodified.
    EXPECT_EQ(sq_cluster_decrement_reference_count(log_, cluster, statistics_, 0, 0, &operation, nullptr), 3u);
    EXPECT_EQ(operation.valid, 1u);
    EXPECT_EQ(operation.unique_bytes_before_compression, 0u);
    EXPECT_FALSE(sq_cluster_is_modified(cluster));

    // Without statistics or log the count still moves.
    EXPECT_EQ(sq_cluster_decrement_reference_count(nullptr, cluster, nullptr, 0, 1, nullptr, nullptr), 2u);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 0), 2u);
    EXPECT_TRUE(sq_cluster_is_modified(cluster));
}

TEST_F(ClusterRefsTest, HeaderFormsWorkWithoutTheBody) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(12, 100, false), 1);
    sq_cluster_header_t *header = sq_cluster_get_header(cluster);
    // The header forms run on the same counts as the cluster forms: 1 + 4 = 5, then set to 9, then
    // 9 - 2 = 7, which is read back through the cluster.
    EXPECT_EQ(sq_cluster_header_increment_reference_count(header, nullptr, nullptr, 0, 4), 5u);
    sq_cluster_header_set_reference_count(header, nullptr, nullptr, 0, 9);
    EXPECT_EQ(sq_cluster_header_decrement_reference_count(nullptr, header, nullptr, 0, 2, nullptr, nullptr), 7u);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 0), 7u);
}

TEST_F(ClusterRefsTest, OverrideIsReadButWritesReachTheArray) {
    set_compression(0);
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(13, 100, false), 4);
    sq_cluster_chunklets_set_reference_override(sq_cluster_get_chunklets(cluster), 5);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 0), 5u);
    // The increment starts from the overridden 5, not from the stored 4, and writes 6 to the
    // array. Readers go on seeing 5 while the override is in place.
    EXPECT_EQ(sq_cluster_increment_reference_count(cluster, nullptr, nullptr, 0, 1), 6u);
    EXPECT_EQ(stored_count(cluster, 0), 6u);
    EXPECT_EQ(sq_cluster_get_reference_count(cluster, 0), 5u);
}

TEST_F(ClusterRefsTest, RowOutOfRangeIsAnAssertion) {
    sq_cluster_t *cluster = new_cluster();
    add(cluster, chunklet(14, 100, false), 1);
    // With one row the valid number is 0, so 1 is the first number out of range.
    EXPECT_ASSERTION(sq_cluster_get_reference_count(cluster, 1),
                     "Chunklet number (1) must be less than the number of chunklets (1).");
    EXPECT_ASSERTION(sq_cluster_increment_reference_count(cluster, nullptr, nullptr, 3, 1),
                     "Chunklet number (3) must be less than the number of chunklets (1).");
}

}  // namespace

}  // namespace sq_cluster_refs_test
