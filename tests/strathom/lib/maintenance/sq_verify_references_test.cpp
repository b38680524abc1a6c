// Reference recount on a real store: BLOBs stored through the store path, counts
// spoiled in the clusters, and a recount that must leave every count equal to what a
// walk over all BLOB chunklet lists gives, compacting orphans unless told not to,
// whatever the batch size. Only a complete run clears the reference states.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_delete.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_misc.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "maintenance/sq_verify_references.h"
#include "base/tl_observe.h"
#include "strathom/lib/blob/parsed_store_fixture.h"
#include "support/file_bytes.h"

namespace sq_verify_references_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;

// (cluster, partial hash) of a chunklet.
using Key = std::pair<uint32_t, uint64_t>;

class VerifyReferencesTest : public tl_test::ParsedStoreTest {
protected:
    void SetUp() override {
        ParsedStoreTest::SetUp();
        create_and_open();
        begin();
    }
    void set(uint64_t number, int64_t value) {
        sq_settings_set_integer(sq_strathom_get_settings(store_), number, value);
    }
    // Runs a recount in an exclusive-write operation of its own and writes what it
    // changed. `list` NULL: every cluster.
    errstack_t *recount(const std::vector<uint32_t> *list = nullptr, bool skip_compact = false,
                        tl_observe_t *observe = nullptr) {
        sq_transaction *transaction = nullptr;
        EXPECT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        EXPECT_TRUE(ok(sq_transaction_begin_operation(transaction, log_, SQ_ACCESS_EXCLUSIVE_WRITE,
                                                      SQ_ACCESS_KIND_VERIFY, SQ_ACCESS_WAIT)));
        sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
        array_t *numbers = nullptr;
        if (list != nullptr) {
            numbers = array_create(sizeof(uint32_t));
            for (uint32_t n : *list)
                array_append(numbers, &n);
        }
        totals_ = {};
        errstack_t *error =
            sq_verify_references_on_list(store_, log_, view, skip_compact, observe, numbers, &totals_);
        if (numbers != nullptr)
            array_destroy(numbers);
        EXPECT_TRUE(ok(sq_cluster_view_write_modified(view, log_)));
        sq_transaction_end_operation(transaction);
        EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
        sq_cluster_cache_drop_unmodified(sq_strathom_get_cluster_cache(store_));
        return error;
    }
    uint32_t highest() { return sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction_)); }
    // Sets the stored count of `data`'s chunklet in `cluster` and writes it.
    void spoil(uint32_t cluster, const Bytes &data, uint32_t count) {
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        sq_cluster_t *held = nullptr;
        ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, cluster, 0, &held)));
        const Bytes h = tl_test::hash_of(store_, data);
        const uint32_t row = sq_cluster_find_chunklet(held, h.data());
        ASSERT_NE(row, SQ_CLUSTER_NOT_FOUND);
        sq_cluster_set_reference_count(held, nullptr, log_, row, count);
        ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
    }
    uint32_t cluster_of(const Bytes &blob_tag, size_t index) { return records(blob_tag).at(index).cluster; }
    // Every row of every cluster: its stored count.
    std::map<Key, uint32_t> stored_counts() {
        std::map<Key, uint32_t> out;
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        for (uint32_t n = 1; n <= highest(); ++n) {
            sq_cluster_t *held = nullptr;
            EXPECT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, n, 0, &held)));
            if (held == nullptr)
                continue;
            const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(held);
            for (uint32_t row = 0; row < sq_cluster_chunklets_get_count(table); ++row)
                out[{n, sq_cluster_chunklets_get_partial_hash(table, row)}] = sq_cluster_get_reference_count(held, row);
            EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, 0)));
        }
        return out;
    }
    // The counts a walk over the chunklet lists of the live BLOBs `tags` gives.
    std::map<Key, uint32_t> walked_counts(const std::vector<Bytes> &tags) {
        std::map<Key, uint32_t> out;
        for (const Bytes &t : tags) {
            sq_blob_t *blob = find(t);
            EXPECT_NE(blob, nullptr);
            if (blob == nullptr)
                continue;
            const uint32_t references = sq_blob_get_chunklet_reference_count(blob);
            for (const tl_test::StoredRecord &r : records(blob))
                if (r.cluster != 0)
                    out[{r.cluster, r.partial_hash}] += references;
            sq_blob_destroy(blob);
        }
        return out;
    }
    // The stored counts of the chunklets the walk found, and the rows it did not as 0.
    void expect_walked_counts(const std::vector<Bytes> &tags) {
        const std::map<Key, uint32_t> walked = walked_counts(tags);
        const std::map<Key, uint32_t> stored = stored_counts();
        for (const auto &[key, count] : walked) {
            const auto at = stored.find(key);
            ASSERT_NE(at, stored.end()) << "cluster " << key.first;
            EXPECT_EQ(at->second, count) << "cluster " << key.first << " partial " << key.second;
        }
        for (const auto &[key, count] : stored) {
            if (walked.count(key) == 0) {
                EXPECT_EQ(count, 0u) << "cluster " << key.first << " partial " << key.second;
            }
        }
    }
    // Removes the BLOB's record from the tree without touching any cluster.
    void forget(const Bytes &blob_tag) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), blob_tag.data(), SQ_BLOB_LOCK_WRITE,
                                              false, SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob)));
        ASSERT_NE(blob, nullptr);
        EXPECT_TRUE(ok(sq_blob_delete(blob, log_)));
        sq_blob_destroy(blob);
    }
    errstack_t *remove(const Bytes &blob_tag) {
        sq_blob_tag_t *value = sq_blob_tag_create(blob_tag.data(), blob_tag.size());
        const sq_delete_request_t request{value, 0, 1, 1};
        errstack_t *error = sq_delete_blob_all(transaction_, log_, &request, nullptr);
        sq_blob_tag_destroy(value);
        return error;
    }
    uint64_t state(uint32_t number) { return sq_states_get(sq_strathom_get_states(store_), number); }
    void set_reference_states(uint64_t value) {
        for (uint32_t number : {SQ_STATES_REFERENCE_COUNTS_SUSPECT, SQ_STATES_COMPACT_DISABLED,
                                SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT})
            sq_states_set(sq_strathom_get_states(store_), number, value);
    }

    sq_verify_references_totals_t totals_{};
};

TEST_F(VerifyReferencesTest, AHighCountIsLoggedAndLoweredToTheReferencesFound) {
    const std::vector<Bytes> c = chunklets(1, 3);
    store_blob({c[0], c[1]}, tag(0xA1));
    store_blob({c[0], c[2]}, tag(0xB2));
    const uint32_t cluster = cluster_of(tag(0xA1), 0);
    ASSERT_EQ(row(cluster, c[0]).references, 2u);
    spoil(cluster, c[0], 5);
    ASSERT_TRUE(ok(recount()));
    EXPECT_EQ(row(cluster, c[0]).references, 2u);
    EXPECT_EQ(row(cluster, c[1]).references, 1u);
    EXPECT_TRUE(captured_.contains("with high reference count 5, should be 2. Fixed."));
    EXPECT_EQ(totals_.high, 1u);
    EXPECT_EQ(totals_.low + totals_.orphans + totals_.missing, 0u);
}

TEST_F(VerifyReferencesTest, ALowCountIsRaisedAndAStoreWithoutCountingGetsOnes) {
    const std::vector<Bytes> c = chunklets(2, 2);
    store_blob({c[0], c[1]}, tag(0x11));
    store_blob({c[0]}, tag(0x12));
    store_blob({c[0]}, tag(0x13));
    const uint32_t cluster = cluster_of(tag(0x11), 0);
    spoil(cluster, c[0], 1);
    ASSERT_TRUE(ok(recount()));
    EXPECT_EQ(row(cluster, c[0]).references, 3u);
    EXPECT_TRUE(captured_.contains("with low reference count 1, should be 3. Fixed."));
    EXPECT_EQ(totals_.low, 1u);

    // Counts of a store that does not keep them are 0 or 1.
    set(SQ_SETTINGS_REFERENCE_COUNTING, 0);
    spoil(cluster, c[1], 4);
    ASSERT_TRUE(ok(recount()));
    EXPECT_EQ(row(cluster, c[0]).references, 1u);
    EXPECT_EQ(row(cluster, c[1]).references, 1u);
    EXPECT_EQ(totals_.orphans, 0u);
}

TEST_F(VerifyReferencesTest, ClusterListsAreSortedAndCheckedBeforeAnythingChanges) {
    std::vector<Bytes> parts;
    for (uint32_t i = 0; i < 8; ++i) {
        parts = chunklets(100 + i, 60, 1000);  // more than one cluster each
        store_blob(parts, tag(static_cast<uint8_t>(0x20 + i)));
    }
    ASSERT_GE(highest(), 7u);
    const uint32_t top = highest();
    struct Case {
        std::vector<uint32_t> list;
        const char *text;  // NULL: accepted
    };
    const std::string above = "is not a valid cluster number. The highest cluster number in the strathom is " +
                              std::to_string(top) + ".";
    const Case cases[] = {
        {{7, 3, 3}, nullptr},
        {{0, 4}, "0 is not a valid cluster number. Cluster numbers start at 1."},
        {{2, top + 1}, above.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.list));
        errstack_t *error = recount(&c.list);
        if (c.text == nullptr) {
            EXPECT_TRUE(ok(error));
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
        EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find(c.text), std::string::npos)
            << es_text(error, ES_STYLE_ONE_LINE);
        es_destroy(error);
    }
}

TEST_F(VerifyReferencesTest, ARepeatedListNumberIsCountedOnce) {
    const std::vector<Bytes> c = chunklets(3, 2);
    store_blob(c, tag(0x31));
    const uint32_t cluster = cluster_of(tag(0x31), 0);
    spoil(cluster, c[0], 6);
    const std::vector<uint32_t> list = {cluster, cluster, cluster};
    ASSERT_TRUE(ok(recount(&list)));
    EXPECT_EQ(row(cluster, c[0]).references, 1u);
    EXPECT_EQ(row(cluster, c[1]).references, 1u);
}

// Without BLOBs every held chunklet is an orphan: its count becomes 0 and its cluster
// is compacted, unless compaction is skipped.
TEST_F(VerifyReferencesTest, WithoutBlobsEveryChunkletIsAnOrphan) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        const std::vector<Bytes> c = chunklets(skip ? 41 : 40, 3);
        const Bytes t = tag(skip ? 0x41 : 0x40);
        store_blob(c, t);
        const uint32_t cluster = cluster_of(t, 0);
        forget(t);
        ASSERT_TRUE(ok(recount(nullptr, skip)));
        EXPECT_GE(totals_.orphans, 3u);
        for (const Bytes &data : c) {
            const tl_test::RowState r = row(cluster, data);
            if (skip) {
                EXPECT_TRUE(r.present);
                EXPECT_EQ(r.references, 0u);
                EXPECT_EQ(tl_test::read_chunklet(store_, log_, cluster, data), tl_test::Readback::intact);
            } else {
                EXPECT_NE(tl_test::read_chunklet(store_, log_, cluster, data), tl_test::Readback::intact);
            }
        }
        EXPECT_TRUE(captured_.contains("Cluster " + std::to_string(cluster) + " had "));
    }
}

// A chunklet a BLOB refers to that its cluster lost gets a placeholder row with the
// BLOB's references, and the BLOB is marked "Possibly Corrupt".
TEST_F(VerifyReferencesTest, AReferenceToALostChunkletGetsAPlaceholder) {
    const std::vector<Bytes> c = chunklets(5, 3);
    store_blob(c, tag(0x51));
    const uint32_t cluster = cluster_of(tag(0x51), 1);
    // Compact the chunklet away under the BLOB's feet.
    spoil(cluster, c[1], 0);
    ASSERT_TRUE(ok(recount(nullptr, true)));  // counts restored; nothing compacted
    EXPECT_EQ(row(cluster, c[1]).references, 1u);
    spoil(cluster, c[1], 0);
    {
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        sq_cluster_t *held = nullptr;
        ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, cluster, SQ_CLUSTER_CACHE_COMPLETE, &held)));
        ASSERT_TRUE(ok(sq_cluster_compact(held, nullptr, nullptr, log_)));
        ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
    }
    ASSERT_FALSE(row(cluster, c[1]).present);
    ASSERT_TRUE(ok(recount()));
    const tl_test::RowState r = row(cluster, c[1]);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.references, 1u);
    EXPECT_NE(r.flags & SQ_CHUNKLET_FLAG_CORRUPT, 0u);
    sq_blob_t *blob = find(tag(0x51));
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT));
    sq_blob_destroy(blob);
    // The others keep their data and counts.
    EXPECT_EQ(row(cluster_of(tag(0x51), 0), c[0]).references, 1u);
    EXPECT_EQ(tl_test::read_chunklet(store_, log_, cluster_of(tag(0x51), 2), c[2]), tl_test::Readback::intact);
}

// A BLOB whose chunklet list cannot be read to its end may still use what its unread
// part names: the recount lowers no count to 0 in that run, so nothing is compacted
// away under it, and says why.
TEST_F(VerifyReferencesTest, ADamagedChunkletListLowersNoCountToZero) {
    const std::vector<Bytes> live = chunklets(60, 30);
    store_blob(live, tag(0x61));
    std::vector<uint32_t> clusters;
    for (size_t i = 0; i < live.size(); ++i)
        clusters.push_back(cluster_of(tag(0x61), i));
    const Bytes marker = tl_test::hash_of(store_, live[3]);
    end_transaction();
    close(true);
    // Spoil the list where its fourth chunklet's hash is kept.
    ASSERT_TRUE(tl_test::damage_after(root_ + "blobs", marker, 4, 8));
    ASSERT_TRUE(ok(open()));
    begin();
    ASSERT_TRUE(ok(recount()));
    EXPECT_TRUE(captured_.contains("is damaged. No reference count is lowered to 0 in this run."));
    EXPECT_EQ(totals_.orphans, 0u);
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(row(clusters[i], live[i]).references, 1u) << i;
        EXPECT_EQ(tl_test::read_chunklet(store_, log_, clusters[i], live[i]), tl_test::Readback::intact) << i;
    }
}

// One cluster per batch reads every BLOB once per cluster and gives the counts of a
// single batch.
TEST_F(VerifyReferencesTest, ManySmallBatchesGiveTheCountsOfOne) {
    std::vector<Bytes> tags;
    const std::vector<Bytes> shared = chunklets(6, 40);
    for (uint8_t i = 0; i < 6; ++i) {
        std::vector<Bytes> parts = chunklets(60 + i, 30);
        for (size_t k = i; k < shared.size(); k += 3)
            parts.push_back(shared[k]);
        tags.push_back(tag(static_cast<uint8_t>(0x60 + i)));
        store_blob(parts, tags.back());
    }
    ASSERT_GE(highest(), 3u);
    for (int64_t cache : {int64_t(1073741824), int64_t(1)}) {
        SCOPED_TRACE(cache);
        set(SQ_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE, cache);
        std::mt19937 random(static_cast<uint32_t>(cache));
        for (size_t k = 0; k < shared.size(); k += 2)
            spoil(cluster_of(tags[k % 3], 30 + k / 3), shared[k], random() % 7);
        captured_.clear();
        ASSERT_TRUE(ok(recount()));
        expect_walked_counts(tags);
        const std::string last = "Batch " + std::to_string(cache == 1 ? highest() : 1) + " of " +
                                 std::to_string(cache == 1 ? highest() : 1);
        EXPECT_TRUE(captured_.contains(last)) << last;
    }
}

// A BLOB whose header has no cluster range is read in every batch.
TEST_F(VerifyReferencesTest, ABlobWithoutAClusterRangeCountsInEveryBatch) {
    std::vector<Bytes> parts;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<Bytes> more = chunklets(110 + i, 40);
        parts.insert(parts.end(), more.begin(), more.end());
    }
    store_blob(parts, tag(0x91));
    ASSERT_GE(highest(), 2u);
    // The same list again, recorded by hand: its header names no clusters.
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store_);
    const uint64_t width = sq_strathom_get_hash_width(store_);
    sq_blob_t *blob = nullptr;
    ASSERT_TRUE(ok(sq_blob_tree_new_blob(tree, log_, width, false, &blob)));
    uint64_t offset = 0;
    const std::vector<tl_test::StoredRecord> list = records(tag(0x91));
    for (size_t i = 0; i < list.size(); ++i) {
        const Bytes h = tl_test::hash_of(store_, parts[i]);
        ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, list[i].cluster, 0, h.data(), width, list[i].length,
                                            list[i].length, 0, log_)));
        offset += list[i].length;
    }
    sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
    sq_blob_set_tag(blob, tag(0x92).data());
    ASSERT_TRUE(ok(sq_blob_tree_store_blob(tree, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_)));
    ASSERT_EQ(sq_blob_get_lowest_cluster(blob), 0u);
    sq_blob_destroy(blob);
    set(SQ_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE, 1);
    ASSERT_TRUE(ok(recount()));
    expect_walked_counts({tag(0x91), tag(0x92)});
    EXPECT_EQ(row(list.back().cluster, parts.back()).references, 2u);
}

// The reference states stay set after a recount that ends early, here by a cancel or
// threads that cannot start, and are cleared by a complete one.
TEST_F(VerifyReferencesTest, ReferenceStatesAreClearedOnlyByACompleteRun) {
    const std::vector<Bytes> c = chunklets(7, 4);
    store_blob(c, tag(0x71));
    const uint32_t cluster = cluster_of(tag(0x71), 0);
    spoil(cluster, c[0], 9);
    set_reference_states(1);

    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "TRUE", 0);
    errstack_t *error = recount(nullptr, false, observe);
    tl_observe_destroy(observe);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    es_destroy(error);
    EXPECT_EQ(state(SQ_STATES_REFERENCE_COUNTS_SUSPECT), 1u);

    sq_misc_test_limit_thread_starts(0);
    error = recount();
    sq_misc_test_limit_thread_starts(UINT32_MAX);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10009);
    es_destroy(error);
    for (uint32_t number : {SQ_STATES_REFERENCE_COUNTS_SUSPECT, SQ_STATES_COMPACT_DISABLED,
                            SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT})
        EXPECT_EQ(state(number), 1u) << number;

    ASSERT_TRUE(ok(recount()));
    for (uint32_t number : {SQ_STATES_REFERENCE_COUNTS_SUSPECT, SQ_STATES_COMPACT_DISABLED,
                            SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT})
        EXPECT_EQ(state(number), 0u) << number;
    EXPECT_EQ(row(cluster, c[0]).references, 1u);
}

// With compaction switched off the counts are still fixed and the run completes.
TEST_F(VerifyReferencesTest, OrphansWaitWhenCompactionIsSwitchedOff) {
    const std::vector<Bytes> c = chunklets(8, 3);
    store_blob(c, tag(0x81));
    const uint32_t cluster = cluster_of(tag(0x81), 0);
    forget(tag(0x81));
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_COMPACT_DISABLED, 1);
    ASSERT_TRUE(ok(recount()));
    EXPECT_EQ(state(SQ_STATES_COMPACT_DISABLED), 0u);
    for (const Bytes &data : c)
        EXPECT_EQ(row(cluster, data).references, 0u);
}

TEST_F(VerifyReferencesTest, KeysCompareAsUnsignedPartialHashes) {
    struct Case {
        uint64_t a, b;
        int expected;
    };
    const Case cases[] = {{1, 2, -1}, {2, 1, 1}, {7, 7, 0}, {0x8000000000000000ULL, 1, 1}, {0, ~0ULL, -1}};
    for (const Case &c : cases) {
        uint8_t x[12] = {};
        uint8_t y[12] = {};
        std::memcpy(x, &c.a, 8);
        std::memcpy(y, &c.b, 8);
        x[8] = 9;  // the count plays no part
        EXPECT_EQ(sq_verify_references_compare_keys(x, y), c.expected) << c.a << " " << c.b;
    }
}

// Random stores and deletes, then counts spoiled at random: the recount restores the
// counts a walk over all BLOB lists gives, and every live BLOB reads back after the
// compaction it did. TL_PROPERTY_SEEDS sets the number of seeds (2 by default).
TEST_F(VerifyReferencesTest, RandomDamageIsUndoneAndEveryLiveBlobReadsBack) {
    const char *text = std::getenv("TL_PROPERTY_SEEDS");
    const uint32_t seeds = text != nullptr ? uint32_t(std::strtoul(text, nullptr, 10)) : 2;
    uint32_t next = 1;
    std::map<uint32_t, Bytes> live;
    // Tags from a running number, so that soak runs do not run out of them.
    auto tag_of = [this](uint32_t n) {
        Bytes t = tag(0);
        std::memcpy(t.data(), &n, std::min(t.size(), sizeof n));
        return t;
    };
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const std::vector<Bytes> pool = chunklets(9000 + seed, 80);
        for (int b = 0; b < 10; ++b) {
            std::vector<Bytes> parts;
            for (int i = 0; i < 14; ++i)
                parts.push_back(random() % 2 == 0 ? pool[random() % pool.size()]
                                                  : tl_test::chunklet(seed * 100000 + next * 100u + i, 1100));
            const uint32_t t = next++;
            store_blob(parts, tag_of(t));
            live[t] = join(parts);
            // Deletes keep the store at a few dozen BLOBs however many seeds run.
            if (live.size() > 40 || (live.size() > 3 && random() % 3 == 0)) {
                auto victim = live.begin();
                std::advance(victim, random() % live.size());
                ASSERT_TRUE(ok(remove(tag_of(victim->first))));
                live.erase(victim);
            }
        }
        set(SQ_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE, random() % 2 == 0 ? 1073741824 : 1);
        set(SQ_SETTINGS_VERIFY_CHUNKLETS_THREAD_COUNT, 1 + random() % 4);
        // Spoil rows at random, live ones included.
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
        for (uint32_t n = 1; n <= highest(); ++n) {
            sq_cluster_t *held = nullptr;
            ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache, log_, n, 0, &held)));
            if (held == nullptr)
                continue;
            const uint32_t rows = sq_cluster_get_chunklet_count(held);
            for (uint32_t row = 0; row < rows; ++row)
                if (random() % 3 == 0)
                    sq_cluster_set_reference_count(held, nullptr, log_, row, random() % 6);
            ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache, log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
        }
        ASSERT_TRUE(ok(recount()));
        std::vector<Bytes> tags;
        for (const auto &entry : live)
            tags.push_back(tag_of(entry.first));
        expect_walked_counts(tags);
        for (const auto &[t, data] : live)
            EXPECT_EQ(read_back(tag_of(t)), data) << t;
    }
    reopen_store();
    for (const auto &[t, data] : live)
        EXPECT_EQ(read_back(tag_of(t)), data) << t;
}

}  // namespace

}  // namespace sq_verify_references_test
