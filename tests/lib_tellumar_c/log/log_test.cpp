/*
 * Checks the logging library from the outside: levels, fields, prefixes, repeat summaries, the
 * stream, file and event log sinks, callbacks, ownership and the assertions on misuse. The fixture
 * points the registry at a temporary directory, hooks the event log into a vector and supplies a
 * stream that writes into a rope, so output can be compared as exact text. A test typically builds
 * a log, sometimes with children, sends messages with log_printf and reads the result through
 * take(), read_file(), events_ or a vector filled by capture_message. Sinks of a log from
 * log_create start at Silence, so a level has to be set before a sink shows output. Children share
 * their parent's sinks, which is why families are destroyed from the youngest member up to the
 * root.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/stacktrace.h"
#include "files/o_stream.h"
#include "os/win_reg.h"
#include "platform/plat_eventlog.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace log_test {

using tl_test::ok;

namespace {

// Owns copies of the strings a callback received, so a test can inspect them after log_printf has
// returned.
struct Message {
    log_level level;
    std::string source, prefix, file, function;
    int line;
    std::string text;
};

// Gives a test its own registry directory, event list and rope-backed stream. The stream and rope
// belong to the fixture, so a log that borrows stream_ has to be destroyed inside the test body,
// before TearDown.
class LogTest : public tl_test::TempDirTest {
protected:
    // The base class goes first because path() is used right after it. The hook keeps the address
    // of events_, and the stream keeps writing into rope_, so both have to stay in place for the
    // whole test.
    void SetUp() override {
        TempDirTest::SetUp();
        win_reg_set_directory(path("registry").c_str());
        plat_eventlog_set_hook(capture_event, &events_);
        rope_ = rope_create("");
        stream_ = o_stream_create();
        os_att_rope(stream_, rope_);
    }

    // Undoes SetUp with the dependants first: the hook goes while events_ still exists, and the
    // stream is destroyed before the rope it writes to. The registry override is dropped before
    // the base class cleans up.
    void TearDown() override {
        plat_eventlog_set_hook(nullptr, nullptr);
        o_stream_destroy(stream_);
        rope_destroy(rope_);
        win_reg_set_directory(nullptr);
        TempDirTest::TearDown();
    }

    // Flattens an event into "source|level letter|line", for example "Strathom|S|handle 3 store
    // corrupt". Only the inserts at index 2 and 4 are kept, so the tests say nothing about the
    // others.
    static void capture_event(const plat_event_t *event, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(std::string(event->source) + "|" +
                                                                     event->strings[2] + "|" + event->strings[4]);
    }

    // Null pointers become "<null>", because a std::string must not be built from a null pointer
    // and because a test can then tell a null argument from an empty one.
    static void capture_message(void *context, log_level level, const char *source, const char *prefix,
                                const char *file, const char *function, int line, const char *message) {
        static_cast<std::vector<Message> *>(context)->push_back(
            {level, source ? source : "<null>", prefix ? prefix : "<null>", file ? file : "<null>",
             function ? function : "<null>", line, message});
    }

    // What the stream received so far, then forgets it.
    std::string take() {
        // Copies by length and then clears, so each call returns just the text written since the
        // previous one. A run of repeats still held back by the log is not in it.
        std::string text(rope_->buffer, rope_->length);
        rope_clear(rope_);
        return text;
    }

    // Binary mode keeps the line ends as they are stored, so callers must accept both forms. A
    // file that cannot be opened reads as an empty string.
    static std::string read_file(const std::string &name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    rope_t *rope_ = nullptr;
    o_stream_t *stream_ = nullptr;
    std::vector<std::string> events_;
};

}  // namespace

TEST_F(LogTest, NewLogWritesNothingButCountsAndCalls) {
    dg_tuple_t *tuple = dg_create();
    log_t *log = log_create(tuple, "Strathom", stream_);
    // The file is attached but its level stays at Silence, so it is expected to remain empty.
    ASSERT_TRUE(ok(log_attach_file(log, path("a.log").c_str())));
    std::vector<Message> seen;
    log_set_callback(log, capture_message, &seen);
    // The bound is inclusive: levels 0 to 10 give the eleven messages expected in seen. Silence is
    // 11 and is sent separately below.
    for (log_level level = 0; level <= LOG_LEVEL_ASSERT; ++level)
        log_printf(log, level, "here.cpp", "", 1, "level %u", level);
    log_printf(log, LOG_LEVEL_SILENCE, "here.cpp", "", 1, "dropped");
    log_flush(log);

    EXPECT_EQ(take(), "");
    EXPECT_EQ(read_file(path("a.log")), "");
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(seen.size(), 11u);  // the callback sees every message but Silence
    // Eleven messages were sent but the counters add up to seven, so four of them leave no mark
    // here. The last counter stays at 0.
    const dg_tuple_t expected{1, 1, 1, 1, 1, 1, 1, 0};
    EXPECT_TRUE(dg_equal(tuple, &expected));
    for (uint8_t facility : {LOG_FACILITY_STREAM, LOG_FACILITY_EVENTLOG, LOG_FACILITY_FILE})
        EXPECT_EQ(log_get_level(log, facility), LOG_LEVEL_SILENCE);
    // The stream's default fields put the level and the prefix on the line. The other two sinks
    // add bit 0x40, the time.
    EXPECT_EQ(log_get_fields(log, LOG_FACILITY_STREAM), 0x21);
    EXPECT_EQ(log_get_fields(log, LOG_FACILITY_EVENTLOG), 0x61);
    EXPECT_EQ(log_get_fields(log, LOG_FACILITY_FILE), 0x61);
    // An unknown facility yields 0 here, whereas log_get_level asserts on one.
    EXPECT_EQ(log_get_fields(log, 0x10), 0);
    log_destroy(log);
    dg_destroy(tuple);
}

// Without a callback, a message below every sink's level is still counted (its
// arguments are never formatted).
TEST_F(LogTest, AMessageNothingTakesIsCountedOnly) {
    dg_tuple_t *tuple = dg_create();
    log_t *log = log_create(tuple, "Strathom", stream_);
    // The level is an inclusive threshold: an Error message passes a sink set to Error, while a
    // Warning, one of the lower levels, does not.
    log_set_level(log, LOG_FACILITY_STREAM, LOG_LEVEL_ERROR);
    log_printf(log, LOG_LEVEL_WARNING, "here.cpp", "", 1, "below %s", "the stream");
    log_printf(log, LOG_LEVEL_ERROR, "here.cpp", "", 1, "at %s", "the stream");
    log_flush(log);
    const std::string written = take();
    EXPECT_EQ(written.find("below"), std::string::npos);
    EXPECT_NE(written.find("at the stream"), std::string::npos);
    EXPECT_EQ(tuple->warnings, 1u);
    EXPECT_EQ(tuple->errors, 1u);
    log_destroy(log);
    dg_destroy(tuple);
}

TEST_F(LogTest, SetLevelReachesStreamAndFileOfTheFamilyNotTheEventLog) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_t *child = log_create_child(log, "child");
    log_t *grandchild = log_create_child(child, "grand");
    // Level 6 is Warning. The stray 0x01 bit is tolerated by this call, although log_set_fields
    // asserts on it. The event log was not in the mask and so keeps 11, Silence.
    log_set_level(log, LOG_FACILITY_STREAM | LOG_FACILITY_FILE | 0x01, 6);
    for (log_t *member : {log, child, grandchild}) {
        EXPECT_EQ(log_get_level(member, LOG_FACILITY_STREAM), 6u);
        EXPECT_EQ(log_get_level(member, LOG_FACILITY_FILE), 6u);
        EXPECT_EQ(log_get_level(member, LOG_FACILITY_EVENTLOG), 11u);
    }
    log_printf(grandchild, LOG_LEVEL_NOTICE, nullptr, "", 0, "quiet");
    log_printf(grandchild, LOG_LEVEL_WARNING, nullptr, "", 0, "loud");
    // Prefixes run from the oldest ancestor to the youngest, separated by single spaces, and the
    // root adds none.
    EXPECT_EQ(take(), "W: child grand loud\n");

    // A child's own change does not reach its parent.
    log_set_facility_level(child, LOG_FACILITY_EVENTLOG, 3);
    EXPECT_EQ(log_get_level(log, LOG_FACILITY_EVENTLOG), 11u);
    // The change does travel downwards: the grandchild takes the value set on its parent.
    EXPECT_EQ(log_get_level(grandchild, LOG_FACILITY_EVENTLOG), 3u);
    // Youngest first, because log_destroy_child asserts on a log that still has children.
    log_destroy_child(grandchild);
    log_destroy_child(child);
    log_destroy(log);
}

TEST_F(LogTest, MessageIsCutTo511CharactersBeforeFields) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    std::vector<Message> seen;
    log_set_callback(log, capture_message, &seen);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    // Longer than the limit by 89 characters. The cut happens twice: first to the message, which
    // the callback sees with 511 characters, then to the assembled line, where the level and
    // prefix use up part of the same 511.
    std::string long_text(600, 'x');
    log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "%s", long_text.c_str());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, std::string(511, 'x'));
    // The line itself holds at most 511 characters: "E: " leaves 508 of the message.
    EXPECT_EQ(take(), "E: " + std::string(508, 'x') + "\n");

    // A long prefix leaves only part of the message on the line.
    log_t *child = log_create_child(log, "%s", std::string(505, 'p').c_str());
    log_printf(child, LOG_LEVEL_ERROR, nullptr, "", 0, "message");
    // "E: " takes 3 characters, the prefix 505 and the space after it 1, which makes 509. Two of
    // the 511 are left, enough for "me". The newline is not part of that count.
    EXPECT_EQ(take(), "E: " + std::string(505, 'p') + " me\n");
    log_destroy_child(child);
    log_destroy(log);
}

// The plain lines plus the number in the summary add up to the copies sent: 4 copies give two
// lines and "2 times", 5 give two lines and "3 times". With 3 copies the third is written out,
// since a summary would stand for a single line.
TEST_F(LogTest, RepeatedLinesAreSummarised) {
    const struct {
        int copies;
        std::string expected;
    } cases[] = {
        {1, "E: same\nE: other\n"},
        {2, "E: same\nE: same\nE: other\n"},
        {3, "E: same\nE: same\nE: same\nE: other\n"},
        {4, "E: same\nE: same\nE: The last message was repeated 2 times.\nE: other\n"},
        {5, "E: same\nE: same\nE: The last message was repeated 3 times.\nE: other\n"},
    };
    for (const auto &c : cases) {
        log_t *log = log_create(nullptr, nullptr, stream_);
        log_set_level(log, LOG_FACILITY_STREAM, 0);
        for (int i = 0; i < c.copies; ++i)
            log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "same");
        // A different line ends the run, so whatever was held back is written ahead of it and no
        // flush is needed before take().
        log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "other");
        EXPECT_EQ(take(), c.expected) << c.copies << " copies";
        log_destroy(log);
    }
}

TEST_F(LogTest, RepeatsEndOnFlushOrLevelChangeAndStartAnewAfterwards) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    for (int i = 0; i < 4; ++i)
        log_printf(log, LOG_LEVEL_WARNING, nullptr, "", 0, "same");
    // Four copies were sent and nothing different followed, so the flush is what ends the run and
    // brings out its summary.
    log_flush(log);
    EXPECT_EQ(take(), "W: same\nW: same\nW: The last message was repeated 2 times.\n");
    // The last line stays: the next identical line starts a new run, written later.
    log_printf(log, LOG_LEVEL_WARNING, nullptr, "", 0, "same");
    EXPECT_EQ(take(), "");
    // The same text at another level is a different line.
    log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "same");
    // The one repeat held back comes out as a plain line, not a summary, and precedes the line
    // that ended the run.
    EXPECT_EQ(take(), "W: same\nE: same\n");
    log_destroy(log);
}

TEST_F(LogTest, RepeatLimitWritesPendingRuns) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    // With a limit of 1 a repeat is written as soon as it arrives, so three copies give three
    // lines without a flush or a different line after them.
    log_set_repeat_limit(log, 1);
    for (int i = 0; i < 3; ++i)
        log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "same");
    EXPECT_EQ(take(), "E: same\nE: same\nE: same\n");

    // The limit counts repeats, not the first line. "next" is written once, then three repeats
    // reach the limit and come out together as one more plain line and a summary of the other two:
    // 1 + 1 + 2 = 4 messages.
    log_set_repeat_limit(log, 3);
    log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "next");
    for (int i = 0; i < 3; ++i)
        log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "next");
    EXPECT_EQ(take(), "E: next\nE: next\nE: The last message was repeated 2 times.\n");
    log_destroy(log);
}

TEST_F(LogTest, ChildPrefixes) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    log_t *child = log_create_child(log, "parent");
    // The prefix is a printf format, so literal text containing a percent sign has to go through
    // "%s".
    log_t *grandchild = log_create_child(child, "child %d", 2);
    log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "root");
    log_printf(child, LOG_LEVEL_ERROR, nullptr, "", 0, "one");
    log_printf(grandchild, LOG_LEVEL_ERROR, nullptr, "", 0, "two");
    EXPECT_EQ(take(), "E: root\nE: parent one\nE: parent child 2 two\n");

    // Set on the root, yet the grandchild's line loses its prefix too: fields, like levels, are
    // passed down the family.
    log_set_fields(log, LOG_FACILITY_STREAM, LOG_FIELD_LEVEL);  // no prefix bit
    log_printf(grandchild, LOG_LEVEL_ERROR, nullptr, "", 0, "bare");
    EXPECT_EQ(take(), "E: bare\n");
    // The result is the direct parent, not the top of the family: the grandchild yields child, not
    // log. A log without a parent yields itself.
    EXPECT_EQ(log_get_root(grandchild), child);
    EXPECT_EQ(log_get_root(log), log);
    // Counts direct children, so the living grandchild does not appear here. It is counted in
    // child instead.
    EXPECT_EQ(log->child_count, 1u);
    log_destroy_child(grandchild);
    EXPECT_EQ(child->child_count, 0u);
    log_destroy_child(child);
    EXPECT_EQ(log->child_count, 0u);
    log_destroy(log);
}

// A twin writes the lines its parent would, while its own callback sees only its
// messages; the parent's callback is the caller's to chain.
TEST_F(LogTest, ATwinWritesAsItsParentWithACallbackOfItsOwn) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    std::vector<Message> parent_seen, twin_seen;
    log_set_callback(log, capture_message, &parent_seen);
    log_t *child = log_create_child(log, "conn 7");
    // Cleared before the twin is made, so that the twin starts without a callback and the child's
    // own messages reach none.
    log_clear_callback(child);
    log_t *twin = log_create_twin(child);
    log_callback_t inherited = nullptr;
    void *context = nullptr;
    log_get_callback(twin, &inherited, &context);
    EXPECT_EQ(inherited, nullptr);
    log_set_callback(twin, capture_message, &twin_seen);
    log_printf(child, LOG_LEVEL_ERROR, nullptr, "", 0, "one");
    log_printf(twin, LOG_LEVEL_WARNING, nullptr, "", 0, "two");
    // The twin carries the prefix "conn 7" unchanged, where a child made by log_create_child would
    // append one of its own.
    EXPECT_EQ(take(), "E: conn 7 one\nW: conn 7 two\n");
    ASSERT_EQ(twin_seen.size(), 1u);
    EXPECT_EQ(twin_seen[0].text, "two");
    EXPECT_EQ(twin_seen[0].prefix, "conn 7");
    EXPECT_TRUE(parent_seen.empty());
    // The getter hands back the context along with the function. A caller that chains callbacks
    // needs both, since the function is called with that context.
    log_get_callback(log, &inherited, &context);
    EXPECT_EQ(context, &parent_seen);
    // A twin is released with log_destroy_child as well, here before the log it was made from.
    log_destroy_child(twin);
    log_destroy_child(child);
    log_destroy(log);
}

TEST_F(LogTest, FieldsBuildTheLine) {
    const struct {
        uint16_t fields;
        const char *file;
        const char *function;
        int line;
        std::string expected;
    } cases[] = {
        {0, "f.cpp", "fn", 7, "msg"},
        {LOG_FIELD_LEVEL, "f.cpp", "fn", 7, "E: msg"},
        {LOG_FIELD_NAME, "f.cpp", "fn", 7, "kid msg"},
        {LOG_FIELD_FUNCTION, "f.cpp", "fn", 7, "fn: msg"},
        {LOG_FIELD_FUNCTION, "f.cpp", nullptr, 7, "msg"},
        {LOG_FIELD_FILE | LOG_FIELD_LINE, "f.cpp", "", 7, "f.cpp:7: msg"},
        {LOG_FIELD_FILE | LOG_FIELD_LINE, "f.cpp", "", 0, "f.cpp: msg"},
        {LOG_FIELD_FILE | LOG_FIELD_LINE, nullptr, "", 7, "7: msg"},
        {LOG_FIELD_FILE, "f.cpp", "", 7, "f.cpp: msg"},
        {LOG_FIELD_LINE, "f.cpp", "", 7, "7: msg"},
        {LOG_FIELD_LINE, "f.cpp", "", 0, "msg"},
        {0x3F & ~LOG_FIELD_THREAD, "f.cpp", "fn", 7, "E: kid fn: f.cpp:7: msg"},
    };
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_t *child = log_create_child(log, "kid");
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    for (const auto &c : cases) {
        // The fields are set on the parent while the message goes through the child, so each case
        // also relies on the setting being passed down.
        log_set_fields(log, LOG_FACILITY_STREAM, c.fields);
        log_printf(child, LOG_LEVEL_ERROR, c.file, c.function, c.line, "msg");
        log_flush(child);
        EXPECT_EQ(take(), c.expected + "\n") << "fields " << c.fields;
        log_printf(child, LOG_LEVEL_DEBUG, nullptr, nullptr, 0, "separator");  // ends the repeat run
        // Throws away the separator's own line, which would otherwise appear at the start of the
        // next case's output.
        take();
    }
    log_set_fields(log, LOG_FACILITY_STREAM, LOG_FIELD_THREAD);
    log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "msg");
    EXPECT_THAT(take(), testing::MatchesRegex("[0-9]+: msg\n"));
    // The time comes first and is followed by a space, not a colon: eight digits for the date,
    // then the time of day with milliseconds.
    log_set_fields(log, LOG_FACILITY_STREAM, LOG_FIELD_TIME | LOG_FIELD_LEVEL);
    log_printf(child, LOG_LEVEL_ERROR, nullptr, nullptr, 0, "timed");
    EXPECT_THAT(take(), testing::MatchesRegex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} E: timed\n"));
    log_destroy_child(child);
    log_destroy(log);
}

TEST_F(LogTest, FileFacilityWritesTimedLinesAndSummaries) {
    log_t *log = log_create(nullptr, nullptr, nullptr);
    ASSERT_TRUE(ok(log_attach_file(log, path("server.log").c_str())));
    log_set_level(log, LOG_FACILITY_FILE, LOG_LEVEL_WARNING);
    log_printf(log, LOG_LEVEL_NOTICE, nullptr, "", 0, "hidden");
    // Four calls may fall into different milliseconds and still have to form one run, so the time
    // stamp must stay out of the comparison that detects repeats.
    for (int i = 0; i < 4; ++i)
        log_printf(log, LOG_LEVEL_SEVERE, nullptr, "", 0, "disk gone");
    log_flush(log);
    std::string text = read_file(path("server.log"));
    std::string stamp = "[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
    std::string eol = "\r?\n";  // the file is opened in text mode
    // regex_match has to cover the whole file, so it also proves that the Notice line, which is
    // below the file's level, was not written.
    EXPECT_TRUE(std::regex_match(text, std::regex(stamp + "S: disk gone" + eol + stamp + "S: disk gone" + eol +
                                                  stamp + "S: The last message was repeated 2 times." + eol)))
        << text;

    // Moved aside by an outside tool: reopening continues in a new file of the old name.
    std::filesystem::rename(path("server.log"), path("server.log.1"));
    // The log remembers the name it was given, so no path is passed. The match below covers the
    // whole file and would fail if old lines had been carried over.
    ASSERT_TRUE(ok(log_reopen_file(log)));
    log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "fresh");
    log_flush(log);
    EXPECT_TRUE(std::regex_match(read_file(path("server.log")), std::regex(stamp + "E: fresh" + eol)));
    log_detach_file(log);
    EXPECT_EQ(log->file, nullptr);
    // Reopening without a file is a successful no-op, so callers need not check for one first.
    EXPECT_TRUE(ok(log_reopen_file(log)));  // nothing attached
    log_destroy(log);
}

TEST_F(LogTest, AttachFileFailureLeavesNoFile) {
    log_t *log = log_create(nullptr, nullptr, nullptr);
    errstack_t *error = log_attach_file(log, path("missing/dir/x.log").c_str());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NOT_FOUND);
    // The last entry is the one pushed most recently, so the general description added by the log
    // sits on top of the underlying cause.
    EXPECT_STREQ(error->entries[error->count - 1], "Error attaching log file.");
    // The caller owns the returned error stack.
    es_destroy(error);
    EXPECT_EQ(log->file, nullptr);
    log_printf(log, LOG_LEVEL_ERROR, nullptr, "", 0, "no file, no crash");
    EXPECT_ASSERTION(static_cast<void>(log_attach_file(log, nullptr)), "filename cannot be NULL.");
    log_destroy(log);
}

TEST_F(LogTest, EventLogGetsTheLineWithoutLevelAndTime) {
    log_t *log = log_create(nullptr, "Strathom", stream_);
    log_t *child = log_create_child(log, "handle 3");
    log_set_level(log, LOG_FACILITY_EVENTLOG, LOG_LEVEL_ERROR);
    log_printf(child, LOG_LEVEL_WARNING, "f.cpp", "", 9, "below");
    log_printf(child, LOG_LEVEL_SEVERE, "f.cpp", "", 9, "store corrupt");
    // The level travels as a separate string of the event, so the line omits "S: ", and the time
    // is left out although the sink's default fields include it. File and line are absent because
    // they are not among those defaults.
    EXPECT_EQ(events_, (std::vector<std::string>{"Strathom|S|handle 3 store corrupt"}));
    EXPECT_EQ(take(), "");  // the stream stays silent

    // The name is replaced in place, so the child follows; clearing is the root's
    // once its children are gone.
    log_set_event_source(log, "Other");
    log_printf(child, LOG_LEVEL_SEVERE, nullptr, "", 0, "again");
    EXPECT_EQ(events_.back(), "Other|S|handle 3 again");
    // The child shares the event source, and clearing a shared source asserts, so the child has to
    // go first.
    log_destroy_child(child);
    log_clear_event_source(log);
    log_printf(log, LOG_LEVEL_SEVERE, nullptr, "", 0, "nowhere");
    // Still the two events from before: without a source the Severe message passes the level but
    // produces no event.
    EXPECT_EQ(events_.size(), 2u);
    EXPECT_ASSERTION(log_set_event_source(log, nullptr), "NULL identifier passed!");
    log_destroy(log);
}

TEST_F(LogTest, CreationRegistersTheEventSourceUnderASafeName) {
    log_t *log = log_create(nullptr, "Strathom", nullptr);
    rope_t *value = rope_create("");
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
    ASSERT_TRUE(ok(win_reg_get_string(WIN_REG_LOCAL_MACHINE, (key + "Strathom").c_str(), "EventMessageFile", value)));
    EXPECT_STREQ(value->buffer, "%SystemRoot%\\System32\\netmsg.dll");
    uint32_t types = 0;
    ASSERT_TRUE(ok(win_reg_get_number(WIN_REG_LOCAL_MACHINE, (key + "Strathom").c_str(), "TypesSupported", &types)));
    EXPECT_EQ(types, 7u);
    log_destroy(log);

    // A program name with path characters stays one key below Application.
    log = log_create(nullptr, "../..\\evil/x", nullptr);
    rope_clear(value);
    // Both kinds of slash turn into underscores while dots stay: "../..\evil/x" becomes
    // ".._.._evil_x". Without that, the name would be split into nested keys or climb out of
    // Application.
    ASSERT_TRUE(ok(win_reg_get_string(WIN_REG_LOCAL_MACHINE, (key + ".._.._evil_x").c_str(), "EventMessageFile",
                                      value)));
    EXPECT_FALSE(std::filesystem::exists(path("evil")));
    EXPECT_STREQ(log->source->buffer, "../..\\evil/x");  // the event log still gets the name itself
    log_destroy(log);
    rope_destroy(value);

    char safe[LOG_LINE_SIZE];
    // Letters, spaces, hyphens, underscores and dots pass through, whereas both slashes, the colon
    // and the asterisk become underscores. The replacement is one for one, so the length stays the
    // same.
    log_safe_source_name("a b-c_d.e/f\\g:h*", safe);
    EXPECT_STREQ(safe, "a b-c_d.e_f_g_h_");

    // A registry that cannot be written does not stop the log.
    win_reg_set_directory("/proc/no/such/registry");
    log = log_create(nullptr, "Strathom", nullptr);
    EXPECT_NE(log, nullptr);
    log_destroy(log);
}

TEST_F(LogTest, LevelNames) {
    // Case is ignored but the whole name must match, so "Warn" and "Warning " with its trailing
    // space fail. Failure is reported as 12, one past Silence, and log_level_name, log_set_level
    // and log_printf assert on that value, so check the result before passing it on.
    const struct {
        const char *name;
        log_level level;
    } cases[] = {{"Warning", 6}, {"WARNING", 6}, {"wArNiNg", 6}, {"debug_3", 0}, {"Assert", 10},
                 {"Silence", 11}, {"Warn", 12},  {"", 12},        {"Warning ", 12}};
    for (const auto &c : cases)
        EXPECT_EQ(log_level_from_name(c.name), c.level) << c.name;
    EXPECT_STREQ(log_level_name(4), "Information");
    EXPECT_STREQ(log_level_name(11), "Silence");
    EXPECT_ASSERTION(log_level_name(12), "Unknown log level.");
}

TEST_F(LogTest, ErrorStacksAsMessages) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    errstack_t *error = es_create(5, "first");
    es_push(error, "second");
    log_error_stack(log, LOG_LEVEL_ERROR, "f.cpp", "", 3, error);
    log_printf_error_stack(log, LOG_LEVEL_WARNING, error, "f.cpp", "", 4, "Copy of %s failed.", "x");
    // The stack is written on one line, newest entry first, so "second" precedes "first". The
    // printf form puts "Error: " between its own text and the stack.
    EXPECT_EQ(take(), "E: second first\nW: Copy of x failed. Error: second first\n");
    EXPECT_ASSERTION(log_error_stack(nullptr, 7, "", "", 0, error), "NULL log object passed.");
    EXPECT_ASSERTION(log_error_stack(log, 7, "", "", 0, nullptr), "NULL error stack passed.");
    // Logging does not take over the error stack: the same one serves both calls and is still the
    // test's to destroy.
    es_destroy(error);
    log_destroy(log);
}

TEST_F(LogTest, CallbackGetsEveryArgument) {
    // There is no stream or file and the levels stay at Silence, so the callback alone is the
    // reason to format the message.
    log_t *log = log_create(nullptr, "Src", nullptr);
    log_t *child = log_create_child(log, "kid");
    std::vector<Message> seen;
    log_set_callback(child, capture_message, &seen);
    log_printf(child, LOG_LEVEL_NOTICE, "f.cpp", "fn", 12, "hello %d", 5);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, LOG_LEVEL_NOTICE);
    EXPECT_EQ(seen[0].source, "Src");
    EXPECT_EQ(seen[0].prefix, "kid");
    EXPECT_EQ(seen[0].file, "f.cpp");
    EXPECT_EQ(seen[0].function, "fn");
    EXPECT_EQ(seen[0].line, 12);
    EXPECT_EQ(seen[0].text, "hello 5");
    // A callback set on a child does not apply to its parent, so seen stays at one message.
    log_printf(log, LOG_LEVEL_NOTICE, "f.cpp", "fn", 12, "parent has no callback");
    log_clear_callback(child);
    log_printf(child, LOG_LEVEL_NOTICE, "f.cpp", "fn", 12, "gone");
    EXPECT_EQ(seen.size(), 1u);
    log_destroy_child(child);
    log_destroy(log);
}

TEST_F(LogTest, StackTraceLinesAreMessages) {
    log_t *log = log_create(nullptr, nullptr, nullptr);
    std::vector<Message> seen;
    log_set_callback(log, capture_message, &seen);
    log_stack_trace(log, LOG_LEVEL_DEBUG);  // nothing captured before the symbol service starts
    EXPECT_TRUE(seen.empty());
    // The checks on real stack lines are skipped where the symbol service cannot start.
    if (stacktrace_initialise()) {
        log_stack_trace(log, LOG_LEVEL_ERROR);
        ASSERT_FALSE(seen.empty());
        EXPECT_THAT(seen[0].text, testing::StartsWith("stacktrace_dmp(1): "));
        EXPECT_EQ(seen[0].level, LOG_LEVEL_ERROR);
        EXPECT_EQ(seen[0].file, "<null>");
        EXPECT_EQ(seen[0].line, 0);
        stacktrace_finalise();
    }
    log_destroy(log);
}

TEST_F(LogTest, SinksAndConsole) {
    log_t *log = log_create(nullptr, nullptr, nullptr);
    o_stream_t *owned = o_stream_create();
    EXPECT_EQ(log_set_stream(log, stream_, false), nullptr);
    // Setting a stream returns the one it replaces, here the borrowed stream_, which remains the
    // fixture's to destroy. The last argument says whether the log now owns the new one.
    EXPECT_EQ(log_set_stream(log, owned, true), stream_);
    // Detaching hands ownership back along with the pointer and clears the flag, so the stream
    // must be destroyed by hand here and will not be destroyed again with the log.
    EXPECT_EQ(log_detach_stream(log), owned);
    EXPECT_EQ(log->stream_owned, 0);
    o_stream_destroy(owned);
    log_set_stream(log, o_stream_create(), true);  // destroyed with the log
    log_destroy(log);

    log = log_create_console("Console");
    EXPECT_NE(log->stream, nullptr);
    EXPECT_EQ(log->stream_owned, 1);
    log_t *child = log_create_child(log, "c");
    // The child uses the console stream without owning it, otherwise destroying the child would
    // close it under the parent.
    EXPECT_EQ(child->stream_owned, 0);
    log_destroy_child(child);
    log_destroy(log);
}

TEST_F(LogTest, Misuse) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    EXPECT_ASSERTION(log_check(nullptr), "NULL log object.");
    uint32_t saved = log->magic1;
    log->magic1 = 1;
    EXPECT_ASSERTION(log_check(log), "Corrupt magic 1.");
    // Each magic value is put back after its check, because the log is still used and destroyed
    // below.
    log->magic1 = saved;
    saved = log->magic2;
    log->magic2 = 1;
    EXPECT_ASSERTION(log_check(log), "Corrupt magic 2.");
    log->magic2 = saved;
    EXPECT_ASSERTION(log_set_level(log, LOG_FACILITY_STREAM, 12), "Unknown log level specified.");
    EXPECT_ASSERTION(log_set_facility_level(log, 0x10, 3), "Unknown log facility specified.");
    // Level queries take exactly one known facility, so a value such as 3 is rejected.
    EXPECT_ASSERTION(log_get_level(log, 3), "Unknown log facility specified.");
    EXPECT_ASSERTION(log_set_fields(log, LOG_FACILITY_STREAM | 0x01, 0), "Must only pass valid log facilities.");
    EXPECT_ASSERTION(log_set_fields(log, LOG_FACILITY_STREAM, 128), "Must only pass valid log fields.");
    EXPECT_ASSERTION(log_printf(log, 12, nullptr, "", 0, "x"), "Unknown log level.");
    // The rejected level 12 left the old setting in place.
    EXPECT_EQ(log_get_level(log, LOG_FACILITY_STREAM), 11u);
    log_destroy(log);
}

TEST_F(LogTest, DestroyingTheWrongWayAsserts) {
    log_t *log = log_create(nullptr, nullptr, nullptr);
    log_t *child = log_create_child(log, "c");
    log_t *grandchild = log_create_child(child, "g");
    // This log is both a child and a parent. log_destroy complains about the first,
    // log_destroy_child about the second.
    EXPECT_ASSERTION(log_destroy(child), "Trying to destroy child log.");
    EXPECT_ASSERTION(log_destroy_child(child), "Log still has children.");
    EXPECT_ASSERTION(log_destroy(log), "Children of log exist.");
    EXPECT_ASSERTION(log_destroy_child(log), "Log still has children.");
    log_destroy_child(grandchild);
    log_destroy_child(child);
    // The same call on the root failed above because of its children. That check comes first, so
    // the complaint about not being a child shows up once they are gone.
    EXPECT_ASSERTION(log_destroy_child(log), "Log is not a child log.");
    log_destroy(log);
}

TEST_F(LogTest, SharedSinksAreNotClosedUnderRelatives) {
    log_t *log = log_create(nullptr, "Src", nullptr);
    ASSERT_TRUE(ok(log_attach_file(log, path("a.log").c_str())));
    // Created after the file was attached, so the child shares both file and source. From here on
    // neither side may replace or detach the file, and the child may not clear the source.
    log_t *child = log_create_child(log, "c");
    EXPECT_ASSERTION(static_cast<void>(log_attach_file(child, path("b.log").c_str())),
                     "Log file is shared with a related log.");
    EXPECT_ASSERTION(log_detach_file(log), "Log file is shared with a related log.");
    EXPECT_ASSERTION(log_clear_event_source(child), "Event source is shared with a related log.");
    log_destroy_child(child);

    // A child's own file and source are closed with it.
    log_t *bare = log_create(nullptr, nullptr, nullptr);
    // The parent has no sinks to share, so what is attached below belongs to this child alone,
    // even though it has a parent.
    log_t *own = log_create_child(bare, "own");
    log_set_level(own, LOG_FACILITY_FILE, 0);
    ASSERT_TRUE(ok(log_attach_file(own, path("own.log").c_str())));
    log_set_event_source(own, "OwnSource");
    log_printf(own, LOG_LEVEL_ERROR, nullptr, "", 0, "mine");
    log_destroy_child(own);
    // Neither a flush nor a detach came before the read, so destroying the child must have written
    // and closed its file.
    EXPECT_NE(read_file(path("own.log")).find("E: own mine"), std::string::npos);
    log_destroy(bare);
    log_destroy(log);
}

TEST_F(LogTest, FamilyLinesNeverInterleave) {
    log_t *log = log_create(nullptr, nullptr, stream_);
    log_set_level(log, LOG_FACILITY_STREAM, 0);
    constexpr int kThreads = 4, kMessages = 200;
    std::vector<log_t *> children;
    for (int t = 0; t < kThreads; ++t)
        children.push_back(log_create_child(log, "t%d", t));
    std::vector<std::thread> threads;
    // The thread index is captured by value because the loop variable moves on while the thread
    // runs. Each thread logs through its own child, and the stream is the shared part under test.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i)
                log_printf(children[t], LOG_LEVEL_ERROR, nullptr, "", 0, "message %d", i);
        });
    // The rope must not be read while threads may still write to it, so the joins come before
    // take().
    for (auto &thread : threads)
        thread.join();
    std::istringstream lines(take());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // The whole line has to match, so two messages mixed together or a torn line would fail.
        EXPECT_TRUE(std::regex_match(line, std::regex("E: t[0-3] message [0-9]+"))) << line;
        ++count;
    }
    // Thread and message number make each line unique, so no repeat summary can replace lines and
    // 4 * 200 = 800 are expected.
    EXPECT_EQ(count, kThreads * kMessages);
    for (log_t *child : children)
        log_destroy_child(child);
    log_destroy(log);
}

}  // namespace log_test
