// Compaction runs on a real store: clusters holding referenced and unreferenced
// chunklets are compacted in batches, on the caller's thread or on background
// threads; the referenced data must read back and the dropped chunklets leave the
// chunklet index.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "maintenance/sq_compact.h"
#include "strathom/lib/maintenance/compact_fixture.h"
#include "support/assert_capture.h"

namespace {

using compact_test::CompactTest;
using compact_test::Filled;
using tl_test::Bytes;
using tl_test::ok;

bool flagged(sq_cluster_view_t *view, uint32_t number) {
    bool result = false;
    EXPECT_TRUE(ok(sq_cluster_view_test_table_flags(view, number, 0x2, false, &result)));
    return result;
}

TEST_F(CompactTest, ARunDropsUnreferencedChunkletsAndKeepsTheRest) {
    const std::vector<Filled> clusters = fill_mixed(3, 4, 4);
    for (const Filled &f : clusters)
        ASSERT_TRUE(flagged(view_, f.number)) << f.number;
    sq_transaction *transaction = own_transaction();
    bool cancelled = true;
    ASSERT_TRUE(ok(sq_compact_run(transaction, &cancelled, log_)));
    EXPECT_FALSE(cancelled);
    finish(transaction);
    EXPECT_TRUE(captured_.contains("Compact started using 1 threads. Expecting to compact 3 of"));
    EXPECT_TRUE(captured_.contains("Compaction performed for 3 clusters. Reclaimed approximately"));
    sq_cluster_cache_drop_unmodified(cache());
    for (const Filled &f : clusters) {
        for (const Bytes &data : f.kept) {
            EXPECT_EQ(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact);
            EXPECT_TRUE(indexed(data, f.number));
        }
        for (const Bytes &data : f.dropped) {
            EXPECT_NE(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact);
            EXPECT_FALSE(indexed(data, f.number));
        }
    }
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_OP_COMPACT_COUNT), 1);
}

}  // namespace
