/*
 * Runs the process, environment, console, termination and account calls against the live system,
 * comparing their results with what POSIX calls and the C++ library report. Most calls hand back
 * an error stack, with null for success, and put text into a rope that must be empty on entry.
 * Working directory, environment, standard input, signal handling and termination flags belong to
 * the whole process, so the tests restore what they change, through scope objects or by hand.
 * Termination tests follow one path: a request, signal or event sets a flag, and a later check or
 * pause turns it into error 50013.
 */
#include "base/miscsys.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnost.h"
#include "lib_tellumar_c/os/os_fixture.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "time/datetime.h"

namespace miscsys_test {

using os_test::entries;
using os_test::expect_error;
using os_test::ok;

namespace {

// Gives each test its scratch directory through the base fixture and a helper that runs a call on
// a fresh rope.
class MiscsysTest : public os_test::OsTest {
protected:
    // Runs after a failed assertion too, so the variable can't leak into the next test in this
    // process.
    void TearDown() override {
        unsetenv("MISCSYS_TEST_VARIABLE");
        os_test::OsTest::TearDown();
    }

    // A rope filled by `fill`, as a string; the rope is destroyed.
    template <typename Fill>
    static std::string text_of(Fill fill) {
        // The rope starts empty because calls such as ms_get_current_directory assert on one that
        // already holds text.
        rope_t *rope = rope_create(nullptr);
        fill(rope);
        // Copies by length, which keeps embedded Nul bytes, and must come before the destroy that
        // ends the rope's buffer.
        std::string text(rope_get_string(rope), rope_get_length(rope));
        rope_destroy(rope);
        return text;
    }
};

// Feeds `input` to standard input for the life of the scope.
class StdinFeed {
public:
    // The whole input is written before anyone reads, so it has to fit in the pipe's buffer or the
    // write would block forever. The longest row here is 151 bytes.
    explicit StdinFeed(const std::string &input) {
        saved_ = dup(STDIN_FILENO);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // With the write end closed, a reader gets end of file after the last byte instead of
        // waiting for more.
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        // Descriptor 0 now holds the read end, so this second reference is not needed.
        close(fds[0]);
    }
    // Putting the old input back over descriptor 0 drops the last reference to the pipe. Bytes
    // left unread in it, such as a second line, go with it.
    ~StdinFeed() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    // Duplicate of the original standard input, owned by this object until the destructor closes
    // it.
    int saved_;
};

// A process id that no process can have (above the kernel's largest pid_max).
constexpr uint64_t NO_SUCH_PID = 4194304 + 17;

// ---- Environment and directories --------------------------------------------------------

TEST_F(MiscsysTest, EnvironmentReadsOnlyNonEmptyValues) {
    rope_t *rope = rope_create(nullptr);
    unsetenv("MISCSYS_TEST_VARIABLE");
    EXPECT_FALSE(ms_get_environment("MISCSYS_TEST_VARIABLE", rope));
    // A variable that is set but empty gives the same false as one that is unset, and the rope
    // stays untouched.
    setenv("MISCSYS_TEST_VARIABLE", "", 1);
    EXPECT_FALSE(ms_get_environment("MISCSYS_TEST_VARIABLE", rope));
    EXPECT_TRUE(rope_is_empty(rope));
    std::string long_value(5000, 'v');
    setenv("MISCSYS_TEST_VARIABLE", long_value.c_str(), 1);
    EXPECT_TRUE(ms_get_environment("MISCSYS_TEST_VARIABLE", rope));
    EXPECT_EQ(std::string(rope_get_string(rope)), long_value);
    // The rope still holds the 5000 characters from the call before, which breaks the rule that it
    // be empty.
    EXPECT_ASSERTION(ms_get_environment("MISCSYS_TEST_VARIABLE", rope), "Argument rope is non-empty.");
    rope_destroy(rope);
}

TEST_F(MiscsysTest, CurrentDirectoryRoundTrip) {
    std::string before = std::filesystem::current_path().string();
    EXPECT_EQ(text_of([](rope_t *r) { EXPECT_TRUE(ok(ms_get_current_directory(r))); }), before);

    // The system reports the working directory with symbolic links resolved, so the scratch path
    // has to be resolved before the two can be compared.
    std::string canonical = std::filesystem::canonical(dir_).string();
    EXPECT_TRUE(ok(ms_set_current_directory(dir_.data(), dir_.size())));
    EXPECT_EQ(text_of([](rope_t *r) { EXPECT_TRUE(ok(ms_get_current_directory(r))); }), canonical);
    EXPECT_TRUE(ok(ms_set_current_directory(before.data(), before.size())));

    // Only the given bytes count: the rest of the buffer is not part of the path.
    std::string padded = dir_ + "/garbage";
    EXPECT_TRUE(ok(ms_set_current_directory(padded.data(), dir_.size())));
    EXPECT_TRUE(ok(ms_set_current_directory(before.data(), before.size())));

    // Cut at the Nul, this would name the existing scratch directory and the change would succeed.
    // The length has to be honoured and the Nul refused.
    std::string with_nul = dir_ + std::string(1, '\0') + "x";
    expect_error(ms_set_current_directory(with_nul.data(), with_nul.size()), -1, {"Nul in pathname."});
    std::string missing = path("missing");
    expect_error(ms_set_current_directory(missing.data(), missing.size()), -1, {std::strerror(ENOENT)});
    // Neither failed change moved the process.
    EXPECT_EQ(std::filesystem::current_path().string(), before);

    rope_t *full = rope_create("x");
    EXPECT_ASSERTION((void)ms_get_current_directory(full), "Argument rope is non-empty.");
    rope_destroy(full);
}

TEST_F(MiscsysTest, CurrentDirectoryLongerThanTheFirstBuffer) {
    // A path of about 3000 bytes makes the first 2048-byte read too small.
    std::string deep = dir_;
    // Each round adds 201 bytes, so the path ends between 3000 and 3200 bytes. Each name stays
    // within the usual 255-byte limit, and the path within Linux's 4096.
    while (deep.size() < 3000)
        deep += "/" + std::string(200, 'd');
    std::filesystem::create_directories(deep);
    std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(deep.c_str()), 0);
    // The result is kept until the process has left the deep tree, so the comparison runs from the
    // old directory.
    std::string read = text_of([](rope_t *r) { EXPECT_TRUE(ok(ms_get_current_directory(r))); });
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(read, std::filesystem::canonical(deep).string());
}

// Environment variables as they were before the scope, put back at its end.
class SavedEnvironment {
public:
    // The value is copied because a later setenv may invalidate the pointer from getenv. The names
    // are kept as pointers and must outlive this object, as string literals do.
    explicit SavedEnvironment(std::initializer_list<const char *> names) {
        for (const char *name : names) {
            const char *value = getenv(name);
            saved_.push_back({name, value != nullptr, value != nullptr ? value : ""});
        }
    }
    // A variable that was unset is removed again, not set to an empty string, so both states come
    // back as they were.
    ~SavedEnvironment() {
        for (const Saved &s : saved_)
            s.set ? setenv(s.name, s.value.c_str(), 1) : unsetenv(s.name);
    }
    // A copy would write the saved values back a second time, at the end of its own scope.
    SavedEnvironment(const SavedEnvironment &) = delete;
    SavedEnvironment &operator=(const SavedEnvironment &) = delete;

private:
    struct Saved {
        const char *name;
        // Tells an unset variable from one set to an empty string, since `value` is empty for
        // both.
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

TEST_F(MiscsysTest, TemporaryDirectory) {
    const SavedEnvironment saved({"TEMP_DIR", "TMPDIR"});  // the tests after it make their directories there
    struct row_t {
        const char *temp_dir;  // NULL: unset
        const char *tmpdir;    // NULL: unset
        const char *expected;  // NULL: an error
        const char *message;
    };
    // TEMP_DIR wins over TMPDIR, and the result ends in exactly one slash. A relative TEMP_DIR is
    // an error, while a relative TMPDIR is passed over in favour of /tmp/.
    const row_t rows[] = {
        {"/data/scratch", "/ignored", "/data/scratch/", nullptr},
        {"/data/scratch/", nullptr, "/data/scratch/", nullptr},
        {"relative/dir", nullptr, nullptr, "Can't convert temp dir path \"relative/dir\"."},
        {"", "/var/tmp", "/var/tmp/", nullptr},  // an empty TEMP_DIR counts as unset
        {nullptr, "/var/tmp", "/var/tmp/", nullptr},
        {nullptr, "not/absolute", "/tmp/", nullptr},
        {nullptr, nullptr, "/tmp/", nullptr},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.expected != nullptr ? row.expected : row.message);
        row.temp_dir != nullptr ? setenv("TEMP_DIR", row.temp_dir, 1) : unsetenv("TEMP_DIR");
        row.tmpdir != nullptr ? setenv("TMPDIR", row.tmpdir, 1) : unsetenv("TMPDIR");
        rope_t *rope = rope_create(nullptr);
        errstack_t *error = ms_get_temp_directory(rope);
        if (row.expected != nullptr) {
            EXPECT_TRUE(ok(error));
            EXPECT_EQ(std::string(rope_get_string(rope)), row.expected);
        } else {
            expect_error(error, -1, {row.message});
            // On failure no part of a path is left in the rope.
            EXPECT_TRUE(rope_is_empty(rope));
        }
        rope_destroy(rope);
    }
    // TMPDIR is looked at only when TEMP_DIR is unset or empty, so it must be cleared to reach the
    // length check below.
    unsetenv("TEMP_DIR");
    std::string too_long = "/" + std::string(5000, 't');
    setenv("TMPDIR", too_long.c_str(), 1);
    rope_t *rope = rope_create(nullptr);
    expect_error(ms_get_temp_directory(rope), -1, {"Temporary path name too long."});
    // The same 5001-byte path gives a different message here: an overlong TEMP_DIR is reported as
    // a failed conversion, an overlong TMPDIR as too long.
    setenv("TEMP_DIR", too_long.c_str(), 1);
    errstack_t *error = ms_get_temp_directory(rope);
    // A fatal check, since the lines after it dereference the error.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), -1);
    // rfind with position 0 tests for a prefix. The message carries the long path, so only its
    // start is compared.
    EXPECT_EQ(std::string(error->entries[0]).rfind("Can't convert temp dir path \"/ttt", 0), 0u);
    es_destroy(error);
    rope_destroy(rope);
}

TEST_F(MiscsysTest, AbsoluteDirectoryResolvesWithoutChangingTheCurrentDirectory) {
    // Link, dot segments and trailing slash below all lead to this one directory, so a single
    // expected value serves the three inputs.
    std::filesystem::create_directories(path("a/b"));
    std::filesystem::create_directory_symlink(path("a/b"), path("link"));
    std::ofstream(path("file")) << "x";
    std::string before = std::filesystem::current_path().string();
    std::string expected = std::filesystem::canonical(path("a/b")).string();

    for (std::string input : {path("link"), path("a/b/../b/."), path("link/")}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(text_of([&](rope_t *r) { EXPECT_TRUE(ok(ms_absolute_directory(input.data(), input.size(), r))); }),
                  expected);
    }
    EXPECT_EQ(std::filesystem::current_path().string(), before);

    // A relative input is resolved against the working directory, so it is built from that same
    // directory.
    std::string relative = std::filesystem::relative(path("a"), before).string();
    EXPECT_EQ(
        text_of([&](rope_t *r) { EXPECT_TRUE(ok(ms_absolute_directory(relative.data(), relative.size(), r))); }),
        std::filesystem::canonical(path("a")).string());

    std::string file = path("file");
    std::string missing = path("missing");
    std::string with_nul = dir_ + std::string(1, '\0');
    // A regular file, a missing path, an embedded Nul and an empty path give the same message. The
    // third would name an existing directory if it were cut at the Nul.
    for (const std::string &bad : {file, missing, with_nul, std::string()}) {
        rope_t *rope = rope_create(nullptr);
        expect_error(ms_absolute_directory(bad.data(), bad.size(), rope), -1, {"Can't normalize path."});
        EXPECT_TRUE(rope_is_empty(rope));
        rope_destroy(rope);
    }
}

// ---- Sleeping ------------------------------------------------------------------------------

TEST_F(MiscsysTest, SleepLastsAtLeastTheTimeAsked) {
    // Only lower bounds are checked, because a sleep may overrun on a busy machine: 1500 µs is
    // 1,500,000 ns.
    uint64_t start = datetime_clock_ns();
    ms_sleep_us(1500);
    EXPECT_GE(datetime_clock_ns() - start, 1500000u);
    start = datetime_clock_ns();
    ms_sleep_ms(2);
    EXPECT_GE(datetime_clock_ns() - start, 2000000u);
    ms_sleep_us(0);
    ms_sleep_ms(0);
    // This is the smallest millisecond count whose microseconds don't fit in 64 bits:
    // 18446744073709552 times 1000 is just above UINT64_MAX.
    EXPECT_ASSERTION(ms_sleep_ms(UINT64_MAX / 1000 + 1), "Overflow.");
}

TEST_F(MiscsysTest, PauseWithoutMonitorSleeps) {
    uint64_t start = datetime_clock_ns();
    EXPECT_TRUE(ok(ms_pause(3)));
    EXPECT_GE(datetime_clock_ns() - start, 3000000u);
    // Without a monitor a pause ignores termination.
    ms_request_soft_termination(7);
    EXPECT_TRUE(ok(ms_pause(1)));
}

// ---- Processes and system -------------------------------------------------------------------

TEST_F(MiscsysTest, ProcessIdentity) {
    EXPECT_EQ(ms_get_process_id(), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(ms_get_parent_process_id(), static_cast<uint64_t>(getppid()));
    EXPECT_TRUE(ms_process_is_running(ms_get_process_id()));
    EXPECT_FALSE(ms_process_is_running(NO_SUCH_PID));
    // Zero is never reported as running. To kill() it would mean the caller's own process group,
    // not a single process.
    EXPECT_FALSE(ms_process_is_running(0));
    // 2^32 is the first value beyond 32 bits, and cutting it to 32 bits would turn it into 0.
    EXPECT_ASSERTION(ms_process_is_running(uint64_t{1} << 32), "PID overflow.");
}

TEST_F(MiscsysTest, ExitedChildIsNotRunning) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test process.
    if (child == 0)
        _exit(0);
    // Until it is reaped the child is a zombie: it has exited all the same.
    while (ms_process_is_running(static_cast<uint64_t>(child)))
        ms_sleep_ms(1);
    // The loop above has to end while the child is still unreaped, which shows that a zombie
    // counts as not running. Reaping it earlier would test only a vanished id.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(ms_process_is_running(static_cast<uint64_t>(child)));
}

TEST_F(MiscsysTest, ExitDiagnosticsUsesTheWorstCategory) {
    // Three warnings and one severe entry give exit code 3, and an all-zero tuple gives 0.
    // EXPECT_EXIT runs the call in a child process, so the test process lives on.
    dg_tuple_t tuple{};
    tuple.warnings = 3;
    tuple.severe = 1;
    EXPECT_EXIT(ms_exit_diagnostics(&tuple), testing::ExitedWithCode(3), "");
    dg_tuple_t clean{};
    EXPECT_EXIT(ms_exit_diagnostics(&clean), testing::ExitedWithCode(0), "");
}

TEST_F(MiscsysTest, HostNameAndSystemFigures) {
    char buffer[MS_HOST_NAME_SIZE];
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    EXPECT_STREQ(ms_get_host_name(buffer), expected);
    EXPECT_EQ(ms_winsock_startup(), 0);

    EXPECT_GT(ms_available_memory(), 0u);
    EXPECT_GT(ms_process_memory_in_use(), 0u);
    // Processor numbers can have gaps and hardware_concurrency may return 0, so the bound has 64
    // to spare.
    EXPECT_LT(ms_get_processor_number(), static_cast<uint32_t>(std::thread::hardware_concurrency() + 64));
    EXPECT_TRUE(ms_is_server_os());

    // Starts at a value that shows whether the call wrote its result.
    uint64_t resolution = 99;
    EXPECT_TRUE(ok(ms_clock_resolution(&resolution)));
    struct timespec res;
    clock_getres(CLOCK_REALTIME, &res);
    // Rounds nanoseconds to the nearest millisecond by way of 100 ns units, where 5000 is half a
    // millisecond. For 600,000 ns: 6000 + 5000 = 11000, times 100 is 1,100,000, divided by
    // 1,000,000 is 1. A resolution of 1 ns gives 0.
    EXPECT_EQ(resolution, (static_cast<uint64_t>(res.tv_nsec) / 100 + 5000) * 100 / 1000000);
    EXPECT_ASSERTION((void)ms_clock_resolution(nullptr), "Tolerance argument must not be NULL.");
}

TEST_F(MiscsysTest, KernelVersionMatchesUname) {
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    // sscanf leaves unmatched numbers alone, so these zeros are what a shorter release string is
    // compared with.
    unsigned a = 0, b = 0, c = 0;
    int parsed = std::sscanf(names.release, "%u.%u.%u", &a, &b, &c);
    uint32_t major = 0, minor = 0, third = 0;
    // Major and minor are enough for success. A release such as "6.1-generic" parses two numbers,
    // and the third is then expected to be 0.
    ASSERT_EQ(ms_windows_version(&major, &minor, &third), parsed >= 2);
    EXPECT_EQ(major, a);
    EXPECT_EQ(minor, b);
    EXPECT_EQ(third, parsed >= 3 ? c : 0u);
}

TEST_F(MiscsysTest, RandomSeedsDiffer) {
    std::vector<uint64_t> seeds;
    for (int i = 0; i < 8; ++i)
        seeds.push_back(ms_random_seed());
    // Each later seed is compared with the first, which catches a generator that keeps returning
    // one value.
    for (size_t i = 1; i < seeds.size(); ++i)
        EXPECT_NE(seeds[i], seeds[0]);
    // The OR is zero only if both draws are zero, so a single legitimate 0 doesn't fail the test.
    EXPECT_NE(ms_random_u64() | ms_random_u64(), 0u);
}

// ---- Console input ---------------------------------------------------------------------------

TEST_F(MiscsysTest, ReadLine) {
    struct row_t {
        std::string input;
        uint32_t option;
        std::string expected;
    };
    // Reading stops at the first line end, and neither "\n" nor "\r\n" is kept. Hidden input is
    // cut to 100 characters: 150 typed give 100.
    const row_t rows[] = {
        {"hello world\nnext line\n", MS_READ_ECHO, "hello world"},
        {"no line end", MS_READ_ECHO, "no line end"},
        {"dos line\r\nrest", MS_READ_ECHO, "dos line"},
        {"", MS_READ_ECHO, ""},
        {"s3cret\nnext\n", MS_READ_HIDDEN, "s3cret"},
        {"\n", MS_READ_HIDDEN, ""},
        {"", MS_READ_HIDDEN, ""},  // input ends before any character
        {"abc", MS_READ_HIDDEN, "abc"},  // input ends without a line end: nothing is lost
        {std::string(150, 'p') + "\n", MS_READ_HIDDEN, std::string(100, 'p')},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.input);
        // A new feed for each row keeps the unread rest of one input from reaching the next.
        StdinFeed feed(row.input);
        // Capture has to begin before the call, since the prompt is printed inside it.
        testing::internal::CaptureStdout();
        rope_t *rope = rope_create(nullptr);
        ms_read_line("Password: ", rope, row.option);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(rope_get_string(rope), rope_get_length(rope)), row.expected);
        // Hidden input prints a line end of its own after the prompt, even when nothing was typed.
        // With echo on, only the prompt is printed.
        EXPECT_EQ(printed, row.option == MS_READ_HIDDEN ? "Password: \n" : "Password: ");
        rope_destroy(rope);
    }
    rope_t *rope = rope_create("x");
    // Both arguments are wrong here, as the rope holds "x". The message shows that the option is
    // checked before the rope.
    EXPECT_ASSERTION(ms_read_line("", rope, 5), "Echo option.");
    EXPECT_ASSERTION(ms_read_line("", rope, MS_READ_ECHO), "Rope.");
    rope_destroy(rope);
}

// ---- Texts ---------------------------------------------------------------------------------

TEST_F(MiscsysTest, JoinArguments) {
    struct row_t {
        std::vector<const char *> arguments;
        const char *expected;
    };
    // An argument with a space is wrapped in quotes unless it already starts and ends with one. A
    // quote followed by a space is therefore wrapped, while quote, space, quote passes unchanged.
    // Inner quotes aren't escaped, a tab doesn't cause quoting, and an empty argument leaves just
    // its separator.
    const row_t rows[] = {
        {{}, ""},
        {{"prog"}, "prog"},
        {{"prog", "-x", "value"}, "prog -x value"},
        {{"prog", "two words"}, "prog \"two words\""},
        {{"prog", "\"already quoted\""}, "prog \"already quoted\""},
        {{"\"half quoted", "x"}, "\"\"half quoted\" x"},
        {{"\" \""}, "\" \""},
        {{"\" "}, "\"\" \""},
        {{"", "a"}, " a"},
        {{"tab\there"}, "tab\there"},
    };
    for (const row_t &row : rows) {
        rope_t *rope = rope_create(nullptr);
        ms_join_arguments(row.arguments.size(), row.arguments.data(), rope);
        EXPECT_STREQ(rope_get_string(rope), row.expected);
        rope_destroy(rope);
    }
    // The rope is checked even when there are no arguments to add.
    rope_t *full = rope_create("x");
    EXPECT_ASSERTION(ms_join_arguments(0, nullptr, full), "Argument rope is not empty.");
    rope_destroy(full);
}

TEST_F(MiscsysTest, CompressedFileNames) {
    struct row_t {
        const char *name;
        bool compressed;
    };
    // What follows the last dot decides, whatever its case. A dot in first place starts no
    // extension, so ".zip" fails, while "..zip" passes because its last dot is the second
    // character. In "dir.zip/file" the text after the dot is "zip/file", which matches nothing.
    const row_t rows[] = {
        {"backup.TGZ", true}, {".zip", false},        {"readme", false},      {"archive.tar.gz", true},
        {"photo.JpEg", true}, {"a.b.c.zoo", true},    {"name.", false},       {"x.zipx", false},
        {"dir.zip/file", false}, {"z.z", true},       {"song.mp3", true},     {"doc.txt", false},
        {"..zip", true},
    };
    for (const row_t &row : rows) {
        rope_t *rope = rope_create(row.name);
        EXPECT_EQ(ms_is_file_compressed(rope), row.compressed) << row.name;
        rope_destroy(rope);
    }
    const char *const all[] = {"ace", "arc", "arj", "avi", "bz", "bz2", "bzip2", "cab", "dd", "gif",
                               "gz", "hpk", "hqx", "jar", "jfif", "jpe", "jpeg", "jpg", "lha", "lzh",
                               "lzw", "m1v", "m3u", "mov", "mpa", "mp2", "mp3", "mpe", "mpeg", "mpg",
                               "mpv2", "ogg", "pak", "pcx", "png", "qt", "qti", "qt3", "ra", "ram",
                               "rar", "rm", "rpm", "sea", "sit", "tgz", "war", "z", "zip", "zoo"};
    // Goes through the extensions one by one, so a failure names the one that isn't recognised.
    for (const char *extension : all) {
        rope_t *rope = rope_create_printf("file.%s", extension);
        EXPECT_TRUE(ms_is_file_compressed(rope)) << extension;
        rope_destroy(rope);
    }
    // An empty name breaks a precondition and is not answered with false.
    rope_t *empty = rope_create(nullptr);
    EXPECT_ASSERTION(ms_is_file_compressed(empty), "ms_is_file_compressed: filename.");
    rope_destroy(empty);
}

// ---- Termination ------------------------------------------------------------------------------

TEST_F(MiscsysTest, NothingRequestedChecksClean) {
    // Holds only if no termination request is left over from an earlier test in the same process.
    EXPECT_FALSE(ms_is_terminating());
    EXPECT_TRUE(ok(ms_check_terminate()));
    EXPECT_EQ(ms_termination_signal_text(), nullptr);
}

TEST_F(MiscsysTest, SoftTerminationCancelsOperations) {
    ms_request_soft_termination(17);
    EXPECT_TRUE(ms_is_terminating());
    EXPECT_TRUE(ms_is_soft_terminating());
    EXPECT_FALSE(ms_is_hard_terminating());
    EXPECT_EQ(ms_termination_code(), 17u);
    // The request merely sets state. The error is made when a caller checks, so running work stops
    // at its next check.
    errstack_t *error = ms_check_terminate();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error), (std::vector<std::string>{"Internal reference #92D222CC.",
                                                        "Soft terminating, operation cancelled."}));
    expect_error(error, 50013, {});
}

TEST_F(MiscsysTest, HardTerminationTextWins) {
    ms_request_soft_termination(1);
    ms_request_hard_termination(2);
    // The hard request replaces the code 1 left by the soft one, and its text is used although a
    // soft request was made too.
    EXPECT_EQ(ms_termination_code(), 2u);
    errstack_t *error = ms_check_terminate();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error), (std::vector<std::string>{"Internal reference #E398BDE2.",
                                                        "Hard terminating, operation cancelled."}));
    expect_error(error, 50013, {});
}

TEST_F(MiscsysTest, ThreadStopFlagStopsOnlyItsThread) {
    // The library is given this byte's address, so it must stay alive until the worker has
    // unregistered it.
    uint8_t flag = 0;
    std::atomic<bool> registered{false};
    std::atomic<bool> requested{false};
    std::vector<std::string> seen;
    bool other_thread_clean = false;
    std::thread worker([&] {
        EXPECT_EQ(ms_get_thread_stop_flag(), nullptr);
        ms_set_thread_stop_flag(&flag);
        EXPECT_EQ(ms_get_thread_stop_flag(), &flag);
        EXPECT_TRUE(ok(ms_check_terminate()));
        // Set after the clean check above. If the main thread raised the flag earlier, that check
        // could fail.
        registered = true;
        while (!requested)
            std::this_thread::yield();
        EXPECT_TRUE(ms_thread_stop_requested());
        errstack_t *error = ms_check_terminate();
        if (error != nullptr) {
            // Copied out so the main thread can compare the texts after the error is destroyed.
            seen = entries(error);
            EXPECT_EQ(es_get_code(error), 50013);
            es_destroy(error);
        }
        // Unregisters the flag, after which its value of 1 no longer counts for this thread.
        ms_set_thread_stop_flag(nullptr);
        EXPECT_FALSE(ms_thread_stop_requested());
    });
    while (!registered)
        std::this_thread::yield();
    // The byte is a plain uint8_t shared between threads, so the store goes through atomic_ref.
    std::atomic_ref<uint8_t>(flag).store(1);
    // Looks from the main thread while the flag is raised and still registered by the worker,
    // which shows that the registration belongs to one thread.
    other_thread_clean = ms_check_terminate() == nullptr && !ms_thread_stop_requested();
    // Comes after the store to the flag, so a worker that sees this also sees the flag raised.
    requested = true;
    // The join makes it sound to read `seen`, which has no other protection.
    worker.join();
    EXPECT_TRUE(other_thread_clean);
    EXPECT_EQ(seen, std::vector<std::string>{"Operation has been terminated."});
}

TEST_F(MiscsysTest, MonitorTurnsSignalFromAnotherProcessIntoSoftTermination) {
    EXPECT_TRUE(ms_termination_monitor_start());
    // Taken before the fork, so the child signals the test process by a known id.
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kill(parent, SIGINT);
        _exit(0);
    }
    int status = 0;
    // Once the child is reaped its signal has been sent, so the pause below doesn't depend on the
    // child being scheduled in time.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The pause ends when the monitor has seen the event, long before its time.
    uint64_t start = datetime_clock_ms();
    errstack_t *error = ms_pause(600000);
    // The pause could last ten minutes, and ending ten seconds short of that already proves it was
    // woken.
    EXPECT_LT(datetime_clock_ms() - start, 590000u);
    EXPECT_TRUE(ms_is_soft_terminating());
    EXPECT_FALSE(ms_is_hard_terminating());
    expect_error(error, 50013, {"Internal reference #92D222CC.", "Soft terminating, operation cancelled."});
    // Once set, the signal event wakes every later pause at once.
    expect_error(ms_pause(600000), 50013, {"Soft terminating, operation cancelled."});

    // 0xFFFFFFFF is 4294967295, one above the longest interval accepted.
    EXPECT_ASSERTION((void)ms_pause(0xFFFFFFFFull), "Pause interval must not be more than 4294967294, not 4294967295.");
    // One monitor at a time: a second start without a stop between them is refused.
    EXPECT_ASSERTION(ms_termination_monitor_start(), "Must not already have a termination monitor thread.");
    ms_termination_monitor_stop();
    // Stopping the monitor sets the hard flag as it ends.
    EXPECT_TRUE(ms_is_hard_terminating());
    EXPECT_ASSERTION(ms_termination_monitor_stop(), "Termination monitor thread must exist.");
}

TEST_F(MiscsysTest, ConsoleEventsMapToSeverities) {
    EXPECT_TRUE(ms_termination_monitor_start());
    // Logoff and an unknown event are reported as handled but request nothing.
    EXPECT_TRUE(ms_console_control_handler(MS_CONSOLE_LOGOFF));
    EXPECT_TRUE(ms_console_control_handler(99));
    // Gives the monitor 20 ms to react wrongly before the flags are checked.
    EXPECT_TRUE(ok(ms_pause(20)));
    EXPECT_FALSE(ms_is_terminating());
    raise(SIGTERM);  // the system's shutdown: hard
    expect_error(ms_pause(600000), 50013, {"Hard terminating, operation cancelled."});
    ms_termination_monitor_stop();
    // The previous disposition is back: a later SIGTERM ends the process.
    EXPECT_EXIT(raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
}

TEST_F(MiscsysTest, PauseTimesOutWithoutTermination) {
    EXPECT_TRUE(ms_termination_monitor_start());
    uint64_t start = datetime_clock_ns();
    // With a monitor running the pause also waits for termination, yet it still lasts its full
    // time and returns no error when none comes.
    EXPECT_TRUE(ok(ms_pause(5)));
    EXPECT_GE(datetime_clock_ns() - start, 5000000u);
    ms_termination_monitor_stop();
}

TEST_F(MiscsysTest, SignalTerminationByNameToThisProcess) {
    // Without a monitor this process has no events to set.
    EXPECT_FALSE(ms_signal_termination(ms_get_process_id(), MS_SEVERITY_SOFT));
    // ENOENT says the event is missing, as opposed to ESRCH, which is given for a missing process.
    EXPECT_EQ(os_error_get(), ENOENT);

    EXPECT_TRUE(ms_termination_monitor_start());
    // An unknown name and a null name are refused without setting an event, which the 20 ms pause
    // below confirms.
    EXPECT_FALSE(ms_signal_termination_by_name(ms_get_process_id(), "SIGUSR1"));
    EXPECT_FALSE(ms_signal_termination_by_name(ms_get_process_id(), nullptr));
    EXPECT_TRUE(ok(ms_pause(20)));
    EXPECT_FALSE(ms_is_terminating());

    // Names match whatever their case. Aimed at the calling process, the call returns while that
    // process is still running.
    EXPECT_TRUE(ms_signal_termination_by_name(ms_get_process_id(), "sigterm"));
    expect_error(ms_pause(600000), 50013, {"Hard terminating, operation cancelled."});
    EXPECT_FALSE(ms_is_soft_terminating());
    ms_termination_monitor_stop();
}

TEST_F(MiscsysTest, SignalTerminationOfMissingProcessFails) {
    // Clears the old error, so the ESRCH below must come from this call.
    os_error_clear();
    EXPECT_FALSE(ms_signal_termination(NO_SUCH_PID, MS_SEVERITY_HARD));
    EXPECT_EQ(os_error_get(), ESRCH);
    EXPECT_FALSE(ms_signal_termination_by_name(NO_SUCH_PID, "soft"));
    EXPECT_EQ(os_error_get(), ESRCH);
    // This process exists, so the failure concerns the event name and gives ENOENT.
    EXPECT_FALSE(ms_signal_process_event(ms_get_process_id(), "SomeOtherEvent"));
    EXPECT_EQ(os_error_get(), ENOENT);
    EXPECT_ASSERTION(ms_signal_termination(1, 57), "Bad severity arg.");
    EXPECT_ASSERTION(ms_signal_termination(uint64_t{1} << 32, MS_SEVERITY_SOFT), "PID overflow.");
}

TEST_F(MiscsysTest, SignalTerminationWaitsForTheProcessToEnd) {
    struct row_t {
        const char *name;
        int signal;
    };
    // "soft" sends SIGINT, while "hard" and "kill" both send SIGTERM. The mixed case shows that
    // case is ignored.
    for (const row_t &row : {row_t{"soft", SIGINT}, row_t{"HARD", SIGTERM}, row_t{"Kill", SIGTERM}}) {
        SCOPED_TRACE(row.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never ends by itself, so the signal number read below tells what stopped it.
        if (child == 0) {
            for (;;)
                pause();
        }
        EXPECT_TRUE(ms_signal_termination_by_name(static_cast<uint64_t>(child), row.name));
        // The call returned only after the child had ended.
        EXPECT_FALSE(ms_process_is_running(static_cast<uint64_t>(child)));
        int status = 0;
        // The ended child stays a zombie until this call, so its status is still there after the
        // termination call has returned.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), row.signal);
    }
}

TEST_F(MiscsysTest, HooksDoNothing) {
    // Neither hook may leave a termination request behind.
    ms_library_start_hook();
    ms_does_nothing(1);
    EXPECT_FALSE(ms_is_terminating());
}

// ---- Accounts ----------------------------------------------------------------------------------

TEST_F(MiscsysTest, LookupAccountMatchesTheUserDatabase) {
    // getpwuid returns static storage that a later lookup may overwrite, so the fields are copied
    // before the tested call.
    struct passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    std::string name = entry->pw_name;
    std::string home = entry->pw_dir;
    // The record's home directory ends in a slash: "/root" in the database is expected as
    // "/root/".
    if (home.empty() || home.back() != '/')
        home += '/';
    uint32_t uid = entry->pw_uid;
    uint32_t gid = entry->pw_gid;

    ms_account_t record;
    ASSERT_TRUE(ok(ms_lookup_account(name.c_str(), &record)));
    EXPECT_EQ(std::string(record.name), name);
    EXPECT_EQ(record.uid, uid);
    EXPECT_EQ(record.gid, gid);
    EXPECT_EQ(std::string(record.home_directory), home);
    // The password field is left empty whatever the database holds.
    EXPECT_STREQ(record.password, "");

    uint32_t looked_up = 12345;
    EXPECT_TRUE(ok(ms_get_user_id(name.c_str(), &looked_up)));
    EXPECT_EQ(looked_up, uid);
}

TEST_F(MiscsysTest, UnknownAccountOrGroupIsAnErrorNotIdZero) {
    ms_account_t record;
    // A nonzero start makes it visible that a failed lookup clears the record.
    record.uid = 77;
    expect_error(ms_lookup_account("no_such_account_zq", &record), 50005,
                 {"Account \"no_such_account_zq\" does not exist."});
    EXPECT_EQ(record.uid, 0u);  // zeroed, but the caller has an error, not a record
    EXPECT_STREQ(record.name, "");
    // Unlike the record above, a plain id output keeps its old value on failure, so callers must
    // look at the error first.
    uint32_t uid = 77;
    expect_error(ms_get_user_id("no_such_account_zq", &uid), 50005, {"Account \"no_such_account_zq\" does not exist."});
    EXPECT_EQ(uid, 77u);
    uint32_t gid = 77;
    expect_error(ms_get_group_id("no_such_group_zq", &gid), 50005, {"Group \"no_such_group_zq\" does not exist."});
    EXPECT_EQ(gid, 77u);
    rope_t *name = nullptr;
    expect_error(ms_lookup_group_name(4000000000u, &name), 50005, {"Group #4000000000 does not exist."});
    EXPECT_EQ(name, nullptr);
    // 2^40 cut to 32 bits would be 0, the id of an existing group on usual systems, so the full
    // value has to be refused.
    expect_error(ms_lookup_group_name(uint64_t{1} << 40, &name), 50005, {"Group #1099511627776 does not exist."});
}

TEST_F(MiscsysTest, GroupsMatchTheGroupDatabase) {
    // The entry is in static storage too, so name and id are copied before the calls below.
    struct group *entry = getgrgid(getegid());
    ASSERT_NE(entry, nullptr);
    std::string group_name = entry->gr_name;
    gid_t group_id = entry->gr_gid;
    rope_t *name = nullptr;
    ASSERT_TRUE(ok(ms_lookup_group_name(group_id, &name)));
    EXPECT_EQ(std::string(rope_get_string(name)), group_name);
    // The lookup created this rope, and the caller has to destroy it.
    rope_destroy(name);
    uint32_t gid = 77;
    EXPECT_TRUE(ok(ms_get_group_id(group_name.c_str(), &gid)));
    EXPECT_EQ(gid, group_id);
}

TEST_F(MiscsysTest, ParseUserId) {
    struct row_t {
        const char *text;
        int64_t expected;
    };
    // "#" followed by digits gives the number from 0 to 65535, and other text after "#" gives -1.
    // Text without "#" gives 0, so "alice", "42" and "#0" can't be told apart by the result.
    const row_t rows[] = {
        {"#42", 42},  {"#70000", -1}, {"#x", -1},   {"42", 0},  {"#0", 0},        {"#65535", 65535},
        {"#65536", -1}, {"#", -1},    {"#-1", -1}, {"#4 ", -1}, {"alice", 0},
    };
    for (const row_t &row : rows)
        EXPECT_EQ(ms_parse_user_id(row.text), row.expected) << row.text;
}

TEST_F(MiscsysTest, SwitchingUsersIsUnsupported) {
    // Asking for the current user succeeds, as there is nothing to switch.
    EXPECT_TRUE(ok(ms_set_user(geteuid())));
    // Widened to 64 bits before adding 1, so the id can't wrap round to 0.
    expect_error(ms_set_user(uint64_t{geteuid()} + 1), 50008,
                 {"Switching to user #" + std::to_string(uint64_t{geteuid()} + 1) + " is not supported."});
    // Unlike the user call, this fails even for the group already in effect.
    EXPECT_FALSE(ms_set_group(getegid()));
    EXPECT_TRUE(ms_enable_privileges());
    EXPECT_EQ(ms_has_tcb_privilege(), geteuid() == 0);
}

}  // namespace

}  // namespace miscsys_test
