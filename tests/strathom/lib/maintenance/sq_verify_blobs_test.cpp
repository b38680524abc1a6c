// BLOB checks on a real store: a sound BLOB verifies and loses its "Possibly Corrupt"
// flag, a reference into a cluster that lost its chunklet is found (the fast check
// only when the cluster table flags the cluster corrupt), a tag is sound while one of
// its instances is, and the walk over many BLOBs counts corrupt tags without stopping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_table.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_verify_blobs.h"
#include "settings/sq_settings_field.h"
#include "strathom/lib/blob/parsed_store_fixture.h"
#include "strathom/lib/maintenance/blob_record_support.h"
#include "support/assert_capture.h"

namespace sq_verify_blobs_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

using Ref = tl_test::BlobChunklet;

// Two transactions are in use: the one from the base fixture stores the BLOBs, and `verifier_`
// runs the checks through a view of its own.
class VerifyBlobsTest : public tl_test::ParsedStoreTest {
protected:
    void SetUp() override {
        ParsedStoreTest::SetUp();
        create_and_open();
        begin();
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &verifier_)));
    }
    // The verifier is finished before the base fixture takes the store down. It is null when SetUp
    // failed before starting it.
    void TearDown() override {
        if (verifier_ != nullptr) {
            EXPECT_TRUE(ok(sq_transaction_finish(verifier_, log_)));
        }
        ParsedStoreTest::TearDown();
    }
    // The verifier's view inside a shared-write operation, for one check.
    struct Operation {
        // The operation begins here and ends in the destructor, so the view is meant to be used
        // only while this object lives. The view is fetched after the operation has begun.
        explicit Operation(VerifyBlobsTest *test) : transaction(test->verifier_) {
            EXPECT_TRUE(ok(sq_transaction_begin_operation(transaction, test->log_, SQ_ACCESS_SHARED_WRITE, 0,
                                                          SQ_ACCESS_WAIT)));
            view = sq_transaction_get_cluster_view(transaction);
        }
        ~Operation() { sq_transaction_end_operation(transaction); }
        sq_transaction *transaction;
        sq_cluster_view_t *view;
    };
    // Records a BLOB under `blob_tag` over `refs` (whole hashes) without the store
    // path: a second instance of a tag whose chunklet list differs.
    void record(const Bytes &blob_tag, const std::vector<Ref> &refs) {
        tl_test::record_blob(store_, log_, nullptr, blob_tag, refs);
    }
    // Drops `data`'s chunklet from `cluster` as a compaction would after its count
    // went wrong.
    void lose(uint32_t cluster, const Bytes &data) {
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        sq_cluster_t *held = nullptr;
        ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, cluster, SQ_CLUSTER_CACHE_COMPLETE, &held)));
        const Bytes h = tl_test::hash_of(store_, data);
        sq_cluster_set_reference_count(held, nullptr, log_, sq_cluster_find_chunklet(held, h.data()), 0);
        ASSERT_TRUE(ok(sq_cluster_compact(held, nullptr, nullptr, log_)));
        ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
    }
    // Sets the mark that the fast check goes by. `lose` does not set it, so a test can choose
    // whether the fast check will look into the cluster.
    void flag_table(uint32_t cluster) {
        sq_cluster_table_t *table = sq_cluster_cache_get_cluster_table(sq_strathom_get_cluster_cache(store_));
        ASSERT_NE(table, nullptr);
        ASSERT_TRUE(ok(sq_cluster_table_set_flags(table, cluster, SQ_CLUSTER_TABLE_CORRUPT, true,
                                                  SQ_CLUSTER_TABLE_QUIET)));
    }
    // Verifies the instance that `find` picks, under a Write lock.
    errstack_t *verify_one(const Bytes &blob_tag, bool fast, bool data, bool *flagged) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), blob_tag.data(), SQ_BLOB_LOCK_WRITE,
                                              false, SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob)));
        if (blob == nullptr)
            return es_create(SQ_ERROR_BLOB_NOT_FOUND, "no BLOB");
        errstack_t *error = nullptr;
        {
            // The inner block ends the operation as soon as the check is done, before the BLOB is
            // released and looked up again.
            Operation op(this);
            error = sq_verify_blob_chunklets(log_, op.view, nullptr, blob, fast, data);
        }
        sq_blob_destroy(blob);
        // The BLOB is fetched anew, so `flagged` tells what the check left in the store and not
        // what the first object held in memory.
        sq_blob_t *again = find(blob_tag);
        *flagged = again != nullptr && sq_blob_test_flag(again, SQ_BLOB_FLAG_POSSIBLY_CORRUPT);
        if (again != nullptr)
            sq_blob_destroy(again);
        return error;
    }
    std::string hex_tag(const Bytes &blob_tag) {
        // The conversion needs two characters for each byte and one for the terminator, which is
        // then cut off: a 20 byte tag takes 41 and ends as 40.
        std::string text(blob_tag.size() * 2 + 1, '\0');
        sq_blob_tag_bytes_to_hex(blob_tag.data(), blob_tag.size(), text.data());
        text.resize(blob_tag.size() * 2);
        return text;
    }

    sq_transaction *verifier_ = nullptr;
};

TEST_F(VerifyBlobsTest, ASoundBlobVerifiesInEveryModeAndLosesItsCorruptFlag) {
    const std::vector<Bytes> c = chunklets(1, 6);
    store_blob(c, tag(0x11));
    struct Mode {
        bool fast, data;
    };
    // Fast together with chunklet data is left out because that combination is a misuse, covered
    // by a test of its own.
    for (const Mode m : {Mode{false, false}, Mode{true, false}, Mode{false, true}}) {
        SCOPED_TRACE(std::to_string(m.fast) + std::to_string(m.data));
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), tag(0x11).data(), SQ_BLOB_LOCK_WRITE,
                                              false, SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob)));
        ASSERT_NE(blob, nullptr);
        // Each mode starts from a BLOB that carries the flag. It is written to the header and the
        // object released, so that verify_one finds the flag in the store when it looks the tag
        // up.
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        ASSERT_TRUE(ok(sq_blob_update_header(blob, false, false, log_)));
        sq_blob_destroy(blob);
        // Starts as true, so the expectation fails unless verify_one really reports the flag as
        // cleared.
        bool flagged = true;
        EXPECT_TRUE(ok(verify_one(tag(0x11), m.fast, m.data, &flagged)));
        EXPECT_FALSE(flagged);
    }
}

TEST_F(VerifyBlobsTest, ALostChunkletIsFoundAndTheFastCheckLooksOnlyIntoFlaggedClusters) {
    const std::vector<Bytes> c = chunklets(2, 5);
    store_blob(c, tag(0x21));
    // The records are in the order of the stored chunklets, so entry 2 names the cluster that
    // holds c[2].
    const uint32_t cluster = records(tag(0x21)).at(2).cluster;
    lose(cluster, c[2]);
    bool flagged = false;
    // Not flagged in the table: the fast check reads nothing.
    EXPECT_TRUE(ok(verify_one(tag(0x21), true, false, &flagged)));
    EXPECT_FALSE(flagged);
    // The full check comes first and finds the loss without any help from the table. The fast one
    // follows once the cluster is flagged, and must then report the same error.
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        if (fast)
            flag_table(cluster);
        errstack_t *error = verify_one(tag(0x21), fast, false, &flagged);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        es_destroy(error);
        EXPECT_TRUE(flagged);
    }
}

TEST_F(VerifyBlobsTest, BothFastAndChunkletDataIsAMisuse) {
    const std::vector<Bytes> c = chunklets(3, 1);
    store_blob(c, tag(0x31));
    sq_blob_t *blob = find(tag(0x31));
    ASSERT_NE(blob, nullptr);
    Operation op(this);
    // The statement runs in a child process. The parent's BLOB and operation are untouched by the
    // abort and are released normally afterwards.
    EXPECT_DEATH(
        {
            errstack_t *error = sq_verify_blob_chunklets(log_, op.view, nullptr, blob, true, true);
            es_destroy(error);
        },
        "verify_chunklets and fast_blob_verify cannot both be set.");
    sq_blob_destroy(blob);
}

// A tag with one intact and one corrupt instance is sound; the corrupt one is named.
TEST_F(VerifyBlobsTest, ATagWithOneIntactInstanceIsSound) {
    const Bytes a = tl_test::chunklet(41, 1500);
    const Bytes b = tl_test::chunklet(42, 1700);
    const Bytes lost = tl_test::chunklet(43, 1700);  // never stored
    store_blob({a, b}, tag(0x41));
    // `a` and `b` are expected to share one cluster; `lose` below relies on it when it drops `b`
    // from the cluster recorded for `a`.
    const uint32_t cluster = records(tag(0x41)).at(0).cluster;
    // The second instance has the same tag and the same first chunklet, but its second reference
    // names a chunklet that this cluster never held. Only that reference makes it corrupt.
    record(tag(0x41), {{a, cluster}, {lost, cluster}});
    Operation op(this);
    sq_statistics_t *statistics = sq_statistics_create();
    EXPECT_TRUE(ok(sq_verify_blob_instances(store_, log_, op.view, tag(0x41).data(), SQ_BLOB_LOCK_WRITE, statistics,
                                            false, false)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG,
                              "BLOB " + hex_tag(tag(0x41)) + " has 1 corrupt instances out of 2 total."));
    // Both instances are counted, the corrupt one included.
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DATA_BLOBS), 2);
    sq_statistics_destroy(statistics);

    // With the intact one's chunklet lost as well, the tag is corrupt.
    lose(cluster, b);
    errstack_t *error =
        sq_verify_blob_instances(store_, log_, op.view, tag(0x41).data(), SQ_BLOB_LOCK_DELETE, nullptr, false, false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
    es_destroy(error);
    // The log has not been cleared since the first call, so a count of one also shows that the tag
    // drew no warning while it still had an intact instance.
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "BLOB " + hex_tag(tag(0x41)) + " is corrupt."), 1u);

    // This tag was never stored. Its absence is reported with a code of its own and not as
    // corruption.
    error = sq_verify_blob_instances(store_, log_, op.view, tag(0x42).data(), SQ_BLOB_LOCK_WRITE, nullptr, false, false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("BLOB " + hex_tag(tag(0x42)) + " is not in the strathom."),
              std::string::npos);
    es_destroy(error);
}

// A BLOB that names a cluster beyond the store is corrupt, not an assertion.
TEST_F(VerifyBlobsTest, AReferenceBeyondTheClustersIsCorruption) {
    const Bytes a = tl_test::chunklet(51, 1000);
    store_blob({a}, tag(0x51));
    const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_));
    // One number just past the end and one far beyond it, so both an off-by-one limit and a wild
    // value are covered.
    for (uint32_t cluster : {highest + 1, highest + 1000}) {
        SCOPED_TRACE(cluster);
        // Each cluster number gets its own tag. Under a shared tag the second record would be
        // another instance of the first, and the lookup could pick either.
        const Bytes t = tag(static_cast<uint8_t>(cluster == highest + 1 ? 0x52 : 0x53));
        record(t, {{a, cluster}});
        bool flagged = false;
        errstack_t *error = verify_one(t, false, false, &flagged);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        es_destroy(error);
        EXPECT_TRUE(flagged);
    }
}

// The walk over the store counts corrupt tags in the status and goes on.
TEST_F(VerifyBlobsTest, TheWalkCountsCorruptTagsAndGoesOn) {
    std::vector<Bytes> parts[4];
    for (uint8_t i = 0; i < 4; ++i) {
        parts[i] = chunklets(60 + i, 4);
        store_blob(parts[i], tag(static_cast<uint8_t>(0x60 + i)));
    }
    // Only the BLOB with tag 0x61 loses a chunklet, its second one.
    lose(records(tag(0x61)).at(1).cluster, parts[1][1]);
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        sq_blob_iterator_t *iterator =
            sq_blob_tree_iterate_distinct(sq_strathom_get_blob_tree(store_), nullptr, SQ_BLOB_LOCK_WRITE);
        // Starts at 7, a value neither pass expects, so the walk has to set the status itself even
        // when it finds nothing.
        uint32_t status = 7;
        Operation op(this);
        // The call succeeds although a tag is corrupt: the finding is reported through the status,
        // and an error would mean that the walk itself failed.
        EXPECT_TRUE(ok(sq_verify_blob_lists(log_, op.view, iterator, SQ_BLOB_LOCK_WRITE, nullptr, nullptr, &status, fast)));
        sq_blob_iterator_destroy(iterator);
        // The fast walk reads no cluster that the table does not flag.
        EXPECT_EQ(status, fast ? 0u : 1u);
    }
    // The tag 0x61 is skipped. The others must stay unflagged, even where they share a cluster
    // with the lost chunklet.
    for (uint8_t i : {0, 2, 3}) {
        sq_blob_t *blob = find(tag(static_cast<uint8_t>(0x60 + i)));
        ASSERT_NE(blob, nullptr);
        EXPECT_FALSE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT)) << int(i);
        sq_blob_destroy(blob);
    }
}

TEST_F(VerifyBlobsTest, AnAnalysisStoreIsRefusedExceptForTheFastWalk) {
    store_blob(chunklets(7, 2), tag(0x71));
    // The setting is changed only after the BLOB is stored, so the store is filled in the ordinary
    // way and just the walks see the other pool type.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_POOL_TYPE, 1);
    for (bool fast : {false, true}) {
        sq_blob_iterator_t *iterator =
            sq_blob_tree_iterate_distinct(sq_strathom_get_blob_tree(store_), nullptr, SQ_BLOB_LOCK_WRITE);
        uint32_t status = 0;
        Operation op(this);
        errstack_t *error = sq_verify_blob_lists(log_, op.view, iterator, SQ_BLOB_LOCK_WRITE, nullptr, nullptr, &status, fast);
        // Released before the checks, because a failing ASSERT leaves the test at once.
        sq_blob_iterator_destroy(iterator);
        if (fast) {
            EXPECT_TRUE(ok(error));
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
        EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Verify is unsupported on an analysis Strathom."),
                  std::string::npos);
        es_destroy(error);
    }
    // Put back to 0 so that the fixture's teardown does not run with the analysis type set.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_POOL_TYPE, 0);
}

}  // namespace

}  // namespace sq_verify_blobs_test
