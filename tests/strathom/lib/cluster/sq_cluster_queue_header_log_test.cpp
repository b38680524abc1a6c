// The cluster queue over the real cluster header log: headers written through the
// queue reach the log, read back through the queue and survive a reopen.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "cluster/sq_cluster_queue.h"
#include "cluster_header_log_fixture.h"

namespace sq_cluster_queue_header_log_test {

namespace {

class QueueOverHeaderLogTest : public cluster_log::HeaderLogTest {
protected:
    void SetUp() override {
        HeaderLogTest::SetUp();
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
        open_tree();
        create_log();
        ASSERT_EQ(open_log(), nullptr);
        adapter_ = new sq_cluster_header_log_adapter_t(chl_);
        ASSERT_EQ(sq_cluster_queue_create(log_, tree_, adapter_, statistics_, settings_, states_, &queue_), nullptr);
    }
    void TearDown() override {
        destroy_queue();
        HeaderLogTest::TearDown();
    }
    // Can run twice: the reopen test calls it early and TearDown calls it again, when both
    // pointers are null and nothing is left to do. The queue goes before the adapter it was
    // created with.
    void destroy_queue() {
        if (queue_ != nullptr) {
            EXPECT_EQ(sq_cluster_queue_destroy(queue_, log_), nullptr);
        }
        queue_ = nullptr;
        delete adapter_;
        adapter_ = nullptr;
    }
    void write(uint32_t number, uint32_t version) {
        sq_cluster_t *cluster = sq_cluster_pool_get(pool_, number, false);
        sq_cluster_set_integrity_tag(cluster, version);
        EXPECT_EQ(sq_cluster_queue_write_header(queue_, cluster, true, log_), nullptr);
        sq_cluster_pool_put(pool_, cluster);
    }
    uint32_t queued_version(uint32_t number) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_EQ(sq_cluster_queue_read_header(queue_, log_, number, &cluster), nullptr);
        const uint32_t version = sq_cluster_get_integrity_tag(cluster);
        sq_cluster_pool_put(pool_, cluster);
        return version;
    }

    sq_cluster_header_log_adapter_t *adapter_ = nullptr;
    sq_cluster_queue_t *queue_ = nullptr;
};

}  // namespace

TEST_F(QueueOverHeaderLogTest, HeadersWrittenThroughTheQueueReadBackAndSurviveAReopen) {
    std::map<uint32_t, uint32_t> newest;
    // The step is round % 3 + 1, so round 1 writes 1, 3, 5 and so on, round 2 writes 1, 4, 7, 10,
    // and rounds 3 and 6 write all twelve. Clusters are thus rewritten unevenly, and each ends at
    // 600 + c.
    for (uint32_t round = 1; round <= 6; ++round)
        for (uint32_t c = 1; c <= 12; c += round % 3 + 1) {
            write(c, round * 100 + c);
            newest[c] = round * 100 + c;
        }
    for (const auto &[c, v] : newest)
        EXPECT_EQ(queued_version(c), v) << c;
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    destroy_queue();
    close_log();
    ASSERT_EQ(open_log(), nullptr);
    for (const auto &[c, v] : newest)
        EXPECT_EQ(version_of(c), v) << c;
}

TEST_F(QueueOverHeaderLogTest, ConcurrentReadersSeeWholeHeadersWhileTheQueueAppends) {
    for (uint32_t c = 1; c <= 8; ++c)
        write(c, 1);
    // The reader goes to the log directly, past the queue, so clusters 1 to 8 must have been
    // appended before it starts.
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            for (uint32_t c = 1; c <= 8; ++c) {
                sq_cluster_t *cluster = nullptr;
                errstack_t *error = sq_cluster_header_log_read_cluster(chl_, log_, c, &cluster);
                ASSERT_EQ(error, nullptr);
                EXPECT_EQ(sq_cluster_get_number(cluster), c);
                EXPECT_NE(sq_cluster_get_integrity_tag(cluster), 0u);
                sq_cluster_pool_put(pool_, cluster);
            }
        }
    });
    // Round 2 rewrites cluster 3, round 7 cluster 8 and round 8 cluster 1. Tags run from 2 to 30,
    // so a tag of 0 can only mean a bad header.
    for (uint32_t round = 2; round <= 30; ++round)
        write(1 + round % 8, round);
    ASSERT_EQ(sq_cluster_queue_flush(queue_), nullptr);
    // Set only after the flush, so that the reader keeps running while headers are appended.
    stop = true;
    reader.join();
}

}  // namespace sq_cluster_queue_header_log_test
