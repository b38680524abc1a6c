// Chunklet comparison through a cluster view over a real cluster cache, and through
// the view of a transaction on a real store, before and after the store is reopened.
#include "blob/sq_compare_chunklets.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sq_transaction.h"
#include "strathom/lib/blob/stored_blob_fixture.h"
#include "strathom/lib/cluster/cluster_view_fixture.h"

namespace sq_compare_chunklets_test {

namespace {

using cluster_view::Bytes;

// The first eight hash bytes read little-endian.
uint64_t partial_of(const Bytes &hash) {
    uint64_t partial = 0;
    for (int i = 7; i >= 0; --i)
        partial = (partial << 8) | hash[static_cast<size_t>(i)];
    return partial;
}

class CompareChunkletsTest : public cluster_view::ViewTest {
protected:
    // Adds `data` under `hash` to a cluster other than those holding the hash's
    // partial hash; returns its number.
    uint32_t store_elsewhere(const Bytes &data, const Bytes &hash) {
        Bytes probe = hash;
        probe.back() ^= 0xA5;  // same partial hash, another full hash: a collision
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        EXPECT_EQ(sq_cluster_view_get_store_cluster(view_, log_, probe.data(), true, &cluster, &has), nullptr);
        EXPECT_FALSE(has);
        EXPECT_TRUE(sq_cluster_add_stored(cluster, statistics_, 0, data.data(), static_cast<uint32_t>(data.size()),
                                          static_cast<uint32_t>(data.size()), hash.data(), 0, 1, log_));
        const uint32_t number = sq_cluster_get_number(cluster);
        EXPECT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
        return number;
    }

    // The comparison's answer, or -1 after an error (kept in `error_`).
    int compare(bool data, uint32_t a, uint64_t pa, uint32_t b, uint64_t pb) {
        bool equal = true;
        error_ = sq_compare_chunklets(sq_settings_get_hash_signature_type(settings_), view_, log_, data, a, pa, b, pb,
                                      &equal);
        if (error_ != nullptr) {
            EXPECT_FALSE(equal);
            return -1;
        }
        return equal ? 1 : 0;
    }

    void TearDown() override {
        if (error_ != nullptr)
            es_destroy(error_);
        ViewTest::TearDown();
    }

    errstack_t *error_ = nullptr;
};

TEST_F(CompareChunkletsTest, SameClusterAndPartialHashIsEqualWithoutARead) {
    // Cluster 999999 was never made: any read of it would fail.
    EXPECT_EQ(compare(false, 999999, 0x1234, 999999, 0x1234), 1);
    EXPECT_EQ(compare(true, 999999, 0x1234, 999999, 0x1234), 1);
}

TEST_F(CompareChunkletsTest, AChunkletAndItsDuplicateCopyAreEqualByHashAndByData) {
    const Bytes data = chunklet(21, 3000);
    const Bytes hash = hash_of(data);
    const uint32_t home = store(data);
    const uint32_t copy = store_elsewhere(data, hash);
    ASSERT_NE(home, copy);
    EXPECT_EQ(compare(false, home, partial_of(hash), copy, partial_of(hash)), 1);
    EXPECT_EQ(compare(true, home, partial_of(hash), copy, partial_of(hash)), 1);
}

TEST_F(CompareChunkletsTest, EqualPartialHashesWithDifferentFullHashesAreUnequal) {
    const Bytes data = chunklet(22, 2000);
    const Bytes hash = hash_of(data);
    const uint32_t home = store(data);
    Bytes forged = hash;
    forged.back() ^= 0x01;
    const Bytes other = chunklet(23, 2000);
    const uint32_t elsewhere = store_elsewhere(other, forged);
    ASSERT_NE(home, elsewhere);
    EXPECT_EQ(compare(false, home, partial_of(hash), elsewhere, partial_of(hash)), 0);
}

TEST_F(CompareChunkletsTest, AMissingPartialHashIsCode6NamingClusterAndHash) {
    const Bytes data = chunklet(24, 1000);
    const Bytes hash = hash_of(data);
    const uint32_t home = store(data);
    for (bool by_data : {false, true}) {
        EXPECT_EQ(compare(by_data, home, partial_of(hash), home, 0xABCDEF), -1);
        ASSERT_NE(error_, nullptr);
        EXPECT_EQ(es_get_code(error_), 6);
        const std::string text = es_text(error_, ES_STYLE_ONE_LINE);
        EXPECT_NE(text.find("Cluster " + std::to_string(home) + " does not contain chunklet with partial hash abcdef."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("BLOB or chunklet data is missing or corrupt."), std::string::npos) << text;
        es_destroy(error_);
        error_ = nullptr;
    }
}

// The same cases on a real store: chunklets stored through a transaction's view in
// the store's own clusters, compared through that view and, after a reopen, through a
// new transaction's view over the clusters read back from disk.
class StoreCompareChunkletsTest : public tl_test::StoredBlobTest {
protected:
    void TearDown() override {
        if (error_ != nullptr)
            es_destroy(error_);
        StoredBlobTest::TearDown();
    }
    sq_cluster_view_t *view() { return sq_transaction_get_cluster_view(transaction_); }

    // Adds `data` under `hash` to a cluster the view picks for another full hash of the
    // same partial hash, so not one of those holding `data` already.
    uint32_t store_copy(const Bytes &data, const Bytes &hash) {
        Bytes probe = hash;
        probe.back() ^= 0xA5;
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        EXPECT_TRUE(tl_test::ok(sq_cluster_view_get_store_cluster(view(), log_, probe.data(), true, &cluster, &has)));
        EXPECT_FALSE(has);
        if (cluster == nullptr)
            return 0;
        EXPECT_TRUE(sq_cluster_add_stored(cluster, sq_strathom_get_statistics(store_), 0, data.data(),
                                          static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                          hash.data(), 0, 1, log_));
        const uint32_t number = sq_cluster_get_number(cluster);
        EXPECT_TRUE(tl_test::ok(sq_cluster_view_check_in(view(), log_, cluster, 0)));
        return number;
    }
    uint32_t store_one(const Bytes &data) {
        uint32_t cluster = 0;
        EXPECT_TRUE(tl_test::ok(tl_test::store_chunklet(transaction_, log_, data, &cluster)));
        return cluster;
    }
    // Commits, closes and reopens the store, and starts a new transaction.
    void round_trip() {
        ASSERT_TRUE(tl_test::ok(sq_transaction_commit(transaction_, log_)));
        ASSERT_TRUE(tl_test::ok(sq_transaction_finish(transaction_, log_)));
        transaction_ = nullptr;
        reopen();
        ASSERT_TRUE(tl_test::ok(sq_transaction_start(store_, log_, &transaction_)));
    }
    // 1 equal, 0 unequal, -1 after an error (kept in `error_`).
    int compare(bool data, uint32_t a, uint64_t pa, uint32_t b, uint64_t pb) {
        bool equal = true;
        error_ = sq_compare_chunklets(sq_settings_get_hash_signature_type(sq_strathom_get_settings(store_)), view(),
                                      log_, data, a, pa, b, pb, &equal);
        if (error_ != nullptr) {
            EXPECT_FALSE(equal);
            return -1;
        }
        return equal ? 1 : 0;
    }

    errstack_t *error_ = nullptr;
};

TEST_F(StoreCompareChunkletsTest, AChunkletAndItsDuplicateCopyAreEqualByHashAndByData) {
    start();
    const Bytes data = tl_test::chunklet(31, 3000);
    const Bytes hash = tl_test::hash_of(store_, data);
    const uint32_t home = store_one(data);
    const uint32_t copy = store_copy(data, hash);
    ASSERT_NE(home, copy);
    const uint64_t partial = partial_of(hash);
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "after a reopen" : "in the storing transaction");
        if (reopened)
            round_trip();
        EXPECT_EQ(compare(false, home, partial, copy, partial), 1);
        EXPECT_EQ(compare(true, home, partial, copy, partial), 1);
        EXPECT_EQ(compare(true, copy, partial, home, partial), 1);
    }
}

TEST_F(StoreCompareChunkletsTest, EqualPartialAndDifferentFullHashesAreUnequal) {
    start();
    const Bytes data = tl_test::chunklet(32, 2000);
    const Bytes hash = tl_test::hash_of(store_, data);
    const uint32_t home = store_one(data);
    Bytes forged = hash;
    forged.back() ^= 0x01;
    const uint32_t other = store_copy(tl_test::chunklet(33, 2000), forged);
    ASSERT_NE(home, other);
    round_trip();
    EXPECT_EQ(compare(false, home, partial_of(hash), other, partial_of(hash)), 0);
    // Read back from disk the forged entry's data no longer matches its hash: by data
    // that is damage (code 6), never an answer either way.
    EXPECT_EQ(compare(true, home, partial_of(hash), other, partial_of(hash)), -1);
    ASSERT_NE(error_, nullptr);
    EXPECT_EQ(es_get_code(error_), 6);
    const std::string text = es_text(error_, ES_STYLE_ONE_LINE);
    EXPECT_NE(text.find("chunklet in cluster " + std::to_string(other) + " is corrupt."), std::string::npos) << text;
}

TEST_F(StoreCompareChunkletsTest, AMissingPartialHashIsCode6NamingClusterAndHash) {
    start();
    const Bytes data = tl_test::chunklet(34, 1000);
    const Bytes hash = tl_test::hash_of(store_, data);
    const uint32_t home = store_one(data);
    round_trip();
    // Missing on either side, compared by hash or by data.
    struct Case {
        bool by_data;
        bool missing_first;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.by_data) + std::to_string(c.missing_first));
        const int answer = c.missing_first ? compare(c.by_data, home, 0xFEDCBA, home, partial_of(hash))
                                           : compare(c.by_data, home, partial_of(hash), home, 0xFEDCBA);
        EXPECT_EQ(answer, -1);
        ASSERT_NE(error_, nullptr);
        EXPECT_EQ(es_get_code(error_), 6);
        const std::string text = es_text(error_, ES_STYLE_ONE_LINE);
        EXPECT_NE(text.find("Cluster " + std::to_string(home) + " does not contain chunklet with partial hash fedcba."),
                  std::string::npos)
            << text;
        es_destroy(error_);
        error_ = nullptr;
    }
}

}  // namespace

}  // namespace sq_compare_chunklets_test
