#include "blob/sq_blob_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/errstack.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace {

std::string text_of(uint64_t mask) {
    rope_t *rope = sq_blob_budget_mask_to_text(mask);
    std::string out = rope_get_string(rope);
    rope_destroy(rope);
    return out;
}

}  // namespace

TEST(BlobBudgetMaskTest, TextAndMaskConvert) {
    es_initialise();
    uint64_t mask = 99;
    ASSERT_TRUE(tl_test::ok(sq_blob_budget_text_to_mask("ClusterHeaderReads,IndexBucketReads", &mask)));
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(text_of(5), "ClusterHeaderReads,IndexBucketReads");
    ASSERT_TRUE(tl_test::ok(sq_blob_budget_text_to_mask("disabled", &mask)));
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(text_of(0), "Disabled");
    ASSERT_TRUE(tl_test::ok(sq_blob_budget_text_to_mask(",clusterheaderwrites,,", &mask)));
    EXPECT_EQ(mask, 2u);
    tl_test::expect_error(sq_blob_budget_text_to_mask("IndexBucketReads,Seeks", &mask), SQ_ERROR_BAD_SETTING,
                          {"\"Seeks\" is not the name of an operation which can be budgeted."});
    EXPECT_EQ(mask, 2u);
    EXPECT_TRUE(tl_test::ok(sq_blob_budget_check_mask(7)));
    tl_test::expect_error(sq_blob_budget_check_mask(8), SQ_ERROR_BAD_SETTING,
                          {"The BLOB budget mask has invalid bits set."});
    EXPECT_ASSERTION(rope_destroy(sq_blob_budget_mask_to_text(8)), "Invalid BLOB budget mask.");
}
