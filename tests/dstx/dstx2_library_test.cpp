/*
 * Checks the library-wide calls of the dstx2 API: starting and stopping, the assertion handler and
 * its latch, fixed answers of unsupported calls, settings errors, file times and the call trace.
 * The library's state belongs to the whole process, so a test that starts it here also finalises
 * it, and the next one finds it uninitialised. The one exception is the assertion test, which does
 * its work in a forked child because the latch and a stuck thread outlast the call. Tests that
 * need a running library and a scratch directory use the Dstx2Initialised fixture; the plain ones
 * control the start themselves.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dstx2.h"
#include "dstx2_handle.h"
#include "dstx2_message.h"
#include "support/errstack_checks.h"

namespace dstx2_library_test {

namespace {

using dstx_test::message_t;

// A file that cannot be opened gives an empty string rather than an error, so a missing trace
// shows up as a line count of 0.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Counts newline characters, so a last line without its newline is not counted.
size_t line_count(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Dstx2Library, UninitialisedLibraryRefusesCalls) {
    EXPECT_STREQ(dstx2_get_version_string(), "API uninitialized");
    EXPECT_EQ(dstx2_is_initialized(), 169615846u);
    message_t m;
    EXPECT_EQ(dstx2_finalize(&m.text), 169615846u);
    EXPECT_EQ(m.str(), "dstx2_finalize() called when API uninitialized.");
    m.reset();
    EXPECT_EQ(dstx2_failure_reset(&m.text), 169615846u);
    EXPECT_EQ(m.str(), "dstx2_failure_reset() called when API uninitialized.");
}

// Starts are not counted: the second one is refused, and a single finalise then brings back the
// uninitialised answers.
TEST(Dstx2Library, InitialiseFinaliseAndAgain) {
    message_t m;
    ASSERT_EQ(dstx2_initialize("dstx_test", &m.text), 0u) << m.str();
    EXPECT_EQ(m.text, nullptr);
    EXPECT_EQ(dstx2_is_initialized(), 0u);
    // rfind with position 0 can match only at the start, so this tests that the version string
    // begins with the name given to dstx2_initialize.
    EXPECT_EQ(std::string(dstx2_get_version_string()).rfind("dstx_test ", 0), 0u) << dstx2_get_version_string();

    EXPECT_EQ(dstx2_initialize("other", &m.text), 261771954u);
    EXPECT_EQ(m.str(), "dstx2_initialize() called when API already initialized.");
    m.reset();

    EXPECT_EQ(dstx2_finalize(&m.text), 0u) << m.str();
    EXPECT_EQ(dstx2_is_initialized(), 169615846u);
    EXPECT_STREQ(dstx2_get_version_string(), "API uninitialized");
    // The engine library (registry of open stores, filter library) stopped with it: a
    // second start starts it again instead of finding it started.
    ASSERT_EQ(dstx2_initialize(nullptr, nullptr), 0u);
    EXPECT_EQ(dstx2_finalize(nullptr), 0u);
    ASSERT_EQ(dstx2_initialize(nullptr, nullptr), 0u);
    EXPECT_EQ(dstx2_finalize(nullptr), 0u);
}

// The order matters. The refused flag value and the NULL handler must leave the slot free, or the
// third call would not succeed; once that call has filled it, a further handler is refused.
TEST(Dstx2Library, AssertHandlerRegistration) {
    auto handler = [](uint64_t, uint64_t) {};
    EXPECT_EQ(dstx2_assert_register_handler(handler, 1, 1), 142949813u);
    EXPECT_EQ(dstx2_assert_register_handler(nullptr, 1, 0), 0u);  // NULL registers nothing
    EXPECT_EQ(dstx2_assert_register_handler(handler, 1, 0), 0u);
    EXPECT_EQ(dstx2_assert_register_handler(handler, 2, 0), 180091723u);
}

// Set by the handler below when an assertion reaches it.
std::atomic<int> g_asserted{0};

// An assertion handler that never returns: its thread stays inside it.
void blocking_handler(uint64_t user_value, uint64_t) {
    // Stored before the endless pause, since nothing after the loop would run. The waiting thread
    // compares it with the registered value 7, which shows that the user value was passed through.
    g_asserted.store(static_cast<int>(user_value));
    for (;;) pause();
}

// In a child: a session whose mutex claims to be held already makes dstx2_session_start
// assert; the user's handler keeps that thread, and every later call from another
// thread answers the latch's status with its text.
TEST(Dstx2Library, AssertionLatchesLaterCalls) {
    // The latch and the parked thread stay for the life of a process, so they are confined to a
    // child. It leaves through _exit with a number per failed step, because gtest assertions made
    // there would not reach the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (dstx2_initialize("dstx_test", nullptr) != 0 || dstx2_assert_register_handler(blocking_handler, 7, 0) != 0)
            _exit(10);
        // Static storage, because the detached thread goes on using the mutex and the session
        // while the main thread of the child carries on.
        static tl_mutex_t held{};
        held.name = "forged";
        held.locked = 1;
        static dstx_session session{};
        // Both magic values and the idle state make the struct look like a real session, so the
        // call gets as far as the mutex that claims to be locked.
        session = dstx_session{DSTX2_SESSION_MAGIC1, nullptr, &held, DSTX_SESSION_IDLE, nullptr, DSTX2_SESSION_MAGIC2};
        // Detached, not joined: the handler never returns, so a join would hang the child.
        std::thread([] { (void)dstx2_session_start(&session, 0, nullptr); }).detach();
        // 6000 rounds of 10000 microseconds make 60 seconds; the loop ends early as soon as the
        // handler has stored its value.
        for (int i = 0; i < 6000 && g_asserted.load() == 0; ++i) usleep(10000);  // a minute at most
        if (g_asserted.load() != 7) _exit(11);
        char *text = nullptr;
        int32_t value = 0;
        if (dstx2_session_get_state(&session, &value, 0, &text) != DSTX2_STATUS_PREVIOUS_INTERNAL_ERROR) _exit(12);
        const bool named = text != nullptr && std::string(text) ==
                                                  "dstx2_session_get_state() called when a previous DSTX API call caused "
                                                  "an internal error or assertion failure.";
        // The text was compared above, before this call releases it.
        dstx2_free_error_string(text);
        if (!named) _exit(13);
        if (dstx2_get_version_string() == nullptr) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, such as an abort after the assertion, fails here; the exit code
    // means something only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the assertion did not reach the handler within a minute; 12, 13: the "
                                         "later call did not answer the latch";
}

// Gives each test a started library and a temporary directory. TearDown expects its finalise to
// succeed, so a test must not leave the library stopped. The trace variable is removed first,
// which keeps that finalise from being traced into a directory about to go.
class Dstx2Initialised : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(dstx2_initialize("dstx_test", nullptr), 0u);
    }
    void TearDown() override {
        unsetenv("DSTX2_API_DEBUG_FILE");
        EXPECT_EQ(dstx2_finalize(nullptr), 0u);
        TempDirTest::TearDown();
    }
};

TEST_F(Dstx2Initialised, FixedAnswers) {
    message_t m;
    // Starts at 7 so that the 0 expected below proves the call wrote the result even though it
    // failed; count starts at 5 for the same reason.
    int32_t result = 7;
    EXPECT_EQ(dstx2_selftest(nullptr, nullptr, nullptr, nullptr, &result, &m.text), 62783328u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m.str(), "dstx2_selftest(): dstx2_selftest() not compiled in.");
    m.reset();
    uint32_t count = 5;
    EXPECT_EQ(dstx2_parser_get_chunklets(nullptr, nullptr, nullptr, nullptr, &count, &m.text), 62783328u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m.str(), "dstx2_parser_get_chunklets() failed: Function is not supported in this build.");
    m.reset();
    EXPECT_EQ(dstx2_parser_create(nullptr, nullptr, nullptr, &m.text), 62783328u);
    m.reset();
    // The address of a local stands in for an old text. The call has to overwrite the pointer
    // without freeing it, and m must not be left holding an address that was never allocated.
    m.text = reinterpret_cast<char *>(&count);  // dstx2_failure_set clears the text
    EXPECT_EQ(dstx2_failure_set("anything", &m.text), 0u);
    EXPECT_EQ(m.text, nullptr);
    EXPECT_EQ(dstx2_failure_reset(nullptr), 0u);
}

TEST_F(Dstx2Initialised, CreateChecksSettingsThenAnswersUnsupported) {
    message_t m;
    EXPECT_EQ(dstx2_create(path("store").c_str(), "", 0, &m.text), 62783328u);
    EXPECT_EQ(m.str(), "dstx2_create() failed: Strathom feature is not supported.\n");
    m.reset();
    EXPECT_EQ(dstx2_create(nullptr, "", 0, &m.text), 142949813u);
    EXPECT_EQ(m.str(), "dstx2_create() failed: Parameter \"location\" is NULL.");
    m.reset();
    // 0x3 sets the bits 0x1 and 0x2 together, and 0x30 below sets 0x10 and 0x20: each is a pair
    // that excludes the other. 0x4 is refused as a flag by itself and printed with eight hex
    // digits.
    EXPECT_EQ(dstx2_create(path("store").c_str(), "", 0x3, &m.text), 142949813u);
    EXPECT_EQ(m.str(), "dstx2_create() failed: DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified together.");
    m.reset();
    EXPECT_EQ(dstx2_create(path("store").c_str(), "", 0x30, &m.text), 142949813u);
    EXPECT_EQ(m.str(), "dstx2_create() failed: DSTX2_FLAG_FOREGROUND and DSTX2_FLAG_BACKGROUND can not be specified together.");
    m.reset();
    EXPECT_EQ(dstx2_create(path("store").c_str(), "", 0x4, &m.text), 142949813u);
    EXPECT_EQ(m.str(), "dstx2_create() failed: Invalid flag encountered '0x00000004'.");
    m.reset();
    EXPECT_NE(dstx2_create(path("store").c_str(), path("missing.txt").c_str(), 0, &m.text), 0u);
    EXPECT_NE(m.text, nullptr);
}

// A settings file that cannot be used says why: the setting and its line, or the
// system's reason the file could not be read.
TEST_F(Dstx2Initialised, SettingsFileErrorsSayWhereAndWhy) {
    const struct {
        const char *lines;
        const char *says;
    } cases[] = {
        {"IndexCacheMode Sideways\n", "Error in setting \"IndexCacheMode\" on line 2."},
        {"IndexCacheMode Disk\nQNP4MenuCount_ 12a\n", "Error in setting \"QNP4MenuCount_\" on line 3."},
        {"NoSuchSetting 1\n", "Unknown setting \"NoSuchSetting\" on line 2."},
    };
    for (const auto &c : cases) {
        const std::string file = path("store.settings");
        std::ofstream(file) << "=====(BeginStrathomSettingsV2)=====\n"
                            << c.lines << "=====(EndStrathomSettingsV2)=====\n";
        message_t m;
        EXPECT_NE(dstx2_create(path("store").c_str(), file.c_str(), 0, &m.text), 0u);
        EXPECT_NE(m.str().find(c.says), std::string::npos) << m.str();
    }
    {
        message_t m;
        std::filesystem::create_directories(path("a-directory"));
        EXPECT_NE(dstx2_create(path("store").c_str(), path("a-directory").c_str(), 0, &m.text), 0u);
        EXPECT_NE(m.str().find("Is a directory"), std::string::npos) << m.str();
    }
    {
        message_t m;
        EXPECT_NE(dstx2_create(path("store").c_str(), path("missing.settings").c_str(), 0, &m.text), 0u);
        EXPECT_NE(m.str().find("No such file or directory"), std::string::npos) << m.str();
    }
}

TEST_F(Dstx2Initialised, FileModificationTime) {
    message_t m;
    std::ofstream(path("f")) << "x";
    uint64_t mtime = 0;
    EXPECT_EQ(dstx2_get_file_mtime(path("f").c_str(), &mtime, &m.text), 0u);
    // The bound is 1.5e18, a time in 2017 counted in nanoseconds. A result in seconds or
    // microseconds would be far below it and fail.
    EXPECT_GT(mtime, UINT64_C(1500000000) * 1000000000);
    EXPECT_EQ(dstx2_get_file_mtime(path("none").c_str(), &mtime, &m.text), 119553621u);
    EXPECT_EQ(m.str(), "Cannot stat file \"" + path("none") + "\".");
    m.reset();
    EXPECT_EQ(dstx2_get_file_mtime(nullptr, &mtime, &m.text), 142949813u);
    EXPECT_EQ(m.str(), "filename must not be NULL.");
}

TEST_F(Dstx2Initialised, TraceWritesTwoLinesPerCall) {
    const std::string file = path("trace.txt");
    // Set after SetUp has initialised the library, so the trace holds just the two calls below:
    // two lines each, 4 in all. It also shows that the variable takes effect without a restart.
    setenv("DSTX2_API_DEBUG_FILE", file.c_str(), 1);
    EXPECT_EQ(dstx2_failure_reset(nullptr), 0u);
    int32_t result = 0;
    EXPECT_EQ(dstx2_selftest(nullptr, nullptr, nullptr, nullptr, &result, nullptr), 62783328u);
    std::string trace = read_file(file);
    ASSERT_EQ(line_count(trace), 4u) << trace;
    EXPECT_NE(trace.find(":dstx2_failure_reset<-ENTER\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(":dstx2_failure_reset->RETURN:\"Success\"(0x0000000)\n"), std::string::npos) << trace;
    // 0x3BDFF60 is 62783328, the status the call returned above, written in hex.
    EXPECT_NE(trace.find(":dstx2_selftest->RETURN:\"Feature unsupported\"(0x3BDFF60)\n"), std::string::npos) << trace;
    // The first number is the kernel's thread id.
    EXPECT_EQ(trace.rfind(std::to_string(gettid()) + ":", 0), 0u) << trace;
}

TEST_F(Dstx2Initialised, InvalidTraceFileNamesWriteNothing) {
    for (const char *name : {"", "-x", " x", "x."}) {
        // A relative name would be created in the current directory, so moving into the empty
        // scratch directory makes any file written by mistake visible to the check at the end.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        setenv("DSTX2_API_DEBUG_FILE", name, 1);
        EXPECT_EQ(dstx2_failure_reset(nullptr), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Does not use the fixture, since the library must be uninitialised for the first finalise to be
// refused. That call leaves no file; the successful initialise and finalise then write two lines
// each, which gives 4.
TEST(Dstx2Library, RefusedFinaliseWritesNoTrace) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dstx_trace_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on pattern holds the name of the
    // real directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string file = pattern + "/trace.txt";
    setenv("DSTX2_API_DEBUG_FILE", file.c_str(), 1);
    EXPECT_EQ(dstx2_finalize(nullptr), 169615846u);
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(dstx2_initialize("t", nullptr), 0u);
    EXPECT_EQ(dstx2_finalize(nullptr), 0u);
    EXPECT_EQ(line_count(read_file(file)), 4u);
    unsetenv("DSTX2_API_DEBUG_FILE");
    std::filesystem::remove_all(pattern);
}

}  // namespace

namespace {

// The API mutex is built by whichever first call comes first; eight threads racing
// for it must all see one mutex (ThreadSanitizer checks the creation).
TEST(Dstx2Library, RacingFirstCallsShareOneMutex) {
    // The threads capture these locals by reference, which holds because all are joined before the
    // counters are read.
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            // Spins until all eight have arrived, so that their first calls overlap instead of
            // running one after another as the threads start.
            while (ready.load() < 8) {
            }
            if (dstx2_is_initialized() == 169615846u) refused.fetch_add(1);
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(refused.load(), 8);
    // A normal start and stop afterwards shows that the mutex left by the race still works.
    ASSERT_EQ(dstx2_initialize("t", nullptr), 0u);
    EXPECT_EQ(dstx2_finalize(nullptr), 0u);
}

}  // namespace

}  // namespace dstx2_library_test
