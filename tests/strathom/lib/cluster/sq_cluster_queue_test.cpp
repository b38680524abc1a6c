// The cluster queue over a real body tree and an in-memory header log that keeps the
// log's contract (blocks of one entry, appends in queue order). A gate in the log's
// append holds the only worker, so that tests can arrange what is pending.
#include "cluster/sq_cluster_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster_tree_fixture.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"

namespace sq_cluster_queue_test {

namespace {

using cluster_tree::Bytes;
constexpr uint64_t kEntry = 4096;

class MemoryLog final : public sq_cluster_queue_header_log_t {
public:
    MemoryLog(sq_settings *settings, sq_states *states) : settings_(settings), states_(states) {}
    uint64_t entry_size() override { return kEntry; }
    errstack_t *serialise(log_t *, sq_cluster_t *cluster, uint8_t **block) override {
        *block = static_cast<uint8_t *>(mem_alloc(kEntry));
        memset(*block, 0, kEntry);
        en_put_le32(*block + 64, sq_cluster_get_number(cluster));
        en_put_le32(*block + 68, sq_cluster_get_chunklet_count(cluster));
        return nullptr;
    }
    errstack_t *rebuild(log_t *, const uint8_t *block, sq_cluster_t **cluster) override {
        *cluster = sq_cluster_create(en_get_le32(block + 64), false, settings_, states_);
        return nullptr;
    }
    errstack_t *append(log_t *, const sq_cluster_header_log_item_t *items, uint64_t count) override {
        std::unique_lock<std::mutex> hold(mutex_);
        gate_.wait(hold, [this] { return open_; });
        ++appends_;
        for (uint64_t i = 0; i < count; ++i) {
            order_.push_back(items[i].cluster);
            if (on_append_)
                on_append_(items[i].cluster);
        }
        return nullptr;
    }
    errstack_t *read(log_t *, uint32_t cluster, sq_cluster_t **out) override {
        ++reads_;
        *out = sq_cluster_create(cluster, false, settings_, states_);
        return nullptr;
    }
    errstack_t *sync(log_t *) override { return nullptr; }
    void close_gate() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            open_ = true;
        }
        gate_.notify_all();
    }
    std::atomic<int> reads_{0};
    int appends_ = 0;
    std::vector<uint32_t> order_;
    std::function<void(uint32_t)> on_append_;  // called with each appended cluster

private:
    sq_settings *settings_;
    sq_states *states_;
    std::mutex mutex_;
    std::condition_variable gate_;
    bool open_ = true;
};

class ClusterQueueTest : public cluster_tree::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        tl_thread_initialise();
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
        // Two full bodies and one header fit; a third body does not.
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_SIZE, 2 * cluster_tree::kBody + 2 * kEntry);
        header_log_ = new MemoryLog(settings_, states_);
    }
    void TearDown() override {
        if (queue_ != nullptr) {
            header_log_->open_gate();
            errstack_t *error = sq_cluster_queue_destroy(queue_, log_);
            if (error != nullptr)
                es_destroy(error);
        }
        for (sq_cluster_t *cluster : clusters_)
            sq_cluster_destroy(cluster);
        delete header_log_;
        tl_thread_finalise();
        TreeTest::TearDown();
    }
    void open_queue() {
        open_tree();
        ASSERT_EQ(sq_cluster_queue_create(log_, tree_, header_log_, statistics_, settings_, states_, &queue_), nullptr);
    }
    sq_cluster_t *cluster(uint32_t number) {
        sq_cluster_t *c = sq_cluster_create(number, false, settings_, states_);
        clusters_.push_back(c);
        EXPECT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, number), nullptr);
        return c;
    }
    errstack_t *write_body(sq_cluster_t *c, uint64_t units, uint8_t fill, bool wait = true) {
        sq_cluster_body_t *body = body_of(units, fill);
        sq_cluster_set_body_length(c, units * 512);
        errstack_t *error = sq_cluster_queue_write_body(queue_, log_, c, body, false, false, wait);
        if (error != nullptr)
            sq_cluster_body_destroy(body);
        return error;
    }
    // Occupies the only worker with a header append held at the gate.
    void hold_worker() {
        header_log_->close_gate();
        ASSERT_EQ(sq_cluster_queue_write_header(queue_, cluster(999), true, log_), nullptr);
        while (stat(SQ_STAT_CLUSTER_QUEUE_ACTIVE_THREADS) != 1 || !sq_cluster_queue_is_queued(queue_, 999) ||
               queue_busy_header() == false)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool queue_busy_header() { return header_log_->appends_ == 0; }
    void wait_for_waiters(int64_t n) {
        while (stat(SQ_STAT_CLUSTER_QUEUE_WAITERS) < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    MemoryLog *header_log_ = nullptr;
    sq_cluster_queue_t *queue_ = nullptr;
    std::vector<sq_cluster_t *> clusters_;
};

}  // namespace

TEST_F(ClusterQueueTest, HeaderReadOfAPendingWriteSkipsTheLog) {
    open_queue();
    hold_worker();
    ASSERT_EQ(sq_cluster_queue_write_header(queue_, cluster(7), true, log_), nullptr);
    sq_cluster_t *read = nullptr;
    ASSERT_EQ(sq_cluster_queue_read_header(queue_, log_, 7, &read), nullptr);
    EXPECT_EQ(sq_cluster_get_number(read), 7u);
    EXPECT_EQ(header_log_->reads_, 0);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_Q_READ_HEADERS_PIGGYBACK), 1);
    sq_cluster_destroy(read);
    header_log_->open_gate();
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    EXPECT_EQ(header_log_->order_, (std::vector<uint32_t>{999, 7}));
    ASSERT_EQ(sq_cluster_queue_read_header(queue_, log_, 7, &read), nullptr);
    EXPECT_EQ(header_log_->reads_, 1);
    sq_cluster_destroy(read);
}

TEST_F(ClusterQueueTest, TwoBodyWritesBeforeAWorkerRunsMakeOneDiskWrite) {
    open_queue();
    sq_cluster_t *c = cluster(5);
    ASSERT_EQ(write_body(c, 2, 0x01), nullptr);
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);  // 1024 bytes on disk
    const int64_t writes = stat(SQ_STAT_CLUSTER_BODY_WRITE_COUNT);
    const int64_t disk = stat(SQ_STAT_DISK);
    hold_worker();
    ASSERT_EQ(write_body(c, 8, 0x02), nullptr);
    ASSERT_EQ(write_body(c, 4, 0x03), nullptr);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);
    // Reads are served from the queued body.
    sq_cluster_body_t *read = sq_cluster_body_create();
    ASSERT_EQ(sq_cluster_queue_read_body(queue_, log_, c, read), nullptr);
    EXPECT_EQ(sq_cluster_body_get_length(read), 2048u);
    sq_cluster_body_destroy(read);
    header_log_->open_gate();
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_BODY_WRITE_COUNT) - writes, 1);
    EXPECT_EQ(stat(SQ_STAT_DISK) - disk, 2048 - 1024);  // second length - length on disk before the first
    EXPECT_EQ(on_disk(5), Bytes(2048, 0x03));
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_QUEUE_BYTES), 0);
}

// Whoever waits for a pending body write does it: the flush of a cluster whose body
// is queued returns with the body on disk while the only worker is still held.
TEST_F(ClusterQueueTest, AFlushWritesAPendingBodyItselfWhileTheWorkerIsBusy) {
    open_queue();
    sq_cluster_t *c = cluster(5);
    hold_worker();
    ASSERT_EQ(write_body(c, 4, 0x05), nullptr);
    ASSERT_EQ(sq_cluster_queue_flush_cluster(queue_, 5), nullptr);
    EXPECT_EQ(on_disk(5), Bytes(2048, 0x05));
    EXPECT_FALSE(sq_cluster_queue_is_queued(queue_, 5));
    EXPECT_TRUE(sq_cluster_queue_is_queued(queue_, 999));  // the worker's append is still held
    EXPECT_EQ(header_log_->appends_, 0);
    header_log_->open_gate();
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    EXPECT_EQ(header_log_->order_, (std::vector<uint32_t>{999}));
}

// Header writes stay one at a time in queue order: a flush of a header queued behind
// the held one waits for it rather than appending first.
TEST_F(ClusterQueueTest, AFlushNeverAppendsAHeaderAheadOfOneBeingWritten) {
    open_queue();
    hold_worker();
    ASSERT_EQ(sq_cluster_queue_write_header(queue_, cluster(7), true, log_), nullptr);
    std::thread flusher([&] { EXPECT_EQ(sq_cluster_queue_flush_cluster(queue_, 7), nullptr); });
    wait_for_waiters(1);
    EXPECT_EQ(header_log_->appends_, 0);
    header_log_->open_gate();
    flusher.join();
    EXPECT_EQ(header_log_->order_, (std::vector<uint32_t>{999, 7}));
    EXPECT_FALSE(sq_cluster_queue_is_queued(queue_, 7));
}

// A header describes its body: it reaches the log only once the body queued before it
// is on disk, whoever writes it (a worker, a cluster flush, a queue flush), so that a
// crash in between never leaves a header listing chunklets the body has not got.
TEST_F(ClusterQueueTest, AHeaderIsAppendedOnlyAfterTheBodyQueuedBeforeIt) {
    enum Flush { kCluster, kQueue, kWorker };
    open_queue();
    std::map<uint32_t, size_t> seen;  // body bytes on disk when the header was appended
    header_log_->on_append_ = [&](uint32_t n) { seen[n] = on_disk(n).size(); };
    for (Flush flush : {kCluster, kQueue, kWorker}) {
        SCOPED_TRACE(flush);
        const uint32_t first = 5 + 10 * static_cast<uint32_t>(flush);
        sq_cluster_t *c = cluster(first);
        sq_cluster_t *other = cluster(first + 1);
        ASSERT_EQ(write_body(c, 64, 0x05), nullptr);
        ASSERT_EQ(write_body(other, 32, 0x06), nullptr);
        ASSERT_EQ(sq_cluster_queue_write_header(queue_, c, true, log_), nullptr);
        ASSERT_EQ(sq_cluster_queue_write_header(queue_, other, true, log_), nullptr);
        if (flush == kCluster) {
            ASSERT_EQ(sq_cluster_queue_flush_cluster(queue_, first), nullptr);
        } else if (flush == kQueue) {
            ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
        }
        while (sq_cluster_queue_is_queued(queue_, first) || sq_cluster_queue_is_queued(queue_, first + 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
        EXPECT_EQ(seen[first], 64u * 512);
        EXPECT_EQ(seen[first + 1], 32u * 512);
    }
}

// A body write that fails holds its header back: the header fails with it (a durable
// write of it too, rather than wait), is retried with it and reaches the log only after it.
TEST_F(ClusterQueueTest, AHeaderWaitsForItsFailedBodyAndFollowsItsRetry) {
    open_queue();
    std::map<uint32_t, size_t> seen;
    header_log_->on_append_ = [&](uint32_t n) { seen[n] = on_disk(n).size(); };
    sq_cluster_t *c = cluster(9);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 1000, 0);
    ASSERT_EQ(write_body(c, 4, 0x09), nullptr);
    ASSERT_EQ(sq_cluster_queue_write_header(queue_, c, true, log_), nullptr);
    errstack_t *error = sq_cluster_queue_flush_cluster(queue_, 9);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    error = sq_cluster_queue_flush(queue_);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    // A durable header write queued behind the failed body fails too, never waits.
    error = sq_cluster_queue_write_header_durably(queue_, log_, c);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_EQ(header_log_->appends_, 0);
    EXPECT_TRUE(sq_cluster_queue_is_queued(queue_, 9));
    // Once writes succeed, the header's own flush retries the body ahead of it.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    ASSERT_EQ(sq_cluster_queue_write_header_durably(queue_, log_, c), nullptr);
    EXPECT_EQ(header_log_->order_, (std::vector<uint32_t>{9}));
    EXPECT_EQ(seen[9], 4u * 512);
    EXPECT_EQ(on_disk(9), Bytes(2048, 0x09));
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
}

TEST_F(ClusterQueueTest, TruncatingAPendingBodyCutsIt) {
    open_queue();
    sq_cluster_t *c = cluster(6);
    hold_worker();
    ASSERT_EQ(write_body(c, 8, 0x04), nullptr);
    sq_cluster_set_body_length(c, 1024);
    ASSERT_EQ(sq_cluster_queue_truncate_body(queue_, log_, c), nullptr);
    sq_cluster_set_body_length(c, 8192);
    EXPECT_ASSERTION((void)sq_cluster_queue_truncate_body(queue_, log_, c),
                     "Attempt to truncate a cluster body to a larger size. New size 8192, old size 1024.");
    header_log_->open_gate();
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    EXPECT_EQ(on_disk(6), Bytes(1024, 0x04));
}

TEST_F(ClusterQueueTest, AFullQueueMakesWritersWaitInArrivalOrder) {
    open_queue();
    hold_worker();
    ASSERT_EQ(write_body(cluster(1), 128, 0x11), nullptr);  // 64 KiB
    ASSERT_EQ(write_body(cluster(2), 128, 0x12), nullptr);  // full but one header
    sq_cluster_t *third = cluster(3), *fourth = cluster(4);
    EXPECT_EQ(es_get_code(write_body(third, 128, 0x13, false)), SQ_ERROR_UNAVAILABLE);
    std::thread big([&] { EXPECT_EQ(write_body(third, 128, 0x13), nullptr); });
    wait_for_waiters(1);
    // 512 bytes would fit, but a writer waits for space already: this one queues too.
    std::thread small([&] { EXPECT_EQ(write_body(fourth, 1, 0x14), nullptr); });
    wait_for_waiters(2);
    EXPECT_GE(stat(SQ_STAT_CLUSTER_QUEUE_FULL_COUNT), 2);
    header_log_->open_gate();
    big.join();
    small.join();
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    EXPECT_EQ(on_disk(3), Bytes(65536, 0x13));
    EXPECT_EQ(on_disk(4), Bytes(512, 0x14));
}

TEST_F(ClusterQueueTest, NonBlockingWriteNamesItsType) {
    open_queue();
    hold_worker();
    ASSERT_EQ(write_body(cluster(1), 128, 0x11), nullptr);
    ASSERT_EQ(write_body(cluster(2), 128, 0x12), nullptr);
    errstack_t *error = write_body(cluster(3), 128, 0x13, false);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 17);
    EXPECT_EQ(tl_test::entries(error).back(), "Entry type: body write block.");
    es_destroy(error);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED), 1);
}

TEST_F(ClusterQueueTest, FailedWriteIsRetriedByALaterWriteAndFlushReturnsTheError) {
    open_queue();
    sq_cluster_t *c = cluster(8);
    // Failing until the flush has returned: whether the worker fails the write before the
    // flush comes (which then retries it) or after, the flush sees the failure.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1000, 0);
    ASSERT_EQ(write_body(c, 4, 0x21), nullptr);
    errstack_t *error = sq_cluster_queue_flush(queue_);  // the write failed, stays queued
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_OUT_OF_DISK);
    es_destroy(error);
    EXPECT_TRUE(sq_cluster_queue_is_queued(queue_, 8));
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    ASSERT_EQ(write_body(c, 2, 0x22), nullptr);  // retries ("piggyback") and merges
    ASSERT_EQ(sq_cluster_queue_flush_cluster(queue_, 8), nullptr);
    EXPECT_EQ(on_disk(8), Bytes(1024, 0x22));
    EXPECT_TRUE(captured_.contains("Retrying a write entry of type \"body write\" for 1 clusters in range [8, 8] due "
                                   "to piggyback."));

    // A cluster flush retries once, then returns the error.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1000, 0);
    ASSERT_EQ(write_body(c, 2, 0x23), nullptr);
    error = sq_cluster_queue_flush(queue_);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    error = sq_cluster_queue_flush_cluster(queue_, 8);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_TRUE(captured_.contains("due to cluster flush."));
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);  // the disk has room again: the retry succeeds
    EXPECT_EQ(on_disk(8), Bytes(1024, 0x23));
}

TEST_F(ClusterQueueTest, AQueueFullOfFailuresFailsItsWaitersAndItsDestroy) {
    open_queue();
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1000, 0);
    ASSERT_EQ(write_body(cluster(1), 128, 0x31), nullptr);
    ASSERT_EQ(write_body(cluster(2), 128, 0x32), nullptr);
    errstack_t *error = sq_cluster_queue_flush(queue_);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    error = write_body(cluster(3), 128, 0x33);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tl_test::entries(error).back(), "Cluster queue is full with all entries in error.");
    es_destroy(error);
    error = sq_cluster_queue_destroy(queue_, log_);
    queue_ = nullptr;
    ASSERT_NE(error, nullptr);  // the store's close fails: two bodies were lost
    EXPECT_EQ(es_get_code(error), SQ_ERROR_OUT_OF_DISK);
    EXPECT_EQ(tl_test::entries(error).back(),
              "The cluster queue was closed with writes of 2 clusters still failing; their data is lost.");
    es_destroy(error);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Destroying an entry (in the error state) of type \"body write\""),
              2u);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
}

TEST_F(ClusterQueueTest, ManyWritersAndReadersKeepEveryClusterWhole) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 4);
    open_queue();
    constexpr uint32_t kClusters = 16;
    std::vector<sq_cluster_t *> all;
    for (uint32_t n = 1; n <= kClusters; ++n)
        all.push_back(cluster(n));
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (uint32_t round = 0; round < 20; ++round)
                for (uint32_t n = t; n < kClusters; n += 4) {
                    sq_cluster_t *c = all[n];
                    EXPECT_EQ(write_body(c, 1 + round % 4, static_cast<uint8_t>(round)), nullptr);
                    EXPECT_EQ(sq_cluster_queue_write_header(queue_, c, true, log_), nullptr);
                    sq_cluster_body_t *read = sq_cluster_body_create();
                    EXPECT_EQ(sq_cluster_queue_read_body(queue_, log_, c, read), nullptr);
                    EXPECT_EQ(sq_cluster_body_get_length(read), (1 + round % 4) * 512u);
                    sq_cluster_body_destroy(read);
                }
        });
    for (auto &w : writers)
        w.join();
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    for (uint32_t n = 1; n <= kClusters; ++n)
        EXPECT_EQ(on_disk(n), Bytes((1 + 19 % 4) * 512, 19));
}

// After a flush returns, every body queued before it is on disk, whatever happens to
// the process next.
TEST_F(ClusterQueueTest, FlushedBodiesSurviveAKill) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            open_queue();
            for (uint32_t n = 1; n <= 10; ++n)
                if (write_body(cluster(n), seed + n % 3, static_cast<uint8_t>(seed * 16 + n)) != nullptr)
                    _exit(2);
            if (sq_cluster_queue_flush(queue_) != nullptr)
                _exit(3);
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        open_tree();
        for (uint32_t n = 1; n <= 10; ++n)
            EXPECT_EQ(on_disk(n), Bytes((seed + n % 3) * 512, static_cast<uint8_t>(seed * 16 + n)));
        close_tree();
    }
}

}  // namespace sq_cluster_queue_test
