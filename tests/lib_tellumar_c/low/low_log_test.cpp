/*
 * Exercises the low-level log through a hook on the platform event log, so that a report can be
 * inspected as data. The fixture installs the hook before a test and removes it afterwards; the
 * hook appends a copy of the event to `events_`, which the tests then compare field by field.
 * Assertion paths run either under the capture macro or with a handler that returns, which lets
 * the code after the assertion run as well.
 */
#include "low/low_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/assertion.h"
#include "platform/plat_eventlog.h"
#include "support/assert_capture.h"

namespace low_log_test {

namespace {

// Holds its own copies of the strings, so a test can read them after the logging call has
// returned.
struct Captured {
    std::string source;
    plat_event_type type;
    uint32_t id;
    std::vector<std::string> strings;
};

class LowLogTest : public testing::Test {
protected:
    void SetUp() override { plat_eventlog_set_hook(capture, &events_); }
    void TearDown() override { plat_eventlog_set_hook(nullptr, nullptr); }

    static void capture(const plat_event_t *event, void *context) {
        Captured c{event->source, event->type, event->event_id, {}};
        for (const char *s : event->strings)
            c.strings.emplace_back(s);
        static_cast<std::vector<Captured> *>(context)->push_back(c);
    }

    std::vector<Captured> events_;
};

}  // namespace

TEST_F(LowLogTest, ReportCarriesIdCodeAndNineStrings) {
    EXPECT_EQ(low_log_printf(LOG_LEVEL_ERROR, "Strathom", "disk %d failed", 3), 1);
    ASSERT_EQ(events_.size(), 1u);
    const Captured &e = events_[0];
    EXPECT_EQ(e.id, 3299u);
    EXPECT_EQ(e.type, PLAT_EVENT_ERROR);
    // Index 0 is the source, 2 the level code and 4 the formatted message; the other six stay
    // empty here.
    EXPECT_EQ(e.strings, (std::vector<std::string>{"Strathom", "", "E", "", "disk 3 failed", "", "", "", ""}));
}

TEST_F(LowLogTest, EventTypeFollowsLevel) {
    const struct {
        log_level level;
        plat_event_type type;
    } cases[] = {{0, PLAT_EVENT_INFORMATION}, {5, PLAT_EVENT_INFORMATION}, {6, PLAT_EVENT_WARNING},
                 {7, PLAT_EVENT_ERROR},       {8, PLAT_EVENT_ERROR},       {10, PLAT_EVENT_ERROR}};
    for (const auto &c : cases) {
        // Without this the size check below would count the events of earlier levels too.
        events_.clear();
        low_log_report("src", c.level, "x");
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].type, c.type) << "level " << c.level;
    }
}

TEST_F(LowLogTest, MessageIsCutTo511Characters) {
    std::string long_text(600, 'q');
    low_log_printf(LOG_LEVEL_NOTICE, "src", "%s", long_text.c_str());
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].strings[4], std::string(511, 'q'));
}

TEST_F(LowLogTest, SourceThatCannotBeOpenedReportsNothing) {
    // A delivered report returns 1, as in the tests above; an empty or null source returns 0 and
    // the hook sees nothing.
    EXPECT_EQ(low_log_printf(LOG_LEVEL_ERROR, "", "x"), 0);
    EXPECT_EQ(low_log_report(nullptr, LOG_LEVEL_ERROR, "x"), 0);
    EXPECT_TRUE(events_.empty());
}

TEST_F(LowLogTest, SilenceHasNoCode) {
    EXPECT_ASSERTION(low_log_printf(LOG_LEVEL_SILENCE, "src", "x"), "Unknown log level encountered");
    EXPECT_ASSERTION(low_log_level_code(12), "Unknown log level encountered");
    EXPECT_STREQ(low_log_level_code(LOG_LEVEL_DEBUG_3), "D3");
    EXPECT_STREQ(low_log_level_code(LOG_LEVEL_ASSERT), "A");
    EXPECT_STREQ(low_log_level_name(LOG_LEVEL_SILENCE), "Silence");
}

namespace {
// Global because the assertion handler is a plain function without a context argument.
std::vector<std::string> g_reports;
int keep_report(const char *report) {
    g_reports.emplace_back(report);
    return 0;
}
}  // namespace

TEST_F(LowLogTest, LevelWithoutCodeIsStillReportedAsError) {
    // A handler that returns lets the report go on past both assertions.
    as_set_handler(keep_report);
    EXPECT_EQ(low_log_report_event("src", LOG_LEVEL_SILENCE, "late"), 1);
    // Reset before the checks, since a failing ASSERT leaves the test at once and would keep the
    // handler installed for later tests.
    as_set_handler(nullptr);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_THAT(g_reports[0], testing::StartsWith("Unknown log level encountered\n   Filename = \"low/low_log\"."));
    EXPECT_THAT(g_reports[1], testing::StartsWith("Invalid log level.\n"));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, PLAT_EVENT_ERROR);
    EXPECT_EQ(events_[0].strings[2], "");
    EXPECT_EQ(events_[0].strings[4], "late");
}

}  // namespace low_log_test
