// Cluster retrieve: zero reference counts, corrupt data with its one repair and retry,
// pattern chunklets and clusters that do not exist.
#include "index/sq_retrieve_chunklets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "blob/sq_retrieve_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "engine/sq_transaction.h"
#include "index/sq_chunklet_quarantine.h"
#include "retrieve_fixture.h"
#include "text/rope.h"

namespace sq_retrieve_chunklets_test {

namespace {

using retrieve_fixture::Bytes;
using tl_test::ok;
using tl_test::expect_error;

// Stores six chunklets of 2000 bytes and retrieves them through one cluster number, so the tests
// rely on all six sitting in the first cluster that store_all reports.
class RetrieveChunkletsTest : public retrieve_fixture::RetrieveTest {
protected:
    void SetUp() override {
        RetrieveTest::SetUp();
        context_ = sq_cluster_context_create(settings_);
        for (uint32_t i = 0; i < 6; ++i)
            data_.push_back(chunklet(700 + i, 2000));
        number_ = store_all(data_).front();
    }
    void TearDown() override {
        sq_cluster_context_destroy(context_);
        RetrieveTest::TearDown();
    }
    errstack_t *retrieve(std::vector<Bytes> &out, sq_chunklet_quarantine_t *quarantine = nullptr) {
        // Every buffer gets its final size before the records are made, because they keep raw
        // pointers into `out`; resizing it before the retrieve returns would leave them dangling.
        out.assign(data_.size(), Bytes(2000, 0));
        std::vector<sq_retrieve_chunklet_t> records(data_.size());
        for (size_t i = 0; i < data_.size(); ++i)
            sq_retrieve_chunklet_init(&records[i], nullptr, out[i].data(), partial(hash_of(data_[i])), number_, 0,
                                      2000, quarantine);
        return sq_retrieve_chunklets_retrieve(store_, number_, ~uint64_t{0}, context_, view_, records.data(),
                                              records.size(), log_);
    }
    uint32_t row_flags(uint32_t row) {
        sq_cluster_t *cluster = check_out(number_);
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, row, &entry);
        // The entry is a local copy, so its flags can still be read once the cluster is back in
        // the cache.
        check_in(cluster);
        return entry.flags;
    }

    sq_cluster_context_t *context_ = nullptr;
    std::vector<Bytes> data_;
    uint32_t number_ = 0;
};

}  // namespace

TEST_F(RetrieveChunkletsTest, AZeroCountIsDeliveredLoggedQuarantinedAndFlagsTheClusterOnce) {
    sq_cluster_t *cluster = check_out(number_);
    // A count of zero on rows 1 and 4 leaves their data in place, which is why the retrieve still
    // succeeds and returns all six chunklets, with one warning for each of the two rows.
    sq_cluster_set_reference_count(cluster, statistics_, log_, 1, 0);
    sq_cluster_set_reference_count(cluster, statistics_, log_, 4, 0);
    check_in(cluster);
    retrieve_fixture::QuarantineBlob blob("0A0B", 3, 9, 1);
    sq_transaction transaction = retrieve_fixture::bare_transaction(store_);
    sq_chunklet_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(sq_chunklet_quarantine_create(&transaction, &blob, log_, &quarantine)));
    std::vector<Bytes> out;
    EXPECT_TRUE(ok(retrieve(out, quarantine)));
    EXPECT_EQ(out, data_);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster " + std::to_string(number_) + " contains a chunklet"), 2u);
    EXPECT_TRUE(sq_chunklet_quarantine_has_event(quarantine));
    // All six rows must be suspect, not just 1 and 4: one zero count casts doubt on the whole
    // cluster.
    for (uint32_t row = 0; row < data_.size(); ++row)
        EXPECT_NE(row_flags(row) & SQ_CHUNKLET_FLAG_SUSPECT, 0u) << row;
    sq_chunklet_quarantine_finish(quarantine);
    // Suspect rows are not reported again.
    EXPECT_TRUE(ok(retrieve(out)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster " + std::to_string(number_) + " contains a chunklet"), 2u);
}

TEST_F(RetrieveChunkletsTest, CorruptDataIsVerifiedRepairedOnceAndRetried) {
    // A cluster still cached could be served from memory, and the damage on disk would go
    // unnoticed. Nothing between here and the retrieve may load it again.
    sq_cluster_cache_drop_unmodified(cache_);
    // Damage the first chunklet's bytes in the body file.
    const std::string file = dat(number_);
    {
        // Opening for reading as well as writing keeps the existing contents; output mode alone
        // would truncate the file. The block closes the stream, so the bytes reach the file before
        // the retrieve reads it.
        std::fstream body(file, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(body.good());
        // Overwrites bytes 100 to 105, which lie within the first 2000-byte chunklet.
        body.seekp(100);
        body.write("DAMAGE", 6);
    }
    std::vector<Bytes> out;
    expect_error(retrieve(out), SQ_ERROR_CORRUPT, {});
    // No other cluster holds a copy: nothing is rewritten.
    EXPECT_FALSE(captured_.contains("Repaired"));
    // Exactly one warning for the whole call, so the retry must not log it a second time.
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster header " + std::to_string(number_) + " was partially"), 1u);
}

TEST_F(RetrieveChunkletsTest, PatternsAreFilledWithoutReadingAnyCluster) {
    // 0xEE does not occur in the expected pattern, so a byte left unfilled shows up in the
    // comparison.
    Bytes out(10, 0xEE);
    sq_retrieve_chunklet_t record{};
    // Partial hash and cluster are 0 and the pattern word takes the place where the other tests
    // pass 0. Its bytes repeat lowest first, 01 FF 00 00, and the length of 10 cuts the third
    // repetition after 01 FF.
    sq_retrieve_chunklet_init(&record, nullptr, out.data(), 0, 0, 0x0000FF01, out.size(), nullptr);
    const int64_t gets = stat(SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_REQUESTS);
    EXPECT_TRUE(ok(sq_retrieve_chunklets_retrieve(store_, 0, ~uint64_t{0}, context_, view_, &record, 1, log_)));
    EXPECT_EQ(out, (Bytes{1, 0xFF, 0, 0, 1, 0xFF, 0, 0, 1, 0xFF}));
    // An unchanged request counter shows that the fill never asked the body cache for a chunklet.
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_BODY_CACHE_GET_CHUNKLET_REQUESTS), gets);
}

TEST_F(RetrieveChunkletsTest, AnUnknownPartialHashIsCorrupt) {
    Bytes out(2000);
    sq_retrieve_chunklet_t record{};
    sq_retrieve_chunklet_init(&record, nullptr, out.data(), 0xABCDEF, number_, 0, out.size(), nullptr);
    // The cluster exists and is undamaged, yet a hash it lacks is reported with the same code as
    // damaged data; the message tells the two apart by naming the cluster and the partial hash in
    // lowercase hex.
    expect_error(sq_retrieve_chunklets_retrieve(store_, number_, ~uint64_t{0}, context_, view_, &record, 1, log_),
                 SQ_ERROR_CORRUPT,
                 {"Cluster " + std::to_string(number_) + " does not contain chunklet with partial hash abcdef.",
                  "BLOB or chunklet data is missing or corrupt."});
}

}  // namespace sq_retrieve_chunklets_test
