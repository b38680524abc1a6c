// Store fixture: how engine tests (and later the server program's tests) make
// stores: create one in a temporary directory with small settings (a test may
// change them before creating), open, close, reopen, and run a writer in a child
// process that the platform's file hook stops at an injected point (the child kills
// itself with SIGKILL when the injected failure comes back as an error).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "threads/tl_thread.h"

namespace tl_test {

// Settings of a small store: 64 KiB cluster bodies, a header log of a few MiB, an
// index of two cycles, one work queue thread.
inline void small_store_settings(sq_settings *settings) {
    constexpr int64_t MiB = 1 << 20;
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    sq_settings_set_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 8 * MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, MiB / 2);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 4096);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 4096);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
    sq_settings_set_integer(settings, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
}

class StoreTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        ASSERT_TRUE(ok(sq_library_initialise()));
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_level(log_, 0xFF, 0);
        captured_.attach(log_);
        root_ = dir_ + "/store/";
        settings_ = sq_settings_create();
        small_store_settings(settings_);
    }
    void TearDown() override {
        close(true);
        sq_settings_destroy(settings_);
        log_destroy(log_);
        sq_library_finalise();
        tl_kvparam_finalise();
        tl_metrics_finalise();
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    errstack_t *create() { return sq_strathom_create_store(root_.c_str(), settings_, log_); }
    errstack_t *open() { return sq_strathom_open_store(root_.c_str(), log_, &store_, &unclean_); }
    // Closes and frees the open store (nothing when none is open).
    void close(bool save) {
        if (store_ == nullptr)
            return;
        EXPECT_TRUE(ok(sq_strathom_close(store_, save, log_)));
        sq_strathom_free(store_);
        store_ = nullptr;
    }
    void create_and_open() {
        ASSERT_TRUE(ok(create()));
        ASSERT_TRUE(ok(open()));
    }
    void reopen() {
        close(true);
        ASSERT_TRUE(ok(open()));
    }
    std::string file(const std::string &name) const { return root_ + name; }

    // Runs `work(report_fd)` in a child. Before it runs, calls of `op` after `skip`
    // more fail with EIO (a write after writing `partial` bytes); the work calls
    // `die_on` on each result, which kills the child (SIGKILL) on an error. Returns
    // the records the child wrote to the pipe, in order.
    template <typename Record, typename Work>
    std::vector<Record> run_child(plat_file_op op, uint32_t skip, uint32_t partial, Work work) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        EXPECT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            plat_file_test_fail(op, EIO, skip, 1000000, partial);
            work(fds[1]);
            _exit(0);
        }
        ::close(fds[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        std::vector<Record> records;
        Record record{};
        while (read(fds[0], &record, sizeof record) == sizeof record)
            records.push_back(record);
        ::close(fds[0]);
        return records;
    }
    // In a child: an error ends the process as a crash would.
    static void die_on(errstack_t *error) {
        if (error != nullptr)
            raise(SIGKILL);
    }
    template <typename Record>
    static void report(int fd, const Record &record) {
        if (write(fd, &record, sizeof record) != sizeof record)
            _exit(4);
    }

    log_t *log_ = nullptr;
    CapturedLog captured_;
    std::string root_;
    sq_settings *settings_ = nullptr;
    sq_strathom *store_ = nullptr;
    bool unclean_ = false;
};

}  // namespace tl_test
