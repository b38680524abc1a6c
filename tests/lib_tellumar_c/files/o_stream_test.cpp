/*
 * Exercises an output stream that passes each write on to its attached sinks, either at once or
 * through an optional buffer, and counts the bytes it accepts. The fixture gives each test a fresh
 * stream; a test attaches recording callbacks, ropes or a file, writes, and compares what arrived.
 * With a buffer in place the sinks lag behind the count until the buffer has to make room or the
 * stream is flushed, so rope and file contents are compared only after a flush. Sinks stay the
 * property of the test, which destroys its ropes and closes its files itself.
 */
#include "files/o_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "files/file.h"
#include "lib_tellumar_c/files/files_fixture.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace o_stream_test {

using files_test::ok;

namespace {

// A sink that records every callback: "w:<bytes>" per write, "f" per flush.
struct Recorder {
    // Prefix of every entry, so sinks that share a log can be told apart; with an empty name the
    // entries are plain "w:..." and "f".
    std::string name;
    // Borrowed, not owned. Several recorders may point at one log, which makes the order of calls
    // across sinks visible.
    std::vector<std::string> *log;

    // Static, so it can be handed over as a plain callback; the context is the Recorder pointer
    // given to os_att. The bytes are copied by length rather than up to a NUL, so the log keeps
    // its own copy of exactly what was delivered.
    static void write(void *context, const void *data, uint64_t length) {
        auto *self = static_cast<Recorder *>(context);
        self->log->push_back(self->name + "w:" + std::string(static_cast<const char *>(data), length));
    }
    static void flush(void *context) {
        auto *self = static_cast<Recorder *>(context);
        self->log->push_back(self->name + "f");
    }
};

using Log = std::vector<std::string>;

// Runs each test on its own unbuffered stream with no sinks; a test that wants buffering calls
// os_buf itself.
class OStreamTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        stream_ = o_stream_create();
    }
    // A test may destroy the stream itself, but must then set stream_ to nullptr, or the stream
    // would be destroyed a second time here.
    void TearDown() override {
        if (stream_ != nullptr)
            o_stream_destroy(stream_);
        FilesTest::TearDown();
    }

    o_stream_t *stream_ = nullptr;
};

TEST_F(OStreamTest, Be32ArrivesMostSignificantByteFirst) {
    rope_t *rope = rope_create(nullptr);
    os_att_rope(stream_, rope);
    o_stream_write_be32(stream_, 0x01020304);
    // This value has bytes above 0x7F and a zero byte, so sign extension or stopping at a NUL
    // would show up in the result.
    o_stream_write_be32(stream_, 0xFFFE0080);
    // The length is passed explicitly because the expected bytes contain a zero, which would end a
    // C string after seven bytes.
    EXPECT_TRUE(rope_equal_bytes(rope, "\x01\x02\x03\x04\xFF\xFE\x00\x80", 8));
    EXPECT_EQ(o_stream_get_count(stream_), 8u);
    rope_destroy(rope);
}

TEST_F(OStreamTest, StreamWithoutSinksAcceptsAndCountsWrites) {
    o_stream_write(stream_, "abc", 3);
    // A null pointer is accepted only because the length is 0; MisuseAsserts shows that length 1
    // with null data asserts.
    o_stream_write(stream_, nullptr, 0);
    o_stream_write_string(stream_, "de");
    o_stream_write_line(stream_, "fg");
    o_stream_write_be32(stream_, 7);
    o_stream_printf(stream_, "%d-%s", 42, "x");
    o_stream_write_fmt_str_line(stream_, "<%s>", "hi");
    o_stream_flush(stream_);
    // The terms follow the calls: "abc" 3, "de" 2, "fg" plus newline 3, the 32-bit value 4, "42-x"
    // 4, and "<hi>" plus newline 5. That makes 21 bytes counted although nobody received them.
    EXPECT_EQ(o_stream_get_count(stream_), 3u + 2 + 3 + 4 + 4 + 5);
}

TEST_F(OStreamTest, WritesFanOutToEverySinkInAttachmentOrder) {
    Log log;
    Recorder a{"a", &log}, b{"b", &log}, c{"c", &log};
    os_att(stream_, &a, Recorder::write, Recorder::flush);
    // A sink may have no flush callback; it is then passed over on flush, which is why the
    // expected log ends with "af", "cf" and has no "bf".
    os_att(stream_, &b, Recorder::write, nullptr);
    os_att(stream_, &c, Recorder::write, Recorder::flush);
    o_stream_write_string(stream_, "xy");
    o_stream_write(stream_, "zz", 0);  // zero bytes call nothing
    o_stream_write_line(stream_, "q");
    o_stream_flush(stream_);
    // Without a buffer, a line reaches each sink as two writes, the text and then the newline, and
    // every sink gets the text before any sink gets the newline.
    EXPECT_EQ(log, (Log{"aw:xy", "bw:xy", "cw:xy", "aw:q", "bw:q", "cw:q", "aw:\n", "bw:\n", "cw:\n", "af", "cf"}));

    EXPECT_TRUE(os_is_attached(stream_, &b));
    os_det(stream_, &b);
    EXPECT_FALSE(os_is_attached(stream_, &b));
    // Cleared so that the next comparison covers only what happens after b is detached; a and c
    // must keep their order.
    log.clear();
    o_stream_write_string(stream_, "k");
    EXPECT_EQ(log, (Log{"aw:k", "cw:k"}));
}

TEST_F(OStreamTest, DetachRemovesOnlyTheFirstSinkOfAContext) {
    Log log;
    Recorder a{"a", &log};
    os_att(stream_, &a, Recorder::write, nullptr);
    // The same context is attached twice, and only this second attachment has a flush callback.
    // That difference lets the log tell which of the two is left after the detach.
    os_att(stream_, &a, Recorder::write, Recorder::flush);
    os_det(stream_, &a);
    EXPECT_TRUE(os_is_attached(stream_, &a));
    o_stream_write_string(stream_, "m");
    o_stream_flush(stream_);
    EXPECT_EQ(log, (Log{"aw:m", "af"}));  // the second sink (with flush) stayed
}

// Each step writes `data` (or flushes when `data` is null) and expects the sink
// calls it causes.
TEST_F(OStreamTest, BufferedWritesFollowTheFillRule) {
    struct step_t {
        const char *data;
        Log delivered;
        uint64_t fill;
    };
    // The steps build on each other: each starts with the buffer as the previous one left it, so
    // their order matters. For example "dd" and "eeeeee" fill all 8 bytes without a delivery, and
    // it is the following "f" that pushes them out as one write.
    const step_t steps[] = {
        {"aaaaaa", {}, 6},                                // fits: buffered
        {"bbbb", {"w:aaaaaa"}, 4},                        // 6 + 4 > 8: buffer out, new bytes in
        {"cccccccccc", {"w:bbbb", "w:cccccccccc"}, 0},    // 10 > 8: buffer out, then direct
        {"dd", {}, 2},
        {"eeeeee", {}, 8},                                // exactly full
        {"f", {"w:ddeeeeee"}, 1},
        {"gggggggg", {"w:f"}, 8},                         // exactly the capacity: buffered
        {nullptr, {"w:gggggggg", "f"}, 0},                // flush
        {nullptr, {"f"}, 0},                              // flush of an empty buffer
        {"", {}, 0},
    };
    Log log;
    Recorder sink{"", &log};
    os_att(stream_, &sink, Recorder::write, Recorder::flush);
    os_buf(stream_, 8);
    // Kept separately from the sink log, since the stream counts bytes when they are written, not
    // when they leave the buffer.
    uint64_t count = 0;
    for (const step_t &step : steps) {
        // Each step lists only its own deliveries, so the log starts empty every time.
        log.clear();
        if (step.data == nullptr) {
            o_stream_flush(stream_);
        } else {
            o_stream_write_string(stream_, step.data);
            count += strlen(step.data);
        }
        EXPECT_EQ(log, step.delivered) << (step.data ? step.data : "(flush)");
        // The fill level is read straight from the stream structure because bytes still waiting in
        // the buffer are not visible through the sink.
        EXPECT_EQ(stream_->fill, step.fill) << (step.data ? step.data : "(flush)");
        EXPECT_EQ(o_stream_get_count(stream_), count);
    }
}

TEST_F(OStreamTest, BufferOfCapacityZeroDeliversEveryWrite) {
    Log log;
    Recorder sink{"", &log};
    os_att(stream_, &sink, Recorder::write, nullptr);
    // With capacity 0 no non-empty write can fit, so each one takes the direct path and nothing
    // waits for a flush.
    os_buf(stream_, 0);
    o_stream_write_string(stream_, "ab");
    o_stream_write_string(stream_, "c");
    EXPECT_EQ(log, (Log{"w:ab", "w:c"}));
}

TEST_F(OStreamTest, DestroyDropsBufferedBytes) {
    Log log;
    Recorder sink{"", &log};
    os_att(stream_, &sink, Recorder::write, Recorder::flush);
    os_buf(stream_, 16);
    o_stream_write_string(stream_, "pending");
    o_stream_destroy(stream_);
    // Tells TearDown that the stream is already gone. The empty log then shows that destroying
    // wrote nothing and called no flush, so callers must flush first if they need the bytes.
    stream_ = nullptr;
    EXPECT_TRUE(log.empty());
}

TEST_F(OStreamTest, DestroyFreesEverything) {
    // The fixture's stream has to go before the baseline is taken; otherwise its own memory would
    // be part of the figure and the final comparison would be off.
    o_stream_destroy(stream_);
    uint64_t before = mem_bank_bytes_allocated(mem_get_default_bank());
    stream_ = o_stream_create();
    rope_t *rope = rope_create(nullptr);
    os_att_rope(stream_, rope);
    os_buf(stream_, 100);
    // The 2000 characters are also larger than the 100-byte buffer, so the text goes to the rope
    // directly.
    o_stream_printf(stream_, "%2000d", 1);  // heap formatting path
    o_stream_destroy(stream_);
    stream_ = nullptr;
    rope_destroy(rope);
    // The rope is destroyed before this reading, so an equal figure means the stream, its sink
    // entry, its buffer and the formatting memory were all given back.
    EXPECT_EQ(mem_bank_bytes_allocated(mem_get_default_bank()), before);
}

TEST_F(OStreamTest, MisuseAsserts) {
    Log log;
    Recorder sink{"", &log};
    EXPECT_ASSERTION(os_att(stream_, stream_, Recorder::write, nullptr),
                     "os_att: Attempted to connect an output stream to itself.");
    // A rejected attach must leave no entry behind; the same is checked below for the missing
    // write callback.
    EXPECT_FALSE(os_is_attached(stream_, stream_));
    EXPECT_ASSERTION(os_att(stream_, &sink, nullptr, nullptr), "os_att: Write callback is NULL.");
    EXPECT_FALSE(os_is_attached(stream_, &sink));
    EXPECT_ASSERTION(o_stream_write(stream_, nullptr, 1), "o_stream_write: Data is NULL.");
    EXPECT_ASSERTION(os_det(stream_, &sink), "os_det: Argument object is not attached.");
    os_buf(stream_, 4);
    // The first os_buf succeeded, and a second one is refused even with the same capacity.
    EXPECT_ASSERTION(os_buf(stream_, 4), "os_buf: Arg is already buffered.");
    // The mutex was given back on each assertion.
    o_stream_write_string(stream_, "ok");
    // Only "ok" was counted; the rejected one-byte write above added nothing.
    EXPECT_EQ(o_stream_get_count(stream_), 2u);
}

TEST_F(OStreamTest, RopeSinkDataMovesToAnEmptyDestination) {
    rope_t *rope = rope_create(nullptr);
    rope_t *other = rope_create(nullptr);
    rope_t *dest = rope_create(nullptr);
    os_att_stream(stream_, rope);
    o_stream_printf(stream_, "%s=%u;", "a", 1u);
    // Moves what the sink rope has gathered into dest and leaves the sink rope empty but still
    // attached, so the later "b" lands in it again.
    os_get_rope_data(stream_, rope, dest);
    EXPECT_TRUE(rope_equal_string(dest, "a=1;"));
    EXPECT_TRUE(rope_is_empty(rope));
    o_stream_write_string(stream_, "b");
    // dest still holds "a=1;" from the first move, and the call refuses to add to it or overwrite
    // it.
    EXPECT_ASSERTION(os_get_rope_data(stream_, rope, dest), "os_get_rope_data: Dest rope isn't empty!");
    // Emptied first, so that the missing attachment of the other rope is the only thing wrong with
    // the next call.
    rope_clear(dest);
    EXPECT_ASSERTION(os_get_rope_data(stream_, other, dest),
                     "os_get_rope_data: Rope is not attached to output stream!");
    // Neither rejected call took anything out of the sink rope.
    EXPECT_TRUE(rope_equal_string(rope, "b"));
    rope_destroy(rope);
    rope_destroy(other);
    rope_destroy(dest);
}

TEST_F(OStreamTest, FormattedWrites) {
    rope_t *rope = rope_create(nullptr);
    os_att_rope(stream_, rope);
    struct row_t {
        const char *format;
        const char *text;
        bool line;
        std::string expected;
    };
    // The rows cover an empty argument, a format that never uses its argument, and field widths
    // that make the output longer than its inputs. "%-12s|" with "ab" gives 13 characters plus the
    // newline, while format and text together have only 8, so the output size can't be worked out
    // from the input lengths.
    const row_t rows[] = {
        {"[%s]", "abc", false, "[abc]"},
        {"[%s]", "", true, "[]\n"},
        {"no argument used", "x", false, "no argument used"},
        {"%-12s|", "ab", true, "ab          |\n"},  // longer than both strings together
        {"%40s", "z", false, std::string(39, ' ') + "z"},
    };
    // One rope serves all rows, so it is cleared before each to keep the comparison to a single
    // formatted write.
    for (const row_t &row : rows) {
        rope_clear(rope);
        if (row.line)
            o_stream_write_fmt_str_line(stream_, row.format, row.text);
        else
            o_stream_write_fmt_str(stream_, row.format, row.text);
        EXPECT_EQ(std::string(rope_get_string(rope), rope_get_length(rope)), row.expected) << row.format;
    }
    rope_destroy(rope);
}

TEST_F(OStreamTest, PrintfUsesStackAndHeapAndStopsAtNul) {
    rope_t *rope = rope_create(nullptr);
    os_att_rope(stream_, rope);
    // An empty string padded to a width gives exactly that many spaces. The widths crowd around
    // 1024: 1023 characters and a NUL make 1024 bytes, 1024 characters need one more, so an error
    // of one at the boundary would lose a byte.
    for (int width : {0, 1, 1022, 1023, 1024, 1025, 5000}) {
        rope_clear(rope);
        // The stream's count keeps growing over the loop and clearing the rope doesn't reset it,
        // so only the difference belongs to this call.
        uint64_t before = o_stream_get_count(stream_);
        o_stream_printf(stream_, "%*s", width, "");
        EXPECT_EQ(rope_get_length(rope), static_cast<uwide>(width));
        EXPECT_EQ(o_stream_get_count(stream_) - before, static_cast<uint64_t>(width));
    }
    rope_clear(rope);
    // The zero argument puts a NUL in the middle of the formatted text, and the "de" behind it is
    // not delivered.
    o_stream_printf(stream_, "ab%cde", 0);
    EXPECT_TRUE(rope_equal_string(rope, "ab"));
    rope_destroy(rope);
}

TEST_F(OStreamTest, FileSinkWritesAndFlushes) {
    file_t *file = nullptr;
    std::string name = path("out.txt");
    ASSERT_TRUE(ok(file_open(&file, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY)));
    os_att_file(stream_, file);
    os_buf(stream_, 4);
    // "first" has 5 bytes and cannot fit the buffer of 4, while the "2" written next can, so the
    // file is complete only after the flush.
    o_stream_write_line(stream_, "first");
    o_stream_printf(stream_, "%d", 2);
    o_stream_flush(stream_);
    EXPECT_EQ(get(name), "first\n2");
    os_det(stream_, file);
    o_stream_write_string(stream_, "gone");
    // This flush is needed for the check to mean anything: "gone" fits the buffer exactly, so
    // without it the text would be missing from the file even if the file were still attached.
    o_stream_flush(stream_);
    EXPECT_EQ(get(name), "first\n2");
    EXPECT_TRUE(ok(file_close(file)));
}

TEST_F(OStreamTest, FailingFileNeverFailsTheStream) {
    file_t *file = nullptr;
    std::string name = path("bad.txt");
    ASSERT_TRUE(ok(file_open(&file, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY)));
    rope_t *rope = rope_create(nullptr);
    os_att_file(stream_, file);
    os_att_rope(stream_, rope);
    // The write failure strikes once: "lost" never reaches the file, while the later "kept" does.
    // The file is attached ahead of the rope, so the rope's content shows that an earlier sink's
    // failure doesn't stop the delivery.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    o_stream_write_string(stream_, "lost");
    o_stream_flush(stream_);
    o_stream_write_string(stream_, "kept");
    o_stream_flush(stream_);
    EXPECT_EQ(get(name), "kept");
    EXPECT_TRUE(rope_equal_string(rope, "lostkept"));  // later sinks still get every write
    // Four bytes for each string, including those the file failed to store; the count doesn't
    // depend on any sink's success.
    EXPECT_EQ(o_stream_get_count(stream_), 8u);
    os_det(stream_, file);
    EXPECT_TRUE(ok(file_close(file)));
    rope_destroy(rope);
}

TEST_F(OStreamTest, LinesFromSeveralThreadsStayWhole) {
    constexpr int THREADS = 4;
    constexpr int LINES = 500;
    rope_t *rope = rope_create(nullptr);
    os_att_rope(stream_, rope);
    os_buf(stream_, 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t] {
            // Thread t uses its own letter and length: 10 letters 'a', 17 'b', 24 'c' and 31 'd'.
            // A line mixed from two threads would therefore have a wrong letter or a wrong length.
            std::string text(static_cast<size_t>(10 + t * 7), static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i) {
                // Both ways of writing a line take turns, so each must keep text and newline
                // together against the other threads.
                if (i % 2 == 0)
                    o_stream_write_line(stream_, text.c_str());
                else
                    o_stream_printf(stream_, "%s\n", text.c_str());
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Done after the joins, when no thread can add more; the last lines may still be in the
    // 64-byte buffer.
    o_stream_flush(stream_);
    std::string all(rope_get_string(rope), rope_get_length(rope));
    int counts[THREADS] = {};
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // Must stop the test rather than just report: with npos, end + 1 would wrap to 0 and the
        // loop would start over for ever.
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(start, end - start);
        int t = line[0] - 'a';
        // The first letter gives the thread index, which is checked before it is used to index
        // counts. An empty line fails here too, since its first character reads as NUL.
        ASSERT_TRUE(t >= 0 && t < THREADS);
        EXPECT_EQ(line, std::string(static_cast<size_t>(10 + t * 7), static_cast<char>('a' + t)));
        ++counts[t];
        start = end + 1;
    }
    for (int count : counts)
        EXPECT_EQ(count, LINES);
    // The stream's total must match the bytes in the rope, so no update of the count was lost
    // between threads.
    EXPECT_EQ(o_stream_get_count(stream_), all.size());
    rope_destroy(rope);
}

}  // namespace

}  // namespace o_stream_test
