/*
 * Checks that a captured stack prints as the same lines through a stream, a callback and the log,
 * and that each output also reaches the event log. Capture records frames only between initialise
 * and finalise. Each test therefore finalises before it ends, because the first one expects an
 * uninitialised start. An event hook and a line-collecting callback store the output in vectors
 * for comparison.
 */
#include "base/stacktrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/progparam.h"
#include "platform/plat_eventlog.h"

namespace stacktrace_test {

namespace {

// Only the shape of a line is fixed, as in "stacktrace_dmp(3): a.cpp(go) line: 12"; which frames
// resolve, and their numbers, depend on the build.
const char *const kLinePattern = R"(^stacktrace_dmp\([0-9]+\): .+\(.+\) line: [0-9]+$)";

// Only text closed by a newline counts as a line: "a\nb" gives just "a".
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The stream position after printing is the length of the text, so it is read before the rewind.
// An empty trace gives position 0 and an empty string.
std::string print_to_text(const stacktrace_t &trace) {
    FILE *stream = tmpfile();
    stacktrace_print(&trace, stream);
    std::string text(static_cast<size_t>(ftell(stream)), '\0');
    rewind(stream);
    EXPECT_EQ(fread(text.data(), 1, text.size(), stream), text.size());
    fclose(stream);
    return text;
}

// The context must be a vector of strings. A line longer than 1023 characters is cut to fit the
// buffer.
void collect(void *context, const char *format, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    static_cast<std::vector<std::string> *>(context)->push_back(line);
}

struct Event {
    std::string source;
    plat_event_type type;
    std::string text;
};

// The printed line is the event's fifth string. Source and text are copied into strings, so the
// records do not depend on the event after the hook returns.
void capture_event(const plat_event_t *event, void *context) {
    static_cast<std::vector<Event> *>(context)->push_back({event->source, event->type, event->strings[4]});
}

// Frames with their own names, kept out of line so they appear in the trace.
int g_capture_line = 0;  // source line of the capture call in capture_here
[[gnu::noinline]] void capture_here(stacktrace_t *trace) {
    // The capture call must stay on the very next line, or the recorded number no longer names it.
    g_capture_line = __LINE__ + 1;
    stacktrace_capture(trace);
    // Work left after the call keeps it from becoming a tail call, which would remove this
    // function's frame from the stack.
    asm volatile("" ::: "memory");
}

}  // namespace

TEST(Stacktrace, NothingIsCapturedBeforeInitialisation) {
    stacktrace_t trace;
    // A nonzero count beforehand shows that capture writes the zero itself and does not merely
    // leave the field alone.
    trace.count = 99;
    stacktrace_capture(&trace);
    EXPECT_EQ(stacktrace_frame_count(&trace), 0u);
    EXPECT_EQ(print_to_text(trace), "");
    EXPECT_FALSE(stacktrace_finalise());
}

// A repeated call of either kind answers false and changes nothing, and a finalised tracer can be
// started again.
TEST(Stacktrace, InitialiseAndFinaliseOnlyOnce) {
    EXPECT_TRUE(stacktrace_initialise());
    EXPECT_FALSE(stacktrace_initialise());
    EXPECT_TRUE(stacktrace_finalise());
    EXPECT_FALSE(stacktrace_finalise());
    EXPECT_TRUE(stacktrace_initialise());
    EXPECT_TRUE(stacktrace_finalise());
}

TEST(Stacktrace, LinesNameResolvedFramesInEveryOutput) {
    static progparam_t params;
    progparam_init(&params);
    params.program_name = "tltest";
    progparam_apply(&params);
    std::vector<Event> events;
    // The hook goes in before any output, since printing to a stream raises events too.
    plat_eventlog_set_hook(capture_event, &events);

    ASSERT_TRUE(stacktrace_initialise());
    stacktrace_t trace;
    capture_here(&trace);
    ASSERT_GT(stacktrace_frame_count(&trace), 2u);
    ASSERT_LE(stacktrace_frame_count(&trace), STACKTRACE_MAX_FRAMES);

    const std::vector<std::string> printed = split_lines(print_to_text(trace));
    ASSERT_FALSE(printed.empty());
    for (const std::string &line : printed)
        EXPECT_THAT(line, testing::MatchesRegex(kLinePattern));
    // Printing to the stream logs one warning per line, in the same order and with the same text,
    // under the program name applied above.
    ASSERT_EQ(events.size(), printed.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].source, "tltest");
        EXPECT_EQ(events[i].type, PLAT_EVENT_WARNING);
        EXPECT_EQ(events[i].text, printed[i]);
    }

    std::vector<std::string> called;
    // Emptied before each output so that index 0 is again the first event of that output.
    events.clear();
    stacktrace_print_callback(&trace, collect, &called);
    EXPECT_EQ(called, printed);
    ASSERT_EQ(events.size(), printed.size());
    EXPECT_EQ(events[0].type, PLAT_EVENT_INFORMATION);  // Debug

    events.clear();
    // The level given here decides the event type: error, where the stream gave warning and the
    // callback information.
    stacktrace_log(&trace, LOG_LEVEL_ERROR);
    ASSERT_EQ(events.size(), printed.size());
    EXPECT_EQ(events[0].type, PLAT_EVENT_ERROR);
    // The hook's context is a local vector, so the hook must be removed before the test returns.
    plat_eventlog_set_hook(nullptr, nullptr);
    EXPECT_TRUE(stacktrace_finalise());
}

TEST(Stacktrace, DeepStacksKeepThe32InnermostFrames) {
    ASSERT_TRUE(stacktrace_initialise());
    stacktrace_t trace;
    // Recursion deeper than the record holds.
    struct Deep {
        // The barrier after the calls serves the same end as in capture_here: without it the
        // recursion could become a loop and leave one frame.
        [[gnu::noinline]] static void go(int depth, stacktrace_t *t) {
            if (depth == 0)
                capture_here(t);
            else
                go(depth - 1, t);
            asm volatile("" ::: "memory");
        }
    };
    // Depths 64 down to 0 make 65 frames of go, well over the limit, so the count must stop at the
    // maximum.
    Deep::go(64, &trace);
    EXPECT_EQ(stacktrace_frame_count(&trace), STACKTRACE_MAX_FRAMES);
    for (const std::string &line : split_lines(print_to_text(trace)))
        EXPECT_THAT(line, testing::MatchesRegex(kLinePattern));
    EXPECT_TRUE(stacktrace_finalise());  // the tests after it start uninitialised
}

// The DISABLED_ prefix makes googletest skip this test unless disabled tests are asked for.
TEST(Stacktrace, DISABLED_FramesNameTheirSourceFileFunctionAndLine) {
    ASSERT_TRUE(stacktrace_initialise());
    stacktrace_t trace;
    capture_here(&trace);
    std::vector<std::string> lines;
    stacktrace_print_callback(&trace, collect, &lines);
    ASSERT_FALSE(lines.empty());
    // Nothing is skipped at capture: the first frame is the capture routine itself.
    EXPECT_THAT(lines[0], testing::StartsWith("stacktrace_dmp(1): "));
    EXPECT_THAT(lines[0], testing::HasSubstr("plat_backtrace_capture"));
    unsigned long long previous = 0;
    int matched = 0;
    for (const std::string &line : lines) {
        unsigned long long number = 0;
        ASSERT_EQ(sscanf(line.c_str(), "stacktrace_dmp(%llu):", &number), 1) << line;
        // Frame numbers may leave gaps, but they must rise from line to line and stay within the
        // captured count.
        EXPECT_GT(number, previous) << line;
        EXPECT_LE(number, stacktrace_frame_count(&trace)) << line;
        previous = number;
        if (line.find("capture_here") == std::string::npos)
            continue;
        ++matched;
        EXPECT_THAT(line, testing::HasSubstr("stacktrace_test.cpp("));
        EXPECT_THAT(line, testing::EndsWith(" line: " + std::to_string(g_capture_line)));
    }
    // Exactly one line may name capture_here, the one checked against the recorded source line.
    EXPECT_EQ(matched, 1);
    EXPECT_TRUE(stacktrace_finalise());
}

}  // namespace stacktrace_test
