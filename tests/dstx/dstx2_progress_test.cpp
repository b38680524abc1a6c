// The liberate progress figure from status records: whole batches, the share of the
// current batch, the BLOB measure's half when the run reports it, and records a peer
// may send that would otherwise give figures out of range.
#include "dstx2_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace dstx2_progress_test {

namespace {

struct Case {
    const char *what;
    sq_liberate_status_t status;  // state, per batch, BLOBs in store, BLOBs added, total, done, batches
    double percent;
};

TEST(Dstx2LiberatePercent, FiguresFromStatusRecords) {
    const Case cases[] = {
        {"a quarter of the clusters, no BLOB measure", {1, 100, 0, 0, 1000, 250, 0}, 25.0},
        {"all clusters done", {1, 100, 0, 0, 1000, 1000, 0}, 100.0},
        {"more done than the total", {1, 100, 0, 0, 1000, 1200, 3}, 100.0},
        {"nothing started", {1, 100, 0, 0, 1000, 0, 1}, 0.0},
        {"the batch mark at the full batches", {1, 100, 0, 0, 1000, 200, 2}, 20.0},
        {"half the BLOBs of the first batch filtered", {1, 100, 400, 200, 1000, 0, 1}, 2.5},
        {"clusters and BLOBs of a batch each half done", {1, 100, 400, 200, 1000, 150, 2}, 15.0},
        {"a last batch shorter than the others", {1, 100, 0, 0, 250, 225, 3}, 66.0 + 2.0 / 3 + 100.0 / 3 / 2},
        {"totals near 2^64", {1, 3, 0, 0, UINT64_MAX, UINT64_MAX - 1, 0}, 100.0},
        {"more BLOBs added than counted", {1, 10, 1, 1000, 20, 5, 1}, 100.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const double got = dstx2_liberate_percent(c.status);
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_NEAR(got, c.percent, 1e-9);
    }
}

}  // namespace

}  // namespace dstx2_progress_test
