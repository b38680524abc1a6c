// Store settings that change how the server reaches its files (direct I/O, the index's
// cache mode, its disk cache and background load, index files striped in runs): a
// storage_server child over a store created with each either serves (stores,
// retrieves, deduplicates, verifies clean, and does all again after a restart) or
// refuses at start with the settings error and exits, never hangs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_remote_store_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "support/random_data.h"
#include "support/storage_server_child.h"

namespace dstx2_store_settings_test {

namespace {

namespace fs = std::filesystem;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFullVerify = 127;

// Works on the session, message buffer, directory and server that the base fixture holds, so
// verify() needs open() to have run first and close() not yet.
class StoreSettingsTest : public dstx_test::RemoteStoreTest {
protected:
    // The status of a Full verify of the store.
    int32_t verify() {
        dstx_verify *verify = nullptr;
        int32_t status = -1;
        // The checks here are EXPECT, not ASSERT, because a fatal assertion can only return from a
        // void function; after a failure the remaining calls still run.
        EXPECT_EQ(dstx2_verify_create(session_, 0, &verify, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_start(verify, 0, m_.out()), 0u) << m_.str();
        // Only this step fills in status; if it writes nothing, the caller sees the initial -1.
        EXPECT_EQ(dstx2_verify_pool(verify, kFullVerify, &status, DSTX2_FLAG_SKIP_COMPACT, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_finish(verify, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_destroy(verify, 0, m_.out()), 0u) << m_.str();
        return status;
    }
};

// Runs the server program to create a store with the settings text `settings` in `dir`
// and serve it; a run that is refused ends by itself. Its exit status (-1: it was still
// running after a minute and was killed) and in `*errors` what it wrote on standard error.
int run_refused(const std::string &dir, const std::string &settings, std::string *errors) {
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child that reads it is started. The directory has to exist by now, since ofstream
    // does not create one.
    std::ofstream(dir + "/store.settings") << "=====(BeginStrathomSettingsV2)=====\n"
                                           << settings << "\n=====(EndStrathomSettingsV2)=====\n";
    const std::string config = tl_test::write_storage_server_config(dir, "None");
    const std::string program = dstx_test::storage_server_path();
    // All strings are built before the fork, which leaves the child nothing but open, dup2, execl
    // and _exit to call, without allocating memory. Errors go to a file, not a pipe, so a
    // talkative child can't block on a full pipe while the parent only polls.
    const std::string settings_path = dir + "/store.settings", errors_path = dir + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_WRONLY);
        // 126 here and 127 below keep a child that never became the server apart from the exit
        // status 1 that the test expects of a refusal.
        if (fd < 0 || null < 0) _exit(126);
        dup2(fd, 2);
        dup2(null, 1);
        execl(program.c_str(), program.c_str(), "-c", config.c_str(), "--create", "--settings",
              settings_path.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    int status = 0, result = -1;
    // At most 3000 polls of 20 ms each; only the sleeps are counted, so the real limit is slightly
    // over a minute.
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A death by signal maps above 128, for example 139 for signal 11, so a crash is not
            // taken for a refusal.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        usleep(20000);
    }
    // Still negative only if the loop ran out. The second waitpid blocks until the killed child is
    // reaped, so no zombie or running server outlives the call.
    if (result < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::ifstream in(errors_path);
    errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

}  // namespace

TEST_F(StoreSettingsTest, EachAccessSettingServesStoresRetrievesAndVerifiesAcrossARestart) {
    struct Case {
        const char *name;
        const char *settings;
    };
    // Each text is one or more setting lines joined by newlines. The last case adds IndexMinSize
    // 8M to the two lines that the refusal test below expects to fail as an unbalanced index.
    const Case cases[] = {
        {"direct I/O", "DirectIO Enabled"},
        {"no direct I/O", "DirectIO Disabled"},
        {"index on disk", "IndexCacheMode Disk"},
        {"index in memory", "IndexCacheMode Memory"},
        {"compact index", "IndexCacheMode Compact"},
        {"extended index", "IndexCacheMode Extended"},
        {"index disk cache", "IndexDiskCache Enabled"},
        {"background index load", "IndexLoadBackground Enabled"},
        {"memory index loaded in the background", "IndexCacheMode Memory\nIndexLoadBackground Enabled"},
        {"index files in runs", "IndexFileCount 4\nIndexFileCyclesPerRun 4\nIndexMinSize 8M"},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = dir_ + "/" + std::to_string(round++);
        fs::create_directories(dir);
        // Without the wrapper, a fatal failure inside the constructor would only leave the
        // constructor, and the test would go on with a server that did not start.
        ASSERT_NO_FATAL_FAILURE(server_ = std::make_unique<StorageServer>(dir, 0, 0, "127.0.0.1", c.settings));
        ASSERT_NO_FATAL_FAILURE(open());
        std::vector<std::pair<Bytes, Bytes>> stored;
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            uint64_t unique = 0;
            // Buffers are 1, 2 and 3 MiB. round was already incremented above, so the first case
            // uses seeds 11 to 13 and the second 21 to 23; no seed repeats between cases.
            const Bytes data = tl_test::random_data((1u << 20) * seed, seed + 10 * round);
            stored.emplace_back(store(data, &unique), data);
            EXPECT_GT(unique, 0u);
        }
        // Starts at 1 so that a store call that leaves the count untouched fails the check for 0.
        uint64_t unique = 1;
        (void)store(stored.back().second, &unique);
        EXPECT_EQ(unique, 0u) << "the same bytes again are not stored again";
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of bytes.
        for (const auto &[tag, data] : stored) EXPECT_TRUE(retrieve(tag) == data);
        EXPECT_EQ(verify(), DSTX2_VERIFY_STATUS_OK);
        // The session is closed while its server is still running, and a new one is opened after
        // the restart.
        close();
        server_->stop();
        ASSERT_NO_FATAL_FAILURE(server_->restart());
        ASSERT_NO_FATAL_FAILURE(open());
        // The tags were obtained before the restart, so this reads back data that the new server
        // process did not receive itself.
        for (const auto &[tag, data] : stored) EXPECT_TRUE(retrieve(tag) == data);
        (void)store(stored.front().second, &unique);
        EXPECT_EQ(unique, 0u) << "the index still knows the bytes after the restart";
        EXPECT_EQ(verify(), DSTX2_VERIFY_STATUS_OK);
        close();
        // Ends this server before the next case starts; the assignment at the top of the loop
        // would otherwise construct the new one while the old one still existed.
        server_.reset();
    }
}

TEST_F(StoreSettingsTest, ASettingTheStoreCannotTakeIsRefusedAtStartWithItsError) {
    struct Case {
        const char *settings;
        const char *error;
    };
    // The first six give a number where a word is expected. IndexFileCyclesPerRun 4 alone breaks
    // the rule that the file count must also exceed one; with IndexFileCount 4 that rule is met
    // and the balance error comes instead.
    const Case cases[] = {
        {"DirectIO 1", "Expecting either \"Enabled\" or \"Disabled\" for setting \"DirectIO\"."},
        {"IndexCacheMode 0", "Unknown index cache mode."},
        {"IndexCacheMode 2", "Unknown index cache mode."},
        {"IndexCacheMode 3", "Unknown index cache mode."},
        {"IndexDiskCache 1", "Expecting either \"Enabled\" or \"Disabled\" for setting \"IndexDiskCache\"."},
        {"IndexLoadBackground 1",
         "Expecting either \"Enabled\" or \"Disabled\" for setting \"IndexLoadBackground\"."},
        {"IndexFileCyclesPerRun 4",
         "The cluster header file blocks per run and index file cycles per run settings may only be larger than one "
         "if the corresponding file count is also larger than one."},
        {"IndexFileCount 4\nIndexFileCyclesPerRun 4", "Can not create an unbalanced index."},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        std::string errors;
        // Exactly 1 is required, which rules out a hang (-1), a failed launch (126 or 127) and a
        // crash (above 128). Each case has its own directory, so no run meets files left by
        // another.
        EXPECT_EQ(run_refused(dir_ + "/" + std::to_string(round++), c.settings, &errors), 1);
        // Searched as a substring, so other output on standard error does not matter.
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
}

}  // namespace dstx2_store_settings_test
