/*
 * Tests assertion reporting at two levels: appending text to a fixed-size report buffer, and
 * raising a failure through as_fail. Appended text is filtered and cut, and a full buffer ends in
 * a truncation note. as_fail adds file, function and line to the message and hands the report to
 * the current handler, whose result it returns. The handler slot is shared, so a test that sets
 * one in this process puts the default back with as_set_handler(nullptr).
 */
#include "base/assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/assert_capture.h"

namespace assertion_test {

using testing::HasSubstr;

namespace {

// The buffer is static and survives between calls; start overwrites it each time, and the returned
// string is a copy that later calls leave alone.
std::string appended(const std::string &piece, const char *start = "") {
    static char buffer[AS_REPORT_SIZE];
    snprintf(buffer, sizeof buffer, "%s", start);
    as_append_printf(buffer, "%s", piece.c_str());
    return buffer;
}

// The note takes 51 characters. With the terminator it leaves 16,332 of a 16,384-byte report for
// ordinary text, the figure the tests below rely on.
const char kTruncation[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";

}  // namespace

TEST(Assertion, AppendCutsEachPieceTo1023Characters) {
    EXPECT_EQ(appended(std::string(2000, 'x')), std::string(1023, 'x'));
}

TEST(Assertion, AppendKeepsPrintableAndNewlineOnly) {
    // The literal is split before e because \x7fe would be read as one hex escape. Dropped
    // characters leave no blank in their place.
    EXPECT_EQ(appended("a\tb\rc\nd\x01\x7f" "e"), "abc\nde");
}

TEST(Assertion, FullReportEndsWithTruncationNote) {
    static char buffer[AS_REPORT_SIZE] = "";
    // 20 pieces of 1,000 characters ask for 20,000, more than the buffer holds, so the note must
    // end up in the tail.
    for (int i = 0; i < 20; ++i)
        as_append_printf(buffer, "%s", std::string(1000, 'y').c_str());
    std::string report = buffer;
    ASSERT_EQ(report.size(), AS_REPORT_SIZE - 1);
    EXPECT_EQ(report.substr(report.size() - (sizeof kTruncation - 1)), kTruncation);
    EXPECT_EQ(report.find_first_not_of('y'), 16332u);

    as_append_printf(buffer, "more");  // a full buffer takes nothing
    EXPECT_EQ(std::string(buffer), report);
}

TEST(Assertion, AppendStaysInsideBuffersFilledByOtherMeans) {
    // Exactly one report's worth of heap, so the sanitizers see any step outside it.
    std::unique_ptr<char[]> buffer(new char[AS_REPORT_SIZE]);
    const std::string note = kTruncation;

    // More than the 16,332 characters that may precede the note, written directly.
    std::memset(buffer.get(), 'z', 16350);
    buffer[16350] = '\0';
    as_append_printf(buffer.get(), "a");
    EXPECT_EQ(std::string(buffer.get()), std::string(16332, 'z') + note);

    // No terminator at all: treated as full, neither read nor written past its end.
    std::memset(buffer.get(), 'w', AS_REPORT_SIZE);
    as_append_printf(buffer.get(), "a");
    EXPECT_EQ(buffer[AS_REPORT_SIZE - 1], 'w');
}

TEST(Assertion, ReportNamesFileFunctionAndLine) {
    std::string report = tl_test::assertion_of([] { as_fail("errstack", "", 42, "Value %d\tbad.", 7); });
    EXPECT_EQ(report, "Value 7bad.\n   Filename = \"errstack\".\n   Function = \"\".\n   Line     = 42.\n");
}

TEST(Assertion, NullFileAndZeroLineOmitTheirLines) {
    std::string report = tl_test::assertion_of([] { as_fail(nullptr, "fn", 0, "msg"); });
    EXPECT_EQ(report, "msg\n   Function = \"fn\".\n");
}

TEST(Assertion, LongMessageIsCutInTheReport) {
    std::string message(2000, 'm');
    std::string report = tl_test::assertion_of([&] { as_fail("f", "", 1, "%s", message.c_str()); });
    EXPECT_EQ(report.find('\n'), 1023u);
}

namespace {
int g_nested_calls = 0;
int nesting_handler(const char *) {
    ++g_nested_calls;
    return as_fail("inner", "", 1, "inner failure");
}
}  // namespace

TEST(AssertionDeathTest, AssertionInsideHandlerFallsBackToDefault) {
    // EXPECT_DEATH runs the block in a child process, so the handler set there does not carry over
    // to later tests.
    EXPECT_DEATH(
        {
            as_set_handler(nesting_handler);
            as_fail("outer", "", 1, "outer failure");
        },
        "inner failure(.|\n)*Switching over to the default assertion failure handler(.|\n)*Aborting.");
}

TEST(AssertionDeathTest, DefaultHandlerAborts) {
    EXPECT_DEATH(as_fail("mod", "", 3, "broken"), "broken(.|\n)*An assertion has failed! See the messages above.\nAborting.");
}

namespace {
int g_returning_calls = 0;
// The result encodes the call number, 101 then 102, so the value as_fail passes back shows that
// this handler ran and how often.
int returning_handler(const char *) { return 100 + ++g_returning_calls; }
}  // namespace

TEST(Assertion, HandlerThatReturnsLeavesNoRecoveryStateBehind) {
    as_set_handler(returning_handler);
    EXPECT_EQ(as_fail("mod", "", 1, "first"), 101);
    // The in-assertion flag was cleared, so the second report reaches the same handler.
    EXPECT_EQ(as_fail("mod", "", 2, "second"), 102);
    EXPECT_EQ(as_get_handler(), returning_handler);
    as_set_handler(nullptr);
}

TEST(Assertion, HandlerSlotRestoresDefault) {
    as_set_handler(nesting_handler);
    EXPECT_EQ(as_get_handler(), nesting_handler);
    as_set_handler(nullptr);
    EXPECT_EQ(as_get_handler(), as_default_handler);
}

}  // namespace assertion_test
