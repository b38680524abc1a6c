/*
 * Exercises the conversion between operation names and mask bits, and then the budget that grants
 * or refuses the operations in its mask. The budget tests work through pairs of allow and charge
 * calls: allow just answers, charge spends, and added bytes raise the allowance window by window.
 * Cluster writes follow a separate path, in which a noted cluster stays writable. Misuse is caught
 * as assertions, while bad text or mask values come back as error stacks.
 */
#include "blob/sq_blob_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errstack.h"
#include "support/assert_capture.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace sq_blob_budget_test {

namespace {

// The conversion returns a rope that the caller owns, so its text is copied into a string before
// the rope is destroyed.
std::string text_of(uint64_t mask) {
    rope_t *rope = sq_blob_budget_mask_to_text(mask);
    std::string out = rope_get_string(rope);
    rope_destroy(rope);
    return out;
}

}  // namespace

TEST(BlobBudgetMaskTest, TextAndMaskConvert) {
    if (!es_is_initialised()) es_initialise();
    // Starting at 99, a value no conversion here produces, shows that the call really writes the
    // mask. The two names give 1 + 4 = 5.
    uint64_t mask = 99;
    ASSERT_TRUE(tl_test::ok(sq_blob_budget_text_to_mask("ClusterHeaderReads,IndexBucketReads", &mask)));
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(text_of(5), "ClusterHeaderReads,IndexBucketReads");
    ASSERT_TRUE(tl_test::ok(sq_blob_budget_text_to_mask("disabled", &mask)));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(text_of(0), "Disabled");
    // Empty items between commas are skipped and case is ignored, so this text gives just bit 2.
    ASSERT_TRUE(tl_test::ok(sq_blob_budget_text_to_mask(",clusterheaderwrites,,", &mask)));
    EXPECT_EQ(mask, 2u);
    tl_test::expect_error(sq_blob_budget_text_to_mask("IndexBucketReads,Seeks", &mask), SQ_ERROR_BAD_SETTING,
                          {"\"Seeks\" is not the name of an operation which can be budgeted."});
    // The first name was valid, yet the mask keeps its 2 from the call before: a failed conversion
    // stores no partial result.
    EXPECT_EQ(mask, 2u);
    EXPECT_TRUE(tl_test::ok(sq_blob_budget_check_mask(7)));
    tl_test::expect_error(sq_blob_budget_check_mask(8), SQ_ERROR_BAD_SETTING,
                          {"The BLOB budget mask has invalid bits set."});
    EXPECT_ASSERTION(rope_destroy(sq_blob_budget_mask_to_text(8)), "Invalid BLOB budget mask.");
}

namespace {

constexpr uint64_t kMiB = 1048576;

// Header reads allowed in a row before the first refusal.
int reads_until_refused(sq_blob_budget_t *budget) {
    int n = 0;
    // Charging comes after allow has agreed, as allow by itself spends nothing. The cap of 1000
    // ends the loop for a budget that never refuses.
    while (sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_READS) && n < 1000) {
        sq_blob_budget_charge(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_READS);
        ++n;
    }
    return n;
}

}  // namespace

TEST(BlobBudgetTest, ReadsGrowWithWindows) {
    sq_blob_budget_t *budget = sq_blob_budget_create(kMiB, 10, SQ_BLOB_BUDGET_UNLIMITED, 1);
    EXPECT_EQ(reads_until_refused(budget), 10);
    sq_blob_budget_add_bytes(budget, kMiB);  // the total reaches the first window only
    EXPECT_FALSE(sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_READS));
    // The window count rounds up: 1048576 bytes are still one window, and 1048577 bytes start the
    // second, which brings ten more reads.
    sq_blob_budget_add_bytes(budget, 1);
    EXPECT_EQ(reads_until_refused(budget), 10);
    // Operation 2 is not in the mask: always allowed, never charged.
    EXPECT_TRUE(sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS));
    sq_blob_budget_destroy(budget);

    budget = sq_blob_budget_create(kMiB, 10, SQ_BLOB_BUDGET_UNLIMITED, 1);
    // Five full windows added in one step give 5 * 10 = 50 reads, the initial window being part of
    // the five.
    sq_blob_budget_add_bytes(budget, 5 * kMiB);
    EXPECT_EQ(reads_until_refused(budget), 50);
    sq_blob_budget_destroy(budget);
}

TEST(BlobBudgetTest, UnlimitedAndAbsentBudgetsAllowEverything) {
    sq_blob_budget_t *budget = sq_blob_budget_create_unlimited();
    for (int i = 0; i < 100; ++i)
        sq_blob_budget_charge(budget, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS);
    EXPECT_TRUE(sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS));
    EXPECT_TRUE(sq_blob_budget_allow_cluster_write(budget, 7));
    sq_blob_budget_destroy(budget);
    EXPECT_TRUE(sq_blob_budget_allow(nullptr, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_READS));
    EXPECT_TRUE(sq_blob_budget_allow_cluster_write(nullptr, 7));
    sq_blob_budget_add_bytes(nullptr, 1);
    sq_blob_budget_charge(nullptr, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS);
}

TEST(BlobBudgetTest, ClusterWritesAndNotes) {
    sq_blob_budget_t *budget = sq_blob_budget_create(kMiB, SQ_BLOB_BUDGET_UNLIMITED, 0, 2);
    EXPECT_FALSE(sq_blob_budget_allow_cluster_write(budget, 9));
    // Noting an unknown cluster charges it even with nothing left, which takes the allowance from
    // 0 to -1. Cluster 9 may then be written again, while 10 is still refused.
    sq_blob_budget_note_cluster(budget, 9);
    EXPECT_TRUE(sq_blob_budget_allow_cluster_write(budget, 9));
    EXPECT_FALSE(sq_blob_budget_allow_cluster_write(budget, 10));
    EXPECT_EQ(budget->write_allowance, -1);
    sq_blob_budget_note_cluster(budget, 9);
    EXPECT_EQ(budget->write_allowance, -1);  // a second note charges nothing
    EXPECT_EQ(sq_blob_budget_get_cluster_count(budget), 1u);
    sq_blob_budget_destroy(budget);
}

TEST(BlobBudgetTest, NotedClustersStopAtTheLimit) {
    sq_blob_budget_t *budget = sq_blob_budget_create_unlimited();
    // Ten distinct clusters more than the limit are noted, and the surplus is dropped without an
    // assertion.
    for (uint32_t cluster = 1; cluster <= SQ_BLOB_BUDGET_CLUSTER_LIMIT + 10; ++cluster)
        sq_blob_budget_note_cluster(budget, cluster);
    EXPECT_EQ(sq_blob_budget_get_cluster_count(budget), SQ_BLOB_BUDGET_CLUSTER_LIMIT);
    sq_blob_budget_destroy(budget);
}

TEST(BlobBudgetTest, SettingsAndMisuse) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_BUDGET_OPERATIONS, 5);
    sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_BUDGET_READ_COUNT, 3);
    sq_blob_budget_t *budget = sq_blob_budget_create_from_settings(settings);
    EXPECT_EQ(budget->window, 1048576u);
    EXPECT_EQ(budget->mask, 5u);
    EXPECT_EQ(reads_until_refused(budget), 3);
    // Both read operations draw on one allowance, so the three header reads above leave nothing
    // for index buckets.
    EXPECT_FALSE(sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_INDEX_BUCKET_READS));
    EXPECT_ASSERTION(sq_blob_budget_allow(budget, SQ_BLOB_BUDGET_OP_CLUSTER_HEADER_WRITES),
                     "This function is not for cluster header writes.");
    EXPECT_ASSERTION(sq_blob_budget_charge(budget, 3), "Not a valid BLOB budget operation: 3.");
    sq_blob_budget_destroy(budget);
    sq_settings_destroy(settings);
    EXPECT_ASSERTION(sq_blob_budget_check(nullptr), "BLOB Budget is NULL.");
    // A zero-filled budget passes the null check and is stopped by the next one.
    sq_blob_budget_t forged{};
    EXPECT_ASSERTION(sq_blob_budget_check(&forged), "BLOB Budget MAG1.");
}

}  // namespace sq_blob_budget_test
