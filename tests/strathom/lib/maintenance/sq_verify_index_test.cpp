// Index checks on a real store whose clusters the test fills (each chunklet entered in
// the chunklet index): entries that lead nowhere are removed, missing ones inserted
// again, an empty index is rebuilt and a non-empty one refused, and an interrupted
// links check resumes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "maintenance/sq_verify_index.h"
#include "settings/sq_settings_field.h"
#include "strathom/lib/maintenance/compact_fixture.h"

namespace sq_verify_index_test {

namespace {

using compact_test::CompactTest;
using tl_test::Bytes;
using tl_test::ok;

class VerifyIndexTest : public CompactTest {
protected:
    sq_index_t *index() { return sq_strathom_get_index(store_); }
    void insert(const Bytes &data, uint32_t cluster) {
        const Bytes h = hash(data);
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(index(), log_, h.data(), &lock)));
        EXPECT_TRUE(ok(sq_index_insert(index(), log_, &lock, cluster, h.data())));
        sq_index_unlock_cycle(index(), log_, &lock);
    }
    void drop(const Bytes &data, uint32_t cluster) {
        const Bytes h = hash(data);
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(index(), log_, h.data(), &lock)));
        EXPECT_TRUE(ok(sq_index_delete(index(), log_, &lock, h.data(), cluster)));
        sq_index_unlock_cycle(index(), log_, &lock);
    }
    uint32_t highest() { return sq_cluster_view_get_highest_cluster(view_); }
    uint64_t state(uint32_t number) { return sq_states_get(sq_strathom_get_states(store_), number); }
    void set_state(uint32_t number, uint64_t value) { sq_states_set(sq_strathom_get_states(store_), number, value); }
    static void expect_code(errstack_t *error, int32_t code, const std::string &text = "") {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), code) << es_text(error, ES_STYLE_ONE_LINE);
        if (!text.empty()) {
            EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find(text), std::string::npos)
                << es_text(error, ES_STYLE_ONE_LINE);
        }
        es_destroy(error);
    }
    // An observe object whose cancel value is set (the caller destroys it).
    static tl_observe_t *cancelling() {
        tl_observe_t *observe = nullptr;
        EXPECT_TRUE(ok(tl_observe_create(&observe)));
        tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "TRUE", 0);
        return observe;
    }
};

// Entries naming a cluster beyond the highest, or a cluster without their chunklet,
// go; entries that lead to their chunklet stay.
TEST_F(VerifyIndexTest, EntriesThatLeadNowhereAreRemoved) {
    const std::vector<Bytes> kept = chunklets(1, 4);
    const uint32_t cluster = fill(kept);
    const Bytes beyond = tl_test::chunklet(90, 2000);
    const Bytes elsewhere = tl_test::chunklet(91, 2000);
    insert(beyond, highest() + 5);
    insert(elsewhere, cluster);
    ASSERT_TRUE(indexed(beyond, highest() + 5));
    ASSERT_TRUE(ok(sq_verify_index_cluster_references(store_, log_, view_, nullptr, false)));
    EXPECT_FALSE(indexed(beyond, highest() + 5));
    EXPECT_FALSE(indexed(elsewhere, cluster));
    for (const Bytes &data : kept)
        EXPECT_TRUE(indexed(data, cluster));
    EXPECT_GE(captured_.count(LOG_LEVEL_WARNING, "Cycle "), 1u);
    EXPECT_TRUE(captured_.contains("contained bad links. Fixed."));
    // A second pass finds nothing more.
    captured_.clear();
    ASSERT_TRUE(ok(sq_verify_index_cluster_references(store_, log_, view_, nullptr, false)));
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cycle "), 0u);
}

// Bad links an operator's verify finds are damage; those the open removes after an
// unclean stop (stores the stop cut short) are expected.
TEST_F(VerifyIndexTest, BadLinksAreAWarningUnlessTheOpenSettlesThemAfterAnUncleanStop) {
    struct Case {
        bool after_unclean_stop;
        log_level level;
    };
    fill(chunklets(3, 2));
    for (const Case c : {Case{false, LOG_LEVEL_WARNING}, Case{true, LOG_LEVEL_INFORMATION}}) {
        SCOPED_TRACE(c.after_unclean_stop ? "after an unclean stop" : "verify");
        const Bytes beyond = tl_test::chunklet(c.after_unclean_stop ? 93 : 94, 2000);
        insert(beyond, highest() + 3);
        captured_.clear();
        ASSERT_TRUE(ok(sq_verify_index_cluster_references(store_, log_, view_, nullptr, c.after_unclean_stop)));
        EXPECT_FALSE(indexed(beyond, highest() + 3));
        EXPECT_EQ(captured_.count(c.level, "Cycle "), 1u);
        EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cycle "), c.level == LOG_LEVEL_WARNING ? 1u : 0u);
    }
}

// The cycle check alone drops an entry beyond the highest cluster.
TEST_F(VerifyIndexTest, TheCycleCheckDropsEntriesBeyondTheHighestCluster) {
    const std::vector<Bytes> kept = chunklets(2, 3);
    const uint32_t cluster = fill(kept);
    const Bytes beyond = tl_test::chunklet(92, 2000);
    insert(beyond, highest() + 2);
    ASSERT_TRUE(ok(sq_verify_index(store_, log_, view_, nullptr)));
    EXPECT_FALSE(indexed(beyond, highest() + 2));
    for (const Bytes &data : kept)
        EXPECT_TRUE(indexed(data, cluster));
}

TEST_F(VerifyIndexTest, RepopulatingAnIndexWithOneEntryIsRefused) {
    insert(tl_test::chunklet(3, 1000), 1);
    ASSERT_EQ(sq_index_get_entry_count(index()), 1u);
    expect_code(sq_verify_repopulate_index(store_, log_, view_, nullptr), SQ_ERROR_UNSUPPORTED,
                "This operation can only repopulate an empty index.");
}

TEST_F(VerifyIndexTest, AnEmptyIndexIsRebuiltFromTheClusters) {
    const std::vector<Bytes> first = chunklets(10, 5);
    const std::vector<Bytes> second = chunklets(20, 5);
    const uint32_t a = fill(first);
    const uint32_t b = fill(second);
    write_and_drop();  // the header log knows written clusters only
    for (const Bytes &data : first)
        drop(data, a);
    for (const Bytes &data : second)
        drop(data, b);
    ASSERT_EQ(sq_index_get_entry_count(index()), 0u);
    ASSERT_TRUE(ok(sq_verify_repopulate_index(store_, log_, view_, nullptr)));
    for (const Bytes &data : first)
        EXPECT_TRUE(indexed(data, a));
    for (const Bytes &data : second)
        EXPECT_TRUE(indexed(data, b));
    EXPECT_EQ(sq_index_get_entry_count(index()), 10u);
    EXPECT_EQ(state(SQ_STATES_HAS_SIFTED_INDEX), 0u);
}

TEST_F(VerifyIndexTest, TheLinksCheckPutsBackMissingEntries) {
    const std::vector<Bytes> first = chunklets(30, 4);
    const std::vector<Bytes> second = chunklets(40, 4);
    const uint32_t a = fill(first);
    const uint32_t b = fill(second);
    write_and_drop();  // the header log knows written clusters only
    drop(second[1], b);
    drop(second[3], b);
    ASSERT_TRUE(ok(sq_verify_cluster_header_links(store_, log_, view_, nullptr)));
    for (const Bytes &data : first)
        EXPECT_TRUE(indexed(data, a));
    for (const Bytes &data : second)
        EXPECT_TRUE(indexed(data, b));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index missing links to cluster " + std::to_string(b) + ". Fixed."));
    EXPECT_FALSE(captured_.has(LOG_LEVEL_WARNING, "Index missing links to cluster " + std::to_string(a) + ". Fixed."));
    EXPECT_EQ(state(SQ_STATES_REPOPULATE_INDEX_CLUSTER), 0u);
}

// An interrupted check (the state set) that is cancelled records the cluster it
// reached; the next check resumes and, complete, clears the state.
TEST_F(VerifyIndexTest, ACancelledLinksCheckResumesFromTheStateItLeft) {
    const std::vector<Bytes> first = chunklets(50, 3);
    const std::vector<Bytes> second = chunklets(60, 3);
    const uint32_t a = fill(first);
    const uint32_t b = fill(second);
    write_and_drop();  // the header log knows written clusters only
    drop(first[0], a);
    drop(second[0], b);
    set_state(SQ_STATES_REPOPULATE_INDEX_CLUSTER, 1);
    tl_observe_t *observe = cancelling();
    expect_code(sq_verify_cluster_header_links(store_, log_, view_, observe), SQ_ERROR_CANCELLED);
    tl_observe_destroy(observe);
    const uint64_t reached = state(SQ_STATES_REPOPULATE_INDEX_CLUSTER);
    EXPECT_TRUE(reached == a || reached == b) << reached;

    ASSERT_TRUE(ok(sq_verify_cluster_header_links(store_, log_, view_, nullptr)));
    EXPECT_EQ(state(SQ_STATES_REPOPULATE_INDEX_CLUSTER), 0u);
    EXPECT_TRUE(indexed(first[0], a));
    EXPECT_TRUE(indexed(second[0], b));

    // Without an earlier interruption a cancel leaves nothing to resume.
    drop(first[0], a);
    observe = cancelling();
    expect_code(sq_verify_cluster_header_links(store_, log_, view_, observe), SQ_ERROR_CANCELLED);
    tl_observe_destroy(observe);
    EXPECT_EQ(state(SQ_STATES_REPOPULATE_INDEX_CLUSTER), 0u);
}

// Which notice the chunklet references action gives, and whether it runs the links
// check, by the index's completeness and IndexMaxSize.
TEST_F(VerifyIndexTest, TheChunkletReferencesActionFollowsTheIndexState) {
    const std::vector<Bytes> data = chunklets(70, 3);
    const uint32_t cluster = fill(data);
    write_and_drop();
    const std::string sifted_notice =
        "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be performed "
        "to build the index to completeness.\nExpect missing chunklet warnings.";
    const std::string complete_notice =
        "The cluster links check will be performed since the index has not been\nsifted, despite the IndexMaxSize "
        "setting not being Unlimited.";
    const std::string skipped_notice = "Cluster header links check skipped since index is not expected to be complete.";
    struct Case {
        bool sifted;
        int64_t max_size;
        const std::string *notice;  // NULL: none
        bool links;
    };
    const Case cases[] = {
        {false, 0, nullptr, true},
        {false, 1 << 20, &complete_notice, true},
        {true, 1 << 20, &skipped_notice, false},
        {true, 0, &sifted_notice, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sifted) + " " + std::to_string(c.max_size));
        set_state(SQ_STATES_HAS_SIFTED_INDEX, c.sifted ? 1 : 0);
        set(SQ_SETTINGS_INDEX_MAX_SIZE, c.max_size);
        drop(data[1], cluster);
        captured_.clear();
        ASSERT_TRUE(ok(sq_verify_index_chunklet_references(transaction_, log_)));
        EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "The "), size_t(c.notice != nullptr && c.notice != &skipped_notice));
        if (c.notice != nullptr) {
            EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, *c.notice));
        }
        EXPECT_EQ(indexed(data[1], cluster), c.links);
        if (!c.links)
            insert(data[1], cluster);
    }
    set_state(SQ_STATES_HAS_SIFTED_INDEX, 0);
}

// The hash list leaves out rows that are not indexed; with `all` it decides afresh and
// keeps the row flag 0x1000 in line.
TEST_F(VerifyIndexTest, TheHashListLeavesOutRowsTheIndexNeedNotHold) {
    const std::vector<Bytes> data = chunklets(80, 4);
    const uint32_t cluster = fill(data, 1, true, [&](sq_cluster_t *c) {
        sq_cluster_set_chunklet_flags(c, 1, SQ_CHUNKLET_FLAG_DEDUPE, true);        // never indexed
        sq_cluster_set_chunklet_flags(c, 2, SQ_CHUNKLET_FLAG_NOT_INDEXED, true);   // wrongly marked
    });
    sq_cluster_t *held = nullptr;
    ASSERT_TRUE(ok(sq_cluster_view_check_out(view_, log_, cluster, 0, &held)));
    struct Case {
        bool all;
        std::vector<size_t> expected;
    };
    for (const Case &c : {Case{false, {0, 1, 3}}, Case{true, {0, 2, 3}}, Case{false, {0, 2, 3}}}) {
        SCOPED_TRACE(c.all);
        array_t *hashes = sq_verify_cluster_hash_list(index(), held, c.all);
        ASSERT_EQ(array_get_length(hashes), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const Bytes h = hash(data[c.expected[i]]);
            EXPECT_EQ(std::memcmp(array_get(hashes, i), h.data(), h.size()), 0) << i;
        }
        array_destroy(hashes);
    }
    ASSERT_TRUE(ok(sq_cluster_view_check_in(view_, log_, held, 0)));
}

}  // namespace

}  // namespace sq_verify_index_test
