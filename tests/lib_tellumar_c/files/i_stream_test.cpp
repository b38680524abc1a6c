/*
 * Exercises the character input stream over strings, buffers, ropes, files, other streams and a
 * recording callback. The stream fetches a character from its source when one is first needed,
 * holds it until an advance drops it, and counts line, column and position as characters are
 * consumed. The tests pin down when a fetch happens, since echoing, message positions and the
 * movement of an inner stream depend on it. They also cover the end character, the limit on
 * recorded messages and the release of their memory. The fixture supplies a fresh, unattached
 * stream for each test.
 */
#include "files/i_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/file.h"
#include "files/o_stream.h"
#include "lib_tellumar_c/files/files_fixture.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace i_stream_test {

using files_test::ok;

namespace {

// A source over a string that records every call.
struct Source {
    std::string data;
    std::vector<uwide> asked;           // positions of 'C'
    std::vector<std::string> messages;  // texts of 'Y'
    // Argument pairs of 'z'.
    std::vector<std::pair<uwide, uwide>> signals;

    // Source function in the form is_att expects: the context comes back as the first argument and
    // the action letter selects the request. For 'C', a1 is the position wanted, and for 'Y' it is
    // the address of the message text.
    static int call(void *context, char action, uwide a1, uwide a2) {
        auto *self = static_cast<Source *>(context);
        switch (action) {
        case 'C':
            self->asked.push_back(a1);
            // Going through uint8_t keeps bytes from 0x80 up in the range 0 to 255 even where char
            // is signed.
            return a1 < self->data.size() ? static_cast<uint8_t>(self->data[a1]) : IS_END;
        case 'Y':
            // The text is copied into a string, so the record does not depend on how long the
            // pointer stays valid.
            self->messages.emplace_back(reinterpret_cast<const char *>(a1));
            return 0;
        case 'z':
            self->signals.emplace_back(a1, a2);
            // The sum gives the caller a result that shows whether it was passed back unchanged.
            return static_cast<int>(a1 + a2);
        default:
            return -1;
        }
    }
};

class IStreamTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        stream_ = i_stream_create();
    }
    void TearDown() override {
        // A test that destroys the stream itself must set the pointer to nullptr, or it would be
        // destroyed a second time here.
        if (stream_ != nullptr)
            i_stream_destroy(stream_);
        FilesTest::TearDown();
    }

    // Every character up to the end, consumed with `i_stream_next`.
    static std::string drain(i_stream_t *stream) {
        std::string out;
        // The end is tested separately because i_stream_next returns 0 there by default, which is
        // also what a NUL in the data gives.
        while (!i_stream_at_end(stream))
            out.push_back(static_cast<char>(i_stream_next(stream)));
        return out;
    }

    i_stream_t *stream_ = nullptr;
};

TEST_F(IStreamTest, EmptyBufferIsAtItsEndAtOnce) {
    // At the end the plain calls return the end character, 0 by default, while the _or_end calls
    // return IS_END. Consuming at the end leaves position, line and column at their starting
    // values.
    i_stream_attach_buffer(stream_, "", 0);
    EXPECT_TRUE(i_stream_at_end(stream_));
    EXPECT_EQ(i_stream_peek(stream_), 0);
    EXPECT_EQ(i_stream_peek_or_end(stream_), IS_END);
    EXPECT_EQ(i_stream_next(stream_), 0);
    EXPECT_EQ(i_stream_advance_peek(stream_), 0);
    EXPECT_EQ(i_stream_advance_peek_or_end(stream_), IS_END);
    EXPECT_EQ(i_stream_get_position(stream_), 0u);
    EXPECT_EQ(i_stream_get_line(stream_), 1u);
    EXPECT_EQ(i_stream_get_column(stream_), 1u);
    EXPECT_FALSE(i_stream_at_blank(stream_));
    EXPECT_TRUE(i_stream_at_blank_or_end(stream_));
}

TEST_F(IStreamTest, CountsLinesColumnsAndPositions) {
    struct step_t {
        int current;  // what peek_or_end sees before the step consumes it
        uint64_t line, column, position;  // after consuming it
    };
    // A newline raises the line and puts the column back to 1, whereas '\r' counts as an ordinary
    // column. The last row advances at the end and must change nothing.
    const step_t steps[] = {
        {'a', 1, 2, 1}, {'\n', 2, 1, 2}, {'b', 2, 2, 3}, {'\n', 3, 1, 4}, {'\n', 4, 1, 5},
        {'\r', 4, 2, 6}, {'c', 4, 3, 7}, {IS_END, 4, 3, 7},
    };
    i_stream_attach_string(stream_, "a\nb\n\n\rc");
    for (const step_t &step : steps) {
        EXPECT_EQ(i_stream_peek_or_end(stream_), step.current);
        i_stream_advance(stream_);
        EXPECT_EQ(i_stream_get_line(stream_), step.line) << step.current;
        EXPECT_EQ(i_stream_get_column(stream_), step.column) << step.current;
        EXPECT_EQ(i_stream_get_position(stream_), step.position) << step.current;
    }

    i_stream_attach_string(stream_, "a\nb");
    EXPECT_EQ(drain(stream_), "a\nb");
    EXPECT_EQ(i_stream_get_line(stream_), 2u);
    EXPECT_EQ(i_stream_get_column(stream_), 2u);
}

TEST_F(IStreamTest, SourceIsAskedOncePerPositionInOrder) {
    Source source{"xyz", {}, {}, {}};
    is_att(stream_, &source, Source::call, UWIDE_MAX);
    EXPECT_TRUE(source.asked.empty());  // fetching is on demand
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(i_stream_peek(stream_), 'x');
    EXPECT_FALSE(i_stream_at_blank(stream_));
    EXPECT_EQ(i_stream_next(stream_), 'x');
    // This drops 'y' and fetches 'z'. Position 1 is therefore asked for although the test never
    // looks at 'y'.
    EXPECT_EQ(i_stream_advance_peek(stream_), 'z');
    EXPECT_EQ(i_stream_advance_peek_or_end(stream_), IS_END);
    EXPECT_TRUE(i_stream_at_end(stream_));
    i_stream_advance(stream_);  // nothing at the end
    EXPECT_EQ(i_stream_peek(stream_), 0);
    EXPECT_EQ(i_stream_get_position(stream_), 3u);
    // Position 3 is the request that met the end. It appears once because the end is held like a
    // character, however often it is tested.
    EXPECT_EQ(source.asked, (std::vector<uwide>{0, 1, 2, 3}));
}

TEST_F(IStreamTest, LimitEndsInputWithoutAskingTheSource) {
    Source source{"abcdef", {}, {}, {}};
    // With a limit of 2 the stream ends after 'b' by itself, so position 2 is never requested
    // although the source has data there.
    is_att(stream_, &source, Source::call, 2);
    EXPECT_EQ(drain(stream_), "ab");
    EXPECT_EQ(source.asked, (std::vector<uwide>{0, 1}));

    rope_t *rope = rope_create_bytes("r\0s", 3);
    i_stream_attach_rope(stream_, rope);
    EXPECT_EQ(drain(stream_), std::string("r\0s", 3));  // a NUL is a character, not the end
    rope_destroy(rope);

    // The length of 2 hides the 'q', and both high bytes must come back as positive values rather
    // than sign-extended ones.
    i_stream_attach_buffer(stream_, "\xFF\x80q", 2);
    EXPECT_EQ(i_stream_next(stream_), 0xFF);
    EXPECT_EQ(i_stream_next(stream_), 0x80);
    EXPECT_TRUE(i_stream_at_end(stream_));
}

TEST_F(IStreamTest, ChangingTheEndCharacter) {
    i_stream_attach_string(stream_, "a");
    // The call returns the previous end character, here the default 0.
    EXPECT_EQ(i_stream_set_end_char(stream_, '#'), 0);  // before the end: held 'a' stays
    EXPECT_EQ(i_stream_peek(stream_), 'a');
    i_stream_advance(stream_);
    EXPECT_EQ(i_stream_peek(stream_), '#');
    // When the end is already held, the new character takes effect at once, so the next peek gives
    // '$' and not '#'. IS_END is unaffected by the setting.
    EXPECT_EQ(i_stream_set_end_char(stream_, '$'), '#');  // the end is held now
    EXPECT_EQ(i_stream_peek(stream_), '$');
    EXPECT_EQ(i_stream_next(stream_), '$');
    EXPECT_EQ(i_stream_peek_or_end(stream_), IS_END);
    EXPECT_EQ(i_stream_get_end_char(stream_), '$');
    EXPECT_TRUE(i_stream_at_end(stream_));

    i_stream_attach_string(stream_, "");  // attaching resets the end character
    EXPECT_EQ(i_stream_get_end_char(stream_), 0);
    EXPECT_EQ(i_stream_peek(stream_), 0);
}

TEST_F(IStreamTest, BlankTests) {
    struct row_t {
        const char *text;
        bool blank, blank_or_end;
    };
    // '\r' is not a blank, and the empty text separates the two tests: the end satisfies just the
    // second.
    const row_t rows[] = {
        {" ", true, true}, {"\t", true, true}, {"\n", true, true}, {"\r", false, false},
        {"x", false, false}, {"", false, true},
    };
    for (const row_t &row : rows) {
        i_stream_attach_string(stream_, row.text);
        EXPECT_EQ(i_stream_at_blank(stream_), row.blank) << row.text;
        EXPECT_EQ(i_stream_at_blank_or_end(stream_), row.blank_or_end) << row.text;
    }
}

TEST_F(IStreamTest, MessagesRecordWhereTheStreamStood) {
    Source source{"ab\ncd", {}, {}, {}};
    is_att(stream_, &source, Source::call, UWIDE_MAX);
    i_stream_advance(stream_);
    i_stream_advance(stream_);
    i_stream_advance(stream_);
    rope_t *text = i_stream_add_message(stream_, "third char");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(rope_equal_string(text, "third char"));
    EXPECT_EQ(source.messages, (std::vector<std::string>{"third char"}));
    const is_message_t *message = is_gms(stream_, 1);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->line, 2u);
    EXPECT_EQ(message->column, 1u);
    EXPECT_EQ(message->position, 3u);
    // The returned rope is the one held in the record, not a copy, so the caller must not destroy
    // it.
    EXPECT_EQ(message->text, text);
    EXPECT_EQ(source.asked, (std::vector<uwide>{0, 1, 2, 3}));  // the next character was fetched
}

TEST_F(IStreamTest, TwentyFirstMessageIsCountedButNotRecorded) {
    i_stream_attach_string(stream_, "text");
    for (int i = 1; i <= 20; ++i) {
        std::string text = "m" + std::to_string(i);
        ASSERT_NE(i_stream_add_message(stream_, text.c_str()), nullptr);
    }
    EXPECT_EQ(i_stream_add_message(stream_, "m21"), nullptr);
    EXPECT_EQ(i_stream_add_message(stream_, "m22"), nullptr);
    EXPECT_EQ(i_stream_get_message_count(stream_), 22u);
    EXPECT_TRUE(rope_equal_string(is_gms(stream_, 20)->text, "m20"));
    // Number 21 lies within the count of 22 but beyond the 20 kept records, so it meets a
    // different assertion from 23 and 0, which are outside the count.
    EXPECT_ASSERTION(is_gms(stream_, 21), "is_gms: Message number is not in [1,IS_MAXMS].");
    EXPECT_ASSERTION(is_gms(stream_, 23), "is_gms: Message number is not in [1,n].");
    EXPECT_ASSERTION(is_gms(stream_, 0), "is_gms: Message number is not in [1,n].");
    EXPECT_ASSERTION(is_drm(stream_), "is_drm: At least one message present.");
}

TEST_F(IStreamTest, DisabledMessagesAreCountedOnly) {
    Source source{"q", {}, {}, {}};
    is_att(stream_, &source, Source::call, UWIDE_MAX);
    // Recording has to be switched off before the first message; the previous test shows the
    // assertion that follows otherwise.
    is_drm(stream_);
    EXPECT_EQ(i_stream_add_message(stream_, "quiet"), nullptr);
    EXPECT_EQ(i_stream_get_message_count(stream_), 1u);
    EXPECT_EQ(source.messages, (std::vector<std::string>{"quiet"}));  // the source still hears it
    // The number is checked against the count before the disabled state: 1 passes that check and 2
    // does not.
    EXPECT_ASSERTION(is_gms(stream_, 1), "is_gms: Messages are disabled.");
    EXPECT_ASSERTION(is_gms(stream_, 2), "is_gms: Message number is not in [1,n].");
}

TEST_F(IStreamTest, DetachAndReattachFreeMessages) {
    // The fixture's stream goes first so that the baseline holds none of its memory and the final
    // figure can be compared exactly.
    i_stream_destroy(stream_);
    uint64_t before = mem_bank_bytes_allocated(mem_get_default_bank());
    stream_ = i_stream_create();
    i_stream_attach_string(stream_, "one");
    // 25 messages pass the limit of 20, so both recorded and merely counted ones are part of the
    // memory check.
    for (int i = 0; i < 25; ++i)
        i_stream_add_message(stream_, "first source");
    i_stream_attach_string(stream_, "two");  // detaches the first source
    EXPECT_EQ(i_stream_get_message_count(stream_), 0u);
    i_stream_add_message(stream_, "second source");
    i_stream_detach(stream_);
    i_stream_attach_string(stream_, "three");
    i_stream_add_message(stream_, "kept until destroy");
    // Destroying the stream while a source is attached and a message is recorded must release
    // both.
    i_stream_destroy(stream_);
    stream_ = nullptr;
    EXPECT_EQ(mem_bank_bytes_allocated(mem_get_default_bank()), before);
}

TEST_F(IStreamTest, EchoWritesEachFetchedCharacterOnce) {
    o_stream_t *echo = o_stream_create();
    rope_t *rope = rope_create(nullptr);
    os_att_rope(echo, rope);
    i_stream_attach_string(stream_, "ab");
    EXPECT_EQ(i_stream_peek(stream_), 'a');  // fetched before the echo was connected
    is_con(stream_, echo);
    EXPECT_TRUE(i_stream_is_connected(stream_, echo));
    EXPECT_ASSERTION(is_con(stream_, echo), "is_con: An output stream is already connected.");
    // The echo is written on fetching, not on consuming. 'b' is fetched here and written once, and
    // the peek that follows adds nothing, while 'a' was fetched too early to appear.
    EXPECT_EQ(i_stream_advance_peek(stream_), 'b');
    EXPECT_EQ(i_stream_peek(stream_), 'b');
    EXPECT_TRUE(i_stream_at_end(stream_) == false);
    i_stream_advance(stream_);
    EXPECT_TRUE(i_stream_at_end(stream_));  // the end echoes nothing
    EXPECT_TRUE(rope_equal_string(rope, "b"));

    o_stream_t *other = o_stream_create();
    EXPECT_ASSERTION(is_dis(stream_, other), "is_dis: Output stream is not connected.");
    // The echo is disconnected before it is destroyed, because stream_ lives on until TearDown.
    is_dis(stream_, echo);
    EXPECT_FALSE(i_stream_is_connected(stream_, echo));
    EXPECT_ASSERTION(is_dis(stream_, echo), "is_dis: Output stream is not connected.");
    o_stream_destroy(other);
    o_stream_destroy(echo);
    rope_destroy(rope);
}

TEST_F(IStreamTest, StreamSourceFollowsTheInnerStream) {
    i_stream_t *inner = i_stream_create();
    i_stream_attach_string(inner, "xab\nc");
    i_stream_advance(inner);  // the outer stream starts at the inner one's current character
    i_stream_attach_stream(stream_, inner);
    EXPECT_EQ(i_stream_get_position(inner), 1u);
    std::string seen;
    while (!i_stream_at_end(stream_)) {
        // The loop condition has just fetched the current character, so both streams stand on the
        // same one. The inner position is one higher because 'x' was consumed before attaching.
        EXPECT_EQ(i_stream_get_position(inner), i_stream_get_position(stream_) + 1);
        seen.push_back(static_cast<char>(i_stream_next(stream_)));
    }
    EXPECT_EQ(seen, "ab\nc");
    EXPECT_EQ(i_stream_get_position(stream_), 4u);
    EXPECT_EQ(i_stream_get_position(inner), 5u);
    EXPECT_TRUE(i_stream_at_end(inner));
    EXPECT_EQ(i_stream_get_line(stream_), 2u);

    // The message is added to the outer stream and also passed on to the inner one, which records
    // its own.
    EXPECT_EQ(i_stream_add_message(stream_, "relayed")->length, 7u);
    EXPECT_EQ(i_stream_get_message_count(inner), 1u);
    EXPECT_TRUE(rope_equal_string(is_gms(inner, 1)->text, "relayed"));
    EXPECT_EQ(i_stream_signal(stream_, 1, 2), 0);
    EXPECT_ASSERTION(is_fni(inner, 'Q', 0, 0), "is_fni: Bad action.");
    // The outer stream goes first, as its source is the inner one.
    i_stream_destroy(stream_);
    stream_ = nullptr;
    i_stream_destroy(inner);
}

TEST_F(IStreamTest, StreamSourceAdvancesInnerStreamStepByStep) {
    i_stream_t *inner = i_stream_create();
    i_stream_attach_string(inner, "123");
    i_stream_attach_stream(stream_, inner);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i_stream_peek(stream_), static_cast<int>('1' + i));
        EXPECT_EQ(i_stream_get_position(inner), i);
        i_stream_advance(stream_);
        // Advancing the outer stream merely drops the held character. With i = 0 the inner
        // position stays 0 and becomes 1 at the peek of the next round.
        EXPECT_EQ(i_stream_get_position(inner), i);  // moves on the next fetch
    }
    // Testing for the end makes the fetch that moves the inner stream from 2 to 3.
    EXPECT_TRUE(i_stream_at_end(stream_));
    EXPECT_EQ(i_stream_get_position(inner), 3u);
    EXPECT_EQ(i_stream_get_position(stream_), 3u);
    i_stream_destroy(stream_);
    stream_ = nullptr;
    i_stream_destroy(inner);
}

TEST_F(IStreamTest, FileSourceReadsSequentially) {
    std::string name = path("in.txt");
    put(name, "k=v\nz");
    file_t *file = nullptr;
    ASSERT_TRUE(ok(file_open(&file, name.c_str(), FILE_RDONLY | FILE_BINARY)));
    i_stream_attach_file(stream_, file);
    EXPECT_EQ(drain(stream_), "k=v\nz");
    EXPECT_EQ(i_stream_get_line(stream_), 2u);
    EXPECT_EQ(i_stream_get_column(stream_), 2u);
    EXPECT_EQ(i_stream_signal(stream_, 3, 4), 0);
    // Attaching does not hand the file over: the test that opened it closes it.
    EXPECT_TRUE(ok(file_close(file)));
}

TEST_F(IStreamTest, FileReadErrorEndsTheInput) {
    std::string name = path("broken.txt");
    put(name, "abc");
    file_t *file = nullptr;
    ASSERT_TRUE(ok(file_open(&file, name.c_str(), FILE_RDONLY | FILE_BINARY)));
    i_stream_attach_file(stream_, file);
    EXPECT_EQ(i_stream_next(stream_), 'a');
    // The failure is set after 'a' was delivered and while 'b' and 'c' remain, so the end seen
    // next comes from the error and not from the file's length. The position stays at 1.
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    EXPECT_EQ(i_stream_peek_or_end(stream_), IS_END);
    EXPECT_EQ(i_stream_get_position(stream_), 1u);
    EXPECT_TRUE(ok(file_close(file)));
}

TEST_F(IStreamTest, SignalReachesTheSource) {
    Source source{"", {}, {}, {}};
    is_att(stream_, &source, Source::call, UWIDE_MAX);
    // The source's own result comes back through the stream: 5 + 6 = 11. A string source answers 0
    // instead.
    EXPECT_EQ(i_stream_signal(stream_, 5, 6), 11);
    EXPECT_EQ(source.signals, (std::vector<std::pair<uwide, uwide>>{{5, 6}}));
    i_stream_attach_string(stream_, "s");
    EXPECT_EQ(i_stream_signal(stream_, 5, 6), 0);
}

TEST_F(IStreamTest, MisuseAsserts) {
    EXPECT_ASSERTION(is_att(stream_, nullptr, nullptr, 0), "is_att: Function pointer is NULL!");
    // SetUp creates the stream without attaching it, and the rejected is_att above leaves it so.
    EXPECT_ASSERTION(i_stream_peek(stream_), "i_stream: Stream is not attached.");
    EXPECT_ASSERTION(i_stream_add_message(stream_, "x"), "i_stream: Stream is not attached.");
    EXPECT_ASSERTION(i_stream_signal(stream_, 0, 0), "i_stream: Stream is not attached.");
    // The buffer source function is called directly here: an unknown action asserts, while
    // messages and signals are accepted and answered with 0.
    EXPECT_ASSERTION(is_fnb(const_cast<char *>("a"), 'Q', 0, 0), "is_fnb: Bad action.");
    EXPECT_EQ(is_fnb(const_cast<char *>("a"), 'Y', 0, 0), 0);
    EXPECT_EQ(is_fnb(const_cast<char *>("a"), 'z', 0, 0), 0);
    // The file source answers a message without needing a file, so a null context is enough.
    EXPECT_EQ(i_stream_file_source(nullptr, 'Y', 0, 0), 0);
    EXPECT_TRUE(i_stream_initialise());
    i_stream_finalise();
}

}  // namespace

}  // namespace i_stream_test
