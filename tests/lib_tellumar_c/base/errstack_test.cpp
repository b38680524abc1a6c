/*
 * Tests error stacks: a code plus up to twenty text entries, held in frames taken from one shared
 * pool. A stack is created, pushed to, formatted or sent as style 2 text, and destroyed by its
 * owner, which returns its frames. The fixture opens the pool before each test, closes it
 * afterwards, and records written events so that leak and high water messages can be checked. Many
 * tests end by asking that no frames are in use, which catches a stack nobody freed. The last
 * tests cover tl::ErrorStack, which owns such a stack inside an exception.
 */
#include "base/errstack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/objtable.h"
#include "base/progparam.h"
#include "platform/plat_eventlog.h"
#include "support/assert_capture.h"

namespace errstack_test {

namespace {

class ErrstackTest : public testing::Test {
protected:
    void SetUp() override {
        // Program parameters apply once per process: one set for every test here.
        static progparam_t params;
        progparam_init(&params);
        params.program_name = "errstack_test";
        params.event_source = "errstack_source";
        progparam_apply(&params);
        es_initialise();
        // The hook receives the address of events_, so each captured event lands in the fixture of
        // the running test.
        plat_eventlog_set_hook(capture, &events_);
    }
    void TearDown() override {
        // Unhooking first keeps the hook from using events_ after the fixture is gone; it also
        // means that events written by this es_finalise are not recorded.
        plat_eventlog_set_hook(nullptr, nullptr);
        es_finalise();
    }

    static void capture(const plat_event_t *event, void *context) {
        // Keeps source and text, joined by a bar, since tests check both: the high water message
        // carries the program name, the leak message the event source.
        static_cast<std::vector<std::string> *>(context)->push_back(std::string(event->source) + "|" +
                                                                      event->strings[4]);
    }

    // Events whose text contains `part`.
    size_t events_with(const std::string &part) const {
        size_t n = 0;
        for (const std::string &e : events_)
            n += e.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    std::vector<std::string> events_;
};

std::string entry(const errstack_t *stack, uwide i) { return stack->entries[i]; }

// The common three-entry stack: A is the oldest at index 0, C the newest, and the code is 7. The
// caller must destroy it.
errstack_t *abc() {
    errstack_t *stack = es_create(7, "A");
    es_push(stack, "B");
    es_push(stack, "C");
    return stack;
}

std::string format(const errstack_t *stack, uint32_t style, uwide size = ES_TEXT_SIZE) {
    std::vector<char> buffer(size);
    // Starts at a wrong value, so that a call which does not set the length is noticed by the
    // comparison with strlen.
    uwide length = 99;
    es_format(stack, buffer.data(), size, &length, style);
    EXPECT_EQ(length, std::strlen(buffer.data()));
    return std::string(buffer.data(), length);
}

}  // namespace

TEST_F(ErrstackTest, LongEntriesAreCutTo252CharactersAndAnEllipsis) {
    struct Case {
        size_t length;
        std::string expected;
    };
    // An entry holds 255 characters: 255 fit whole, while 256 are cut to 252 plus three dots,
    // which again makes 255.
    const Case cases[] = {
        {0, ""},
        {255, std::string(255, 'x')},
        {256, std::string(252, 'x') + "..."},
        {5000, std::string(252, 'x') + "..."},
    };
    for (const Case &c : cases) {
        errstack_t *stack = es_create(1, "%s", std::string(c.length, 'x').c_str());
        EXPECT_EQ(entry(stack, 0), c.expected) << c.length;
        es_destroy(stack);
    }
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(ErrstackTest, RunsOfLineBreaksBecomeOneBlank) {
    // A break at the start or end also becomes a blank instead of being trimmed, and es_create and
    // es_push must treat it alike.
    const std::pair<const char *, const char *> cases[] = {
        {"a\r\n\r\nb", "a b"},
        {"one\ntwo\nthree", "one two three"},
        {"System text.\r\n", "System text. "},
        {"\n\r\rx", " x"},
    };
    for (const auto &[text, expected] : cases) {
        errstack_t *stack = es_create(1, "%s", text);
        es_push(stack, "%s", text);
        EXPECT_EQ(entry(stack, 0), expected);
        EXPECT_EQ(entry(stack, 1), expected);
        es_destroy(stack);
    }
}

TEST_F(ErrstackTest, FourTextStylesOfThreeEntries) {
    errstack_t *stack = abc();
    // Styles 1, 3 and 4 start with the newest entry, style 2 with the oldest. In 1 and 4 the
    // second line is indented by five blanks and each further one by two more; 4 only lacks the
    // last newline. The unknown styles 0 and 9 give the entries run together, oldest first, and a
    // newline.
    EXPECT_EQ(format(stack, 1), "C\n     B\n       A\n");
    EXPECT_EQ(format(stack, 2), "A\n-\nB\n-\nC");
    EXPECT_EQ(format(stack, 3), "C B A");
    EXPECT_EQ(format(stack, 4), "C\n     B\n       A");
    EXPECT_EQ(format(stack, 0), "ABC\n");
    EXPECT_EQ(format(stack, 9), "ABC\n");
    es_push(stack, "D");
    EXPECT_EQ(format(stack, 1), "D\n     C\n       B\n         A\n");
    es_destroy(stack);
}

TEST_F(ErrstackTest, FormatStopsAtTheBufferAndAlwaysTerminates) {
    errstack_t *stack = abc();
    // The size includes the terminator: 1 leaves room for no text, 4 for three characters, 6 for
    // five.
    EXPECT_EQ(format(stack, 1, 1), "");
    EXPECT_EQ(format(stack, 1, 4), "C\n ");
    EXPECT_EQ(format(stack, 2, 6), "A\n-\nB");
    uwide length = 0;
    char buffer[8];
    EXPECT_ASSERTION(es_format(stack, buffer, sizeof buffer, nullptr, 1), "NULL stored pointer.");
    EXPECT_ASSERTION(es_format(stack, nullptr, sizeof buffer, &length, 1), "NULL buffer.");
    es_destroy(stack);
}

TEST_F(ErrstackTest, EntryWithANewlineIsReported) {
    errstack_t *stack = es_create(1, "fine");
    stack->entries[0][1] = '\n';  // only corruption can put one there
    EXPECT_ASSERTION(format(stack, 1), "Newline character found in error stack entry.");
    stack->entries[0][1] = 'i';
    es_destroy(stack);
}

TEST_F(ErrstackTest, TextIsCachedPerStack) {
    EXPECT_EQ(es_text_size(1), 5180u);
    EXPECT_EQ(es_text_size(4), 5180u);
    EXPECT_EQ(es_text_size(0), 0u);
    EXPECT_EQ(es_text_size(5), 0u);
    errstack_t *stack = abc();
    EXPECT_STREQ(es_text(stack, 3), "C B A");
    EXPECT_STREQ(es_text(stack, 2), "A\n-\nB\n-\nC");
    // Style 1 of 20 entries of 255 characters needs 5,557: the text is cut at 5,179.
    errstack_t *big = es_create(1, "%s", std::string(255, 'a').c_str());
    for (int i = 1; i < 20; ++i)
        es_push(big, "%s", std::string(255, 'b').c_str());
    // The 5,557 are 5,100 of text, 20 newlines and 437 blanks of indent (5 + 7 + ... + 41). Style
    // 2 needs 5,100 + 57 = 5,157 and so fits whole, which matters because it is the form es_parse
    // reads.
    EXPECT_EQ(std::strlen(es_text(big, 1)), 5179u);
    EXPECT_EQ(std::strlen(es_text(big, 2)), 20u * 255u + 19u * 3u);
    // Two frames for the stacks themselves and one for each entry; cached texts do not count as
    // frames.
    EXPECT_EQ(es_frames_in_use(), 2u + 3u + 20u);
    es_destroy(big);
    es_destroy(stack);
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(ErrstackTest, ParseRebuildsTheWireForm) {
    errstack_t *stack = es_parse(2, "A\n-\nB");
    ASSERT_NE(stack, nullptr);
    // The wire text carries no code, so a parsed stack has -1 until the receiver sets one.
    EXPECT_EQ(es_get_code(stack), -1);
    ASSERT_EQ(stack->count, 2u);
    EXPECT_EQ(entry(stack, 0), "A");
    EXPECT_EQ(entry(stack, 1), "B");
    EXPECT_EQ(format(stack, 2), "A\n-\nB");
    es_destroy(stack);

    struct Case {
        const char *text;
        std::vector<std::string> entries;
    };
    // Only newline, dash, newline separates entries. A trailing separator adds no empty entry, but
    // an empty piece in the middle is kept, and empty text still gives one entry. In the last case
    // the dash is not followed by a newline, so all of it is one entry whose line breaks become
    // blanks.
    const Case cases[] = {
        {"A\n-\nB\n-\n", {"A", "B"}},
        {"", {""}},
        {"\n-\n", {""}},
        {"A\n-\n\n-\nB", {"A", "", "B"}},
        {"A\n-B\n", {"A -B "}},
    };
    for (const Case &c : cases) {
        errstack_t *parsed = es_parse(2, c.text);
        ASSERT_EQ(parsed->count, c.entries.size()) << c.text;
        for (uwide i = 0; i < parsed->count; ++i)
            EXPECT_EQ(entry(parsed, i), c.entries[i]);
        es_destroy(parsed);
    }

    // A round trip keeps the code once the receiver sets it.
    errstack_t *sent = abc();
    errstack_t *received = es_parse(2, es_text(sent, 2));
    es_set_code(received, es_get_code(sent));
    EXPECT_TRUE(es_equal(sent, received));
    es_destroy(sent);
    es_destroy(received);
}

TEST_F(ErrstackTest, ParseOfAPeersOverlongTextKeepsTwentyEntries) {
    std::string text = "0";
    // Makes 25 pieces, 0 to 24. es_parse drops those after the twentieth without a report, whereas
    // a twenty-first es_push asserts.
    for (int i = 1; i < 25; ++i)
        text += "\n-\n" + std::to_string(i);
    errstack_t *stack = es_parse(2, text.c_str());
    ASSERT_EQ(stack->count, 20u);
    EXPECT_EQ(entry(stack, 19), "19");
    es_destroy(stack);
}

TEST_F(ErrstackTest, ParseCutsAPeersOverlongPiece) {
    // The cut may affect only the stored entry: the parser still has to pass over the whole piece
    // to find the separator and B.
    std::string text = std::string(100000, 'x') + "\n-\nB";
    errstack_t *stack = es_parse(2, text.c_str());
    ASSERT_EQ(stack->count, 2u);
    EXPECT_EQ(entry(stack, 0), std::string(252, 'x') + "...");
    EXPECT_EQ(entry(stack, 1), "B");
    es_destroy(stack);
}

TEST_F(ErrstackTest, ParseOfOtherStylesAsserts) {
    // Styles 1, 3 and 4 can be written but not read back, so they get a different message from
    // numbers that are no style at all.
    for (uint32_t style : {1u, 3u, 4u})
        EXPECT_ASSERTION((void)es_parse(style, "A"), "Unimplemented deserialisation.");
    EXPECT_ASSERTION((void)es_parse(0, "A"), "Unknown error stack text format.");
    EXPECT_ASSERTION((void)es_parse(5, "A"), "Unknown error stack text format.");
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(ErrstackTest, TwentyEntriesFitTheTwentyFirstAsserts) {
    errstack_t *stack = es_create(1, "entry 0");
    for (int i = 1; i < 20; ++i)
        EXPECT_STREQ(es_push(stack, "entry %d", i), ("entry " + std::to_string(i)).c_str());
    EXPECT_EQ(stack->count, 20u);
    // Taken before the refused push, to show that the failure holds on to no frame.
    uwide in_use = es_frames_in_use();
    EXPECT_ASSERTION(es_push(stack, "entry 20"), "Error stack full!");
    EXPECT_EQ(stack->count, 20u);
    EXPECT_EQ(es_frames_in_use(), in_use);
    es_destroy(stack);
}

TEST_F(ErrstackTest, CheckReportsInOrder) {
    EXPECT_ASSERTION(es_check(nullptr), "Error stack is NULL.");
    // While magic1 is wrong, magic2 is wrong too, so the message shows which one is tested first.
    // The entries stay zeroed to the end, yet es_check passes at count 20, so it does not vouch
    // for them.
    errstack_t fake{};
    fake.magic1 = 1;
    EXPECT_ASSERTION(es_check(&fake), "Error stack magic1.");
    fake.magic1 = ES_MAGIC1;
    EXPECT_ASSERTION(es_check(&fake), "Error stack magic2.");
    fake.magic2 = ES_MAGIC2;
    fake.count = 21;
    EXPECT_ASSERTION(es_check(&fake), "Error stack too deep.");
    fake.count = 20;
    EXPECT_EQ(tl_test::assertion_of([&] { es_check(&fake); }), "");
}

TEST_F(ErrstackTest, DestroyStampsTheDeadPair) {
    errstack_t *stack = es_create(1, "x");
    es_destroy(stack);
    // The frame went back to the pool untouched since; the stamp is still there.
    EXPECT_EQ(stack->magic1, ES_DEAD1);
    EXPECT_EQ(stack->magic2, ES_DEAD2);
    // The dead stamp differs from ES_MAGIC1, so a second destroy is caught as long as the frame
    // has not been handed out again.
    EXPECT_ASSERTION(es_destroy(stack), "Error stack magic1.");
}

TEST_F(ErrstackTest, CodesCopiesAndEquality) {
    EXPECT_EQ(es_get_code_or_zero(nullptr), 0);
    errstack_t *stack = abc();
    EXPECT_EQ(es_get_code_or_zero(stack), 7);
    es_set_code(stack, TL_ERROR_CORRUPT);
    EXPECT_EQ(es_get_code(stack), 50014);

    errstack_t *copy = es_copy(stack);
    EXPECT_NE(copy, stack);
    EXPECT_TRUE(es_equal(stack, copy));
    // es_copy takes its own frames, so a push to the copy leaves the original as it was and the
    // two stop being equal.
    es_push(copy, "D");
    EXPECT_FALSE(es_equal(stack, copy));
    errstack_t *other = abc();
    EXPECT_FALSE(es_equal(stack, other));  // code differs
    es_set_code(other, TL_ERROR_CORRUPT);
    EXPECT_TRUE(es_equal(stack, other));
    other->entries[2][0] = 'c';
    EXPECT_FALSE(es_equal(stack, other));

    errstack_t *created = es_push_or_create(nullptr, 3, "made %d", 1);
    EXPECT_EQ(es_get_code(created), 3);
    // Given a stack, es_push_or_create pushes to it and ignores the code: 4 is passed, 3 stays.
    EXPECT_EQ(es_push_or_create(created, 4, "pushed"), created);
    EXPECT_EQ(es_get_code(created), 3);
    EXPECT_EQ(entry(created, 1), "pushed");

    for (errstack_t *s : {stack, copy, other, created})
        es_destroy(s);
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(ErrstackTest, KeepRulesDestroyTheOther) {
    struct Case {
        int first;   // code, or -100 for NULL
        int second;  // code, or -100 for NULL
        int kept;    // 1 first, 2 second, 0 NULL
    };
    auto make = [](int code) { return code == -100 ? nullptr : es_create(code, "code %d", code); };
    auto check = [&](const char *rule, errstack_t *(*keep)(errstack_t *, errstack_t *, int32_t),
                     std::initializer_list<Case> cases) {
        for (const Case &c : cases) {
            errstack_t *first = make(c.first);
            errstack_t *second = make(c.second);
            // The rules that look at codes look for 7. Each call takes over both stacks and
            // destroys the one it does not return, so only the kept one is freed here.
            errstack_t *kept = keep(first, second, 7);
            EXPECT_EQ(kept, c.kept == 1 ? first : c.kept == 2 ? second : nullptr)
                << rule << " " << c.first << " " << c.second;
            if (kept != nullptr)
                es_destroy(kept);
            EXPECT_EQ(es_frames_in_use(), 0u) << rule;
        }
    };
    check("keep_first", [](errstack_t *a, errstack_t *b, int32_t) { return es_keep_first(a, b); },
          {{5, 7, 1}, {-100, 7, 2}, {5, -100, 1}, {-100, -100, 0}});
    // The second stack wins only when it has code 7 and the first does not, or when the first is
    // NULL.
    check("keep_with_code", es_keep_with_code,
          {{5, 7, 2}, {7, 7, 1}, {5, 5, 1}, {7, 5, 1}, {-100, 7, 2}, {5, -100, 1}, {-100, -100, 0}});
    // The mirror rule: the second wins only when the first has code 7 and the second another code,
    // or when the first is NULL. With 7 and 7 nothing is gained, so the first stays.
    check("keep_without_code", es_keep_without_code,
          {{7, 5, 2}, {7, 7, 1}, {5, 5, 1}, {5, 7, 1}, {-100, 5, 2}, {7, -100, 1}, {-100, -100, 0}});
}

TEST_F(ErrstackTest, SystemErrorsMapToCodes) {
    // Errors without a code of their own, such as EIO or -1, fall back to 50000; 0 stays 0.
    const std::pair<int, int32_t> cases[] = {
        {0, 0},           {ENOENT, 50005}, {ENOTDIR, 50005}, {EEXIST, 50006}, {ENOSPC, 50007},
        {EDQUOT, 50007},  {ENOMEM, 50010}, {EACCES, 50000},  {EPERM, 50000},  {EAGAIN, 50000},
        {EBUSY, 50000},   {EIO, 50000},    {183, 50000},     {-1, 50000},
    };
    for (const auto &[error, code] : cases)
        EXPECT_EQ(os_error_to_code(error), code) << error;
}

TEST_F(ErrstackTest, SystemTextsComeFromTheSystem) {
    for (int error : {ENOENT, EEXIST, ENOSPC, EACCES, 4242})
        EXPECT_EQ(os_error_text(error), std::system_category().message(error)) << error;
    EXPECT_STREQ(os_error_text(50009), "Failure point triggered");

    os_error_set(EEXIST);
    EXPECT_EQ(os_error_get(), EEXIST);
    os_error_clear();
    EXPECT_EQ(os_error_get(), 0);
    os_error_set_socket(ECONNRESET);
    EXPECT_EQ(os_error_get_socket(), ECONNRESET);
    os_error_clear_socket();
    EXPECT_EQ(os_error_get_socket(), 0);
}

TEST_F(ErrstackTest, StacksFromSystemErrors) {
    // Fetched before errno is set, because a library call in between could change errno.
    const std::string enoent = std::system_category().message(ENOENT);

    errno = ENOENT;
    errstack_t *stack = es_create_os("Unable to open \"%s\".", "/x");
    EXPECT_EQ(es_get_code(stack), TL_ERROR_NOT_FOUND);
    ASSERT_EQ(stack->count, 2u);
    // The system text goes in first, so styles that begin with the newest entry show the caller's
    // message before the cause.
    EXPECT_EQ(entry(stack, 0), enoent);
    EXPECT_EQ(entry(stack, 1), "Unable to open \"/x\".");
    es_destroy(stack);

    errno = ECONNREFUSED;
    stack = es_create_socket("Unable to connect.");
    EXPECT_EQ(es_get_code(stack), TL_ERROR_GENERAL);
    EXPECT_EQ(entry(stack, 0), std::system_category().message(ECONNREFUSED));
    es_destroy(stack);

    stack = es_create_os_code(ENOSPC, "Unable to write %d bytes.", 12);
    EXPECT_EQ(es_get_code(stack), TL_ERROR_DISK_FULL);
    EXPECT_EQ(entry(stack, 1), "Unable to write 12 bytes.");
    es_destroy(stack);

    errno = EEXIST;
    stack = es_create_reference("#EBB61AC2");
    EXPECT_EQ(es_get_code(stack), TL_ERROR_EXISTS);
    // Here the order is reversed: the reference is the oldest entry and the system text lies on
    // top of it.
    EXPECT_EQ(entry(stack, 0), "Internal reference #EBB61AC2.");
    EXPECT_EQ(entry(stack, 1), std::system_category().message(EEXIST));
    es_destroy(stack);

    stack = es_create_reference_os_code(TL_ERROR_FAILURE_POINT, "#00000001");
    EXPECT_EQ(es_get_code(stack), TL_ERROR_GENERAL);
    EXPECT_EQ(entry(stack, 1), "Failure point triggered");
    es_destroy(stack);

    stack = es_create_os_code(0, "nothing failed");
    EXPECT_EQ(es_get_code(stack), 0);
    es_destroy(stack);
}

TEST_F(ErrstackTest, HighWaterMessageIsWrittenOnce) {
    // Each one-entry stack takes two frames; the mark is 73,728 of 81,920 frames.
    std::vector<errstack_t *> stacks;
    // 36,863 stacks of two frames make 73,726, two short of the mark, so the next stack reaches it
    // exactly.
    for (int i = 0; i < 36863; ++i)
        stacks.push_back(es_create(1, "s"));
    EXPECT_EQ(es_frames_in_use(), 73726u);
    EXPECT_EQ(events_with("high water"), 0u);
    stacks.push_back(es_create(1, "s"));
    EXPECT_EQ(es_frames_in_use(), 73728u);
    ASSERT_EQ(events_with("high water"), 1u);
    EXPECT_EQ(events_with("errstack_test|Error stack high water mark hit: 73728."), 1u);

    // Drops back to 73,726 frames and then climbs past the mark again; the message must not be
    // repeated.
    es_destroy(stacks.back());
    stacks.pop_back();
    for (int i = 0; i < 100; ++i)
        stacks.push_back(es_create(1, "s"));
    EXPECT_EQ(events_with("high water"), 1u);
    for (errstack_t *s : stacks)
        es_destroy(s);
    EXPECT_EQ(es_bytes_in_use(), 0u);
}

TEST_F(ErrstackTest, ExhaustedPoolAsserts) {
    std::vector<errstack_t *> stacks;
    // 40,960 stacks of two frames take all 81,920, leaving none for another.
    for (int i = 0; i < 40960; ++i)
        stacks.push_back(es_create(1, "s"));
    EXPECT_EQ(es_frames_in_use(), 81920u);
    EXPECT_ASSERTION((void)es_create(1, "s"), "Error stack memory exhausted.");
    for (errstack_t *s : stacks)
        es_destroy(s);
}

TEST_F(ErrstackTest, LeakDumpWritesLiveStacks) {
    EXPECT_FALSE(es_leak_dump());
    errstack_t *stack = es_create(1, "first");
    es_push(stack, "second");
    // Dumping only reports: the stack stays live and must still be destroyed, after which the dump
    // finds nothing.
    EXPECT_TRUE(es_leak_dump());
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0],
              "errstack_source|AN ERROR STACK LEAK HAS OCCURRED\n================================\n"
              "es_leak_dump: Dumping errstack\nsecond\n     first\n");
    es_destroy(stack);
    EXPECT_FALSE(es_leak_dump());
}

TEST_F(ErrstackTest, LeakDumpSkipsEntriesThatMimicAStack) {
    // A peer's entry text holding both magic words where a stack keeps them.
    std::string text(200, 'x');
    const uint32_t magic1 = ES_MAGIC1, magic2 = ES_MAGIC2;
    std::memcpy(text.data(), &magic1, sizeof magic1);
    std::memcpy(text.data() + offsetof(errstack_t, magic2), &magic2, sizeof magic2);
    errstack_t *stack = es_parse(2, text.c_str());
    // Makes sure the magic words arrived unchanged; had es_parse altered a byte, the entry would
    // no longer mimic a stack and the test would prove nothing.
    ASSERT_EQ(std::memcmp(stack->entries[0], text.data(), text.size()), 0);
    EXPECT_EQ(tl_test::assertion_of([&] { EXPECT_TRUE(es_leak_dump()); }), "");
    EXPECT_EQ(events_with("AN ERROR STACK LEAK HAS OCCURRED"), 1u);
    es_destroy(stack);
}

TEST_F(ErrstackTest, FinaliseReportsAndTakesBackLeakedFrames) {
    (void)es_create(1, "leaked");
    (void)es_create(1, "leaked too");
    // Called while the hook is still in place, so both leaks are recorded, one event for each
    // stack.
    es_finalise();
    EXPECT_EQ(events_with("AN ERROR STACK LEAK HAS OCCURRED"), 2u);
    EXPECT_EQ(events_with("leaked too\n"), 1u);
    es_initialise();  // a fresh pool: nothing in use
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(ErrstackTest, SecondInitialiseAsserts) {
    EXPECT_ASSERTION(es_initialise(), "errstack package already initialised.");
}

// A plain TEST: without the fixture nothing has opened the pool here, and fixture tests that ran
// earlier have closed theirs in TearDown.
TEST(ErrstackPoolTest, UseBeforeInitialiseAsserts) {
    EXPECT_ASSERTION((void)es_create(1, "x"), "errstack package not initialised.");
}

TEST_F(ErrstackTest, DumpCallbackRunsTheCheck) {
    ot_add(ES_MAGIC1, "error stack", es_dump);
    errstack_t *stack = es_create(1, "x");
    char text[16384] = "";
    EXPECT_EQ(tl_test::assertion_of([&] { ot_dmp_block(stack, text); }), "");
    EXPECT_NE(std::string(text).find("error stack"), std::string::npos);
    // magic1 stays valid, so the block is still recognised as an error stack and es_dump gets to
    // check it.
    stack->magic2 = 0;
    EXPECT_ASSERTION(ot_dmp_block(stack, text), "Error stack magic2.");
    stack->magic2 = ES_MAGIC2;
    es_destroy(stack);
}

TEST_F(ErrstackTest, ThreadsShareThePool) {
    std::vector<std::thread> threads;
    // A stack of two entries holds three frames, so eight threads use at most 24 at once, far from
    // exhausting the pool.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                errstack_t *stack = es_create(t, "thread %d", t);
                es_push(stack, "step %d", i);
                // Code and text come from the thread's own t and i, so a frame given to two
                // threads at once can show up as a foreign value.
                if (es_get_code(stack) != t || std::string(stack->entries[1]) != "step " + std::to_string(i))
                    ADD_FAILURE();
                es_destroy(stack);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(es_frames_in_use(), 0u);
}

// ---- tl::ErrorStack --------------------------------------------------------

TEST_F(ErrstackTest, ExceptionCarriesAndHandsBackItsStack) {
    auto thrower = [] { throw tl::ErrorStack(TL_ERROR_PARSE, "Bad value %d.", 3); };
    errstack_t *result = nullptr;
    try {
        try {
            thrower();
        } catch (tl::ErrorStack &e) {
            e.push("While reading \"%s\".", "x.ini");
            es_set_code(e.get(), TL_ERROR_INVALID_ARGUMENT);
            // Rethrows the same object, not a copy, so the outer handler sees the pushed entry and
            // the new code.
            throw;
        }
    } catch (tl::ErrorStack &e) {
        // release passes ownership to result and leaves the exception empty, so es_destroy below
        // is what frees the stack.
        result = e.release();
        EXPECT_EQ(e.get(), nullptr);
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(es_get_code(result), TL_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(format(result, 3), "While reading \"x.ini\". Bad value 3.");
    es_destroy(result);
    EXPECT_EQ(es_frames_in_use(), 0u);
}

TEST_F(ErrstackTest, ExceptionCopiesAreIndependent) {
    {
        tl::ErrorStack original(es_create(5, "one"));
        tl::ErrorStack copy(original);
        EXPECT_NE(copy.get(), original.get());
        EXPECT_TRUE(es_equal(copy.get(), original.get()));
        copy.push("two");
        EXPECT_EQ(original.get()->count, 1u);
        tl::ErrorStack moved(std::move(copy));
        EXPECT_EQ(moved.get()->count, 2u);
        // Assignment has to free the one-entry stack that original held; otherwise the frame count
        // after this scope would not be zero.
        original = moved;
        EXPECT_TRUE(es_equal(original.get(), moved.get()));
        errno = ENOENT;
        tl::ErrorStack os = tl::ErrorStack::from_last_os_error("Open %s.", "f");
        EXPECT_EQ(es_get_code(os.get()), TL_ERROR_NOT_FOUND);
        EXPECT_EQ(format(os.get(), 3), "Open f. " + std::system_category().message(ENOENT));
    }
    EXPECT_EQ(es_frames_in_use(), 0u);
    EXPECT_ASSERTION(tl::ErrorStack(static_cast<errstack_t *>(nullptr)), "Null error stack.");
}

}  // namespace errstack_test
