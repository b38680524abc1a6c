/*
 * Checks that library start-up runs as numbered stages, and that shutdown or a failed start ends
 * the completed stages in reverse order. Two hooks drive this: one makes a chosen stage fail, the
 * other records each stage as it ends. Both work through globals that the fixture resets before
 * each of its tests. The memory still allocated when the error stacks end shows whether the later
 * stages gave theirs back.
 */
#include "base/tellumarlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/errstack.h"
#include "base/objtable.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "memory/mem_huge_pool.h"
#include "memory/usebanks.h"
#include "support/assert_capture.h"

namespace tellumarlib_test {

namespace {

// The stage that fail_at refuses. Stages count from 1, so 0 lets the whole start-up through.
uint32_t g_failing_stage = 0;
std::vector<uint32_t> g_ended;
// The largest value means "not recorded yet", so it cannot pass for the zero that the tests
// expect.
uint64_t g_bytes_before_banks_end = UINT64_MAX;

bool fail_at(uint32_t stage) { return stage == g_failing_stage; }

void note_end(uint32_t stage) {
    g_ended.push_back(stage);
    // Once error stacks are gone, every stage above has given back its memory.
    if (stage == TELLUMARLIB_STAGE_ERRSTACK)
        g_bytes_before_banks_end = usebanks_bytes_allocated();
}

// The test main sets up the memory banks; start-up makes its own (stage 2).
class TellumarlibTest : public testing::Test {
protected:
    void SetUp() override {
        if (usebanks_is_initialised())
            usebanks_finalise();
        g_failing_stage = 0;
        g_ended.clear();
        g_bytes_before_banks_end = UINT64_MAX;
        tellumarlib_set_test_hooks(fail_at, note_end);
    }
    // The hooks come off first, so ending a library that a test left running is not recorded.
    void TearDown() override {
        tellumarlib_set_test_hooks(nullptr, nullptr);
        if (tellumarlib_is_initialised())
            tellumarlib_finalise();
    }
};

TEST_F(TellumarlibTest, StartFinaliseAndStartAgain) {
    ASSERT_TRUE(tellumarlib_initialise());
    EXPECT_TRUE(tellumarlib_is_initialised());
    tellumarlib_check_initialised();
    tellumarlib_check_banks();
    EXPECT_TRUE(usebanks_is_initialised());
    EXPECT_TRUE(ot_is_registered(0xC8F5DA28));  // base object types
    EXPECT_NE(tl::metrics::registry(), nullptr);
    EXPECT_TRUE(mem_huge_pool_is_initialised());
    errstack_t *error = es_create(TL_ERROR_GENERAL, "error stacks work");
    es_destroy(error);

    EXPECT_TRUE(tellumarlib_finalise());
    EXPECT_FALSE(tellumarlib_is_initialised());
    // Strictly falling order; stages 12 and 10 do not appear among the ended ones.
    EXPECT_EQ(g_ended, (std::vector<uint32_t>{15, 14, 13, 11, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(g_bytes_before_banks_end, 0u);
    EXPECT_FALSE(usebanks_is_initialised());
    EXPECT_TRUE(ot_is_empty());

    // A second full cycle shows that finalise left nothing behind that would block a new start.
    ASSERT_TRUE(tellumarlib_initialise());
    EXPECT_TRUE(tellumarlib_finalise());
}

TEST_F(TellumarlibTest, SecondStartAsserts) {
    ASSERT_TRUE(tellumarlib_initialise());
    EXPECT_ASSERTION(tellumarlib_initialise(), "libtellumarc is already initialised.");
    // The refused call leaves the first start intact, and TearDown ends it.
    EXPECT_TRUE(tellumarlib_is_initialised());
}

// The failing stage itself is not ended, only those completed before it. With stage 11 failing,
// the list starts at 9, as 10 reports no end.
TEST_F(TellumarlibTest, FailedStageEndsTheStagesBeforeItInReverse) {
    struct Case {
        uint32_t stage;
        std::vector<uint32_t> ended;
    };
    const std::vector<Case> cases = {
        {1, {}},
        {2, {1}},
        {6, {5, 4, 3, 2, 1}},
        {11, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {14, {13, 11, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stage);
        g_failing_stage = c.stage;
        g_ended.clear();
        g_bytes_before_banks_end = UINT64_MAX;
        EXPECT_FALSE(tellumarlib_initialise());
        EXPECT_FALSE(tellumarlib_is_initialised());
        EXPECT_EQ(g_ended, c.ended);
        // When start-up fails at or before the error-stack stage, that stage never ends, and the
        // byte count keeps its "not recorded" value.
        if (c.stage > TELLUMARLIB_STAGE_ERRSTACK) {
            EXPECT_EQ(g_bytes_before_banks_end, 0u);
        }
        EXPECT_FALSE(usebanks_is_initialised());
        EXPECT_FALSE(mem_huge_pool_is_initialised());
        EXPECT_EQ(tl::metrics::registry(), nullptr);
    }
    // Everything was ended: a full start-up works (a stage started twice would assert).
    g_failing_stage = 0;
    ASSERT_TRUE(tellumarlib_initialise());
    EXPECT_TRUE(tellumarlib_finalise());
}

// Each death check runs its statement in a child process, so the abort does not end the test
// program.
TEST_F(TellumarlibTest, FinaliseWithoutStartAborts) {
    EXPECT_DEATH(tellumarlib_finalise(), "libtellumarc has not been initialised.");
    EXPECT_DEATH(tellumarlib_check_initialised(), "libtellumarc has not been initialised.");
}

// Needs no fixture, as nothing here starts the library. A failure point that was just set must
// still not trigger, and must leave the result null.
TEST(TellumarlibStaticTest, VersionsAndInertFailurePoints) {
    EXPECT_STREQ(tellumarlib_version(), "<unknown version>");
    EXPECT_STREQ(tellumarlib_dll_version(), "Tellumarlib DLL <unknown version>");
    failure_point_initialise();
    EXPECT_EQ(failure_point_set("DIR_MISSING"), nullptr);
    errstack_t *result = nullptr;
    EXPECT_FALSE(failure_point_is_triggered(&result, "DIR_MISSING"));
    EXPECT_EQ(result, nullptr);
    failure_point_reset();
    failure_point_finalise();
}

}  // namespace

}  // namespace tellumarlib_test
