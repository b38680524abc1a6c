// The statistics recount over BLOBs stored through the parsed store: BLOBs sharing
// one tag are one data BLOB but each counts in the input statistics.
#include <gtest/gtest.h>

#include "engine/sq_statistics.h"
#include "maintenance/sq_verify_statistics.h"
#include "strathom/lib/blob/parsed_store_fixture.h"

namespace sq_verify_statistics_store_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

class VerifyStatisticsStoreTest : public tl_test::ParsedStoreTest {};

TEST_F(VerifyStatisticsStoreTest, BlobsSharingATagAreOneDataBlobAndEachAnInput) {
    create_and_open();
    begin();
    const std::vector<Bytes> shared = chunklets(600, 5);
    store_blob(shared, tag(0x31));
    store_blob(shared, tag(0x31));  // the same bytes under the same tag
    store_blob(chunklets(700, 3), tag(0x32));
    sq_statistics_t *statistics = sq_strathom_get_statistics(store_);
    sq_statistics_set(statistics, log_, SQ_STAT_DATA_BLOBS, 9);
    sq_statistics_set(statistics, log_, SQ_STAT_INPUT_BLOBS, 0);
    sq_statistics_set(statistics, log_, SQ_STAT_INPUT_CHUNKLETS, 0);
    ASSERT_TRUE(ok(sq_verify_statistics(store_, log_, nullptr, sq_transaction_get_cluster_view(transaction_))));
    EXPECT_EQ(stat(SQ_STAT_DATA_BLOBS), 2);
    EXPECT_EQ(stat(SQ_STAT_INPUT_BLOBS), 3);
    EXPECT_EQ(stat(SQ_STAT_INPUT_CHUNKLETS), 2 * 5 + 3);
}

}  // namespace

}  // namespace sq_verify_statistics_store_test
