// Chunklet comparison through a cluster view over a real cluster cache.
#include "blob/sq_compare_chunklets.h"

#include <gtest/gtest.h>

#include <string>

#include "strathom/lib/cluster/cluster_view_fixture.h"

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

}  // namespace
