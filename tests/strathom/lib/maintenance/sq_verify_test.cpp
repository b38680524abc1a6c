// The verify driver on a real store: which actions a request runs, in which operations,
// what it refuses (also when the request came from the network), the status texts and
// observations, and the removal of partially deleted BLOBs.
#include "maintenance/sq_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "blob/sq_blob_iterator.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_verify_cluster.h"
#include "maintenance/sq_verify_references_online.h"
#include "settings/sq_settings_field.h"
#include "strathom/lib/maintenance/verify_fixture.h"
#include "support/assert_capture.h"

namespace sq_verify_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Takes the result of a call whose outcome does not matter, as inside EXPECT_ASSERTION below. A
// null error stack means success and has nothing to release.
void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

// Tests drive sq_verify_run through run() and judge it by traces it leaves in the store: the count
// of started actions, the state values and the captured log. None of these is reset between runs
// of one test, so expectations are either running totals or differences from an earlier reading.
class VerifyDriverTest : public tl_test::VerifyStoreTest {
protected:
    void SetUp() override {
        VerifyStoreTest::SetUp();
        start();
    }
    // This is the main evidence of what ran. Checks that share one cluster pass raise it once
    // together, so it can be lower than the number of requested actions.
    int64_t started_actions() { return sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_OP_VERIFY_COUNT); }
    uint64_t state(uint32_t number) { return sq_states_get(sq_strathom_get_states(store_), number); }
    void set_state(uint32_t number, uint64_t value) { sq_states_set(sq_strathom_get_states(store_), number, value); }
    // The returned error stack belongs to the caller, who passes it to ok() or expect_error() or
    // destroys it. The cluster list stays the caller's too; null means no limit to specific
    // clusters.
    errstack_t *run(uint64_t actions, const array_t *clusters = nullptr) {
        return sq_verify_run(transaction_, log_, actions, false, clusters, &status_);
    }
    size_t depth_lines(const char *name) {
        return captured_.count(LOG_LEVEL_NOTICE, std::string("Verifying depth ") + name + "...");
    }

    // Written by the driver in run(). A finding of corruption is reported here while the call
    // itself still succeeds, so tests have to look at both.
    int status_ = 0;
};

// An empty request is valid and still does work: it clears the unclean shutdown state and must
// leave the transaction outside of any operation.
TEST_F(VerifyDriverTest, NoActionRunsOnlyTheOpeningAndClosingSteps) {
    set_state(SQ_STATES_UNCLEAN_SHUTDOWN, 1);
    ASSERT_TRUE(ok(run(0)));
    EXPECT_EQ(started_actions(), 0);
    EXPECT_EQ(state(SQ_STATES_UNCLEAN_SHUTDOWN), 0u);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

// The sums 48, 528 and 544 mix bits of that phase in ways the driver does not take up. Such a
// request is not refused: it succeeds and starts nothing, so a caller can tell only from the count
// that no work was done.
TEST_F(VerifyDriverTest, WritePhaseRunsOnlyForItsExactActionSets) {
    // Each of these would start an action of the exclusive-write phase if it ran.
    for (uint64_t actions : {16u + 32u, 16u + 512u, 32u + 512u}) {
        SCOPED_TRACE(actions);
        ASSERT_TRUE(ok(run(actions)));
        EXPECT_EQ(started_actions(), 0);
    }
}

TEST_F(VerifyDriverTest, DepthsLogEachStageTheyReach) {
    store_instance(1, 11);
    store_instance(2, 21);
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    // The transaction only borrows the observe object, which this test creates and destroys. It
    // therefore has to be detached at the end, before the object goes away.
    sq_transaction_set_observe(transaction_, observe);
    const auto depth = [&] {
        tl_observe_value_t entry{};
        tl_observe_get_value(observe, "Verify Depth", 0, &entry);
        return std::string(entry.value);
    };
    const struct {
        uint64_t actions;
        size_t data, index, full;
        const char *last;
    } cases[] = {
        {SQ_VERIFY_DEPTH_DATA, 1, 0, 0, "Data"},
        {SQ_VERIFY_DEPTH_INDEX, 2, 1, 0, "Index"},
        {SQ_VERIFY_DEPTH_FULL, 3, 2, 1, "Full"},
    };
    int64_t started = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.actions);
        ASSERT_TRUE(ok(run(c.actions)));
        // The fixture's store has no index data files nor states backup: the index
        // depths find them missing and say so.
        EXPECT_EQ(status_, c.index == 0 ? SQ_VERIFY_STATUS_OK : SQ_VERIFY_STATUS_CORRUPT);
        EXPECT_EQ(depth_lines("Data"), c.data);
        EXPECT_EQ(depth_lines("Index"), c.index);
        EXPECT_EQ(depth_lines("Full"), c.full);
        // The observation is overwritten at each stage, so after the run it names the last stage
        // reached, not every stage passed.
        EXPECT_EQ(depth(), c.last);
        EXPECT_GT(started_actions(), started);
        started = started_actions();
    }
    // Data: Clusters, BLOB Index, BLOB Data, Cluster Table share one cluster pass (3
    // counted); Index adds one; Full two more.
    EXPECT_EQ(started, 3 + 4 + 6);
    sq_transaction_set_observe(transaction_, nullptr);
    tl_observe_destroy(observe);
}

// Each of the three kinds of cluster pass, requested alone, must finish the same bookkeeping. Both
// states are set again in every round to values other than the expected ones, so a pass that
// leaves them alone cannot succeed on what an earlier round wrote.
TEST_F(VerifyDriverTest, ClusterPassesFinishThePass) {
    store_instance(1, 11);
    store_instance(2, 21);
    for (uint64_t actions : {uint64_t{SQ_VERIFY_CLUSTERS_FAST}, uint64_t{SQ_VERIFY_CLUSTER_TABLE},
                             uint64_t{SQ_VERIFY_CLUSTERS}}) {
        SCOPED_TRACE(actions);
        set_state(SQ_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
        set_state(SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 1);
        const int64_t before = started_actions();
        ASSERT_TRUE(ok(run(actions)));
        EXPECT_EQ(started_actions(), before + 1);
        EXPECT_EQ(state(SQ_STATES_CLUSTER_TABLE_VERIFY), 0x0D80313Eu);
        EXPECT_EQ(state(SQ_STATES_CLUSTER_TABLE_UPGRADE_VERIFY), 0u);
        EXPECT_EQ(status_, 0);
    }
    // Single actions are not a depth, so the stage line is left out although they do work that a
    // depth includes.
    EXPECT_EQ(depth_lines("Data"), 0u);
}

// The order of the runs matters. The first, over all clusters, clears the suspect state; only then
// is a run limited to a cluster list accepted. Once a suspect state is set again the same list is
// refused, since a partial recount could not settle counts in doubt elsewhere.
TEST_F(VerifyDriverTest, ReferenceRecountRunsAloneAndObeysTheClusterListRule) {
    store_instance(1, 11);
    set_state(SQ_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    ASSERT_TRUE(ok(run(SQ_VERIFY_CHUNKLET_REFERENCES)));
    EXPECT_EQ(started_actions(), 1);
    EXPECT_EQ(state(SQ_STATES_REFERENCE_COUNTS_SUSPECT), 0u);
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t one = 1;
    array_append(clusters, &one);
    ASSERT_TRUE(ok(run(SQ_VERIFY_CHUNKLET_REFERENCES, clusters)));
    EXPECT_EQ(started_actions(), 2);
    // A different state from the one cleared above, yet it leads to the same refusal: doubt
    // recorded under either blocks a limited run.
    set_state(SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
    expect_error(run(SQ_VERIFY_CHUNKLET_REFERENCES, clusters), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCV or RCVOL cannot be limited to specific clusters because chunklet reference counts are in "
                  "doubt. It must be performed on all clusters."});
    // The count stays at 2, so the refusal comes before the action is counted as started.
    EXPECT_EQ(started_actions(), 2);
    array_destroy(clusters);
}

// Every request here must be turned down before any action starts, which the count of zero near
// the end confirms for all of them together. The store is idle throughout, so a message about
// something else than the idle phase also shows which check comes first.
TEST_F(VerifyDriverTest, OnlineReferenceRequestsThatCannotRunAreRefused) {
    ASSERT_EQ(state(SQ_STATES_RCVOL_PHASE), SQ_RCVOL_PHASE_IDLE);
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE_RESUME), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or verifying."});
    // A later action of the same request does not run.
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE_RESUME | SQ_VERIFY_INDEX_CHUNKLET_REFERENCES),
                 SQ_ERROR_INVALID_ARGUMENT,
                 {"RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or verifying."});
    // Requests a peer may send that the driver must not take apart by assertion.
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE | SQ_VERIFY_REFERENCES_ONLINE_RESUME), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCVOL cannot be started and resumed by the same request."});
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t one = 1;
    array_append(clusters, &one);
    // Resuming is impossible here in any case because the phase is idle, but the message is about
    // the list: the list is checked before the phase.
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE_RESUME, clusters), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCVOL cannot be resumed with a cluster list: it resumes over the clusters it started with."});
    // A list limits a new run only while the counts can be trusted.
    set_state(SQ_STATES_COMPACT_DISABLED, 1);
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE, clusters), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCV or RCVOL cannot be limited to specific clusters because the compact disabled state is "
                  "active. It must be performed on all clusters."});
    // The compact disabled state is cleared before the next one is set, so each refusal is caused
    // by one state alone and its message can be told apart.
    set_state(SQ_STATES_COMPACT_DISABLED, 0);
    set_state(SQ_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE, clusters), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCV or RCVOL cannot be limited to specific clusters because chunklet reference counts are in "
                  "doubt. It must be performed on all clusters."});
    array_destroy(clusters);
    EXPECT_EQ(started_actions(), 0);
    // Bit 0x8000 belongs to no action. Here it gives an ordinary error, while sq_verify_pool
    // asserts on the same value, as a later test shows.
    expect_error(run(0x8000), SQ_ERROR_INVALID_ARGUMENT, {"Unknown verify actions 0x8000."});
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

// The opposite of the refused resume: while the phase is Verifying, a fresh start is refused and
// the message points to the resume argument.
TEST_F(VerifyDriverTest, RunningOnlineReferenceVerifyCannotBeStartedAgain) {
    set_state(SQ_STATES_RCVOL_PHASE, SQ_RCVOL_PHASE_VERIFYING);
    expect_error(run(SQ_VERIFY_REFERENCES_ONLINE), SQ_ERROR_INVALID_ARGUMENT,
                 {"RCVOL is rebuilding or verifying and must be resumed using the \"+R\" argument."});
    // The phase is put back so that the fixture is torn down with no online verify on record.
    set_state(SQ_STATES_RCVOL_PHASE, SQ_RCVOL_PHASE_IDLE);
}

TEST_F(VerifyDriverTest, ASecondStoreVerifyIsRefusedAtOnce) {
    sq_transaction *other = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &other)));
    // The second transaction holds the verify kind of access although it only reads. That is
    // enough to keep another verify out, even one with no actions.
    ASSERT_TRUE(ok(sq_transaction_begin_operation(other, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_VERIFY,
                                                  SQ_ACCESS_TRY)));
    // The error is examined by its code alone, as its text is not part of this test. Busy has to
    // come back at once; waiting would hang here, because the same thread holds the other
    // operation.
    errstack_t *error = run(0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BUSY);
    es_destroy(error);
    // The operation is ended before its transaction is finished. The run that follows then
    // succeeds, which shows that the held access was the only obstacle.
    sq_transaction_end_operation(other);
    ASSERT_TRUE(ok(sq_transaction_finish(other, log_)));
    ASSERT_TRUE(ok(run(0)));
}

// sq_verify_pool wraps the run: it adds the closing log line, sets the final status, puts an outer
// message on a failure and withdraws its observations. The count taken before the first call is
// compared after a success and after a failure, since entries left behind on either path would
// pile up.
TEST_F(VerifyDriverTest, PoolKeepsObservationsWhileItRunsAndMarksAFailure) {
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    sq_transaction_set_observe(transaction_, observe);
    const uint32_t values = tl_observe_count(observe);
    // Starts at a value that is no valid status, so the 0 expected below must have been written by
    // the call.
    int status = -1;
    ASSERT_TRUE(ok(sq_verify_pool(transaction_, log_, SQ_VERIFY_CLUSTERS_FAST, false, nullptr, &status)));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Verify complete."));
    EXPECT_EQ(tl_observe_count(observe), values);
    expect_error(sq_verify_pool(transaction_, log_, SQ_VERIFY_REFERENCES_ONLINE_RESUME, false, nullptr, &status),
                 SQ_ERROR_INVALID_ARGUMENT,
                 {"RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or verifying.",
                  "Error verifying the repository."});
    // Status 2 stands for an error that stopped the run, as opposed to 1 for corruption found by a
    // run that went to its end.
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Verify failed."));
    EXPECT_EQ(tl_observe_count(observe), values);
    sq_transaction_set_observe(transaction_, nullptr);
    tl_observe_destroy(observe);
    // Callers of the pool function must check the action bits first, for instance with
    // sq_verify_actions_valid: an unknown bit is a broken precondition here, not an error to
    // return.
    EXPECT_ASSERTION(drop(sq_verify_pool(transaction_, log_, 0x8000, false, nullptr, &status)),
                     "Unknown verify actions.");
}

// The removal goes by the reference count. The BLOB with one reference must stay in the tree and
// out of the log, while the one with zero is taken out and named in a warning.
TEST_F(VerifyDriverTest, PartiallyDeletedBlobsAreRemoved) {
    store_instance(1, 11);
    // A delete that took the last reference and stopped before the BLOB left the tree.
    store_instance(2, 21, 0);
    ASSERT_EQ(sq_blob_tree_get_blob_count(tree()), 2u);
    ASSERT_TRUE(ok(sq_verify_remove_partial_blobs(store_, log_)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Removed partially deleted BLOB " + tag_text(2) + "."));
    EXPECT_FALSE(captured_.contains("Removed partially deleted BLOB " + tag_text(1)));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree()), 1u);
    // With no unreferenced BLOB left, a repeated call succeeds and changes nothing, so the
    // clean-up can be run again at will.
    ASSERT_TRUE(ok(sq_verify_remove_partial_blobs(store_, log_)));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree()), 1u);
}

// Three outcomes are kept apart: a tag with an intact instance is valid, a tag whose instances are
// all corrupt is not valid but gives no error, and an unknown tag gives an error. A caller must
// therefore check the error before it reads the flag.
TEST_F(VerifyDriverTest, ATagIsValidWhileOneInstanceIsIntact) {
    store_instance(1, 11);
    // A second instance under the same tag, stored corrupt by the last argument. It is what makes
    // the log line say 1 out of 2.
    store_instance(1, 12, 1, 0, true);
    store_instance(2, 21, 1, 0, true);
    bool valid = false;
    ASSERT_TRUE(ok(sq_verify_blob(transaction_, log_, tag(1).data(), &valid)));
    EXPECT_TRUE(valid);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "BLOB " + tag_text(1) + " has 1 corrupt instances out of 2 total."));
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_OP_VERIFY_BLOB_COUNT), 1);
    // Every instance corrupt: no error, the BLOB is not valid.
    ASSERT_TRUE(ok(sq_verify_blob(transaction_, log_, tag(2).data(), &valid)));
    EXPECT_FALSE(valid);
    expect_error(sq_verify_blob(transaction_, log_, tag(3).data(), &valid), SQ_ERROR_BLOB_NOT_FOUND,
                 {"BLOB " + tag_text(3) + " is not in the strathom.", "Error verifying BLOB " + tag_text(3) + "."});
    // The check runs in an operation of its own, and this must be closed on the error path too.
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

// Corruption raises the status to 1 but does not stop the request: the count of 2 shows that both
// actions were started, although one BLOB is damaged.
TEST_F(VerifyDriverTest, BlobDataMarksTheRunCorruptAndGoesOn) {
    store_instance(1, 11);
    store_instance(2, 21, 1, 0, true);
    int status = -1;
    ASSERT_TRUE(ok(sq_verify_pool(transaction_, log_, SQ_VERIFY_BLOB_DATA | SQ_VERIFY_CLUSTER_TABLE, false, nullptr,
                                  &status)));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(started_actions(), 2);
}

// The state remembers the setting the reuse table was last verified for, and a difference between
// the two calls for a new verify. Afterwards the state takes the setting's value, first 1 and then
// 0.
TEST_F(VerifyDriverTest, ReuseTableVerifyFollowsTheSetting) {
    store_instance(1, 11);
    // The 7 equals neither value the setting takes in this test, so the first call is sure to find
    // a change.
    set_state(SQ_STATES_STORE_COMPACT_CLUSTERS, 7);
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_STORE_COMPACT_CLUSTERS, 1);
    ASSERT_TRUE(ok(sq_verify_reuse_table(store_, log_, sq_transaction_get_cluster_view(transaction_), nullptr)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Cluster reuse table verify required due to settings change."));
    EXPECT_EQ(state(SQ_STATES_STORE_COMPACT_CLUSTERS), 1u);
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_STORE_COMPACT_CLUSTERS, 0);
    ASSERT_TRUE(ok(sq_verify_reuse_table(store_, log_, sq_transaction_get_cluster_view(transaction_), nullptr)));
    EXPECT_EQ(state(SQ_STATES_STORE_COMPACT_CLUSTERS), 0u);
}

// ---- Pure parts ---------------------------------------------------------------------------

TEST(VerifyNamesTest, ActionsDepthsAndValidity) {
    EXPECT_TRUE(sq_verify_actions_valid(0));
    // 0x17FFF is bits 0 to 14 together with bit 16. The gap is bit 15, and the first bit above the
    // range is 0x20000; both are rejected below.
    EXPECT_TRUE(sq_verify_actions_valid(0x17FFF));
    EXPECT_FALSE(sq_verify_actions_valid(0x8000));
    EXPECT_FALSE(sq_verify_actions_valid(0x20000));
    EXPECT_STREQ(sq_verify_action_name(0x1), "Clusters");
    EXPECT_STREQ(sq_verify_action_name(0x400), "BLOB Data (fast)");
    EXPECT_STREQ(sq_verify_action_name(0x10000), "Chunklet References Online (resume)");
    // A name belongs to exactly one bit. Two bits together, as in 0x3, give null just as an
    // unknown bit does, so callers must be ready for null.
    EXPECT_EQ(sq_verify_action_name(0x3), nullptr);
    EXPECT_EQ(sq_verify_action_name(0x8000), nullptr);
    // The depths are exact sums that build on each other: 79 is 71 + 8, and 127 is 79 + 16 + 32.
    // Leaving out a single bit, as 126 does with bit 0, makes it no depth at all.
    EXPECT_STREQ(sq_verify_depth_name(71), "Data");
    EXPECT_STREQ(sq_verify_depth_name(79), "Index");
    EXPECT_STREQ(sq_verify_depth_name(127), "Full");
    EXPECT_EQ(sq_verify_depth_name(126), nullptr);
}

// The table shows that codes 5 and 6 give way to others. A second error replaces the first only if
// the first is one of these two and the second is not: 6 then 11 keeps 11, while 11 then 6 and 11
// then 12 both keep the first.
TEST(VerifyNamesTest, JoinedResultsKeepTheHardFailure) {
    if (!es_is_initialised()) es_initialise();
    const struct {
        int32_t first;  // 0: NULL
        int32_t second;
        int32_t kept;
    } cases[] = {
        {0, 0, 0}, {0, 6, 6}, {6, 0, 6}, {6, 11, 11}, {5, 10017, 10017}, {6, 5, 6}, {11, 6, 11}, {11, 12, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
        errstack_t *first = c.first == 0 ? nullptr : es_create(c.first, "first");
        errstack_t *second = c.second == 0 ? nullptr : es_create(c.second, "second");
        // The join takes over both error stacks. Only the joined one is destroyed here, so the two
        // inputs must not be used or released afterwards.
        errstack_t *joined = sq_verify_join_errors(first, second);
        if (c.kept == 0) {
            EXPECT_EQ(joined, nullptr);
        } else {
            ASSERT_NE(joined, nullptr);
            EXPECT_EQ(es_get_code(joined), c.kept);
            es_destroy(joined);
        }
    }
}

TEST(VerifyNamesTest, StatusTexts) {
    // These tests run without the store fixture and may be started alone or in any order, so each
    // one that creates errors sets up the error library itself if that has not been done.
    if (!es_is_initialised()) es_initialise();
    char buffer[TL_OBSERVE_VALUE_SIZE];
    for (const auto &[status, text] : std::vector<std::pair<int, const char *>>{{0, "OK"}, {1, "Corrupt"}, {2, "Error"}}) {
        int value = status;
        EXPECT_EQ(sq_verify_status_text(&value, buffer), nullptr);
        EXPECT_STREQ(buffer, text);
    }
    int value = 3;
    // The buffer is filled even when the status is unknown, so a reader of the observation gets a
    // usable text along with the error.
    expect_error(sq_verify_status_text(&value, buffer), -1, {"Unknown Verify Status."});
    EXPECT_STREQ(buffer, "Unavailable");
}

// The second argument holds the requested actions and the third the one now running. Requested
// items before the current one count as completed and those after it as pending, so the three
// texts follow from these two numbers alone.
TEST(VerifyNamesTest, ProgressTextsListTheItemsInTheirOrder) {
    if (!es_is_initialised()) es_initialise();
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    const auto value = [&](const char *name) {
        tl_observe_value_t entry{};
        tl_observe_get_value(observe, name, 0, &entry);
        return std::string(entry.value);
    };
    // A current action of 0 means that none has begun: everything requested is pending and the
    // current text says so.
    sq_verify_status_update(observe, 127, 0);
    EXPECT_EQ(value("Currently Verifying"), "Initialising");
    EXPECT_EQ(value("Verification Completed"), "");
    EXPECT_EQ(value("Verification Pending"),
              "Clusters, BLOB Index, BLOB Data, Statistics, Index Chunklet References, Index Cluster References, "
              "Chunklet References");
    // Bit 4 is BLOB Data, so the items of bits 1 and 2 move to the completed text and the other
    // four of the seven stay pending.
    sq_verify_status_update(observe, 127, 4);
    EXPECT_EQ(value("Verification Completed"), "Clusters, BLOB Index");
    EXPECT_EQ(value("Currently Verifying"), "BLOB Data");
    EXPECT_EQ(value("Verification Pending"),
              "Statistics, Index Chunklet References, Index Cluster References, Chunklet References");
    // The resume bit stands for the online reference verify; the fast BLOB check is
    // not listed.
    sq_verify_status_update(observe, 0x10000 | 0x400 | 0x1, 0x10000);
    EXPECT_EQ(value("Verification Completed"), "Clusters");
    EXPECT_EQ(value("Currently Verifying"), "Chunklet References Online");
    EXPECT_EQ(value("Verification Pending"), "");
    tl_observe_destroy(observe);
}

// A message counts by its level and its wording together. Warnings count unless their text is one
// of the known remarks about the surroundings, so a new harmless warning has to be made known to
// sq_verify_message_is_finding. The match has to be narrow: "Cluster header cache is too small."
// is left out, while "Cluster header 9 was reconstructed." begins with the same words and counts.
TEST(VerifyFindings, DamageFoundOrFixedCountsAndWarningsAboutTheSurroundingsDoNot) {
    struct Case {
        log_level level;
        const char *message;
        bool finding;
    };
    const Case cases[] = {
        // Damage found, fixed or not: no clean bill of health.
        {LOG_LEVEL_WARNING, "Index missing links to cluster 12. Fixed.", true},
        {LOG_LEVEL_WARNING, "Cycle 3 contained bad links. Fixed.", true},
        {LOG_LEVEL_WARNING, "Cluster 7 is missing 2 referenced chunklets. NOT fixed.", true},
        {LOG_LEVEL_WARNING, "Cluster header 9 was reconstructed. Cluster contains 40 chunklets.", true},
        {LOG_LEVEL_WARNING, "BLOB 0A0B is corrupt.", true},
        {LOG_LEVEL_WARNING, "Index data file(s) are missing.", true},
        {LOG_LEVEL_ERROR, "Cluster 4 contains corrupt data. bad checksum", true},
        // A foreign file is only mentioned in passing, as is a header message that merely
        // starts like a surroundings one.
        {LOG_LEVEL_WARNING, "Found foreign file \"/s/clusters/cluster_bodies/x\" in repository. Ignored.", false},
        {LOG_LEVEL_WARNING, "Repository contains foreign file \"/s/journal/notes.txt\".", false},
        {LOG_LEVEL_WARNING, "The IndexReadCacheSize setting has been deprecated. The setting no longer has an effect.",
         false},
        {LOG_LEVEL_WARNING, "Cluster header cache is too small.", false},
        {LOG_LEVEL_WARNING, "Cluster cache index is full.", false},
        {LOG_LEVEL_WARNING, "Index cycle too deep. Index is either unbalanced or nearly full.", false},
        {LOG_LEVEL_WARNING, "Work queue is throttled at 100% (previously was 50%). All work will be suspended.", false},
        {LOG_LEVEL_WARNING,
         "The volume of the Strathom is full: its disk reserve \"/s/admin/disk_reserve.dat\" is given back so that "
         "the work that frees space can run.",
         false},
        {LOG_LEVEL_WARNING, "Cluster header 3 is corrupt. Found foreign file \"x\"", true},
        // Below Warning nothing counts, and a silenced line is no report.
        {LOG_LEVEL_NOTICE, "Verify complete.", false},
        {LOG_LEVEL_INFORMATION, "Removed the unfinished journal file \"/s/journal/0001.dat.tmp\".", false},
        {LOG_LEVEL_SILENCE, "Index missing links to cluster 12. Fixed.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(sq_verify_message_is_finding(c.level, c.message), c.finding);
    }
}

}  // namespace

}  // namespace sq_verify_test
