/*
 * Checks how verify scrub types turn into text and back, how the wait before the next pass follows
 * from two stored stamps, and how the scheduler behaves on a real store. The first two groups call
 * plain functions with fixed inputs and need no store. The store tests enable a type, let the
 * scheduler's own threads do the pass, and poll the store's states or the captured log until the
 * result shows. Statistics are compared only after such a poll, or before a type is enabled. Every
 * stamp lives in the store's states, under the numbers that the type table gives.
 */
#include "maintenance/sq_verify_scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include "base/errstack.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_table.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "maintenance/sq_work_queue.h"
#include "settings/sq_settings_array.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/store_fixture.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

namespace sq_verify_scrub_test {

TEST(VerifyScrubTypesTest, TextAndMaskConvert) {
    // This test has no fixture to set up error stacks, so it does so itself unless they are
    // already initialised.
    if (!es_is_initialised()) es_initialise();
    // 99 is none of the expected results, so a parse that writes nothing fails the next check.
    uint64_t mask = 99;
    // Names match whatever their case, and a blank after the comma is accepted. 3 is both types
    // together.
    ASSERT_TRUE(tl_test::ok(sq_verify_scrub_parse_types("clustersfast, blobsfast", &mask)));
    EXPECT_EQ(mask, 3u);
    ASSERT_TRUE(tl_test::ok(sq_verify_scrub_parse_types("NONE", &mask)));
    EXPECT_EQ(mask, 0u);
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"", "Empty verify scrub type."},
        {" ,BLOBsFast", "Missing verify scrub type in \" ,BLOBsFast\"."},
        {"Deep", "\"Deep\" is not the name of a verify scrub type."},
        {"ClustersFast,", "Missing verify scrub type after ',' in \"ClustersFast,\"."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        tl_test::expect_error(sq_verify_scrub_parse_types(c.text, &mask), SQ_ERROR_BAD_SETTING, {c.message});
        // A failed parse leaves no partial result: "ClustersFast," holds one good name before the
        // error, yet the mask must be 0.
        EXPECT_EQ(mask, 0u);
    }
    // The text form has fixed spelling and no blank after the comma, so it can differ from the
    // text that was parsed. The caller destroys the rope.
    rope_t *text = sq_verify_scrub_types_text(3);
    EXPECT_STREQ(rope_get_string(text), "ClustersFast,BLOBsFast");
    rope_destroy(text);
    text = sq_verify_scrub_types_text(0);
    EXPECT_STREQ(rope_get_string(text), "None");
    rope_destroy(text);
    EXPECT_TRUE(tl_test::ok(sq_verify_scrub_types_check(3)));
    // 4 is the first value beyond the two known types. The check reports it as an error, while the
    // text conversion asserts, so a mask has to be checked before it is converted.
    tl_test::expect_error(sq_verify_scrub_types_check(4), SQ_ERROR_BAD_SETTING, {"The verify scrub type is invalid."});
    EXPECT_ASSERTION(rope_destroy(sq_verify_scrub_types_text(4)), "Invalid verify scrub type mask.");
}

// ---- Schedule -------------------------------------------------------------------------------

namespace {

// One pair of stamps, given relative to a fixed now, with the wait and the resume flag expected
// for an interval of 60 seconds.
struct WaitCase {
    const char *name;
    int32_t started;   // seconds before now; INT32_MIN: never
    int32_t finished;  // seconds before now (negative: in the future); INT32_MIN: never
    uint64_t wait;
    // True when a pass was started but has no finish at or after that start.
    bool resume;
};

}  // namespace

TEST(VerifyScrubScheduleTest, WaitFollowsTheLastPassAndTheInterval) {
    const datetime_t now = datetime_pack(2026, 6, 15, 12, 0, 0);
    const auto at = [&](int32_t before) {
        // INT32_MIN is sorted out first because negating it would overflow. Otherwise 10 gives now
        // minus 10 s, and -30 gives now plus 30 s.
        return before == INT32_MIN ? DATETIME_NONE : datetime_add(now, 0, 0, 0, -before);
    };
    // A finish 10 s ago leaves 60 - 10 = 50 s, and one exactly 60 s ago leaves nothing. A finish
    // 30 s ahead would give 90 s by plain subtraction, but the wait is held to the interval, 60. A
    // start 5 s ago after a finish 10 s ago is an interrupted pass: no wait, and resume.
    const WaitCase cases[] = {
        {"never started", INT32_MIN, INT32_MIN, 0, false},
        {"finished 10 s ago", 100, 10, 50, false},
        {"finished 70 s ago", 100, 70, 0, false},
        {"finished exactly an interval ago", 100, 60, 0, false},
        {"finish in the future", 100, -30, 60, false},
        {"started, never finished", 100, INT32_MIN, 0, true},
        {"started again after the last finish", 5, 10, 0, true},
    };
    const sq_verify_scrub_type_t *type = sq_verify_scrub_type(1);
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        sq_states *states = sq_states_create();
        sq_states_set(states, type->started_state, at(c.started));
        sq_states_set(states, type->finished_state, at(c.finished));
        // Starts as the opposite of the expected value, so the call has to write it.
        bool resume = !c.resume;
        EXPECT_EQ(sq_verify_scrub_next_wait(states, type, 60, now, &resume), c.wait);
        EXPECT_EQ(resume, c.resume);
        sq_states_destroy(states);
    }
    // A stamp that is no date at all counts as never started.
    sq_states *states = sq_states_create();
    sq_states_set(states, type->started_state, 0xFFFFFFFEu);
    bool resume = true;
    EXPECT_EQ(sq_verify_scrub_next_wait(states, type, 60, now, &resume), 0u);
    EXPECT_FALSE(resume);
    sq_states_destroy(states);
}

// The state numbers are spelled out as literals, so renumbering a state fails here even if its
// constant and the table change together.
TEST(VerifyScrubScheduleTest, TypeTable) {
    const sq_verify_scrub_type_t *clusters = sq_verify_scrub_type(0);
    const sq_verify_scrub_type_t *blobs = sq_verify_scrub_type(1);
    EXPECT_STREQ(clusters->name, "ClustersFast");
    EXPECT_EQ(clusters->work_type, SQ_WORK_TYPE_SCRUB_CLUSTERS_FAST);
    EXPECT_EQ(clusters->started_state, 32u);
    EXPECT_EQ(clusters->finished_state, 33u);
    EXPECT_STREQ(blobs->name, "BLOBsFast");
    EXPECT_EQ(blobs->work_type, SQ_WORK_TYPE_SCRUB_BLOBS_FAST);
    EXPECT_EQ(blobs->started_state, 34u);
    EXPECT_EQ(blobs->finished_state, 35u);
}

// ---- Scheduler on a store ---------------------------------------------------------------------

namespace {

using tl_test::ok;

class VerifyScrubStoreTest : public tl_test::StoreTest {
protected:
    // Hands the running store an array holding just this one setting, so its other settings are
    // not named. A mask of 0 disables both types. The caller owns the returned error.
    errstack_t *set_types(int64_t mask) {
        sq_settings_array *array = sq_settings_array_create();
        sq_settings_array_set_integer(array, SQ_SETTINGS_SCRUB_TYPES, mask);
        errstack_t *error = sq_strathom_set_settings_remote(store_, array, log_);
        sq_settings_array_destroy(array);
        return error;
    }
    int64_t statistic(int32_t id) { return sq_statistics_get(sq_strathom_get_statistics(store_), id); }
    uint64_t state(uint32_t number) { return sq_states_get(sq_strathom_get_states(store_), number); }
    // Polls `done` for up to sixty seconds (the scheduler works on threads of its own,
    // and a pass over the store's clusters is slow in a sanitizer build on a busy machine).
    template <typename Done>
    bool eventually(Done done) {
        // 12000 rounds of 5 ms make the sixty seconds. `done` is called once more after the loop,
        // so it must have no side effects and must stay true once it is.
        for (int i = 0; i < 12000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
    // Whether a pass of the scheduler is queued or running (settings change only while
    // none is: passes read them).
    bool pass_registered() {
        sq_verify_scrub_t *scrub = store_->verify_scrub;
        // The scheduler's threads change the job list, so it is read under their mutex. The answer
        // can be out of date once the mutex is released.
        tl_mutex_lock(scrub->mutex);
        const bool registered = !scrub->jobs->empty();
        tl_mutex_unlock(scrub->mutex);
        return registered;
    }
    // Some chunklets in clusters of the store.
    void fill(uint32_t count) {
        // A failed ASSERT leaves only this helper and not the test that called it, so a caller
        // should check the outcome, as the cluster pass test does with the highest cluster.
        sq_transaction *transaction = nullptr;
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t cluster = 0;
            ASSERT_TRUE(ok(tl_test::store_chunklet(transaction, log_, tl_test::chunklet(i + 1, 3000), &cluster)));
        }
        ASSERT_TRUE(ok(sq_transaction_commit(transaction, log_)));
        ASSERT_TRUE(ok(sq_transaction_finish(transaction, log_)));
    }
};

TEST_F(VerifyScrubStoreTest, EnablingATypeAtRunTimeStartsItsPassAtOnce) {
    create_and_open();
    // Gives a scheduler with no type enabled time to start a pass wrongly before the count is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(statistic(SQ_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 0);
    ASSERT_TRUE(ok(set_types(SQ_VERIFY_SCRUB_BLOBS_FAST)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Verify scrub type \"BLOBsFast\" has been enabled."));
    ASSERT_TRUE(eventually([&] { return datetime_is_valid(static_cast<datetime_t>(
                                     state(SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))); }));
    // At least 1, not exactly 1: this test sets no interval, so a further pass may already have
    // begun.
    EXPECT_GE(statistic(SQ_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT), 1);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Add a new \"BLOBsFast\" verify scrubbing work item."));
    EXPECT_EQ(statistic(SQ_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 0);
    ASSERT_TRUE(eventually([&] { return !pass_registered(); }));
    ASSERT_TRUE(ok(set_types(0)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Verify scrub type \"BLOBsFast\" has been disabled."));
}

TEST_F(VerifyScrubStoreTest, AStoreWithoutClustersSkipsTheClusterPass) {
    // Set before the store is created, so the type is enabled from the start and needs no change
    // at run time.
    sq_settings_set_integer(settings_, SQ_SETTINGS_SCRUB_TYPES, SQ_VERIFY_SCRUB_CLUSTERS_FAST);
    create_and_open();
    if (sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(store_)) != 0)
        GTEST_SKIP() << "a new store of these settings already holds clusters";
    const std::string skipped = "No cluster is in strathom. Skip adding \"ClustersFast\" verify scrubbing work.";
    // The message is awaited first. Reading the count straight away would give 0 even if the
    // scheduler had not yet looked at the store.
    EXPECT_TRUE(eventually([&] { return captured_.has(LOG_LEVEL_DEBUG, skipped); }));
    EXPECT_EQ(statistic(SQ_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 0);
}

TEST_F(VerifyScrubStoreTest, AClusterPassVerifiesEveryClusterAndFinishesThePass) {
    // An hour between passes keeps a second one out of this test, which is why the count below can
    // be exactly 1.
    sq_settings_set_integer(settings_, SQ_SETTINGS_SCRUB_INTERVAL, 3600);
    create_and_open();
    ASSERT_EQ(store_->verify_scrub->interval, 3600u);
    // The clusters must exist before the type is enabled, since a store without clusters skips the
    // pass.
    fill(40);
    const uint32_t highest = sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(store_));
    ASSERT_GT(highest, 1u);
    // Differs from the value awaited below, so that value can only appear through a change made
    // after this point.
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
    ASSERT_TRUE(ok(set_types(SQ_VERIFY_SCRUB_CLUSTERS_FAST)));
    ASSERT_TRUE(eventually([&] { return datetime_is_valid(static_cast<datetime_t>(
                                     state(SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME))); }));
    EXPECT_EQ(statistic(SQ_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT), 1);
    // Polled separately, so the test does not rely on this state being written before the finish
    // stamp.
    EXPECT_TRUE(eventually([&] { return state(SQ_STATES_CLUSTER_TABLE_VERIFY) == 0x0D80313E; }));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION,
                              "Verify clusters (non-recovery, non-cluster-table-only, non-decompress) is finished."));
    sq_cluster_table_t *table = nullptr;
    ASSERT_TRUE(ok(sq_strathom_get_cluster_table(store_, &table)));
    // Cluster numbers start at 1, and `highest` was read before the pass began, so each cluster
    // filled above must carry the flag.
    for (uint32_t n = 1; n <= highest; ++n) {
        bool verified = false;
        ASSERT_TRUE(ok(sq_cluster_table_test_flags(table, n, 0x20, false, &verified)));
        EXPECT_TRUE(verified) << n;
    }
    // The store closes while the scheduler waits out its interval.
}

}  // namespace

}  // namespace sq_verify_scrub_test
