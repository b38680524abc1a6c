/*
 * Exercises open file objects and the helpers that work by file name, against real files in the
 * fixture's directory, and compares the bytes on disk as well as the results. Most tests open with
 * open_ok, act, and close before they read the file back. Failures a disk seldom gives are armed
 * with plat_file_test_fail just before the call meant to meet them, and the counters of the same
 * platform layer show how many system calls were made. Where a test needs an error's entries it
 * reads them first and hands the error to expect_error last.
 */
#include "files/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib_tellumar_c/files/files_fixture.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace file_test {

using files_test::entries;
using files_test::expect_error;
using files_test::ok;

namespace {

// The helpers check the returned error themselves, so a test can use the plain result. They record
// a failure without ending the test.
class FileTest : public files_test::FilesTest {
protected:
    file_t *open_ok(const std::string &name, uint32_t flags) {
        // A failed open leaves this null, so a test that looks inside the object should check it
        // first.
        file_t *file = nullptr;
        EXPECT_TRUE(ok(file_open(&file, name.c_str(), flags)));
        return file;
    }

    static void close_ok(file_t *file) { EXPECT_TRUE(ok(file_close(file))); }

    static std::string read_text(file_t *file, uint32_t length) {
        std::string buffer(length, '\0');
        uint32_t count = 0;
        EXPECT_TRUE(ok(file_read(file, buffer.data(), length, &count)));
        // A short read, as at the end of the file, gives a shorter string instead of one padded
        // with zeros.
        buffer.resize(count);
        return buffer;
    }

    static int64_t write_bytes(file_t *file, const std::string &bytes) {
        // Signed because file_write reports -1 when nothing was written. Otherwise it counts the
        // caller's bytes, before line ends are converted.
        int64_t count = 0;
        EXPECT_TRUE(ok(file_write(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &count)));
        return count;
    }
};

// ---- Flags ----------------------------------------------------------------------------

TEST_F(FileTest, BadFlagCombinationsAssert) {
    struct row_t {
        uint32_t flags;
        const char *message;
    };
    // The more specific messages come first. The general one covers access and creation flags that
    // form no accepted set, among them a bit without a meaning, 0x8000.
    const row_t rows[] = {
        {FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_EXCL | FILE_BINARY, "Don't use FILE_TRUNC with FILE_EXCL."},
        {FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_DIRECT | FILE_BINARY, "Don't use FILE_DIRECT with FILE_APPEND."},
        {FILE_RDWR | FILE_EXCL | FILE_BINARY, "Don't use FILE_EXCL without FILE_CREATE."},
        {FILE_RDWR | FILE_TEXT | FILE_BINARY, "Must specify either FILE_TEXT or FILE_BINARY."},
        {FILE_RDWR, "Must specify either FILE_TEXT or FILE_BINARY."},
        {FILE_RDWR | FILE_BINARY | FILE_RANDOM | FILE_UNBUFFERED, "Must specify only 0 or 1 buffer hints."},
        {FILE_WRONLY | FILE_BUFFERED | FILE_BINARY, "Unexpected flags: buffered and write only."},
        {FILE_WRONLY | FILE_CREATE | FILE_BUFFERED | FILE_BINARY, "Unexpected flags: buffered and write only."},
        {FILE_WRONLY | FILE_TRUNC | FILE_BUFFERED | FILE_TEXT, "Unexpected flags: buffered and write only."},
        {FILE_WRONLY | FILE_APPEND | FILE_BUFFERED | FILE_BINARY, "Unexpected flags: buffered and write only."},
        {FILE_RDONLY | FILE_CREATE | FILE_BINARY, "Unexpected permission/creation mode flags."},
        {FILE_RDWR | FILE_APPEND | FILE_BINARY, "Unexpected permission/creation mode flags."},
        {FILE_RDWR | FILE_WRONLY | FILE_BINARY, "Unexpected permission/creation mode flags."},
        {FILE_BINARY, "Unexpected permission/creation mode flags."},
        {FILE_RDWR | FILE_TRUNC | FILE_BINARY, "Unexpected permission/creation mode flags."},
        {FILE_RDWR | 0x8000 | FILE_BINARY, "Unexpected permission/creation mode flags."},
    };
    std::string name = path("flags");
    for (const row_t &row : rows) {
        file_t *file = nullptr;
        EXPECT_ASSERTION((void)file_open(&file, name.c_str(), row.flags), row.message) << std::hex << row.flags;
        EXPECT_EQ(file, nullptr);
    }
    // Several rows contain FILE_CREATE, so this shows that the flags are checked before the file
    // system is touched.
    EXPECT_FALSE(exists(name));
}

TEST_F(FileTest, AcceptedFlagCombinationsOpen) {
    // The first row creates the file that later rows open without FILE_CREATE, so it has to stay
    // first. It also shows that buffered write-only access is accepted when create and truncate
    // are given together, unlike the refused rows above.
    const uint32_t rows[] = {
        FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BUFFERED | FILE_BINARY,
        FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_NONBLOCK | FILE_SOCKET_ALLOWED,
        FILE_RDWR | FILE_BINARY | FILE_RANDOM,
        FILE_RDONLY | FILE_TEXT | FILE_BUFFERED,
        FILE_WRONLY | FILE_BINARY | FILE_UNBUFFERED,
        FILE_RDWR | FILE_BINARY | FILE_DIRECT,
        FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT,
        FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_TEXT,
        FILE_WRONLY | FILE_CREATE | FILE_BINARY,
    };
    std::string name = path("accepted");
    for (uint32_t flags : rows) {
        file_t *file = open_ok(name, flags);
        ASSERT_NE(file, nullptr) << std::hex << flags;
        EXPECT_STREQ(file_get_name(file), name.c_str());
        // The text field follows the FILE_TEXT bit and is exactly 1 or 0.
        EXPECT_EQ(file->text, (flags & FILE_TEXT) ? 1 : 0);
        EXPECT_EQ(file->kind, FT_FILE);
        close_ok(file);
    }
}

TEST_F(FileTest, FlagNames) {
    auto names = [](uint32_t flags) {
        rope_t *rope = file_get_flag_names(flags);
        // The characters belong to the rope, so they are copied before it is destroyed.
        std::string text = rope_get_string(rope);
        rope_destroy(rope);
        return text;
    };
    EXPECT_EQ(names(FILE_RDWR | FILE_CREATE | FILE_BINARY), "FILE_RDWR | FILE_CREATE | FILE_BINARY");
    EXPECT_EQ(names(0), "");
    // A bit without a name is skipped and leaves no separator behind.
    EXPECT_EQ(names(FILE_EXCL | 0x80000000u), "FILE_EXCL");
    // The fifteen low bits are the fifteen named flags. Their names come in a fixed order,
    // whatever order the caller combined them in.
    EXPECT_EQ(names(0x7FFF),
              "FILE_RDWR | FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_APPEND | FILE_TEXT | "
              "FILE_BINARY | FILE_RANDOM | FILE_BUFFERED | FILE_UNBUFFERED | FILE_DIRECT | FILE_NONBLOCK | "
              "FILE_SOCKET_ALLOWED | FILE_EXCL");
}

// ---- Opening and closing ----------------------------------------------------------------

TEST_F(FileTest, MissingFileIsNotFound) {
    std::string name = path("missing");
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, name.c_str(), FILE_RDONLY | FILE_BINARY);
    EXPECT_EQ(file, nullptr);
    ASSERT_NE(error, nullptr);
    // expect_error accepts a shorter list than the error holds, so the number is checked apart:
    // the system's reason and the message about the open.
    EXPECT_EQ(entries(error).size(), 2u);
    expect_error(error, TL_ERROR_NOT_FOUND, {"Error opening file \"" + name + "\"."});
}

TEST_F(FileTest, ExclusiveCreateOfExistingFileExists) {
    std::string name = path("exists");
    put(name, "x");
    file_t *file = nullptr;
    expect_error(file_open(&file, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_EXCL | FILE_BINARY), TL_ERROR_EXISTS,
                 {"Error opening file \"" + name + "\"."});
    EXPECT_EQ(file, nullptr);
    // The refused creation must not have emptied the file.
    EXPECT_EQ(get(name), "x");
}

TEST_F(FileTest, CreationDispositions) {
    std::string name = path("disposition");
    put(name, "old contents");
    // Create alone keeps the contents, with TRUNC empties, with APPEND writes at the end.
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    EXPECT_EQ(read_text(file, 100), "old contents");
    close_ok(file);
    // Append writes after the 12 bytes already there, without a seek by the test.
    file = open_ok(name, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY);
    write_bytes(file, "!");
    close_ok(file);
    EXPECT_EQ(get(name), "old contents!");
    file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    close_ok(file);
    EXPECT_EQ(get(name), "");
    // FILE_EXCL succeeds here because the name is new.
    file = open_ok(path("fresh"), FILE_WRONLY | FILE_CREATE | FILE_EXCL | FILE_BINARY);
    close_ok(file);
    EXPECT_TRUE(exists(path("fresh")));
}

TEST_F(FileTest, DirectoryIsNotAFile) {
    file_t *file = nullptr;
    std::string name = path("");
    // path of an empty name ends in a slash. Without it, this is the name of the directory itself.
    name.pop_back();
    errstack_t *error = file_open(&file, name.c_str(), FILE_RDONLY | FILE_BINARY);
    EXPECT_EQ(file, nullptr);
    expect_error(error, TL_ERROR_GENERAL, {"Error opening file \"" + name + "\"."});
    EXPECT_FALSE(file_can_open(name.c_str()));
}

TEST_F(FileTest, OverlongPathIsAnErrorNotCut) {
    // 5000 characters exceed the limits of a single name and of a whole path. A name cut to fit
    // would lead to some other file.
    std::string name = path(std::string(5000, 'a'));
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY);
    EXPECT_EQ(file, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_GENERAL);
    es_destroy(error);
}

TEST_F(FileTest, CheckAssertsInOrder) {
    EXPECT_ASSERTION(file_check(nullptr), "File is NULL.");
    // The record is built by hand and starts out valid. Handle 5 need not be open, since
    // file_check looks at its value. The test spoils one field at a time and repairs it before the
    // next, so the assertion has a single cause.
    file_t fake{FILE_MAGIC1, nullptr, 5, 0, 0, FT_FILE, nullptr, FILE_MAGIC2};
    fake.magic1 = 0;
    EXPECT_ASSERTION(file_check(&fake), "File Mag1.");
    fake.magic1 = FILE_MAGIC1;
    fake.handle = -1;
    EXPECT_ASSERTION(file_check(&fake), "File handle is invalid.");
    fake.handle = 5;
    fake.magic2 = 0;
    EXPECT_ASSERTION(file_check(&fake), "File Mag2.");
}

TEST_F(FileTest, CloseFailureStillFreesTheObject) {
    std::string name = path("close");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    // Armed after the open, so it meets the close under test. The object is gone after file_close
    // even when that reports an error, so it is not used again.
    plat_file_test_fail(PLAT_FILE_OP_CLOSE, EIO, 0, 1, 0);
    expect_error(file_close(file), TL_ERROR_GENERAL, {"Error closing file \"" + name + "\"."});
    // The sanitizer build reports the record and its name if they leaked.
}

TEST_F(FileTest, ConsolesAreStaticAndSurviveClose) {
    file_t *out = file_console(FILE_CONSOLE_STDOUT);
    EXPECT_STREQ(file_get_name(out), "<stdout>");
    EXPECT_EQ(out->kind, FT_VOLATILE_FILE);
    EXPECT_EQ(out->handle, STDOUT_FILENO);
    // Closing a console is accepted and leaves both the record and the descriptor in use, as the
    // flush and the write after it show.
    EXPECT_TRUE(ok(file_close(out)));
    EXPECT_TRUE(ok(file_flush(out)));
    EXPECT_TRUE(ok(file_write_string(out, false, "")));
    file_t *in = file_console(FILE_CONSOLE_STDIN);
    EXPECT_STREQ(file_get_name(in), "<stdin>");
    EXPECT_EQ(in->handle, STDIN_FILENO);
    file_t *err = file_console(FILE_CONSOLE_STDERR);
    EXPECT_STREQ(file_get_name(err), "<stderr>");
    EXPECT_EQ(err->handle, STDERR_FILENO);
    // Asking again gives the same record, even after the close.
    EXPECT_EQ(file_console(FILE_CONSOLE_STDOUT), out);
    // The volatile kind is what rules out the rename. A console has a label, not a file name.
    expect_error(file_rename_from_handle(out, path("x").c_str()), TL_ERROR_UNSUPPORTED, {"Cannot rename non-file."});
    EXPECT_ASSERTION(file_console(3), "Unknown console.");
}

TEST_F(FileTest, ReopenKeepsIdentity) {
    std::string name = path("reopen");
    put(name, "abc");
    file_t *file = open_ok(name, FILE_RDONLY | FILE_BINARY);
    // The same object changes from binary reading to text reading and writing, so pointers held to
    // it stay good.
    ASSERT_TRUE(ok(file_reopen(file, FILE_RDWR | FILE_TEXT)));
    EXPECT_STREQ(file_get_name(file), name.c_str());
    EXPECT_EQ(file->text, 1);
    ASSERT_TRUE(ok(file_seek(file, 0, FILE_END)));
    // The object is now in text mode, so the LF goes out as CR LF: 3 + 2 = 5 bytes, the length
    // found below.
    write_bytes(file, "\n");
    // A failing reopen leaves the object as it was.
    ASSERT_TRUE(std::filesystem::remove(name));
    expect_error(file_reopen(file, FILE_RDWR | FILE_BINARY), TL_ERROR_NOT_FOUND,
                 {"Error opening file \"" + name + "\"."});
    EXPECT_EQ(file->text, 1);
    uint64_t length = 0;
    EXPECT_TRUE(ok(file_get_length(file, &length)));
    EXPECT_EQ(length, 5u);
    close_ok(file);
}

TEST_F(FileTest, TemporaryFiles) {
    std::string name = path("tmpXXXXXX");
    file_t *file = nullptr;
    // The placeholder is overwritten in the caller's buffer, so the name has to be writable
    // memory.
    ASSERT_TRUE(ok(file_create_temporary(name.data(), &file)));
    EXPECT_EQ(name.find("XXXXXX"), std::string::npos);
    EXPECT_STREQ(file_get_name(file), name.c_str());
    write_bytes(file, "temp");
    close_ok(file);
    EXPECT_EQ(get(name), "temp");

    std::string bad = path("no_placeholder");
    expect_error(file_create_temporary(bad.data(), &file), TL_ERROR_GENERAL, {"Error generating temporary file name."});
    // The pointer still held the closed object of the first part, and the failure resets it to
    // null.
    EXPECT_EQ(file, nullptr);
    std::string missing_dir = path("nowhere/tmpXXXXXX");
    errstack_t *error = file_create_temporary(missing_dir.data(), &file);
    // The error names the file that could not be made.
    EXPECT_EQ(missing_dir.find("XXXXXX"), std::string::npos);
    expect_error(error, TL_ERROR_NOT_FOUND, {"Error opening file \"" + missing_dir + "\"."});
}

TEST_F(FileTest, AffinityIsUnsupported) {
    std::string name = path("affinity");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    // The message shows the first 8 of the 10 characters given.
    errstack_t *error = file_set_affinity(file, "ABCDEFGHIJ");
    ASSERT_NE(error, nullptr);
    // Exactly these two entries: no system call was behind the refusal, so there is no system
    // reason in front.
    EXPECT_EQ(entries(error), (std::vector<std::string>{"Setting file affinity is not supported.",
                                                        "Error setting affinity ABCDEFGH for file \"" + name + "\"."}));
    expect_error(error, TL_ERROR_UNSUPPORTED, {});
    close_ok(file);
}

// ---- Reading and writing ------------------------------------------------------------------

TEST_F(FileTest, TextModeConvertsLineEnds) {
    std::string name = path("text");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_TEXT);
    // The count is in the caller's bytes: 3 are reported, although 4 reach the disk.
    EXPECT_EQ(write_bytes(file, "a\nb"), 3);
    EXPECT_EQ(write_bytes(file, "\n\n"), 2);
    close_ok(file);
    EXPECT_EQ(get(name), "a\r\nb\r\n\r\n");

    file = open_ok(name, FILE_RDONLY | FILE_TEXT);
    // Three characters are delivered from four bytes on disk, so the count asked for applies after
    // the CRs are removed.
    EXPECT_EQ(read_text(file, 3), "a\nb");
    EXPECT_EQ(read_text(file, 100), "\n\n");
    close_ok(file);

    // A lone CR goes too; the space it freed is filled by reading again.
    put(name, "x\ry\r\r\r\nzw");
    file = open_ok(name, FILE_RDONLY | FILE_TEXT);
    // The nine bytes hold four CRs. Delivering four characters uses up the first eight, and w is
    // left for the next read.
    EXPECT_EQ(read_text(file, 4), "xy\nz");
    EXPECT_EQ(read_text(file, 4), "w");
    close_ok(file);
}

TEST_F(FileTest, ReadAtEndGivesZero) {
    std::string name = path("end");
    put(name, "12");
    file_t *file = open_ok(name, FILE_RDONLY | FILE_BINARY);
    EXPECT_EQ(read_text(file, 10), "12");
    // Starts nonzero because the end of the file is told by a count of 0 with no error.
    uint32_t count = 7;
    char buffer[4];
    EXPECT_TRUE(ok(file_read(file, buffer, sizeof buffer, &count)));
    EXPECT_EQ(count, 0u);
    close_ok(file);
}

TEST_F(FileTest, ReadCharGivesEveryByteValue) {
    std::string name = path("chars");
    // The length is given because the text begins with a NUL, which would otherwise end it at
    // once.
    put(name, std::string("\x00\xFE\r\xFF", 4));
    for (uint32_t mode : {FILE_BINARY, FILE_TEXT}) {
        file_t *file = open_ok(name, FILE_RDONLY | mode);
        std::vector<int32_t> values;
        for (;;) {
            int32_t value = 0;
            ASSERT_TRUE(ok(file_read_char(file, &value)));
            values.push_back(value);
            // -2 marks the end. It lies outside 0 to 255, so the byte 0xFF, read as 255, cannot be
            // taken for it.
            if (value == -2)
                break;
        }
        // The modes differ in the CR alone: binary delivers it as 13, text skips to the next byte.
        if (mode == FILE_BINARY)
            EXPECT_EQ(values, (std::vector<int32_t>{0, 254, 13, 255, -2}));
        else
            EXPECT_EQ(values, (std::vector<int32_t>{0, 254, 255, -2}));
        close_ok(file);
    }
}

TEST_F(FileTest, ReadLineLimits) {
    std::string name = path("lines");
    // With a limit of 5 the first line just fits, the second is one LF too long, and the third
    // ends with the file.
    put(name, "abcd\nabcde\r\nxy");
    file_t *file = open_ok(name, FILE_RDONLY | FILE_TEXT);
    rope_t *line = rope_create(nullptr);
    // Exactly the maximum, ending in LF.
    EXPECT_TRUE(ok(file_read_line(file, line, 5)));
    EXPECT_STREQ(rope_get_string(line), "abcd\n");
    rope_clear(line);
    // The maximum without LF: error, the bytes stay.
    expect_error(file_read_line(file, line, 5), -1, {"Maximum line length (5) reached."});
    EXPECT_STREQ(rope_get_string(line), "abcde");
    rope_clear(line);
    // Reading goes on where the failed call stopped. The CR is dropped, so the rest of the long
    // line is a lone LF.
    EXPECT_TRUE(ok(file_read_line(file, line, 5)));
    EXPECT_STREQ(rope_get_string(line), "\n");
    rope_clear(line);
    // The last line needs no LF. The end of the file ends it without an error.
    EXPECT_TRUE(ok(file_read_line(file, line, 5)));
    EXPECT_STREQ(rope_get_string(line), "xy");
    rope_clear(line);
    // End of file: empty rope, no error.
    EXPECT_TRUE(ok(file_read_line(file, line, 5)));
    EXPECT_TRUE(rope_is_empty(line));
    rope_append_char(line, 'q');
    // The caller has to empty the rope between calls, which is why the test clears it after each
    // line.
    EXPECT_ASSERTION((void)file_read_line(file, line, 5), "Rope is not empty.");
    rope_destroy(line);
    close_ok(file);
}

TEST_F(FileTest, WriteStringAndZeros) {
    std::string name = path("strings");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_TEXT);
    // The true flag adds a line end, which text mode turns into CR LF. The zeros pass unchanged,
    // so the file holds 5 + 3 + 40000 bytes.
    EXPECT_TRUE(ok(file_write_string(file, true, "one")));
    EXPECT_TRUE(ok(file_write_string(file, false, "two")));
    int64_t total = 0;
    EXPECT_TRUE(ok(file_write_zeros(file, 40000, &total)));
    EXPECT_EQ(total, 40000);
    close_ok(file);
    EXPECT_EQ(get(name), "one\r\ntwo" + std::string(40000, '\0'));
}

TEST_F(FileTest, WriteFailuresReportWhatWasWritten) {
    std::string name = path("full");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    // Nothing written at all.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    int64_t count = 0;
    expect_error(file_write(file, "abcdef", 6, &count), TL_ERROR_DISK_FULL,
                 {"Error writing to file \"" + name + "\"."});
    // -1 tells a write that failed at once from one that stopped partway.
    EXPECT_EQ(count, -1);
    // Part written, then the disk is full.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 4);
    expect_error(file_write(file, "abcdef", 6, &count), TL_ERROR_DISK_FULL,
                 {"Error writing file - intended to write 6 bytes but wrote 4 bytes to file \"" + name + "\"."});
    EXPECT_EQ(count, 4);
    // The object stays usable.
    EXPECT_EQ(write_bytes(file, "gh"), 2);
    close_ok(file);
    // The position stood after the 4 bytes that got through, so the next write joined on there.
    EXPECT_EQ(get(name), "abcdgh");

    // Zero writes report -1 on failure.
    file = open_ok(name, FILE_RDWR | FILE_BINARY);
    // One write is let through and the second fails. The total is -1 all the same, so it does not
    // tell how much of the file was zeroed.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 1, 1, 0);
    int64_t total = 0;
    expect_error(file_write_zeros(file, 3 * FILE_ZERO_BLOCK_SIZE, &total), TL_ERROR_GENERAL,
                 {"Error writing to file \"" + name + "\"."});
    EXPECT_EQ(total, -1);
    close_ok(file);
}

TEST_F(FileTest, TextWriteStopsAtTheFailingPiece) {
    std::string name = path("textfull");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_TEXT);
    // "ab" succeeds, the CR LF fails: 2 of 5 consumed.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 1, 1, 0);
    int64_t count = 0;
    expect_error(file_write(file, "ab\ncd", 5, &count), TL_ERROR_DISK_FULL,
                 {"Error writing file - intended to write 5 bytes but wrote 2 bytes to file \"" + name + "\"."});
    EXPECT_EQ(count, 2);
    close_ok(file);
    // Nothing after the failed piece was tried, so cd is not in the file.
    EXPECT_EQ(get(name), "ab");
}

TEST_F(FileTest, SeekTellAndLength) {
    std::string name = path("seek");
    put(name, "0123456789");
    file_t *file = open_ok(name, FILE_RDWR | FILE_BINARY);
    uint64_t offset = 99;
    EXPECT_TRUE(ok(file_seek(file, 4, FILE_BEGIN)));
    // Relative to the position: 4 + 2 = 6.
    EXPECT_TRUE(ok(file_seek(file, 2, FILE_CURRENT)));
    EXPECT_TRUE(ok(file_tell(file, &offset)));
    EXPECT_EQ(offset, 6u);
    // The offset is unsigned, so a step back is passed as the wrapped value of -3. Counted from
    // the end at 10 it leads to 7.
    EXPECT_TRUE(ok(file_seek(file, static_cast<uint64_t>(-3), FILE_END)));
    EXPECT_EQ(read_text(file, 10), "789");
    // Positions whose low 32 bits are all ones are valid.
    EXPECT_TRUE(ok(file_seek(file, 0xFFFFFFFFull, FILE_BEGIN)));
    EXPECT_TRUE(ok(file_tell(file, &offset)));
    EXPECT_EQ(offset, 0xFFFFFFFFull);
    // Taken as a signed file offset this is -1, which the system refuses. The message still prints
    // the unsigned value.
    expect_error(file_seek(file, UINT64_MAX, FILE_BEGIN), TL_ERROR_GENERAL,
                 {"Error seeking to byte 18446744073709551615 within file \"" + name + "\"."});
    EXPECT_ASSERTION((void)file_seek(file, 0, 3), "Unknown seek position.");
    uint64_t length = 0;
    EXPECT_TRUE(ok(file_get_length(file, &length)));
    // Seeking far beyond the end did not lengthen the file.
    EXPECT_EQ(length, 10u);
    plat_file_test_fail(PLAT_FILE_OP_LENGTH, EIO, 0, 1, 0);
    expect_error(file_get_length(file, &length), TL_ERROR_GENERAL,
                 {"Error determining length of file \"" + name + "\"."});
    // Telling the position goes through the platform's seek, so that is the operation to fail.
    plat_file_test_fail(PLAT_FILE_OP_SEEK, EIO, 0, 1, 0);
    expect_error(file_tell(file, &offset), TL_ERROR_GENERAL, {"Error determining offset in file \"" + name + "\"."});
    close_ok(file);
}

TEST_F(FileTest, SetLength) {
    std::string name = path("length");
    put(name, "abcdef");
    file_t *file = open_ok(name, FILE_RDWR | FILE_BINARY);
    // Puts the position somewhere other than the end, where a length change would move it.
    ASSERT_TRUE(ok(file_seek(file, 2, FILE_BEGIN)));
    // The current length changes nothing, the position included.
    EXPECT_TRUE(ok(file_set_length(file, 6)));
    uint64_t offset = 0;
    EXPECT_TRUE(ok(file_tell(file, &offset)));
    EXPECT_EQ(offset, 2u);
    EXPECT_EQ(get(name), "abcdef");
    // Longer: zero bytes appended, position at the new end.
    EXPECT_TRUE(ok(file_set_length(file, 20000)));
    EXPECT_TRUE(ok(file_tell(file, &offset)));
    EXPECT_EQ(offset, 20000u);
    EXPECT_EQ(get(name), "abcdef" + std::string(20000 - 6, '\0'));
    struct stat status;
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes. A hole would take up fewer than the 20000 bytes, so
    // this tells written zeros from a sparse extension.
    EXPECT_GE(status.st_blocks * 512, 20000);  // written, not sparse
    // Shorter: truncated, position at the new end.
    EXPECT_TRUE(ok(file_set_length(file, 3)));
    EXPECT_TRUE(ok(file_tell(file, &offset)));
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(get(name), "abc");
    // Failures name the file.
    plat_file_test_fail(PLAT_FILE_OP_TRUNCATE, EIO, 0, 1, 0);
    expect_error(file_set_length(file, 1), TL_ERROR_GENERAL, {"Error truncating file \"" + name + "\"."});
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    expect_error(file_set_length(file, 10), TL_ERROR_DISK_FULL,
                 {"Error writing to file \"" + name + "\".", "Error truncating file \"" + name + "\"."});
    // Also closes the object, so there is no close_ok after it.
    EXPECT_TRUE(ok(file_set_length_and_close(file, 2)));
    EXPECT_EQ(get(name), "ab");
}

TEST_F(FileTest, FlushAndSyncCallFsync) {
    std::string name = path("sync");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    write_bytes(file, "data");
    // Syncs are counted from here: 1 for the flush, 2 after more is written, 3 and 4 for the two
    // that fail, 5 for the one that succeeds at last. Failed calls are counted too.
    uint64_t before = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    EXPECT_TRUE(ok(file_flush(file)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 1);
    // Nothing written since that sync: it is not repeated.
    EXPECT_TRUE(ok(file_sync(file)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 1);
    write_bytes(file, "more");
    EXPECT_TRUE(ok(file_sync(file)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 2);
    write_bytes(file, "again");
    // The write just before makes a sync due. Without it the call could be skipped and the armed
    // failure would stay unused.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    expect_error(file_flush(file), TL_ERROR_GENERAL, {"Error flushing file \"" + name + "\"."});
    // A failed sync counts for nothing: the next call syncs again.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, ENOSPC, 0, 1, 0);
    expect_error(file_sync(file), TL_ERROR_DISK_FULL, {"Error syncing file \"" + name + "\"."});
    EXPECT_TRUE(ok(file_sync(file)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 5);
    close_ok(file);
    // Standard output and error are not synced.
    before = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    EXPECT_TRUE(ok(file_flush(file_console(FILE_CONSOLE_STDERR))));
    EXPECT_TRUE(ok(file_sync(file_console(FILE_CONSOLE_STDOUT))));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before);
    // A write-all with the sync flag syncs.
    uint32_t count = 0;
    EXPECT_TRUE(ok(file_write_all(name.c_str(), FILE_BINARY, true, "x", 1, &count)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 1);
    // Without the flag the data is written but no sync is requested, so the count stays.
    EXPECT_TRUE(ok(file_write_all(name.c_str(), FILE_BINARY, false, "y", 1, &count)));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), before + 1);
}

TEST_F(FileTest, LockIsExclusiveBetweenObjects) {
    std::string name = path("lock");
    file_t *first = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    // Both objects are in one process. Classic POSIX record locks do not conflict there, so this
    // test pins that a lock belongs to the object that took it.
    file_t *second = open_ok(name, FILE_RDWR | FILE_BINARY);
    uint32_t status = 9;
    EXPECT_TRUE(ok(file_lock(first, &status)));
    EXPECT_EQ(status, FILE_LOCK_ACQUIRED);
    EXPECT_EQ(first->locked, 1);
    EXPECT_TRUE(ok(file_lock(second, &status)));
    // A lock held elsewhere is an ordinary result: the status tells it and no error comes back.
    EXPECT_EQ(status, FILE_LOCK_HELD);
    EXPECT_EQ(second->locked, 0);
    // Locking twice, or unlocking what is not locked, is a mistake of the caller and asserts. The
    // locked field is what these checks go by.
    EXPECT_ASSERTION((void)file_lock(first, &status), "This file handle is already locked.");
    EXPECT_ASSERTION((void)file_unlock(second), "This file handle is not locked.");
    EXPECT_TRUE(ok(file_unlock(first)));
    EXPECT_EQ(first->locked, 0);
    EXPECT_TRUE(ok(file_lock(second, &status)));
    EXPECT_EQ(status, FILE_LOCK_ACQUIRED);
    // Closing a locked object releases the lock.
    close_ok(second);
    EXPECT_TRUE(ok(file_lock(first, &status)));
    EXPECT_EQ(status, FILE_LOCK_ACQUIRED);
    close_ok(first);
}

TEST_F(FileTest, LockIsSeenByAnotherProcess) {
    std::string name = path("lockproc");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    uint32_t status = 9;
    ASSERT_TRUE(ok(file_lock(file, &status)));
    // The lock must be held before the child starts. The child opens the file for itself and asks
    // with F_GETLK, which takes no lock, whether it could lock the one byte at FILE_LOCK_OFFSET.
    // It exits with 0 if something blocks it and with 1 if the byte is free.
    ASSERT_EQ(status, FILE_LOCK_ACQUIRED);
    // Checked with a plain POSIX record lock, the kind another program would use.
    EXPECT_EXIT(
        {
            int fd = open(name.c_str(), O_RDWR);
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = static_cast<off_t>(FILE_LOCK_OFFSET);
            probe.l_len = 1;
            fcntl(fd, F_GETLK, &probe);
            _exit(probe.l_type == F_UNLCK ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    close_ok(file);
}

TEST_F(FileTest, LockFailureIsStatusTwo) {
    std::string name = path("lockfail");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    plat_file_test_fail(PLAT_FILE_OP_LOCK, ENOLCK, 0, 1, 0);
    uint32_t status = 9;
    expect_error(file_lock(file, &status), TL_ERROR_GENERAL, {"Error locking file \"" + name + "\"."});
    EXPECT_EQ(status, FILE_LOCK_FAILED);
    // A failed attempt leaves the object unlocked, so it may try again, as it does next.
    EXPECT_EQ(file->locked, 0);
    ASSERT_TRUE(ok(file_lock(file, &status)));
    plat_file_test_fail(PLAT_FILE_OP_LOCK, ENOLCK, 0, 1, 0);
    expect_error(file_unlock(file), TL_ERROR_GENERAL, {"Error unlocking file \"" + name + "\"."});
    // After this failure another unlock would assert, since the object counts as unlocked.
    EXPECT_EQ(file->locked, 0);  // cleared before the system call
    close_ok(file);
}

TEST_F(FileTest, RenameFromHandle) {
    std::string old_name = path("old");
    std::string new_name = path("new");
    // The target exists, so the rename also has to replace it.
    put(new_name, "replaced");
    file_t *file = open_ok(old_name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    write_bytes(file, "moved");
    ASSERT_TRUE(ok(file_rename_from_handle(file, new_name.c_str())));
    EXPECT_STREQ(file_get_name(file), new_name.c_str());
    EXPECT_FALSE(exists(old_name));
    EXPECT_EQ(get(new_name), "moved");
    // The open handle follows the file to its new name and writing continues after the text.
    write_bytes(file, "!");
    EXPECT_EQ(get(new_name), "moved!");
    // Once the name no longer leads to the open file, renaming fails.
    ASSERT_TRUE(std::filesystem::remove(new_name));
    // A different file now has the name the object remembers. A rename that trusted the name would
    // move this one, so the test checks that its text and the object's name are unchanged.
    put(new_name, "other");
    expect_error(file_rename_from_handle(file, old_name.c_str()), TL_ERROR_NOT_FOUND,
                 {"Error renaming file \"" + new_name + "\" to \"" + old_name + "\"."});
    EXPECT_EQ(get(new_name), "other");
    EXPECT_STREQ(file_get_name(file), new_name.c_str());
    close_ok(file);
}

TEST_F(FileTest, ReconstructRecreatesADeletedFile) {
    std::string name = path("sub/dir/data");
    std::filesystem::create_directories(path("sub/dir"));
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    std::string contents;
    // The repeating letters make a block that is lost or out of place visible in the comparison,
    // which a single letter would not.
    for (int i = 0; i < 300000; ++i)
        contents += static_cast<char>('a' + i % 26);
    ASSERT_EQ(write_bytes(file, contents), static_cast<int64_t>(contents.size()));
    bool done = true;
    // The name still leads to the file, so nothing is rebuilt and done is set to false.
    EXPECT_TRUE(ok(file_reconstruct(file, &done)));
    EXPECT_FALSE(done);

    // Takes away both directories and the name. The contents now live behind the open handle
    // alone, and the directories have to be made again before the file.
    std::filesystem::remove_all(path("sub"));
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    EXPECT_TRUE(ok(file_reconstruct(file, &done)));
    EXPECT_TRUE(done);
    EXPECT_GE(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs + 3);  // flush, sync, directory
    EXPECT_EQ(get(name), contents);
    uint64_t offset = 0;
    EXPECT_TRUE(ok(file_tell(file, &offset)));
    // The object ends at the old position, the end of the contents, so a caller can go on writing.
    EXPECT_EQ(offset, contents.size());
    close_ok(file);
}

TEST_F(FileTest, ReconstructFailureIsReported) {
    std::string name = path("blocked/data");
    std::filesystem::create_directories(path("blocked"));
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    std::filesystem::remove_all(path("blocked"));
    // A plain file in the directory's place means the path cannot be made again.
    put(path("blocked"), "a file where the directory was");
    bool done = true;
    errstack_t *error = file_reconstruct(file, &done);
    EXPECT_FALSE(done);
    ASSERT_NE(error, nullptr);
    // The last entry is the outermost message. The ones before it depend on which step failed.
    EXPECT_EQ(entries(error).back(), "Failed to reconstruct file.");
    es_destroy(error);
    close_ok(file);
}

// ---- Whole-file operations ----------------------------------------------------------------

TEST_F(FileTest, ReadAllAndReadRope) {
    std::string name = path("whole");
    // Two full chunks and 77 bytes make the rope reader work over several chunks. The CR lies
    // inside the first, the LF is the first byte of the second.
    std::string big(FILE_CHUNK_SIZE * 2 + 77, 'q');
    big[5] = '\r';
    big[FILE_CHUNK_SIZE] = '\n';
    put(name, big);
    char buffer[16];
    uint32_t count = 99;
    // The buffer is much smaller than the file: it is filled from the start and the rest is left
    // unread without an error.
    EXPECT_TRUE(ok(file_read_all(name.c_str(), sizeof buffer, 0, buffer, &count)));
    EXPECT_EQ(count, sizeof buffer);
    EXPECT_ASSERTION((void)file_read_all(nullptr, 1, 0, buffer, &count), "file_name is NULL string");
    expect_error(file_read_all(path("none").c_str(), 1, 0, buffer, &count), TL_ERROR_NOT_FOUND,
                 {"Error opening file \"" + path("none") + "\"."});
    // The failed open resets the count of 16 from the call before.
    EXPECT_EQ(count, 0u);

    rope_t *rope = rope_create(nullptr);
    EXPECT_TRUE(ok(file_read_rope(name.c_str(), FILE_BINARY, rope)));
    EXPECT_EQ(std::string(rope_get_string(rope), rope_get_length(rope)), big);
    rope_clear(rope);
    EXPECT_TRUE(ok(file_read_rope(name.c_str(), FILE_TEXT, rope)));
    std::string text = big;
    // Text mode takes out the CR at 5 and keeps the LF, so the text is one byte shorter than the
    // file.
    text.erase(5, 1);
    EXPECT_EQ(std::string(rope_get_string(rope), rope_get_length(rope)), text);
    EXPECT_ASSERTION((void)file_read_rope(name.c_str(), FILE_BINARY, rope), "Data rope should be empty.");
    rope_clear(rope);
    // An access flag says nothing about line ends, so it is refused where the mode is expected.
    EXPECT_ASSERTION((void)file_read_rope(name.c_str(), FILE_RDONLY, rope),
                     "File type must be either FILE_TEXT or FILE_BINARY.");
    rope_destroy(rope);
}

TEST_F(FileTest, WriteAllKeepsTheTailUnlessTruncating) {
    std::string name = path("writeall");
    put(name, "0123456789");
    uint32_t count = 0;
    // The file is opened without being emptied: abc covers 012 and the seven bytes after it stay.
    // Adding FILE_TRUNC, as the next call does, drops them.
    EXPECT_TRUE(ok(file_write_all(name.c_str(), FILE_BINARY, false, "abc", 3, &count)));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(get(name), "abc3456789");
    EXPECT_TRUE(ok(file_write_all(name.c_str(), FILE_BINARY | FILE_TRUNC, false, "xy", 2, &count)));
    EXPECT_EQ(get(name), "xy");
    EXPECT_TRUE(ok(file_write_all(path("new").c_str(), FILE_TEXT, false, "l\n", 2, &count)));
    // Counts the two bytes passed in, while three are on disk.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(get(path("new")), "l\r\n");
    EXPECT_ASSERTION((void)file_write_all(name.c_str(), 0, false, "a", 1, &count),
                     "Must pass one of FILE_BINARY or FILE_TEXT.");
    EXPECT_ASSERTION((void)file_write_all(name.c_str(), FILE_BINARY, false, nullptr, 1, &count), "Pointer is NULL!");
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    expect_error(file_write_all(name.c_str(), FILE_BINARY, false, "abc", 3, &count), TL_ERROR_DISK_FULL,
                 {"Error writing to file \"" + name + "\"."});
    // The count is unsigned, so a failure reads as 0 here and not as the -1 of file_write.
    EXPECT_EQ(count, 0u);
}

TEST_F(FileTest, AppendSpansLengthAndZeros) {
    std::string name = path("append");
    // The first append creates the file.
    EXPECT_TRUE(ok(file_append(name.c_str(), "abc", 3)));
    EXPECT_TRUE(ok(file_append(name.c_str(), "def", 3)));
    EXPECT_EQ(get(name), "abcdef");
    std::string missing = path("nodir/file");
    expect_error(file_append(missing.c_str(), "x", 1), TL_ERROR_NOT_FOUND,
                 {"Error opening file \"" + missing + "\".", "Error appending to file."});
    // The data is written before the close fails, so the g is in the file from here on and it has
    // 7 bytes.
    plat_file_test_fail(PLAT_FILE_OP_CLOSE, EIO, 0, 1, 0);
    expect_error(file_append(name.c_str(), "g", 1), TL_ERROR_GENERAL,
                 {"Error closing file \"" + name + "\".", "Error after appending to file."});

    char span[3] = {};
    EXPECT_TRUE(ok(file_read_span(name.c_str(), 2, 3, span)));
    EXPECT_EQ(std::string(span, 3), "cde");
    EXPECT_TRUE(ok(file_read_span(name.c_str(), 0, 3, span)));
    EXPECT_EQ(std::string(span, 3), "abc");
    // Bytes 5 to 7 are asked for and the file ends after byte 6. A span is delivered whole or is
    // an error, unlike a plain read.
    expect_error(file_read_span(name.c_str(), 5, 3, span), -1,
                 {"Error reading 3 bytes at offset 5 within file \"" + name + "\"."});
    plat_file_test_fail(PLAT_FILE_OP_CLOSE, EIO, 0, 1, 0);
    expect_error(file_read_span(name.c_str(), 0, 1, span), TL_ERROR_GENERAL,
                 {"Error closing file \"" + name + "\".", "Error after reading span."});

    EXPECT_TRUE(ok(file_write_span(name.c_str(), 1, 2, "XY")));
    EXPECT_TRUE(ok(file_write_span(name.c_str(), 0, 1, "Z")));
    // Offset 9 lies beyond the 7 bytes, so positions 7 and 8 become zeros and the file grows to
    // 10.
    EXPECT_TRUE(ok(file_write_span(name.c_str(), 9, 1, "!")));
    EXPECT_EQ(get(name), std::string("ZXYdefg\0\0!", 10));
    plat_file_test_fail(PLAT_FILE_OP_CLOSE, EIO, 0, 1, 0);
    expect_error(file_write_span(name.c_str(), 0, 1, "Z"), TL_ERROR_GENERAL,
                 {"Error closing file \"" + name + "\".", "Error after writing span."});
    // Writing a span needs an existing file. It does not create one as the append does.
    expect_error(file_write_span(path("absent").c_str(), 0, 1, "Z"), TL_ERROR_NOT_FOUND,
                 {"Error opening file \"" + path("absent") + "\"."});

    EXPECT_TRUE(ok(file_set_length_by_name(name.c_str(), 4)));
    EXPECT_EQ(get(name), "ZXYd");
    int64_t zeros = 0;
    // Overwrites the present length, 4 after the cut above, and does not change it.
    EXPECT_TRUE(ok(file_zero_contents(name.c_str(), &zeros)));
    EXPECT_EQ(zeros, 4);
    EXPECT_EQ(get(name), std::string(4, '\0'));
}

TEST_F(FileTest, ExistsCanOpenAndProbe) {
    std::string name = path("present");
    put(name, "p");
    bool flag = false;
    EXPECT_TRUE(ok(file_exists(name.c_str(), &flag)));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(ok(file_exists(path("absent").c_str(), &flag)));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(ok(file_exists((name + "/below").c_str(), &flag)));  // a file is no directory
    EXPECT_FALSE(flag);
    expect_error(file_exists(nullptr, &flag), -1, {"file_exists(): Please use a non-NULL file name string address."});
    EXPECT_FALSE(flag);
    EXPECT_ASSERTION((void)file_exists((dir_ + "/").c_str(), &flag), "File name must not end with path delimiter.");
    // A stat that fails for another reason than a missing path is an error. It must not pass for
    // absence.
    plat_file_test_fail(PLAT_FILE_OP_STAT, EACCES, 0, 1, 0);
    expect_error(file_exists(name.c_str(), &flag), TL_ERROR_GENERAL,
                 {"Error identifying presence of \"" + name + "\"."});

    EXPECT_TRUE(file_can_open(name.c_str()));
    EXPECT_FALSE(file_can_open(path("absent").c_str()));

    ft_k kind = 0;
    EXPECT_TRUE(ok(file_probe_kind(dir_.data(), dir_.size(), false, &kind)));
    EXPECT_EQ(kind, FT_DIRECTORY);
    // The name is not followed by a NUL at its length. Reading past name.size() would lead to a
    // path that does not exist.
    std::string padded = name + "trailing bytes";
    EXPECT_TRUE(ok(file_probe_kind(padded.data(), name.size(), true, &kind)));
    EXPECT_EQ(kind, FT_FILE);
    std::string absent = path("absent");
    expect_error(file_probe_kind(absent.data(), absent.size(), false, &kind), -1, {"File not found."});
}

TEST_F(FileTest, DirectIoWorksAlignedAndFallsBackOtherwise) {
    std::string name = path("direct");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_DIRECT);
    ASSERT_NE(file, nullptr);
    // The zero block is aligned: whole blocks go straight to the disk.
    int64_t total = 0;
    EXPECT_TRUE(ok(file_write_zeros(file, 2 * FILE_ZERO_BLOCK_SIZE, &total)));
    EXPECT_EQ(total, 2 * FILE_ZERO_BLOCK_SIZE);
    // An unaligned buffer, offset and length still work, through the page cache.
    EXPECT_TRUE(ok(file_seek(file, 3, FILE_BEGIN)));
    // The nine bytes land on offsets 3 to 11. Reading 12 from offset 1 therefore gives two zeros,
    // the word and one zero.
    EXPECT_EQ(write_bytes(file, "unaligned"), 9);
    EXPECT_TRUE(ok(file_seek(file, 1, FILE_BEGIN)));
    EXPECT_EQ(read_text(file, 12), std::string("\0\0unaligned\0", 12));
    // Offsets 0 to 2 are zeros, and 3 and 4 hold the first two letters.
    EXPECT_TRUE(ok(file_set_length(file, 5)));
    close_ok(file);
    EXPECT_EQ(get(name), std::string("\0\0\0un", 5));
}

// Positioned transfers neither use nor move the position: one system call each, no
// seek; a read stops only at the end; failures carry the messages of the plain forms.
TEST_F(FileTest, PositionedTransfersLeaveThePosition) {
    std::string name = path("at");
    put(name, "0123456789");
    file_t *file = open_ok(name, FILE_RDWR | FILE_BINARY);
    ASSERT_TRUE(ok(file_seek(file, 2, FILE_BEGIN)));
    // The counters are read after the seek, so the differences below belong to the positioned
    // calls.
    uint64_t seeks = plat_file_test_calls(PLAT_FILE_OP_SEEK);
    uint64_t reads = plat_file_test_calls(PLAT_FILE_OP_READ);
    uint64_t writes = plat_file_test_calls(PLAT_FILE_OP_WRITE);
    int64_t count = 0;
    EXPECT_TRUE(ok(file_write_at(file, "ab", 2, 12, &count)));  // a hole of 2 after the end
    EXPECT_EQ(count, 2);
    char buffer[16] = {};
    uint32_t got = 0;
    EXPECT_TRUE(ok(file_read_at(file, buffer, 16, 8, &got)));
    // Six bytes exist from offset 8: 8 and 9, the two zeros of the hole, then ab.
    EXPECT_EQ(std::string(buffer, got), std::string("89\0\0ab", 6));
    EXPECT_TRUE(ok(file_read_at(file, buffer, 4, 14, &got)));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SEEK), seeks);
    // One call for each read, although the first came back short of the 16 bytes asked for.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_READ), reads + 2);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_WRITE), writes + 1);
    EXPECT_EQ(read_text(file, 3), "234");  // still at 2

    int64_t total = 0;
    EXPECT_TRUE(ok(file_write_zeros_at(file, FILE_ZERO_BLOCK_SIZE + 3, 1, &total)));
    EXPECT_EQ(total, FILE_ZERO_BLOCK_SIZE + 3);
    // One write for ab and two for the zeros: a full block and the 3 bytes left over.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_WRITE), writes + 3);  // in blocks, as file_write_zeros
    EXPECT_EQ(read_text(file, 1), std::string(1, '\0'));  // 5 became a zero; now at 6

    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    expect_error(file_write_at(file, "xyz", 3, 0, &count), TL_ERROR_DISK_FULL,
                 {"Error writing to file \"" + name + "\"."});
    EXPECT_EQ(count, -1);
    // Two of the three bytes get through. They are the xy at the start of the file in the last
    // check.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 2);
    expect_error(file_write_at(file, "xyz", 3, 0, &count), TL_ERROR_DISK_FULL,
                 {"Error writing file - intended to write 3 bytes but wrote 2 bytes to file \"" + name + "\"."});
    EXPECT_EQ(count, 2);
    // The first block is written and the second fails. The total is -1, as with file_write_zeros.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 1, 1, 0);
    expect_error(file_write_zeros_at(file, 2 * FILE_ZERO_BLOCK_SIZE, 20, &total), TL_ERROR_GENERAL,
                 {"Error writing to file \"" + name + "\"."});
    EXPECT_EQ(total, -1);
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    expect_error(file_read_at(file, buffer, 4, 0, &got), TL_ERROR_GENERAL,
                 {"Error reading from file \"" + name + "\"."});
    EXPECT_EQ(got, 0u);
    close_ok(file);
    EXPECT_EQ(get(name).substr(0, 4), std::string("xy\0\0", 4));
}

// Text mode converts as the plain forms do; offsets count the bytes on disk.
TEST_F(FileTest, PositionedTransfersOfTextFiles) {
    std::string name = path("textat");
    put(name, "head\r\n");
    file_t *file = open_ok(name, FILE_RDWR | FILE_TEXT);
    int64_t count = 0;
    // Offset 6 is just behind the CR LF on disk. Counted in text characters the end would be 5.
    EXPECT_TRUE(ok(file_write_at(file, "a\nb\n", 4, 6, &count)));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(get(name), "head\r\na\r\nb\r\n");
    char buffer[16] = {};
    uint32_t got = 0;
    // Six characters are delivered from eight bytes on disk.
    EXPECT_TRUE(ok(file_read_at(file, buffer, 6, 2, &got)));  // "ad\r\na\r\nb" less its CRs
    EXPECT_EQ(std::string(buffer, got), "ad\na\nb");
    EXPECT_TRUE(ok(file_read_at(file, buffer, 16, 0, &got)));
    EXPECT_EQ(std::string(buffer, got), "head\na\nb\n");
    // A failing CR LF stops the write after the run before it.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 1, 1, 0);
    expect_error(file_write_at(file, "cd\nef", 5, 0, &count), TL_ERROR_DISK_FULL,
                 {"Error writing file - intended to write 5 bytes but wrote 2 bytes to file \"" + name + "\"."});
    EXPECT_EQ(count, 2);
    close_ok(file);
    // The run cd replaced he at offset 0. The line end and ef were not written, so the old bytes
    // follow from offset 2.
    EXPECT_EQ(get(name), "cdad\r\na\r\nb\r\n");
}

TEST_F(FileTest, PositionedDirectIoFallsBackWhenUnaligned) {
    std::string name = path("directat");
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_DIRECT);
    ASSERT_NE(file, nullptr);
    int64_t total = 0;
    EXPECT_TRUE(ok(file_write_zeros_at(file, 2 * FILE_ZERO_BLOCK_SIZE, 0, &total)));
    int64_t count = 0;
    // Neither the offset nor the length is a multiple of a block, so this cannot go straight to
    // the disk.
    EXPECT_TRUE(ok(file_write_at(file, "unaligned", 9, 3, &count)));
    EXPECT_EQ(count, 9);
    char buffer[12] = {};
    uint32_t got = 0;
    EXPECT_TRUE(ok(file_read_at(file, buffer, 12, 1, &got)));
    EXPECT_EQ(std::string(buffer, got), std::string("\0\0unaligned\0", 12));
    uint64_t length = 0;
    EXPECT_TRUE(ok(file_get_length(file, &length)));
    // The word lies inside the zeros, so the length is unchanged.
    EXPECT_EQ(length, 2u * FILE_ZERO_BLOCK_SIZE);
    close_ok(file);
}

}  // namespace

// ---- Faults found in review ------------------------------------------------------------

TEST_F(FileTest, ReconstructCopiesTextFilesByteForByte) {
    std::string name = path("text");
    put(name, "a\r\nb\r\n");
    // The object stays in text mode during the rebuild. Copying through its conversion would drop
    // the CRs or write them twice.
    file_t *file = open_ok(name, FILE_RDWR | FILE_TEXT);
    ASSERT_TRUE(std::filesystem::remove(name));
    bool done = false;
    EXPECT_TRUE(ok(file_reconstruct(file, &done)));
    EXPECT_TRUE(done);
    EXPECT_EQ(get(name), "a\r\nb\r\n");
    close_ok(file);
}

TEST_F(FileTest, ReconstructReportsWhyADirectoryCouldNotBeMade) {
    std::string name = path("made/data");
    std::filesystem::create_directories(path("made"));
    file_t *file = open_ok(name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    std::filesystem::remove_all(path("made"));
    // Lets the directory creation fail with EACCES even where the user running the tests could
    // create it.
    plat_file_test_fail(PLAT_FILE_OP_MKDIR, EACCES, 0, 1, 0);
    bool done = true;
    errstack_t *error = file_reconstruct(file, &done);
    EXPECT_FALSE(done);
    ASSERT_NE(error, nullptr);
    std::vector<std::string> all = entries(error);
    // The entries below are read by index, so the test has to stop if there are too few.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(es_get_code(error), TL_ERROR_GENERAL);  // mkdir's reason, not a later stat's
    EXPECT_EQ(all[0], std::strerror(EACCES));
    EXPECT_EQ(all[1], "Error creating directory \"" + path("made") + "\".");
    es_destroy(error);
    close_ok(file);
}

TEST_F(FileTest, RenameFromHandleSyncsTheDirectories) {
    std::filesystem::create_directories(path("a"));
    std::filesystem::create_directories(path("b"));
    std::string old_name = path("a/file");
    std::string new_name = path("b/file");
    file_t *file = open_ok(old_name, FILE_RDWR | FILE_CREATE | FILE_BINARY);
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(file_rename_from_handle(file, new_name.c_str())));
    // A rename between directories changes an entry in both. Each needs its own sync for the move
    // to last through a crash.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs + 2);  // both directories
    // A failing directory sync is reported, and the object follows the file all the same.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    // By the time the sync fails the file has already moved. The object takes the new name despite
    // the error, or it would point to a name that is gone.
    expect_error(file_rename_from_handle(file, old_name.c_str()), TL_ERROR_GENERAL,
                 {"Error syncing directory of \"" + old_name + "\"."});
    EXPECT_STREQ(file_get_name(file), old_name.c_str());
    EXPECT_TRUE(exists(old_name));
    close_ok(file);
}

TEST_F(FileTest, FifoNeverBlocksTheOpen) {
    std::string name = path("fifo");
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // A plain blocking open for reading would wait here until some process opened the pipe for
    // writing.
    EXPECT_TRUE(file_can_open(name.c_str()));  // no writer: the open returns at once
    file_t *file = nullptr;
    expect_error(file_open(&file, name.c_str(), FILE_WRONLY | FILE_BINARY), TL_ERROR_GENERAL,
                 {"Error opening file \"" + name + "\"."});  // no reader: ENXIO
    EXPECT_EQ(file, nullptr);
}

TEST_F(FileTest, FileOnDescriptorOneIsStillSynced) {
    // A daemon that closed its standard output hands descriptor 1 to the next file.
    int saved = dup(STDOUT_FILENO);
    ASSERT_NE(saved, -1);
    // An open takes the lowest free descriptor, so the next file gets number 1.
    close(STDOUT_FILENO);
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path("one").c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY);
    // Read before the close, which frees the object.
    int handle = file != nullptr ? file->handle : -1;
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    errstack_t *flushed = file != nullptr ? file_flush(file) : nullptr;
    uint64_t after = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    errstack_t *closed = file != nullptr ? file_close(file) : nullptr;
    // dup2 puts the real output back on descriptor 1, and the spare copy is then closed.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_TRUE(ok(error));
    EXPECT_EQ(handle, STDOUT_FILENO);
    EXPECT_TRUE(ok(flushed));
    EXPECT_TRUE(ok(closed));
    // The file on descriptor 1 was synced once, so the exception for standard output does not go
    // by the descriptor number.
    EXPECT_EQ(after, syncs + 1);
}

}  // namespace file_test
