// Progress reporters: percentages, the once-a-second log lines, the outcome lines and
// the values published in an observe object.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_observe.h"
#include "base/tl_progress.h"
#include "log/log.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace tl_progress_test {

namespace {

using tl_test::ok;

// Log callback that keeps only the level number and the message, as in "5 Scanning (99%
// complete)". The context is the fixture's vector of lines.
void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
             const char *message) {
    auto *lines = static_cast<std::vector<std::string> *>(context);
    lines->push_back(std::to_string(level) + " " + message);
}

// Each test gets its own log whose messages land in lines_. Reporters hold on to that log, so the
// tests destroy them before TearDown destroys it.
class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, capture, &lines_);
    }
    void TearDown() override { log_destroy(log_); }

    log_t *log_ = nullptr;
    std::vector<std::string> lines_;
};

TEST(ProgressPercent, Table) {
    struct Case {
        uint64_t done, total, percent;
    };
    // The percentage is cut down, so 1 of 200 gives 0, and it is capped at 99 even when more than
    // the total is done. A total of 0 gives 0. The huge values would overflow 64 bits if simply
    // multiplied by 100; half of UINT64_MAX, itself cut down, lies just below 50 percent and gives
    // 49.
    const Case cases[] = {
        {0, 0, 0},     {5, 0, 0},   {0, 200, 0},   {1, 200, 0},           {2, 200, 1},
        {199, 200, 99}, {200, 200, 99}, {500, 200, 99}, {UINT64_MAX - 1, UINT64_MAX, 99},
        {UINT64_MAX / 2, UINT64_MAX, 49},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tl_progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST_F(ProgressTest, LogsChangesAtMostOnceASecond) {
    tl_progress_t *progress = tl_progress_create(log_, "Scanning", 200, nullptr);
    // Before start the next log time has passed: the first change logs at once.
    tl_progress_update(progress, 199);
    EXPECT_EQ(progress->percent, 99u);
    // 50 of 200 would be 25 percent, but the stored percentage changes only along with a log line,
    // so it stays at 99.
    tl_progress_update(progress, 50);  // within the same second: not logged
    EXPECT_EQ(progress->percent, 99u);
    EXPECT_EQ(lines_, (std::vector<std::string>{"5 Scanning (99% complete)"}));
    EXPECT_TRUE(ok(tl_progress_advance_checked(progress, 10)));
    // The sum 50 + 10 shows that the update which was not logged still stored its item count.
    EXPECT_EQ(progress->done, 60u);
    tl_progress_destroy(progress);
}

TEST_F(ProgressTest, ZeroTotalAndFinish) {
    tl_progress_t *progress = tl_progress_create_printf(log_, 0, nullptr, "Job %d", 7);
    tl_progress_start(progress);
    // Without a total the percentage stays at 0 however many items are done, so this update adds
    // no log line.
    EXPECT_TRUE(ok(tl_progress_update_checked(progress, 1000)));
    EXPECT_EQ(progress->percent, 0u);
    // Finishing without an error is what brings the percentage to 100, which the calculation
    // itself never yields. The 100% line and the outcome are logged although 0 seconds have passed
    // since the start.
    tl_progress_finish(progress, nullptr);
    EXPECT_EQ(progress->percent, 100u);
    EXPECT_EQ(lines_, (std::vector<std::string>{"5 Job 7...", "5 Job 7 (100% complete)",
                                                 "5 Job 7 completed after 0 seconds."}));
    tl_progress_destroy(progress);
}

TEST_F(ProgressTest, FinishWithError) {
    tl_progress_t *progress = tl_progress_create(log_, "Copy", 10, nullptr);
    tl_progress_start(progress);
    errstack_t *error = es_create(5, "disk gone");
    tl_progress_finish(progress, error);
    // The caller still owns the error after the finish and has to destroy it.
    es_destroy(error);
    // Only the start line and the failure line: a failed job logs no 100% line.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[1].rfind("5 Copy failed after 0 seconds.", 0), 0u) << lines_[1];
    EXPECT_NE(lines_[1].find("disk gone"), std::string::npos) << lines_[1];
    EXPECT_NE(progress->percent, 100u);
    tl_progress_destroy(progress);
}

TEST_F(ProgressTest, PublishesInObserveObject) {
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    tl_progress_t *progress = tl_progress_create(log_, "Verify", 4, observe);
    EXPECT_EQ(tl_progress_observe(progress), observe);
    tl_observe_value_t entry;
    // The description can be read right after creation, without a refresh.
    tl_observe_get_value(observe, "Progress Description", 0, &entry);
    EXPECT_STREQ(entry.value, "Verify");
    tl_progress_update(progress, 3);
    // Changing the total does not recompute the percentage. It stays at 75, from 3 of 4, where 3
    // of 8 would give 37.
    tl_progress_set_total(progress, 8);
    // The refresh calls the reporter's observation functions, which brings the published values up
    // to date before they are read.
    ASSERT_TRUE(ok(tl_observe_refresh(observe)));
    tl_observe_get_value(observe, "Percent Complete", 0, &entry);
    EXPECT_STREQ(entry.value, "75");
    tl_observe_get_value(observe, "Total Items", 0, &entry);
    EXPECT_STREQ(entry.value, "8");

    // A second reporter cannot register the same descriptions: its description
    // value becomes the error's text.
    tl_progress_t *other = tl_progress_create(nullptr, "Other", 1, observe);
    // The failed registration is not returned to the caller; it shows only in this value, which
    // the first reporter had published.
    tl_observe_get_value(observe, "Progress Description", 0, &entry);
    EXPECT_NE(std::string(entry.value).find("already exists"), std::string::npos) << entry.value;
    tl_progress_destroy(other);

    tl_progress_destroy(progress);
    // Destroying the reporters withdraws their values as well as their contexts. A context left
    // attached would make the destroy below wait.
    EXPECT_EQ(tl_observe_count(observe), 0u);
    tl_observe_destroy(observe);  // returns: the reporters detached
}

TEST_F(ProgressTest, Checks) {
    EXPECT_ASSERTION(tl_progress_check(nullptr), "tl_progress_check: Progress is NULL.");
    // All fields are zero, so the first magic word is wrong. Setting it below lets the check get
    // as far as the second.
    tl_progress_t fake{};
    EXPECT_ASSERTION(tl_progress_check(&fake), "tl_progress_check: Mag1.");
    fake.magic1 = TL_PROGRESS_MAGIC1;
    EXPECT_ASSERTION(tl_progress_check(&fake), "tl_progress_check: Mag2.");
}

}  // namespace

}  // namespace tl_progress_test
